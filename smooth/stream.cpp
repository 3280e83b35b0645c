// The one-pass path: both filters in one walk over the volume, band of
// `--xyBlocks` tile rows by band and within a band slice by slice. The
// in-slice result of each band slice goes into a ring of filtered band
// slices, and the cross-slice average of slice z runs as soon as slice z + r
// is filtered and writes its output tiles at once; nothing is read back.
// Blocks hold the samples of the volume's depth, 8 or 16 bits. Its plan is
// in streamplan.h, its token schedule in streamschedule.h; here are its
// rings and the stages of its pipeline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/workers.h"
#include "imageio/imageio.h"
#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "smooth/bandfilter.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/passreport.h"
#include "smooth/streamplan.h"
#include "smooth/streamschedule.h"
#include "smooth/windowaverage.h"

namespace {

// ---- The rings -----------------------------------------------------------

// The blocks of one worker: the x blocks of the filter's plain path
// (numbered like the input entries), the filter's scratch and what the
// averages take.
template <typename Sample>
struct StreamWorker {
    std::vector<Sample*> xBlocks;
    InSliceScratch scratch;
    WindowWork<Sample> window;
};

// Every block of the path, all from one arena: the input column sets, the
// filtered band slices and the workers' blocks.
template <typename Sample>
struct StreamRings {
    // Column set c (band slice * columns + column) in slot c mod inputSlots;
    // entries no band fills share one block.
    InputColumnRing<Sample> input;
    // Band slice s in slot s mod filteredSlots: tile row k of the band in
    // tile column j at [(slot * columns + j) * N + k].
    std::vector<Sample*> filtered;
    std::vector<StreamWorker<Sample>> workers;
    const StreamPlan& plan;

    Sample* const* filteredColumn(long long bandSlice, int column) const
    {
        const std::size_t slot = static_cast<std::size_t>(bandSlice % plan.filteredSlots);
        return &filtered[(slot * plan.columns + column) * plan.bandRows];
    }
};

template <typename Sample>
StreamRings<Sample> streamRingsOf(const StreamPlan& plan, BlockArena& arena)
{
    const auto newBlock = [&] {
        return takeBlock<Sample>(arena, [&] {
            fatalError("[ERROR] Failed to allocate block: %d x %d\n", plan.blockWidth, plan.blockHeight);
        });
    };
    // Entries that no band fills (the rows above and below a single band)
    // share one block, which nothing reads.
    Sample* const standIn = newBlock();
    const auto entryBlock = [&](int e) {
        const bool used = (e >= 1 && e <= plan.bandRows) || plan.haloRows;
        return used ? newBlock() : standIn;
    };
    StreamRings<Sample> rings{
        InputColumnRing<Sample>(plan.inputSlots, plan.entries(), [&](int, int e) { return entryBlock(e); }),
        std::vector<Sample*>(static_cast<std::size_t>(plan.filteredSlots) * plan.columns * plan.bandRows),
        std::vector<StreamWorker<Sample>>(static_cast<std::size_t>(plan.workers)), plan};
    for (Sample*& block : rings.filtered)
        block = newBlock();
    for (StreamWorker<Sample>& worker : rings.workers) {
        for (int e = 0; e < plan.entries(); ++e)
            worker.xBlocks.push_back(entryBlock(e));
        worker.window.output = newBlock();
        worker.window.reserve(plan.zRadius);
    }
    return rings;
}

// ---- The stages ----------------------------------------------------------

// Token t goes through: the reads of its tile column's tiles (side by side,
// also with other tokens' reads); then, once every token before it is
// through, its progress lines; the filters of the band columns it completes
// (side by side with other tokens' work); once every filter before it is
// done, nothing but that wait; and the averages and writes of its output
// tiles (side by side). With one worker this is the serial order of the
// work. With several, each read runs with its failures captured, and a
// token's reads are repeated at its serial turn when one of them failed or
// had something to say: so of several damaged tiles the first in this order
// is reported, with the messages a serial run prints, whatever the number of
// workers.
template <int Channels, typename Sample>
class StreamStages {
public:
    StreamStages(const ImageTileGrid3D& volume, const PassSettings& passSettings, const StreamPlan& streamPlan,
                 const TokenSchedule& tokens, StreamRings<Sample>& blocks, const PassReport& passReport,
                 std::chrono::steady_clock::time_point pathStart)
        : start(pathStart), input(volume), settings(passSettings), plan(streamPlan), schedule(tokens), rings(blocks),
          report(passReport), xyKernel(gaussianKernel(settings.xySigma)), zKernel(gaussianKernel(settings.zSigma)),
          formatName(outputTileName(settings.naming, 0, 0, 0)), lossy(lossyFormat(formatName)),
          capture(plan.workers > 1), readAgain(new std::atomic<bool>[static_cast<std::size_t>(plan.tokensInFlight)]())
    {
    }

