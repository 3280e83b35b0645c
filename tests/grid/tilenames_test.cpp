// Scratch and output tile names: prefixes from the headers, per-slice
// directories, the extension.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "grid/tilegrid.h"

namespace {

TEST(TileNames, DefaultsHaveEmptyPrefixAndTiff)
{
    // The default naming has both headers empty, the extension tiff and no slice directories.
    const TileNaming naming;
    EXPECT_EQ(scratchTileName(naming, 3, 1, 2), "_xyscratch_z3_y1_x2.tiff");
    EXPECT_EQ(outputTileName(naming, 0, 0, 0), "_z0_y0_x0.tiff");
    EXPECT_EQ(slicePrefix("", 4, false), "");
}

TEST(TileNames, HeadersExtensionAndSubDirectories)
{
    // The fields are, in order, the output header, the scratch header, the extension and the
    // switch for slice directories.
    TileNaming naming{"out/o", "s", "png", false};
    EXPECT_EQ(scratchTileName(naming, 3, 1, 2), "s_xyscratch_z3_y1_x2.png");
    EXPECT_EQ(outputTileName(naming, 12, 10, 11), "out/o_z12_y10_x11.png");

    naming.subDirs = true;
    // With directories on, header and slice number become the directory and the header leaves the
    // leaf, which then starts with an underscore.
    EXPECT_EQ(slicePrefix("s", 3, true), "s_3/");
    EXPECT_EQ(slicePrefix("", 0, true), "_0/");
    EXPECT_EQ(scratchTileName(naming, 3, 1, 2), "s_3/_xyscratch_z3_y1_x2.png");
    EXPECT_EQ(outputTileName(naming, 7, 0, 1), "out/o_7/_z7_y0_x1.png");
}

TEST(TileNames, LongHeadersAreKeptWhole)
{
    const std::string longHeader(5000, 'h');
    TileNaming naming;
    naming.outputHeader = longHeader;
    EXPECT_EQ(outputTileName(naming, 1, 2, 3), longHeader + "_z1_y2_x3.tiff");
}

}  // namespace

namespace {

// The last part of a name and the lead every slice shares.
std::string leafOf(const std::string& name)
{
    return name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
}

TEST(TileNames, EveryNameReadsBackIntoItsTile)
{
    // The last naming has headers that look like coordinates themselves: its output leaf
    // a_z1_z0_y0_x0.tif must be read after the lead a_z1, not from the first _z.
    const TileNaming namings[] = {{"", "", "tiff", false}, {"out/o", "s", "png", true}, {"a_z1", "b_y2", "tif", false}};
    for (const TileNaming& naming : namings) {
        for (const bool scratch : {false, true}) {
            const auto nameOf = [&](int z, int y, int x) {
                return scratch ? scratchTileName(naming, z, y, x) : outputTileName(naming, z, y, x);
            };
            const std::string first = leafOf(nameOf(0, 0, 0));
            // Cutting the known ending off the leaf of tile 0, 0, 0 leaves the lead. Scratch names
            // of the second naming give _xyscratch, its output names an empty lead.
            const std::string lead = first.substr(0, first.size() - ("_z0_y0_x0." + naming.extension).size());
            // Each axis ends at the last index of the 124 by 11 by 12 grid passed below, and mixes
            // one-digit with longer numbers.
            for (int z : {0, 9, 10, 123})
                for (int y : {0, 1, 10})
                    for (int x : {0, 7, 11}) {
                        const std::optional<TilePosition> at =
                            tilePositionOfLeaf(leafOf(nameOf(z, y, x)), lead, naming.extension, 124, 11, 12, false);
                        // An assertion rather than an expectation, because the lines below
                        // dereference the optional.
                        ASSERT_TRUE(at.has_value()) << nameOf(z, y, x);
                        EXPECT_EQ(at->z, z);
                        EXPECT_EQ(at->y, y);
                        EXPECT_EQ(at->x, x);
                    }
        }
    }
}

TEST(TileNames, LeavesThatNoTileHasAreNoTile)
{
    struct Case {
        const char* leaf;
        bool foldCase;
        bool tile;
    };
    // The grid is 4 by 2 by 3, so z3 y1 x2 is its last tile, and z4, y2 and x3 are each one past
    // the end. A leading zero as in z03 is refused although its value is in range.
    const Case cases[] = {
        {"o_z3_y1_x2.png", false, true},  {"O_Z3_Y1_X2.PNG", false, false}, {"O_Z3_Y1_X2.PNG", true, true},
        {"o_z03_y1_x2.png", false, false}, {"o_z4_y1_x2.png", false, false}, {"o_z3_y2_x2.png", false, false},
        {"o_z3_y1_x3.png", false, false},  {"o_z3_y1_x2.tif", false, false}, {"o_z3_y1_x2.png.partial", false, false},
        {"o_z3_y1_x.png", false, false},   {"o_z-1_y1_x2.png", false, false}, {"p_z3_y1_x2.png", false, false},
        {"o_z3_y1_x2png", false, false},   {"o_z0_y0_x0.png", false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tilePositionOfLeaf(c.leaf, "o", "png", 4, 2, 3, c.foldCase).has_value(), c.tile) << c.leaf;
}

}  // namespace
