// Where the passes put their tiles and what they print: tile names and
// slice directories, the output description, the block-size check, the
// progress and verbose lines.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "imageio/imageio.h"
#include "passes_model.h"
#include "smooth/passes.h"
#include "support/testsupport.h"

namespace {

// Follows stat, so a missing path and a plain file both give false; the slice directory test
// relies on this for its plainFile case.
bool isDirectory(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Pass an empty kind for an output tile. The prefix is joined as it stands: ".../s" gives
// "s_xyscratch_z1_y0_x2.tiff", while ".../s_1/" gives a file in that directory whose own name
// starts with the underscore.
std::string tileName(const std::string& prefix, const char* kind, int z, int y, int x, const std::string& ext)
{
    return prefix + kind + "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + "." +
           ext;
}

// Gray tiles of 5 x 4 pixels, 3 columns by 2 rows, two slices.
const GeneratedLayout smallLayout{3, 2, 5, 4, 5, 4, 2};

// The other settings keep their defaults, so each test states what it depends on by setting it
// after this call.
PassSettings settingsWithSigmas(float xySigma, float zSigma)
{
    PassSettings settings;
    settings.xySigma = xySigma;
    settings.zSigma = zSigma;
    return settings;
}

// --- names and places ---------------------------------------------------

struct NamingCase {
    // Also becomes the last part of the test's name through the generator below, so it must be
    // unique and made of letters and digits.
    const char* name;
    bool subDirs;
    const char* ext;  // nullptr for the default
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it exists so that TEST_P can hand each NamingCase to the test body.
class PassNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(PassNaming, TilesAndDescriptionUseTheHeadersDirectoriesAndExtension)
{
    const NamingCase& c = GetParam();
    TempDir directory;
    // A sigma of 0.5 gives radius ceil(1.5) = 2, and 2 + 1 = 3 still fits the tile height of 4, so
    // the block-size check lets these small tiles through.
    PassSettings settings = settingsWithSigmas(0.5f, 0.5f);
    settings.naming.subDirs = c.subDirs;
    // With nullptr the setting is left alone, so the test also pins the default extension to the
    // "tiff" written out below.
    if (c.ext)
        settings.naming.extension = c.ext;
    const std::string ext = c.ext ? c.ext : "tiff";
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");

    // The inputs are PNG in every case. Tiles named .tiff therefore show that the extension comes
    // from the settings and is not carried over from the input.
    const std::vector<std::string> inputNames = writeInputVolume(directory.path(), smallLayout, true, {"png"}, 3);
    ImageTileGrid3D input;
    input.init(inputNames, smallLayout.columns, smallLayout.rows, smallLayout.depth);
    // The cross-slice pass reads the tiles this call writes, so the order is fixed and the
    // returned grid must live until smoothZGray is done.
    std::unique_ptr<ImageTileGrid3D> scratch = smoothXYGray(input, settings);
    smoothZGray(*scratch, settings);
    // The counts are columns, rows and depth in tiles, the same order as in input.init.
    writeGridDescription(directory.file("out.txt"), settings.naming, 3, 2, 2);

    std::vector<std::string> expectedScratch, expectedOutput;
    std::string expectedDescription = "width: 3\nheight: 2\ndepth: 2\n";
    for (int z = 0; z < 2; ++z) {
        // For slice 1 this is "_1/", which turns the header ".../s" into the prefix ".../s_1/".
        const std::string slice = "_" + std::to_string(z) + "/";
        const std::string scratchPrefix = directory.file("s") + (c.subDirs ? slice : "");
        const std::string outputPrefix = directory.file("o") + (c.subDirs ? slice : "");
        if (c.subDirs) {
            EXPECT_TRUE(isDirectory(directory.file("s" + slice)));
            EXPECT_TRUE(isDirectory(directory.file("o" + slice)));
        }
        // Row outside, column inside: the name lists and the description are compared in order, so
        // these loops must run as the grid stores its tiles.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                expectedScratch.push_back(tileName(scratchPrefix, "_xyscratch", z, y, x, ext));
                expectedOutput.push_back(tileName(outputPrefix, "", z, y, x, ext));
                expectedDescription += expectedOutput.back() + "\n";
            }
    }
    EXPECT_EQ(gridTileNames(*scratch), expectedScratch);
    // The scratch tiles are looked for after the Z pass has run, so this also shows that
    // smoothZGray leaves them on disk.
    for (const std::string& name : expectedScratch)
        EXPECT_TRUE(fileExists(name)) << name;
    for (const std::string& name : expectedOutput)
        EXPECT_TRUE(fileExists(name)) << name;
    // A PNG file starts with one non-text byte followed by the letters PNG. Reading bytes 1 to 3
    // proves that the extension chose the encoder and not just the file name.
    if (ext == "png") {
        const std::vector<std::uint8_t> bytes = readFileBytes(expectedOutput[0]);
        // ASSERT rather than EXPECT, because the next line would read past the end of a shorter
        // file.
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
    }

    EXPECT_EQ(readFileText(directory.file("out.txt")), expectedDescription);
    // Reads the description back, so the written text is checked as something the reader accepts
    // as well as character by character.
    ImageTileGrid3D output;
    output.read(directory.file("out.txt"));
    EXPECT_EQ(output.depth, 2);
    EXPECT_EQ(gridTileNames(output), expectedOutput);
    // Sizes come back in pixels: 3 columns of 5 make 15, and 2 rows of 4 make 8.
    EXPECT_EQ(output.width, 15);
    EXPECT_EQ(output.height, 8);
}

// Both directory modes are crossed with the default and the PNG extension, since the two settings
// shape the same file name.
const NamingCase namingCases[] = {
    {"Plain", false, nullptr},
    {"SubDirs", true, nullptr},
    {"Png", false, "png"},
    {"SubDirsPng", true, "png"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PassNaming, ::testing::ValuesIn(namingCases),
                         [](const ::testing::TestParamInfo<NamingCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Without headers the tiles land in the working directory of the run.
TEST(PassNamingWithoutHeaders, TilesAreNamedFromTheEmptyHeader)
{
    struct RunCase {
        // Each case looks only for the tile at the highest slice, row and column, z1 y1 x2, in
        // both its scratch and its output form.
        bool subDirs;
        const char* scratchTile;
        const char* outputTile;
    };
    const RunCase cases[] = {
        {false, "_xyscratch_z1_y1_x2.tiff", "_z1_y1_x2.tiff"},
        {true, "_1/_xyscratch_z1_y1_x2.tiff", "_1/_z1_y1_x2.tiff"},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.subDirs ? "subDirs" : "plain");
        // Two directories keep the inputs apart from the run's working directory, so a tile found
        // in work must have been put there by the run.
        TempDir inputs, work;
        const std::vector<std::string> names = writeInputVolume(inputs.path(), smallLayout, true, {"tiff"}, 5);
        std::string description = "width: 3\nheight: 2\ndepth: 2\n";
        for (const std::string& name : names)
            description += name + "\n";
        writeFileText(inputs.file("in.txt"), description);
        // No header options are given, which is the point of the test. The scratch tile is looked
        // for after the run, hence --noCleanUp.
        std::vector<std::string> arguments = {"--in", inputs.file("in.txt"), "--noCleanUp", "--xySigma", "0.5"};
        if (c.subDirs)
            arguments.push_back("--subDirs");
        const CommandResult result = runTilesmoothBinary(arguments, work.path());
        // A failed run stops the whole test here, with the program's own error text in the
        // message.
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(fileExists(work.file(c.scratchTile)));
        EXPECT_TRUE(fileExists(work.file(c.outputTile)));
    }
}

// --- slice directories ----------------------------------------------------

TEST(SliceSubDirectory, CreatesMissingKeepsExistingAndReportsFailure)
{
    struct DirectoryCase {
        const char* name;
        // State of the path h_4 before the call.
        enum { missing, directory, plainFile } before;
        // True if the call must print the error line; the path must then not be a directory
        // afterwards.
        bool reported;
    };
    const DirectoryCase cases[] = {
        {"missing", DirectoryCase::missing, false},
        {"existing", DirectoryCase::directory, false},
        {"plainFile", DirectoryCase::plainFile, true},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        // The trailing slash belongs to the prefix. The call gets it with the slash and the
        // message repeats it, while the checks on the file system use the bare h_4.
        const std::string prefix = directory.file("h_4/");
        if (c.before == DirectoryCase::directory) {
            ASSERT_EQ(mkdir(directory.file("h_4").c_str(), 0777), 0);
            // A marker file, to show later that an existing directory is kept and not emptied or
            // made anew.
            writeFileText(directory.file("h_4/kept"), "x");
        }
        if (c.before == DirectoryCase::plainFile)
            writeFileText(directory.file("h_4"), "x");
        ::testing::internal::CaptureStderr();
        // The second argument is the pass name shown in the message. A failure is only printed:
        // the call returns, and the run goes on until a tile write fails.
        sliceSubDirectory(prefix, "smoothXY");
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors, c.reported ? "[ERROR] smoothXY: Failed to create directory: " + prefix + "\n" : "");
        EXPECT_EQ(isDirectory(directory.file("h_4")), !c.reported);
        if (c.before == DirectoryCase::directory) {
            EXPECT_TRUE(fileExists(directory.file("h_4/kept")));
        }
    }
}

// A plain file where a slice directory belongs: the message, then the
// first tile write into it ends the run. (The death-test child builds its
// own temporary directory, so the path is matched loosely.)
TEST(SliceSubDirectoryDeathTest, PlainFileInTheWayFailsAtTheTileWrite)
{
    // This style runs the test program again for each death test instead of only forking, which
    // suits code that starts threads. The child repeats the test body from its top, setup
    // included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir directory;
    PassSettings settings = settingsWithSigmas(0.5f, 0.5f);
    settings.naming.subDirs = true;
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");
    const std::vector<std::string> names = writeInputVolume(directory.path(), smallLayout, true, {"tiff"}, 1);
    ImageTileGrid3D input;
    input.init(names, smallLayout.columns, smallLayout.rows, smallLayout.depth);

    // Blocks slice 1 only, so the directory of slice 0 can still be made and the message must name
    // s_1.
    writeFileText(directory.file("s_1"), "in the way");
    // The closing .+ demands more text after the directory message: that of the tile write which
    // ends the run.
    EXPECT_EXIT(smoothXYGray(input, settings), ::testing::ExitedWithCode(1),
                "^\\[ERROR\\] smoothXY: Failed to create directory: /.*/s_1/\n.+");

    // The pass above ran in the child with its own directory, so the plain file is still here and
    // must go before the real XY pass can build the scratch grid.
    std::remove(directory.file("s_1").c_str());
    std::unique_ptr<ImageTileGrid3D> scratch = smoothXYGray(input, settings);
    // This time slice 0 of the output is blocked, so the message has to come from smoothZ and name
    // o_0.
    writeFileText(directory.file("o_0"), "in the way");
    EXPECT_EXIT(smoothZGray(*scratch, settings), ::testing::ExitedWithCode(1),
                "^\\[ERROR\\] smoothZ: Failed to create directory: /.*/o_0/\n.+");
}

// --- block size -----------------------------------------------------------

TEST(BlockSizeCheckDeathTest, RadiusPlusOneMayEqualTheBlockSize)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct BlockCase {
        int tileWidth, tileHeight;
        float sigma;  // radius ceil(3 sigma)
        const char* message;  // nullptr: passes
    };
    // Sigma 1.0 gives radius 3, and 3 + 1 = 4 equals the shorter side, so it passes. Sigma 1.2
    // gives ceil(3.6) = 4, and 5 is more than 4. The shorter side is tried as width and as height,
    // since one side that is too small is enough.
    const BlockCase cases[] = {
        {4, 6, 1.0f, nullptr},
        {6, 4, 1.0f, nullptr},
        {4, 6, 1.2f, "\\[ERROR\\] Block size is too small: \\(5,5\\) > \\(4,6\\)\n"},
        {6, 4, 1.2f, "\\[ERROR\\] Block size is too small: \\(5,5\\) > \\(6,4\\)\n"},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.tileWidth) + "x" + std::to_string(c.tileHeight));
        TempDir directory;
        // Only the in-slice pass runs in this test, so the Z sigma plays no part.
        PassSettings settings = settingsWithSigmas(c.sigma, 0.0f);
        settings.naming.scratchHeader = directory.file("s");
        const GeneratedLayout layout{2, 2, c.tileWidth, c.tileHeight, c.tileWidth, c.tileHeight, 1};
        const std::vector<std::string> names = writeInputVolume(directory.path(), layout, true, {"tiff"}, 2);
        ImageTileGrid3D input;
        input.init(names, 2, 2, 1);
        if (c.message) {
            // Anchored at both ends: the message must be all that reaches standard error.
            EXPECT_EXIT(smoothXYGray(input, settings), ::testing::ExitedWithCode(1), std::string("^") + c.message + "$");
        } else {
            std::unique_ptr<ImageTileGrid3D> scratch = smoothXYGray(input, settings);
            EXPECT_EQ(scratch->depth, 1);
        }
    }
}

