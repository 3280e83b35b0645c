// Samples per second of the in-slice x and y steps (fast and plain reference
// forms, and both steps at once) and of one cross-slice output slice (plain
// average and rejection, every form of the fused window), gray and colour,
// on 512 x 512 blocks, on one thread: the rate of one worker. The forms the
// passes run also with 16-bit samples (a template argument). The fast
// in-slice forms run in each vector form (the last template argument:
// portable, AVX2, AVX-512), a form the machine lacks ending its case with an
// error. Argument: the radius.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "kernels/reference/crossslice_reference.h"
#include "kernels/reference/inslice_reference.h"

namespace {

// Width, height and row pitch, in pixels, of the blocks built here, so a gray block holds 262,144
// samples and a colour one 786,432. The items reported for the rates are computed from it too, so
// a new size changes the work and the count together.
constexpr int blockSize = 512;

// Fills a block from a generator seeded by the caller, so the same seed gives the same samples in
// every run and the timings stay comparable. An integer sample keeps the low bits of the 32-bit
// draw, while a float sample takes the value of the whole draw, so float blocks hold large whole
// numbers and not values from 0 to 1.
template <typename Sample = std::uint8_t>
std::vector<Sample> randomBlock(int channels, unsigned seed)
{
    std::vector<Sample> block(static_cast<std::size_t>(blockSize) * blockSize * channels);
    std::mt19937 random(seed);
    for (Sample& sample : block)
        sample = static_cast<Sample>(random());
    return block;
}

// One band of one tile row (N = 1) in the middle of a slice of 3 x 3 tiles:
// the tile column and band of the centre tile.
template <typename Sample = std::uint8_t>
struct Band {
    // Owns the weights that geometry.weights points at, so it has to live as long as the geometry
    // is in use. The pointers below likewise lead into this object's own vectors; a copy of a Band
    // would still point into the one it was copied from.
    GaussianKernel kernel;
    BandGeometry geometry;
    // Owns all 13 blocks; the pointer vectors below own nothing.
    std::vector<std::vector<Sample>> storage;
    // Input blocks of the left, centre and right tile column, three in each: the tile above the
    // band, the band's own tile and the tile below.
    std::vector<Sample*> columns[3];
    // The x step writes N + 2 = 3 blocks, since the y step also needs rows above and below the
    // band; the y step writes the N = 1 output block.
    std::vector<Sample*> xBlocks, xyBlocks;
    // The three columns again as plain pointers, the shape in which the kernels take them.
    Sample* const* inputColumns[3];

