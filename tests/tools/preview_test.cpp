// tilesmooth-preview against pictures laid out here from the volumes'
// pixels as its usage documents: one slice, two volumes side by side, the xz
// section, the scaling to a width, and colour when a volume is colour. Both
// companion programs' refusals: an --out that is an input, absurd sizes,
// links at the names they write; their --help and --version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "imageio/imageio.h"
#include "support/testsupport.h"

namespace {

// A volume held in memory, written as tiles (the last column and row
// smaller) with its description.
struct Volume {
    // Sizes of the whole volume in pixels, not in tiles.
    int width = 0, height = 0, depth = 0, channels = 1;
    std::vector<std::uint8_t> samples;  // slice after slice, row-major

    std::uint8_t at(int z, int x, int y, int s) const
    {
        // The index runs slice, row, column, channel, with the channel fastest. In a gray volume
        // of 18 x 9 pixels a slice, at(1, 2, 3, 0) is sample (1 * 9 + 3) * 18 + 2 = 218. Nothing
        // checks the range, so callers must stay inside the sizes.
        return samples[((std::size_t(z) * height + y) * width + x) * channels + s];
    }
};

// The layout of the test volumes: 3 x 2 tiles of 7 x 6 pixels a slice, the
// last column and row smaller.
constexpr int volumeColumns = 3, volumeRows = 2, volumeTileWidth = 7, volumeTileHeight = 6, volumeLastWidth = 4,
              volumeLastHeight = 3;

// Writes `samples` (slice after slice, row-major, in the sizes of `shape`)
// as the volume's tiles and its description `stem`.txt.
template <typename Sample>
void writeVolumeTiles(const TempDir& directory, const std::string& stem, const Volume& shape,
                      const std::vector<Sample>& samples)
{
    const int channels = shape.channels;
    // The header counts tiles, not pixels, and is fixed text: `shape` has to be 18 x 9 pixels with
    // 5 slices, and a change of the layout constants or the depth must be made here too.
    std::string text = "width: 3\nheight: 2\ndepth: 5\n";
    for (int z = 0; z < shape.depth; ++z)
        for (int ty = 0; ty < volumeRows; ++ty)
            for (int tx = 0; tx < volumeColumns; ++tx) {
                // The columns are 7, 7 and 4 pixels wide, 18 in all; the rows are 6 and 3 pixels
                // high, 9 in all.
                const int w = tx == volumeColumns - 1 ? volumeLastWidth : volumeTileWidth;
                const int h = ty == volumeRows - 1 ? volumeLastHeight : volumeTileHeight;
                std::vector<Sample> tile;
                // A tile's origin is its place times the full tile size, which also holds for the
                // last column and row because the tiles before them are full. Tile x 2, y 1 starts
                // at pixel 14, 6 of the slice.
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int c = 0; c < channels; ++c)
                            tile.push_back(samples[((std::size_t(z) * shape.height + ty * volumeTileHeight + y) *
                                                        shape.width +
                                                    tx * volumeTileWidth + x) *
                                                       channels +
                                                   c]);
                // The tests that aim --out at an input spell these names out again, so the pattern
                // must stay the same in both places.
                const std::string name = stem + "_z" + std::to_string(z) + "_y" + std::to_string(ty) + "_x" +
                                         std::to_string(tx) + ".tif";
                if (channels == 1)
                    writeImageGray(directory.file(name), tile.data(), w, h);
                else
                    writeImageColor(directory.file(name), tile.data(), w, h);
                // Names are listed without a folder, slice by slice and then row by row, in the
                // order the loops write the tiles.
                text += name + "\n";
            }
    writeFileText(directory.file(stem + ".txt"), text);
}

