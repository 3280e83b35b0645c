// A full disk, a failing device or too many open files: every write failure
// ends the run with one "[ERROR] " line and status 1 (a file-size limit too:
// the tool ignores SIGXFSZ, which the tests leave at its default action),
// leaves no truncated tile, no temporary, no lock file and no output
// description, and never touches an input; with 8 workers as with one.
#include <ostream>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "base/report.h"
#include "imageio/imageio.h"
#include "reliability_support.h"

namespace {

// Every tile the run left decodes whole.
void expectEveryTileDecodes(const std::string& directory)
{
    for (const std::string& tile : damagedTiles(directory))
        ADD_FAILURE() << "a damaged tile was left behind: " << tile;
}

// What every failed run must leave: its inputs as they were, whole tiles
// only, no temporary, no lock file, no description.
void expectCleanFailure(const CommandResult& result, const std::string& directory,
                        const std::map<std::string, std::string>& inputs)
{
    EXPECT_EQ(result.exitStatus, 1) << result.standardError;
    EXPECT_EQ(checkOneErrorLine(result.standardError), "");
    EXPECT_FALSE(fileExists(directory + "/out.txt"));
    EXPECT_EQ(filesEndingIn(directory, ".partial"), std::vector<std::string>());
    EXPECT_EQ(filesEndingIn(directory, ".lock"), std::vector<std::string>());
    const auto after = snapshotFiles(directory);
    for (const auto& [name, bytes] : inputs)
        EXPECT_EQ(after.at(name), bytes) << name;
    expectEveryTileDecodes(directory);
}

// 4 slices of 6 x 6 tiles of 32 x 32 pixels: slices 0 and 1 of one value,
// which every codec packs into a few hundred bytes, slices 2 and 3 of noise,
// which none gets under 1 KiB.
void writeHalfNoiseVolume(const TempDir& directory)
{
    std::string text = "width: 6\nheight: 6\ndepth: 4\n";
    std::vector<std::uint8_t> pixels(32 * 32);
    std::uint32_t state = 7;
    for (int z = 0; z < 4; ++z)
        for (int k = 0; k < 36; ++k) {
            for (std::uint8_t& sample : pixels) {
                state = state * 1664525u + 1013904223u;
                sample = z < 2 ? 90 : static_cast<std::uint8_t>(state >> 24);
            }
            const std::string name = "in_z" + std::to_string(z) + "_" + std::to_string(k) + ".tif";
            writeImageGray(directory.file(name), pixels.data(), 32, 32);
            text += name + "\n";
        }
    writeFileText(directory.file("in.txt"), text);
}

// 2 slices of 2 x 2 noise tiles of 64 x 64 pixels: no codec gets one under 2 KiB.
void writeNoiseVolume(const TempDir& directory)
{
    std::string text = "width: 2\nheight: 2\ndepth: 2\n";
    std::vector<std::uint8_t> pixels(64 * 64);
    std::uint32_t state = 99;
    for (int k = 0; k < 8; ++k) {
        for (std::uint8_t& sample : pixels) {
            state = state * 1664525u + 1013904223u;
            sample = static_cast<std::uint8_t>(state >> 24);
        }
        const std::string name = "in" + std::to_string(k) + ".tif";
        writeImageGray(directory.file(name), pixels.data(), 64, 64);
        text += name + "\n";
    }
    writeFileText(directory.file("in.txt"), text);
}

struct FullDiskCase {
    const char* name;
    const char* extension;
    const char* budget;   // TILESMOOTH_MEMORY_BUDGET: "1" takes the two passes
    std::string message;  // the error line, for the first tile written
};

// A case prints as its extension, in test listings and failure messages.
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.extension; }

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, FailedTileWriteEndsTheRun)
{
    TempDir directory;
    writeNoiseVolume(directory);
    const auto inputs = snapshotFiles(directory.path());
    ProcessLimits limits;
    limits.fileSizeBytes = 2048;
    ScopedEnvironmentVariable budget("TILESMOOTH_MEMORY_BUDGET", GetParam().budget);
    const CommandResult result =
        runToolWithLimits({"--in", "in.txt", "--out", "out.txt", "--xySigma", "1", "--zSigma", "1", "--ext",
                           GetParam().extension},
                          directory.path(), limits);
    expectCleanFailure(result, directory.path(), inputs);
    const std::string& err = result.standardError;
    const std::string& expected = GetParam().message;
    EXPECT_TRUE(err.size() >= expected.size() && err.compare(err.size() - expected.size(), expected.size(), expected) == 0)
        << err;
}

