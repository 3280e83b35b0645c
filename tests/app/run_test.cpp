// The whole tool as a user runs it: usage, refusals, the choice of gray or
// colour, the verbose report, clean-up, the data-safety checks, and the
// checks of folders and numbers made before any work.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// A volume of `slices` slices of 2 x 2 tiles (the last column 5 wide, the
// last row 4 high) with position-dependent samples, and its description;
// with `bits` 16, of 16-bit samples over the whole range.
void makeVolume(const TempDir& directory, int slices, bool color, const std::string& description = "in.txt",
                const std::string& tileHeader = "tile", int bits = 8)
{
    // Four tile sizes come out: 8 x 6, 5 x 6, 8 x 4 and 5 x 4. The verbose test's "Block Size: 8 x
    // 6" and "Blocks: 2 x 2" depend on these numbers, so changing them here means changing the
    // expected report too.
    const int widths[2] = {8, 5}, heights[2] = {6, 4};
    // The description is this header followed by one tile name per line, with x running fastest,
    // then y, then z. The names are relative, so the tests run the tool with the temporary folder
    // as its working directory.
    std::string text = "width: 2\nheight: 2\ndepth: " + std::to_string(slices) + "\n";
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                const int w = widths[x], h = heights[y], c = color ? 3 : 1;
                const std::string name = tileHeader + "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                         std::to_string(x) + ".tif";
                // A generic lambda lets one body write both depths: the element type of the vector
                // passed in decides the depth of the written file.
                const auto write = [&](const auto& pixels) {
                    if (color)
                        writeImageColor(directory.file(name), pixels.data(), w, h);
                    else
                        writeImageGray(directory.file(name), pixels.data(), w, h);
                };
                if (bits == 16) {
                    std::vector<std::uint16_t> pixels(size_t(w) * h * c);
                    // With z, x and y at 0 the samples climb in steps of 4099 up to 61485 at i =
                    // 15, then wrap: i = 16 gives 65584 % 65536 = 48. Sixteen samples therefore
                    // already span nearly the whole 16-bit range.
                    for (size_t i = 0; i < pixels.size(); ++i)
                        pixels[i] = static_cast<std::uint16_t>((i * 4099 + z * 1111 + x * 517 + y * 313) % 65536);
                    write(pixels);
                } else {
                    std::vector<std::uint8_t> pixels(size_t(w) * h * c);
                    // The tile position only shifts the ramp: for two slices the shifts are 0, 5,
                    // 3, 8, 11, 16, 14 and 19, all different, so a tile read or written in
                    // another's place has other samples. The ramp itself wraps early: 6 * 37 =
                    // 222, then 7 * 37 = 259 gives 3.
                    for (size_t i = 0; i < pixels.size(); ++i)
                        pixels[i] = static_cast<std::uint8_t>((i * 37 + z * 11 + x * 5 + y * 3) % 256);
                    write(pixels);
                }
                text += name + "\n";
            }
    writeFileText(directory.file(description), text);
}

// Looks at the stored image itself, so the channel tests judge what was written and not what the
// tool reports.
int samplesPerPixel(const std::string& path)
{
    int width = 0, height = 0, samples = 0, bits = 0;
    readImageSize(path, width, height, samples, bits);
    return samples;
}

TEST(Usage, WithoutInputPrintsUsageAndExitsOne)
{
    const CommandResult bare = runTilesmoothBinary({});
    EXPECT_EQ(bare.exitStatus, 1);
    EXPECT_EQ(bare.standardError, "");
    // rfind with start position 0 can match at index 0 only, so this is a test that the output
    // starts with the text.
    EXPECT_EQ(bare.standardOutput.rfind(std::string("Usage ") + TILESMOOTH_BINARY + ":\n\t --in <input image file>\n", 0),
              0u)
        << bare.standardOutput;
    EXPECT_NE(bare.standardOutput.find("<in-slice gaussian standard deviation>=0.000000]\n"), std::string::npos);
    EXPECT_NE(bare.standardOutput.find("<number of blocks for xy-smoothing>=4]\n\t[--subDirs]\n"), std::string::npos);

    // Options given without --in are still parsed, and the usage text shows their values in place
    // of the defaults: 2 appears as 2.000000 because sigmas are printed with six decimals, and 5
    // appears as a whole number.
    const CommandResult given = runTilesmoothBinary({"--xySigma", "2", "--threads", "5"});
    EXPECT_EQ(given.exitStatus, 1);
    EXPECT_NE(given.standardOutput.find("\t[--xySigma <in-slice gaussian standard deviation>=2.000000]\n"),
              std::string::npos);
    EXPECT_NE(given.standardOutput.find("\t[--threads <parallelization threads>=5]\n"), std::string::npos);
}

