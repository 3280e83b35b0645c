// The in-slice pass: every slice is filtered with the separable Gaussian of
// `--xySigma`, a band of `--xyBlocks` tile rows at a time and within a band
// tile column by tile column, and written as scratch tiles.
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
#include "smooth/filterkernels.h"
#include "smooth/gaussian.h"
#include "smooth/passes.h"

namespace {

// The fixed geometry of the pass, taken from the first slice.
struct SliceLayout {
    int depth = 0;          // D
    int width = 0;          // W, pixels
    int height = 0;         // H, pixels
    int blockWidth = 0;     // bW
    int blockHeight = 0;    // bH
    int columns = 0;        // tile columns
    int rows = 0;           // tile rows
    int bandRows = 0;       // N, tile rows per band
    int bands = 0;
};

// The 5N+8 zero-filled blocks a band is filtered with: three input block
// columns (tile columns j-1, j, j+1) and the x blocks, N+2 entries each
// (entry e is tile row tN-1+e), and N xy blocks. Allocation failures end the
// run with their own message. Rotation only moves the references within an
// entry, so every block is freed exactly once from wherever it ends up.
class BandBlocks {
public:
    BandBlocks(int bandRows, int blockWidth, int blockHeight, int channels)
        : entries(bandRows + 2), xyCount(bandRows)
    {
        const std::size_t blockBytes =
            static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(blockHeight) * channels;
        for (int i = 0; i < 3; ++i) {
            inputColumns[i] = new (std::nothrow) std::uint8_t*[entries]();
            if (!inputColumns[i])
                fatalError("[ERROR] Failed to allocate input block[%d]: %d\n", i, entries);
        }
        xBlocks = new (std::nothrow) std::uint8_t*[entries]();
        if (!xBlocks)
            fatalError("[ERROR] Failed to allcoate x block: %d\n", entries);
        xyBlocks = new (std::nothrow) std::uint8_t*[xyCount]();
        if (!xyBlocks)
            fatalError("[ERROR] Failed to allcoate xy block: %d\n", xyCount);
        for (int k = 0; k < xyCount; ++k) {
            xyBlocks[k] = new (std::nothrow) std::uint8_t[blockBytes]();
            if (!xyBlocks[k])
                fatalError("[ERROR] Failed to allocate xy block [%d]: %d x %d\n", k, blockWidth, blockHeight);
        }
        for (int e = 0; e < entries; ++e) {
            xBlocks[e] = new (std::nothrow) std::uint8_t[blockBytes]();
            if (!xBlocks[e])
                fatalError("[ERROR] Failed to allocate x block [%d] %d x %d\n", e, blockWidth, blockHeight);
            for (int i = 0; i < 3; ++i) {
                inputColumns[i][e] = new (std::nothrow) std::uint8_t[blockBytes]();
                if (!inputColumns[i][e])
                    fatalError("[ERROR] Failed to allocate input block [%d,%d]: %d x %d\n", i, e, blockWidth,
                               blockHeight);
            }
        }
    }

    ~BandBlocks()
    {
        for (int k = 0; k < xyCount; ++k)
            delete[] xyBlocks[k];
        delete[] xyBlocks;
        for (int e = 0; e < entries; ++e) {
            delete[] xBlocks[e];
            for (int i = 0; i < 3; ++i)
                delete[] inputColumns[i][e];
        }
        for (int i = 0; i < 3; ++i)
            delete[] inputColumns[i];
        delete[] xBlocks;
    }

    BandBlocks(const BandBlocks&) = delete;
    BandBlocks& operator=(const BandBlocks&) = delete;

    // Column 0 takes column 1's block, column 1 column 2's, and column 2 the
    // block column 0 held, for every entry.
    void rotateColumns()
    {
        for (int e = 0; e < entries; ++e) {
            std::uint8_t* const oldest = inputColumns[0][e];
            inputColumns[0][e] = inputColumns[1][e];
            inputColumns[1][e] = inputColumns[2][e];
            inputColumns[2][e] = oldest;
        }
    }