// Writes an 8-bit volume of 18 x 9 x 5 pixels and returns the same samples in memory, so that
// expected pictures are computed without reading any tile back.
Volume makeVolume(const TempDir& directory, const std::string& stem, int channels, int seed)
{
    Volume volume;
    volume.width = 2 * volumeTileWidth + volumeLastWidth;
    volume.height = volumeTileHeight + volumeLastHeight;
    volume.depth = 5;
    volume.channels = channels;
    volume.samples.resize(std::size_t(volume.width) * volume.height * volume.depth * channels);
    // The pattern is the same on each run, and the seed shifts it so that two volumes differ. The
    // i / 7 term keeps it from repeating every 256 samples, so a wrong slice or row is likely to
    // show. With seed 1, sample 7 is (371 + 19 + 1) % 256 = 135.
    for (std::size_t i = 0; i < volume.samples.size(); ++i)
        volume.samples[i] = static_cast<std::uint8_t>((i * 53 + seed * 19 + i / 7) % 256);

    writeVolumeTiles(directory, stem, volume, volume.samples);
    return volume;
}

// A picture of `channels` samples per pixel, white where nothing is drawn.
struct Picture {
    int width = 0, height = 0, channels = 1;
    std::vector<std::uint8_t> samples;

    // All samples start at 255, which is why the gaps between panels need no drawing.
    Picture(int w, int h, int c) : width(w), height(h), channels(c), samples(std::size_t(w) * h * c, 255) {}
    // Gives a reference for writing and so is not const; scaledDown takes its source as a
    // non-const reference for this reason.
    std::uint8_t& at(int x, int y, int s) { return samples[(std::size_t(y) * width + x) * channels + s]; }
};

// Draws slice z of the volume at (left, 0) and, with a row, the section
// below it, as the usage lays them out.
void drawPanel(Picture& picture, const Volume& volume, int left, int z, int row, int zScale)
{
    // A gray volume repeats its one sample in the three channels of a colour picture. A colour
    // volume needs a picture of three channels, or just its first channel would be drawn.
    const auto sample = [&](int k, int x, int y, int s) {
        return volume.at(k, x, y, volume.channels == 3 ? s : 0);
    };
    for (int y = 0; y < volume.height; ++y)
        for (int x = 0; x < volume.width; ++x)
            for (int s = 0; s < picture.channels; ++s)
                picture.at(left + x, y, s) = sample(z, x, y, s);
    if (row < 0)
        return;
    // The section starts 8 white rows below the slice and gives each slice of the volume zScale
    // equal rows. With 9 rows and zScale 2, slice 1 fills picture rows 19 and 20, and the picture
    // ends after 9 + 8 + 10 = 27 rows.
    for (int k = 0; k < volume.depth; ++k)
        for (int i = 0; i < zScale; ++i)
            for (int x = 0; x < volume.width; ++x)
                for (int s = 0; s < picture.channels; ++s)
                    picture.at(left + x, volume.height + 8 + k * zScale + i, s) = sample(k, x, row, s);
}

// The documented box mean: output pixel X covers the columns
// floor(X * C / W) .. floor((X + 1) * C / W) - 1, rows likewise.
Picture scaledDown(Picture& picture, int width)
{
    // The height keeps the proportions, rounded to the nearest whole number: 18 x 22 brought to
    // width 7 gives (22 * 7 + 9) / 18 = 9 rows. The lower bound of 1 keeps a very flat picture
    // from losing all its rows.
    const int height = std::max(1, (picture.height * width + picture.width / 2) / picture.width);
    Picture result(width, height, picture.channels);
    for (int Y = 0; Y < height; ++Y)
        for (int X = 0; X < width; ++X)
            for (int s = 0; s < picture.channels; ++s) {
                // Neighbouring boxes share their bounds, so no source pixel is skipped or counted
                // twice: from 18 columns to 7, the first boxes are columns 0 to 1 and 2 to 4. The
                // width asked for must not exceed the picture's, or some box would be empty and
                // the mean would divide by zero.
                long sum = 0, count = 0;
                for (int y = Y * picture.height / height; y < (Y + 1) * picture.height / height; ++y)
                    for (int x = X * picture.width / width; x < (X + 1) * picture.width / width; ++x) {
                        sum += picture.at(x, y, s);
                        ++count;
                    }
                // Adding half the count rounds the mean to the nearest value, halves upward: a sum
                // of 7 over 2 pixels gives 4.
                result.at(X, Y, s) = static_cast<std::uint8_t>((sum + count / 2) / count);
            }
    return result;
}