// The usage text with the default values, as the program named `program`
// prints it.
std::string defaultUsage(const std::string& program)
{
    return "Usage " + program +
           ":\n"
           "\t --in <input image file>\n"
           "\t[--out <output file list>]\n"
           "\t[--header <output file header>]\n"
           "\t[--ext <output file extension>=tiff]\n"
           "\t[--scratchHeader <temporary file header>]\n"
           "\t[--xySigma <in-slice gaussian standard deviation>=0.000000]\n"
           "\t[--zSigma <cross-slice gaussian standard deviation>=0.000000]\n"
           "\t[--threads <parallelization threads>=1]\n"
           "\t[--channels <output channels>=1]\n"
           "\t[--zReject <z-rejection standard deviation>]\n"
           "\t[--xyBlocks <number of blocks for xy-smoothing>=4]\n"
           "\t[--subDirs]\n\t[--noBlack]\n\t[--noCleanUp]\n\t[--progress]\n\t[--verbose]\n\t[--resume]\n"
           "\t[--compression <TIFF compression: lzw, zstd, deflate or none>=lzw]\n"
           "\t[--progressEvery <seconds between lines of the run's state>]\n"
                  "\t[--chunks <Zarr chunk shape Z,Y,X>]\n\t[--levels <Zarr pyramid levels>]\n"
           "\t[--help]\n\t[--version]\n";
}

TEST(Usage, HelpAndVersionPrintAndExitZero)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const std::string version = std::string("tilesmooth ") + TILESMOOTH_VERSION + "\n";
    // The last two cases name a description that does not exist. Had the tool tried to load it,
    // the status would be 1 and standard error would not be empty.
    const Case cases[] = {
        {{"--help"}, defaultUsage(TILESMOOTH_BINARY)},
        {{"-h"}, defaultUsage(TILESMOOTH_BINARY)},
        {{"--version"}, version},
        // A request wins over a run: nothing is read.
        {{"--in", "/nonexistent/in.txt", "--version"}, version},
        {{"--in", "/nonexistent/in.txt", "-h"}, defaultUsage(TILESMOOTH_BINARY)},
    };
    for (const Case& c : cases) {
        // The request for help or version is the last argument in all of these cases, so it serves
        // as the label of a failure.
        SCOPED_TRACE(c.arguments.back());
        const CommandResult result = runTilesmoothBinary(c.arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, c.output);
        EXPECT_EQ(result.standardError, "");
    }
    // The cases above only show that the tool prints the macro's text, whatever that is. This
    // checks the text itself: three numbers separated by dots.
    EXPECT_TRUE(std::regex_match(version, std::regex("tilesmooth [0-9]+\\.[0-9]+\\.[0-9]+\n")));

    // Without --in the same text, with status 1.
    const CommandResult bare = runTilesmoothBinary({});
    EXPECT_EQ(bare.exitStatus, 1);
    EXPECT_EQ(bare.standardOutput, defaultUsage(TILESMOOTH_BINARY));
}

// The description named here does not exist, so an error about the sigma instead of the file shows
// which check comes first. "nan" has its own case because every ordered comparison with NaN is
// false, so a plain test for values below zero would let it through.
TEST(Refusals, BadSigmaIsRefusedBeforeAnyFileIsOpened)
{
    for (const char* option : {"--xySigma", "--zSigma"}) {
        for (const char* value : {"-1", "nan"}) {
            const CommandResult result = runTilesmoothBinary({"--in", "/nonexistent/in.txt", option, value});
            EXPECT_EQ(result.exitStatus, 1);
            // regex_match has to cover the whole text and "." does not match a line end, so this
            // also demands exactly one line of error. How the value is printed is left open.
            EXPECT_TRUE(std::regex_match(result.standardError,
                                         std::regex("\\[ERROR\\] " + std::string(option) + " must be a non-negative number: .*\n")))
                << result.standardError;
        }
    }
}

TEST(Refusals, HugeSigmaIsRefused)
{
    const CommandResult result = runTilesmoothBinary({"--in", "/nonexistent/in.txt", "--zSigma", "1e9"});
    EXPECT_EQ(result.exitStatus, 1);
    // 1e9 is a valid non-negative number, so it passes the rule of the test above and meets a
    // separate upper limit. The message shows the parsed value with six decimals, not the word as
    // typed.
    EXPECT_EQ(result.standardError, "[ERROR] --zSigma is too large: 1000000000.000000\n");
}

