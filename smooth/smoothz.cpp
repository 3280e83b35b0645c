// The cross-slice pass: at every tile position a ring of slice blocks slides
// through the scratch volume, and each output slice is the weighted average
// of its window (with optional rejection and black exclusion).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <omp.h>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "cmdline/report.h"
#include "imageio/imageio.h"
#include "smooth/averagekernels.h"
#include "smooth/gaussian.h"
#include "smooth/passes.h"

namespace {

// The fixed geometry of the pass, taken from the first slice.
struct VolumeLayout {
    int depth = 0;        // D
    int width = 0;        // pixels
    int height = 0;       // pixels
    int blockWidth = 0;   // bW
    int blockHeight = 0;  // bH
    int columns = 0;      // NC
    int rows = 0;         // NR
};

// The window of slice blocks: while output slice z is computed, the slot
// for offset m holds slice z + m (slot m for m >= 0, slot slots + m below).
// Offsets beyond the volume's depth can never name a slice, so the ring
// spans at most D-1 slices on either side however large the kernel is.
class SliceRing {
public:
    SliceRing(int windowRadius, int blockWidth, int blockHeight, int channels)
        : radius(windowRadius), slots(2 * windowRadius + 1)
    {
        blocks = new (std::nothrow) std::uint8_t*[slots]();
        if (!blocks)
            fatalError("[ERRROR] smoothZ: Failed to allocate volume blocks [%d]\n", slots);
        const std::size_t blockBytes =
            static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(blockHeight) * channels;
        for (int j = 0; j < slots; ++j) {
            blocks[j] = new (std::nothrow) std::uint8_t[blockBytes]();
            if (!blocks[j])
                fatalError("[ERROR] smoothZ: Failed to allocate volume block (%d)[%d]\n", j,
                           blockWidth * blockHeight);
        }
    }

    ~SliceRing()
    {
        for (int j = 0; j < slots; ++j)
            delete[] blocks[j];
        delete[] blocks;
    }

    SliceRing(const SliceRing&) = delete;
    SliceRing& operator=(const SliceRing&) = delete;

    std::uint8_t* slot(int offset) const { return blocks[offset >= 0 ? offset : slots + offset]; }

    // Advances the window by one slice: slot 0 goes to the end, every other
    // slot moves down by one. Only references move.
    void rotate() { std::rotate(blocks, blocks + 1, blocks + slots); }

    const int radius;
    const int slots;

private:
    std::uint8_t** blocks = nullptr;
};

// The output block, the average buffers and the ring of one tile position.
struct WindowWork {
    WindowWork(int windowRadius, int blockWidth, int blockHeight, int channels)
        : ring(windowRadius, blockWidth, blockHeight, channels)
    {
    }

    void allocateOutput(int blockWidth, int blockHeight, int channels)
    {
        const std::size_t blockBytes =
            static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(blockHeight) * channels;
        output.reset(new (std::nothrow) std::uint8_t[blockBytes]());
        if (!output)
            fatalError("[ERROR] smoothZ: Failed to allocate output block [%d]\n", blockWidth * blockHeight);
        if (!allocateAverageBuffers(sums, blockWidth, blockHeight, channels))
            fatalError("[ERROR] smoothZ: Failed to allocate memory for average calculation\n");
    }

    SliceRing ring;
    std::unique_ptr<std::uint8_t[]> output;
    AverageBuffers sums;
};

std::string headerValue() { return options::header.set ? options::header.value : std::string(); }

// The kernel calls of one output slice, in their fixed order.
template <int Channels>
void averageWindow(int z, const VolumeLayout& layout, const GaussianKernel& kernel, bool reject, WindowWork& work)
{
    const int bW = layout.blockWidth, bH = layout.blockHeight;
    const int re = work.ring.radius;
    AverageBuffers& sums = work.sums;
    const std::uint8_t* centre = work.ring.slot(0);
    // The weights are those of the real kernel, whatever the ring's span.
    auto weight = [&](int m) { return kernel.weights[static_cast<std::size_t>(m + kernel.radius)]; };
    auto inVolume = [&](int m) { return z + m >= 0 && z + m < layout.depth; };

    if constexpr (Channels == 1) {
        clearSumsGray(bW, bH, sums);
        for (int m = -re; m <= re; ++m)
            if (inVolume(m))
                accumulateSliceGray(bW, bH, sums, work.ring.slot(m), weight(m));
        if (reject) {
            computeThresholdGray(bW, bH, sums);
            keepOutlierCenterGray(bW, bH, sums, centre);
            for (int m = -re; m <= re; ++m)
                if (inVolume(m))
                    acceptSliceGray(bW, bH, sums, work.ring.slot(m), weight(m));
        } else {
            copySumsGray(bW, bH, sums);
        }
        finishAverageGray(bW, bH, sums, centre, work.output.get());
    } else {
        clearSumsColor(bW, bH, sums);
        for (int m = -re; m <= re; ++m)
            if (inVolume(m))
                accumulateSliceColor(bW, bH, sums, work.ring.slot(m), weight(m));
        if (reject) {
            computeThresholdColor(bW, bH, sums);
            keepOutlierCenterColor(bW, bH, sums, centre);
            for (int m = -re; m <= re; ++m)
                if (inVolume(m))
                    acceptSliceColor(bW, bH, sums, work.ring.slot(m), weight(m));
        } else {
            copySumsColor(bW, bH, sums);
        }
        finishAverageColor(bW, bH, sums, centre, work.output.get());
    }
}

// Writes the output block as tile (x, y) of slice z, cropped at the edges.
template <int Channels>
void writeOutputTile(int z, int y, int x, const VolumeLayout& layout, const std::uint8_t* output)
{
    const int bW = layout.blockWidth, bH = layout.blockHeight;
    const int cropWidth = std::min(layout.width - x * bW, bW);
    const int cropHeight = std::min(layout.height - y * bH, bH);
    const std::string name = outputTileName(z, y, x);
    const std::uint8_t* pixels = output;
    std::unique_ptr<std::uint8_t[]> cropped;
    if (cropWidth < bW || cropHeight < bH) {
        cropped.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(cropWidth) * cropHeight * Channels]);
        if (!cropped)
            fatalError("[ERROR] smoothZ: Failed to allocate tile buffer: %d x %d\n", cropWidth, cropHeight);
        if constexpr (Channels == 1)
            cropBlockGray(bW, bH, output, cropWidth, cropHeight, cropped.get());
        else
            cropBlockColor(bW, bH, output, cropWidth, cropHeight, cropped.get());
        pixels = cropped.get();
    }
    if constexpr (Channels == 1)
        writeImageGray(name, pixels, cropWidth, cropHeight);
    else
        writeImageColor(name, pixels, cropWidth, cropHeight);
}