// --- progress and verbose lines -----------------------------------------

TEST(PassOutput, ProgressAndVerboseLines)
{
    TempDir directory;
    PassSettings settings = settingsWithSigmas(0.5f, 0.5f);
    settings.progress = true;
    settings.verbose = true;
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");
    const GeneratedLayout layout{3, 1, 5, 4, 5, 4, 1};  // one slice, one band, three tile columns
    // The false asks for colour tiles, which smoothXYColor needs.
    const std::vector<std::string> names = writeInputVolume(directory.path(), layout, false, {"tiff"}, 4);
    ImageTileGrid3D input;
    input.init(names, 3, 1, 1);

    ::testing::internal::CaptureStdout();
    std::unique_ptr<ImageTileGrid3D> scratch = smoothXYColor(input, settings);
    const std::string xyLines = ::testing::internal::GetCapturedStdout();
    // Positions and slices count from 0, so the single slice shows as 0 / 1. The padding before
    // each carriage return is part of the expected text, and one line end closes the pass.
    EXPECT_EQ(xyLines,
              "\t\tBlock Size: 5 x 4\n\t\tBlocks: 3 x 1\n"
              "XY-Smoothing[0 0] 0 / 1               \r"
              "XY-Smoothing[1 0] 0 / 1               \r"
              "XY-Smoothing[2 0] 0 / 1               \r"
              "\n");

    ::testing::internal::CaptureStdout();
    smoothZColor(*scratch, settings);
    const std::string zLines = ::testing::internal::GetCapturedStdout();
    // The Z pass adds the depth as a third count to its Blocks line and has its own padding width,
    // so the two expected texts can't be shared.
    EXPECT_EQ(zLines,
              "\t\tBlock Size: 5 x 4\n\t\tBlocks: 3 x 1 x 1\n"
              "Z-Smoothing[0 0] 0 / 1                \r"
              "Z-Smoothing[1 0] 0 / 1                \r"
              "Z-Smoothing[2 0] 0 / 1                \r"
              "\n");
}

