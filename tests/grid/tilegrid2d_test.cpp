// Slice grids from small generated tiles: sizes, the regularity rules with
// their messages, and copying one tile into a block.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "grid/tilegrid.h"
#include "gridtestsupport.h"
#include "support/testsupport.h"

namespace {

// Writes small gray tiles of chosen sizes, builds a slice grid from their names and checks the
// column widths, row heights and totals it derives. The size rules show in the accepted and
// refused layouts: columns share one width and rows one height, except that the last of each may
// be smaller. A refusal ends the process with status 1, so it is provoked in a death test and its
// message matched exactly. The copy tests start from a finished 2 x 2 grid and copy tiles into a
// block filled with a marker, which shows the bytes that were written and those that were not.
struct TileSize {
    int w, h;
};

class SliceGrid : public ::testing::Test {
protected:
    // In this style the child starts the test program anew and repeats the test from its
    // beginning, set-up included. It has to be chosen before the first EXPECT_EXIT.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Writes a row-major layout of gray tiles, under ".tif" and ".TIFF" in turn, and
    // returns their names.
    std::vector<std::string> writeLayout(int columns, const std::vector<TileSize>& sizes)
    {
        std::vector<std::string> names;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Row-major: with 3 columns, entry 4 is column 1 of row 1.
            const int x = int(i) % columns, y = int(i) / columns;
            const std::string name =
                directory.file("t_y" + std::to_string(y) + "_x" + std::to_string(x) + (i % 2 ? ".TIFF" : ".tif"));
            // The copy tests rebuild the expected pixels from this seed, index plus one: 1 for the
            // first tile and 4 for the last of a 2 x 2 grid.
            writeGrayTile(name, sizes[i].w, sizes[i].h, int(i) + 1);
            names.push_back(name);
        }
        return names;
    }

    TempDir directory;
};

// The one tile is first and last column and row at once, so neither size rule has anything to
// compare.
TEST_F(SliceGrid, SingleTileGivesBothSizes)
{
    ImageTileGrid2D grid;
    grid.init(1, 1, writeLayout(1, {{5, 3}}));
    EXPECT_EQ(grid.columns, 1);
    EXPECT_EQ(grid.rows, 1);
    EXPECT_EQ(grid.columnWidths, std::vector<int>({5}));
    EXPECT_EQ(grid.rowHeights, std::vector<int>({3}));
    EXPECT_EQ(grid.width, 5);
    EXPECT_EQ(grid.height, 3);
    EXPECT_TRUE(grid.gray);
}

TEST_F(SliceGrid, SmallerLastRowAndColumnAreAccepted)
{
    const std::vector<std::string> names = writeLayout(3, {{8, 6}, {8, 6}, {5, 6}, {8, 4}, {8, 4}, {5, 4}});
    ImageTileGrid2D grid;
    grid.init(3, 2, names);
    // The totals follow from these lists: 8 + 8 + 5 = 21 and 6 + 4 = 10.
    EXPECT_EQ(grid.columnWidths, std::vector<int>({8, 8, 5}));
    EXPECT_EQ(grid.rowHeights, std::vector<int>({6, 4}));
    EXPECT_EQ(grid.width, 21);
    EXPECT_EQ(grid.height, 10);
    EXPECT_TRUE(grid.gray);
    EXPECT_EQ(grid.tileNames, names);

    // Clearing drops the layout and the lists but leaves width and height at their last values, so
    // they cannot tell whether a grid is empty.
    grid.clear();
    EXPECT_EQ(grid.columns, 0);
    EXPECT_EQ(grid.rows, 0);
    EXPECT_TRUE(grid.tileNames.empty());
    EXPECT_TRUE(grid.columnWidths.empty());
    EXPECT_TRUE(grid.rowHeights.empty());
    EXPECT_EQ(grid.width, 21);
    EXPECT_EQ(grid.height, 10);
}

TEST_F(SliceGrid, ColorTileAmongGrayMakesTheSliceColor)
{
    // Three sizes in two columns leave the last place, column 1 of row 1, for the colour tile. A
    // single colour tile is enough, whatever its format and place.
    std::vector<std::string> names = writeLayout(2, {{4, 4}, {4, 4}, {4, 4}});
    names.push_back(directory.file("color.png"));
    writeColorTile(names.back(), 4, 4);
    ImageTileGrid2D grid;
    grid.init(2, 2, names);
    EXPECT_FALSE(grid.gray);
}

