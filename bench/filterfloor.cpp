// The filter floor of a run: the least filter work of the job, with no codec
// work at all. Every tile of the volume is decoded into memory first, before
// the clock starts; then, on the given number of threads, the clock times
//   - the in-slice filter of every whole slice, band column by band column,
//     through the tool's own band filter (filterBandColumn, which the one
//     pass and the in-slice pass call): the same band layout (--xyBlocks
//     tile rows a band, 4 by default as in the tool), the same kernel forms,
//     one in-slice scratch and one set of x blocks per thread;
//   - the cross-slice average of every output slice over the in-slice
//     results (averageWindow, with the window, weights and rules the passes
//     give it), into one output block per thread.
// Nothing is coded or written inside the clock. The in-slice results live
// in a ring of slices: the slices are filtered in groups of four slices a
// thread (fewer on wide slices, see groupSlices), and after each group the
// output slices whose windows are then complete are averaged, so the memory
// is the decoded volume, the group and the window's 2r slices. Blocks come
// from the passes' own block arena.
//
// Prints "filter floor: in-slice X s, cross-slice Y s, total Z s" (the total
// is the last field but one).
//
// With --check, every averaged block is compared with the tile of a run's
// output of the same volume and settings (written losslessly: a grid
// description, or a Zarr array), and the program says whether all are equal
// (status 0) or names the first that is not (status 1); the times then
// include the comparison and the reading of those tiles.
//
//   tilesmooth_filterfloor --in <volume.txt | x.zarr | x.zarr/0> --xySigma S --zSigma S --threads N
//                          [--channels 1|3] [--xyBlocks N] [--zReject Z] [--noBlack]
//                          [--check <output volume.txt | out.zarr | out.zarr/0>]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <omp.h>
#include <string>
#include <vector>

#include "grid/tilegrid.h"
#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "smooth/bandfilter.h"
#include "smooth/blocks.h"
#include "smooth/tilelayout.h"
#include "smooth/windowaverage.h"
#include "zarr/image.h"

