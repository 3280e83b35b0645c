// Volume grids: reading a description with its tiles, building from a flat
// list, the cross-slice check, progress lines and deleting the tiles.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "grid/tilegrid.h"
#include "imageio/imageio.h"
#include "gridtestsupport.h"
#include "support/testsupport.h"

namespace {

// Builds volume grids from tiles in a temporary directory, either by reading a description file or
// from a flat list of names, and checks slices, totals, flags, output and refusals. Both ways take
// the names slice by slice, then row by row, then column by column. The fixture's helpers follow
// one another: names and tiles are made first, then the description that lists them, and its path
// goes to read. Slices must agree with the first one in layout and sample depth, and the tests for
// this expect the process to end with status 1 and an exact message.
class VolumeGrid : public ::testing::Test {
protected:
    // Some death tests load with several workers. A child that starts the program anew does not
    // depend on which threads were running in the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Only forms the path; the file has to be written separately. The arguments run from slice to
    // column, like the loops that list tiles.
    std::string tileName(int z, int y, int x) const
    {
        return directory.file("v_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) +
                              ".tif");
    }

    // One slice of one tile row: the tiles' widths and a common height.
    std::vector<std::string> writeSliceRow(int z, const std::vector<int>& widths, int height)
    {
        std::vector<std::string> names;
        for (size_t x = 0; x < widths.size(); ++x) {
            names.push_back(tileName(z, 0, int(x)));
            // The seed sets the slice times ten plus the column, so tiles of a volume differ as
            // long as a row has no more than ten.
            writeGrayTile(names.back(), widths[x], height, z * 10 + int(x));
        }
        return names;
    }

    // A description of the given names, one slice of columns x rows each.
    std::string writeDescription(const std::vector<std::string>& names, int columns, int rows, int depth)
    {
        // The sizes here are counts of tiles, not pixels. The number of names is not compared with
        // them, which lets a test promise more slices than it lists.
        std::string text = "width: " + std::to_string(columns) + "\nheight: " + std::to_string(rows) +
                           "\ndepth: " + std::to_string(depth) + "\n";
        for (const std::string& name : names)
            text += name + "\n";
        // One fixed name, so a second call within a test replaces the description of the first.
        const std::string path = directory.file("grid.txt");
        writeFileText(path, text);
        return path;
    }

    TempDir directory;
};

TEST_F(VolumeGrid, ReadPlacesEveryNameAndSize)
{
    std::vector<std::string> names;
    // The slice is the outermost loop and the column the innermost, because a description gives
    // names without positions and only their order places them.
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                names.push_back(tileName(z, y, x));
                // The last column is 3 wide and the last row 2 high, so the volume measures 4 + 4
                // + 3 = 11 by 5 + 2 = 7.
                writeGrayTile(names.back(), x == 2 ? 3 : 4, y == 1 ? 2 : 5, z);
            }
    ImageTileGrid3D volume;
    volume.read(writeDescription(names, 3, 2, 2));
    EXPECT_EQ(volume.depth, 2);
    ASSERT_EQ(volume.slices.size(), 2u);
    EXPECT_EQ(volume.width, 11);
    EXPECT_EQ(volume.height, 7);
    EXPECT_TRUE(volume.gray);
    for (int z = 0; z < 2; ++z) {
        const ImageTileGrid2D& slice = volume.slices[z];
        EXPECT_EQ(slice.columns, 3);
        EXPECT_EQ(slice.rows, 2);
        EXPECT_EQ(slice.columnWidths, std::vector<int>({4, 4, 3}));
        EXPECT_EQ(slice.rowHeights, std::vector<int>({5, 2}));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(slice.tileNames[y * 3 + x], tileName(z, y, x));
    }

    // As with a slice, clearing removes the contents but leaves the width and height of the last
    // load.
    volume.clear();
    EXPECT_EQ(volume.depth, 0);
    EXPECT_TRUE(volume.slices.empty());
    EXPECT_EQ(volume.width, 11);
    EXPECT_EQ(volume.height, 7);
}

TEST_F(VolumeGrid, WrittenDescriptionIsReadBack)
{
    TileNaming naming;
    naming.outputHeader = directory.file("out");
    // The tiles must exist before the read, which opens them for their sizes. The description gets
    // only the naming and the counts, so both sides have to form the same names in the same order.
    for (int z = 0; z < 2; ++z)
        for (int x = 0; x < 2; ++x)
            writeGrayTile(outputTileName(naming, z, 0, x), 4, 4);
    const std::string path = directory.file("out.txt");
    writeGridDescription(path, naming, 2, 1, 2);
    ImageTileGrid3D volume;
    volume.read(path);
    ASSERT_EQ(volume.depth, 2);
    for (int z = 0; z < 2; ++z)
        EXPECT_EQ(volume.slices[z].tileNames, std::vector<std::string>({outputTileName(naming, z, 0, 0), outputTileName(naming, z, 0, 1)}));
}