// Streams tile position (x, y) through all slices: pre-load, then one
// rotation, at most one tile read and one write per output slice.
template <int Channels>
void smoothTilePosition(const ImageTileGrid3D& scratch, int x, int y, const VolumeLayout& layout,
                        const GaussianKernel& kernel, bool reject, WindowWork& work)
{
    constexpr bool grayBlocks = Channels == 1;
    const int D = layout.depth;
    const int re = work.ring.radius;
    for (int k = 0; k < re && k < D; ++k)
        scratch.layers[k].copyTile(work.ring.slot(k + 1), x, y, grayBlocks);
    for (int z = 0; z < D; ++z) {
        work.ring.rotate();
        if (z + re < D)
            scratch.layers[z + re].copyTile(work.ring.slot(re), x, y, grayBlocks);
        if (options::progress.set)
            std::printf("Z-Smoothing[%d %d] %d / %d                \r", x, y, z, D);
        averageWindow<Channels>(z, layout, kernel, reject, work);
        writeOutputTile<Channels>(z, y, x, layout, work.output.get());
    }
}

template <int Channels>
void smoothZSamples(const ImageTileGrid3D& scratch)
{
    const GaussianKernel kernel = gaussianKernel(options::zSigma.value);

    const ImageTileGrid2D& first = scratch.layers[0];
    VolumeLayout layout;
    layout.depth = scratch.depth;
    layout.width = scratch.width;
    layout.height = scratch.height;
    layout.blockWidth = first.columnWidths[0];
    layout.blockHeight = first.rowHeights[0];
    layout.columns = first.columns;
    layout.rows = first.rows;
    if (options::verbose.set) {
        std::printf("\t\tBlock Size: %d x %d\n", layout.blockWidth, layout.blockHeight);
        std::printf("\t\tBlocks: %d x %d x %d\n", layout.columns, layout.rows, layout.depth);
    }

    // Tile positions are independent: each worker streams whole positions
    // through the volume with its own ring, output block and sums, and the
    // kernels inside a worker then run on it alone (nested regions are
    // inactive). With one worker the region is inactive and the kernels
    // spread over all workers instead.
    const int positions = layout.rows * layout.columns;
    const int workers = std::max(1, std::min(workerCount(), positions));
    const int windowRadius = std::min(kernel.radius, layout.depth - 1);
    std::vector<std::unique_ptr<WindowWork>> work;
    for (int w = 0; w < workers; ++w)
        work.push_back(std::make_unique<WindowWork>(windowRadius, layout.blockWidth, layout.blockHeight, Channels));

    if (options::subDirs.set)
        for (int k = 0; k < layout.depth; ++k)
            sliceSubDirectory(slicePrefix(headerValue(), k), "smoothZ");

    for (auto& worker : work)
        worker->allocateOutput(layout.blockWidth, layout.blockHeight, Channels);

    // Rejection needs the option on the command line; its default never acts.
    const bool reject = options::zReject.set && options::zReject.value > 0.0f;

    // Row-major over the positions: tile row outside, tile column inside.
#pragma omp parallel for schedule(static) num_threads(workers) if (workers > 1)
    for (int p = 0; p < positions; ++p)
        smoothTilePosition<Channels>(scratch, p % layout.columns, p / layout.columns, layout, kernel, reject,
                                     *work[omp_get_thread_num()]);

    if (options::progress.set)
        std::printf("\n");
    work.clear();
    if (options::out.set)
        writeGridDescription(options::out.value, layout.columns, layout.rows, layout.depth);
}

}  // namespace

void smoothZGray(const ImageTileGrid3D& scratch) { smoothZSamples<1>(scratch); }

void smoothZColor(const ImageTileGrid3D& scratch) { smoothZSamples<3>(scratch); }