// The number of rows is not given: it follows from the number of sizes, which must be a multiple
// of `columns`.
struct IrregularCase {
    const char* label;
    int columns;
    std::vector<TileSize> sizes;
    std::string message;
};

// "Inconsistent" messages compare a tile with its own column or row and end in its column and row;
// "differ" messages compare whole columns or rows. In "first offending tile wins", tile (0,1) is 7
// wide under one of 8 and is named before tile (1,1), whose height of 5 does not match the 4 of
// its row.
TEST_F(SliceGrid, IrregularLayoutsAreRefused)
{
    const std::vector<IrregularCase> cases = {
        {"wider last column", 2, {{8, 6}, {10, 6}}, "[ERROR] ImageTileGrid2D: column widths differ: 10 > 8\n"},
        {"narrower middle column", 4, {{8, 6}, {8, 6}, {6, 6}, {8, 6}},
         "[ERROR] ImageTileGrid2D: column widths differ: 8 != 6 (2)\n"},
        {"row 1 tile wider than the tile above", 3, {{8, 6}, {8, 6}, {5, 6}, {8, 4}, {9, 4}, {5, 4}},
         "[ERROR] ImageTileGrid2D: column widths are inconsistent: 8 != 9 (1,1)\n"},
        {"first offending tile wins", 2, {{8, 6}, {8, 6}, {7, 4}, {8, 5}},
         "[ERROR] ImageTileGrid2D: column widths are inconsistent: 8 != 7 (0,1)\n"},
        {"tile lower than its row", 3, {{8, 6}, {8, 5}, {8, 6}},
         "[ERROR] ImageTileGrid2D: row height is inconsistent: 6 != 5 (1,0)\n"},
        {"lower middle row", 1, {{8, 6}, {8, 4}, {8, 6}}, "[ERROR] ImageTileGrid2D: row heights differ: 6 != 4 (1)\n"},
        {"higher last row", 1, {{8, 6}, {8, 7}}, "[ERROR] ImageTileGrid2D: row heights differ: 7 > 6\n"},
    };
    for (const IrregularCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        // A directory for each case, so tiles of an earlier layout cannot take part in a later
        // one.
        TempDir caseDirectory;
        std::vector<std::string> names;
        for (size_t i = 0; i < entry.sizes.size(); ++i) {
            names.push_back(caseDirectory.file("t" + std::to_string(i) + ".tif"));
            writeGrayTile(names.back(), entry.sizes[i].w, entry.sizes[i].h);
        }
        const int rows = int(entry.sizes.size()) / entry.columns;
        ImageTileGrid2D grid;
        // The call to init runs in the child alone, so the grid in this process stays empty.
        EXPECT_EXIT(grid.init(entry.columns, rows, names), ::testing::ExitedWithCode(1), exactly(entry.message));
    }
}

TEST_F(SliceGrid, UnknownExtensionIsRefused)
{
    std::vector<std::string> names = writeLayout(1, {{4, 4}});
    names.push_back(directory.file("second.gif"));
    // The file exists and follows a good tile, so the name's extension is what stops the load. The
    // message holds a path, which differs in the child, hence the directory passed to exactly.
    writeFileText(names.back(), "GIF89a");
    ImageTileGrid2D grid;
    EXPECT_EXIT(grid.init(2, 1, names), ::testing::ExitedWithCode(1),
                exactly("[ERROR] Unrecognized file extension: gif (" + names.back() + ")\n", directory.path()));
}

class TileCopy : public SliceGrid {
protected:
    // 2 x 2 tiles of nominal size 8 x 6; the last column is 5 wide and the
    // last row 4 high.
    void SetUp() override
    {
        // Without the base set-up the death test style would not be set for the resize test below.
        SliceGrid::SetUp();
        grid.init(2, 2, writeLayout(2, {{8, 6}, {5, 6}, {8, 4}, {5, 4}}));
    }
    // The nominal tile size in pixels. A colour block needs three times as many bytes.
    static constexpr int blockWidth = 8, blockHeight = 6;
    // Fills a block before the copy; a byte outside the tile must still hold it afterwards.
    static constexpr std::uint8_t untouched = 0xEE;
    ImageTileGrid2D grid;
};

