// The in-slice pass: every slice is filtered with the separable Gaussian of
// `--xySigma`, a band of `--xyBlocks` tile rows at a time and within a band
// tile column by tile column, and written as scratch tiles.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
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
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/tilelayout.h"

namespace {

// The geometry of the pass: the volume's tile layout and its bands.
struct SliceLayout : TileLayout {
    int bandRows = 0;  // N, tile rows per band
    int bands = 0;
};

// The input block columns shared by all workers. The tiles of a band's tile
// columns are read in the serial order of the pass (slice, band, tile
// column), and tile column j of global band b -- column set c = b * columns
// + j -- goes into slot c mod slots, each slot an array of N+2 blocks
// (entry e holds tile row tN-1+e). Three slots serve one worker exactly as
// the three input block columns of the serial pass; with many workers the
// read-ahead sets and one set per worker come on top (see smoothXYSamples).
class ColumnRing {
public:
    ColumnRing(int slotCount, int entries, BlockArena& arena, int blockWidth, int blockHeight)
        : slots(slotCount), entryCount(entries), sets(slotCount)
    {
        for (int i = 0; i < slots; ++i) {
            sets[i].blocks = new (std::nothrow) std::uint8_t*[entries]();
            if (!sets[i].blocks)
                fatalError("[ERROR] Failed to allocate input block[%d]: %d\n", i, entries);
        }
        for (int e = 0; e < entries; ++e)
            for (int i = 0; i < slots; ++i)
                sets[i].blocks[e] = takeBlock(arena, "[ERROR] Failed to allocate input block [%d,%d]: %d x %d\n",
                                              i, e, blockWidth, blockHeight);
        for (int i = 0; i < slots; ++i)
            sets[i].owner = i - slots;
    }

    // The blocks themselves belong to the arena.
    ~ColumnRing()
    {
        for (ColumnSet& set : sets)
            delete[] set.blocks;
    }

    ColumnRing(const ColumnRing&) = delete;
    ColumnRing& operator=(const ColumnRing&) = delete;

    std::uint8_t* const* blocks(long long columnSet) const { return sets[slotOf(columnSet)].blocks; }

    // Takes the slot for column set c once the set it held is read and no
    // filter needs it any more; c will take `reads` tile reads and serve
    // `filters` filters.
    void claim(long long c, int reads, int filters)
    {
        ColumnSet& set = sets[slotOf(c)];
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return set.owner == c - slots && set.readsPending == 0 && set.users == 0; });
        set.owner = c;
        set.readsPending = reads;
        set.users = filters;
    }

    // Waits until column set c owns its slot (another entry claimed it).
    void waitForOwner(long long c)
    {
        const ColumnSet& set = sets[slotOf(c)];
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return set.owner == c; });
    }

    void readDone(long long c)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --sets[slotOf(c)].readsPending;
        }
        changed.notify_all();
    }

    // Waits until column sets first..last are completely read and slice n
    // has its directory.
    void waitForSets(long long first, long long last, const std::vector<char>& prepared, int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            if (!prepared[n])
                return false;
            for (long long c = first; c <= last; ++c) {
                const ColumnSet& set = sets[slotOf(c)];
                if (set.owner != c || set.readsPending != 0)
                    return false;
            }
            return true;
        });
    }

    // One filter no longer needs column sets first..last.
    void release(long long first, long long last)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (long long c = first; c <= last; ++c)
                --sets[slotOf(c)].users;
        }
        changed.notify_all();
    }

    void markPrepared(std::vector<char>& prepared, int n)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            prepared[n] = 1;
        }
        changed.notify_all();
    }

    const int slots;

private:
    struct ColumnSet {
        std::uint8_t** blocks = nullptr;
        long long owner = 0;   // the column set held
        int readsPending = 0;  // its reads not yet done
        int users = 0;         // filters that still need it
    };

    int slotOf(long long c) const { return static_cast<int>(c % slots); }

    const int entryCount;
    std::vector<ColumnSet> sets;
    std::mutex mutex;
    std::condition_variable changed;
};

