// The TIFF compression choice through the whole tool: every choice writes
// the codec it names, on the output and the scratch tiles of both paths,
// and its tiles read back as the samples of the default LZW run; a choice
// that the `--ext` format cannot hold, or a word that names none, is
// refused before any work; other programs open what is written, 16-bit gray
// PNG tiles too.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "support/testsupport.h"

namespace {

// 2 x 2 tiles a slice, the last column and row smaller, of noisy
// position-dependent samples; tiles of 70 rows, so that a strip of 64 rows
// does not divide them.
void makeVolume(const TempDir& directory, int slices, bool color, int bits)
{
    const int widths[2] = {40, 23}, heights[2] = {70, 9};
    std::string text = "width: 2\nheight: 2\ndepth: " + std::to_string(slices) + "\n";
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                const int w = widths[x], h = heights[y], c = color ? 3 : 1;
                const std::string name =
                    "in_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + ".tif";
                const auto value = [&](size_t i) { return (i * 37 + (i * i) % 101 + z * 11 + x * 5 + y * 3); };
                if (bits == 16) {
                    std::vector<std::uint16_t> pixels(size_t(w) * h * c);
                    for (size_t i = 0; i < pixels.size(); ++i)
                        pixels[i] = static_cast<std::uint16_t>(value(i) * 257 % 65536);
                    color ? writeImageColor(directory.file(name), pixels.data(), w, h)
                          : writeImageGray(directory.file(name), pixels.data(), w, h);
                } else {
                    std::vector<std::uint8_t> pixels(size_t(w) * h * c);
                    for (size_t i = 0; i < pixels.size(); ++i)
                        pixels[i] = static_cast<std::uint8_t>(value(i) % 256);
                    color ? writeImageColor(directory.file(name), pixels.data(), w, h)
                          : writeImageGray(directory.file(name), pixels.data(), w, h);
                }
                text += name + "\n";
            }
    writeFileText(directory.file("in.txt"), text);
}

struct WrittenTags {
    int compression = 0, predictor = 0, rowsPerStrip = 0, bits = 0;
};

WrittenTags tagsOf(const std::string& path)
{
    WrittenTags tags;
    // "c": the strips as written, not cut into pieces as the library does
    // for uncompressed ones.
    TIFF* tiff = TIFFOpen(path.c_str(), "rc");
    if (!tiff)
        return tags;
    std::uint16_t compression = 0, predictor = 0, bits = 0;
    std::uint32_t rows = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    // Uncompressed files have no predictor (the library does not even look).
    predictor = PREDICTOR_NONE;
    if (compression != COMPRESSION_NONE)
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFClose(tiff);
    return {compression, predictor, int(rows), bits};
}

// The tile's samples as the tool's readers give them, at the depth of the file.
std::vector<std::uint16_t> samplesOf(const std::string& path, bool color, int bits)
{
    int width = 0, height = 0;
    std::vector<std::uint16_t> samples;
    if (bits == 16) {
        const SampleBuffer<std::uint16_t> pixels = readImageSamples<std::uint16_t>(path, !color, width, height);
        samples.assign(pixels.get(), pixels.get() + size_t(width) * height * (color ? 3 : 1));
    } else {
        const PixelBuffer pixels = readImageSamples<std::uint8_t>(path, !color, width, height);
        samples.assign(pixels.get(), pixels.get() + size_t(width) * height * (color ? 3 : 1));
    }
    return samples;
}

std::vector<std::string> tileNames(const std::string& header, int slices)
{
    std::vector<std::string> names;
    for (int z = 0; z < slices; ++z)
        for (int i = 0; i < 4; ++i)
            names.push_back(header + "_z" + std::to_string(z) + "_y" + std::to_string(i / 2) + "_x" +
                            std::to_string(i % 2) + ".tiff");
    return names;
}