// The first differing pixel, or an empty string.
std::string firstDifference(const std::string& path, const Picture& expected)
{
    // The sizes are compared before any pixel, since the loops below index the expected samples
    // with the size read from the file. The sample count and bit depth are read but not compared.
    int width = 0, height = 0, samples = 0, bits = 0;
    readImageSize(path, width, height, samples, bits);
    if (width != expected.width || height != expected.height)
        return "size " + std::to_string(width) + " x " + std::to_string(height) + " != " +
               std::to_string(expected.width) + " x " + std::to_string(expected.height);
    // The file is read as three samples per pixel even when gray is expected; the one expected
    // sample must then match all three, so a tint in a gray picture is found.
    const PixelBuffer pixels = readImageColor(path, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int s = 0; s < 3; ++s) {
                const std::uint8_t actual = pixels[(std::size_t(y) * width + x) * 3 + s];
                const std::uint8_t wanted =
                    expected.samples[(std::size_t(y) * width + x) * expected.channels + (expected.channels == 3 ? s : 0)];
                if (actual != wanted)
                    return "pixel " + std::to_string(x) + ", " + std::to_string(y) + " sample " + std::to_string(s) +
                           ": " + std::to_string(actual) + " != " + std::to_string(wanted);
            }
    return "";
}

CommandResult runProgram(const char* program, const std::vector<std::string>& arguments,
                         const std::string& directory)
{
    // Words are put in plain single quotes without escaping, so neither the program's path nor an
    // argument may contain a single quote.
    std::string line = std::string("'") + program + "'";
    for (const std::string& argument : arguments)
        line += " '" + argument + "'";
    return runShell(line, directory);
}

CommandResult runPreview(const std::vector<std::string>& arguments, const std::string& directory)
{
    return runProgram(TILESMOOTH_PREVIEW_BINARY, arguments, directory);
}

// One set of options for a run. The slice and the row use -1 for "not given" because 0 is a real
// slice and row; zScale and width can use 0.
struct LayoutCase {
    const char* label;
    // colourSecond matters only together with beside, since the second volume is otherwise not
    // passed to the program.
    bool beside, colourSecond;
    int slice;   // -1: not given (the middle one)
    int row;     // -1: no section
    int zScale;  // 0: not given (4)
    int width;   // 0: not given (800, no scaling here)
};

