// The codec floor of a run: exactly the tile I/O that tilesmooth does on a
// volume, with no filtering. Every input tile is decoded, written as a
// scratch tile, decoded again and written as an output tile, in the format of
// the given extension (LZW TIFF by default), on the given number of threads:
// the floor of the two-pass path. With --direct, the floor of the job itself
// and of the one-pass path: every input tile is decoded once and every output
// tile encoded once, with no scratch tile.
//
// Like a run, it reads the description, removes its scratch tiles at the end
// and leaves its output tiles (in codecfloor-<pid>/, for the caller to
// remove), so that timing the whole process compares like with like. It also
// prints the time of the tile loop alone.
//
// The cost of encoding and decoding depends on the pixels: smoothed tiles
// compress differently from the raw ones. With --like, the scratch and output
// tiles get the pixels of an earlier run's scratch and output tiles (given by
// two descriptions in the order of the input's), so that the loop encodes and
// decodes exactly the bytes a run does. Those pixels are decoded before the
// loop (the time that takes is printed as "preload") and returned at exit,
// so with --like only the tile loop's time compares with a run's.
//
// With --direct, --like takes the output description alone: the
// pixel-matched floor of a run, every input tile decoded once and the
// pixels the run wrote encoded once, each tile in memory and written whole
// as the run writes it.
//
// --compression picks the TIFF codec of the tiles written, as the tool's
// option does (LZW by default).
//
// Tiles are read and written with the samples of the volume's depth (8 or 16
// bits), as a run does.
//
//   tilesmooth_codecfloor <description> <threads> [--color] [--ext tiff] [--compression lzw]
//                         [--like <scratch description> <output description>]
//   tilesmooth_codecfloor <description> <threads> --direct [--color] [--ext tiff] [--compression lzw]
//                         [--like <output description>]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <omp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "grid/tilegrid.h"
#include "imageio/imageio.h"