    std::vector<PipelineStage> pipeline()
    {
        std::vector<PipelineStage> stages = {{true, [](long long) {}},
                                             {false, [this](long long t) { read(t); }},
                                             {true, [this](long long t) { inOrder(t); }},
                                             {false, [this](long long t) { filter(t); }},
                                             {true, [this](long long t) { filtersDone(t); }},
                                             {false, [this](long long t) { average(t); }}};
        if (schedule.announcesWritten())
            stages.push_back({true, [this](long long t) { noteWritten(t); }});
        return stages;
    }

    // The seconds from the path's start until the in-slice filter of the
    // last band slice was done.
    double inSliceSeconds = 0.0;

private:
    // Entry e of the token's tile column, as the in-slice pass reads it.
    void readEntry(const TokenPlace& place, int e) const
    {
        readBandEntry<Channels>(input.slices[static_cast<std::size_t>(place.slice)], place.band, plan.bandRows,
                                place.column, e, rings.input.set(place.columnSet(place.column, plan.columns))[e]);
    }

    std::atomic<bool>& readAgainOf(long long token) const
    {
        return readAgain[static_cast<std::size_t>(token % plan.tokensInFlight)];
    }

    void read(long long token)
    {
        const TokenPlace& place = schedule[token];
        if (!place.reads)
            return;
        const BandEntries entries = bandEntries(place.band, plan.bandRows, plan.rows);
        std::atomic<bool>& again = readAgainOf(token);
        runOnWorkers(plan.workers, static_cast<std::size_t>(entries.last - entries.first + 1), [&](std::size_t i) {
            const int e = entries.first + static_cast<int>(i);
            if (!capture) {
                readEntry(place, e);
                return;
            }
            const CapturedOutcome outcome = runCapturingFailures([&] { readEntry(place, e); });
            if (outcome.failed || outcome.hadOutput)
                again = true;
        });
    }

    // The reads repeated at their serial turn, then the progress lines.
    void inOrder(long long token)
    {
        const TokenPlace& place = schedule[token];
        std::atomic<bool>& again = readAgainOf(token);
        if (again) {
            again = false;
            const BandEntries entries = bandEntries(place.band, plan.bandRows, plan.rows);
            for (int e = entries.first; e <= entries.last; ++e)
                readEntry(place, e);
        }
        if (!report.progress)
            return;
        const ColumnRange done = columnsCompletedBy(place.column, plan.columns);
        if (place.reads)
            for (int j = done.first; j <= done.last; ++j)
                report.inSliceProgress(j, place.band, place.slice);
        if (place.averages)
            for (int j = done.first; j <= done.last; ++j)
                for (int K = place.band * plan.bandRows; K < std::min((place.band + 1) * plan.bandRows, plan.rows); ++K)
                    report.crossSliceProgress(j, K, place.slice - plan.zRadius);
    }

    void filter(long long token)
    {
        const TokenPlace& place = schedule[token];
        if (!place.reads)
            return;
        StreamWorker<Sample>& worker = rings.workers[static_cast<std::size_t>(currentWorkerIndex())];
        const ColumnRange done = columnsCompletedBy(place.column, plan.columns);
        for (int j = done.first; j <= done.last; ++j)
            filterColumn(place, j, worker);
    }

    // Filters band column j of the token's band slice into the filtered
    // ring, with the in-slice pass's filter: each block then holds the
    // scratch tile that pass writes. With --noCleanUp that tile is written
    // (by the unit whose slice it is); with a lossy format the block goes
    // through the coding the scratch tile would, so that it holds what the
    // cross-slice pass reads back.
    void filterColumn(const TokenPlace& place, int column, StreamWorker<Sample>& worker) const
    {
        Sample* const* columns[3];
        rings.input.around(place.columnSet(column, plan.columns), column, plan.columns, columns);
        Sample* const* xyBlocks = rings.filteredColumn(place.bandSlice(), column);
        filterBandColumn<Channels>(
            plan, xyKernel, place.band, plan.bandRows, column, columns, xyBlocks, worker.xBlocks.data(), worker.scratch,
            [&](int rowInBand, int tileRow, int tileWidth, int tileHeight) {
                if (settings.keepScratch && place.own)
                    writeBlockAsTile<Channels>(scratchTileName(settings.naming, place.slice, tileRow, column),
                                               xyBlocks[rowInBand], plan.blockWidth, plan.blockHeight, tileWidth,
                                               tileHeight, PassTiles::scratch);
                if (lossy)
                    roundTripImage(formatName, Channels == 1,
                                   SampleBlockTarget<Sample>{xyBlocks[rowInBand],
                                                             static_cast<std::size_t>(plan.blockWidth) * Channels,
                                                             tileWidth, tileHeight});
            });
    }