TEST(Refusals, MissingDescriptionEndsWithStatusOne)
{
    const CommandResult result = runTilesmoothBinary({"--in", "/nonexistent/in.txt"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError,
              "[ERROR] Cannot read the grid description /nonexistent/in.txt: No such file or directory\n");
}

TEST(Refusals, UnknownExtensionBeforeAnyWork)
{
    TempDir directory;
    makeVolume(directory, 2, false);
    const auto before = snapshotFiles(directory.path());
    const CommandResult result = runTilesmoothBinary({"--in", "in.txt", "--ext", "gif", "--xySigma", "1"},
                                                     directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] Unrecognized file extension: gif (_xyscratch_z0_y0_x0.gif)\n");
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
}

// A volume whose tiles are read at two depths is refused at load with one
// line naming the first tile of the other depth; so is a 16-bit volume with
// an --ext that holds 8 bits only. Nothing is written either way.
TEST(Refusals, MixedDepthsAndJpegOfSixteenBitsBeforeAnyWork)
{
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {"mixed depths", {"--in", "in.txt", "--xySigma", "1"},
         "[ERROR] Mixed sample depths: tile_z1_y0_x0.tif has 16 bits per sample, tile_z0_y0_x0.tif has 8; the tiles "
         "of a volume are all 16-bit or all of 8 bits or fewer\n"},
        {"jpg of 16 bits", {"--in", "deep.txt", "--ext", "jpg", "--xySigma", "1", "--out", "out.txt"},
         "[ERROR] --ext jpg: JPEG tiles hold 8-bit samples only, and the input tiles have 16 bits per sample "
         "(deep_z0_y0_x0.tif); use tif or png\n"},
    };
    for (const Case& c : cases)
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.label) + ", threads " + threads);
            TempDir directory;
            // in.txt: slice 0 of 8-bit tiles, slice 1 of 16-bit ones (all
            // written 16-bit, then slice 0 again 8-bit).
            makeVolume(directory, 2, false);
            makeVolume(directory, 2, false, "unused.txt", "tile", 16);
            makeVolume(directory, 1, false, "slice0.txt", "tile");
            makeVolume(directory, 2, true, "deep.txt", "deep", 16);
            const auto before = snapshotFiles(directory.path());
            std::vector<std::string> arguments = c.arguments;
            arguments.insert(arguments.end(), {"--threads", threads});
            const CommandResult result = runTilesmoothBinary(arguments, directory.path());
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError, c.error);
            EXPECT_EQ(snapshotFiles(directory.path()), before);
        }
}

// One combination of input type and --channels. A count other than 1 or 3 is expected to warn and
// fall back to the input's type, so 2 gives three samples on colour input and one on gray.
struct ChannelCase {
    const char* label;
    bool colorInput;
    std::vector<std::string> extraArguments;
    int expectedSamples;  // of the output TIFF tiles
    bool expectWarning;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const ChannelCase& test, std::ostream* stream) { *stream << test.label; }

class ChannelChoice : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelChoice, FollowsOptionOrInput)
{
    const ChannelCase& test = GetParam();
    TempDir directory;
    makeVolume(directory, 2, test.colorInput);
    std::vector<std::string> arguments = {"--in", "in.txt", "--header", "out", "--xySigma", "1", "--zSigma", "1"};
    // The case's own options go after the shared ones. An empty list leaves the choice to the
    // input.
    arguments.insert(arguments.end(), test.extraArguments.begin(), test.extraArguments.end());
    const CommandResult result = runTilesmoothBinary(arguments, directory.path());
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError,
              test.expectWarning ? "[WARNING] Only 1 and 3 channels supported. Defaulting to input type.\n" : "");
    // One tile stands for the output: the last in description order, with the default extension
    // tiff.
    EXPECT_EQ(samplesPerPixel(directory.file("out_z1_y1_x1.tiff")), test.expectedSamples);
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so each label has to be a single distinct word.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelChoice,
    testing::Values(ChannelCase{"GrayInput", false, {}, 1, false}, ChannelCase{"ColorInput", true, {}, 3, false},
                    ChannelCase{"ThreeOnGray", false, {"--channels", "3"}, 3, false},
                    ChannelCase{"OneOnColor", true, {"--channels", "1"}, 1, false},
                    ChannelCase{"TwoOnColor", true, {"--channels", "2"}, 3, true},
                    ChannelCase{"TwoOnGray", false, {"--channels", "2"}, 1, true}),
    [](const testing::TestParamInfo<ChannelCase>& param) { return std::string(param.param.label); });

