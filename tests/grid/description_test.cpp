// Reading grid description files (header fields in any order, names as the
// first word of each line, every error message) and writing the output
// description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grid/description.h"
#include "grid/tilegrid.h"
#include "gridtestsupport.h"
#include "support/testsupport.h"

namespace {

// Reads grid description files written into a temporary directory and compares the parsed counts
// and names, or the exact fatal message and exit code, with what is expected. readDescription
// takes a description through the reader, header first and then slice by slice, and both reading
// tests and the read-back test rely on it. Fatal cases run as death tests, so the failing call
// happens in a child process and the parent judges its exit code and standard error. The writing
// tests compare output bytes, feed a written description back through the reader, and provoke
// failures on opening and on writing.
struct ReadResult {
    GridCounts counts;
    std::vector<std::vector<std::string>> slices;
};

ReadResult readDescription(const std::string& path)
{
    GridDescriptionReader reader(path);
    ReadResult result;
    // The header has to come first: its counts bound the loop and tell how many names belong to a
    // slice.
    result.counts = reader.readHeader();
    for (int z = 0; z < result.counts.depth; ++z) {
        // Slices are asked for in ascending order, as their names follow one another in the file.
        // A 3 x 2 grid takes 6 names a slice, row by row.
        const NameList names = reader.readSliceNames(z, result.counts.columns * result.counts.rows);
        // Copied into plain strings so that the result outlives the name list and compares
        // directly with the table's vectors.
        result.slices.emplace_back(names.begin(), names.end());
    }
    return result;
}

// An empty message means the file must be readable, and counts and slices are compared. Otherwise
// both stay {} and the message alone is checked.
struct DescriptionCase {
    const char* label;
    std::string text;
    // Either the counts and names read...
    GridCounts counts;
    std::vector<std::vector<std::string>> slices;
    // ...or the whole fatal message.
    std::string message;
};

// Gives n0.tif, n1.tif and so on, one a line. With 11 names for 3 x 2 x 2 tiles, slice 0 takes n0
// to n5 and slice 1 gets five, so tile 5 of slice 1 is the one reported.
std::string manyNames(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "n" + std::to_string(i) + ".tif\n";
    return text;
}

// Has to stay above the table: objects at namespace scope are initialized in the order of their
// definitions, and the last case copies this string.
const std::string longName = std::string(3000, 'a') + ".tif";

// The header is the first three lines whatever they hold, so a repeated or unknown line uses up a
// place and the field pushed to line four stays 0. The tile limit lies in the signed 32-bit range:
// 1000 x 1000 x 3000 is 3000000000, which an unsigned number could hold, and is refused, while a
// depth of 2000000000 passes and fails later for want of names.
const std::vector<DescriptionCase> descriptionCases = {
    {"usual order", "width: 2\nheight: 1\ndepth: 2\na.tif\nb.tif\nc.tif\nd.tif\n",
     {2, 1, 2}, {{"a.tif", "b.tif"}, {"c.tif", "d.tif"}}, ""},
    {"depth width height, leading blanks, no blank after colons",
     "   depth:2\n\t width:1\n  height:2\na.tif\nb.tif\nc.tif\nd.tif\n",
     {1, 2, 2}, {{"a.tif", "b.tif"}, {"c.tif", "d.tif"}}, ""},
    {"text after the number", "width: 1 tiles\nheight: 1 rows\ndepth: +1 slice\nt.png\n",
     {1, 1, 1}, {{"t.png"}}, ""},
    {"capital W does not match", "Width: 4\nheight: 1\ndepth: 1\n", {}, {},
     "[ERROR] The grid description <grid> does not give its tile columns, tile rows and slices as "
     "numbers above 0: width 0, height 1, depth 1\n"},
    {"repeated field keeps the later value", "width: 2\nwidth: 5\ndepth: 1\n", {}, {},
     "[ERROR] The grid description <grid> does not give its tile columns, tile rows and slices as "
     "numbers above 0: width 5, height 0, depth 1\n"},
    {"line without any field still counts", "width: 1\ncomment\ndepth: 1\nheight: 1\n", {}, {},
     "[ERROR] The grid description <grid> does not give its tile columns, tile rows and slices as "
     "numbers above 0: width 1, height 0, depth 1\n"},
    {"negative count, last header line without line end", "width: -3\nheight: 1\ndepth: 1", {}, {},
     "[ERROR] The grid description <grid> does not give its tile columns, tile rows and slices as "
     "numbers above 0: width -3, height 1, depth 1\n"},
    {"field without a number", "width: x\nheight: 1\ndepth: 1\n", {}, {},
     "[ERROR] The grid description <grid> does not give its tile columns, tile rows and slices as "
     "numbers above 0: width 0, height 1, depth 1\n"},
    {"two-line file", "width: 1\nheight: 1\n", {}, {},
     "[ERROR] The grid description <grid> ends before its three header lines (width:, height:, depth:)\n"},
    {"empty file", "", {}, {},
     "[ERROR] The grid description <grid> ends before its three header lines (width:, height:, depth:)\n"},
    {"slice tiles beyond 32 bits", "width: 65536\nheight: 65536\ndepth: 1\n", {}, {},
     "[ERROR] ImageTileGrid3D: Too many tiles: 65536 x 65536 x 1\n"},
    {"volume tiles beyond 32 bits", "width: 1000\nheight: 1000\ndepth: 3000\n", {}, {},
     "[ERROR] ImageTileGrid3D: Too many tiles: 1000 x 1000 x 3000\n"},
    {"count beyond 32 bits is clamped", "width: 99999999999\nheight: 1\ndepth: 2\n", {}, {},
     "[ERROR] ImageTileGrid3D: Too many tiles: 2147483647 x 1 x 2\n"},
    {"3 x 2 x 2 with 11 names", "width: 3\nheight: 2\ndepth: 2\n" + manyNames(11), {}, {},
     "[ERROR] The grid description <grid> ends before the name of tile 5 of slice 1\n"},
    {"hostile depth ends at the end of the file", "width: 1\nheight: 1\ndepth: 2000000000\nonly.tif\n", {}, {},
     "[ERROR] The grid description <grid> ends before the name of tile 0 of slice 1\n"},
    {"text after a name, upper-case extension, extra lines",
     "width: 2\nheight: 1\ndepth: 1\n  a.TIF  was rescanned\nb.Tiff\t# second\nextra.tif\nmore\n",
     {2, 1, 1}, {{"a.TIF", "b.Tiff"}}, ""},
    {"blank name line", "width: 2\nheight: 1\ndepth: 2\na.tif\nb.tif\nc.tif\n \t \n", {}, {},
     "[ERROR] The grid description <grid> has an empty line for the name of tile 1 of slice 1\n"},
    {"empty name line", "width: 1\nheight: 2\ndepth: 1\n\nb.tif\n", {}, {},
     "[ERROR] The grid description <grid> has an empty line for the name of tile 0 of slice 0\n"},
    {"CR-LF file", "width: 2\r\nheight: 1\r\ndepth: 1\r\na.tif\r\nb.tif\r\n",
     {2, 1, 1}, {{"a.tif", "b.tif"}}, ""},
    {"last name without line end", "width: 1\nheight: 1\ndepth: 1\nlast.png", {1, 1, 1}, {{"last.png"}}, ""},
    {"lines longer than any fixed buffer", "width: 1\n" + std::string(2000, ' ') + "height: 1\ndepth: 1\n" +
                                               longName + " trailing\n",
     {1, 1, 1}, {{longName}}, ""},
};

class GridDescriptionReading : public ::testing::Test {
protected:
    // This style starts the test program again for each death test and runs the test body anew up
    // to the fatal statement, so whatever that statement needs must be set up inside the same
    // test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    TempDir directory;
};

TEST_F(GridDescriptionReading, TableOfFiles)
{
    for (const DescriptionCase& entry : descriptionCases) {
        SCOPED_TRACE(entry.label);
        // The cases share one file name; each write replaces the text of the case before.
        const std::string path = directory.file("grid.txt");
        writeFileText(path, entry.text);
        if (!entry.message.empty()) {
            // <grid> stands for the description's path.
            std::string message = entry.message;
            // The path is known only at run time. Messages about too many tiles name no path and
            // stay as they are.
            const std::size_t at = message.find("<grid>");
            if (at != std::string::npos)
                message.replace(at, 6, path);
            // The directory is passed along because the child's path differs from the one put into
            // the message here.
            EXPECT_EXIT(readDescription(path), ::testing::ExitedWithCode(1), exactly(message, directory.path()));
            continue;
        }
        const ReadResult result = readDescription(path);
        EXPECT_EQ(result.counts.columns, entry.counts.columns);
        EXPECT_EQ(result.counts.rows, entry.counts.rows);
        EXPECT_EQ(result.counts.depth, entry.counts.depth);
        EXPECT_EQ(result.slices, entry.slices);
    }
}

// What cannot be read as a description is named in the user's words.
TEST_F(GridDescriptionReading, UnreadableDescriptionsNamedAsTheUserGaveThem)
{
    // Not created, so that opening it fails.
    const std::string missing = directory.file("absent.txt");
    const struct {
        const char* label;
        std::string path, message;
    } cases[] = {
        {"a missing file", missing,
         "[ERROR] Cannot read the grid description " + missing + ": No such file or directory\n"},
        {"a folder", directory.path(),
         "[ERROR] Cannot read the grid description " + directory.path() + ": it is a folder, and no Zarr array or "
         "image\n"},
        {"standard input", "-",
         "[ERROR] --in -: the grid description is read from a file that --in names, not from standard input\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT(readDescription(c.path), ::testing::ExitedWithCode(1), exactly(c.message, directory.path()));
        // Reading a whole volume must end with the same text as the bare reader.
        ImageTileGrid3D volume;
        EXPECT_EXIT(volume.read(c.path), ::testing::ExitedWithCode(1), exactly(c.message, directory.path()));
    }
}

class GridDescriptionWriting : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    TempDir directory;
};

TEST_F(GridDescriptionWriting, SmallCaseIsByteExact)
{
    TileNaming naming;
    naming.outputHeader = "out";
    const std::string path = directory.file("out.txt");
    // The column changes fastest, then the row, then the slice; this is the order in which the
    // reader hands the names back.
    writeGridDescription(path, naming, 2, 1, 2);
    EXPECT_EQ(readFileText(path), "width: 2\nheight: 1\ndepth: 2\n"
                                  "out_z0_y0_x0.tiff\nout_z0_y0_x1.tiff\n"
                                  "out_z1_y0_x0.tiff\nout_z1_y0_x1.tiff\n");

    // With subfolders the header and slice number name the folder, and the file name starts at _z.
    naming.subDirs = true;
    naming.extension = "png";
    // Writes over the longer text from above, of which nothing may remain.
    writeGridDescription(path, naming, 1, 2, 1);
    EXPECT_EQ(readFileText(path), "width: 1\nheight: 2\ndepth: 1\nout_0/_z0_y0_x0.png\nout_0/_z0_y1_x0.png\n");
}

TEST_F(GridDescriptionWriting, WithoutHeaderNamesStartWithTheSlice)
{
    const std::string path = directory.file("out.txt");
    // The underscore before z stays even with no header in front of it.
    writeGridDescription(path, TileNaming(), 1, 1, 1);
    EXPECT_EQ(readFileText(path), "width: 1\nheight: 1\ndepth: 1\n_z0_y0_x0.tiff\n");
}

TEST_F(GridDescriptionWriting, ReadBackGivesTheSameCountsAndPlaces)
{
    TileNaming naming;
    // The names carry the directory's path. The reader takes just the first word of a line, so
    // this works as long as that path has no blank.
    naming.outputHeader = directory.file("result");
    naming.subDirs = true;
    const std::string path = directory.file("out.txt");
    // Three different counts, so that mixing up two of them shows.
    writeGridDescription(path, naming, 3, 2, 4);

    const ReadResult result = readDescription(path);
    EXPECT_EQ(result.counts.columns, 3);
    EXPECT_EQ(result.counts.rows, 2);
    EXPECT_EQ(result.counts.depth, 4);
    // Asserted, not just expected, because the loops below index the slices.
    ASSERT_EQ(result.slices.size(), 4u);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(result.slices[z][y * 3 + x], directory.file("result") + "_" + std::to_string(z) +
                                                           "/_z" + std::to_string(z) + "_y" + std::to_string(y) +
                                                           "_x" + std::to_string(x) + ".tiff");
}

TEST_F(GridDescriptionWriting, UnopenablePathIsFatal)
{
    // The folder in between is not created, so the file cannot be opened.
    const std::string path = directory.file("missing/out.txt");
    EXPECT_EXIT(writeGridDescription(path, TileNaming(), 1, 1, 1), ::testing::ExitedWithCode(1),
                exactly("[ERROR] Failed to open file for writing: " + path + "\n", directory.path()));
}

TEST_F(GridDescriptionWriting, FullDiskIsFatal)
{
    // This Linux device opens normally but refuses writes as a full disk does. So short a text may
    // wait in a buffer until the flush or close, so the failure may surface only there.
    EXPECT_EXIT(writeGridDescription("/dev/full", TileNaming(), 2, 2, 2), ::testing::ExitedWithCode(1),
                exactly("[ERROR] Failed to write file: /dev/full\n"));
}

}  // namespace
