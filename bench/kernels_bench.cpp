// Samples per second of the in-slice x and y steps (fast and plain reference
// forms, and both steps at once) and of one cross-slice output slice (plain average and rejection),
// gray and colour, on 512 x 512 blocks. Arguments: radius, worker count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "cmdline/options.h"
#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"

namespace {

constexpr int blockSize = 512;

std::vector<std::uint8_t> randomBlock(int channels, unsigned seed)
{
    std::vector<std::uint8_t> block(static_cast<std::size_t>(blockSize) * blockSize * channels);
    std::mt19937 random(seed);
    for (std::uint8_t& sample : block)
        sample = static_cast<std::uint8_t>(random() & 0xFF);
    return block;
}

// One band of one tile row (N = 1) in the middle of a slice of 3 x 3 tiles:
// the tile column and band of the centre tile.
struct Band {
    GaussianKernel kernel;
    BandGeometry geometry;
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<std::uint8_t*> columns[3];
    std::vector<std::uint8_t*> xBlocks, xyBlocks;
    std::uint8_t* const* inputColumns[3];

    // With a black half, the left half of every row of every block is 0, as
    // the background around a specimen.
    Band(int channels, int radius, bool blackHalf = false)
        : kernel(gaussianKernel(static_cast<float>(radius) / 3.0f))
    {
        unsigned seed = 1;
        for (int i = 0; i < 3 * 3 + 3 + 1; ++i) {
            storage.push_back(randomBlock(channels, seed++));
            if (blackHalf)
                for (int y = 0; y < blockSize; ++y)
                    std::fill_n(storage.back().begin() + static_cast<std::ptrdiff_t>(y) * blockSize * channels,
                                blockSize / 2 * channels, std::uint8_t(0));
        }
        std::size_t next = 0;
        for (auto& column : columns) {
            for (int e = 0; e < 3; ++e)
                column.push_back(storage[next++].data());
        }
        for (int e = 0; e < 3; ++e)
            xBlocks.push_back(storage[next++].data());
        xyBlocks.push_back(storage[next++].data());
        for (int c = 0; c < 3; ++c)
            inputColumns[c] = columns[c].data();
        geometry.bW = geometry.bH = blockSize;
        geometry.W = geometry.H = 3 * blockSize;
        geometry.xOff = geometry.yOff = blockSize;
        geometry.weights = kernel.weights.data();
        geometry.radius = kernel.radius;
    }
    int radius() const { return kernel.radius; }
};

using FilterX = void (*)(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const* const[3]);
using FilterY = void (*)(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const*);

struct FilterForm {
    FilterX x;
    FilterY y;
};

template <int C, bool Fast>
FilterForm filterForm()
{
    if (Fast)
        return C == 1 ? FilterForm{filterXGray, filterYGray} : FilterForm{filterXColor, filterYColor};
    return C == 1 ? FilterForm{reference::filterXGray, reference::filterYGray}
                  : FilterForm{reference::filterXColor, reference::filterYColor};
}

void setWorkers(const benchmark::State& state)
{
    options::resetToDefaults();
    options::threads.value = static_cast<int>(state.range(1));
}

template <int C, bool Fast>
void filterX(benchmark::State& state)
{
    setWorkers(state);
    Band band(C, static_cast<int>(state.range(0)));
    const FilterForm form = filterForm<C, Fast>();
    const int r = band.radius();
    for (auto _ : state) {
        form.x(-r, blockSize + r, band.geometry, band.xBlocks.data(), band.inputColumns);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize + 2 * r) * blockSize * C);
}