// The verbose lines of both paths, in their order: the one pass prints both
// passes' block lines as it starts; the two passes one pair each.
TEST(Run, VerboseReportInOrderAndQuietOtherwise)
{
    TempDir directory;
    makeVolume(directory, 3, false);
    const std::vector<std::string> arguments = {"--in", "in.txt", "--header", "out", "--xySigma", "1",
                                                "--zSigma", "1", "--verbose"};
    const std::string memory = "Current/Peak Memory \\(MB\\): \\d+ \\d+\n";
    // Left open after the second colon: each path below completes it with the source of its
    // budget.
    const std::string estimate = " \\(one-pass memory estimate \\d+\\.\\d MB, budget \\d+\\.\\d MB: ";
    const std::string blocksXY = "\t\tBlock Size: 8 x 6\n\t\tBlocks: 2 x 2\n";
    const std::string blocksZ = "\t\tBlock Size: 8 x 6\n\t\tBlocks: 2 x 2 x 3\n";
    const std::string timeXY = "\tXY Time: \\d+\\.\\d\\d\\(s\\)\n\tPeak Memory \\(MB\\): \\d+\n";
    // The indentation differs from that of the XY lines: there the peak memory line starts with a
    // tab, here it does not. The whole report is matched, so this difference matters.
    const std::string timeZ = "\t Z Time: \\d+\\.\\d\\d\\(s\\)\nPeak Memory \\(MB\\): \\d+\n";
    const std::string total = "Time: \\d+\\.\\d\\d\\(s\\)\nPeak Memory \\(MB\\): \\d+\n";
    {
        // No value is set for the variable, and the report has to give half the available memory
        // as the source of the budget. The braces end this setting before the next block makes its
        // own.
        ScopedEnvironmentVariable defaultBudget("TILESMOOTH_MEMORY_BUDGET", nullptr);
        const CommandResult verbose = runTilesmoothBinary(arguments, directory.path());
        ASSERT_EQ(verbose.exitStatus, 0) << verbose.standardError;
        // Both block reports come before either time here, because the passes run together. In the
        // two-pass report below, each block report is followed directly by its own time.
        const std::regex report(memory + "Path: one pass" + estimate + "half the available memory\\)\n" + blocksXY +
                                blocksZ + timeXY + timeZ + total);
        EXPECT_TRUE(std::regex_match(verbose.standardOutput, report)) << verbose.standardOutput;
    }
    {
        // A budget of "1" has to lead to the two-pass path, and the report has to name the
        // variable as the source of the budget.
        ScopedEnvironmentVariable smallBudget("TILESMOOTH_MEMORY_BUDGET", "1");
        const CommandResult verbose = runTilesmoothBinary(arguments, directory.path());
        ASSERT_EQ(verbose.exitStatus, 0) << verbose.standardError;
        const std::regex report(memory + "Path: two passes" + estimate + "TILESMOOTH_MEMORY_BUDGET\\)\n" +
                                blocksXY + timeXY + blocksZ + timeZ + total);
        EXPECT_TRUE(std::regex_match(verbose.standardOutput, report)) << verbose.standardOutput;
    }

    // Neither --verbose nor --progress is given, so a successful run has to print nothing at all
    // on either stream.
    const CommandResult quiet =
        runTilesmoothBinary({"--in", "in.txt", "--header", "out", "--xySigma", "1"}, directory.path());
    ASSERT_EQ(quiet.exitStatus, 0);
    EXPECT_EQ(quiet.standardOutput, "");
    EXPECT_EQ(quiet.standardError, "");
}

TEST(Run, ScratchTilesRemovedUnlessAskedToKeepThem)
{
    TempDir directory;
    makeVolume(directory, 2, false);
    // Counts the names that contain the scratch marker, whatever their prefix or extension; each
    // comparison adds 0 or 1.
    auto scratchCount = [&]() {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(directory.path()))
            count += entry.path().filename().string().find("_xyscratch_") != std::string::npos;
        return count;
    };
    ASSERT_EQ(runTilesmoothBinary({"--in", "in.txt", "--header", "out", "--scratchHeader", "s"}, directory.path())
                  .exitStatus,
              0);
    EXPECT_EQ(scratchCount(), 0);
    // A run that did nothing would also leave no scratch tiles, so an output tile has to exist as
    // well.
    EXPECT_TRUE(fileExists(directory.file("out_z1_y1_x1.tiff")));
    // The same command with only --noCleanUp added, so the option alone accounts for the different
    // count.
    ASSERT_EQ(runTilesmoothBinary({"--in", "in.txt", "--header", "out", "--scratchHeader", "s", "--noCleanUp"},
                                  directory.path())
                  .exitStatus,
              0);
    // 2 slices of 2 x 2 tiles make 8 scratch tiles. They are written even though neither run asks
    // for a sigma.
    EXPECT_EQ(scratchCount(), 8);
    EXPECT_TRUE(fileExists(directory.file("s_xyscratch_z1_y1_x0.tiff")));
}

TEST(Run, OutputDescriptionFeedsASecondRun)
{
    TempDir directory;
    makeVolume(directory, 3, true);
    ASSERT_EQ(runTilesmoothBinary({"--in", "in.txt", "--out", "first.txt", "--header", "a", "--xySigma", "1",
                                   "--zSigma", "0.7"},
                                  directory.path())
                  .exitStatus,
              0);
    // The output description has the form that makeVolume writes: the same header, then the tile
    // names with x running fastest. This is what lets it serve as input again.
    std::string expected = "width: 2\nheight: 2\ndepth: 3\n";
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                expected += "a_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + ".tiff\n";
    EXPECT_EQ(readFileText(directory.file("first.txt")), expected);

    // The new header "b" matters: the input tiles are now the "a" tiles, and a run whose output
    // tiles are its own input is refused. The second run also changes the format, from tiff to
    // png.
    const CommandResult second = runTilesmoothBinary(
        {"--in", "first.txt", "--out", "second.txt", "--header", "b", "--ext", "png", "--zSigma", "1"},
        directory.path());
    ASSERT_EQ(second.exitStatus, 0) << second.standardError;
    EXPECT_TRUE(fileExists(directory.file("b_z2_y1_x1.png")));
    EXPECT_TRUE(fileExists(directory.file("second.txt")));
}

