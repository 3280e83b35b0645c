// One slice as a grid of tile files: sizing every tile once (ahead on the
// workers when there are several), the regularity rules, and the copy of one
// tile into a tile-sized block.
#include "grid/tilegrid.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

#include "base/workers.h"
#include "base/report.h"
#include "imageio/imageio.h"
#include "zarr/image.h"

namespace {

// Adds a tile's size to the slice total; a slice beyond 32 bits of pixels
// cannot be addressed by the passes.
void addToTotal(int& total, int size, const char* dimension)
{
    if (std::int64_t(total) + size > INT_MAX)
        fatalError("[ERROR] ImageTileGrid2D: slice %s exceeds %d pixels\n", dimension, INT_MAX);
    total += size;
}

}  // namespace

void ImageTileGrid2D::init(int tileColumns, int tileRows, const std::vector<std::string>& names, int workers)
{
    NameList copies;
    try {
        copies = NameList(names);
    } catch (const std::bad_alloc&) {
        fatalError("[ERROR] ImageTileGrid2D: Failed to allocate tiles\n");
    }
    init(tileColumns, tileRows, std::move(copies), workers);
}

std::vector<TileProbe> probeTilesAhead(const std::vector<std::string_view>& names, int workers)
{
    const int count = static_cast<int>(names.size());
    std::vector<TileProbe> probes(names.size());
    if (workers <= 1 || insideWorkers() || count < 2)
        return probes;
    runOnWorkers(workers, names.size(), [&](std::size_t item) {
        const int i = static_cast<int>(item);
        TileProbe probe;
        try {
            const std::string name(names[size_t(i)]);
            const CapturedOutcome outcome = runCapturingFailures([&] {
                readImageSize(name, probe.width, probe.height, probe.samplesPerPixel, probe.bitsPerSample);
            });
            probe.known = !outcome.failed && !outcome.mustRepeat;
            probe.libraryMessages = outcome.releasedLibraryMessages;
        } catch (...) {
            // Anything else (memory) is met again, and reported, serially.
            probe.known = false;
        }
        probes[size_t(i)] = probe;
    });
    return probes;
}

void refuseMixedSampleDepths(const char* tile, int bits, const char* firstTile, int firstBits)
{
    if (sampleBitsOf(bits) == 32 || sampleBitsOf(firstBits) == 32)
        fatalError("[ERROR] Mixed sample depths: %s has %d bits per sample, %s has %d; the tiles of a volume are all "
                   "32-bit float, all 16-bit or all of 8 bits or fewer\n",
                   tile, bits, firstTile, firstBits);
    fatalError("[ERROR] Mixed sample depths: %s has %d bits per sample, %s has %d; the tiles of a volume are all "
               "16-bit or all of 8 bits or fewer\n",
               tile, bits, firstTile, firstBits);
}

void ImageTileGrid2D::init(int tileColumns, int tileRows, NameList&& names, int workers)
{
    init(tileColumns, tileRows, std::move(names), workers, nullptr);
}

namespace {

// The sizes of a slice's tiles, in row-major order: from the caller's
// probes, else probed ahead a window at a time on the workers, else (one
// worker, or on a worker) unknown, so that each tile is probed at its turn.
class SliceProbes {
public:
    SliceProbes(const NameList& tileNames, const TileProbe* given, int workerCount)
        : names(tileNames), probes(given), workers(workerCount), ahead(!given && workers > 1 && !insideWorkers()),
          windowTiles(ahead ? size_t(probesPerWorker) * size_t(workers) : 0)
    {
    }

    // The probe of tile `index`; indices come in increasing order.
    TileProbe at(size_t index)
    {
        if (probes)
            return probes[index];
        if (!ahead)
            return TileProbe();
        if (index >= windowStart + window.size()) {
            windowStart = index;
            const size_t end = std::min(names.size(), index + windowTiles);
            std::vector<std::string_view> views;
            views.reserve(end - index);
            for (size_t i = index; i < end; ++i)
                views.push_back(names.view(i));
            window = probeTilesAhead(views, workers);
        }
        return window[index - windowStart];
    }

private:
    const NameList& names;
    const TileProbe* probes;
    const int workers;
    const bool ahead;
    const size_t windowTiles;
    size_t windowStart = 0;
    std::vector<TileProbe> window;
};

}  // namespace