// Each choice's tiles, output and scratch, on both paths, at both depths,
// gray and colour: the tags it names and the samples of the LZW run.
TEST(Compression, EveryChoiceWritesItsCodecAndTheSamplesOfTheDefault)
{
    const struct {
        const char* name;
        int compression, predictor8, predictor16, rowsPerStrip;  // rows 0: the whole tile
    } choices[] = {
        {"lzw", COMPRESSION_LZW, PREDICTOR_NONE, PREDICTOR_NONE, 1},
        {"zstd", COMPRESSION_ZSTD, PREDICTOR_NONE, PREDICTOR_HORIZONTAL, 0},
        {"deflate", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, PREDICTOR_HORIZONTAL, 64},
        {"none", COMPRESSION_NONE, PREDICTOR_NONE, PREDICTOR_NONE, 64},
    };
    const int slices = 3;
    for (const bool color : {false, true})
        for (const int bits : {8, 16})
            for (const char* budget : {"", "1"}) {
                SCOPED_TRACE(std::string(color ? "colour " : "gray ") + std::to_string(bits) + " bits, " +
                             (*budget ? "two passes" : "one pass"));
                TempDir directory;
                makeVolume(directory, slices, color, bits);
                const ScopedEnvironmentVariable memory("TILESMOOTH_MEMORY_BUDGET", *budget ? budget : nullptr);
                const std::vector<std::string> common = {"--in", "in.txt", "--xySigma", "1.2", "--zSigma", "0.8",
                                                         "--noCleanUp", "--threads", "2"};
                // The default run, without the option.
                std::vector<std::string> arguments = common;
                arguments.insert(arguments.end(), {"--header", "default", "--scratchHeader", "default"});
                const CommandResult plain = runTilesmoothBinary(arguments, directory.path());
                ASSERT_EQ(plain.exitStatus, 0) << plain.standardError;
                for (const auto& choice : choices) {
                    SCOPED_TRACE(choice.name);
                    arguments = common;
                    arguments.insert(arguments.end(), {"--header", choice.name, "--scratchHeader", choice.name,
                                                       "--compression", choice.name});
                    const CommandResult result = runTilesmoothBinary(arguments, directory.path());
                    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
                    EXPECT_EQ(result.standardError, "");
                    const std::vector<std::string> defaults = tileNames("default", slices);
                    const std::vector<std::string> outputs = tileNames(choice.name, slices);
                    std::vector<std::string> scratches = tileNames(std::string(choice.name) + "_xyscratch", slices);
                    const std::vector<std::string> defaultScratches = tileNames("default_xyscratch", slices);
                    for (size_t t = 0; t < outputs.size(); ++t) {
                        for (const auto& [written, reference] :
                             {std::pair{outputs[t], defaults[t]}, std::pair{scratches[t], defaultScratches[t]}}) {
                            SCOPED_TRACE(written);
                            const std::string path = directory.file(written);
                            const WrittenTags tags = tagsOf(path);
                            const int height = t % 4 < 2 ? 70 : 9;
                            EXPECT_EQ(tags.compression, choice.compression);
                            EXPECT_EQ(tags.predictor, bits == 16 ? choice.predictor16 : choice.predictor8);
                            EXPECT_EQ(tags.rowsPerStrip, std::min(choice.rowsPerStrip ? choice.rowsPerStrip : height,
                                                                  height));
                            EXPECT_EQ(tags.bits, bits);
                            EXPECT_EQ(firstSampleDifference(samplesOf(path, color, bits),
                                                            samplesOf(directory.file(reference), color, bits)),
                                      "");
                            if (std::string(choice.name) == "lzw") {
                                EXPECT_EQ(readFileBytes(path), readFileBytes(directory.file(reference)))
                                    << "the default's very bytes";
                            }
                        }
                    }
                }
            }
}

// A choice that tiles of the `--ext` format cannot hold, or a word that
// names no choice: one line, before any tile is read or written.
TEST(Compression, ChoicesThatCannotBeHeldAreRefusedBeforeAnyWork)
{
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--ext", "png", "--compression", "zstd"},
         "[ERROR] --compression zstd: PNG tiles cannot hold it; it is for TIFF tiles (--ext tif or tiff)\n"},
        {{"--compression", "lzw", "--ext", "jpg"},
         "[ERROR] --compression lzw: JPEG tiles cannot hold it; it is for TIFF tiles (--ext tif or tiff)\n"},
        {{"--compression", "lz4"}, "[ERROR] --compression must be lzw, zstd, deflate or none: \"lz4\"\n"},
        {{"--compression", "ZSTD"}, "[ERROR] --compression must be lzw, zstd, deflate or none: \"ZSTD\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir directory;
        makeVolume(directory, 2, false, 8);
        expectRefusedBeforeAnyWork(directory.path(), c.arguments, c.error);
    }
}

