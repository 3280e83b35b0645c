// The whole tool as a user runs it: usage, refusals, the choice of gray or
// colour, the verbose report, clean-up, and the data-safety checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// A volume of `slices` slices of 2 x 2 tiles (the last column 5 wide, the
// last row 4 high) with position-dependent samples, and its description.
void makeVolume(const TempDir& directory, int slices, bool color, const std::string& description = "in.txt",
                const std::string& tileHeader = "tile")
{
    const int widths[2] = {8, 5}, heights[2] = {6, 4};
    std::string text = "width: 2\nheight: 2\ndepth: " + std::to_string(slices) + "\n";
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                const int w = widths[x], h = heights[y], c = color ? 3 : 1;
                std::vector<std::uint8_t> pixels(size_t(w) * h * c);
                for (size_t i = 0; i < pixels.size(); ++i)
                    pixels[i] = static_cast<std::uint8_t>((i * 37 + z * 11 + x * 5 + y * 3) % 256);
                const std::string name = tileHeader + "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                         std::to_string(x) + ".tif";
                if (color)
                    writeImageColor(directory.file(name), pixels.data(), w, h);
                else
                    writeImageGray(directory.file(name), pixels.data(), w, h);
                text += name + "\n";
            }
    writeFileText(directory.file(description), text);
}

std::map<std::string, std::string> snapshot(const TempDir& directory)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory.path()))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), directory.path()).string()] = readFileText(entry.path().string());
    return files;
}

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
    EXPECT_EQ(bare.standardOutput.rfind(std::string("Usage ") + TILESMOOTH_BINARY + ":\n\t --in <input image file>\n", 0),
              0u)
        << bare.standardOutput;
    EXPECT_NE(bare.standardOutput.find("<in-slice gaussian standard deviation>=0.000000]\n"), std::string::npos);
    EXPECT_NE(bare.standardOutput.find("<number of blocks for xy-smoothing>=4]\n\t[--subDirs]\n"), std::string::npos);

    const CommandResult given = runTilesmoothBinary({"--xySigma", "2", "--threads", "5"});
    EXPECT_EQ(given.exitStatus, 1);
    EXPECT_NE(given.standardOutput.find("\t[--xySigma <in-slice gaussian standard deviation>=2.000000]\n"),
              std::string::npos);
    EXPECT_NE(given.standardOutput.find("\t[--threads <parallelization threads>=5]\n"), std::string::npos);
}

