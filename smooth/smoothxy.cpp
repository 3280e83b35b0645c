// The in-slice pass: every slice is filtered with the separable Gaussian of
// `--xySigma`, a band of `--xyBlocks` tile rows at a time and within a band
// tile column by tile column, and written as scratch tiles, with the samples
// of the volume's depth (8 or 16 bits).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/workers.h"
#include "base/report.h"
#include "imageio/imageio.h"
#include "smooth/blocks.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "smooth/passes.h"
#include "smooth/takenunits.h"
#include "smooth/tilelayout.h"

namespace {

// The geometry of the pass: the volume's tile layout and its bands.
struct SliceLayout : TileLayout {
    int bandRows = 0;  // N, tile rows per band
    int bands = 0;
};

// The input block columns of the pass. The tiles of a band's tile columns
// are read in the serial order of the pass (slice, band, tile column), and
// tile column j of the k-th band slice taken -- column set c = k * columns +
// j -- goes into slot c mod slots, each slot an array of N+2 blocks (entry e holds
// tile row tN-1+e). Set c is read by token c of the pipeline and filtered,
// with its neighbours, by tokens c to c+2 at the latest; since tokens live
// only in a window of `tokensInFlight` consecutive ones, tokensInFlight + 2
// slots are never reused while a read or filter still needs them.
template <typename Sample>
class ColumnRing {
public:
    ColumnRing(int slotCount, int entries, BlockArena& arena, int blockWidth, int blockHeight)
        : slots(slotCount), sets(slotCount)
    {
        for (int i = 0; i < slots; ++i) {
            sets[i] = new (std::nothrow) Sample*[entries]();
            if (!sets[i])
                fatalError("[ERROR] Failed to allocate input block[%d]: %d\n", i, entries);
        }
        for (int e = 0; e < entries; ++e)
            for (int i = 0; i < slots; ++i)
                sets[i][e] = takeBlock<Sample>(arena, "[ERROR] Failed to allocate input block [%d,%d]: %d x %d\n", i,
                                               e, blockWidth, blockHeight);
    }

    // The blocks themselves belong to the arena.
    ~ColumnRing()
    {
        for (Sample** set : sets)
            delete[] set;
    }

    ColumnRing(const ColumnRing&) = delete;
    ColumnRing& operator=(const ColumnRing&) = delete;

    Sample* const* blocks(long long columnSet) const { return sets[static_cast<std::size_t>(columnSet % slots)]; }

    const int slots;

private:
    std::vector<Sample**> sets;
};

// The x blocks (N+2, numbered like the input entries) and xy blocks (N) of
// one worker: the filter of one band column writes only these. The x blocks
// take x rows only on the plain path; otherwise the x rows go straight into
// the worker's float rows, and the pages of its x blocks are never touched.
template <typename Sample>
class FilterBlocks {
public:
    FilterBlocks(int bandRows, BlockArena& arena, int blockWidth, int blockHeight)
        : entries(bandRows + 2), xyCount(bandRows)
    {
        xBlocks = new (std::nothrow) Sample*[entries]();
        if (!xBlocks)
            fatalError("[ERROR] Failed to allcoate x block: %d\n", entries);
        xyBlocks = new (std::nothrow) Sample*[xyCount]();
        if (!xyBlocks)
            fatalError("[ERROR] Failed to allcoate xy block: %d\n", xyCount);
        for (int k = 0; k < xyCount; ++k)
            xyBlocks[k] = takeBlock<Sample>(arena, "[ERROR] Failed to allocate xy block [%d]: %d x %d\n", k,
                                            blockWidth, blockHeight);
        for (int e = 0; e < entries; ++e)
            xBlocks[e] = takeBlock<Sample>(arena, "[ERROR] Failed to allocate x block [%d] %d x %d\n", e,
                                           blockWidth, blockHeight);
    }

    // The blocks themselves belong to the arena.
    ~FilterBlocks()
    {
        delete[] xyBlocks;
        delete[] xBlocks;
    }

    FilterBlocks(const FilterBlocks&) = delete;
    FilterBlocks& operator=(const FilterBlocks&) = delete;