// With one slice there is nothing to compare across slices, and the totals are those of the slice:
// 6 + 2 = 8 by 3.
TEST_F(VolumeGrid, SingleSliceAgreesWithItself)
{
    ImageTileGrid3D volume;
    volume.read(writeDescription(writeSliceRow(0, {6, 2}, 3), 2, 1, 1));
    EXPECT_EQ(volume.depth, 1);
    EXPECT_EQ(volume.width, 8);
    EXPECT_EQ(volume.height, 3);
    EXPECT_TRUE(volume.gray);
}

TEST_F(VolumeGrid, ColorTileInAnySliceMakesTheVolumeColor)
{
    // Slice 0 is wholly gray and slice 1 has its colour tile last, so the volume's flag cannot
    // come from the first slice or from the first tile of each.
    std::vector<std::string> names = writeSliceRow(0, {4, 4}, 4);
    names.push_back(directory.file("gray.tif"));
    writeGrayTile(names.back(), 4, 4);
    names.push_back(directory.file("color.tif"));
    writeColorTile(names.back(), 4, 4);
    ImageTileGrid3D volume;
    volume.read(writeDescription(names, 2, 1, 2));
    EXPECT_TRUE(volume.slices[0].gray);
    EXPECT_FALSE(volume.slices[1].gray);
    EXPECT_FALSE(volume.gray);
}

// A 16-bit gray tile of 4 x 4 pixels; `bits` of 8 writes an 8-bit one.
void writeTileOfDepth(const std::string& path, int bits)
{
    if (bits == 16) {
        // 16 samples for 4 x 4 pixels, with a value too large for eight bits.
        const std::vector<std::uint16_t> pixels(16, 4000);
        writeImageGray(path, pixels.data(), 4, 4);
    } else {
        writeGrayTile(path, 4, 4);
    }
}

// The volume's depth is its tiles': all 16-bit or all of 8 bits or fewer.
// The first tile of the other depth, in the order of the description, ends
// the load, within a slice or across slices, probed ahead or not; it is
// named with the first tile of its slice, or of the volume when it is the
// first of its slice.
TEST_F(VolumeGrid, SampleDepthsMustAgree)
{
    struct Case {
        const char* name;
        std::vector<int> bits;  // of the tiles, two slices of 2 x 1
        // Both this and `reference` index `bits`: tiles 0 and 1 form slice 0, tiles 2 and 3 slice
        // 1. In the fourth case tile 3 is compared with tile 2, the first of its slice; in the
        // last one tile 2 opens its slice and is compared with tile 0.
        int differing;          // the tile named, -1: accepted
        int reference;          // the tile named beside it
    };
    const Case cases[] = {
        {"all 16-bit", {16, 16, 16, 16}, -1, -1},
        {"all 8-bit", {8, 8, 8, 8}, -1, -1},
        {"16-bit in an 8-bit slice", {8, 16, 8, 8}, 1, 0},
        {"8-bit in a 16-bit slice", {16, 16, 16, 8}, 3, 2},
        {"16-bit slice after an 8-bit one", {8, 8, 16, 16}, 2, 0},
    };
    for (const Case& c : cases)
        for (int workers : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            std::vector<std::string> names;
            for (size_t i = 0; i < c.bits.size(); ++i) {
                // TIFF and PNG take turns, so the depth has to be found in both formats and agree
                // between them.
                names.push_back(directory.file("d" + std::to_string(i) + (i % 2 ? ".png" : ".tif")));
                writeTileOfDepth(names.back(), c.bits[i]);
            }
            const std::string description = writeDescription(names, 2, 1, 2);
            ImageTileGrid3D volume;
            if (c.differing < 0) {
                // Accepted volumes are read in this process, since their result is looked at; the
                // refused ones below run in a child.
                volume.read(description, workers);
                EXPECT_EQ(volume.sampleBits, c.bits[0]);
                continue;
            }
            const std::string message = "[ERROR] Mixed sample depths: " + names[size_t(c.differing)] + " has " +
                                        std::to_string(c.bits[size_t(c.differing)]) + " bits per sample, " +
                                        names[size_t(c.reference)] + " has " +
                                        std::to_string(c.bits[size_t(c.reference)]) +
                                        "; the tiles of a volume are all 16-bit or all of 8 bits or fewer\n";
            // The message names two tiles by path, and the child's directory is another one, so
            // the directory is matched loosely.
            EXPECT_EXIT(volume.read(description, workers), ::testing::ExitedWithCode(1),
                        exactly(message, directory.path()));
        }
}