    const int entries;
    const int xyCount;
    std::uint8_t** inputColumns[3] = {nullptr, nullptr, nullptr};
    std::uint8_t** xBlocks = nullptr;
    std::uint8_t** xyBlocks = nullptr;
};

std::string scratchHeaderValue() { return options::scratchHeader.set ? options::scratchHeader.value : std::string(); }

template <int Channels>
void filterXRows(int yLo, int yHi, const BandGeometry& geometry, BandBlocks& blocks)
{
    std::uint8_t* const* const columns[3] = {blocks.inputColumns[0], blocks.inputColumns[1],
                                             blocks.inputColumns[2]};
    if constexpr (Channels == 1)
        filterXGray(yLo, yHi, geometry, blocks.xBlocks, columns);
    else
        filterXColor(yLo, yHi, geometry, blocks.xBlocks, columns);
}

template <int Channels>
void filterYRows(int yLo, int yHi, const BandGeometry& geometry, BandBlocks& blocks)
{
    if constexpr (Channels == 1)
        filterYGray(yLo, yHi, geometry, blocks.xyBlocks, blocks.xBlocks);
    else
        filterYColor(yLo, yHi, geometry, blocks.xyBlocks, blocks.xBlocks);
}

// Writes the top-left tileWidth x tileHeight pixels of a block as one tile;
// an edge tile smaller than the block goes through a compact copy.
template <int Channels>
void writeScratchTile(const std::string& name, const std::uint8_t* block, int blockWidth, int blockHeight,
                      int tileWidth, int tileHeight)
{
    const std::uint8_t* pixels = block;
    std::unique_ptr<std::uint8_t[]> cropped;
    if (tileWidth < blockWidth || tileHeight < blockHeight) {
        const std::size_t rowBytes = static_cast<std::size_t>(tileWidth) * Channels;
        cropped.reset(new (std::nothrow) std::uint8_t[rowBytes * static_cast<std::size_t>(tileHeight)]);
        if (!cropped)
            fatalError("[ERROR] Failed to allocate tile buffer: %d x %d\n", tileWidth, tileHeight);
        const std::size_t blockRowBytes = static_cast<std::size_t>(blockWidth) * Channels;
        for (int row = 0; row < tileHeight; ++row)
            std::copy_n(block + row * blockRowBytes, rowBytes, cropped.get() + row * rowBytes);
        pixels = cropped.get();
    }
    if constexpr (Channels == 1)
        writeImageGray(name, pixels, tileWidth, tileHeight);
    else
        writeImageColor(name, pixels, tileWidth, tileHeight);
}

// Filters slice n band by band and writes its scratch tiles, storing their
// names at (n * rows + K) * columns + j of `names`.
template <int Channels>
void smoothSlice(const ImageTileGrid3D& input, int n, const SliceLayout& layout, const GaussianKernel& kernel,
                 BandBlocks& blocks, std::vector<std::string>& names)
{
    constexpr bool grayBlocks = Channels == 1;
    const ImageTileGrid2D& slice = input.layers[n];
    const int N = layout.bandRows;
    const int bW = layout.blockWidth, bH = layout.blockHeight;
    const int r = kernel.radius;

    if (options::subDirs.set)
        sliceSubDirectory(slicePrefix(scratchHeaderValue(), n), "smoothXY");

    BandGeometry geometry;
    geometry.bW = bW;
    geometry.bH = bH;
    geometry.W = layout.width;
    geometry.H = layout.height;
    geometry.weights = kernel.weights.data();
    geometry.radius = r;

    for (int t = 0; t < layout.bands; ++t) {
        // Tile column 0 goes into column 2, which the first rotation turns
        // into the current column.
        for (int e = 0; e < N + 2; ++e)
            slice.copyTile(blocks.inputColumns[2][e], 0, t * N - 1 + e, grayBlocks);

        for (int j = 0; j < layout.columns; ++j) {
            if (options::progress.set)
                std::printf("XY-Smoothing[%d %d] %d / %d               \r", j, t, n, layout.depth);
            blocks.rotateColumns();
            // Beyond the grid copyTile leaves the entry alone; the kernels
            // never read it there.
            for (int e = 0; e < N + 2; ++e)
                slice.copyTile(blocks.inputColumns[2][e], j + 1, t * N - 1 + e, grayBlocks);

            geometry.yOff = t * N * bH;
            geometry.xOff = j * bW;
            const int yOff = geometry.yOff, xOff = geometry.xOff;
            filterXRows<Channels>(std::max(-yOff, -r), std::min(N * bH + r, layout.height - yOff), geometry,
                                  blocks);
            filterYRows<Channels>(0, std::min(N * bH, layout.height - yOff), geometry, blocks);

            const int tileWidth = std::min(bW, layout.width - xOff);
            for (int k = 0; k < N; ++k) {
                const int K = t * N + k;
                if (K >= layout.rows)
                    break;
                const int tileHeight = std::min(bH, layout.height - K * bH);
                std::string& name = names[(static_cast<std::size_t>(n) * layout.rows + K) * layout.columns + j];
                name = scratchTileName(n, K, j);
                writeScratchTile<Channels>(name, blocks.xyBlocks[k], bW, bH, tileWidth, tileHeight);
            }
        }
    }
}

template <int Channels>
std::unique_ptr<ImageTileGrid3D> smoothXYSamples(const ImageTileGrid3D& input)
{
    const ImageTileGrid2D& first = input.layers[0];
    SliceLayout layout;
    layout.depth = input.depth;
    layout.width = input.width;
    layout.height = input.height;
    layout.blockWidth = first.columnWidths[0];
    layout.blockHeight = first.rowHeights[0];
    layout.columns = first.columns;
    layout.rows = first.rows;
    layout.bandRows = options::xyBlocks.value;
    layout.bands = (layout.rows + layout.bandRows - 1) / layout.bandRows;

    // Every tap must lie in the current block or a neighbouring one.
    const int r = gaussianRadius(options::xySigma.value);
    if (r + 1 > layout.blockWidth || r + 1 > layout.blockHeight)
        fatalError("[ERROR] Block size is too small: (%d,%d) > (%d,%d)\n", r + 1, r + 1, layout.blockWidth,
                   layout.blockHeight);
    const GaussianKernel kernel = gaussianKernel(options::xySigma.value);

    if (options::verbose.set) {
        std::printf("\t\tBlock Size: %d x %d\n", layout.blockWidth, layout.blockHeight);
        std::printf("\t\tBlocks: %d x %d\n", layout.columns, layout.rows);
    }

    // Slices are independent: each worker filters whole slices with its own
    // blocks, and the row kernels inside a worker then run on it alone
    // (nested regions are inactive). With one worker the region is inactive
    // and the kernels spread over all workers instead.
    const int workers = std::max(1, std::min(workerCount(), layout.depth));
    std::vector<std::unique_ptr<BandBlocks>> blocks;
    for (int w = 0; w < workers; ++w)
        blocks.push_back(
            std::make_unique<BandBlocks>(layout.bandRows, layout.blockWidth, layout.blockHeight, Channels));
    // Each slice fills only its own entries of the name list.
    std::vector<std::string> names(static_cast<std::size_t>(layout.depth) * layout.rows * layout.columns);

#pragma omp parallel for schedule(static) num_threads(workers) if (workers > 1)
    for (int n = 0; n < layout.depth; ++n)
        smoothSlice<Channels>(input, n, layout, kernel, *blocks[omp_get_thread_num()], names);

    auto scratch = std::make_unique<ImageTileGrid3D>();
    scratch->init(names, layout.columns, layout.rows, layout.depth);
    names.clear();
    if (options::progress.set)
        std::printf("\n");
    return scratch;
}

}  // namespace

std::unique_ptr<ImageTileGrid3D> smoothXYGray(const ImageTileGrid3D& input) { return smoothXYSamples<1>(input); }

std::unique_ptr<ImageTileGrid3D> smoothXYColor(const ImageTileGrid3D& input) { return smoothXYSamples<3>(input); }