TEST(Preview, PicturesAreLaidOutAsDocumented)
{
    // The cases reach both ends of the ranges: slices 0 and 4 of five, rows 0 and 8 of nine. An
    // option left out of a case tests the program's default.
    const LayoutCase cases[] = {
        {"middle slice", false, false, -1, -1, 0, 0},
        {"given slice", false, false, 4, -1, 0, 0},
        {"beside, with section", true, false, 1, 7, 2, 0},
        {"section at the last row, default zScale", false, false, 0, 8, 0, 0},
        {"scaled to fit", true, false, 3, 2, 3, 13},
        {"scaled, odd width", false, false, 2, 5, 1, 7},
        {"colour beside gray", true, true, 2, 4, 1, 0},
        {"colour, scaled", true, true, 0, 0, 2, 11},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case, so that a picture left by an earlier one cannot pass for
        // this one's.
        TempDir directory;
        const Volume first = makeVolume(directory, "a", 1, 1);
        const Volume second = makeVolume(directory, "b", c.colourSecond ? 3 : 1, 2);
        std::vector<std::string> arguments = {"--in", "a.txt", "--out", "p.png"};
        if (c.beside)
            arguments.insert(arguments.end(), {"--beside", "b.txt"});
        if (c.slice >= 0)
            arguments.insert(arguments.end(), {"--slice", std::to_string(c.slice)});
        if (c.row >= 0)
            arguments.insert(arguments.end(), {"--row", std::to_string(c.row)});
        if (c.zScale > 0)
            arguments.insert(arguments.end(), {"--zScale", std::to_string(c.zScale)});
        if (c.width > 0)
            arguments.insert(arguments.end(), {"--width", std::to_string(c.width)});
        const CommandResult result = runPreview(arguments, directory.path());
        // A failed run ends the test here, because what follows reads the picture it should have
        // made.
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");

        // The defaults the program has to agree with: the middle slice, 5 / 2 = 2, and four
        // picture rows for each slice of the section.
        const int z = c.slice >= 0 ? c.slice : first.depth / 2;
        const int zScale = c.zScale > 0 ? c.zScale : 4;
        // The picture has three channels only when a colour volume is really drawn in it.
        const int channels = c.beside && c.colourSecond ? 3 : 1;
        const int panelHeight = c.row >= 0 ? first.height + 8 + first.depth * zScale : first.height;
        // Two panels stand 8 white columns apart: 18 + 8 + 18 = 44 columns. The second panel
        // starts at column 26.
        Picture expected(c.beside ? first.width + 8 + second.width : first.width, panelHeight, channels);
        drawPanel(expected, first, 0, z, c.row, zScale);
        if (c.beside)
            drawPanel(expected, second, first.width + 8, z, c.row, zScale);
        // Scaling comes after both panels are drawn, so the white gaps are averaged into the
        // pixels at their edges just as the volumes are.
        if (c.width > 0)
            expected = scaledDown(expected, c.width);
        EXPECT_EQ(firstDifference(directory.file("p.png"), expected), "");
        // The message is checked against the size the file really has, which for a scaled picture
        // is the size after scaling.
        int width = 0, height = 0, samples = 0, bits = 0;
        readImageSize(directory.file("p.png"), width, height, samples, bits);
        EXPECT_EQ(result.standardOutput, "Wrote p.png: " + std::to_string(width) + " x " + std::to_string(height) +
                                             " pixels, slice " + std::to_string(z) +
                                             (c.row >= 0 ? " with the xz section through row " + std::to_string(c.row)
                                                         : std::string()) +
                                             "\n");
    }
}

TEST(Preview, RefusalsAndHelp)
{
    TempDir directory;
    makeVolume(directory, "a", 1, 1);
    struct RefusalCase {
        std::vector<std::string> arguments;
        int status;
        // An empty text still has to match: in those cases standard error must stay empty,
        // whatever the status.
        std::string standardError;  // exact; empty for the usage text on standard output
    };
    // Slice 5 and row 9 are the first values out of range, as both count from 0. A missing --out
    // gives the usage text like --help does, but with status 1. The error for the file extension
    // carries no program name.
    const RefusalCase cases[] = {
        {{"--in", "a.txt", "--out", "p.png", "--slice", "5"}, 1,
         "[ERROR] tilesmooth-preview: slice 5 is beyond the 5 slices of a.txt\n"},
        {{"--in", "a.txt", "--out", "p.png", "--row", "9"}, 1,
         "[ERROR] tilesmooth-preview: row 9 is beyond the 9 rows of a.txt\n"},
        {{"--in", "a.txt", "--out", "p.png", "--width", "0"}, 1,
         "[ERROR] tilesmooth-preview: --width needs a whole number of at least 1: 0\n"},
        {{"--in", "a.txt", "--out", "p.gif"}, 1, "[ERROR] Unrecognized file extension: gif (p.gif)\n"},
        {{"--in", "a.txt", "--out", "p.png", "--colour", "1"}, 1, "[ERROR] tilesmooth-preview: unknown option: --colour\n"},
        {{"--in", "a.txt"}, 1, ""},
        {{"--help"}, 0, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const CommandResult result = runPreview(c.arguments, directory.path());
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.standardError, c.standardError);
        if (c.standardError.empty()) {
            // rfind from position 0 finds a match at the very start or nowhere, so this tests how
            // the output begins. The usage names the program by the path it was started with.
            EXPECT_EQ(result.standardOutput.rfind(std::string("Usage: ") + TILESMOOTH_PREVIEW_BINARY + " --in VOLUME", 0),
                      0u)
                << result.standardOutput;
        }
        EXPECT_FALSE(fileExists(directory.file("p.png")));
    }
}