void ImageTileGrid2D::init(int tileColumns, int tileRows, NameList&& names, int workers, const TileProbe* probes)
{
    if (tileColumns < 1 || tileRows < 1 || std::int64_t(tileColumns) * tileRows > INT_MAX ||
        names.size() != size_t(tileColumns) * size_t(tileRows))
        fatalError("[ERROR] ImageTileGrid2D: %d x %d tiles need as many names, got %zu\n", tileColumns, tileRows,
                   names.size());
    columns = tileColumns;
    rows = tileRows;
    try {
        tileNames = std::move(names);
        rowHeights.assign(size_t(rows), 0);
        columnWidths.assign(size_t(columns), 0);
    } catch (const std::bad_alloc&) {
        fatalError("[ERROR] ImageTileGrid2D: Failed to allocate tiles\n");
    }
    gray = true;
    sampleBits = 8;
    firstTileBits = 0;
    width = 0;
    height = 0;

    // Each tile is checked right after its size is known, so the first
    // offending tile in row-major order is the one reported. A tile not
    // probed ahead, or whose probe failed or printed more than library
    // warnings, is probed here: its messages come out at this point, as in a
    // serial load; so do the library warnings of a tile probed ahead.
    SliceProbes sizes(tileNames, probes, workers);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            const size_t index = size_t(y) * columns + x;
            int w = 0, h = 0, samplesPerPixel = 0, bitsPerSample = 0;
            const TileProbe probe = sizes.at(index);
            if (probe.known) {
                w = probe.width;
                h = probe.height;
                samplesPerPixel = probe.samplesPerPixel;
                bitsPerSample = probe.bitsPerSample;
                if (!probe.libraryMessages.empty()) {
                    holdLibraryMessage(probe.libraryMessages);
                    releaseLibraryMessages();
                }
            } else {
                readImageSize(tileNames[index], w, h, samplesPerPixel, bitsPerSample);
            }
            if (index == 0) {
                firstTileBits = bitsPerSample;
                sampleBits = sampleBitsOf(bitsPerSample);
            } else if (sampleBitsOf(bitsPerSample) != sampleBits) {
                refuseMixedSampleDepths(tileNames.c_str(index), bitsPerSample, tileNames.c_str(0), firstTileBits);
            }
            if (x == 0) {
                rowHeights[y] = h;
                addToTotal(height, h, "height");
            } else if (h != rowHeights[y]) {
                fatalError("[ERROR] ImageTileGrid2D: row height is inconsistent: %d != %d (%d,%d)\n", rowHeights[y], h,
                           x, y);
            }
            if (y == 0) {
                columnWidths[x] = w;
                addToTotal(width, w, "width");
            } else if (w != columnWidths[x]) {
                fatalError("[ERROR] ImageTileGrid2D: column widths are inconsistent: %d != %d (%d,%d)\n",
                           columnWidths[x], w, x, y);
            }
            if (samplesPerPixel != 1)
                gray = false;
        }
    }

    // Only the last row and column may be smaller than the first.
    for (int y = 0; y < rows - 1; ++y)
        if (rowHeights[y] != rowHeights[0])
            fatalError("[ERROR] ImageTileGrid2D: row heights differ: %d != %d (%d)\n", rowHeights[0], rowHeights[y], y);
    if (rowHeights[rows - 1] > rowHeights[0])
        fatalError("[ERROR] ImageTileGrid2D: row heights differ: %d > %d\n", rowHeights[rows - 1], rowHeights[0]);
    for (int x = 0; x < columns - 1; ++x)
        if (columnWidths[x] != columnWidths[0])
            fatalError("[ERROR] ImageTileGrid2D: column widths differ: %d != %d (%d)\n", columnWidths[0],
                       columnWidths[x], x);
    if (columnWidths[columns - 1] > columnWidths[0])
        fatalError("[ERROR] ImageTileGrid2D: column widths differ: %d > %d\n", columnWidths[columns - 1],
                   columnWidths[0]);
}

void ImageTileGrid2D::clear()
{
    tileNames.clear();
    std::vector<int>().swap(rowHeights);
    std::vector<int>().swap(columnWidths);
    columns = 0;
    rows = 0;
}

namespace {

template <typename Sample>
void copyTileInto(const ImageTileGrid2D& grid, Sample* block, int x, int y, bool grayBlock)
{
    // The passes ask for tiles beyond the slice at its borders.
    if (x < 0 || x >= grid.columns || y < 0 || y >= grid.rows)
        return;
    const size_t channels = grayBlock ? 1 : 3;
    if (grid.chunks) {
        const int tileWidth = grid.columnWidths[0], tileHeight = grid.rowHeights[0];
        grid.chunks->readRegion(grid.sliceIndex, x * tileWidth, y * tileHeight, grid.columnWidths[x],
                                grid.rowHeights[y], grayBlock, block, size_t(tileWidth) * channels);
        return;
    }
    const std::string name = grid.tileNames[size_t(y) * grid.columns + x];
    int w = 0, h = 0;
    // The sizes were taken when the grid was built; a file rewritten since
    // then must neither run past the block nor leave stale pixels in it.
    const SampleBlockTarget<Sample> target{block, size_t(grid.columnWidths[0]) * channels, grid.columnWidths[x],
                                           grid.rowHeights[y]};
    if (!readImageIntoBlock(name, grayBlock, target, w, h))
        fatalError("[ERROR] ImageTileGrid2D: tile changed size since it was sized: %d x %d != %d x %d (%s)\n", w, h,
                   grid.columnWidths[x], grid.rowHeights[y], name.c_str());
}

}  // namespace

void ImageTileGrid2D::copyTile(std::uint8_t* block, int x, int y, bool grayBlock) const
{
    copyTileInto(*this, block, x, y, grayBlock);
}

void ImageTileGrid2D::copyTile(std::uint16_t* block, int x, int y, bool grayBlock) const
{
    copyTileInto(*this, block, x, y, grayBlock);
}

void ImageTileGrid2D::copyTile(float* block, int x, int y, bool grayBlock) const
{
    copyTileInto(*this, block, x, y, grayBlock);
}
