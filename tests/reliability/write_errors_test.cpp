// A full disk or a failing device: every write failure ends the run with one
// "[ERROR] " line and status 1, leaves no truncated tile and no output
// description, and never touches an input.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cmdline/report.h"
#include "imageio/imageio.h"
#include "reliability_support.h"

namespace {

struct HookThrew : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every tile the run left decodes whole (a reader refusal throws here).
void expectEveryTileDecodes(const std::string& directory)
{
    setFatalErrorHook([](const std::string& message) { throw HookThrew(message); });
    for (const auto& [name, bytes] : snapshotFiles(directory)) {
        const std::optional<std::string> extension = getFileExtension(name);
        if (!extension || (*extension != "tiff" && *extension != "tif" && *extension != "png" && *extension != "jpg"))
            continue;
        try {
            int w = 0, h = 0;
            readImageGray(directory + "/" + name, w, h);
        } catch (const HookThrew& error) {
            ADD_FAILURE() << "a damaged tile was left behind: " << name << ": " << error.what();
        }
    }
    setFatalErrorHook(nullptr);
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
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(checkOneErrorLine(result.standardError), "");
    const std::string& err = result.standardError;
    const std::string& expected = GetParam().message;
    EXPECT_TRUE(err.size() >= expected.size() && err.compare(err.size() - expected.size(), expected.size(), expected) == 0)
        << err;
    EXPECT_FALSE(fileExists(directory.file("out.txt")));
    EXPECT_FALSE(fileExists(directory.file("out.txt.partial")));
    const auto after = snapshotFiles(directory.path());
    for (const auto& [name, bytes] : inputs)
        EXPECT_EQ(after.at(name), bytes) << name;
    expectEveryTileDecodes(directory.path());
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
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] Failed to write file: out.txt\n");
    EXPECT_FALSE(fileExists(directory.file("out.txt")));
    EXPECT_FALSE(fileExists(directory.file("out.txt.partial")));
    EXPECT_TRUE(fileExists(directory.file("_z0_y11_x11.tiff")));
    const auto after = snapshotFiles(directory.path());
    for (const auto& [name, bytes] : inputs)
        EXPECT_EQ(after.at(name), bytes) << name;
    expectEveryTileDecodes(directory.path());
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