TEST_F(VolumeGrid, SlicesWithAnotherLayoutAreRefused)
{
    struct LayoutCase {
        const char* label;
        // The widths within a slice must be acceptable by themselves, or the slice would be
        // refused before it is compared with the first.
        std::vector<int> firstWidths, secondWidths;
        int firstHeight, secondHeight;
        std::string message;
    };
    // Totals are compared before single columns. 16 + 8 and 12 + 12 both make 24, so only the
    // column check finds the first case; 12 + 6 makes 18 and is reported as a total although its
    // first column differs too. The number in parentheses is the slice.
    const std::vector<LayoutCase> cases = {
        {"smaller tiles with the same total", {16, 8}, {12, 12}, 6, 6,
         "[ERROR] ImageTileGrid3D: column widths are inconsistent: 16 != 12 (1)\n"},
        {"another total width", {16, 8}, {16, 6}, 6, 6,
         "[ERROR] ImageTileGrid3D: total width is inconsistent: 24 != 22 (1)\n"},
        {"width is checked before the column widths", {16, 8}, {12, 6}, 6, 6,
         "[ERROR] ImageTileGrid3D: total width is inconsistent: 24 != 18 (1)\n"},
        {"another total height", {16, 8}, {16, 8}, 6, 5,
         "[ERROR] ImageTileGrid3D: total height is inconsistent: 6 != 5 (1)\n"},
    };
    for (const LayoutCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        // The names are the same for each case, so its tiles replace those of the case before.
        std::vector<std::string> names = writeSliceRow(0, entry.firstWidths, entry.firstHeight);
        for (const std::string& name : writeSliceRow(1, entry.secondWidths, entry.secondHeight))
            names.push_back(name);
        ImageTileGrid3D volume;
        EXPECT_EXIT(volume.read(writeDescription(names, 2, 1, 2)), ::testing::ExitedWithCode(1),
                    exactly(entry.message));
    }
}

TEST_F(VolumeGrid, RowHeightsAcrossSlicesAreChecked)
{
    // One tile column; slice 0 has rows of 8 and 4, slice 1 rows of 6 and 6.
    const std::vector<std::string> names = {tileName(0, 0, 0), tileName(0, 1, 0), tileName(1, 0, 0),
                                            tileName(1, 1, 0)};
    // 8 + 4 and 6 + 6 both make 12, so the total height agrees and the difference shows only in
    // the single rows.
    const int heights[] = {8, 4, 6, 6};
    for (int i = 0; i < 4; ++i)
        writeGrayTile(names[i], 5, heights[i]);
    ImageTileGrid3D volume;
    EXPECT_EXIT(volume.init(names, 1, 2, 2), ::testing::ExitedWithCode(1),
                exactly("[ERROR] ImageTileGrid3D: row heights are inconsistent: 8 != 6 (1)\n"));
}

TEST_F(VolumeGrid, SliceIsBuiltBeforeTheNextNamesAreRead)
{
    // Slice 0 holds a tile of no known format and slice 1 lacks its names:
    // the tile is reported, since slice 0 is built first.
    const std::string bad = directory.file("bad.bmp");
    writeFileText(bad, "BM");
    ImageTileGrid3D volume;
    // A depth of 2 with a single name leaves slice 1 without one. A reader that took in the whole
    // list first would report that instead of the tile.
    EXPECT_EXIT(volume.read(writeDescription({bad}, 1, 1, 2)), ::testing::ExitedWithCode(1),
                exactly("[ERROR] Unrecognized file extension: bmp (" + bad + ")\n", directory.path()));
}

TEST_F(VolumeGrid, ProgressLinesOverwriteEachOther)
{
    std::vector<std::string> names;
    for (int z = 0; z < 3; ++z)
        for (const std::string& name : writeSliceRow(z, {4}, 4))
            names.push_back(name);
    const std::string path = writeDescription(names, 1, 1, 3);

    ImageTileGrid3D volume;
    testing::internal::CaptureStdout();
    volume.read(path, 1, true);
    std::fflush(stdout);
    // The carriage return takes the next line back over this one. A read that reaches the end
    // finishes with a newline, unlike a refused one, so later output starts on a line of its own.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initializing Layer: 0 / 3               \r"
                                                      "Initializing Layer: 1 / 3               \r"
                                                      "Initializing Layer: 2 / 3               \r"
                                                      "\n");

    testing::internal::CaptureStdout();
    // Without the further arguments no progress is printed, not even the closing newline.
    volume.read(path);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(volume.depth, 3);
}