// What the tool writes, other readers read as the same samples: tifffile
// (without extra codec packages: Deflate and uncompressed) and Pillow
// (through libtiff: every choice, but not 16-bit colour, which it cannot
// hold), 8 and 16 bits, gray and colour.
TEST(Compression, OtherReadersOpenTheTiles)
{
    const std::string python = "/usr/bin/python3";
    if (runShell(python + " -c 'import numpy, tifffile, PIL'").exitStatus != 0)
        GTEST_SKIP() << "needs " << python << " with numpy, tifffile and Pillow (python3-tifffile, python3-pil)";
    for (const bool color : {false, true})
        for (const int bits : {8, 16}) {
            SCOPED_TRACE(std::string(color ? "colour " : "gray ") + std::to_string(bits) + " bits");
            TempDir directory;
            makeVolume(directory, 1, color, bits);
            for (const char* choice : {"lzw", "zstd", "deflate", "none"}) {
                const CommandResult result = runTilesmoothBinary(
                    {"--in", "in.txt", "--xySigma", "1", "--header", choice, "--compression", choice},
                    directory.path());
                ASSERT_EQ(result.exitStatus, 0) << result.standardError;
                // The samples as the tool reads them, for the script to compare with.
                for (const std::string& name : tileNames(choice, 1)) {
                    const std::vector<std::uint16_t> samples = samplesOf(directory.file(name), color, bits);
                    std::string text;
                    for (const std::uint16_t sample : samples)
                        text += std::to_string(sample) + "\n";
                    writeFileText(directory.file(name + ".samples"), text);
                }
            }
            const std::string script = std::string("deep_colour = ") + (color && bits == 16 ? "True" : "False") + R"(
import sys, numpy, tifffile
from PIL import Image
bad = []
for choice in ['lzw', 'zstd', 'deflate', 'none']:
    for i in range(4):
        name = '%s_z0_y%d_x%d.tiff' % (choice, i // 2, i % 2)
        expected = numpy.loadtxt(name + '.samples', dtype=numpy.int64).ravel()
        readers = {} if deep_colour else {'Pillow': lambda: numpy.asarray(Image.open(name))}
        if choice in ('deflate', 'none'):
            readers['tifffile'] = lambda: tifffile.imread(name)
        for reader, read in readers.items():
            got = read().astype(numpy.int64).ravel()
            if got.shape != expected.shape or (got != expected).any():
                bad.append('%s: %s reads other samples' % (name, reader))
print('\n'.join(bad))
sys.exit(1 if bad else 0)
)";
            writeFileText(directory.file("check.py"), script);
            const CommandResult check = runShell(python + " check.py", directory.path());
            EXPECT_EQ(check.exitStatus, 0) << check.standardOutput << check.standardError;
        }
}

// A 16-bit gray run's PNG tiles are 16-bit gray files: Pillow reads them
// at 16 bits as the samples the tool reads back (16-bit RGB it would cut to
// 8 bits); a second run takes them as a gray 16-bit volume.
TEST(PngOutput, SixteenBitGrayTilesAreSixteenBitGrayForOtherReaders)
{
    TempDir directory;
    makeVolume(directory, 2, false, 16);
    const CommandResult result = runTilesmoothBinary(
        {"--in", "in.txt", "--out", "png.txt", "--xySigma", "1", "--zSigma", "0.7", "--header", "p", "--ext", "png"},
        directory.path());
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    std::string names;
    for (const std::string& tiff : tileNames("p", 2)) {
        const std::string name = tiff.substr(0, tiff.size() - 4) + "png";
        int width = 0, height = 0, samples = 0, bits = 0;
        readImageSize(directory.file(name), width, height, samples, bits);
        EXPECT_EQ(samples, 1) << name;
        EXPECT_EQ(bits, 16) << name;
        std::string text;
        for (const std::uint16_t sample : samplesOf(directory.file(name), false, 16))
            text += std::to_string(sample) + "\n";
        writeFileText(directory.file(name + ".samples"), text);
        names += "'" + name + "', ";
    }
    const CommandResult again = runTilesmoothBinary({"--in", "png.txt", "--header", "again"}, directory.path());
    ASSERT_EQ(again.exitStatus, 0) << again.standardError;
    int width = 0, height = 0, samples = 0, bits = 0;
    readImageSize(directory.file("again_z0_y0_x0.tiff"), width, height, samples, bits);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bits, 16);

    const std::string python = "/usr/bin/python3";
    if (runShell(python + " -c 'import numpy, PIL'").exitStatus != 0)
        GTEST_SKIP() << "needs " << python << " with numpy and Pillow (python3-pil)";
    writeFileText(directory.file("check.py"), "names = [" + names + R"(]
import sys, numpy
from PIL import Image
bad = []
for name in names:
    image = Image.open(name)
    got = numpy.asarray(image).astype(numpy.int64).ravel()
    expected = numpy.loadtxt(name + '.samples', dtype=numpy.int64).ravel()
    if image.mode not in ('I;16', 'I;16B', 'I') or got.shape != expected.shape or (got != expected).any():
        bad.append('%s: Pillow reads mode %s, other samples' % (name, image.mode))
print(chr(10).join(bad))
sys.exit(1 if bad else 0)
)");
    const CommandResult check = runShell(python + " check.py", directory.path());
    EXPECT_EQ(check.exitStatus, 0) << check.standardOutput << check.standardError;
}

}  // namespace
