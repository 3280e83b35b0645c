// Scratch and output tile names: prefix from the header options, per-slice
// directories with --subDirs, extension from --ext.
#include <gtest/gtest.h>

#include <string>

#include "cmdline/options.h"
#include "grid/tilegrid.h"

namespace {

class TileNames : public ::testing::Test {
protected:
    void SetUp() override { options::resetToDefaults(); }
    void TearDown() override { options::resetToDefaults(); }
    static void setText(cmdLineString& option, const std::string& value)
    {
        option.set = true;
        option.value = value;
    }
};

TEST_F(TileNames, DefaultsHaveEmptyPrefixAndTiff)
{
    EXPECT_EQ(scratchTileName(3, 1, 2), "_xyscratch_z3_y1_x2.tiff");
    EXPECT_EQ(outputTileName(0, 0, 0), "_z0_y0_x0.tiff");
    EXPECT_EQ(slicePrefix("", 4), "");
}

TEST_F(TileNames, HeadersExtensionAndSubDirectories)
{
    setText(options::scratchHeader, "s");
    setText(options::header, "out/o");
    setText(options::ext, "png");
    EXPECT_EQ(scratchTileName(3, 1, 2), "s_xyscratch_z3_y1_x2.png");
    EXPECT_EQ(outputTileName(12, 10, 11), "out/o_z12_y10_x11.png");

    options::subDirs.set = true;
    EXPECT_EQ(slicePrefix("s", 3), "s_3/");
    EXPECT_EQ(slicePrefix("", 0), "_0/");
    EXPECT_EQ(scratchTileName(3, 1, 2), "s_3/_xyscratch_z3_y1_x2.png");
    EXPECT_EQ(outputTileName(7, 0, 1), "out/o_7/_z7_y0_x1.png");
}

TEST_F(TileNames, LongHeadersAreKeptWhole)
{
    const std::string longHeader(5000, 'h');
    setText(options::header, longHeader);
    EXPECT_EQ(outputTileName(1, 2, 3), longHeader + "_z1_y2_x3.tiff");
}

}  // namespace