template <int C, bool Fast>
void filterY(benchmark::State& state)
{
    setWorkers(state);
    Band band(C, static_cast<int>(state.range(0)));
    const FilterForm form = filterForm<C, Fast>();
    for (auto _ : state) {
        form.y(0, blockSize, band.geometry, band.xyBlocks.data(), band.xBlocks.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

// Both steps of one band and tile column; items are output samples.
template <int C, bool Fast>
void filterXY(benchmark::State& state)
{
    setWorkers(state);
    Band band(C, static_cast<int>(state.range(0)));
    const FilterForm form = filterForm<C, Fast>();
    const int r = band.radius();
    for (auto _ : state) {
        form.x(-r, blockSize + r, band.geometry, band.xBlocks.data(), band.inputColumns);
        form.y(0, blockSize, band.geometry, band.xyBlocks.data(), band.xBlocks.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

// Both steps at once, as the pass runs them: tile row by tile row under one
// key; items are output samples. At the left border the tile column is the
// slice's first, whose first pixels have taps beyond the slice. With a black
// half, half of every row is background.
template <int C, bool LeftBorder = false, bool BlackHalf = false>
void filterXYBothSteps(benchmark::State& state)
{
    setWorkers(state);
    Band band(C, static_cast<int>(state.range(0)), BlackHalf);
    if (LeftBorder)
        band.geometry.xOff = 0;
    const auto bothSteps = C == 1 ? filterXYGray : filterXYColor;
    for (auto _ : state) {
        bothSteps(0, blockSize, band.geometry, band.xyBlocks.data(), band.xBlocks.data(), band.inputColumns,
                  newBandColumnKey());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

struct AverageForm {
    void (*clearSums)(int, int, AverageBuffers&);
    void (*accumulateSlice)(int, int, AverageBuffers&, const std::uint8_t*, float);
    void (*copySums)(int, int, AverageBuffers&);
    void (*computeThreshold)(int, int, AverageBuffers&);
    void (*keepOutlierCenter)(int, int, AverageBuffers&, const std::uint8_t*);
    void (*acceptSlice)(int, int, AverageBuffers&, const std::uint8_t*, float);
    void (*finishAverage)(int, int, AverageBuffers&, const std::uint8_t*, std::uint8_t*);
};

// One output slice of the cross-slice pass over a full window of 2r+1 slices.
template <int C, bool Rejection>
void averageSlice(benchmark::State& state)
{
    setWorkers(state);
    options::noBlack.set = false;
    options::zReject.set = Rejection;
    options::zReject.value = 2.0f;
    const GaussianKernel kernel = gaussianKernel(static_cast<float>(state.range(0)) / 3.0f);
    std::vector<std::vector<std::uint8_t>> window;
    for (int m = -kernel.radius; m <= kernel.radius; ++m)
        window.push_back(randomBlock(C, static_cast<unsigned>(m + 100)));
    const std::uint8_t* centre = window[kernel.radius].data();
    std::vector<std::uint8_t> output(static_cast<std::size_t>(blockSize) * blockSize * C);
    AverageBuffers buffers;
    if (!allocateAverageBuffers(buffers, blockSize, blockSize, C)) {
        state.SkipWithError("no memory for the average buffers");
        return;
    }
    const AverageForm f = C == 1 ? AverageForm{clearSumsGray, accumulateSliceGray, copySumsGray, computeThresholdGray,
                                               keepOutlierCenterGray, acceptSliceGray, finishAverageGray}
                                 : AverageForm{clearSumsColor, accumulateSliceColor, copySumsColor,
                                               computeThresholdColor, keepOutlierCenterColor, acceptSliceColor,
                                               finishAverageColor};
    const int b = blockSize;
    for (auto _ : state) {
        f.clearSums(b, b, buffers);
        for (std::size_t i = 0; i < window.size(); ++i)
            f.accumulateSlice(b, b, buffers, window[i].data(), kernel.weights[i]);
        if (Rejection) {
            f.computeThreshold(b, b, buffers);
            f.keepOutlierCenter(b, b, buffers, centre);
            for (std::size_t i = 0; i < window.size(); ++i)
                f.acceptSlice(b, b, buffers, window[i].data(), kernel.weights[i]);
        } else {
            f.copySums(b, b, buffers);
        }
        f.finishAverage(b, b, buffers, centre, output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b) * b * C);
}

// The same output slice through the fused window kernel of the pass.
template <int C, bool Rejection, bool NoBlack = false>
void averageWindowFused(benchmark::State& state)
{
    setWorkers(state);
    options::noBlack.set = NoBlack;
    options::zReject.set = Rejection;
    options::zReject.value = 2.0f;
    const GaussianKernel kernel = gaussianKernel(static_cast<float>(state.range(0)) / 3.0f);
    std::vector<std::vector<std::uint8_t>> window;
    std::vector<const std::uint8_t*> slices;
    for (int m = -kernel.radius; m <= kernel.radius; ++m)
        window.push_back(randomBlock(C, static_cast<unsigned>(m + 100)));
    for (const auto& slice : window)
        slices.push_back(slice.data());
    std::vector<std::uint8_t> output(static_cast<std::size_t>(blockSize) * blockSize * C);
    for (auto _ : state) {
        (C == 1 ? averageWindowGray : averageWindowColor)(blockSize, blockSize, slices.data(), kernel.weights.data(),
                                                          static_cast<int>(slices.size()), kernel.radius,
                                                          output.data(), Rejection);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

void radiusAndWorkers(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"radius", "workers"});
    for (int workers : {1, 8})
        for (int radius : {3, 6})
            b->Args({radius, workers});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(filterX, 1, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterX, 1, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterX, 3, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterX, 3, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterY, 1, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterY, 1, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterY, 3, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterY, 3, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXY, 1, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXY, 1, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXY, 3, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXY, 3, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageSlice, 1, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageSlice, 1, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageSlice, 3, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageSlice, 3, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 1, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 1, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 3, false)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 3, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 1, false, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 1, true, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 3, false, true)->Apply(radiusAndWorkers);
BENCHMARK_TEMPLATE(averageWindowFused, 3, true, true)->Apply(radiusAndWorkers);

}  // namespace

BENCHMARK_MAIN();
