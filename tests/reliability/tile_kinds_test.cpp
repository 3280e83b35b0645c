// Tiles of every kind through the whole tool: damaged data ends the run with
// one error line naming the tile and no description; palette, min-is-white,
// turned and multi-page files are smoothed as a viewer shows them; kinds
// that are not decoded are refused while the grid is loaded. Every input
// stays as it was.
#include <ostream>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include "imageio/fixtures.h"
#include "imageio/imageio.h"
#include "reliability_support.h"

namespace {

// The string is built from a range and not from a C string, so zero bytes in the data are kept.
void writeBytes(const std::string& path, const Bytes& bytes) { writeFileText(path, std::string(bytes.begin(), bytes.end())); }

// Every file of `before` is still there with the same bytes.
void expectInputsUntouched(const std::map<std::string, std::string>& before, const std::string& directory)
{
    // Only the files of `before` are looked up. Output tiles that the run added do not count as a
    // difference, so this also serves runs that succeed.
    const auto after = snapshotFiles(directory);
    for (const auto& [name, bytes] : before) {
        const auto found = after.find(name);
        // Keeps a missing entry from being dereferenced. A fatal assertion leaves only this
        // helper, and the calling test goes on.
        ASSERT_TRUE(found != after.end()) << name << " is gone";
        // Compared inside EXPECT_TRUE, so a failure prints the file's name and not its binary
        // content.
        EXPECT_TRUE(found->second == bytes) << name << " was changed";
    }
}

// The names are listed in the order given. Callers pass columns x rows x slices of them, slice by
// slice and row by row with x running fastest. The file is in.txt, the name that the tests hand to
// --in.
void writeDescription(const std::string& directory, int columns, int rows, int slices,
                      const std::vector<std::string>& names)
{
    std::string text = "width: " + std::to_string(columns) + "\nheight: " + std::to_string(rows) +
                       "\ndepth: " + std::to_string(slices) + "\n";
    for (const std::string& name : names)
        text += name + "\n";
    writeFileText(directory + "/in.txt", text);
}

// ---- damaged JPEG data ----

// The offset of the first byte after the start-of-scan header.
size_t scanStart(const Bytes& jpeg)
{
    // The two bytes after the marker FF DA are the header's length, high byte first, which counts
    // themselves but not the marker. A marker at 600 followed by 00 08 gives 600 + 2 + 8 = 610.
    // The loop bound keeps both length bytes inside the data.
    for (size_t i = 0; i + 3 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            return i + 2 + jpeg[i + 2] * 256 + jpeg[i + 3];
    // Means that no marker was found. A scan that was found starts at 2 or later, so the two
    // cannot be confused.
    return 0;
}

struct DamageCase {
    const char* name;
    // Returns a damaged copy and leaves its argument as it was. Being a plain function pointer, it
    // takes only lambdas without captures.
    Bytes (*damage)(const Bytes& jpeg, size_t middleOfScan);
    // The line the JPEG library prints itself, without its newline; it has to come before the
    // tool's error line.
    std::string libraryMessage;
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedJpeg : public ::testing::TestWithParam<DamageCase> {};

// The header is whole, so the load sizes the tile; the pass that reads it
// must end the run instead of smoothing the gray that the library would put
// where the data is missing or garbled.
TEST_P(DamagedJpeg, EndsTheRunNamingTheTileAndWritesNoDescription)
{
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 2, 2, 1, 64, 48, "jpg");
    // The last of the four tiles in the description, so the run has sound tiles to work on as well
    // as the damaged one.
    const std::string damaged = directory.file("in_z1_y0_x1.jpg");
    const Bytes whole = readFileBytes(damaged);
    const size_t scan = scanStart(whole);
    // Without a scan offset the damage could fall in the header, and the test would then be about
    // a different failure.
    ASSERT_GT(scan, 0u);
    // The point halfway between the start of the scan and the end of the file: with a scan at 610
    // in a file of 1410 bytes, it is 1010. Everything before it, the header included, stays whole.
    writeBytes(damaged, GetParam().damage(whole, (scan + whole.size()) / 2));
    // Taken after the damage, so the damaged tile counts as an input that the run must leave
    // alone.
    const auto before = snapshotFiles(directory.path());

    const CommandResult result = runToolWithLimits(
        {"--in", "in.txt", "--out", "out.txt", "--xySigma", "1", "--zSigma", "1", "--header", "o", "--threads", "2"},
        directory.path(), ProcessLimits());
    EXPECT_EQ(result.exitStatus, 1);
    // An empty string means the form is right, and otherwise the reason is printed. The next check
    // then compares the whole text.
    EXPECT_EQ(checkOneErrorLine(result.standardError), "");
    EXPECT_EQ(result.standardError, GetParam().libraryMessage + "\n[ERROR] JPEG error occured (in_z1_y0_x1.jpg)\n");
    EXPECT_FALSE(fileExists(directory.file("out.txt")));
    expectInputsUntouched(before, directory.path());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedJpeg,
    ::testing::Values(
        DamageCase{"CutShort", [](const Bytes& jpeg, size_t middle) { return Bytes(jpeg.begin(), jpeg.begin() + middle); },
                   "Premature end of JPEG file"},
        DamageCase{"MarkerInTheScan",
                   [](const Bytes& jpeg, size_t middle) {
                       // Inserts a restart marker without removing anything, so the file grows by
                       // two bytes and keeps its proper end. The decoder meets the marker while it
                       // still expects coded data, which is what its message reports.
                       Bytes damaged = jpeg;
                       damaged.insert(damaged.begin() + middle, {0xFF, 0xD3});
                       return damaged;
                   },
                   "Corrupt JPEG data: premature end of data segment"}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

// ---- kinds read as a viewer shows them ----

struct KindCase {
    const char* name;
    const char* tile;
    // Writes the input tile to the path. The PNG cases pass lambdas that fix the `gray` argument
    // of writePalettePng.
    void (*write)(const std::string& path);
    int samples;        // of the output: 1 when the tile shows gray
    Bytes (*expected)(); // what a viewer shows, as many samples a pixel
    // A quarter turn exchanges them: the turned case expects 3 x 5 for a tile stored as 5 x 3.
    int width, height;  // as shown
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// The sides differ, so a tile that was turned, or not turned, by mistake already shows in its
// size.
constexpr int storedWidth = 5, storedHeight = 3;

Bytes storedIndices()
{
    Bytes indices;
    // Gives 0, 17, 34 and so on up to 14 * 17 = 238: fifteen different values that fit a byte, so
    // that a misplaced pixel is noticed.
    for (int i = 0; i < storedWidth * storedHeight; ++i)
        indices.push_back(static_cast<std::uint8_t>(i * 17));
    return indices;
}

// Palettes of 256 entries, 8-bit colours.
std::uint8_t grayEntry(int index) { return static_cast<std::uint8_t>(255 - index / 2); }
// Index 17 gives 17, 5 and 196. No entry has three equal channels, so this palette cannot pass for
// a gray one, and even index 255 stays within a byte with 255, 85 and 137.
Bytes colorEntry(int index)
{
    return {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index / 3), static_cast<std::uint8_t>(200 - index / 4)};
}

// The size must match the fifteen samples of storedIndices. Each writer changes only the
// properties that its kind is about.
TiffLayout storedTiff()
{
    TiffLayout layout;
    layout.width = storedWidth;
    layout.height = storedHeight;
    return layout;
}

void writeGrayPaletteTiff(const std::string& path)
{
    TiffLayout layout = storedTiff();
    layout.photometric = PHOTOMETRIC_PALETTE;
    // A TIFF colour map holds all reds, then all greens, then all blues, so the channel is the
    // outer loop. Its values have 16 bits, and multiplying by 257 repeats the byte in both halves:
    // entry 17 is 247, stored as 63479, or 0xF7F7. With three equal channels, the output is
    // expected to have one sample a pixel.
    for (int channel = 0; channel < 3; ++channel)
        for (int i = 0; i < 256; ++i)
            layout.colorMap.push_back(static_cast<std::uint16_t>(grayEntry(i) * 257));
    writeTiffFixture(path, layout, storedIndices());
}

void writeColorPaletteTiff(const std::string& path)
{
    TiffLayout layout = storedTiff();
    layout.photometric = PHOTOMETRIC_PALETTE;
    // Entry 17 is spread over positions 17, 273 and 529 of the map, as 17 * 257 = 4369, 5 * 257 =
    // 1285 and 196 * 257 = 50372.
    for (int channel = 0; channel < 3; ++channel)
        for (int i = 0; i < 256; ++i)
            layout.colorMap.push_back(static_cast<std::uint16_t>(colorEntry(i)[channel] * 257));
    writeTiffFixture(path, layout, storedIndices());
}

void writeMinIsWhiteTiff(const std::string& path)
{
    TiffLayout layout = storedTiff();
    // The samples are stored unchanged, but in this interpretation 0 is white, so the reader has
    // to invert them to arrive at what inverted() gives.
    layout.photometric = PHOTOMETRIC_MINISWHITE;
    writeTiffFixture(path, layout, storedIndices());
}

// Orientation 6: stored row 0 is the right-hand column, top to bottom.
void writeTurnedTiff(const std::string& path)
{
    TiffLayout layout = storedTiff();
    // Only the tag differs. The samples keep their stored 5 x 3 order, and turning them is left to
    // the reader.
    layout.orientation = ORIENTATION_RIGHTTOP;
    writeTiffFixture(path, layout, storedIndices());
}

void writePalettePng(const std::string& path, bool gray)
{
    PngLayout layout;
    layout.width = storedWidth;
    layout.height = storedHeight;
    layout.colorType = PNG_COLOR_TYPE_PALETTE;
    // Unlike the TIFF colour map, a PNG palette keeps the three bytes of an entry together, 768
    // bytes in all, and its colours have 8 bits, so nothing is scaled.
    for (int i = 0; i < 256; ++i) {
        // The parentheses make three copies of the gray value; braces would make a list of two
        // numbers, 3 and the value.
        const Bytes entry = gray ? Bytes(3, grayEntry(i)) : colorEntry(i);
        layout.palette.insert(layout.palette.end(), entry.begin(), entry.end());
    }
    writePngFixture(path, layout, storedIndices());
}

Bytes throughGrayEntries()
{
    Bytes shown;
    // Index 34 shows as 255 - 17 = 238. The entries fall as the indices rise, so indices passed on
    // without the palette lookup would not match.
    for (std::uint8_t index : storedIndices())
        shown.push_back(grayEntry(index));
    return shown;
}

Bytes throughColorEntries()
{
    Bytes shown;
    // Each index becomes three neighbouring samples, red, green and blue, which is the order in
    // which the test walks the pixels it reads back.
    for (std::uint8_t index : storedIndices()) {
        const Bytes entry = colorEntry(index);
        shown.insert(shown.end(), entry.begin(), entry.end());
    }
    return shown;
}

Bytes inverted()
{
    Bytes shown;
    // A stored 0 shows as 255 and a stored 17 as 238.
    for (std::uint8_t index : storedIndices())
        shown.push_back(static_cast<std::uint8_t>(255 - index));
    return shown;
}

// Turned a quarter clockwise: shown row y is stored column y, bottom row first.
Bytes turnedClockwise()
{
    const Bytes stored = storedIndices();
    Bytes shown;
    // The loops run over the shown size, 3 wide and 5 high. The top left pixel comes from stored
    // row 2, column 0, which is sample 10 with the value 170; the top right one is sample 0. The
    // stored top row thus becomes the right-hand column.
    for (int y = 0; y < storedWidth; ++y)
        for (int x = 0; x < storedHeight; ++x)
            shown.push_back(stored[size_t(storedHeight - 1 - x) * storedWidth + y]);
    return shown;
}

class ReadAsShown : public ::testing::TestWithParam<KindCase> {};

// Neither sigma smooths, so the output tile is the tile as read.
TEST_P(ReadAsShown, OutputIsTheTileAsAViewerShowsIt)
{
    const KindCase& c = GetParam();
    TempDir directory;
    c.write(directory.file(c.tile));
    writeDescription(directory.path(), 1, 1, 1, {c.tile});
    const auto before = snapshotFiles(directory.path());

    const CommandResult result = runToolWithLimits({"--in", "in.txt", "--out", "out.txt", "--header", "o"},
                                                   directory.path(), ProcessLimits());
    // Fatal, because without a finished run there is no output tile to open; the tool's own
    // message explains the failure.
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    // The output name is built from the --header value and the position, and ends in .tiff for the
    // PNG cases too.
    const std::string output = directory.file("o_z0_y0_x0.tiff");
    int width = 0, height = 0, samples = 0, bits = 0;
    readImageSize(output, width, height, samples, bits);
    // Only an expectation: the pixels are then read with the case's own sample count, so they are
    // still compared after a mismatch here.
    EXPECT_EQ(samples, c.samples) << "the run's channels";
    // Both sides are fatal checks, since the loop below indexes the pixels by the expected size
    // and could otherwise run past the buffer.
    ASSERT_EQ(width, c.width);
    ASSERT_EQ(height, c.height);
    const PixelBuffer pixels = c.samples == 1 ? readImageGray(output, width, height) : readImageColor(output, width, height);
    const Bytes expected = c.expected();
    for (size_t i = 0; i < expected.size(); ++i) {
        // `i` counts samples, not pixels. In a colour case of width 5, sample 17 is channel 2 of
        // pixel 5, reported as x 0, y 1.
        const size_t pixel = i / size_t(c.samples);
        ASSERT_EQ(pixels[i], expected[i]) << "x " << pixel % size_t(width) << " y " << pixel / size_t(width)
                                          << " channel " << i % size_t(c.samples);
    }
    expectInputsUntouched(before, directory.path());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadAsShown,
    ::testing::Values(
        KindCase{"GrayPaletteTiff", "tile.tif", writeGrayPaletteTiff, 1, throughGrayEntries, storedWidth, storedHeight},
        KindCase{"ColorPaletteTiff", "tile.tif", writeColorPaletteTiff, 3, throughColorEntries, storedWidth,
                 storedHeight},
        KindCase{"MinIsWhiteTiff", "tile.tif", writeMinIsWhiteTiff, 1, inverted, storedWidth, storedHeight},
        KindCase{"TurnedTiff", "tile.tif", writeTurnedTiff, 1, turnedClockwise, storedHeight, storedWidth},
        KindCase{"GrayPalettePng", "tile.png", [](const std::string& path) { writePalettePng(path, true); }, 1,
                 throughGrayEntries, storedWidth, storedHeight},
        KindCase{"ColorPalettePng", "tile.png", [](const std::string& path) { writePalettePng(path, false); }, 3,
                 throughColorEntries, storedWidth, storedHeight}),
    [](const ::testing::TestParamInfo<KindCase>& param) { return std::string(param.param.name); });

// ---- kinds that are refused ----

TEST(RefusedKinds, RefusedWhileLoadingNamingTheTile)
{
    const struct {
        int photometric;
        int samples;
        int bits;
        int sampleFormat;
        // The whole of standard error with its newline, so an additional line fails the case as
        // well.
        std::string message;
    } cases[] = {
        {PHOTOMETRIC_SEPARATED, 4, 8, 0,
         "[ERROR] TIFFReadColor: Unsupported photometric interpretation: 5 = separated (CMYK) (tiles/b.tif)\n"},
        {PHOTOMETRIC_CIELAB, 3, 8, 0,
         "[ERROR] TIFFReadColor: Unsupported photometric interpretation: 8 = CIE L*a*b* (tiles/b.tif)\n"},
        // Signed and floating-point samples that would otherwise be read as
        // unsigned integers (-1 as the largest value).
        {PHOTOMETRIC_MINISBLACK, 1, 8, SAMPLEFORMAT_INT,
         "[ERROR] TIFFReadColor: Unsupported sample format: 2 = signed integer with 8 bits per sample (tiles/b.tif)\n"},
        {PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_INT,
         "[ERROR] TIFFReadColor: Unsupported sample format: 2 = signed integer with 16 bits per sample "
         "(tiles/b.tif)\n"},
        {PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_IEEEFP,
         "[ERROR] TIFFReadColor: Unsupported sample format: 3 = floating point with 16 bits per sample "
         "(tiles/b.tif)\n"},
        {PHOTOMETRIC_MINISBLACK, 1, 64, SAMPLEFORMAT_IEEEFP,
         "[ERROR] TIFFReadColor: Unsupported sample format: 3 = floating point with 64 bits per sample "
         "(tiles/b.tif)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir directory;
        ASSERT_TRUE(std::filesystem::create_directory(directory.file("tiles")));
        TiffLayout layout = storedTiff();
        // The first tile keeps the plain layout, so the message has to name the second one, with
        // its path as the description gives it.
        writeTiffFixture(directory.file("tiles/a.tif"), layout, storedIndices());
        // The same layout object is changed for the second tile. The size of its data follows from
        // these fields: 15 pixels of 3 samples with 16 bits take 15 * 3 * 16 / 8 = 90 bytes.
        layout.samplesPerPixel = c.samples;
        layout.photometric = c.photometric;
        layout.bitsPerSample = c.bits;
        layout.sampleFormat = c.sampleFormat;
        // All samples -1 as signed integers.
        writeTiffFixture(directory.file("tiles/b.tif"), layout,
                         Bytes(size_t(storedWidth) * storedHeight * c.samples * c.bits / 8, 0xFF));
        writeDescription(directory.path(), 2, 1, 1, {"tiles/a.tif", "tiles/b.tif"});
        // Taken after the test has written everything, so a difference at the end can only come
        // from the run.
        const auto before = snapshotFiles(directory.path());
        const CommandResult result = runToolWithLimits({"--in", "in.txt", "--out", "out.txt", "--header", "o"},
                                                       directory.path(), ProcessLimits());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, c.message);
        // Refused before any tile is written.
        EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
    }
}

// ---- tiled files ----

// A volume of tiled TIFF tiles is smoothed to the very bytes of the same
// volume in strips: TIFF tiles that do and do not divide the tile files, 8
// and 16 bits, gray and colour, LZW, Deflate and ZSTD inputs, on both paths.
TEST(TiledTiles, SmoothedByteForByteAsTheSamePixelsInStrips)
{
    const struct {
        const char* name;
        // All tile sides are multiples of 16, as the TIFF format requires.
        int bits, samples, tileSide, tileLength, compression;
    } cases[] = {
        {"gray 8-bit LZW, 16 x 16 dividing", 8, 1, 16, 16, COMPRESSION_LZW},
        {"gray 8-bit Deflate, 32 x 16 not dividing", 8, 1, 32, 16, COMPRESSION_ADOBE_DEFLATE},
        {"rgb 8-bit ZSTD, 16 x 48 not dividing", 8, 3, 16, 48, COMPRESSION_ZSTD},
        {"gray 16-bit ZSTD, 16 x 16", 16, 1, 16, 16, COMPRESSION_ZSTD},
        {"rgb 16-bit LZW, 48 x 32", 16, 3, 48, 32, COMPRESSION_LZW},
    };
    const int tileWidth = 48, tileHeight = 40, columns = 2, rows = 2, slices = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file names are used in two directories, so the outputs and even the
        // descriptions can be compared directly.
        TempDir striped, tiled;
        std::vector<std::string> names;
        for (int z = 0; z < slices; ++z)
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < columns; ++x) {
                    // The last column and row are smaller.
                    const int w = x + 1 < columns ? tileWidth : tileWidth - 13;
                    // The heights are 40 and 33, and the widths 48 and 35. An edge tile thus fills
                    // its last TIFF tiles only in part: 35 pixels need three tiles of 16, which
                    // cover 48.
                    const int h = y + 1 < rows ? tileHeight : tileHeight - 7;
                    const std::string name = "in_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                             std::to_string(x) + ".tif";
                    Bytes pixels = c.bits == 8 ? patternPixels(w, h, c.samples)
                                               : machineBytesOf(patternWords(w, h, c.samples));
                    // Shifts the pattern so that tiles differ: z 2, x 1, y 1 adds 74 + 11 + 5 =
                    // 90, and the last term adds 0 to 22 by position. It works on bytes, so the
                    // two halves of a 16-bit sample change separately.
                    for (size_t i = 0; i < pixels.size(); ++i)
                        pixels[i] = static_cast<std::uint8_t>(pixels[i] + 37 * z + 11 * x + 5 * y + (i * 7919) % 23);
                    TiffLayout layout;
                    layout.width = w;
                    layout.height = h;
                    layout.bitsPerSample = c.bits;
                    layout.samplesPerPixel = c.samples;
                    layout.photometric = c.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
                    layout.compression = c.compression;
                    // Must come before the tile size is set: this first file is the one in strips.
                    // The same layout and pixels are then written again as TIFF tiles.
                    writeTiffFixture(striped.file(name), layout, pixels);
                    layout.tileSide = c.tileSide;
                    layout.tileLength = c.tileLength;
                    writeTiffFixture(tiled.file(name), layout, pixels);
                    names.push_back(name);
                }
        writeDescription(striped.path(), columns, rows, slices, names);
        writeDescription(tiled.path(), columns, rows, slices, names);
        for (const char* budget : {"", "1"}) {
            SCOPED_TRACE(*budget ? "two passes" : "one pass");
            // The tool inherits the environment when it is started, so the variable has to be set
            // before both runs. Its scope is one round of the loop, so one budget does not reach
            // into the next.
            const ScopedEnvironmentVariable memory("TILESMOOTH_MEMORY_BUDGET", *budget ? budget : nullptr);
            const std::vector<std::string> arguments = {"--in", "in.txt", "--out", "out.txt", "--header", "o",
                                                        "--xySigma", "1.5", "--zSigma", "1", "--threads", "2"};
            const CommandResult fromStrips = runToolWithLimits(arguments, striped.path(), ProcessLimits());
            const CommandResult fromTiles = runToolWithLimits(arguments, tiled.path(), ProcessLimits());
            ASSERT_EQ(fromStrips.exitStatus, 0) << fromStrips.standardError;
            ASSERT_EQ(fromTiles.exitStatus, 0) << fromTiles.standardError;
            EXPECT_EQ(fromTiles.standardError, "");
            for (int z = 0; z < slices; ++z)
                for (int i = 0; i < columns * rows; ++i) {
                    // `i` runs through a slice row by row; with 2 columns, i = 3 is y 1, x 1.
                    const std::string name = "o_z" + std::to_string(z) + "_y" + std::to_string(i / columns) + "_x" +
                                             std::to_string(i % columns) + ".tiff";
                    // The output from strips is the reference, so it has to exist before its bytes
                    // can serve as the expected ones.
                    ASSERT_TRUE(fileExists(striped.file(name))) << name;
                    EXPECT_EQ(readFileBytes(tiled.file(name)), readFileBytes(striped.file(name))) << name;
                }
            EXPECT_EQ(readFileText(tiled.file("out.txt")), readFileText(striped.file("out.txt")));
        }
    }
}

// ---- multi-page files ----

// Slice z of columns x rows tiles of 8 x 6 pixels, some of them with a
// second page; their names, row-major.
std::vector<std::string> writeTiffSlices(const std::string& directory, int slices, int columns, int rows,
                                         const std::vector<std::string>& multiPage, bool allSinglePage)
{
    std::vector<std::string> names;
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                const std::string name =
                    "in_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + ".tif";
                Bytes pixels = patternPixels(8, 6, 1);
                // Each tile gets a shift of its own, 50 + 20 + 9 = 79 at z 1, y 1, x 1, so
                // exchanged tiles would change the output.
                for (std::uint8_t& sample : pixels)
                    sample = static_cast<std::uint8_t>(sample + 50 * z + 20 * y + 9 * x);
                TiffLayout layout;
                layout.width = 8;
                layout.height = 6;
                bool several = false;
                for (const std::string& m : multiPage)
                    several = several || m == name;
                // `allSinglePage` overrules the list, so the same arguments can also write the
                // reference volume, with equal names and pixels but one page in each file.
                layout.pages = several && !allSinglePage ? 2 : 1;
                writeTiffFixture(directory + "/" + name, layout, pixels);
                names.push_back(name);
            }
    return names;
}

// With several workers the tiles are sized ahead, in capture mode: the
// warning still comes once, for the first such tile in the serial order,
// and the first pages are smoothed as single-page files would be.
TEST(MultiPageTiles, OneWarningNamingTheFirstAndTheFirstPagesSmoothed)
{
    // In the order of the description the first of these is in_z0_y1_x0.tif, the one the warning
    // must name. The others, one in the same row and one in the next slice, must not bring a
    // second warning.
    const std::vector<std::string> multiPage = {"in_z0_y1_x0.tif", "in_z0_y1_x1.tif", "in_z1_y0_x0.tif"};
    TempDir single;
    writeDescription(single.path(), 2, 2, 2, writeTiffSlices(single.path(), 2, 2, 2, multiPage, true));
    const std::vector<std::string> arguments = {"--in", "in.txt", "--header", "o", "--xySigma", "1", "--zSigma", "1"};
    std::vector<std::string> withThreads = arguments;
    // The reference comes from a single worker. Both rounds below are compared with it, so the
    // test also shows that four workers give the same bytes as one.
    withThreads.insert(withThreads.end(), {"--threads", "1"});
    ASSERT_EQ(runToolWithLimits(withThreads, single.path(), ProcessLimits()).exitStatus, 0);

    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        TempDir directory;
        writeDescription(directory.path(), 2, 2, 2, writeTiffSlices(directory.path(), 2, 2, 2, multiPage, false));
        const auto before = snapshotFiles(directory.path());
        std::vector<std::string> run = arguments;
        run.insert(run.end(), {"--threads", threads});
        const CommandResult result = runToolWithLimits(run, directory.path(), ProcessLimits());
        EXPECT_EQ(result.exitStatus, 0);
        // The whole of standard error is compared, so a repeated warning fails the test, whichever
        // worker met its tile first.
        EXPECT_EQ(result.standardError, "[WARNING] Only the first image of a multi-page TIFF is read: in_z0_y1_x0.tif "
                                        "(further such tiles are not reported)\n");
        for (int z = 0; z < 2; ++z)
            for (int i = 0; i < 4; ++i) {
                const std::string name =
                    "o_z" + std::to_string(z) + "_y" + std::to_string(i / 2) + "_x" + std::to_string(i % 2) + ".tiff";
                EXPECT_EQ(readFileBytes(directory.file(name)), readFileBytes(single.file(name))) << name;
            }
        expectInputsUntouched(before, directory.path());
    }
}