TEST_F(TileCopy, OutsideTheGridLeavesTheBlockAlone)
{
    // Three bytes a pixel, enough for both modes. The positions tried are the nearest ones
    // outside: -1, and the column and row counts themselves.
    std::vector<std::uint8_t> block(blockWidth * blockHeight * 3, untouched);
    const std::vector<std::uint8_t> before = block;
    for (const bool gray : {true, false}) {
        grid.copyTile(block.data(), -1, 0, gray);
        grid.copyTile(block.data(), grid.columns, 0, gray);
        grid.copyTile(block.data(), 0, -1, gray);
        grid.copyTile(block.data(), 0, grid.rows, gray);
    }
    EXPECT_EQ(block, before);
}

TEST_F(TileCopy, FullTileFillsTheBlock)
{
    std::vector<std::uint8_t> block(blockWidth * blockHeight, untouched);
    grid.copyTile(block.data(), 0, 0, true);
    // Whole vectors can be compared only because this tile is as wide as the block; a narrower one
    // leaves a gap at the end of each row.
    EXPECT_EQ(block, tilePixels(8, 6, 1, 1));
}

TEST_F(TileCopy, EdgeTileFillsOnlyTheTopLeftCorner)
{
    for (const int channels : {1, 3}) {
        SCOPED_TRACE(channels == 1 ? "gray" : "color");
        std::vector<std::uint8_t> block(blockWidth * blockHeight * channels, untouched);
        grid.copyTile(block.data(), 1, 1, channels == 1);
        // Gray tiles read as color repeat each sample three times.
        const std::vector<std::uint8_t> tile = tilePixels(5, 4, 1, 4);
        for (int r = 0; r < blockHeight; ++r)
            for (int c = 0; c < blockWidth * channels; ++c) {
                const bool inside = r < 4 && c < 5 * channels;
                // Rows are 5 samples apart in the tile but 8 * channels bytes apart in the block.
                // In colour, row 1 byte 7 is pixel 7 / 3 = 2 and so expects sample 1 * 5 + 2 = 7.
                const std::uint8_t expected = inside ? tile[r * 5 + c / channels] : untouched;
                ASSERT_EQ(block[r * blockWidth * channels + c], expected) << "row " << r << " byte " << c;
            }
    }
}

TEST_F(TileCopy, TileResizedAfterInitIsRefused)
{
    // The grid keeps the sizes it found in init, and the file is replaced behind its back. The
    // child repeats the set-up and this rewrite, so it meets the same mismatch.
    writeGrayTile(grid.tileNames[1], 9, 6);
    std::vector<std::uint8_t> block(blockWidth * blockHeight, untouched);
    EXPECT_EXIT(grid.copyTile(block.data(), 1, 0, true), ::testing::ExitedWithCode(1),
                exactly("[ERROR] ImageTileGrid2D: tile changed size since it was sized: 9 x 6 != 5 x 6 (" +
                        grid.tileNames[1] + ")\n",
                        directory.path()));
    writeGrayTile(grid.tileNames[2], 8, 7);
    EXPECT_EXIT(grid.copyTile(block.data(), 0, 1, true), ::testing::ExitedWithCode(1),
                exactly("[ERROR] ImageTileGrid2D: tile changed size since it was sized: 8 x 7 != 8 x 4 (" +
                        grid.tileNames[2] + ")\n",
                        directory.path()));
    // This tile is smaller and would fit in the block, yet it is refused: the size has to be
    // equal, not merely small enough.
    writeGrayTile(grid.tileNames[3], 4, 4);
    EXPECT_EXIT(grid.copyTile(block.data(), 1, 1, true), ::testing::ExitedWithCode(1),
                exactly("[ERROR] ImageTileGrid2D: tile changed size since it was sized: 4 x 4 != 5 x 4 (" +
                        grid.tileNames[3] + ")\n",
                        directory.path()));
}

}  // namespace