// A deep volume (16-bit or float samples) in the layout of makeVolume,
// and the 8-bit volume it shows as through a window.
struct DeepVolume {
    // Its own sample list stays empty, so at() must not be called on it; shownThrough makes the
    // volume that can be drawn.
    Volume shape;  // sizes only
    // A double holds each 16-bit and float value exactly, so one list serves both kinds without
    // changing what the window sees.
    std::vector<double> samples;
};

template <typename Sample>
DeepVolume makeDeepVolume(const TempDir& directory, const std::string& stem, int channels)
{
    DeepVolume deep;
    Volume& volume = deep.shape;
    volume.width = 2 * volumeTileWidth + volumeLastWidth;
    volume.height = volumeTileHeight + volumeLastHeight;
    volume.depth = 5;
    volume.channels = channels;
    std::vector<Sample> samples(std::size_t(volume.width) * volume.height * volume.depth * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Whole numbers from 0 to 999, spread below over -120 to about 249.63 for float samples
        // and over 3000 to 43959 for 16-bit ones, which fits their range.
        const double value = double((i * 7919 + i / 5) % 1000);
        if constexpr (std::is_same_v<Sample, float>)
            samples[i] = float(value * 0.37 - 120.0);
        else
            samples[i] = static_cast<Sample>(value * 41 + 3000);
    }
    // A few far-off samples, which the percentiles leave out.
    samples[3] = samples[200] = std::is_same_v<Sample, float> ? Sample(1e6) : Sample(65535);
    // Copied after the far-off samples are set, so that the list in memory and the tiles hold the
    // same values.
    deep.samples.assign(samples.begin(), samples.end());
    writeVolumeTiles(directory, stem, volume, samples);
    return deep;
}

// The volume on the screen through LOW..HIGH, or (no window given) through
// the percentiles of slice z.
Volume shownThrough(const DeepVolume& deep, int z, double low, double high, bool percentiles)
{
    // Takes over the sizes and an empty sample list, which the loop at the end fills from the
    // start.
    Volume shown = deep.shape;
    // Counts the samples of all channels, so a colour slice gets one window for its three channels
    // together.
    const std::size_t sliceSamples = std::size_t(shown.width) * shown.height * shown.channels;
    if (percentiles) {
        std::vector<double> slice(deep.samples.begin() + std::ptrdiff_t(z * sliceSamples),
                                  deep.samples.begin() + std::ptrdiff_t((z + 1) * sliceSamples));
        // The slice is a copy; sorting it leaves the volume's own order as it was.
        std::sort(slice.begin(), slice.end());
        const double last = double(slice.size() - 1);
        // Ranks are rounded to the nearest sample. A gray slice has 162 samples, so the ranks
        // 0.161 and 160.839 become 0 and 161, the smallest and the largest sample of the slice.
        low = slice[std::size_t(std::llround(0.001 * last))];
        high = slice[std::size_t(std::llround(0.999 * last))];
    }
    // The two comparisons come first, so a window with equal ends never reaches the division.
    // Between the ends the value is rounded to the nearest: 17500 in 5000 to 30000 gives 127.5,
    // shown as 128. The window from slice z is applied to all slices, as the section crosses them
    // all.
    for (const double v : deep.samples)
        shown.samples.push_back(v <= low    ? 0
                                : v >= high ? 255
                                            : static_cast<std::uint8_t>(std::floor((v - low) * 255.0 / (high - low) + 0.5)));
    return shown;
}

// 16-bit and float volumes, gray and colour, with a section, through the
// percentiles of the shown slice or a window given.
TEST(Preview, DeepSlicesAreShownThroughAWindow)
{
    for (const bool isFloat : {false, true})
        for (const int channels : {1, 3})
            for (const bool given : {false, true}) {
                SCOPED_TRACE(std::string(isFloat ? "float" : "16-bit") + (channels == 1 ? " gray" : " colour") +
                             (given ? ", --window" : ", percentiles"));
                TempDir directory;
                // The sample type is fixed at compile time, so the run-time flag has to choose
                // between two calls.
                const DeepVolume deep = isFloat ? makeDeepVolume<float>(directory, "d", channels)
                                                : makeDeepVolume<std::uint16_t>(directory, "d", channels);
                // Both windows lie inside the range of the samples, so values below and above them
                // are clipped too. -50.25 and 200.5 are exact in binary, and these numbers must
                // match the words passed to --window below.
                const double low = isFloat ? -50.25 : 5000, high = isFloat ? 200.5 : 30000;
                std::vector<std::string> arguments = {"--in", "d.txt", "--out", "p.png", "--slice", "1", "--row", "4"};
                if (given)
                    arguments.insert(arguments.end(),
                                     {"--window", isFloat ? "-50.25,200.5" : "5000,30000"});
                const CommandResult result = runPreview(arguments, directory.path());
                ASSERT_EQ(result.exitStatus, 0) << result.standardError;
                // Without a window, low and high are ignored and replaced by the percentiles of
                // slice 1, the slice that is asked for.
                const Volume shown = shownThrough(deep, 1, low, high, !given);
                // No --zScale is passed, so the default of 4 applies: 9 + 8 + 5 * 4 = 37 rows.
                Picture expected(shown.width, shown.height + 8 + shown.depth * 4, channels);
                drawPanel(expected, shown, 0, 1, 4, 4);
                EXPECT_EQ(firstDifference(directory.file("p.png"), expected), "");
            }
}