// 16-bit tiles come out 16-bit, in TIFF and PNG, and feed a second run
// that keeps their samples: values far above a byte's survive the chain.
TEST(Run, SixteenBitOutputFeedsASecondRun)
{
    TempDir directory;
    makeVolume(directory, 3, true, "in.txt", "tile", 16);
    const CommandResult first = runTilesmoothBinary({"--in", "in.txt", "--out", "first.txt", "--header", "a",
                                                     "--ext", "png", "--xySigma", "1", "--zSigma", "0.7"},
                                                    directory.path());
    ASSERT_EQ(first.exitStatus, 0) << first.standardError;
    // No sigma is given, so both are 0 and this run has to hand the samples through unchanged.
    // That is what allows the exact comparison below.
    const CommandResult second = runTilesmoothBinary(
        {"--in", "first.txt", "--out", "second.txt", "--header", "b", "--threads", "3"}, directory.path());
    ASSERT_EQ(second.exitStatus, 0) << second.standardError;
    int largest = 0;
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                const std::string at = "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x);
                const std::string firstTile = directory.file("a" + at + ".png");
                const std::string secondTile = directory.file("b" + at + ".tiff");
                int w = 0, h = 0, samples = 0, bits = 0;
                readImageSize(secondTile, w, h, samples, bits);
                EXPECT_EQ(bits, 16) << secondTile;
                EXPECT_EQ(samples, 3) << secondTile;
                int fw = 0, fh = 0;
                const SampleBuffer<std::uint16_t> expected = readImageSamples<std::uint16_t>(firstTile, false, fw, fh);
                const SampleBuffer<std::uint16_t> got = readImageSamples<std::uint16_t>(secondTile, false, w, h);
                // The sizes have to agree before the loop, which uses one index range for both
                // buffers. ASSERT ends the test on a mismatch, where EXPECT would go on and read
                // past the smaller one.
                ASSERT_EQ(w, fw);
                ASSERT_EQ(h, fh);
                for (int i = 0; i < w * h * 3; ++i) {
                    ASSERT_EQ(got[i], expected[i]) << secondTile << " sample " << i;
                    largest = std::max<int>(largest, got[i]);
                }
            }
    // Equal samples alone would also be found if both files held byte-sized values. A sample above
    // 25500 cannot come from 8-bit data stored unscaled in 16 bits, where 255 is the most.
    EXPECT_GT(largest, 255 * 100);
}

// One way in which two files of a run can turn out to be the same file. The shared arguments name
// no output, so each case adds the options that cause its clash.
struct SafetyCase {
    const char* label;
    const char* tileHeader;  // input tiles are named <tileHeader>_z<z>_y<y>_x<x>.tif
    std::vector<std::string> arguments;
    const char* expectedError;  // regular expression
};

void PrintTo(const SafetyCase& test, std::ostream* stream) { *stream << test.label; }

class DataSafety : public testing::TestWithParam<SafetyCase> {};