namespace {

struct FloorOptions {
    std::string input, check;
    float xySigma = 0.0f, zSigma = 0.0f;
    int threads = 1;
    int channels = 0;  // 0: the volume's own
    int bandRows = 4;
    WindowRules window;
};

// A grid description or a Zarr array, as the tool loads it; a Zarr array in
// tiles of tileWidth x tileHeight (0: its chunks).
void loadVolume(const std::string& path, int workers, ImageTileGrid3D& volume, int tileWidth = 0,
                int tileHeight = 0)
{
    if (isZarrFolder(path))
        volume.readZarr(path, tileWidth, tileHeight);
    else
        volume.read(path, workers);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The slices filtered side by side between two rounds of averages: four
// for each thread, which keeps the threads' shares even (at one each a
// thread that the machine slows holds up all the others at every round),
// fewer where the ring of in-slice results would pass 256 MiB, but at least
// one for each thread; never more than the volume's.
int groupSlices(const TileLayout& layout, std::size_t blockBytes, int threads, int zRadius)
{
    const std::size_t sliceBytes = blockBytes * static_cast<std::size_t>(layout.rows) * layout.columns;
    const std::size_t ringBytes = std::size_t(256) << 20;
    int group = 4 * threads;
    while (group > threads && static_cast<std::size_t>(group + 2 * zRadius) * sliceBytes > ringBytes)
        --group;
    return std::min(group, layout.depth);
}

// What one thread filters and averages with.
template <typename Sample>
struct FloorWorker {
    std::vector<Sample*> xBlocks;  // bandRows + 2, for the filter's plain path
    InSliceScratch scratch;
    WindowWork<Sample> window;     // the output block and the window's slices
    Sample* expected = nullptr;    // the run's tile, with --check
};

template <int Channels, typename Sample>
class FilterFloor {
public:
    FilterFloor(const ImageTileGrid3D& volume, const FloorOptions& chosen)
        : input(volume), options(chosen), layout(tileLayoutOf(volume)),
          bandRows(bandRowsIn(options.bandRows, layout.rows)), bands((layout.rows + bandRows - 1) / bandRows),
          xyKernel(gaussianKernel(options.xySigma)), zKernel(gaussianKernel(options.zSigma)),
          zRadius(std::min(gaussianRadius(options.zSigma), layout.depth - 1)),
          blockSamples(static_cast<std::size_t>(layout.blockWidth) * layout.blockHeight * Channels),
          group(groupSlices(layout, blockSamples * sizeof(Sample), options.threads, zRadius)),
          slots(std::min(group + 2 * zRadius, layout.depth)),
          arena(blockSamples * sizeof(Sample),
                static_cast<int>(static_cast<long long>(layout.depth + slots) * layout.rows * layout.columns +
                                 static_cast<long long>(options.threads) * (bandRows + 4) + 1))
    {
        checkInSliceBlockSize(xyKernel.radius, layout);
        standIn = newBlock();
        const std::size_t tiles = static_cast<std::size_t>(layout.rows) * layout.columns;
        inputBlocks.resize(static_cast<std::size_t>(layout.depth) * tiles);
        for (Sample*& block : inputBlocks)
            block = newBlock();
        filteredBlocks.resize(static_cast<std::size_t>(slots) * tiles);
        for (Sample*& block : filteredBlocks)
            block = newBlock();
        // The column sets: entry e of band `band` holds tile row
        // band * bandRows - 1 + e, the stand-in where that row is not in
        // the grid (the kernels do not read it).
        inputSets.resize(static_cast<std::size_t>(layout.depth) * bands * layout.columns * entries());
        for (int z = 0; z < layout.depth; ++z)
            for (int band = 0; band < bands; ++band)
                for (int column = 0; column < layout.columns; ++column)
                    for (int e = 0; e < entries(); ++e) {
                        const int row = tileRowOfEntry(band, bandRows, e);
                        const bool inGrid = row >= 0 && row < layout.rows;
                        inputSets[setIndex(z, band, column) + static_cast<std::size_t>(e)] =
                            inGrid ? inputBlock(z, row, column) : standIn;
                    }
        xySets.resize(static_cast<std::size_t>(slots) * bands * layout.columns * bandRows);
        for (int slot = 0; slot < slots; ++slot)
            for (int band = 0; band < bands; ++band)
                for (int column = 0; column < layout.columns; ++column)
                    for (int k = 0; k < bandRows; ++k) {
                        const int row = band * bandRows + k;
                        xySets[xySetIndex(slot, band, column) + static_cast<std::size_t>(k)] =
                            row < layout.rows ? filteredBlock(slot, row, column) : standIn;
                    }
        workers.resize(static_cast<std::size_t>(options.threads));
        for (FloorWorker<Sample>& worker : workers) {
            for (int e = 0; e < entries(); ++e)
                worker.xBlocks.push_back(newBlock());
            worker.window.output = newBlock();
            worker.expected = newBlock();
            worker.window.reserve(zRadius);
        }
    }

    // Decodes every tile into its block, and touches every other block, so
    // that no first touch of memory falls inside the clock.
    void prepare()
    {
        const long long tiles = static_cast<long long>(layout.depth) * layout.rows * layout.columns;
#pragma omp parallel for schedule(dynamic, 1) num_threads(options.threads)
        for (long long i = 0; i < tiles; ++i) {
            const int z = static_cast<int>(i / (static_cast<long long>(layout.rows) * layout.columns));
            const int row = static_cast<int>(i / layout.columns % layout.rows);
            const int column = static_cast<int>(i % layout.columns);
            input.slices[static_cast<std::size_t>(z)].copyTile(inputBlock(z, row, column), column, row,
                                                               Channels == 1);
        }
        const long long filtered = static_cast<long long>(filteredBlocks.size());
#pragma omp parallel for schedule(static) num_threads(options.threads)
        for (long long i = 0; i < filtered; ++i)
            std::memset(filteredBlocks[static_cast<std::size_t>(i)], 0, blockSamples * sizeof(Sample));
        for (FloorWorker<Sample>& worker : workers) {
            for (Sample* block : worker.xBlocks)
                std::memset(block, 0, blockSamples * sizeof(Sample));
            std::memset(worker.window.output, 0, blockSamples * sizeof(Sample));
        }
    }

    // The run's output tiles to compare with.
    void checkAgainst(const ImageTileGrid3D& volume) { expected = &volume; }

    // Both filters over the whole volume; returns whether every output block
    // equals the run's (true without --check).
    bool run()
    {
        int averaged = 0;  // the output slices before it are averaged
        for (int first = 0; first < layout.depth; first += group) {
            const int end = std::min(first + group, layout.depth);
            auto start = std::chrono::steady_clock::now();
            filterSlices(first, end);
            inSliceSeconds += secondsSince(start);
            // Output slice z needs the slices up to z + r.
            const int last = end == layout.depth ? layout.depth - 1 : end - 1 - zRadius;
            if (last < averaged)
                continue;
            start = std::chrono::steady_clock::now();
            averageSlices(averaged, last + 1);
            crossSliceSeconds += secondsSince(start);
            averaged = last + 1;
        }
        return differing == 0;
    }

    double inSliceSeconds = 0.0, crossSliceSeconds = 0.0;
    std::atomic<long long> differing{0};
    std::atomic<long long> compared{0};
    std::atomic<long long> firstDiffering{-1};  // z * rows * columns + row * columns + column

private:
    int entries() const { return bandRows + 2; }

    Sample* newBlock()
    {
        return takeBlock<Sample>(arena, [&] {
            std::fprintf(stderr, "no memory for the blocks of %d x %d\n", layout.blockWidth, layout.blockHeight);
            std::exit(1);
        });
    }

    Sample* inputBlock(int z, int row, int column) const
    {
        return inputBlocks[(static_cast<std::size_t>(z) * layout.rows + row) * layout.columns + column];
    }
    Sample* filteredBlock(int slot, int row, int column) const
    {
        return filteredBlocks[(static_cast<std::size_t>(slot) * layout.rows + row) * layout.columns + column];
    }
    std::size_t setIndex(int z, int band, int column) const
    {
        return ((static_cast<std::size_t>(z) * bands + band) * layout.columns + column) * entries();
    }
    std::size_t xySetIndex(int slot, int band, int column) const
    {
        return ((static_cast<std::size_t>(slot) * bands + band) * layout.columns + column) * bandRows;
    }

    // The in-slice filter of slices first .. end-1 into their ring slots,
    // band column by band column side by side.
    void filterSlices(int first, int end)
    {
        const long long perSlice = static_cast<long long>(bands) * layout.columns;
        const long long items = (end - first) * perSlice;
#pragma omp parallel for schedule(dynamic, 1) num_threads(options.threads)
        for (long long i = 0; i < items; ++i) {
            const int z = first + static_cast<int>(i / perSlice);
            const int band = static_cast<int>(i % perSlice / layout.columns);
            const int column = static_cast<int>(i % layout.columns);
            // A neighbour beyond the grid is never read; the own set stands in.
            Sample* const* const columns[3] = {
                &inputSets[setIndex(z, band, column > 0 ? column - 1 : column)],
                &inputSets[setIndex(z, band, column)],
                &inputSets[setIndex(z, band, column + 1 < layout.columns ? column + 1 : column)]};
            FloorWorker<Sample>& worker = workers[static_cast<std::size_t>(omp_get_thread_num())];
            filterBandColumn<Channels>(layout, xyKernel, band, bandRows, column, columns,
                                       &xySets[xySetIndex(z % slots, band, column)], worker.xBlocks.data(),
                                       worker.scratch, [](int, int, int, int) {});
        }
    }

    // The cross-slice averages of output slices first .. end-1, tile by tile
    // side by side, through the passes' own window average (the window's
    // slices that lie in the volume, the weights of the whole kernel).
    void averageSlices(int first, int end)
    {
        const long long perSlice = static_cast<long long>(layout.rows) * layout.columns;
        const long long items = (end - first) * perSlice;
#pragma omp parallel for schedule(dynamic, 1) num_threads(options.threads)
        for (long long i = 0; i < items; ++i) {
            const int z = first + static_cast<int>(i / perSlice);
            const int row = static_cast<int>(i % perSlice / layout.columns);
            const int column = static_cast<int>(i % layout.columns);
            FloorWorker<Sample>& worker = workers[static_cast<std::size_t>(omp_get_thread_num())];
            averageTileWindow<Channels>(
                z, zRadius, zKernel, layout, options.window,
                [&](int slice) -> const Sample* { return filteredBlock(slice % slots, row, column); }, worker.window);
            if (expected)
                compareTile(z, row, column, worker);
        }
    }

    // The averaged block against the run's tile, over the tile's pixels.
    void compareTile(int z, int row, int column, FloorWorker<Sample>& worker)
    {
        expected->slices[static_cast<std::size_t>(z)].copyTile(worker.expected, column, row, Channels == 1);
        const std::size_t rowSamples = static_cast<std::size_t>(layout.tileWidth(column)) * Channels;
        const std::size_t pitch = static_cast<std::size_t>(layout.blockWidth) * Channels;
        bool equal = true;
        for (int y = 0; y < layout.tileHeight(row) && equal; ++y)
            equal = std::memcmp(worker.window.output + y * pitch, worker.expected + y * pitch,
                                rowSamples * sizeof(Sample)) == 0;
        ++compared;
        if (equal)
            return;
        ++differing;
        const long long place = (static_cast<long long>(z) * layout.rows + row) * layout.columns + column;
        long long seen = firstDiffering.load();
        while ((seen < 0 || place < seen) && !firstDiffering.compare_exchange_weak(seen, place)) {
        }
    }

    const ImageTileGrid3D& input;
    const FloorOptions& options;
    const TileLayout layout;
    const int bandRows, bands;
    const GaussianKernel xyKernel, zKernel;
    const int zRadius;
    const std::size_t blockSamples;
    const int group;  // slices filtered side by side
    const int slots;  // slices of the ring of in-slice results (each slice its own when it holds them all)
    BlockArena arena;
    Sample* standIn = nullptr;
    std::vector<Sample*> inputBlocks;     // slice z, tile row, tile column
    std::vector<Sample*> filteredBlocks;  // ring slot, tile row, tile column
    std::vector<Sample*> inputSets;       // slice, band, column: entries() blocks
    std::vector<Sample*> xySets;          // ring slot, band, column: bandRows blocks
    std::vector<FloorWorker<Sample>> workers;
    const ImageTileGrid3D* expected = nullptr;
};

template <int Channels, typename Sample>
int runFloor(const ImageTileGrid3D& volume, const FloorOptions& options)
{
    FilterFloor<Channels, Sample> floor(volume, options);
    floor.prepare();
    ImageTileGrid3D expected;
    if (!options.check.empty()) {
        const TileLayout layout = tileLayoutOf(volume);
        loadVolume(options.check, options.threads, expected, layout.blockWidth, layout.blockHeight);
        const TileLayout theirs = tileLayoutOf(expected);
        if (expected.sampleBits != volume.sampleBits || theirs.depth != layout.depth ||
            theirs.width != layout.width || theirs.height != layout.height ||
            theirs.blockWidth != layout.blockWidth || theirs.blockHeight != layout.blockHeight) {
            std::fprintf(stderr, "%s: not the layout and depth of %s\n", options.check.c_str(),
                         options.input.c_str());
            return 2;
        }
        floor.checkAgainst(expected);
    }
    const bool equal = floor.run();
    std::printf("filter floor: in-slice %.4f s, cross-slice %.4f s, total %.4f s\n", floor.inSliceSeconds,
                floor.crossSliceSeconds, floor.inSliceSeconds + floor.crossSliceSeconds);
    if (options.check.empty())
        return 0;
    if (equal) {
        std::printf("check: all %lld output tiles equal those of %s\n", floor.compared.load(), options.check.c_str());
        return 0;
    }
    const TileLayout layout = tileLayoutOf(volume);
    const long long place = floor.firstDiffering.load();
    const long long tiles = static_cast<long long>(layout.rows) * layout.columns;
    std::printf("check: %lld of %lld output tiles differ from those of %s, the first at z %lld, y %lld, x %lld\n",
                floor.differing.load(), floor.compared.load(), options.check.c_str(), place / tiles,
                place % tiles / layout.columns, place % layout.columns);
    return 1;
}

template <typename Sample>
int runAtDepth(const ImageTileGrid3D& volume, const FloorOptions& options)
{
    const bool gray = options.channels != 0 ? options.channels == 1 : volume.gray;
    return gray ? runFloor<1, Sample>(volume, options) : runFloor<3, Sample>(volume, options);
}

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s --in <volume.txt | x.zarr> --xySigma S --zSigma S --threads N [--channels 1|3] "
                 "[--xyBlocks N] [--zReject Z] [--noBlack] [--check <output volume>]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    FloorOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool valued = i + 1 < argc;
        if (word == "--noBlack")
            options.window.noBlack = true;
        else if (word == "--in" && valued)
            options.input = argv[++i];
        else if (word == "--check" && valued)
            options.check = argv[++i];
        else if (word == "--xySigma" && valued)
            options.xySigma = std::strtof(argv[++i], nullptr);
        else if (word == "--zSigma" && valued)
            options.zSigma = std::strtof(argv[++i], nullptr);
        else if (word == "--zReject" && valued) {
            options.window.zReject = std::strtof(argv[++i], nullptr);
            options.window.reject = options.window.zReject > 0.0f;
            if (!options.window.reject)
                options.window.zReject = 0.0f;
        }
        else if (word == "--threads" && valued)
            options.threads = std::atoi(argv[++i]);
        else if (word == "--channels" && valued)
            options.channels = std::atoi(argv[++i]);
        else if (word == "--xyBlocks" && valued)
            options.bandRows = std::max(1, std::atoi(argv[++i]));
        else
            return usage(argv[0]);
    }
    if (options.input.empty() || (options.channels != 0 && options.channels != 1 && options.channels != 3) ||
        !(options.xySigma >= 0.0f) || !(options.zSigma >= 0.0f))
        return usage(argv[0]);
    if (options.threads < 1)
        options.threads = omp_get_num_procs();

    ImageTileGrid3D volume;
    loadVolume(options.input, options.threads, volume);
    if (volume.depth < 1 || volume.slices.empty())
        return usage(argv[0]);
    if (volume.sampleBits == 32)
        return runAtDepth<float>(volume, options);
    return volume.sampleBits == 16 ? runAtDepth<std::uint16_t>(volume, options)
                                   : runAtDepth<std::uint8_t>(volume, options);
}