// The first noisy tile fails while the other workers are writing theirs:
// what they had in flight goes too.
TEST_P(FullDisk, FailureAmidEightWorkersLeavesOnlyWholeTiles)
{
    TempDir directory;
    writeHalfNoiseVolume(directory);
    const auto inputs = snapshotFiles(directory.path());
    ProcessLimits limits;
    limits.fileSizeBytes = 1024;
    ScopedEnvironmentVariable budget("TILESMOOTH_MEMORY_BUDGET", GetParam().budget);
    const CommandResult result =
        runToolWithLimits({"--in", "in.txt", "--out", "out.txt", "--xySigma", "1", "--zSigma", "1", "--ext",
                           GetParam().extension, "--threads", "8"},
                          directory.path(), limits);
    expectCleanFailure(result, directory.path(), inputs);
    // The two passes write the flat slices' scratch tiles first; the one
    // pass fails at a write of its own (an output tile, or the description
    // when its smoothed tiles all fit).
    const bool twoPasses = GetParam().budget != nullptr;
    const std::string firstScratch = std::string("_xyscratch_z0_y0_x0.") + GetParam().extension;
    if (twoPasses)
        EXPECT_TRUE(fileExists(directory.file(firstScratch))) << "the run failed before the noisy slices";
    else
        EXPECT_TRUE(result.standardError.find("Failed to write") != std::string::npos ||
                    result.standardError.find("error occured") != std::string::npos)
            << result.standardError;
}

// The two passes fail at the first scratch tile; the one pass, which writes
// none, at the first output tile.
INSTANTIATE_TEST_SUITE_P(
    Formats, FullDisk,
    ::testing::Values(
        FullDiskCase{"TwoPassesTiff", "tiff", "1", "[ERROR] Failed to write TIFF file: _xyscratch_z0_y0_x0.tiff\n"},
        FullDiskCase{"TwoPassesPng", "png", "1", "[ERROR] PNG error occured: _xyscratch_z0_y0_x0.png\n"},
        FullDiskCase{"TwoPassesJpg", "jpg", "1", "[ERROR] Failed to write JPEG file: _xyscratch_z0_y0_x0.jpg\n"},
        FullDiskCase{"OnePassTiff", "tiff", nullptr, "[ERROR] Failed to write TIFF file: _z0_y0_x0.tiff\n"},
        FullDiskCase{"OnePassPng", "png", nullptr, "[ERROR] PNG error occured: _z0_y0_x0.png\n"},
        FullDiskCase{"OnePassJpg", "jpg", nullptr, "[ERROR] Failed to write JPEG file: _z0_y0_x0.jpg\n"}),
    [](const ::testing::TestParamInfo<FullDiskCase>& param) { return std::string(param.param.name); });

TEST(FullDisk, FailedDescriptionWriteLeavesNoDescription)
{
    // Tiny tiles fit under the limit, the description of 144 of them does not.
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 1, 12, 12, 2, 2);
    const auto inputs = snapshotFiles(directory.path());
    ProcessLimits limits;
    limits.fileSizeBytes = 1024;
    const CommandResult result =
        runToolWithLimits({"--in", "in.txt", "--out", "out.txt", "--zSigma", "1"}, directory.path(), limits);
    expectCleanFailure(result, directory.path(), inputs);
    EXPECT_EQ(result.standardError, "[ERROR] Failed to write file: out.txt\n");
    EXPECT_TRUE(fileExists(directory.file("_z0_y11_x11.tiff")));
}

TEST(FullDisk, DescriptionOnAFullDevice)
{
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 2, 2, 2, 6, 5);
    const CommandResult result = runToolWithLimits({"--in", "in.txt", "--out", "/dev/full", "--zSigma", "1"},
                                                   directory.path(), ProcessLimits());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] Failed to write file: /dev/full\n");
}

}  // namespace

namespace {

// With 8 workers amid their reads and writes, the run is left no file to
// open (the limit is lowered on the stopped run, below the descriptors of
// standard input, output and error): the next read or write fails, and what
// the other workers had in flight goes.
TEST(TooManyOpenFiles, AmidEightWorkersLeavesOnlyWholeTiles)
{
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 6, 8, 8, 64, 64);
    const auto inputs = snapshotFiles(directory.path());
    ToolProcess tool({"--in", "in.txt", "--out", "out.txt", "--xySigma", "1", "--zSigma", "1", "--threads", "8"},
                     directory.path());
    ASSERT_TRUE(stopWhen(tool, [&] { return !filesEndingIn(directory.path(), ".partial").empty(); }))
        << "the run was never caught with a tile half written";
    const rlimit noFiles = {3, 3};
    ASSERT_EQ(prlimit(tool.pid(), RLIMIT_NOFILE, &noFiles, nullptr), 0);
    tool.resume();
    CommandResult result;
    result.exitStatus = tool.wait();
    result.standardError = tool.standardError();
    expectCleanFailure(result, directory.path(), inputs);
    EXPECT_NE(result.standardError.find("Too many open files"), std::string::npos) << result.standardError;
}

}  // namespace
