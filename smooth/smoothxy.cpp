// The in-slice pass: every slice is filtered with the separable Gaussian of
// `--xySigma`, a band of `--xyBlocks` tile rows at a time and within a band
// tile column by tile column, and written as scratch tiles, with the samples
// of the volume's depth (8 or 16 bits).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/workers.h"
#include "imageio/imageio.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "smooth/bandfilter.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/passreport.h"
#include "smooth/takenunits.h"
#include "smooth/tilelayout.h"

namespace {

// The geometry of the pass: the volume's tile layout and its bands.
struct SliceLayout : TileLayout {
    int bandRows = 0;  // N, tile rows per band
    int bands = 0;
};

// The x blocks (N+2, numbered like the input entries), xy blocks (N) and
// filter scratch of one worker: the filter of one band column writes only
// these. The x blocks take x rows only on the plain path; otherwise the x
// rows go straight into the scratch's float rows, and the pages of the x
// blocks are never touched.
template <typename Sample>
struct FilterBlocks {
    FilterBlocks(int bandRows, BlockArena& arena, int blockWidth, int blockHeight)
        : xBlocks(static_cast<std::size_t>(bandRows + 2)), xyBlocks(static_cast<std::size_t>(bandRows))
    {
        for (int k = 0; k < bandRows; ++k)
            xyBlocks[static_cast<std::size_t>(k)] = takeBlock<Sample>(arena, [&] {
                fatalError("[ERROR] Failed to allocate xy block [%d]: %d x %d\n", k, blockWidth, blockHeight);
            });
        for (int e = 0; e < bandRows + 2; ++e)
            xBlocks[static_cast<std::size_t>(e)] = takeBlock<Sample>(arena, [&] {
                fatalError("[ERROR] Failed to allocate x block [%d] %d x %d\n", e, blockWidth, blockHeight);
            });
    }

    std::vector<Sample*> xBlocks;   // owned by the arena
    std::vector<Sample*> xyBlocks;  // owned by the arena
    InSliceScratch scratch;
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

template <typename Sample>
struct XYPass {
    const PassSettings& settings;
    const ImageTileGrid3D& input;
    const SliceLayout& layout;
    const GaussianKernel& kernel;
    InputColumnRing<Sample>& ring;
    const TakenUnits& bandSlices;
};

// Filters column set `set` (a tile column of a band of a slice) from the
// ring into the worker's blocks and writes each of the band's scratch tiles
// of that column as soon as it is filtered.
template <int Channels, typename Sample>
void filterScratchColumn(long long set, XYPass<Sample>& pass, FilterBlocks<Sample>& blocks)
{
    const SliceLayout& layout = pass.layout;
    const ColumnSetPlace place = placeOf(set, layout, pass.bandSlices);
    Sample* const* columns[3];
    pass.ring.around(set, place.column, layout.columns, columns);
    filterBandColumn<Channels>(layout, pass.kernel, place.band, layout.bandRows, place.column, columns,
                               blocks.xyBlocks.data(), blocks.xBlocks.data(), blocks.scratch,
                               [&](int rowInBand, int tileRow, int tileWidth, int tileHeight) {
                                   writeBlockAsTile<Channels>(
                                       scratchTileName(pass.settings.naming, place.slice, tileRow, place.column),
                                       blocks.xyBlocks[static_cast<std::size_t>(rowInBand)], layout.blockWidth,
                                       layout.blockHeight, tileWidth, tileHeight, PassTiles::scratch);
                               });
}

// The scratch grid is built from the names and sizes of every scratch tile,
// this process's or not, slice by slice; nothing is probed again.
template <int Channels, typename Sample>
std::unique_ptr<ImageTileGrid3D> scratchGridOf(const SliceLayout& layout, const PassSettings& settings)
{
    auto scratch = std::make_unique<ImageTileGrid3D>();
    scratch->init(
        layout.columns, layout.rows, layout.depth,
        [&](int n, int y, int x) { return scratchTileName(settings.naming, n, y, x); },
        [&](int, int y, int x) {
            TileProbe probe;
            probe.width = layout.tileWidth(x);
            probe.height = layout.tileHeight(y);
            probe.samplesPerPixel = Channels;
            probe.bitsPerSample = 8 * sizeof(Sample);
            probe.known = true;
            return probe;
        });
    return scratch;
}

template <int Channels, typename Sample>
std::unique_ptr<ImageTileGrid3D> smoothXYSamples(const ImageTileGrid3D& input, const PassSettings& settings)
{
    SliceLayout layout;
    static_cast<TileLayout&>(layout) = tileLayoutOf(input);
    layout.bandRows = settings.bandRows;
    layout.bands = (layout.rows + layout.bandRows - 1) / layout.bandRows;

    checkInSliceBlockSize(gaussianRadius(settings.xySigma), layout);
    const GaussianKernel kernel = gaussianKernel(settings.xySigma);
    const PassReport report(settings, layout);
    report.inSliceBlocks();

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
    // Set c is read by token c and filtered, with its neighbours, by tokens
    // c to c+2 at the latest; since tokens live only in a window of
    // tokensInFlight consecutive ones, tokensInFlight + 2 slots are never
    // reused while a read or filter still needs them.
    const int ringSlots = tokensInFlight + 2;
    BlockArena arena(blockBytes, ringSlots * (layout.bandRows + 2) + workers * (2 * layout.bandRows + 2));
    InputColumnRing<Sample> ring(ringSlots, layout.bandRows + 2, [&](int slot, int e) {
        return takeBlock<Sample>(arena, [&] {
            fatalError("[ERROR] Failed to allocate input block [%d,%d]: %d x %d\n", slot, e, layout.blockWidth,
                       layout.blockHeight);
        });
    });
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
        const int slice = placeOf(set, layout, bandSlices).slice;
        if (slice != preparedSlice)
            makeSliceFolders(settings.naming, PassTiles::scratch, slice, slice + 1);
        preparedSlice = slice;
    };
    const auto readSet = [&](long long set) {
        const ColumnSetPlace place = placeOf(set, layout, bandSlices);
        const BandEntries entries = bandEntries(place.band, layout.bandRows, layout.rows);
        const ImageTileGrid2D& slice = input.slices[static_cast<std::size_t>(place.slice)];
        for (int e = entries.first; e <= entries.last; ++e)
            readBandEntry<Channels>(slice, place.band, layout.bandRows, place.column, e, ring.set(set)[e]);
    };
    const auto reportProgress = [&](long long set) {
        const ColumnSetPlace place = placeOf(set, layout, bandSlices);
        const ColumnRange done = columnsCompletedBy(place.column, layout.columns);
        for (int j = done.first; j <= done.last; ++j)
            report.inSliceProgress(j, place.band, place.slice);
    };
    const auto filterCompleted = [&](long long set) {
        FilterBlocks<Sample>& mine = *blocks[static_cast<std::size_t>(currentWorkerIndex())];
        const int column = placeOf(set, layout, bandSlices).column;
        const ColumnRange done = columnsCompletedBy(column, layout.columns);
        for (int j = done.first; j <= done.last; ++j)
            filterScratchColumn<Channels>(set - column + j, pass, mine);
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

    std::unique_ptr<ImageTileGrid3D> scratch = scratchGridOf<Channels, Sample>(layout, settings);
    report.endProgress();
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