// The pass finishes all slices of one tile position before it moves to the next. The brackets hold
// column then row, so [0 1] is the second tile row.
TEST(PassOutput, ZProgressCountsSlicesWithinEachTilePosition)
{
    TempDir directory;
    PassSettings settings = settingsWithSigmas(0.0f, 1.0f);
    settings.progress = true;
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");
    const GeneratedLayout layout{1, 2, 5, 4, 5, 3, 2};
    const std::vector<std::string> names = writeInputVolume(directory.path(), layout, true, {"tiff"}, 4);
    ImageTileGrid3D input;
    input.init(names, 1, 2, 2);
    // Progress is already on, so this pass prints too; the capture starts after it to keep its
    // lines out of the comparison.
    std::unique_ptr<ImageTileGrid3D> scratch = smoothXYGray(input, settings);

    ::testing::internal::CaptureStdout();
    smoothZGray(*scratch, settings);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Z-Smoothing[0 0] 0 / 2                \r"
              "Z-Smoothing[0 0] 1 / 2                \r"
              "Z-Smoothing[0 1] 0 / 2                \r"
              "Z-Smoothing[0 1] 1 / 2                \r"
              "\n");
}

// Progress lines split at their carriage returns and line ends.
std::vector<std::string> progressLines(const std::string& text)
{
    // Each line keeps its terminator, so a comparison also sees whether it ended in a carriage
    // return or a line end. Text after the last terminator is dropped.
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        line += c;
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    return lines;
}

