// A volume of 50,000 tiny tiles runs to its end with 64 open files at most,
// and its memory grows with the number of tiles by little more than their
// names: no tile keeps a file, a library structure or a buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace
