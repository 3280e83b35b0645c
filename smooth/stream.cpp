// The one-pass path: both filters in one walk over the volume, band of
// `--xyBlocks` tile rows by band and within a band slice by slice. The
// in-slice result of each band slice goes into a ring of filtered band
// slices, and the cross-slice average of slice z runs as soon as slice z + r
// is filtered and writes its output tiles at once; nothing is read back.
// Blocks hold the samples of the volume's depth, 8 or 16 bits.
#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/takenunits.h"
#include "smooth/tilelayout.h"

namespace {

// The geometry of the path and the sizes of its rings: one plan serves the
// memory estimate and the run, so that the estimate is what the run takes.
//
// The work is a sequence of tokens, unit by unit. A unit is a band t and a
// run of its output slices z0 .. z1-1 (the whole band, 0 .. D-1, unless the
// run hands out shorter runs); its tokens take the slices z = z0-R .. z1+R-1
// (from 0 on) and within a slice the tile columns j. Token (t, z, j) with
// z < D reads tile column j of band slice (t, z); the band column it
// completes (j-1, and at the last column j itself) is filtered in the slice
// into the filtered ring; when z - R is one of the unit's output slices the
// same columns of it are averaged from the ring and written. The tokens
// z >= D only average: they spread the band's last R output slices over
// tokens of their own. A run of slices other than the whole band filters
// the R slices beyond each of its ends again (its halo).
struct StreamPlan : TileLayout {
    int channels = 1;
    int sampleBytes = 1;   // 1 or 2: the volume's depth
    int bandRows = 0;      // N, tile rows per band (at most the grid's rows: the bands and bytes are the same)
    int bands = 0;
    bool haloRows = false;  // a band's entries 0 and N+1 (the rows above and below it) can lie in the grid
    int xyRadius = 0;
    int zRadius = 0;  // the window radius, at most D-1
    int workers = 1;
    int tokensInFlight = 1;
    int inputSlots = 0;     // column sets (N+2 entries) of the input ring
    int filteredSlots = 0;  // band slices (N x columns blocks) of the filtered ring
    std::size_t blockBytes = 0;

    int entries() const { return bandRows + 2; }
    int usedEntries() const { return bandRows + (haloRows ? 2 : 0); }
    long long blockCount() const
    {
        return static_cast<long long>(inputSlots) * usedEntries() +
               static_cast<long long>(filteredSlots) * columns * bandRows +
               static_cast<long long>(workers) * (usedEntries() + 1) + 1;
    }
};

StreamPlan streamPlanOf(const ImageTileGrid3D& input, int channels, const PassSettings& settings)
{
    StreamPlan plan;
    static_cast<TileLayout&>(plan) = tileLayoutOf(input);
    plan.channels = channels;
    plan.sampleBytes = input.sampleBits / 8;
    plan.bandRows = std::min(std::max(1, settings.bandRows), plan.rows);
    plan.bands = (plan.rows + plan.bandRows - 1) / plan.bandRows;
    plan.haloRows = plan.bands > 1;
    plan.xyRadius = gaussianRadius(settings.xySigma);
    plan.zRadius = std::min(gaussianRadius(settings.zSigma), plan.depth - 1);
    plan.workers = std::max(1, settings.workers);
    plan.tokensInFlight = plan.workers > 1 ? 2 * plan.workers : 1;
    // Column set c is read by its token and filtered by the next two at the
    // latest, and live tokens are consecutive: tokensInFlight + 2 slots are
    // never reused too early (as in the in-slice pass).
    plan.inputSlots = plan.tokensInFlight + 2;
    // Band slice s is filtered by its own tokens and last read by the
    // averages of token (t, z + 2R, columns-1); a token that fills slot
    // s + slots lies at least (slots - 2R - 1) * columns + 1 tokens later,
    // which must be at least tokensInFlight.
    plan.filteredSlots = 2 * plan.zRadius + 1 + (plan.tokensInFlight - 1 + plan.columns - 1) / plan.columns;
    plan.blockBytes = static_cast<std::size_t>(plan.blockWidth) * static_cast<std::size_t>(plan.blockHeight) *
                      static_cast<std::size_t>(channels) * static_cast<std::size_t>(plan.sampleBytes);
    return plan;
}

// Token k's place. The rings number the band slices by the tokens' slice
// steps: the slices of token k lie at step k / columns, so slice z of the
// token's unit is band slice sliceBase + z of the rings.
struct TokenPlace {
    int band, slice, column;  // slice D .. D+R-1: averages only
    long long sliceBase;
    bool reads;     // slice < D
    bool own;       // the slice is one of the unit's output slices
    bool averages;  // slice - R is one of them
    bool lastOfUnit;
    long long unit;  // the unit's place among those taken

    long long bandSlice() const { return sliceBase + slice; }
};

// The band columns a token completes: j-1, and at the last column j too.
struct ColumnRange {
    int first, last;  // none when first > last
};

ColumnRange columnsCompletedBy(int column, int columns)
{
    return {column > 0 ? column - 1 : 0, column == columns - 1 ? column : column - 1};
}

// The blocks of one worker: the x blocks of the filter's plain path
// (numbered like the input entries) and the output block of the averages.
template <typename Sample>
struct StreamWorker {
    std::vector<Sample*> xBlocks;
    Sample* output = nullptr;
    std::vector<const Sample*> slices;
    std::vector<float> weights;
};

template <typename Sample>
struct Stream {
    const PassSettings& settings;
    const ImageTileGrid3D& input;
    const StreamPlan& plan;
    const GaussianKernel& xyKernel;
    const GaussianKernel& zKernel;
    bool keepScratch;          // --noCleanUp: the scratch tiles are written too
    bool lossy;                // the tiles' format is lossy: the in-slice result goes through its coding
    std::string formatName;    // a tile name of that format
    // Column set c (band slice * columns + column) in slot c mod inputSlots,
    // entry e at [slot * entries + e]; entries no band fills share one block.
    std::vector<Sample*> inputBlocks;
    // Band slice s in slot s mod filteredSlots: tile row k of the band in
    // tile column j at [(slot * columns + j) * N + k].
    std::vector<Sample*> filteredBlocks;
    std::vector<StreamWorker<Sample>> workers;

