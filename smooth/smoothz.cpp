// The cross-slice pass: at every tile position a ring of slice blocks slides
// through the scratch volume, and each output slice is the weighted average
// of its window (with optional rejection and black exclusion).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <omp.h>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "cmdline/progress.h"
#include "cmdline/report.h"
#include "imageio/imageio.h"
#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/tilelayout.h"

namespace {

using VolumeLayout = TileLayout;

// The slice blocks shared by all workers. The scratch tiles are read in the
// serial order of the pass -- position by position, slice by slice -- and
// the read with number g (p * D + k for slice k of position p) goes into
// slot g mod slots. Besides the 2r+1 slices of one window the ring holds the
// read-ahead slots and one slot per worker (see smoothZSamples), so that
// reads can run ahead of the averages that still need older slots. Offsets
// beyond the volume's depth can never name a slice, so r is at most D-1
// however large the kernel is.
class SliceRing {
public:
    SliceRing(int slotCount, int blockWidth, int blockHeight, int channels)
        : slots(slotCount),
          arena(static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(blockHeight) * channels, slotCount),
          held(new long long[slotCount]), users(new int[slotCount])
    {
        blocks = new (std::nothrow) std::uint8_t*[slots]();
        if (!blocks)
            fatalError("[ERRROR] smoothZ: Failed to allocate volume blocks [%d]\n", slots);
        for (int j = 0; j < slots; ++j) {
            blocks[j] = takeBlock(arena, "[ERROR] smoothZ: Failed to allocate volume block (%d)[%d]\n", j,
                                  blockWidth * blockHeight);
            // As if slot j had held read j - slots, used by nobody.
            held[j] = j - slots;
            users[j] = 0;
        }
    }

    ~SliceRing() { delete[] blocks; }

    SliceRing(const SliceRing&) = delete;
    SliceRing& operator=(const SliceRing&) = delete;

    int slotOf(long long read) const { return static_cast<int>(read % slots); }
    std::uint8_t* block(long long read) const { return blocks[slotOf(read)]; }

    // Waits until the slot of `read` is free: its previous read is done and
    // every average that used it has finished.
    void waitForSlot(long long read)
    {
        const int slot = slotOf(read);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held[slot] == read - slots && users[slot] == 0; });
    }

    // Marks `read` as present for `readers` averages.
    void markRead(long long read, int readers)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held[slotOf(read)] = read;
            users[slotOf(read)] = readers;
        }
        changed.notify_all();
    }

    // Waits until every read first <= g <= last is present.
    void waitForReads(long long first, long long last)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            for (long long g = first; g <= last; ++g)
                if (held[slotOf(g)] != g)
                    return false;
            return true;
        });
    }

    // One average no longer needs the reads first <= g <= last.
    void release(long long first, long long last)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (long long g = first; g <= last; ++g)
                --users[slotOf(g)];
        }
        changed.notify_all();
    }

    const int slots;

private:
    BlockArena arena;  // the slots' zero-filled blocks
    std::uint8_t** blocks = nullptr;
    std::unique_ptr<long long[]> held;  // the read each slot holds
    std::unique_ptr<int[]> users;       // averages that still need it
    std::mutex mutex;
    std::condition_variable changed;
};

std::string headerValue() { return options::header.set ? options::header.value : std::string(); }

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
            cropBlockGray(bW, output, cropWidth, cropHeight, cropped.get());
        else
            cropBlockColor(bW, output, cropWidth, cropHeight, cropped.get());
        pixels = cropped.get();
    }
    if constexpr (Channels == 1)
        writeImageGray(name, pixels, cropWidth, cropHeight);
    else
        writeImageColor(name, pixels, cropWidth, cropHeight);
}

