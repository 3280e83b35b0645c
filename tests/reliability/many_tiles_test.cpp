// A volume of 50,000 tiny tiles runs to its end with 64 open files at most,
// and its memory grows with the number of tiles by little more than their
// names: no tile keeps a file, a library structure or a buffer. The load
// alone (description, sizes and the checks before any work) takes a few
// bytes a tile besides its name, on a fresh run and on a rerun.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "imageio/imageio.h"
#include "reliability_support.h"

namespace {

// The last "Peak Memory (MB): N" figure of a verbose run.
int peakMegabytes(const std::string& standardOutput)
{
    const std::string label = "Peak Memory (MB): ";
    const size_t at = standardOutput.rfind(label);
    if (at == std::string::npos)
        return -1;
    return std::atoi(standardOutput.c_str() + at + label.size());
}

CommandResult runVolume(const TempDir& directory, int columns, int rows)
{
    writeGrayVolume(directory.path(), "in.txt", 2, columns, rows, 2, 2);
    ProcessLimits limits;
    limits.openFiles = 64;
    return runToolWithLimits({"--in", "in.txt", "--out", "out.txt", "--xySigma", "0.3", "--zSigma", "1",
                              "--verbose", "--threads", "4"},
                             directory.path(), limits);
}

TEST(ManyTiles, FiftyThousandTilesWithSixtyFourOpenFiles)
{
    if (sanitizedBuild())
        GTEST_SKIP() << "50,000 tiles take too long with the sanitizers; the normal build runs this";
    TempDir few, many;
    const CommandResult small = runVolume(few, 50, 50);      // 5,000 tiles
    const CommandResult large = runVolume(many, 250, 100);   // 50,000 tiles
    ASSERT_EQ(small.exitStatus, 0) << small.standardError;
    ASSERT_EQ(large.exitStatus, 0) << large.standardError;
    EXPECT_EQ(large.standardError, "");
    EXPECT_TRUE(fileExists(many.file("out.txt")));
    EXPECT_TRUE(fileExists(many.file("_z1_y99_x249.tiff")));
    EXPECT_FALSE(fileExists(many.file("_xyscratch_z0_y0_x0.tiff")));

    // Each tile's names (input, scratch, output and the checks' copies of
    // them) take a few hundred bytes; a kept file or library structure per
    // tile would take kilobytes.
    const int smallPeak = peakMegabytes(small.standardOutput), largePeak = peakMegabytes(large.standardOutput);
    ASSERT_GT(smallPeak, 0);
    ASSERT_GT(largePeak, 0);
    const double bytesPerTile = (largePeak - smallPeak) * 1048576.0 / 45000.0;
    EXPECT_LT(bytesPerTile, 1536.0) << smallPeak << " MB for 5,000 tiles, " << largePeak << " MB for 50,000";
    RecordProperty("bytesPerTile", std::to_string(bytesPerTile));
    std::printf("peak memory: %d MB for 5,000 tiles, %d MB for 50,000 (%.0f bytes a tile)\n", smallPeak, largePeak,
                bytesPerTile);
}

// Links `name` to one of a few 2 x 2 gray files named <stem><k>.tif (a file
// takes a limited number of links), made as needed.
void linkToSpare(const TempDir& directory, const std::string& stem, long long& linked, const std::string& name)
{
    constexpr long long linksPerFile = 50000;
    const std::string spare = directory.file(stem + std::to_string(linked / linksPerFile) + ".tif");
    if (linked % linksPerFile == 0) {
        const std::uint8_t pixels[4] = {1, 2, 3, 4};
        writeImageGray(spare, pixels, 2, 2);
    }
    ++linked;
    ASSERT_EQ(link(spare.c_str(), directory.file(name).c_str()), 0) << name;
}

// One slice of columns x rows tiles in_z0_y<y>_x<x>.tif, links to a few
// files, so that a huge grid takes moments to make; with `outputsExist`
// every output tile name is there already too (links to other files), as
// on a rerun.
void writeLinkedSlice(const TempDir& directory, int columns, int rows, bool outputsExist)
{
    std::string text = "width: " + std::to_string(columns) + "\nheight: " + std::to_string(rows) + "\ndepth: 1\n";
    long long inputs = 0, outputs = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
            const std::string position = "_z0_y" + std::to_string(y) + "_x" + std::to_string(x);
            linkToSpare(directory, "input", inputs, "in" + position + ".tif");
            if (outputsExist)
                linkToSpare(directory, "earlier", outputs, position + ".tiff");
            text += "in" + position + ".tif\n";
        }
    writeFileText(directory.file("in.txt"), text);
}

// The peak memory of the load, from the verbose report printed after it.
// The in-slice pass then refuses its kernel (radius 3 on 2 x 2 tiles)
// before it reads a tile, so the run ends there.
int loadPeakMegabytes(const TempDir& directory)
{
    const CommandResult result = runTilesmoothBinary(
        {"--in", "in.txt", "--out", "out.txt", "--verbose", "--xySigma", "1", "--threads", "4"}, directory.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] Block size is too small: (4,4) > (2,2)\n");
    int current = -1, peak = -1;
    if (std::sscanf(result.standardOutput.c_str(), "Current/Peak Memory (MB): %d %d", &current, &peak) != 2)
        ADD_FAILURE() << result.standardOutput;
    return peak;
}

TEST(ManyTiles, LoadTakesAFewBytesATileBesidesItsName)
{
    if (sanitizedBuild())
        GTEST_SKIP() << "memory figures mean nothing with the sanitizers";
    // Names such as in_z0_y199_x499.tif: 19 bytes.
    constexpr int nameBytes = 19, rows = 200, fewColumns = 50, manyColumns = 500;
    for (bool rerun : {false, true}) {
        SCOPED_TRACE(rerun ? "output tiles there already" : "fresh run");
        TempDir few, many;
        writeLinkedSlice(few, fewColumns, rows, rerun);
        writeLinkedSlice(many, manyColumns, rows, rerun);
        const int fewPeak = loadPeakMegabytes(few), manyPeak = loadPeakMegabytes(many);
        ASSERT_GT(fewPeak, 0);
        ASSERT_GT(manyPeak, 0);
        const double bytesPerTile = (manyPeak - fewPeak) * 1048576.0 / ((manyColumns - fewColumns) * rows);
        EXPECT_LT(bytesPerTile, 64.0 + nameBytes) << fewPeak << " MB and " << manyPeak << " MB";
        std::printf("load peak: %d MB for %d tiles, %d MB for %d (%.0f bytes a tile%s)\n", fewPeak,
                    fewColumns * rows, manyPeak, manyColumns * rows, bytesPerTile, rerun ? ", rerun" : "");
    }
}

}  // namespace
