// The cross-slice pass: at every tile position a ring of slice blocks slides
// through the scratch volume, and each output slice is the weighted average
// of its window (with optional rejection and black exclusion), with the
// samples of the volume's depth (8 or 16 bits).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/workers.h"
#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/passreport.h"
#include "smooth/takenunits.h"
#include "smooth/tilelayout.h"
#include "smooth/windowaverage.h"

namespace {

using VolumeLayout = TileLayout;

// The slice blocks of the pass. The scratch tiles are read in the serial
// order of the pass -- position by position, slice by slice -- and read g
// (slice k of position p is read p * D + k) goes into slot g mod slots. The
// pipeline keeps at most `tokensInFlight` reads between their read and the
// averages they complete, and an average needs the 2r reads before the one
// that completes it, so tokensInFlight + 2r + 1 slots are never reused while
// a read or average still needs them. Offsets beyond the volume's depth can
// never name a slice, so r is at most D-1 however large the kernel is.
template <typename Sample>
class SliceRing {
public:
    SliceRing(int slotCount, int blockWidth, int blockHeight, int channels)
        : slots(slotCount), arena(static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(blockHeight) *
                                      channels * sizeof(Sample),
                                  slotCount)
    {
        blocks = new (std::nothrow) Sample*[slots]();
        if (!blocks)
            fatalError("[ERROR] smoothZ: Failed to allocate volume blocks [%d]\n", slots);
        for (int j = 0; j < slots; ++j)
            blocks[j] = takeBlock<Sample>(arena, [&] {
                fatalError("[ERROR] smoothZ: Failed to allocate volume block (%d)[%d]\n", j, blockWidth * blockHeight);
            });
    }

    ~SliceRing() { delete[] blocks; }

    SliceRing(const SliceRing&) = delete;
    SliceRing& operator=(const SliceRing&) = delete;

    Sample* block(long long read) const { return blocks[static_cast<int>(read % slots)]; }

    const int slots;

private:
    BlockArena arena;  // the slots' zero-filled blocks
    Sample** blocks = nullptr;
};

// Everything the steps of the pass share.
template <typename Sample>
struct ZPass {
    const PassSettings& settings;
    const ImageTileGrid3D& scratch;
    const VolumeLayout& layout;
    const GaussianKernel& kernel;
    int radius;  // the window radius, at most D - 1
    SliceRing<Sample>& ring;
    // The tile position (y * columns + x) of the q-th position the pass
    // takes: read g reads slice g mod D there, q = g / D.
    const std::vector<int>& positions;

