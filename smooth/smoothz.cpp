// The cross-slice pass: at every tile position a ring of slice blocks slides
// through the scratch volume, and each output slice is the weighted average
// of its window (with optional rejection and black exclusion), with the
// samples of the volume's depth (8 or 16 bits).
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
#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/takenunits.h"
#include "smooth/tilelayout.h"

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
            blocks[j] = takeBlock<Sample>(arena, "[ERROR] smoothZ: Failed to allocate volume block (%d)[%d]\n", j,
                                          blockWidth * blockHeight);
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

// Writes the output block as tile (x, y) of slice z, cropped at the edges.
template <int Channels, typename Sample>
void writeOutputTile(int z, int y, int x, const VolumeLayout& layout, const PassSettings& settings,
                     const Sample* output)
{
    const int bW = layout.blockWidth, bH = layout.blockHeight;
    const TileNaming& naming = settings.naming;
    if (settings.outputSink) {
        settings.outputSink->writeTile(z, y, x, output, bW, std::min(layout.width - x * bW, bW),
                                       std::min(layout.height - y * bH, bH));
        return;
    }
    writeBlockAsTile<Channels>(outputTileName(naming, z, y, x), output, bW, bH, std::min(layout.width - x * bW, bW),
                               std::min(layout.height - y * bH, bH),
                               "[ERROR] smoothZ: Failed to allocate tile buffer: %d x %d\n");
}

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

// What one worker owns: its output block and the window's slice list and
// weights, sized once for the whole window.
template <typename Sample>
struct ZWorker {
    Sample* output = nullptr;  // owned by the pass's arena
    std::vector<const Sample*> slices;
    std::vector<float> weights;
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
void averageSlice(int z, long long firstRead, ZPass<Sample>& pass, ZWorker<Sample>& worker)
{
    const int depth = pass.layout.depth;
    const int position = pass.positionOf(firstRead);
    const int x = static_cast<int>(position % pass.layout.columns);
    const int y = static_cast<int>(position / pass.layout.columns);
    const int low = std::max(z - pass.radius, 0), high = std::min(z + pass.radius, depth - 1);
    // The window's slices in ascending order, with the weights of the real
    // kernel whatever the window's span.
    const int count = high - low + 1;
    std::vector<const Sample*>& slices = worker.slices;
    std::vector<float>& weights = worker.weights;
    slices.resize(count);
    weights.resize(count);
    for (int k = low; k <= high; ++k) {
        slices[k - low] = pass.ring.block(firstRead + k);
        weights[k - low] = pass.kernel.weights[static_cast<std::size_t>(k - z + pass.kernel.radius)];
    }
    const int bW = pass.layout.blockWidth, bH = pass.layout.blockHeight;
    averageWindow<Channels>(bW, bH, slices.data(), weights.data(), count, z - low, pass.settings.window,
                            worker.output);
    writeOutputTile<Channels>(z, y, x, pass.layout, pass.settings, worker.output);
}

template <int Channels, typename Sample>
void smoothZSamples(const ImageTileGrid3D& scratch, const PassSettings& settings)
{
    const GaussianKernel kernel = gaussianKernel(settings.zSigma);

    const VolumeLayout layout = tileLayoutOf(scratch);
    if (settings.verbose) {
        std::printf("\t\tBlock Size: %d x %d\n", layout.blockWidth, layout.blockHeight);
        std::printf("\t\tBlocks: %d x %d x %d\n", layout.columns, layout.rows, layout.depth);
    }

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

    if (settings.naming.subDirs)
        for (int k = 0; k < layout.depth; ++k)
            sliceSubDirectory(slicePrefix(settings.naming.outputHeader, k, true), "smoothZ");

    BlockArena outputArena(static_cast<std::size_t>(layout.blockWidth) * static_cast<std::size_t>(layout.blockHeight) *
                               Channels * sizeof(Sample),
                           workers);
    std::vector<ZWorker<Sample>> perWorker(static_cast<std::size_t>(workers));
    for (ZWorker<Sample>& worker : perWorker) {
        worker.output = takeBlock<Sample>(outputArena, "[ERROR] smoothZ: Failed to allocate output block [%d]\n",
                                          layout.blockWidth * layout.blockHeight);
        worker.slices.reserve(static_cast<std::size_t>(2 * windowRadius + 1));
        worker.weights.reserve(static_cast<std::size_t>(2 * windowRadius + 1));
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
        if (!settings.progress)
            return;
        const int position = pass.positionOf(read);
        const CompletedAverages done = averagesCompletedBy(read, depth, windowRadius);
        for (int z = std::max(done.first, 0); z <= done.last; ++z)
            std::printf("Z-Smoothing[%d %d] %d / %d                \r", static_cast<int>(position % layout.columns),
                        static_cast<int>(position / layout.columns), z, depth);
    };
    const auto averageCompleted = [&](long long read) {
        const CompletedAverages done = averagesCompletedBy(read, depth, windowRadius);
        ZWorker<Sample>& mine = perWorker[static_cast<std::size_t>(currentWorkerIndex())];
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

    if (settings.progress)
        std::printf("\n");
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