namespace {

// The names of a description's tiles, slice-major, and their sample depth.
std::vector<std::string> tileNamesOf(const std::string& descriptionPath, int* sampleBits = nullptr)
{
    ImageTileGrid3D volume;
    volume.read(descriptionPath);
    std::vector<std::string> names;
    for (const ImageTileGrid2D& slice : volume.slices)
        names.insert(names.end(), slice.tileNames.begin(), slice.tileNames.end());
    if (sampleBits)
        *sampleBits = volume.sampleBits;
    return names;
}

template <typename Sample>
struct Tile {
    SampleBuffer<Sample> pixels;
    int width = 0, height = 0;
};

template <typename Sample>
SampleBuffer<Sample> readTile(const std::string& name, bool color, int& width, int& height)
{
    return readImageSamples<Sample>(name, !color, width, height);
}

template <typename Sample>
void writeTile(const std::string& name, bool color, const Sample* pixels, int width, int height)
{
    if (color)
        writeImageColor(name, pixels, width, height);
    else
        writeImageGray(name, pixels, width, height);
}

// Writes the pixels of `like` when given, else the tile's own.
template <typename Sample>
void writeTileLike(const std::string& name, bool color, const Tile<Sample>* like, const SampleBuffer<Sample>& pixels,
                   int width, int height)
{
    if (like)
        writeTile(name, color, like->pixels.get(), like->width, like->height);
    else
        writeTile(name, color, pixels.get(), width, height);
}

// The pixels of every tile of a description, decoded side by side.
template <typename Sample>
std::vector<Tile<Sample>> preload(const std::vector<std::string>& names, bool color, int threads)
{
    std::vector<Tile<Sample>> tiles(names.size());
    const long long count = static_cast<long long>(names.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (long long i = 0; i < count; ++i)
        tiles[i].pixels = readTile<Sample>(names[i], color, tiles[i].width, tiles[i].height);
    return tiles;
}

struct FloorJob {
    std::vector<std::string> names;
    int threads = 1;
    bool color = false, direct = false;
    std::string extension = "tiff";
    std::string likeScratch, likeOutput;
};

template <typename Sample>
int runFloor(const FloorJob& job)
{
    const std::vector<std::string>& names = job.names;
    const int threads = job.threads;
    const bool color = job.color, direct = job.direct;
    const std::string& extension = job.extension;
    std::vector<Tile<Sample>> scratchLike, outputLike;
    if (!job.likeOutput.empty()) {
        const auto preloadStart = std::chrono::steady_clock::now();
        if (!direct)
            scratchLike = preload<Sample>(tileNamesOf(job.likeScratch), color, threads);
        outputLike = preload<Sample>(tileNamesOf(job.likeOutput), color, threads);
        if ((!direct && scratchLike.size() != names.size()) || outputLike.size() != names.size()) {
            std::fprintf(stderr, "%s and %s must list as many tiles as the description\n", job.likeScratch.c_str(),
                         job.likeOutput.c_str());
            return 1;
        }
        std::printf("preload %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - preloadStart).count());
    }

    const std::string scratchDirectory = "codecfloor-" + std::to_string(getpid());
    if (mkdir(scratchDirectory.c_str(), 0777) != 0) {
        std::perror(scratchDirectory.c_str());
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    const long long count = static_cast<long long>(names.size());
    const bool like = !outputLike.empty();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (long long i = 0; i < count; ++i) {
        if (direct) {
            const std::string output = scratchDirectory + "/o" + std::to_string(i) + "." + extension;
            int width = 0, height = 0;
            SampleBuffer<Sample> pixels = readTile<Sample>(names[i], color, width, height);
            writeTileLike(output, color, like ? &outputLike[i] : nullptr, pixels, width, height);
            continue;
        }
        const std::string scratch = scratchDirectory + "/s" + std::to_string(i) + "." + extension;
        const std::string output = scratchDirectory + "/o" + std::to_string(i) + "." + extension;
        int width = 0, height = 0;
        SampleBuffer<Sample> pixels = readTile<Sample>(names[i], color, width, height);
        writeTileLike(scratch, color, like ? &scratchLike[i] : nullptr, pixels, width, height);
        pixels = readTile<Sample>(scratch, color, width, height);
        writeTileLike(output, color, like ? &outputLike[i] : nullptr, pixels, width, height);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // As a run removes its scratch tiles: side by side.
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long long i = 0; i < count; ++i)
        std::remove((scratchDirectory + "/s" + std::to_string(i) + "." + extension).c_str());
    std::printf("codec floor: %lld tiles, %d threads, %.3f s\n", count, threads, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "Usage: %s <description> <threads> [--color] [--ext tiff] [--compression lzw] "
                     "[--like <scratch description> <output description>]\n"
                     "       %s <description> <threads> --direct [--color] [--ext tiff] [--compression lzw] "
                     "[--like <output description>]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string descriptionPath = argv[1];
    const int requested = std::atoi(argv[2]);
    FloorJob job;
    job.threads = requested > 0 ? requested : omp_get_num_procs();
    for (int i = 3; i < argc; ++i)
        job.direct = job.direct || std::string(argv[i]) == "--direct";
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--color")
            job.color = true;
        else if (word == "--like" && job.direct && i + 1 < argc)
            job.likeOutput = argv[++i];
        else if (word == "--ext" && i + 1 < argc)
            job.extension = argv[++i];
        else if (word == "--compression" && i + 1 < argc) {
            TiffCompression compression = TiffCompression::lzw;
            if (!tiffCompressionNamed(argv[++i], compression)) {
                std::fprintf(stderr, "--compression: lzw, zstd, deflate or none, not %s\n", argv[i]);
                return 2;
            }
            setTiffCompression(compression);
        }
        else if (word == "--like" && i + 2 < argc) {
            job.likeScratch = argv[++i];
            job.likeOutput = argv[++i];
        }
    }

    keepTileBuffersInHeap();  // as tilesmooth does
    int sampleBits = 8;
    job.names = tileNamesOf(descriptionPath, &sampleBits);
    if (sampleBits == 32)
        return runFloor<float>(job);
    return sampleBits == 16 ? runFloor<std::uint16_t>(job) : runFloor<std::uint8_t>(job);
}