    int positionOf(long long read) const { return positions[static_cast<std::size_t>(read / layout.depth)]; }
};

// The output slices whose last read is `read`: slice k - r, or at a
// position's last slice every slice from D-1-r on.
struct CompletedAverages {
    int first, last;  // output slices first .. last; none when first > last
};

CompletedAverages averagesCompletedBy(long long read, int depth, int radius)
{
    const int slice = static_cast<int>(read % depth);
    if (slice < depth - 1)
        return {slice - radius, slice - radius};
    return {std::max(depth - 1 - radius, 0), depth - 1};
}

// Averages output slice z of the position whose first read is `firstRead`
// and writes its tile.
template <int Channels, typename Sample>
void averageSlice(int z, long long firstRead, ZPass<Sample>& pass, WindowWork<Sample>& work)
{
    const int position = pass.positionOf(firstRead);
    averageOutputTile<Channels>(
        z, position / pass.layout.columns, position % pass.layout.columns, pass.radius, pass.kernel, pass.layout,
        pass.settings, [&](int slice) -> const Sample* { return pass.ring.block(firstRead + slice); }, work);
}

template <int Channels, typename Sample>
void smoothZSamples(const ImageTileGrid3D& scratch, const PassSettings& settings)
{
    const GaussianKernel kernel = gaussianKernel(settings.zSigma);

    const VolumeLayout layout = tileLayoutOf(scratch);
    const PassReport report(settings, layout);
    report.crossSliceBlocks();

    // Every scratch tile is read once. Read g is one token of the pipeline:
    // the tile is decoded (side by side with other reads), then, once every
    // read before it is done, the progress lines of the averages it
    // completes are printed in order and those averages run and write their
    // tiles, each on the worker that took it into its own output block. With
    // one worker this is the serial order: the pre-load, then the read of
    // slice z + r before the average of slice z.
    const int workers = std::max(1, settings.workers);
    const int windowRadius = std::min(kernel.radius, layout.depth - 1);
    const int tokensInFlight = workers > 1 ? 4 * workers : 1;
    SliceRing<Sample> ring(tokensInFlight + 2 * windowRadius + 1, layout.blockWidth, layout.blockHeight, Channels);

    if (!settings.outputSink)
        makeSliceFolders(settings.naming, PassTiles::output, 0, layout.depth);

    BlockArena outputArena(static_cast<std::size_t>(layout.blockWidth) * static_cast<std::size_t>(layout.blockHeight) *
                               Channels * sizeof(Sample),
                           workers);
    std::vector<WindowWork<Sample>> perWorker(static_cast<std::size_t>(workers));
    for (WindowWork<Sample>& work : perWorker) {
        work.output = takeBlock<Sample>(outputArena, [&] {
            fatalError("[ERROR] smoothZ: Failed to allocate output block [%d]\n",
                       layout.blockWidth * layout.blockHeight);
        });
        work.reserve(windowRadius);
    }

    // The positions are taken a unit at a time, with the first read of the
    // unit's first position.
    const int positionCount = layout.rows * layout.columns;
    const int perUnit = crossSlicePositionsPerUnit(layout.depth);
    TakenUnits units(settings.crossSliceUnits, (positionCount + perUnit - 1) / perUnit);
    std::vector<int> positions(static_cast<std::size_t>(positionCount));
    long long unitsTaken = 0, positionsTaken = 0;
    ZPass<Sample> pass{settings, scratch, layout, kernel, windowRadius, ring, positions};
    const int depth = layout.depth;
    const auto moreReads = [&](long long read) {
        if (read % depth != 0 || read / depth < positionsTaken)
            return true;
        if (!units.take(unitsTaken))
            return false;
        const long long first = units[unitsTaken++] * perUnit;
        for (long long p = first; p < std::min<long long>(first + perUnit, positionCount); ++p)
            positions[static_cast<std::size_t>(positionsTaken++)] = static_cast<int>(p);
        return true;
    };
    const auto readTile = [&](long long read) {
        const int position = pass.positionOf(read);
        pass.scratch.slices[static_cast<std::size_t>(read % depth)].copyTile(
            ring.block(read), static_cast<int>(position % layout.columns),
            static_cast<int>(position / layout.columns), Channels == 1);
    };
    const auto reportProgress = [&](long long read) {
        if (!report.progress)
            return;
        const int position = pass.positionOf(read);
        const CompletedAverages done = averagesCompletedBy(read, depth, windowRadius);
        for (int z = std::max(done.first, 0); z <= done.last; ++z)
            report.crossSliceProgress(position % layout.columns, position / layout.columns, z);
    };
    const auto averageCompleted = [&](long long read) {
        const CompletedAverages done = averagesCompletedBy(read, depth, windowRadius);
        WindowWork<Sample>& mine = perWorker[static_cast<std::size_t>(currentWorkerIndex())];
        for (int z = std::max(done.first, 0); z <= done.last; ++z)
            averageSlice<Channels>(z, read - read % depth, pass, mine);
    };
    // A unit's last read leaves after every average of the unit; the k-th
    // unit taken ends at the q-th position taken when q + 1 is a multiple of
    // the unit's positions or the volume's last position.
    long long unitsWritten = 0;
    const auto noteWritten = [&](long long read) {
        const int position = pass.positionOf(read);
        if (read % depth == depth - 1 && ((position + 1) % perUnit == 0 || position + 1 == positionCount))
            units.written(unitsWritten++);
    };
    std::vector<PipelineStage> stages = {
        {true, [](long long) {}}, {false, readTile}, {true, reportProgress}, {false, averageCompleted}};
    if (units.announcesWritten())
        stages.push_back({true, noteWritten});
    runPipelineWhile(workers, moreReads, tokensInFlight, stages);
    report.endProgress();
}

}  // namespace

// The pass at the volume's sample depth.
template <int Channels>
void smoothZ(const ImageTileGrid3D& scratch, const PassSettings& settings)
{
    if (scratch.sampleBits == 32)
        smoothZSamples<Channels, float>(scratch, settings);
    else if (scratch.sampleBits == 16)
        smoothZSamples<Channels, std::uint16_t>(scratch, settings);
    else
        smoothZSamples<Channels, std::uint8_t>(scratch, settings);
}

template void smoothZ<1>(const ImageTileGrid3D&, const PassSettings&);
template void smoothZ<3>(const ImageTileGrid3D&, const PassSettings&);