// The x blocks (N+2, numbered like the input entries) and xy blocks (N) of
// one worker: the filter of one band column writes only these. The x blocks
// take x rows only on the plain path; otherwise the x rows go straight into
// the worker's float rows, and the pages of its x blocks are never touched.
class FilterBlocks {
public:
    FilterBlocks(int bandRows, BlockArena& arena, int blockWidth, int blockHeight)
        : entries(bandRows + 2), xyCount(bandRows)
    {
        xBlocks = new (std::nothrow) std::uint8_t*[entries]();
        if (!xBlocks)
            fatalError("[ERROR] Failed to allcoate x block: %d\n", entries);
        xyBlocks = new (std::nothrow) std::uint8_t*[xyCount]();
        if (!xyBlocks)
            fatalError("[ERROR] Failed to allcoate xy block: %d\n", xyCount);
        for (int k = 0; k < xyCount; ++k)
            xyBlocks[k] = takeBlock(arena, "[ERROR] Failed to allocate xy block [%d]: %d x %d\n", k,
                                    blockWidth, blockHeight);
        for (int e = 0; e < entries; ++e)
            xBlocks[e] = takeBlock(arena, "[ERROR] Failed to allocate x block [%d] %d x %d\n", e,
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
    std::uint8_t** xBlocks = nullptr;
    std::uint8_t** xyBlocks = nullptr;
    int pendingWrites = 0;  // xy blocks queued for writing, guarded by the queue
};

std::string scratchHeaderValue() { return options::scratchHeader.set ? options::scratchHeader.value : std::string(); }

template <int Channels>
void filterXYRows(int yLo, int yHi, const BandGeometry& geometry, FilterBlocks& blocks,
                  std::uint8_t* const* const columns[3], unsigned long long rowsKey)
{
    if constexpr (Channels == 1)
        filterXYGray(yLo, yHi, geometry, blocks.xyBlocks, blocks.xBlocks, columns, rowsKey);
    else
        filterXYColor(yLo, yHi, geometry, blocks.xyBlocks, blocks.xBlocks, columns, rowsKey);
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

// The steps of the pass. A slice starts with its directory step; a band
// with the reads of tile column 0 (its tile rows tN-1 .. tN+N that lie in the
// grid), then for every tile column j the reads of column j+1 (while it
// exists) and the filter and writes of column j.
enum class StepKind { prepareSlice, read, filter, none };

struct XYStep {
    StepKind kind = StepKind::none;
    int slice = 0, band = 0, column = 0;  // the column read or filtered
    int entry = 0;                        // the entry read
    long long columnSet = 0;              // (slice * bands + band) * columns + column
};

// Entries of band t whose tile rows lie in the grid: firstEntry .. lastEntry.
struct BandEntries {
    int firstEntry, lastEntry;
    int count() const { return lastEntry - firstEntry + 1; }
};

BandEntries bandEntries(int t, const SliceLayout& layout)
{
    const int N = layout.bandRows;
    const int first = std::max(0, 1 - t * N);
    const int last = std::min(N + 1, layout.rows - t * N);  // row tN-1+e < rows
    return {first, last};
}

// Hands out the steps in one fixed order. Column sets are numbered through
// the whole pass (slice, band, tile column); the filter of set c needs the
// reads of sets up to c+1 (c at the band's last tile column), and it is
// handed out once the reads of the sets up to that one plus `lookahead` more
// are. A slice's directory step comes right before its first read. With no
// lookahead this is exactly the serial order of the pass; with many workers
// the reads run ahead, so that a filter rarely waits for a tile still being
// decoded.
class XYStepOrder {
public:
    XYStepOrder(const SliceLayout& sliceLayout, long long setsAhead)
        : layout(sliceLayout), lookahead(setsAhead),
          totalSets(static_cast<long long>(sliceLayout.depth) * sliceLayout.bands * sliceLayout.columns)
    {
    }

    XYStep next()
    {
        std::lock_guard<std::mutex> lock(mutex);
        XYStep step;
        if (nextReadSet < totalSets && (nextFilter == totalSets || nextReadSet <= lastSetOf(nextFilter) + lookahead)) {
            describe(nextReadSet, step);
            if (step.slice >= preparedSlices) {
                step.kind = StepKind::prepareSlice;
                step.slice = preparedSlices++;
                return step;
            }
            const BandEntries entries = bandEntries(step.band, layout);
            step.kind = StepKind::read;
            step.entry = entries.firstEntry + readsOfSet;
            if (++readsOfSet == entries.count()) {
                readsOfSet = 0;
                ++nextReadSet;
            }
            return step;
        }
        if (nextFilter < totalSets) {
            describe(nextFilter++, step);
            step.kind = StepKind::filter;
        }
        return step;
    }

private:
    void describe(long long set, XYStep& step) const
    {
        const long long globalBand = set / layout.columns;
        step.columnSet = set;
        step.column = static_cast<int>(set % layout.columns);
        step.band = static_cast<int>(globalBand % layout.bands);
        step.slice = static_cast<int>(globalBand / layout.bands);
    }

    long long lastSetOf(long long set) const { return set % layout.columns + 1 < layout.columns ? set + 1 : set; }

    const SliceLayout& layout;
    const long long lookahead;
    const long long totalSets;
    std::mutex mutex;
    long long nextReadSet = 0, nextFilter = 0;
    int readsOfSet = 0;      // reads of nextReadSet already handed out
    int preparedSlices = 0;  // directory steps handed out
};

// The scratch tile writes of the band columns just filtered, when there are
// several workers. The worker that filtered a band column queues its tiles
// and then writes queued tiles until its own are all written; a worker with
// no steps left writes queued tiles of the others until every worker is
// done, so that the last band columns of the pass are written side by side
// rather than a tile at a time by their own workers. Writing a tile waits
// for nothing.
class ScratchWrites {
public:
    struct Tile {
        const std::string* name;
        const std::uint8_t* block;
        int tileWidth, tileHeight;
        int* pending;  // the queuing worker's tiles not yet written
    };

    explicit ScratchWrites(int workerCount) : running(workerCount) {}

    void queue(const Tile& tile)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++*tile.pending;
            tiles.push_back(tile);
        }
        changed.notify_all();
    }

    // Writes queued tiles until `pending` (the caller's own count) is 0.
    template <typename WriteTile>
    void writeUntilDone(const int& pending, WriteTile writeTile)
    {
        std::unique_lock<std::mutex> lock(mutex);
        writeWhile(lock, [&] { return pending > 0; }, writeTile);
    }

    // For a worker with no steps left: writes queued tiles until every
    // worker has finished its steps and the queue is empty.
    template <typename WriteTile>
    void helpUntilAllDone(WriteTile writeTile)
    {
        std::unique_lock<std::mutex> lock(mutex);
        --running;
        changed.notify_all();
        writeWhile(lock, [&] { return running > 0 || !tiles.empty(); }, writeTile);
    }

private:
    // Takes queued tiles one at a time, writing each with the lock released,
    // and waits for more while `keepGoing` holds and the queue is empty.
    template <typename KeepGoing, typename WriteTile>
    void writeWhile(std::unique_lock<std::mutex>& lock, KeepGoing keepGoing, WriteTile writeTile)
    {
        while (keepGoing()) {
            if (tiles.empty()) {
                changed.wait(lock);
                continue;
            }
            const Tile tile = tiles.front();
            tiles.pop_front();
            lock.unlock();
            writeTile(tile);
            lock.lock();
            --*tile.pending;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Tile> tiles;
    int running;  // workers still taking steps
};

// Writes one queued scratch tile.
template <int Channels>
auto scratchTileWriter(const SliceLayout& layout)
{
    return [&layout](const ScratchWrites::Tile& tile) {
        writeScratchTile<Channels>(*tile.name, tile.block, layout.blockWidth, layout.blockHeight, tile.tileWidth,
                                   tile.tileHeight);
    };
}

struct XYPass {
    const ImageTileGrid3D& input;
    const SliceLayout& layout;
    const GaussianKernel& kernel;
    ColumnRing& ring;
    std::vector<std::string>& names;
    std::vector<char>& prepared;  // slice n has its directory
    // With many workers each slice's scratch grid is built (its tiles sized)
    // by the worker that writes the slice's last tiles: filtersLeft[n] counts
    // the band columns of slice n still to be written. Empty with one worker.
    std::vector<ImageTileGrid2D>& sliceGrids;
    std::unique_ptr<std::atomic<int>[]>& filtersLeft;
    ScratchWrites* writes;  // nullptr with one worker: each tile is written in turn
    // With many workers and --progress: the line of each band column, in
    // the serial order once the column is filtered and written. Null with
    // one worker, which prints each line in its serial place.
    OrderedProgress* progressLines;
};

// Filters tile column j of band t of slice n from the ring's column sets
// into the worker's blocks, then writes the band's scratch tiles of that
// column and stores their names at (n * rows + K) * columns + j.
template <int Channels>
void filterBandColumn(const XYStep& step, long long setOfColumn, XYPass& pass, FilterBlocks& blocks)
{
    const SliceLayout& layout = pass.layout;
    const int n = step.slice, t = step.band, j = step.column;
    const int N = layout.bandRows;
    const int bW = layout.blockWidth, bH = layout.blockHeight;
    const int r = pass.kernel.radius;
    // A column beyond the grid is never read by the kernels; any blocks do.
    const long long first = j > 0 ? setOfColumn - 1 : setOfColumn;
    const long long last = j + 1 < layout.columns ? setOfColumn + 1 : setOfColumn;
    pass.ring.waitForSets(first, last, pass.prepared, n);
    std::uint8_t* const* const columns[3] = {pass.ring.blocks(first), pass.ring.blocks(setOfColumn),
                                             pass.ring.blocks(last)};

    BandGeometry geometry;
    geometry.blockWidth = bW;
    geometry.blockHeight = bH;
    geometry.sliceWidth = layout.width;
    geometry.sliceHeight = layout.height;
    geometry.weights = pass.kernel.weights.data();
    geometry.radius = r;
    geometry.yOffset = t * N * bH;
    geometry.xOffset = j * bW;
    const int yOff = geometry.yOffset, xOff = geometry.xOffset;
    // Band rows 0 .. yHi-1 go through both steps, tile row by tile row, each
    // tile written as soon as it is filtered, so that its rows are still in
    // the cache for the encoder. Every x row (band rows -r .. yHi+r-1 inside
    // the slice) is filtered once: the x rows shared by two tile rows are
    // kept under the band column's key. After the last tile row no x row is
    // left to read, and the input columns are let go.
    const int yHi = std::min(N * bH, layout.height - yOff);
    const int tileWidth = std::min(bW, layout.width - xOff);
    const unsigned long long rowsKey = newBandColumnKey();
    for (int k = 0; k < N; ++k) {
        const int K = t * N + k;
        if (K >= layout.rows)
            break;
        const int yEnd = std::min((k + 1) * bH, yHi);
        filterXYRows<Channels>(k * bH, yEnd, geometry, blocks, columns, rowsKey);
        if (yEnd == yHi)
            pass.ring.release(first, last);
        const int tileHeight = std::min(bH, layout.height - K * bH);
        std::string& name = pass.names[(static_cast<std::size_t>(n) * layout.rows + K) * layout.columns + j];
        name = scratchTileName(n, K, j);
        if (pass.writes)
            pass.writes->queue({&name, blocks.xyBlocks[k], tileWidth, tileHeight, &blocks.pendingWrites});
        else
            writeScratchTile<Channels>(name, blocks.xyBlocks[k], bW, bH, tileWidth, tileHeight);
    }
    // The worker's xy blocks are free again once its tiles are written.
    if (pass.writes)
        pass.writes->writeUntilDone(blocks.pendingWrites, scratchTileWriter<Channels>(layout));
    if (pass.progressLines)
        pass.progressLines->stepDone(setOfColumn, "XY-Smoothing[%d %d] %d / %d               \r", j, t, n,
                                     layout.depth);
    // The decrement that reaches 0 sees every name of the slice.
    if (!pass.sliceGrids.empty() && --pass.filtersLeft[n] == 0) {
        const auto sliceNames = pass.names.begin() + static_cast<std::ptrdiff_t>(n) * layout.rows * layout.columns;
        pass.sliceGrids[n].init(layout.columns, layout.rows,
                                std::vector<std::string>(sliceNames, sliceNames + layout.rows * layout.columns));
    }
}

// Runs one step: a read waits for its slot, a filter for its column sets
// and its slice's directory; both only ever wait for steps handed out
// before them. With one worker the progress line of tile column j comes
// with the first read of column j+1, or with the filter of the band's last
// column; with more, once the filters up to column j's are done.
template <int Channels>
void runStep(const XYStep& step, XYPass& pass, FilterBlocks& blocks)
{
    constexpr bool grayBlocks = Channels == 1;
    const SliceLayout& layout = pass.layout;
    if (step.kind == StepKind::prepareSlice) {
        if (options::subDirs.set)
            sliceSubDirectory(slicePrefix(scratchHeaderValue(), step.slice), "smoothXY");
        pass.ring.markPrepared(pass.prepared, step.slice);
        return;
    }
    const BandEntries entries = bandEntries(step.band, layout);
    const bool progress = step.kind == StepKind::read ? step.column > 0 && step.entry == entries.firstEntry
                                                      : step.column == layout.columns - 1;
    if (progress && options::progress.set && !pass.progressLines)
        std::printf("XY-Smoothing[%d %d] %d / %d               \r",
                    step.kind == StepKind::read ? step.column - 1 : step.column, step.band, step.slice,
                    layout.depth);
    const long long setOfColumn = step.columnSet;
    if (step.kind == StepKind::read) {
        if (step.entry == entries.firstEntry) {
            const int filters = std::min(step.column + 1, layout.columns - 1) - std::max(step.column - 1, 0) + 1;
            pass.ring.claim(setOfColumn, entries.count(), filters);
        } else {
            pass.ring.waitForOwner(setOfColumn);
        }
        const ImageTileGrid2D& slice = pass.input.layers[step.slice];
        slice.copyTile(pass.ring.blocks(setOfColumn)[step.entry], step.column,
                       step.band * layout.bandRows - 1 + step.entry, grayBlocks);
        pass.ring.readDone(setOfColumn);
        return;
    }
    filterBandColumn<Channels>(step, setOfColumn, pass, blocks);
}

template <int Channels>
std::unique_ptr<ImageTileGrid3D> smoothXYSamples(const ImageTileGrid3D& input)
{
    SliceLayout layout;
    static_cast<TileLayout&>(layout) = tileLayoutOf(input);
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

    // The steps of the pass are handed out in one fixed order to every
    // worker: tile reads into the shared column ring, and filters into the
    // worker's own x and xy blocks followed by the writes of their scratch
    // tiles. Every tile is read as often as in the serial pass. With one
    // worker the steps run on the calling thread in the serial order; with
    // more, the reads run about a worker count of tiles ahead of the filters.
    // Three ring slots serve one worker exactly as the three input block
    // columns of the serial pass; the read-ahead sets and one set per worker
    // come on top, so that reads need not wait for filters of older sets.
    const int workers = std::max(1, workerCount());
    const std::size_t blockBytes =
        static_cast<std::size_t>(layout.blockWidth) * static_cast<std::size_t>(layout.blockHeight) * Channels;
    const int lookahead = workers > 1 ? (workers + layout.bandRows + 1) / (layout.bandRows + 2) : 0;
    const int ringSlots = 3 + (workers > 1 ? lookahead + workers : 0);
    BlockArena arena(blockBytes, ringSlots * (layout.bandRows + 2) + workers * (2 * layout.bandRows + 2));
    ColumnRing ring(ringSlots, layout.bandRows + 2, arena, layout.blockWidth, layout.blockHeight);
    std::vector<std::unique_ptr<FilterBlocks>> blocks;
    for (int w = 0; w < workers; ++w)
        blocks.push_back(std::make_unique<FilterBlocks>(layout.bandRows, arena, layout.blockWidth, layout.blockHeight));
    // Each filter fills only its own entries of the name list.
    std::vector<std::string> names(static_cast<std::size_t>(layout.depth) * layout.rows * layout.columns);
    std::vector<char> prepared(static_cast<std::size_t>(layout.depth), 0);

    std::vector<ImageTileGrid2D> sliceGrids(workers > 1 ? static_cast<std::size_t>(layout.depth) : 0);
    std::unique_ptr<std::atomic<int>[]> filtersLeft(new std::atomic<int>[static_cast<std::size_t>(layout.depth)]);
    for (int n = 0; n < layout.depth; ++n)
        filtersLeft[n] = layout.bands * layout.columns;
    ScratchWrites writes(workers);
    OrderedProgress progressLines;
    XYPass pass{input, layout, kernel, ring, names, prepared, sliceGrids, filtersLeft,
                workers > 1 ? &writes : nullptr, workers > 1 && options::progress.set ? &progressLines : nullptr};
    XYStepOrder order(layout, lookahead);
#pragma omp parallel num_threads(workers) if (workers > 1)
    {
        FilterBlocks& mine = *blocks[omp_get_thread_num()];
        for (XYStep step = order.next(); step.kind != StepKind::none; step = order.next())
            runStep<Channels>(step, pass, mine);
        if (pass.writes)
            pass.writes->helpUntilAllDone(scratchTileWriter<Channels>(layout));
    }

    // The blocks go back before the scratch tiles are sized.
    blocks.clear();
    arena.release();

    // With one worker the scratch tiles are sized after the pass, slice by
    // slice, as in the serial pass; with more, each slice was sized as soon as
    // it was written.
    auto scratch = std::make_unique<ImageTileGrid3D>();
    if (workers > 1)
        scratch->initFromSlices(std::move(sliceGrids));
    else
        scratch->init(names, layout.columns, layout.rows, layout.depth);
    names.clear();
    if (options::progress.set)
        std::printf("\n");
    return scratch;
}

}  // namespace

std::unique_ptr<ImageTileGrid3D> smoothXYGray(const ImageTileGrid3D& input) { return smoothXYSamples<1>(input); }

std::unique_ptr<ImageTileGrid3D> smoothXYColor(const ImageTileGrid3D& input) { return smoothXYSamples<3>(input); }