TEST_P(DataSafety, RefusesAndLeavesEveryInputUntouched)
{
    TempDir directory;
    makeVolume(directory, 2, false, "in.txt", GetParam().tileHeader);
    fs::create_symlink(directory.file("in.txt"), directory.file("link.txt"));
    // Links that give an input tile the name of an output or scratch tile.
    const std::string firstTile = std::string(GetParam().tileHeader) + "_z0_y0_x0.tif";
    fs::create_symlink(firstTile, directory.file("linked_z0_y0_x0.tiff"));
    fs::create_symlink(std::string(GetParam().tileHeader) + "_z1_y1_x0.tif",
                       directory.file("k_xyscratch_z1_y1_x0.tiff"));
    // Another name of the run's own folder.
    fs::create_directory_symlink(".", directory.file("here"));
    const auto before = snapshotFiles(directory.path());
    std::vector<std::string> arguments = {"--in", "in.txt", "--xySigma", "1"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const CommandResult result = runTilesmoothBinary(arguments, directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(std::regex_match(result.standardError, std::regex(GetParam().expectedError))) << result.standardError;
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
}

// The clashes cover input against output, input against scratch, scratch against output, and --out
// against each of these, both by equal names and through links. In "./sub/../in.txt" the folder
// sub is never made, so the path has to be recognised although it cannot be opened as written. For
// ScratchTilesOverInput the input tiles are named s_xyscratch_z0_y0_x0.tif and so on, which is
// what --scratchHeader s with --ext tif produces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataSafety,
    testing::Values(
        SafetyCase{"OutIsIn", "tile", {"--out", "in.txt"},
                   "\\[ERROR\\] The output description in.txt is the same file as the input in.txt\n"},
        SafetyCase{"OutIsInThroughAnotherSpelling", "tile", {"--out", "./sub/../in.txt"},
                   "\\[ERROR\\] The output description ./sub/../in.txt is the same file as the input in.txt\n"},
        SafetyCase{"OutIsALinkToIn", "tile", {"--out", "link.txt"},
                   "\\[ERROR\\] The output description link.txt is the same file as the input .*\n"},
        SafetyCase{"OutIsATile", "tile", {"--out", "tile_z0_y0_x1.tif"},
                   "\\[ERROR\\] The output description tile_z0_y0_x1.tif is the same file as the input "
                   "tile_z0_y0_x1.tif\n"},
        SafetyCase{"OutputTilesOverInput", "tile", {"--header", "tile", "--ext", "tif"},
                   "\\[ERROR\\] The output tile tile_z0_y0_x0.tif is the same file as the input tile_z0_y0_x0.tif\n"},
        SafetyCase{"OutputTileIsALinkToAnInput", "tile", {"--header", "linked"},
                   "\\[ERROR\\] The output tile linked_z0_y0_x0.tiff is the same file as the input "
                   "tile_z0_y0_x0.tif\n"},
        SafetyCase{"ScratchTileIsALinkToAnInput", "tile", {"--scratchHeader", "k"},
                   "\\[ERROR\\] The scratch tile k_xyscratch_z1_y1_x0.tiff is the same file as the input "
                   "tile_z1_y1_x0.tif\n"},
        SafetyCase{"ScratchTilesOverInput", "s_xyscratch", {"--scratchHeader", "s", "--ext", "tif"},
                   "\\[ERROR\\] The scratch tile s_xyscratch_z0_y0_x0.tif is the same file as the input "
                   "s_xyscratch_z0_y0_x0.tif\n"},
        SafetyCase{"ScratchNamedLikeOutput", "tile", {"--scratchHeader", "s", "--header", "s_xyscratch"},
                   "\\[ERROR\\] The scratch tile s_xyscratch_z0_y0_x0.tiff is the same file as the output tile "
                   "s_xyscratch_z0_y0_x0.tiff\n"},
        SafetyCase{"ScratchMeetsOutputThroughALinkedFolder", "tile",
                   {"--scratchHeader", "s", "--header", "here/s_xyscratch"},
                   "\\[ERROR\\] The scratch tile s_xyscratch_z0_y0_x0.tiff is the same file as the output tile "
                   "here/s_xyscratch_z0_y0_x0.tiff\n"},
        SafetyCase{"OutIsAnOutputTile", "tile", {"--header", "o", "--out", "o_z1_y0_x1.tiff"},
                   "\\[ERROR\\] The output description o_z1_y0_x1.tiff is the same file as the output tile "
                   "o_z1_y0_x1.tiff\n"},
        SafetyCase{"OutIsAnOutputTileThroughALinkedFolder", "tile", {"--header", "o", "--out", "here/o_z0_y0_x0.tiff"},
                   "\\[ERROR\\] The output description here/o_z0_y0_x0.tiff is the same file as the output tile "
                   "o_z0_y0_x0.tiff\n"},
        SafetyCase{"OutIsAScratchTile", "tile", {"--out", "_xyscratch_z0_y1_x0.tiff"},
                   "\\[ERROR\\] The output description _xyscratch_z0_y1_x0.tiff is the same file as the scratch tile "
                   "_xyscratch_z0_y1_x0.tiff\n"}),
    [](const testing::TestParamInfo<SafetyCase>& param) { return std::string(param.param.label); });

// An option whose target folder cannot be used, with what has to stand in the way beforehand. The
// two names are empty strings when not needed, never null, because the test reads their first
// character.
struct FolderCase {
    const char* label;
    std::vector<std::string> arguments;
    const char* plainFile;   // made before the run when not empty
    const char* folder;      // made before the run when not empty
    const char* expectedError;
};

void PrintTo(const FolderCase& test, std::ostream* stream) { *stream << test.label; }

class UnusableFolder : public testing::TestWithParam<FolderCase> {};

// Refused after the load and before the in-slice pass: no tile, no folder
// and no description is made, nothing is removed.
TEST_P(UnusableFolder, IsRefusedBeforeAnyTileIsWritten)
{
    const FolderCase& test = GetParam();
    TempDir directory;
    makeVolume(directory, 2, false);
    if (*test.plainFile)
        writeFileText(directory.file(test.plainFile), "not a folder");
    if (*test.folder)
        fs::create_directory(directory.file(test.folder));
    const auto before = snapshotFiles(directory.path());
    std::vector<std::string> arguments = {"--in", "in.txt", "--xySigma", "1", "--zSigma", "1", "--threads", "4"};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    const CommandResult result = runTilesmoothBinary(arguments, directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, test.expectedError);
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
    for (const auto& entry : fs::directory_iterator(directory.path()))
        EXPECT_FALSE(entry.is_directory() && entry.path().filename() != test.folder) << entry.path();
}

// With --subDirs the header is extended by the slice number, so "plain" and slice 1 give the
// folder plain_1, which is a file here. The absent plain_0 is not reported, since slice folders
// need not exist beforehand, but their parent has to, as the case with missing/slice shows. In
// "missing/deeper/" the trailing slash makes the whole text the folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableFolder,
    testing::Values(
        FolderCase{"MissingHeaderFolder", {"--header", "missing/out"}, "", "",
                   "[ERROR] Cannot write the output tiles: folder missing does not exist\n"},
        FolderCase{"MissingScratchFolder", {"--scratchHeader", "missing/deeper/"}, "", "",
                   "[ERROR] Cannot write the scratch tiles: folder missing/deeper does not exist\n"},
        FolderCase{"MissingOutFolder", {"--out", "missing/out.txt"}, "", "",
                   "[ERROR] Cannot write the output description: folder missing does not exist\n"},
        FolderCase{"MissingParentOfSliceFolders", {"--subDirs", "--header", "missing/slice"}, "", "",
                   "[ERROR] Cannot write the output tiles: folder missing does not exist\n"},
        FolderCase{"HeaderFolderIsAFile", {"--header", "in.txt/out"}, "", "",
                   "[ERROR] Cannot write the output tiles: in.txt is not a folder\n"},
        FolderCase{"SliceFolderIsAFile", {"--subDirs", "--header", "plain"}, "plain_1", "",
                   "[ERROR] Cannot write the output tiles: plain_1 is not a folder\n"},
        FolderCase{"OutIsAFolder", {"--out", "made"}, "", "made",
                   "[ERROR] Cannot write the output description: made is a folder\n"}),
    [](const testing::TestParamInfo<FolderCase>& param) { return std::string(param.param.label); });

