// The codec floor of a run: exactly the tile I/O that tilesmooth does on a
// volume, with no filtering. Every input tile is decoded, written as a
// scratch tile, decoded again and written as an output tile, in the format of
// the given extension (LZW TIFF by default), on the given number of threads.
// A whole run can never be faster than this.
//
// Like a run, it reads the description, removes its scratch tiles at the end
// and leaves its output tiles (in codecfloor-<pid>/, for the caller to
// remove), so that timing the whole process compares like with like. It also
// prints the time of the tile loop alone.
//
//   tilesmooth_codecfloor <description> <threads> [--color] [--ext tiff]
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

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s <description> <threads> [--color] [--ext tiff]\n", argv[0]);
        return 2;
    }
    const std::string descriptionPath = argv[1];
    const int threads = std::atoi(argv[2]);
    bool color = false;
    std::string extension = "tiff";
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--color")
            color = true;
        else if (word == "--ext" && i + 1 < argc)
            extension = argv[++i];
    }

    keepTileBuffersInHeap();  // as tilesmooth does
    ImageTileGrid3D volume;
    volume.read(descriptionPath);
    std::vector<std::string> names;
    for (const ImageTileGrid2D& layer : volume.layers)
        names.insert(names.end(), layer.tileNames.begin(), layer.tileNames.end());

    const std::string scratchDirectory = "codecfloor-" + std::to_string(getpid());
    if (mkdir(scratchDirectory.c_str(), 0777) != 0) {
        std::perror(scratchDirectory.c_str());
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    const long long count = static_cast<long long>(names.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads > 0 ? threads : omp_get_num_procs())
    for (long long i = 0; i < count; ++i) {
        const std::string scratch = scratchDirectory + "/s" + std::to_string(i) + "." + extension;
        const std::string output = scratchDirectory + "/o" + std::to_string(i) + "." + extension;
        int width = 0, height = 0;
        PixelBuffer pixels = color ? readImageColor(names[i], width, height) : readImageGray(names[i], width, height);
        if (color)
            writeImageColor(scratch, pixels.get(), width, height);
        else
            writeImageGray(scratch, pixels.get(), width, height);
        pixels = color ? readImageColor(scratch, width, height) : readImageGray(scratch, width, height);
        if (color)
            writeImageColor(output, pixels.get(), width, height);
        else
            writeImageGray(output, pixels.get(), width, height);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // As a run removes its scratch tiles: side by side.
#pragma omp parallel for schedule(static) num_threads(threads > 0 ? threads : omp_get_num_procs())
    for (long long i = 0; i < count; ++i)
        std::remove((scratchDirectory + "/s" + std::to_string(i) + "." + extension).c_str());
    std::printf("codec floor: %lld tiles, %d threads, %.3f s\n", count,
                threads > 0 ? threads : omp_get_num_procs(), seconds);
    return 0;
}