// ---- memory ----

// A 278-byte PNG whose text chunk claims 1.2 GB: refused at the load with
// the library's read error, in a small address space, where allocating the
// claim would have failed and been reported ("out of memory").
TEST(HostilePng, ChunkClaimingGigabytesIsRefusedInASmallAddressSpace)
{
    TempDir directory;
    const Bytes pixel = {1, 2, 3};
    // A real PNG of one pixel supplies a signature and a header chunk with a correct checksum, so
    // the reader gets as far as the chunk that follows them.
    writeImageColor(directory.file("real.png"), pixel.data(), 1, 1);
    const Bytes real = readFileBytes(directory.file("real.png"));
    std::remove(directory.file("real.png").c_str());
    // The signature and the header chunk (33 bytes), then a chunk that never ends.
    Bytes hostile(real.begin(), real.begin() + 33);
    // The first four bytes are the chunk's length, high byte first: 0x47868C00 is 1200000000. The
    // type tEXt follows, then the keyword "k" with the zero byte that ends it.
    hostile.insert(hostile.end(), {0x47, 0x86, 0x8C, 0x00, 't', 'E', 'X', 't', 'k', 0});
    // The 33 + 10 = 43 bytes so far are filled up with 235 bytes of text, far fewer than the
    // length claims.
    hostile.resize(278, 'v');
    writeBytes(directory.file("hostile.png"), hostile);
    writeDescription(directory.path(), 1, 1, 1, {"hostile.png"});
    const auto before = snapshotFiles(directory.path());

    ProcessLimits limits;
    // 512 MiB is 536870912 bytes, less than half of the claim. AddressSanitizer reserves far more
    // address space than that for itself, so in such a build the limit stays unset.
    if (!sanitizedBuild())
        limits.addressSpaceBytes = 512ll << 20;
    const CommandResult result =
        runToolWithLimits({"--in", "in.txt", "--out", "out.txt", "--header", "o"}, directory.path(), limits);
    EXPECT_EQ(result.exitStatus, 1);
    // The library may print lines of its own first, so only the last line is compared with a fixed
    // text below.
    EXPECT_EQ(checkOneErrorLine(result.standardError), "");
    const std::string last = "[ERROR] PNG error occured: hostile.png\n";
    const std::string& err = result.standardError;
    // The size test comes first because the subtraction would wrap if the output were shorter than
    // the expected line.
    EXPECT_TRUE(err.size() >= last.size() && err.compare(err.size() - last.size(), last.size(), last) == 0) << err;
    // Searches all of the output, so a failed allocation is noticed even when the last line is the
    // expected one.
    EXPECT_EQ(err.find("out of memory"), std::string::npos) << err;
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
}

}  // namespace