TEST(Preview, WindowWordsAreChecked)
{
    TempDir directory;
    // The volume itself is valid, so that the window is the one thing left to refuse.
    makeVolume(directory, "a", 1, 1);
    // One number, an empty second number, ends in the wrong order, a NaN, which is below or above
    // nothing, words that are no numbers, and one number too many.
    for (const char* word : {"5", "5,", "7,3", "1,nan", "a,b", "1,2,3"}) {
        SCOPED_TRACE(word);
        const CommandResult result =
            runPreview({"--in", "a.txt", "--out", "p.png", "--window", word}, directory.path());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, std::string("[ERROR] tilesmooth-preview: --window needs LOW,HIGH, two "
                                                     "numbers with LOW below HIGH: ") +
                                            word + "\n");
        EXPECT_FALSE(fileExists(directory.file("p.png")));
    }
}
// The picture is never a file it is drawn from, whatever name, link or
// linked folder --out gives it; the inputs stay as they were.
TEST(Preview, RefusesAnOutputThatIsAnInput)
{
    TempDir directory;
    makeVolume(directory, "a", 1, 1);
    makeVolume(directory, "b", 3, 2);
    // A folder linked to itself gives each input a second path, here/NAME, that differs as text
    // but leads to the same file.
    ASSERT_EQ(symlink(".", directory.file("here").c_str()), 0);
    ASSERT_EQ(symlink("a_z2_y1_x0.tif", directory.file("tile-link.png").c_str()), 0);
    ASSERT_EQ(symlink("b.txt", directory.file("description-link.png").c_str()), 0);
    ASSERT_EQ(symlink("here/a.txt", directory.file("linked-folder-description.png").c_str()), 0);
    // A hard link has no target to follow: the name is one more entry for the tile's own data, so
    // comparing resolved paths would not reveal it.
    ASSERT_EQ(link(directory.file("a_z0_y0_x0.tif").c_str(), directory.file("hard.png").c_str()), 0);
    struct Case {
        const char* out;
        const char* error;
    };
    // The message repeats --out as it was given, but names the input as its description lists it,
    // or the description as the command line does. Inputs of the --beside volume are covered as
    // well as those of --in.
    const Case cases[] = {
        {"a_z3_y1_x2.tif", "--out a_z3_y1_x2.tif is the input tile a_z3_y1_x2.tif of a.txt"},
        {"here/a_z1_y0_x1.tif", "--out here/a_z1_y0_x1.tif is the input tile a_z1_y0_x1.tif of a.txt"},
        {"tile-link.png", "--out tile-link.png is the input tile a_z2_y1_x0.tif of a.txt"},
        {"hard.png", "--out hard.png is the input tile a_z0_y0_x0.tif of a.txt"},
        {"here/b_z4_y0_x0.tif", "--out here/b_z4_y0_x0.tif is the input tile b_z4_y0_x0.tif of b.txt"},
        {"description-link.png", "--out description-link.png is the description b.txt"},
        {"linked-folder-description.png", "--out linked-folder-description.png is the description a.txt"},
    };
    // Reads both descriptions and their 60 tiles afresh on each call. The loop bounds repeat the
    // volume's 5 slices and 2 x 3 tiles and must change with them.
    const auto files = [&directory] {
        std::map<std::string, std::string> contents;
        for (const char* stem : {"a", "b"}) {
            contents[std::string(stem) + ".txt"] = readFileText(directory.file(std::string(stem) + ".txt"));
            for (int z = 0; z < 5; ++z)
                for (int y = 0; y < 2; ++y)
                    for (int x = 0; x < 3; ++x) {
                        const std::string name = std::string(stem) + "_z" + std::to_string(z) + "_y" +
                                                 std::to_string(y) + "_x" + std::to_string(x) + ".tif";
                        contents[name] = readFileText(directory.file(name));
                    }
        }
        return contents;
    };
    // Taken once ahead of all the cases, so an input damaged by one case also fails those after
    // it.
    const std::map<std::string, std::string> before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const CommandResult result =
            runPreview({"--in", "a.txt", "--beside", "b.txt", "--out", c.out, "--row", "2"}, directory.path());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, std::string("[ERROR] tilesmooth-preview: ") + c.error + "\n");
        EXPECT_EQ(firstFileDifference(files(), before), "");
    }
    // A link that is no input is replaced by the picture, not written
    // through.
    writeFileText(directory.file("kept.txt"), "kept");
    // Were the picture written through the link, the text of kept.txt would be lost.
    ASSERT_EQ(symlink("kept.txt", directory.file("picture.png").c_str()), 0);
    const CommandResult replaced = runPreview({"--in", "a.txt", "--out", "picture.png"}, directory.path());
    EXPECT_EQ(replaced.exitStatus, 0) << replaced.standardError;
    EXPECT_EQ(readFileText(directory.file("kept.txt")), "kept");
    // lstat looks at the name itself. stat would follow a link and report the regular file behind
    // it, so the check would pass even with the link still there.
    struct stat picture;
    ASSERT_EQ(lstat(directory.file("picture.png").c_str(), &picture), 0);
    EXPECT_TRUE(S_ISREG(picture.st_mode));
}

// A picture or a slice too large to make ends the program with one line
// and status 1, as the tool does, and leaves no file.
TEST(CompanionPrograms, AbsurdSizesGiveOneLine)
{
    TempDir directory;
    makeVolume(directory, "a", 1, 1);
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        const char* error;
    };
    // The height is 9 + 8 + 5 * zScale, so the first case gives 500000017 rows, over the limit for
    // a side. The second, with 50000017 rows, is within that limit but has 18 times as many
    // pixels, over the limit for the picture. In the last case each side is acceptable and their
    // product, 10000000000 pixels, is not.
    const Case cases[] = {
        {TILESMOOTH_PREVIEW_BINARY,
         {"--in", "a.txt", "--out", "p.png", "--width", "1999999", "--zScale", "100000000", "--row", "0"},
         "[ERROR] tilesmooth-preview: a picture of 18 x 500000017 pixels (laid out on 18 x 500000017) is too large: "
         "at most 33554432 pixels, and 67108864 on a side of the layout; give a smaller --width or --zScale\n"},
        {TILESMOOTH_PREVIEW_BINARY,
         {"--in", "a.txt", "--out", "p.png", "--width", "1999999", "--zScale", "10000000", "--row", "0"},
         "[ERROR] tilesmooth-preview: a picture of 18 x 50000017 pixels (laid out on 18 x 50000017) is too large: "
         "at most 33554432 pixels, and 67108864 on a side of the layout; give a smaller --width or --zScale\n"},
        {TILESMOOTH_MAKEVOLUME_BINARY,
         {"--dir", "m", "--width", "99999999999"},
         "[ERROR] tilesmooth-makevolume: --width needs a whole number from 1 to 2147483647: 99999999999\n"},
        {TILESMOOTH_MAKEVOLUME_BINARY,
         {"--dir", "m", "--slices", "2x"},
         "[ERROR] tilesmooth-makevolume: --slices needs a whole number from 1 to 2147483647: 2x\n"},
        {TILESMOOTH_MAKEVOLUME_BINARY,
         {"--dir", "m", "--width", "100000", "--height", "100000"},
         "[ERROR] tilesmooth-makevolume: a slice of 100000 x 100000 pixels is too large: at most 67108864 pixels\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const CommandResult result = runProgram(c.program, c.arguments, directory.path());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, c.error);
        // Both programs' outputs are looked for after each case: the preview's picture and the
        // generator's folder, which must not even be created.
        EXPECT_FALSE(fileExists(directory.file("p.png")));
        EXPECT_FALSE(fileExists(directory.file("m")));
    }
}