// The lines come in the serial order with any number of workers: slice,
// band, tile column for the in-slice pass; tile row, tile column, slice for
// the cross-slice pass.
TEST(PassOutput, ProgressOrderIsSerialWithAnyWorkerCount)
{
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        TempDir directory;
        PassSettings settings = settingsWithSigmas(0.5f, 0.5f);
        settings.progress = true;
        settings.workers = threads;
        // The expected list below has one band for each of the two tile rows in a slice.
        settings.bandRows = 1;
        settings.naming.scratchHeader = directory.file("s");
        settings.naming.outputHeader = directory.file("o");
        const GeneratedLayout layout{2, 2, 5, 4, 3, 4, 3};
        const std::vector<std::string> names = writeInputVolume(directory.path(), layout, true, {"tiff"}, 4);
        ImageTileGrid3D input;
        input.init(names, 2, 2, 3);

        std::vector<std::string> expectedXY, expectedZ;
        char line[64];
        for (int n = 0; n < 3; ++n)
            for (int t = 0; t < 2; ++t)
                for (int j = 0; j < 2; ++j) {
                    // The band number t goes second in the brackets although it is the outer loop:
                    // with j = 1, t = 0 and n = 2 the line starts "XY-Smoothing[1 0] 2 / 3".
                    std::snprintf(line, sizeof line, "XY-Smoothing[%d %d] %d / 3               \r", j, t, n);
                    expectedXY.push_back(line);
                }
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                for (int z = 0; z < 3; ++z) {
                    std::snprintf(line, sizeof line, "Z-Smoothing[%d %d] %d / 3                \r", x, y, z);
                    expectedZ.push_back(line);
                }
        // The last progress line ends in a carriage return, so progressLines yields the closing
        // line end as an entry of its own: 12 lines and then this one.
        expectedXY.push_back("\n");
        expectedZ.push_back("\n");

        ::testing::internal::CaptureStdout();
        std::unique_ptr<ImageTileGrid3D> scratch = smoothXYGray(input, settings);
        std::vector<std::string> xyLines = progressLines(::testing::internal::GetCapturedStdout());
        ::testing::internal::CaptureStdout();
        smoothZGray(*scratch, settings);
        std::vector<std::string> zLines = progressLines(::testing::internal::GetCapturedStdout());
        EXPECT_EQ(xyLines, expectedXY);
        EXPECT_EQ(zLines, expectedZ);
    }
}