// Makes a folder that this process cannot create files in, for as long as
// it lives: by its permission bits, or for root, whom they do not stop, by
// the immutable flag where the file system has it.
class UnwritableFolder {
public:
    explicit UnwritableFolder(const std::string& folder) : path(folder)
    {
        fs::create_directory(path);
        if (geteuid() != 0) {
            // Read and execute without write: the folder can still be entered and listed, but no
            // file can be created in it.
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
            made = true;
            return;
        }
        // This can fail, for instance on a file system without such flags or without the needed
        // privilege. made then stays false and the test is skipped.
        made = setFlags(FS_IMMUTABLE_FL, true);
    }
    ~UnwritableFolder()
    {
        // Has to run before the surrounding folder is removed: an immutable folder cannot be
        // deleted, even by root, until the flag is cleared. The flag is touched only if it was
        // set, while the permissions are simply given back.
        if (geteuid() != 0)
            fs::permissions(path, fs::perms::owner_all);
        else if (made)
            setFlags(FS_IMMUTABLE_FL, false);
    }
    bool ready() const { return made; }

private:
    // Switches one flag of the folder and keeps the others. Returns false if the folder cannot be
    // opened or its flags cannot be read or written.
    bool setFlags(int flag, bool on) const
    {
        const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (descriptor < 0)
            return false;
        int flags = 0;
        bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | flag : flags & ~flag;
        // The short circuit matters: if reading failed, flags does not hold the folder's real
        // flags, and writing it back would clear the others.
        done = done && ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        close(descriptor);
        return done;
    }

    std::string path;
    // True once the folder is really locked. It tells the test whether to go on and, for root, the
    // destructor whether there is a flag to clear.
    bool made = false;
};

// A file in the run's folder named like one of the tool's libraries is only
// a file: the tool starts with its own libraries, never loading that one.
TEST(RunFolder, LibrariesAreNeverLoadedFromIt)
{
    const CommandResult listing = runShell(std::string("readelf -d ") + TILESMOOTH_BINARY);
    if (listing.exitStatus != 0)
        GTEST_SKIP() << "readelf cannot list the tool's libraries: " << listing.standardError;
    std::vector<std::string> libraries;
    const std::regex needed("\\(NEEDED\\).*\\[([^\\]]+)\\]");
    for (std::sregex_iterator at(listing.standardOutput.begin(), listing.standardOutput.end(), needed), end; at != end;
         ++at)
        libraries.push_back((*at)[1]);
    ASSERT_FALSE(libraries.empty()) << listing.standardOutput;
    TempDir folder;
    for (const std::string& library : libraries)
        fs::copy_file(TILESMOOTH_FOLDER_LIBRARY, folder.file(library));
    const CommandResult run = runTilesmoothBinary({"--version"}, folder.path());
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_NE(run.standardOutput.find(TILESMOOTH_VERSION), std::string::npos) << run.standardOutput;
    EXPECT_FALSE(fileExists(folder.file("loaded-from-the-folder")));
}

TEST(UnusableFolder, ReadOnlyFolderIsRefused)
{
    TempDir directory;
    makeVolume(directory, 2, false);
    const UnwritableFolder locked(directory.file("locked"));
    if (!locked.ready())
        GTEST_SKIP() << "no way to make a folder unwritable for this process here";
    const auto before = snapshotFiles(directory.path());
    const CommandResult result =
        runTilesmoothBinary({"--in", "in.txt", "--header", "locked/out", "--xySigma", "1"}, directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] Cannot write the output tiles: folder locked is not writable\n");
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
}