    Sample* const* inputSet(long long set) const
    {
        return &inputBlocks[static_cast<std::size_t>(set % plan.inputSlots) * plan.entries()];
    }
    Sample* const* filteredColumn(long long bandSlice, int column) const
    {
        const std::size_t slot = static_cast<std::size_t>(bandSlice % plan.filteredSlots);
        return &filteredBlocks[(slot * plan.columns + column) * plan.bandRows];
    }
};

int tileWidthOf(int column, const StreamPlan& plan)
{
    return std::min(plan.blockWidth, plan.width - column * plan.blockWidth);
}

int tileHeightOf(int row, const StreamPlan& plan)
{
    return std::min(plan.blockHeight, plan.height - row * plan.blockHeight);
}

// The tile rows of tile column j that band slice (t, z) reads: entry e
// holds tile row tN-1+e.
struct ColumnEntries {
    int first, last;
};

ColumnEntries columnEntries(int band, const StreamPlan& plan)
{
    const int N = plan.bandRows;
    return {std::max(0, 1 - band * N), std::min(N + 1, plan.rows - band * N)};
}

// Reads entry e of tile column j of band slice (t, z) into its column set,
// as the in-slice pass reads it.
template <int Channels, typename Sample>
void readEntry(const TokenPlace& place, int e, const Stream<Sample>& stream)
{
    const StreamPlan& plan = stream.plan;
    const long long set = place.bandSlice() * plan.columns + place.column;
    const ImageTileGrid2D& slice = stream.input.slices[static_cast<std::size_t>(place.slice)];
    slice.copyTile(stream.inputSet(set)[e], place.column, place.band * plan.bandRows - 1 + e, Channels == 1);
}

// Filters band column j of the token's band slice (t, z) into the filtered
// ring, tile row by tile row, with the kernels, geometry and x rows of the
// in-slice pass: each block then holds the scratch tile that pass writes.
// With --noCleanUp that tile is written (by the unit whose slice it is);
// with a lossy format the block goes through the coding the scratch tile
// would, so that it holds what the cross-slice pass reads back.
template <int Channels, typename Sample>
void filterColumn(const TokenPlace& place, int column, const Stream<Sample>& stream, StreamWorker<Sample>& worker)
{
    const StreamPlan& plan = stream.plan;
    const int bandRows = plan.bandRows, blockWidth = plan.blockWidth, blockHeight = plan.blockHeight;
    const int band = place.band, slice = place.slice;
    const long long bandSlice = place.bandSlice();
    const long long set = bandSlice * plan.columns + column;
    // A column beyond the grid is never read by the kernels; any blocks do.
    const long long first = column > 0 ? set - 1 : set;
    const long long last = column + 1 < plan.columns ? set + 1 : set;
    Sample* const* const columns[3] = {stream.inputSet(first), stream.inputSet(set), stream.inputSet(last)};
    Sample* const* xyBlocks = stream.filteredColumn(bandSlice, column);

    const BandGeometry geometry = bandGeometryOf(plan, stream.xyKernel, band, bandRows, column);
    const int bandEnd = std::min(bandRows * blockHeight, plan.height - geometry.yOffset);
    const int tileWidth = tileWidthOf(column, plan);
    const unsigned long long rowsKey = newBandColumnKey();
    for (int rowInBand = 0; rowInBand < bandRows; ++rowInBand) {
        const int tileRow = band * bandRows + rowInBand;
        if (tileRow >= plan.rows)
            break;
        const int rowsEnd = std::min((rowInBand + 1) * blockHeight, bandEnd);
        filterXY<Channels>(rowInBand * blockHeight, rowsEnd, geometry, xyBlocks, worker.xBlocks.data(), columns,
                           rowsKey);
        const int tileHeight = tileHeightOf(tileRow, plan);
        if (stream.keepScratch && place.own)
            writeBlockAsTile<Channels>(scratchTileName(stream.settings.naming, slice, tileRow, column),
                                       xyBlocks[rowInBand], blockWidth, blockHeight, tileWidth, tileHeight,
                                       "[ERROR] Failed to allocate tile buffer: %d x %d\n");
        if (stream.lossy)
            roundTripImage(stream.formatName, Channels == 1,
                           SampleBlockTarget<Sample>{xyBlocks[rowInBand],
                                                     static_cast<std::size_t>(blockWidth) * Channels, tileWidth,
                                                     tileHeight});
    }
}

// Averages output slice z at tile (column, band row K) over the window's
// filtered band slices (slice s at sliceBase + s), as the cross-slice pass
// does, and writes its tile.
template <int Channels, typename Sample>
void averageTile(int z, int band, long long sliceBase, int K, int column, const Stream<Sample>& stream,
                 StreamWorker<Sample>& worker)
{
    const StreamPlan& plan = stream.plan;
    const int k = K - band * plan.bandRows;
    const int low = std::max(z - plan.zRadius, 0), high = std::min(z + plan.zRadius, plan.depth - 1);
    const int count = high - low + 1;
    worker.slices.resize(static_cast<std::size_t>(count));
    worker.weights.resize(static_cast<std::size_t>(count));
    for (int s = low; s <= high; ++s) {
        worker.slices[static_cast<std::size_t>(s - low)] = stream.filteredColumn(sliceBase + s, column)[k];
        worker.weights[static_cast<std::size_t>(s - low)] =
            stream.zKernel.weights[static_cast<std::size_t>(s - z + stream.zKernel.radius)];
    }
    const int bW = plan.blockWidth, bH = plan.blockHeight;
    averageWindow<Channels>(bW, bH, worker.slices.data(), worker.weights.data(), count, z - low,
                            stream.settings.window, worker.output);
    if (stream.settings.outputSink)
        stream.settings.outputSink->writeTile(z, K, column, worker.output, bW, tileWidthOf(column, plan),
                                              tileHeightOf(K, plan));
    else
        writeBlockAsTile<Channels>(outputTileName(stream.settings.naming, z, K, column), worker.output, bW, bH,
                                   tileWidthOf(column, plan), tileHeightOf(K, plan),
                                   "[ERROR] smoothZ: Failed to allocate tile buffer: %d x %d\n");
}

template <typename Row>
void forEachBandRow(int band, const StreamPlan& plan, Row row)
{
    for (int K = band * plan.bandRows; K < std::min((band + 1) * plan.bandRows, plan.rows); ++K)
        row(K);
}

template <int Channels, typename Sample>
StreamTimes smoothStreamSamples(const ImageTileGrid3D& input, const PassSettings& settings)
{
    const auto start = std::chrono::steady_clock::now();
    const StreamPlan plan = streamPlanOf(input, Channels, settings);
    const int bW = plan.blockWidth, bH = plan.blockHeight;
    // Every tap must lie in the current block or a neighbouring one.
    const int r = plan.xyRadius;
    if (r + 1 > bW || r + 1 > bH)
        fatalError("[ERROR] Block size is too small: (%d,%d) > (%d,%d)\n", r + 1, r + 1, bW, bH);
    const GaussianKernel xyKernel = gaussianKernel(settings.xySigma);
    const GaussianKernel zKernel = gaussianKernel(settings.zSigma);

    // Both passes' lines, as both start here.
    if (settings.verbose) {
        std::printf("\t\tBlock Size: %d x %d\n", bW, bH);
        std::printf("\t\tBlocks: %d x %d\n", plan.columns, plan.rows);
        std::printf("\t\tBlock Size: %d x %d\n", bW, bH);
        std::printf("\t\tBlocks: %d x %d x %d\n", plan.columns, plan.rows, plan.depth);
    }

    const TileNaming& naming = settings.naming;
    const bool keepScratch = settings.keepScratch;
    if (naming.subDirs) {
        if (keepScratch)
            for (int z = 0; z < plan.depth; ++z)
                sliceSubDirectory(slicePrefix(naming.scratchHeader, z, true), "smoothXY");
        for (int z = 0; z < plan.depth; ++z)
            sliceSubDirectory(slicePrefix(naming.outputHeader, z, true), "smoothZ");
    }

    const std::string formatName = outputTileName(naming, 0, 0, 0);
    Stream<Sample> stream{settings, input, plan, xyKernel, zKernel, keepScratch, lossyFormat(formatName), formatName,
                          {}, {}, {}};

    BlockArena arena(plan.blockBytes, static_cast<int>(std::min<long long>(plan.blockCount(), 1 << 30)));
    const char* const blockMessage = "[ERROR] Failed to allocate block: %d x %d\n";
    // Entries that no band fills (the rows above and below a single band)
    // share one block, which nothing reads.
    Sample* const standIn = takeBlock<Sample>(arena, blockMessage, bW, bH);
    const auto entryBlock = [&](int e) {
        const bool used = (e >= 1 && e <= plan.bandRows) || plan.haloRows;
        return used ? takeBlock<Sample>(arena, blockMessage, bW, bH) : standIn;
    };
    stream.inputBlocks.resize(static_cast<std::size_t>(plan.inputSlots) * plan.entries());
    for (int slot = 0; slot < plan.inputSlots; ++slot)
        for (int e = 0; e < plan.entries(); ++e)
            stream.inputBlocks[static_cast<std::size_t>(slot) * plan.entries() + e] = entryBlock(e);
    stream.filteredBlocks.resize(static_cast<std::size_t>(plan.filteredSlots) * plan.columns * plan.bandRows);
    for (Sample*& block : stream.filteredBlocks)
        block = takeBlock<Sample>(arena, blockMessage, bW, bH);
    stream.workers.resize(static_cast<std::size_t>(plan.workers));
    for (StreamWorker<Sample>& worker : stream.workers) {
        for (int e = 0; e < plan.entries(); ++e)
            worker.xBlocks.push_back(entryBlock(e));
        worker.output = takeBlock<Sample>(arena, blockMessage, bW, bH);
        worker.slices.reserve(static_cast<std::size_t>(2 * plan.zRadius + 1));
        worker.weights.reserve(static_cast<std::size_t>(2 * plan.zRadius + 1));
    }

    // Token t goes through: the reads of its tile column's tiles (side by
    // side, also with other tokens' reads); then, once every token before it
    // is through, its progress lines; the filters of the band columns it
    // completes (side by side with other tokens' work); once every filter
    // before it is done, nothing but that wait; and the averages and writes
    // of its output tiles (side by side). With one worker this is the serial
    // order of the work. With several, each read runs with its failures
    // captured, and a token's reads are repeated at its serial turn when one
    // of them failed or had something to say: so of several damaged tiles
    // the first in this order is reported, with the messages a serial run
    // prints, whatever the number of workers.
    const bool capture = plan.workers > 1;
    // Set by any of a token's reads, side by side.
    const std::unique_ptr<std::atomic<bool>[]> readAgain(
        new std::atomic<bool>[static_cast<std::size_t>(plan.tokensInFlight)]());
    double inSliceSeconds = 0.0;

    // The units are taken with their first tokens; each token's place is
    // kept until the token leaves, in a ring of tokensInFlight places.
    const int runs = settings.streamUnits.next ? streamSliceRuns(input, settings) : 1;
    TakenUnits units(settings.streamUnits, static_cast<long long>(plan.bands) * runs);
    std::vector<TokenPlace> places(static_cast<std::size_t>(plan.tokensInFlight));
    struct UnitInWork {
        long long index = -1;  // among those taken
        int band = 0, from = 0;
        SliceRun run{0, 0};
        long long firstToken = 0, endToken = 0;
    } current;
    const auto moreTokens = [&](long long token) {
        const int R = plan.zRadius;
        if (token == current.endToken) {
            if (!units.take(current.index + 1))
                return false;
            ++current.index;
            const long long unit = units[current.index];
            current.band = static_cast<int>(unit / runs);
            current.run = streamSliceRun(static_cast<int>(unit % runs), runs, plan.depth, settings);
            current.from = std::max(0, current.run.first - R);
            current.firstToken = token;
            current.endToken = token + static_cast<long long>(current.run.end + R - current.from) * plan.columns;
        }
        const long long within = token - current.firstToken;
        TokenPlace& place = places[static_cast<std::size_t>(token % plan.tokensInFlight)];
        place.band = current.band;
        place.slice = current.from + static_cast<int>(within / plan.columns);
        place.column = static_cast<int>(within % plan.columns);
        place.sliceBase = current.firstToken / plan.columns - current.from;
        place.reads = place.slice < plan.depth;
        place.own = place.slice >= current.run.first && place.slice < current.run.end;
        place.averages = place.slice - R >= current.run.first && place.slice - R < current.run.end;
        place.lastOfUnit = token + 1 == current.endToken;
        place.unit = current.index;
        return true;
    };
    const auto placeOf = [&](long long token) -> const TokenPlace& {
        return places[static_cast<std::size_t>(token % plan.tokensInFlight)];
    };

    const auto readStage = [&](long long token) {
        const TokenPlace& place = placeOf(token);
        if (!place.reads)
            return;
        const ColumnEntries entries = columnEntries(place.band, plan);
        std::atomic<bool>& again = readAgain[static_cast<std::size_t>(token % plan.tokensInFlight)];
        runOnWorkers(plan.workers, static_cast<std::size_t>(entries.last - entries.first + 1), [&](std::size_t i) {
            const int e = entries.first + static_cast<int>(i);
            if (!capture) {
                readEntry<Channels>(place, e, stream);
                return;
            }
            const CapturedOutcome outcome = runCapturingFailures([&] { readEntry<Channels>(place, e, stream); });
            if (outcome.failed || outcome.hadOutput)
                again = true;
        });
    };
    const auto serialStage = [&](long long token) {
        const TokenPlace& place = placeOf(token);
        std::atomic<bool>& again = readAgain[static_cast<std::size_t>(token % plan.tokensInFlight)];
        if (again) {
            again = false;
            const ColumnEntries entries = columnEntries(place.band, plan);
            for (int e = entries.first; e <= entries.last; ++e)
                readEntry<Channels>(place, e, stream);
        }
        if (!settings.progress)
            return;
        const ColumnRange done = columnsCompletedBy(place.column, plan.columns);
        if (place.reads)
            for (int j = done.first; j <= done.last; ++j)
                std::printf("XY-Smoothing[%d %d] %d / %d               \r", j, place.band, place.slice, plan.depth);
        if (place.averages)
            for (int j = done.first; j <= done.last; ++j)
                forEachBandRow(place.band, plan, [&](int K) {
                    std::printf("Z-Smoothing[%d %d] %d / %d                \r", j, K, place.slice - plan.zRadius,
                                plan.depth);
                });
    };
    const auto filterStage = [&](long long token) {
        const TokenPlace& place = placeOf(token);
        if (!place.reads)
            return;
        StreamWorker<Sample>& worker = stream.workers[static_cast<std::size_t>(currentWorkerIndex())];
        const ColumnRange done = columnsCompletedBy(place.column, plan.columns);
        for (int j = done.first; j <= done.last; ++j)
            filterColumn<Channels>(place, j, stream, worker);
    };
    // The last token that filters ends the in-slice work.
    const auto filtersDone = [&](long long token) {
        if (placeOf(token).reads)
            inSliceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto averageStage = [&](long long token) {
        const TokenPlace& place = placeOf(token);
        if (!place.averages)
            return;
        const ColumnRange done = columnsCompletedBy(place.column, plan.columns);
        const int firstRow = place.band * plan.bandRows;
        const int bandRows = std::min(plan.bandRows, plan.rows - firstRow);
        const int tiles = (done.last - done.first + 1) * bandRows;
        runOnWorkers(plan.workers, static_cast<std::size_t>(std::max(tiles, 0)), [&](std::size_t i) {
            StreamWorker<Sample>& worker = stream.workers[static_cast<std::size_t>(currentWorkerIndex())];
            const int column = done.first + static_cast<int>(i) / bandRows;
            const int K = firstRow + static_cast<int>(i) % bandRows;
            averageTile<Channels>(place.slice - plan.zRadius, place.band, place.sliceBase, K, column, stream,
                                  worker);
        });
    };
    // A unit's last token leaves after every average of the unit.
    const auto noteWritten = [&](long long token) {
        const TokenPlace& place = placeOf(token);
        if (place.lastOfUnit)
            units.written(place.unit);
    };
    std::vector<PipelineStage> stages = {{true, [](long long) {}}, {false, readStage},    {true, serialStage},
                                         {false, filterStage},       {true, filtersDone}, {false, averageStage}};
    if (units.announcesWritten())
        stages.push_back({true, noteWritten});
    runPipelineWhile(plan.workers, moreTokens, plan.tokensInFlight, stages);

    if (settings.progress)
        std::printf("\n");
    stream.workers.clear();
    arena.release();
    return StreamTimes{inSliceSeconds};
}

}  // namespace

std::uint64_t streamMemoryEstimate(const ImageTileGrid3D& input, bool gray, const PassSettings& settings)
{
    const StreamPlan plan = streamPlanOf(input, gray ? 1 : 3, settings);
    const std::uint64_t block = plan.blockBytes;
    // The blocks (each rounded to a cache line, the mapping to a large
    // page), and per worker: a tile being decoded or cropped and one being
    // coded in memory, and the filter's float rows (2r+2 rows of a block's
    // width and the x step's margins).
    const std::uint64_t blocks = static_cast<std::uint64_t>(plan.blockCount()) * ((block + 63) / 64 * 64) + (2u << 20);
    const std::uint64_t codec = 2 * block;
    const std::uint64_t floatRows = static_cast<std::uint64_t>(2 * plan.xyRadius + 2) *
                                    static_cast<std::uint64_t>(plan.blockWidth + 2 * plan.xyRadius) *
                                    static_cast<std::uint64_t>(plan.channels) * sizeof(float);
    return blocks + static_cast<std::uint64_t>(plan.workers) * (codec + floatRows);
}

// The one pass at the volume's sample depth.
template <int Channels>
StreamTimes smoothStream(const ImageTileGrid3D& input, const PassSettings& settings)
{
    if (input.sampleBits == 32)
        return smoothStreamSamples<Channels, float>(input, settings);
    if (input.sampleBits == 16)
        return smoothStreamSamples<Channels, std::uint16_t>(input, settings);
    return smoothStreamSamples<Channels, std::uint8_t>(input, settings);
}

template StreamTimes smoothStream<1>(const ImageTileGrid3D&, const PassSettings&);
template StreamTimes smoothStream<3>(const ImageTileGrid3D&, const PassSettings&);