// --help on standard output with status 0, and --version, as the tool has
// them.
TEST(CompanionPrograms, HelpAndVersion)
{
    TempDir directory;
    // The first pair spells out its type because the loop's list takes its element type from
    // there; the second pair's braces are converted to it.
    for (const auto& [program, name] : {std::pair<const char*, std::string>{TILESMOOTH_PREVIEW_BINARY,
                                                                            "tilesmooth-preview"},
                                        {TILESMOOTH_MAKEVOLUME_BINARY, "tilesmooth-makevolume"}}) {
        SCOPED_TRACE(name);
        for (const char* help : {"--help", "-h"}) {
            const CommandResult result = runProgram(program, {help}, directory.path());
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_EQ(result.standardError, "");
            // The usage begins with the path the program was started by, whereas the version line
            // below begins with its plain name.
            EXPECT_EQ(result.standardOutput.rfind(std::string("Usage: ") + program + " --", 0), 0u)
                << result.standardOutput;
        }
        const CommandResult version = runProgram(program, {"--version"}, directory.path());
        EXPECT_EQ(version.exitStatus, 0);
        EXPECT_EQ(version.standardError, "");
        EXPECT_EQ(version.standardOutput, name + " " + TILESMOOTH_VERSION + "\n");
    }
}

// The files the generator makes replace what has their names: a link at
// the description's name is replaced, its target left as it was.
TEST(MakeVolume, ReplacesLinksInsteadOfWritingThroughThem)
{
    TempDir directory;
    ASSERT_EQ(mkdir(directory.file("m").c_str(), 0777), 0);
    writeFileText(directory.file("target.txt"), "kept");
    // The target is relative to the folder that holds the link, so from m it leads up to
    // target.txt.
    ASSERT_EQ(symlink("../target.txt", directory.file("m/volume.txt").c_str()), 0);
    // 40 x 30 pixels in tiles of 16 make 3 columns (16, 16, 8) and 2 rows (16, 14), the counts
    // expected in the header below.
    const CommandResult result = runProgram(
        TILESMOOTH_MAKEVOLUME_BINARY, {"--dir", "m", "--width", "40", "--height", "30", "--slices", "2", "--tile", "16"},
        directory.path());
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readFileText(directory.file("target.txt")), "kept");
    struct stat description;
    // lstat again, so that a link still in place is seen as a link and fails the check for a
    // regular file.
    ASSERT_EQ(lstat(directory.file("m/volume.txt").c_str(), &description), 0);
    EXPECT_TRUE(S_ISREG(description.st_mode));
    EXPECT_EQ(readFileText(directory.file("m/volume.txt")).rfind("width: 3\nheight: 2\ndepth: 2\n", 0), 0u);
    // No file under the description's name with .partial added may remain once the run has
    // succeeded.
    EXPECT_FALSE(fileExists(directory.file("m/volume.txt.partial")));
}

}  // namespace