TEST_F(VolumeGrid, InitTakesEachSliceFromItsEntries)
{
    std::vector<std::string> names;
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 2; ++x) {
                names.push_back(tileName(z, y, x));
                writeGrayTile(names.back(), 4, 3);
            }
    ImageTileGrid3D volume;
    // The counts are columns, rows, depth. A slice takes 2 * 3 = 6 names, so slice 1 starts at
    // names[6], and the volume measures 2 * 4 = 8 by 3 * 3 = 9.
    volume.init(names, 2, 3, 2);
    EXPECT_EQ(volume.depth, 2);
    ASSERT_EQ(volume.slices.size(), 2u);
    EXPECT_EQ(volume.slices[0].tileNames, std::vector<std::string>(names.begin(), names.begin() + 6));
    EXPECT_EQ(volume.slices[1].tileNames, std::vector<std::string>(names.begin() + 6, names.end()));
    EXPECT_EQ(volume.slices[1].columns, 2);
    EXPECT_EQ(volume.slices[1].rows, 3);
    EXPECT_EQ(volume.width, 8);
    EXPECT_EQ(volume.height, 9);
}

TEST_F(VolumeGrid, RemoveFilesDeletesWhatIsLeftSilently)
{
    // The second round writes the same names again, so both worker counts start with the full set
    // of files.
    for (int workers : {1, 8}) {
        SCOPED_TRACE(workers);
        std::vector<std::string> names;
        for (int z = 0; z < 3; ++z)
            for (const std::string& name : writeSliceRow(z, {4, 4, 4, 4, 2}, 4))
                names.push_back(name);
        ImageTileGrid3D volume;
        // Must come before the files are deleted, because init opens the tiles for their sizes.
        volume.init(names, 5, 1, 3);
        // Of 15 tiles this removes the first, two neighbours in the middle slice and the last, so
        // missing files occur at both ends of the list and next to each other.
        for (size_t gone : {size_t(0), size_t(6), size_t(7), names.size() - 1})
            ASSERT_EQ(std::remove(names[gone].c_str()), 0);

        testing::internal::CaptureStderr();
        volume.removeFiles(workers);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        for (const std::string& name : names)
            EXPECT_FALSE(fileExists(name)) << name;
        // Removing the files also empties the volume, which would otherwise still list tiles that
        // are gone.
        EXPECT_EQ(volume.depth, 0);
        EXPECT_TRUE(volume.slices.empty());
    }
}

// The in-slice pass builds its scratch volume from the sizes it wrote: no
// tile is opened, and the sizes go through the same checks as probed ones.
TEST_F(VolumeGrid, KnownSizesAreCheckedWithoutOpeningAnyTile)
{
    // No such files are written, so opening one of them would make the load fail.
    const std::vector<std::string> names{"missing_a.tif", "missing_b.tif", "missing_c.tif", "missing_d.tif"};
    std::vector<TileProbe> sizes(4);
    for (TileProbe& size : sizes)
        size = TileProbe{8, 6, 1, true, {}};
    sizes[1].width = 5;  // the short last column of slice 0
    sizes[3].width = 5;

    ImageTileGrid3D volume;
    // The sizes follow the order of the names, one for each. The width is 8 + 5 = 13 in both
    // slices.
    volume.init(names, 2, 1, 2, 1, sizes.data());
    EXPECT_EQ(volume.depth, 2);
    EXPECT_EQ(volume.width, 13);
    EXPECT_EQ(volume.height, 6);
    EXPECT_TRUE(volume.gray);
    EXPECT_EQ(volume.slices[1].tileNames[0], "missing_c.tif");

    // A last column of 4 is still allowed within slice 1, so only the comparison with slice 0
    // refuses it: 8 + 5 = 13 against 8 + 4 = 12.
    sizes[3].width = 4;
    EXPECT_EXIT(volume.init(names, 2, 1, 2, 1, sizes.data()), ::testing::ExitedWithCode(1),
                exactly("[ERROR] ImageTileGrid3D: total width is inconsistent: 13 != 12 (1)\n"));
}

}  // namespace