// A tile that cannot be read while many workers run ends the run with the
// reader's message and status 1. (libtiff's own diagnostic line before it
// comes from every worker that meets a missing file, so only the message
// itself is matched.)
TEST(PassOutputDeathTest, FailedReadWithManyWorkersPrintsOneMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir directory;
    PassSettings settings = settingsWithSigmas(0.5f, 1.0f);
    settings.workers = 6;
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");
    const GeneratedLayout layout{2, 2, 5, 4, 5, 4, 5};
    const std::vector<std::string> names = writeInputVolume(directory.path(), layout, true, {"tiff"}, 4);
    ImageTileGrid3D input;
    input.init(names, 2, 2, 5);
    // The scratch tiles must all be written first, as they are the ones removed next. The child
    // repeats this in its own directory.
    std::unique_ptr<ImageTileGrid3D> scratch = smoothXYGray(input, settings);
    // Several workers reach a missing tile at about the same time.
    for (int z = 1; z < 5; ++z)
        std::remove(scratch->slices[z].tileNames[1].c_str());
    // Which of slices 1 to 4 fails first depends on the workers, so any of them is accepted. With
    // two columns, tileNames[1] is row 0, column 1. The final $ allows nothing after the message,
    // so a second one behind it would fail the match.
    EXPECT_EXIT(smoothZGray(*scratch, settings), ::testing::ExitedWithCode(1),
                "\\[ERROR\\] TIFFOpen failed \\([^\n]*_xyscratch_z[1-4]_y0_x1\\.tiff\\)\n$");
}

}  // namespace