    const int entries;
    const int xyCount;
    Sample** xBlocks = nullptr;
    Sample** xyBlocks = nullptr;
};

// Where column set c lies: the sets of the k-th band slice the pass takes
// are k * columns + column, and band slice b is band b mod bands of slice
// b / bands (every band slice in order when the pass takes them all).
struct ColumnSetPlace {
    int slice, band, column;
};

ColumnSetPlace placeOf(long long set, const SliceLayout& layout, const TakenUnits& bandSlices)
{
    const long long bandSlice = bandSlices[set / layout.columns];
    return {static_cast<int>(bandSlice / layout.bands), static_cast<int>(bandSlice % layout.bands),
            static_cast<int>(set % layout.columns)};
}

// Entries of band t whose tile rows lie in the grid: firstEntry .. lastEntry.
struct BandEntries {
    int firstEntry, lastEntry;
};

BandEntries bandEntries(int t, const SliceLayout& layout)
{
    const int N = layout.bandRows;
    const int first = std::max(0, 1 - t * N);
    const int last = std::min(N + 1, layout.rows - t * N);  // row tN-1+e < rows
    return {first, last};
}

template <typename Sample>
struct XYPass {
    const PassSettings& settings;
    const ImageTileGrid3D& input;
    const SliceLayout& layout;
    const GaussianKernel& kernel;
    ColumnRing<Sample>& ring;
    const TakenUnits& bandSlices;
};

// Filters column set `set` (a tile column of a band of a slice) from the
// ring into the worker's blocks, then writes the band's scratch tiles of that
// column.
template <int Channels, typename Sample>
void filterBandColumn(long long set, XYPass<Sample>& pass, FilterBlocks<Sample>& blocks)
{
    const SliceLayout& layout = pass.layout;
    const ColumnSetPlace place = placeOf(set, layout, pass.bandSlices);
    const int bandRows = layout.bandRows;
    const int blockWidth = layout.blockWidth, blockHeight = layout.blockHeight;
    // A column beyond the grid is never read by the kernels; any blocks do.
    const long long first = place.column > 0 ? set - 1 : set;
    const long long last = place.column + 1 < layout.columns ? set + 1 : set;
    Sample* const* const columns[3] = {pass.ring.blocks(first), pass.ring.blocks(set), pass.ring.blocks(last)};

    const BandGeometry geometry = bandGeometryOf(layout, pass.kernel, place.band, bandRows, place.column);
    // Band rows 0 .. bandEnd-1 go through both steps, tile row by tile row,
    // each tile written as soon as it is filtered, so that its rows are still
    // in the cache for the encoder. Every x row (band rows -r .. bandEnd+r-1
    // inside the slice) is filtered once: the x rows shared by two tile rows
    // are kept under the band column's key.
    const int bandEnd = std::min(bandRows * blockHeight, layout.height - geometry.yOffset);
    const int tileWidth = std::min(blockWidth, layout.width - geometry.xOffset);
    const unsigned long long rowsKey = newBandColumnKey();
    for (int rowInBand = 0; rowInBand < bandRows; ++rowInBand) {
        const int tileRow = place.band * bandRows + rowInBand;
        if (tileRow >= layout.rows)
            break;
        const int rowsEnd = std::min((rowInBand + 1) * blockHeight, bandEnd);
        filterXY<Channels>(rowInBand * blockHeight, rowsEnd, geometry, blocks.xyBlocks, blocks.xBlocks, columns,
                           rowsKey);
        const int tileHeight = std::min(blockHeight, layout.height - tileRow * blockHeight);
        const std::string name = scratchTileName(pass.settings.naming, place.slice, tileRow, place.column);
        writeBlockAsTile<Channels>(name, blocks.xyBlocks[rowInBand], blockWidth, blockHeight, tileWidth, tileHeight,
                                   "[ERROR] Failed to allocate tile buffer: %d x %d\n");
    }
}

template <int Channels, typename Sample>
std::unique_ptr<ImageTileGrid3D> smoothXYSamples(const ImageTileGrid3D& input, const PassSettings& settings)
{
    SliceLayout layout;
    static_cast<TileLayout&>(layout) = tileLayoutOf(input);
    layout.bandRows = settings.bandRows;
    layout.bands = (layout.rows + layout.bandRows - 1) / layout.bandRows;

    // Every tap must lie in the current block or a neighbouring one.
    const int r = gaussianRadius(settings.xySigma);
    if (r + 1 > layout.blockWidth || r + 1 > layout.blockHeight)
        fatalError("[ERROR] Block size is too small: (%d,%d) > (%d,%d)\n", r + 1, r + 1, layout.blockWidth,
                   layout.blockHeight);
    const GaussianKernel kernel = gaussianKernel(settings.xySigma);

    if (settings.verbose) {
        std::printf("\t\tBlock Size: %d x %d\n", layout.blockWidth, layout.blockHeight);
        std::printf("\t\tBlocks: %d x %d\n", layout.columns, layout.rows);
    }

    // Column set c is one token of the pipeline: its slice's directory (at
    // the slice's first set), the reads of its tiles (side by side with other
    // sets), then, once every set before it is read, the progress lines and
    // the filters it completes -- tile column j-1 of its band, and at the
    // band's last column column j itself -- on the worker that takes them,
    // into that worker's own x and xy blocks, each followed by the writes of
    // its scratch tiles. Every tile is read as often as in the serial pass,
    // and with one worker this is the serial order: the reads of tile column
    // 0 of a band, then for every tile column j the reads of column j+1 and
    // the filter and writes of column j.
    const int workers = std::max(1, settings.workers);
    const std::size_t blockBytes = static_cast<std::size_t>(layout.blockWidth) *
                                   static_cast<std::size_t>(layout.blockHeight) * Channels * sizeof(Sample);
    const int tokensInFlight = workers > 1 ? 2 * workers : 1;
    const int ringSlots = tokensInFlight + 2;
    BlockArena arena(blockBytes, ringSlots * (layout.bandRows + 2) + workers * (2 * layout.bandRows + 2));
    ColumnRing<Sample> ring(ringSlots, layout.bandRows + 2, arena, layout.blockWidth, layout.blockHeight);
    std::vector<std::unique_ptr<FilterBlocks<Sample>>> blocks;
    for (int w = 0; w < workers; ++w)
        blocks.push_back(
            std::make_unique<FilterBlocks<Sample>>(layout.bandRows, arena, layout.blockWidth, layout.blockHeight));
    TakenUnits bandSlices(settings.inSliceUnits, static_cast<long long>(layout.depth) * layout.bands);
    XYPass<Sample> pass{settings, input, layout, kernel, ring, bandSlices};

    // The sets of a band slice are taken with its first one.
    const auto moreSets = [&](long long set) {
        return set % layout.columns != 0 || bandSlices.take(set / layout.columns);
    };
    // A slice's directory is made at the first of its sets that the pass takes.
    int preparedSlice = -1;
    const auto prepareSlice = [&](long long set) {
        const TileNaming& naming = settings.naming;
        const int slice = placeOf(set, layout, bandSlices).slice;
        if (naming.subDirs && slice != preparedSlice)
            sliceSubDirectory(slicePrefix(naming.scratchHeader, slice, true), "smoothXY");
        preparedSlice = slice;
    };
    const auto readSet = [&](long long set) {
        const ColumnSetPlace place = placeOf(set, layout, bandSlices);
        const BandEntries entries = bandEntries(place.band, layout);
        const ImageTileGrid2D& slice = input.slices[static_cast<std::size_t>(place.slice)];
        for (int e = entries.firstEntry; e <= entries.lastEntry; ++e)
            slice.copyTile(ring.blocks(set)[e], place.column, place.band * layout.bandRows - 1 + e, Channels == 1);
    };
    const auto reportProgress = [&](long long set) {
        if (!settings.progress)
            return;
        const ColumnSetPlace place = placeOf(set, layout, bandSlices);
        const auto line = [&](int column) {
            std::printf("XY-Smoothing[%d %d] %d / %d               \r", column, place.band, place.slice, layout.depth);
        };
        if (place.column > 0)
            line(place.column - 1);
        if (place.column == layout.columns - 1)
            line(place.column);
    };
    const auto filterCompleted = [&](long long set) {
        FilterBlocks<Sample>& mine = *blocks[static_cast<std::size_t>(currentWorkerIndex())];
        const int column = placeOf(set, layout, bandSlices).column;
        if (column > 0)
            filterBandColumn<Channels>(set - 1, pass, mine);
        if (column == layout.columns - 1)
            filterBandColumn<Channels>(set, pass, mine);
    };
    // The last set of a band slice leaves after every filter of the band.
    const auto noteWritten = [&](long long set) {
        if (set % layout.columns == layout.columns - 1)
            bandSlices.written(set / layout.columns);
    };
    std::vector<PipelineStage> stages = {
        {true, prepareSlice}, {false, readSet}, {true, reportProgress}, {false, filterCompleted}};
    if (bandSlices.announcesWritten())
        stages.push_back({true, noteWritten});
    runPipelineWhile(workers, moreSets, tokensInFlight, stages);

    // The blocks go back before the scratch tiles are sized.
    blocks.clear();
    arena.release();

    // The scratch grid is built from the names and sizes of every scratch
    // tile, this process's or not; nothing is probed again.
    std::vector<std::string> names(static_cast<std::size_t>(layout.depth) * layout.rows * layout.columns);
    std::vector<TileProbe> written(names.size());
    for (int n = 0; n < layout.depth; ++n)
        for (int y = 0; y < layout.rows; ++y)
            for (int x = 0; x < layout.columns; ++x) {
                const std::size_t index = (static_cast<std::size_t>(n) * layout.rows + y) * layout.columns + x;
                names[index] = scratchTileName(settings.naming, n, y, x);
                TileProbe& probe = written[index];
                probe.width = std::min(layout.blockWidth, layout.width - x * layout.blockWidth);
                probe.height = std::min(layout.blockHeight, layout.height - y * layout.blockHeight);
                probe.samplesPerPixel = Channels;
                probe.bitsPerSample = 8 * sizeof(Sample);
                probe.known = true;
            }
    auto scratch = std::make_unique<ImageTileGrid3D>();
    scratch->init(names, layout.columns, layout.rows, layout.depth, workers, written.data());
    names.clear();
    if (settings.progress)
        std::printf("\n");
    return scratch;
}

}  // namespace

// The pass at the volume's sample depth.
template <int Channels>
std::unique_ptr<ImageTileGrid3D> smoothXY(const ImageTileGrid3D& input, const PassSettings& settings)
{
    if (input.sampleBits == 32)
        return smoothXYSamples<Channels, float>(input, settings);
    if (input.sampleBits == 16)
        return smoothXYSamples<Channels, std::uint16_t>(input, settings);
    return smoothXYSamples<Channels, std::uint8_t>(input, settings);
}

template std::unique_ptr<ImageTileGrid3D> smoothXY<1>(const ImageTileGrid3D&, const PassSettings&);
template std::unique_ptr<ImageTileGrid3D> smoothXY<3>(const ImageTileGrid3D&, const PassSettings&);
