// Scratch and output tile names: prefixes from the headers, per-slice
// directories, the extension.
#include <gtest/gtest.h>

#include <string>

#include "grid/tilegrid.h"

namespace {

TEST(TileNames, DefaultsHaveEmptyPrefixAndTiff)
{
    const TileNaming naming;
    EXPECT_EQ(scratchTileName(naming, 3, 1, 2), "_xyscratch_z3_y1_x2.tiff");
    EXPECT_EQ(outputTileName(naming, 0, 0, 0), "_z0_y0_x0.tiff");
    // With the directory flag off, the slice number 4 leaves no trace in the prefix.
    EXPECT_EQ(slicePrefix("", 4, false), "");
}

TEST(TileNames, HeadersExtensionAndSubDirectories)
{
    TileNaming naming{"out/o", "s", "png", false};
    EXPECT_EQ(scratchTileName(naming, 3, 1, 2), "s_xyscratch_z3_y1_x2.png");
    EXPECT_EQ(outputTileName(naming, 12, 10, 11), "out/o_z12_y10_x11.png");

    naming.subDirs = true;
    EXPECT_EQ(slicePrefix("s", 3, true), "s_3/");
    EXPECT_EQ(slicePrefix("", 0, true), "_0/");
    // With subDirs on, the header and slice number become the directory, and the file name starts
    // again at its underscore without the header.
    EXPECT_EQ(scratchTileName(naming, 3, 1, 2), "s_3/_xyscratch_z3_y1_x2.png");
    EXPECT_EQ(outputTileName(naming, 7, 0, 1), "out/o_7/_z7_y0_x1.png");
}

TEST(TileNames, LongHeadersAreKeptWhole)
{
    // 5000 characters go well past the usual fixed-size path buffers, so a name built in one would
    // be cut or overrun.
    const std::string longHeader(5000, 'h');
    TileNaming naming;
    naming.outputHeader = longHeader;
    EXPECT_EQ(outputTileName(naming, 1, 2, 3), longHeader + "_z1_y2_x3.tiff");
}

}  // namespace