// Hands out the steps of the pass in one fixed order. The reads are numbered
// position by position, slice by slice (read p * D + k is slice k at
// position p) and so are the averages (p * D + z for output slice z). The
// average of slice z needs the reads up to slice min(z + r, D - 1) of its
// position; it is handed out once the reads up to that one plus `lookahead`
// more are. With no lookahead this is exactly the serial order of the pass:
// the pre-load, then the read of slice z + r before the average of slice z.
// With many workers the reads run ahead, so that an average rarely waits for
// a tile still being decoded.
class ZStepOrder {
public:
    ZStepOrder(long long positions, int sliceCount, int windowRadius, long long readsAhead)
        : total(positions * sliceCount), depth(sliceCount), radius(windowRadius), lookahead(readsAhead)
    {
    }

    struct Step {
        bool read;        // a tile read, else an average and write
        long long index;  // the read or average number; -1 when all are out
    };

    Step next()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (nextRead < total && (nextAverage == total || nextRead <= lastReadOf(nextAverage) + lookahead))
            return {true, nextRead++};
        if (nextAverage < total)
            return {false, nextAverage++};
        return {false, -1};
    }

    // The last read that the average `index` needs.
    long long lastReadOf(long long index) const
    {
        const long long first = index - index % depth;
        return first + std::min<long long>(index % depth + radius, depth - 1);
    }

private:
    const long long total;
    const int depth, radius;
    const long long lookahead;
    std::mutex mutex;
    long long nextRead = 0, nextAverage = 0;
};

// Everything the steps of the pass share.
struct ZPass {
    const ImageTileGrid3D& scratch;
    const VolumeLayout& layout;
    const GaussianKernel& kernel;
    int radius;  // the window radius, at most D - 1
    WindowRules rules;
    SliceRing& ring;
    // With many workers and --progress: each average's line, in the serial
    // order once the average's tile is written. Null with one worker, which
    // prints each line in its serial place.
    OrderedProgress* progressLines;
};

// What one worker owns: its output block and the window's slice list and
// weights, sized once for the whole window.
struct ZWorker {
    std::uint8_t* output = nullptr;  // owned by the pass's arena
    std::vector<const std::uint8_t*> slices;
    std::vector<float> weights;
};

// Runs one step. A read waits for its slot, an average for the reads of its
// window; both only ever wait for steps handed out before them.
template <int Channels>
void runStep(const ZStepOrder::Step& step, ZPass& pass, ZWorker& worker)
{
    constexpr bool grayBlocks = Channels == 1;
    const int D = pass.layout.depth;
    const int re = pass.radius;
    const long long position = step.index / D;
    const int x = static_cast<int>(position % pass.layout.columns);
    const int y = static_cast<int>(position / pass.layout.columns);
    const int slice = static_cast<int>(step.index % D);
    const long long firstRead = position * D;

    if (step.read) {
        const long long read = step.index;
        pass.ring.waitForSlot(read);
        pass.scratch.layers[slice].copyTile(pass.ring.block(read), x, y, grayBlocks);
        const int readers = std::min(slice + re, D - 1) - std::max(slice - re, 0) + 1;
        pass.ring.markRead(read, readers);
        return;
    }

    const int z = slice;
    const int low = std::max(z - re, 0), high = std::min(z + re, D - 1);
    pass.ring.waitForReads(firstRead + low, firstRead + high);
    if (options::progress.set && !pass.progressLines)
        std::printf("Z-Smoothing[%d %d] %d / %d                \r", x, y, z, D);
    // The window's slices in ascending order, with the weights of the real
    // kernel whatever the window's span.
    const int count = high - low + 1;
    std::vector<const std::uint8_t*>& slices = worker.slices;
    std::vector<float>& weights = worker.weights;
    slices.resize(count);
    weights.resize(count);
    for (int k = low; k <= high; ++k) {
        slices[k - low] = pass.ring.block(firstRead + k);
        weights[k - low] = pass.kernel.weights[static_cast<std::size_t>(k - z + pass.kernel.radius)];
    }
    const int bW = pass.layout.blockWidth, bH = pass.layout.blockHeight;
    if constexpr (Channels == 1)
        averageWindowGray(bW, bH, slices.data(), weights.data(), count, z - low, pass.rules, worker.output);
    else
        averageWindowColor(bW, bH, slices.data(), weights.data(), count, z - low, pass.rules, worker.output);
    pass.ring.release(firstRead + low, firstRead + high);
    writeOutputTile<Channels>(z, y, x, pass.layout, worker.output);
    if (pass.progressLines)
        pass.progressLines->stepDone(step.index, "Z-Smoothing[%d %d] %d / %d                \r", x, y, z, D);
}

template <int Channels>
void smoothZSamples(const ImageTileGrid3D& scratch)
{
    const GaussianKernel kernel = gaussianKernel(options::zSigma.value);

    const VolumeLayout layout = tileLayoutOf(scratch);
    if (options::verbose.set) {
        std::printf("\t\tBlock Size: %d x %d\n", layout.blockWidth, layout.blockHeight);
        std::printf("\t\tBlocks: %d x %d x %d\n", layout.columns, layout.rows, layout.depth);
    }

    // The steps of the pass are handed out in one fixed order to every
    // worker; each worker averages into its own output block and writes the
    // tile itself. Every scratch tile is read once. With one worker the steps
    // run on the calling thread in the serial order; with more, the reads run
    // one worker count ahead of the averages, and the ring holds, besides the
    // 2r+1 slices of a window, those read-ahead slots and one slot per worker
    // so that reads need not wait for slow averages of older slices.
    const int workers = std::max(1, workerCount());
    const int windowRadius = std::min(kernel.radius, layout.depth - 1);
    const int lookahead = workers > 1 ? workers : 0;
    SliceRing ring(2 * windowRadius + 1 + (workers > 1 ? lookahead + workers : 0), layout.blockWidth,
                   layout.blockHeight, Channels);

    if (options::subDirs.set)
        for (int k = 0; k < layout.depth; ++k)
            sliceSubDirectory(slicePrefix(headerValue(), k), "smoothZ");

    BlockArena outputArena(static_cast<std::size_t>(layout.blockWidth) * static_cast<std::size_t>(layout.blockHeight) *
                               Channels,
                           workers);
    std::vector<ZWorker> perWorker(static_cast<std::size_t>(workers));
    for (ZWorker& worker : perWorker) {
        worker.output = takeBlock(outputArena, "[ERROR] smoothZ: Failed to allocate output block [%d]\n",
                                  layout.blockWidth * layout.blockHeight);
        worker.slices.reserve(static_cast<std::size_t>(2 * windowRadius + 1));
        worker.weights.reserve(static_cast<std::size_t>(2 * windowRadius + 1));
    }

    // Rejection needs the option on the command line; its default never acts.
    const WindowRules rules{options::noBlack.set, options::zReject.set && options::zReject.value > 0.0f,
                            options::zReject.value};
    OrderedProgress progressLines;
    ZPass pass{scratch, layout, kernel, windowRadius, rules, ring,
               workers > 1 && options::progress.set ? &progressLines : nullptr};
    ZStepOrder order(static_cast<long long>(layout.rows) * layout.columns, layout.depth, windowRadius, lookahead);
#pragma omp parallel num_threads(workers) if (workers > 1)
    {
        ZWorker& mine = perWorker[static_cast<std::size_t>(omp_get_thread_num())];
        for (ZStepOrder::Step step = order.next(); step.index >= 0; step = order.next())
            runStep<Channels>(step, pass, mine);
    }

    if (options::progress.set)
        std::printf("\n");
    perWorker.clear();
    if (options::out.set)
        writeGridDescription(options::out.value, layout.columns, layout.rows, layout.depth);
}

}  // namespace

void smoothZGray(const ImageTileGrid3D& scratch) { smoothZSamples<1>(scratch); }

void smoothZColor(const ImageTileGrid3D& scratch) { smoothZSamples<3>(scratch); }
