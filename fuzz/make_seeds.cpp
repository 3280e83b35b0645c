// Writes a handful of valid inputs for each fuzz target into DIR/<target>/.
//   fuzz_make_seeds DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "imageio/imageio.h"

namespace {

void writeText(const std::string& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::vector<std::uint8_t> gradient(int width, int height, int channels)
{
    std::vector<std::uint8_t> pixels(size_t(width) * height * channels);
    // Values step by 7 modulo 251, so they stay within 0 to 250 and repeat only after 251 samples;
    // sample 36 gets 252 % 251 = 1.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return pixels;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // The result is ignored, so a directory that already exists is reused.
    mkdir(root.c_str(), 0777);
    for (const char* format : {"tiff", "jpg", "png"}) {
        const std::string directory = root + "/fuzz_" + format;
        mkdir(directory.c_str(), 0777);
        const std::vector<std::uint8_t> gray = gradient(13, 7, 1), color = gradient(13, 7, 3);
        writeImageGray(directory + "/gray." + format, gray.data(), 13, 7);
        writeImageColor(directory + "/color." + format, color.data(), 13, 7);
        writeImageGray(directory + "/one." + format, gray.data(), 1, 1);
        if (std::string(format) != "jpg") {
            std::vector<std::uint16_t> deep(color.size());
            // Multiplying by 257 puts the 8-bit value in both bytes and adding i varies the low
            // one. The largest possible sum, 250 * 257 + 272 = 64522, still fits 16 bits.
            for (size_t i = 0; i < deep.size(); ++i)
                deep[i] = static_cast<std::uint16_t>(color[i] * 257 + i);
            writeImageColor(directory + "/deep." + format, deep.data(), 13, 7);
        }
    }
    const std::string descriptions = root + "/fuzz_description";
    mkdir(descriptions.c_str(), 0777);
    writeText(descriptions + "/one", "width: 1\nheight: 1\ndepth: 1\na.tif\n");
    // The header reader takes fields in any order, indented, without a blank and with trailing
    // words; 2 x 1 x 2 tiles need these four names.
    writeText(descriptions + "/mixed", "depth: 2\n  width:2 tiles\nheight: 1\na.tif\nc.jpg\nb.png\nc.jpg\n");
    writeText(descriptions + "/rows", "width: 1\r\nheight: 2\r\ndepth: 1\r\na.tif\r\nd.tif\r\n");
    const std::string text = root + "/fuzz_text";
    mkdir(text.c_str(), 0777);
    // The explicit length carries the text past its embedded NULs. An octal escape ends after
    // three digits, so \0002 is a NUL and then the character 2.
    writeText(text + "/options", std::string("--in\0v.txt\0--xySigma\0002\0--verbose\0--bogus\0x", 40));
    writeText(text + "/paths", "a.b.PNG data.old/tile ./tiles/tile ... tile.jpg.");
    return 0;
}