TEST(Refusals, BadSigmaIsRefusedBeforeAnyFileIsOpened)
{
    for (const char* option : {"--xySigma", "--zSigma"}) {
        for (const char* value : {"-1", "nan"}) {
            const CommandResult result = runTilesmoothBinary({"--in", "/nonexistent/in.txt", option, value});
            EXPECT_EQ(result.exitStatus, 1);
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
    EXPECT_EQ(result.standardError, "[ERROR] --zSigma is too large: 1000000000.000000\n");
}

TEST(Refusals, MissingDescriptionEndsWithStatusOne)
{
    const CommandResult result = runTilesmoothBinary({"--in", "/nonexistent/in.txt"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] ImageTileGrid3D: Failed to open file for reading: /nonexistent/in.txt\n");
}

TEST(Refusals, UnknownExtensionBeforeAnyWork)
{
    TempDir directory;
    makeVolume(directory, 2, false);
    const auto before = snapshot(directory);
    const CommandResult result = runTilesmoothBinary({"--in", "in.txt", "--ext", "gif", "--xySigma", "1"},
                                                     directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] Unrecognized file extension: gif (_xyscratch_z0_y0_x0.gif)\n");
    EXPECT_EQ(snapshot(directory), before);
}

struct ChannelCase {
    const char* label;
    bool colorInput;
    std::vector<std::string> extraArguments;
    int expectedSamples;  // of the output TIFF tiles
    bool expectWarning;
};

void PrintTo(const ChannelCase& test, std::ostream* stream) { *stream << test.label; }

class ChannelChoice : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelChoice, FollowsOptionOrInput)
{
    const ChannelCase& test = GetParam();
    TempDir directory;
    makeVolume(directory, 2, test.colorInput);
    std::vector<std::string> arguments = {"--in", "in.txt", "--header", "out", "--xySigma", "1", "--zSigma", "1"};
    arguments.insert(arguments.end(), test.extraArguments.begin(), test.extraArguments.end());
    const CommandResult result = runTilesmoothBinary(arguments, directory.path());
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError,
              test.expectWarning ? "[WARNING] Only 1 and 3 channels supported. Defaulting to input type.\n" : "");
    EXPECT_EQ(samplesPerPixel(directory.file("out_z1_y1_x1.tiff")), test.expectedSamples);
}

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
    const std::string estimate = " \\(one-pass memory estimate \\d+\\.\\d MB, budget \\d+\\.\\d MB: ";
    const std::string blocksXY = "\t\tBlock Size: 8 x 6\n\t\tBlocks: 2 x 2\n";
    const std::string blocksZ = "\t\tBlock Size: 8 x 6\n\t\tBlocks: 2 x 2 x 3\n";
    const std::string timeXY = "\tXY Time: \\d+\\.\\d\\d\\(s\\)\n\tPeak Memory \\(MB\\): \\d+\n";
    const std::string timeZ = "\t Z Time: \\d+\\.\\d\\d\\(s\\)\nPeak Memory \\(MB\\): \\d+\n";
    const std::string total = "Time: \\d+\\.\\d\\d\\(s\\)\nPeak Memory \\(MB\\): \\d+\n";
    {
        ScopedEnvironmentVariable defaultBudget("TILESMOOTH_MEMORY_BUDGET", nullptr);
        const CommandResult verbose = runTilesmoothBinary(arguments, directory.path());
        ASSERT_EQ(verbose.exitStatus, 0) << verbose.standardError;
        const std::regex report(memory + "Path: one pass" + estimate + "half the available memory\\)\n" + blocksXY +
                                blocksZ + timeXY + timeZ + total);
        EXPECT_TRUE(std::regex_match(verbose.standardOutput, report)) << verbose.standardOutput;
    }
    {
        ScopedEnvironmentVariable smallBudget("TILESMOOTH_MEMORY_BUDGET", "1");
        const CommandResult verbose = runTilesmoothBinary(arguments, directory.path());
        ASSERT_EQ(verbose.exitStatus, 0) << verbose.standardError;
        const std::regex report(memory + "Path: two passes" + estimate + "TILESMOOTH_MEMORY_BUDGET\\)\n" +
                                blocksXY + timeXY + blocksZ + timeZ + total);
        EXPECT_TRUE(std::regex_match(verbose.standardOutput, report)) << verbose.standardOutput;
    }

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
    EXPECT_TRUE(fileExists(directory.file("out_z1_y1_x1.tiff")));
    ASSERT_EQ(runTilesmoothBinary({"--in", "in.txt", "--header", "out", "--scratchHeader", "s", "--noCleanUp"},
                                  directory.path())
                  .exitStatus,
              0);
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
    std::string expected = "width: 2\nheight: 2\ndepth: 3\n";
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                expected += "a_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + ".tiff\n";
    EXPECT_EQ(readFileText(directory.file("first.txt")), expected);

    const CommandResult second = runTilesmoothBinary(
        {"--in", "first.txt", "--out", "second.txt", "--header", "b", "--ext", "png", "--zSigma", "1"},
        directory.path());
    ASSERT_EQ(second.exitStatus, 0) << second.standardError;
    EXPECT_TRUE(fileExists(directory.file("b_z2_y1_x1.png")));
    EXPECT_TRUE(fileExists(directory.file("second.txt")));
}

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
    const auto before = snapshot(directory);
    std::vector<std::string> arguments = {"--in", "in.txt", "--xySigma", "1"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const CommandResult result = runTilesmoothBinary(arguments, directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(std::regex_match(result.standardError, std::regex(GetParam().expectedError))) << result.standardError;
    EXPECT_EQ(snapshot(directory), before);
}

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
                   "s_xyscratch_z0_y0_x0.tiff\n"}),
    [](const testing::TestParamInfo<SafetyCase>& param) { return std::string(param.param.label); });

}  // namespace