    // With a black half, the left half of every row of every block is 0, as
    // the background around a specimen.
    Band(int channels, int radius, bool blackHalf = false)
        : kernel(gaussianKernel(static_cast<float>(radius) / 3.0f))
    {
        unsigned seed = 1;
        // 9 input blocks, 3 x blocks and 1 output block make 13, with seeds 1 to 13 so that no two
        // are filled from the same sequence.
        for (int i = 0; i < 3 * 3 + 3 + 1; ++i) {
            storage.push_back(randomBlock<Sample>(channels, seed++));
            if (blackHalf)
                for (int y = 0; y < blockSize; ++y)
                    std::fill_n(storage.back().begin() + static_cast<std::ptrdiff_t>(y) * blockSize * channels,
                                blockSize / 2 * channels, Sample(0));
        }
        // Blocks are handed out in order: 0 to 8 to the input columns, column by column (the
        // centre column gets 3, 4 and 5), 9 to 11 to the x blocks and 12 to the output. The count
        // in the loop above must match this sum.
        std::size_t next = 0;
        for (auto& column : columns) {
            for (int e = 0; e < 3; ++e)
                column.push_back(storage[next++].data());
        }
        for (int e = 0; e < 3; ++e)
            xBlocks.push_back(storage[next++].data());
        xyBlocks.push_back(storage[next++].data());
        // Taken after the columns are full, because a push_back may move a vector's elements and
        // leave an earlier data() pointer stale.
        for (int c = 0; c < 3; ++c)
            inputColumns[c] = columns[c].data();
        geometry.blockWidth = geometry.blockHeight = blockSize;
        // The slice is 1536 pixels wide and high and the tile starts at 512, so it covers pixels
        // 512 to 1023 and has a real neighbour on every side; no tap falls outside the slice
        // unless a case changes the offset.
        geometry.sliceWidth = geometry.sliceHeight = 3 * blockSize;
        geometry.xOffset = geometry.yOffset = blockSize;
        geometry.weights = kernel.weights.data();
        geometry.radius = kernel.radius;
    }
    // The radius the kernel really has. The constructor turns the wanted radius into a sigma (6
    // gives sigma 2), so row ranges are taken from here and not from the benchmark's argument.
    int radius() const { return kernel.radius; }
};

using FilterX = void (*)(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const* const[3],
                         InSliceScratch&);
using FilterY = void (*)(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const*, InSliceScratch&);

// One pair of function pointers for either form, so the fast and the plain kernels are timed
// through the same kind of call. The pointer types fix the samples at 8 bits.
struct FilterForm {
    FilterX x;
    FilterY y;
};

// Chooses the kernels at compile time by channel count and form. The lambdas capture nothing,
// which is what lets them turn into plain function pointers; their unused scratch parameter is
// there to match the fast kernels' signature.
template <int C, bool Fast>
FilterForm filterForm()
{
    // Any channel count but 1 gets the colour kernels, so C has to be 1 or 3.
    if (Fast)
        return C == 1 ? FilterForm{filterXGray, filterYGray} : FilterForm{filterXColor, filterYColor};
    // The plain forms need no scratch.
    return FilterForm{[](int yBegin, int yEnd, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                         std::uint8_t* const* const inputColumns[3], InSliceScratch&) {
                          inslice::PlainForm<C>::xRows(yBegin, yEnd, geometry, xBlocks, inputColumns);
                      },
                      [](int yBegin, int yEnd, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                         std::uint8_t* const* xBlocks, InSliceScratch&) {
                          inslice::PlainForm<C>::yRows(yBegin, yEnd, geometry, xyBlocks, xBlocks);
                      }};
}

// False, and the case ended, when the machine lacks the form.
bool formAvailable(benchmark::State& state, InSliceForm vectors)
{
    if (inSliceFormAvailable(vectors))
        return true;
    // Static, so that the characters outlive this call; the next refused case overwrites them.
    static std::string message;
    message = std::string("this machine has no ") + inSliceFormName(vectors) + " form";
    // This marks the case as failed but does not leave the benchmark function, hence the false
    // result, on which the callers return before they build any blocks.
    state.SkipWithError(message.c_str());
    return false;
}

template <int C, bool Fast, InSliceForm Vectors = InSliceForm::machine>
void filterX(benchmark::State& state)
{
    if (!formAvailable(state, Vectors))
        return;
    Band<> band(C, static_cast<int>(state.range(0)));
    const FilterForm form = filterForm<C, Fast>();
    const int r = band.radius();
    // Built once before the loop, so its setup is not timed, and bound to the vector form under
    // test.
    InSliceScratch scratch(Vectors);
    for (auto _ : state) {
        // Filters the r extra rows on either side that a y step over this band would read: with r
        // = 3 rows -3 to 514, which is 518 rows. The negative rows lie in the tile above, those
        // from 512 on in the tile below.
        form.x(-r, blockSize + r, band.geometry, band.xBlocks.data(), band.inputColumns, scratch);
        // Makes the compiler treat the written blocks as observed, so it can't drop or postpone
        // the stores of an iteration.
        benchmark::ClobberMemory();
    }
    // Counts the extra rows as well, so this is the rate per sample filtered in x: 518 * 512 =
    // 265,216 items an iteration for gray at r = 3. The two-step cases count output samples
    // instead, so their rates are not on the same base.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize + 2 * r) * blockSize * C);
}

template <int C, bool Fast, InSliceForm Vectors = InSliceForm::machine>
void filterY(benchmark::State& state)
{
    if (!formAvailable(state, Vectors))
        return;
    Band<> band(C, static_cast<int>(state.range(0)));
    const FilterForm form = filterForm<C, Fast>();
    InSliceScratch scratch(Vectors);
    for (auto _ : state) {
        // No x step runs here: the x blocks still hold their random filling, which serves as the
        // input, so the y step is timed alone.
        form.y(0, blockSize, band.geometry, band.xyBlocks.data(), band.xBlocks.data(), scratch);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

// Both steps of one band and tile column; items are output samples.
template <int C, bool Fast, InSliceForm Vectors = InSliceForm::machine>
void filterXY(benchmark::State& state)
{
    if (!formAvailable(state, Vectors))
        return;
    Band<> band(C, static_cast<int>(state.range(0)));
    const FilterForm form = filterForm<C, Fast>();
    const int r = band.radius();
    InSliceScratch scratch(Vectors);
    for (auto _ : state) {
        // The x step has to come first and cover r rows more on both sides, because the y step
        // reads those rows from the x blocks.
        form.x(-r, blockSize + r, band.geometry, band.xBlocks.data(), band.inputColumns, scratch);
        form.y(0, blockSize, band.geometry, band.xyBlocks.data(), band.xBlocks.data(), scratch);
        benchmark::ClobberMemory();
    }
    // The 2r extra x rows are not counted, so they show up as cost: at r = 6 the x step filters
    // 524 rows for 512 rows of output.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

// Both steps at once, as the pass runs them: one band column at a time, in
// one worker's scratch; items are output samples. At the left border the tile column is the
// slice's first, whose first pixels have taps beyond the slice. With a black
// half, half of every row is background.
template <int C, bool LeftBorder = false, bool BlackHalf = false, typename Sample = std::uint8_t,
          InSliceForm Vectors = InSliceForm::machine>
void filterXYBothSteps(benchmark::State& state)
{
    if (!formAvailable(state, Vectors))
        return;
    Band<Sample> band(C, static_cast<int>(state.range(0)), BlackHalf);
    // Moves the band to the slice's left edge. The slice width stays 1536, so the right neighbour
    // is still inside the slice, and the left column's pointers stay valid although that column
    // now lies outside it.
    if (LeftBorder)
        band.geometry.xOffset = 0;
    InSliceScratch scratch(Vectors);
    for (auto _ : state) {
        // Each iteration stands for a new band column, so the scratch is told so before the rows
        // start again at 0.
        scratch.startBandColumn();
        // This is the kernel, not the benchmark of the same name above, which takes a benchmark
        // state and can't match these arguments. That benchmark hides the kernel from ordinary
        // name lookup, so the kernel is found through the namespace of its argument types.
        filterXY<C>(0, blockSize, band.geometry, band.xyBlocks.data(), band.xBlocks.data(), band.inputColumns,
                    scratch);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

// The 2r+1 slice blocks of a full cross-slice window, and an output block.
template <typename Sample = std::uint8_t>
struct Window {
    GaussianKernel kernel;
    // Owns the slices' samples; the pointers in slices lead into these vectors.
    std::vector<std::vector<Sample>> blocks;
    std::vector<const Sample*> slices;
    std::vector<Sample> output;

    Window(int channels, int radius)
        : kernel(gaussianKernel(static_cast<float>(radius) / 3.0f)),
          output(static_cast<std::size_t>(blockSize) * blockSize * channels)
    {
        // Seeds run from 100 - r to 100 + r (97 to 103 at r = 3), so they stay positive and the
        // slices differ from one another.
        for (int m = -kernel.radius; m <= kernel.radius; ++m)
            blocks.push_back(randomBlock<Sample>(channels, static_cast<unsigned>(m + 100)));
        // Pointers are taken in window order, from -r up to r, so index r is the centre slice:
        // index 3 of 7 at r = 3.
        for (const auto& block : blocks)
            slices.push_back(block.data());
    }
    int count() const { return static_cast<int>(slices.size()); }
};

// One output slice of the cross-slice pass through the separate steps.
template <int C, bool Rejection>
void averageSlice(benchmark::State& state)
{
    Window<> window(C, static_cast<int>(state.range(0)));
    reference::AverageBuffers buffers;
    // Allocated once, outside the timed loop. On failure the case is reported as an error and
    // left, since the loop could not run without the buffers.
    if (!reference::allocateAverageBuffers(buffers, blockSize, blockSize, C)) {
        state.SkipWithError("no memory for the average buffers");
        return;
    }
    // The order is noBlack, reject, zReject. The limit of 2 is also passed when rejection is off,
    // where the flag is false.
    const WindowRules rules{false, Rejection, 2.0f};
    for (auto _ : state) {
        reference::averageWindowInSteps<C>(blockSize, blockSize, buffers, window.slices.data(),
                                           window.kernel.weights.data(), window.count(), window.kernel.radius, rules,
                                           window.output.data());
        benchmark::ClobberMemory();
    }
    // Counts output samples, not samples read: at r = 6 each one is made from 13 slices, so the
    // rate is expected to fall as the radius grows.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

// The same output slice through the fused window kernel of the pass, in one
// of its forms (the chunks, AVX2 or AVX-512 registers; the pass takes the
// widest the machine has).
template <WindowForm Form, int C, bool Rejection, bool NoBlack = false, typename Sample = std::uint8_t>
void averageWindowFused(benchmark::State& state)
{
    // A missing form ends the case with an error instead of falling back to another, so a result
    // never carries the name of a form that did not run.
    if (!machineHasWindowForm(Form)) {
        state.SkipWithError("this build or machine lacks the form (or TILESMOOTH_NO_AVX512 is set)");
        return;
    }
    Window<Sample> window(C, static_cast<int>(state.range(0)));
    // With NoBlack the input is still random: an 8-bit sample is 0 about once in 256, so these
    // cases time the rule on scattered zeros and not on a wide black background.
    const WindowRules rules{NoBlack, Rejection, 2.0f};
    for (auto _ : state) {
        // Takes the form as a run-time argument and, unlike the version in steps, needs no buffers
        // from the caller.
        averageWindowInForm<C>(Form, blockSize, blockSize, window.slices.data(), window.kernel.weights.data(),
                               window.count(), window.kernel.radius, rules, window.output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize) * blockSize * C);
}

// Shared by all registrations below: each becomes two cases, radius 3 and radius 6, timed in
// microseconds. The benchmarks read the value back as state.range(0), and the name given here
// appears in the case names.
void radii(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"radius"});
    for (int radius : {3, 6})
        b->Args({radius});
    b->Unit(benchmark::kMicrosecond);
}

// Template arguments follow the function name: channels, fast or plain, vector form. The
// registrations are static objects, so they are made before main starts.
BENCHMARK_TEMPLATE(filterX, 1, true, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterX, 1, true, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterX, 1, true, InSliceForm::avx512)->Apply(radii);
// The plain cases leave the vector form at its default; the plain kernels ignore the scratch that
// carries it, so one case for each channel count is enough.
BENCHMARK_TEMPLATE(filterX, 1, false)->Apply(radii);
BENCHMARK_TEMPLATE(filterX, 3, true, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterX, 3, true, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterX, 3, true, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterX, 3, false)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 1, true, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 1, true, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 1, true, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 1, false)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 3, true, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 3, true, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 3, true, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterY, 3, false)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 1, true, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 1, true, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 1, true, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 1, false)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 3, true, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 3, true, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 3, true, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterXY, 3, false)->Apply(radii);
// The vector form is the last template argument, so the border, black half and sample type before
// it have to be spelled out even where they equal the defaults.
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, std::uint8_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, std::uint8_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, std::uint8_t, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, std::uint8_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, std::uint8_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, std::uint8_t, InSliceForm::avx512)->Apply(radii);
// Left border cases: the second argument is true, so the offset is set to 0. Set against the cases
// above, they show what the slice's edge costs.
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, true, false, std::uint8_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, true, false, std::uint8_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, true, false, std::uint8_t, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, true, false, std::uint8_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, true, false, std::uint8_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, true, false, std::uint8_t, InSliceForm::avx512)->Apply(radii);
// Black half cases: the third argument is true, and the left 256 pixels of every row are 0.
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, true, std::uint8_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, true, std::uint8_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, true, std::uint8_t, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, true, std::uint8_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, true, std::uint8_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, true, std::uint8_t, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(averageSlice, 1, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageSlice, 1, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageSlice, 3, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageSlice, 3, true)->Apply(radii);
// After the form come channels and rejection; the black rule and 8-bit samples are left at their
// defaults. The same twelve combinations are registered for every window form, so the forms can be
// compared case by case.
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 1, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 1, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 3, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 3, true)->Apply(radii);
// The fourth argument turns the black rule on, with and without rejection.
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 1, false, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 1, true, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 3, false, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 3, true, true)->Apply(radii);
// 16-bit samples double the bytes read and written for the same item count; the black rule is off
// here.
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 1, false, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 1, true, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 3, false, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::chunks, 3, true, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 1, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 1, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 3, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 3, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 1, false, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 1, true, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 3, false, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 3, true, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 1, false, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 1, true, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 3, false, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx2, 3, true, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 1, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 1, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 3, false)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 3, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 1, false, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 1, true, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 3, false, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 3, true, true)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 1, false, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 1, true, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 3, false, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(averageWindowFused, WindowForm::avx512, 3, true, false, std::uint16_t)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, std::uint16_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, std::uint16_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, std::uint16_t, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, std::uint16_t, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, std::uint16_t, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, std::uint16_t, InSliceForm::avx512)->Apply(radii);
// Float samples, for the two steps at once only; the window kernel has no float case here.
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, float, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, float, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 1, false, false, float, InSliceForm::avx512)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, float, InSliceForm::portable)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, float, InSliceForm::avx2)->Apply(radii);
BENCHMARK_TEMPLATE(filterXYBothSteps, 3, false, false, float, InSliceForm::avx512)->Apply(radii);

}  // namespace

// Supplies main, which reads the library's command-line options and runs the registered cases. It
// stands outside the unnamed namespace because main must be a global function.
BENCHMARK_MAIN();