    // The last token that filters ends the in-slice work.
    void filtersDone(long long token)
    {
        if (schedule[token].reads)
            inSliceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The output tiles of the band columns the token completes, of output
    // slice z = slice - R, over the window's filtered band slices.
    void average(long long token)
    {
        const TokenPlace& place = schedule[token];
        if (!place.averages)
            return;
        const ColumnRange done = columnsCompletedBy(place.column, plan.columns);
        const int firstRow = place.band * plan.bandRows;
        const int bandRows = std::min(plan.bandRows, plan.rows - firstRow);
        const int tiles = (done.last - done.first + 1) * bandRows;
        const int z = place.slice - plan.zRadius;
        runOnWorkers(plan.workers, static_cast<std::size_t>(std::max(tiles, 0)), [&](std::size_t i) {
            StreamWorker<Sample>& worker = rings.workers[static_cast<std::size_t>(currentWorkerIndex())];
            const int column = done.first + static_cast<int>(i) / bandRows;
            const int K = firstRow + static_cast<int>(i) % bandRows;
            averageOutputTile<Channels>(
                z, K, column, plan.zRadius, zKernel, plan, settings,
                [&](int s) -> const Sample* { return rings.filteredColumn(place.sliceBase + s, column)[K - firstRow]; },
                worker.window);
        });
    }

    // A unit's last token leaves after every average of the unit.
    void noteWritten(long long token)
    {
        const TokenPlace& place = schedule[token];
        if (place.lastOfUnit)
            schedule.written(place);
    }

    const std::chrono::steady_clock::time_point start;
    const ImageTileGrid3D& input;
    const PassSettings& settings;
    const StreamPlan& plan;
    const TokenSchedule& schedule;
    StreamRings<Sample>& rings;
    const PassReport& report;
    const GaussianKernel xyKernel;
    const GaussianKernel zKernel;
    const std::string formatName;  // a tile name of the tiles' format
    const bool lossy;              // that format is lossy: the in-slice result goes through its coding
    const bool capture;
    // Set by any of a token's reads, side by side.
    const std::unique_ptr<std::atomic<bool>[]> readAgain;
};

template <int Channels, typename Sample>
StreamTimes smoothStreamSamples(const ImageTileGrid3D& input, const PassSettings& settings)
{
    const auto start = std::chrono::steady_clock::now();
    const StreamPlan plan = streamPlanOf(input, Channels, settings);
    checkInSliceBlockSize(plan.xyRadius, plan);
    // Both passes' lines, as both start here.
    const PassReport report(settings, plan);
    report.inSliceBlocks();
    report.crossSliceBlocks();
    if (settings.keepScratch)
        makeSliceFolders(settings.naming, PassTiles::scratch, 0, plan.depth);
    if (!settings.outputSink)
        makeSliceFolders(settings.naming, PassTiles::output, 0, plan.depth);

    BlockArena arena(plan.blockBytes, static_cast<int>(std::min<long long>(plan.blockCount(), 1 << 30)));
    StreamRings<Sample> rings = streamRingsOf<Sample>(plan, arena);
    // Whole bands in order unless the units are handed out.
    const int runsPerBand = settings.streamUnits.next ? streamSliceRuns(input, settings) : 1;
    TokenSchedule schedule(plan, settings, settings.streamUnits, runsPerBand);
    StreamStages<Channels, Sample> stages(input, settings, plan, schedule, rings, report, start);
    runPipelineWhile(
        plan.workers, [&](long long token) { return schedule.admit(token); }, plan.tokensInFlight, stages.pipeline());

    report.endProgress();
    rings.workers.clear();
    arena.release();
    return StreamTimes{stages.inSliceSeconds};
}

}  // namespace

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
