// Makes a volume of very many tiny tiles for the bookkeeping benchmark
// (bench/run-manytiles.sh): 2 x 2 gray tiles under columns x rows x slices
// names, as hard links to a few files (or real files with --copies), and
// its description DIR/in.txt. With --outputs, every output tile name of a
// run without --header (_z<z>_y<y>_x<x>.tiff) is there too, linked to other
// files, as on a rerun.
//
//   tilesmooth_manytiles --dir DIR --columns C --rows R [--slices D] [--copies] [--outputs]
//
// The input names are tiles/in_z<z>_y<y>_x<x>.tif, relative to DIR.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "imageio/imageio.h"

namespace {

[[noreturn]] void usage(const char* program)
{
    std::fprintf(stderr, "Usage: %s --dir DIR --columns C --rows R [--slices D] [--copies] [--outputs]\n", program);
    std::exit(2);
}

[[noreturn]] void failed(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s failed: %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(1);
}

const std::uint8_t pixels[4] = {10, 60, 110, 160};

// Names linked to a few files: a file system limits the links of one file
// (ext4: 65,000), so each file serves a fixed number of names.
class Linker {
public:
    Linker(std::string folder, std::string stem) : directory(std::move(folder)), fileStem(std::move(stem)) {}

    void add(const std::string& path)
    {
        constexpr long long linksPerFile = 50000;
        if (linked++ % linksPerFile == 0) {
            file = directory + "/" + fileStem + std::to_string(linked / linksPerFile) + ".tif";
            writeImageGray(file, pixels, 2, 2);
        }
        if (link(file.c_str(), path.c_str()) != 0 && errno != EEXIST)
            failed("link", path);
    }

private:
    std::string directory, fileStem, file;
    long long linked = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string directory;
    int columns = 0, rows = 0, slices = 1;
    bool copies = false, outputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--copies")
            copies = true;
        else if (word == "--outputs")
            outputs = true;
        else if (i + 1 < argc && word == "--dir")
            directory = argv[++i];
        else if (i + 1 < argc && word == "--columns")
            columns = std::atoi(argv[++i]);
        else if (i + 1 < argc && word == "--rows")
            rows = std::atoi(argv[++i]);
        else if (i + 1 < argc && word == "--slices")
            slices = std::atoi(argv[++i]);
        else
            usage(argv[0]);
    }
    if (directory.empty() || columns < 1 || rows < 1 || slices < 1)
        usage(argv[0]);

    const std::string tiles = directory + "/tiles";
    if (mkdir(tiles.c_str(), 0755) != 0 && errno != EEXIST)
        failed("mkdir", tiles);
    Linker inputs(tiles, "original"), earlierOutputs(tiles, "earlier");

    const std::string descriptionPath = directory + "/in.txt";
    std::FILE* description = std::fopen(descriptionPath.c_str(), "w");
    if (!description)
        failed("fopen", descriptionPath);
    std::fprintf(description, "width: %d\nheight: %d\ndepth: %d\n", columns, rows, slices);
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                const std::string position =
                    "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x);
                const std::string name = "tiles/in" + position + ".tif";
                if (copies)
                    writeImageGray(directory + "/" + name, pixels, 2, 2);
                else
                    inputs.add(directory + "/" + name);
                if (outputs)
                    earlierOutputs.add(directory + "/" + position + ".tiff");
                std::fprintf(description, "%s\n", name.c_str());
            }
    if (std::fclose(description) != 0)
        failed("fclose", descriptionPath);
    return 0;
}