struct NumberCase {
    const char* option;
    const char* word;
    const char* expectedError;
};

// The quotes make an empty word or a leading space visible in a failure.
void PrintTo(const NumberCase& test, std::ostream* stream) { *stream << test.option << " \"" << test.word << "\""; }

class NumberWords : public testing::TestWithParam<NumberCase> {};

// Refused before the load: the description is not even opened.
TEST_P(NumberWords, NonNumbersAreRefusedNamingTheOption)
{
    TempDir directory;
    makeVolume(directory, 2, false);
    const auto before = snapshotFiles(directory.path());
    const CommandResult result = runTilesmoothBinary(
        {"--in", "in.txt", "--xySigma", "1", GetParam().option, GetParam().word}, directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, GetParam().expectedError);
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
}

// The words probe the edges of parsing: a leading space, a trailing letter, nothing at all, and
// for whole numbers the forms 2e9 and 4.0, which would do for a sigma. 99999999999 is a proper
// whole number but exceeds 2147483647, the largest 32-bit int, so it gets a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberWords,
    testing::Values(NumberCase{"--xySigma", "abc", "[ERROR] --xySigma must be a number: \"abc\"\n"},
                    NumberCase{"--zSigma", "2x", "[ERROR] --zSigma must be a number: \"2x\"\n"},
                    NumberCase{"--zReject", "", "[ERROR] --zReject must be a number: \"\"\n"},
                    NumberCase{"--xySigma", " 1", "[ERROR] --xySigma must be a number: \" 1\"\n"},
                    NumberCase{"--threads", "abc", "[ERROR] --threads must be a whole number: \"abc\"\n"},
                    NumberCase{"--channels", "2x", "[ERROR] --channels must be a whole number: \"2x\"\n"},
                    NumberCase{"--xyBlocks", "", "[ERROR] --xyBlocks must be a whole number: \"\"\n"},
                    NumberCase{"--xyBlocks", "2e9", "[ERROR] --xyBlocks must be a whole number: \"2e9\"\n"},
                    NumberCase{"--threads", "4.0", "[ERROR] --threads must be a whole number: \"4.0\"\n"},
                    NumberCase{"--xyBlocks", "99999999999",
                               "[ERROR] --xyBlocks is out of range: \"99999999999\"\n"}),
    [](const testing::TestParamInfo<NumberCase>& param) {
        // Skips the two dashes and turns every character that is not a letter or digit into an
        // underscore, since test names allow nothing else. "--threads" with "4.0" at index 8
        // becomes threads_4_0_8. The index keeps names distinct when different words map to the
        // same text.
        std::string name = std::string(param.param.option + 2) + "_";
        for (const char* c = param.param.word; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name + "_" + std::to_string(param.index);
    });

// Values past what the run can use are taken as the most it can use, bands
// below one tile row as one row, and every form of a number is taken: the
// output is the same in every case.
TEST(HugeValues, RunAndGiveTheSameOutput)
{
    struct Variant {
        const char* label;
        std::vector<std::string> arguments;
        const char* expectedError;  // regular expression
    };
    const std::vector<Variant> variants = {
        {"usual", {"--xySigma", "1", "--threads", "1", "--xyBlocks", "4"}, ""},
        {"xyBlocks beyond the rows", {"--xySigma", "1", "--threads", "2", "--xyBlocks", "2147483646"}, ""},
        {"threads beyond the limit", {"--xySigma", "1", "--threads", "100000"},
         "\\[WARNING\\] --threads 100000 is more than this machine can use: using \\d+ \\(4 per processor, "
         "at most 1024\\)\n"},
        {"other spellings of numbers", {"--xySigma", "1e0", "--threads", "+3", "--xyBlocks", "04"}, ""},
        {"xyBlocks 0", {"--xySigma", "1", "--threads", "2", "--xyBlocks", "0"}, ""},
        {"xyBlocks below 0", {"--xySigma", "1", "--threads", "1", "--xyBlocks", "-7"}, ""},
    };
    std::map<std::string, std::string> reference;
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.label);
        TempDir directory;
        makeVolume(directory, 3, false);
        std::vector<std::string> arguments = {"--in", "in.txt", "--header", "out", "--zSigma", "1"};
        arguments.insert(arguments.end(), variant.arguments.begin(), variant.arguments.end());
        const CommandResult result = runTilesmoothBinary(arguments, directory.path());
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(std::regex_match(result.standardError, std::regex(variant.expectedError))) << result.standardError;
        std::map<std::string, std::string> outputs;
        for (const auto& [name, bytes] : snapshotFiles(directory.path()))
            if (name.rfind("out_", 0) == 0)
                outputs[name] = bytes;
        EXPECT_EQ(outputs.size(), 12u);
        if (reference.empty())
            reference = outputs;
        else
            EXPECT_EQ(firstFileDifference(outputs, reference), "");
    }
}

}  // namespace
