// Loading with the tile probes run ahead on several workers: whatever the
// worker count, the first offending tile in the serial order is reported,
// with the same text, and library warnings come out as a serial load prints
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/report.h"
#include "grid/tilegrid.h"
#include "gridtestsupport.h"
#include "support/testsupport.h"

namespace {

// Runs the same grid load with one worker and with several and compares what each printed and how
// it ended. writeTile lays down good, broken or warning tiles, loadWithWorkers runs a load and
// gathers its outcome, and expectMessageOf checks the fatal text that belongs to a kind of tile.
// Fatal errors are turned into this exception by a hook, so refused loads are examined within the
// test process. The hook, the stream captures and the record of shown warnings are shared by the
// whole process, so loads must run one after another.
struct LoadRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a load printed and, when it was refused, the fatal text.
struct LoadOutcome {
    bool refused = false;
    // The text handed to the hook. It does not show up in standardError, which lets the tests
    // compare that stream with the library warnings alone.
    std::string fatalText;
    std::string standardError;
    std::string standardOutput;
    // Warnings that were counted but not printed again since the record was last cleared.
    unsigned long long repeatedWarnings = 0;
};

template <typename Load>
LoadOutcome loadWithWorkers(int workers, Load load)
{
    // A warning already shown is not printed a second time. Without this, the second of two
    // compared loads would stay silent and differ from the first.
    forgetShownLibraryWarnings();
    LoadOutcome outcome;
    // Throwing leaves the load at the point of the fatal error. The exception must reach the
    // calling thread, as it is caught around load below.
    setFatalErrorHook([](const std::string& message) { throw LoadRefused(message); });
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        load(workers);
    } catch (const LoadRefused& refusal) {
        outcome.refused = true;
        outcome.fatalText = refusal.what();
    }
    // Progress lines end in a carriage return, not a line end, so they may still sit in the
    // buffer.
    std::fflush(stdout);
    // Taking the text also ends the capture. That happens after a refusal too, since the exception
    // was caught above, and leaves the streams free for the next call.
    outcome.standardOutput = testing::internal::GetCapturedStdout();
    outcome.standardError = testing::internal::GetCapturedStderr();
    outcome.repeatedWarnings = repeatedLibraryWarnings();
    // The hook must not outlive this call, or a later fatal error would throw where nobody catches
    // it.
    setFatalErrorHook(nullptr);
    return outcome;
}

// At 64 probes a worker this makes a window of 512, so the small grids of 12 tiles are probed in a
// single window.
constexpr int manyWorkers = 8;
// The size of a good tile. The misfits differ by one: 7 wide, or 4 high.
constexpr int tileWidth = 6, tileHeight = 5;

// The first kind and the two warning kinds load; the other six make the load refuse the grid.
enum class Tile { good, textAsTiff, textAsJpeg, missingPng, wider, lower, bitmap, warningPng, otherWarningPng };

// A PNG whose text chunk (`chunk`: tEXt or zTXt) has a wrong check sum: its
// probe succeeds with a library warning that names the chunk.
void writeWarningPng(const std::string& path, const char* chunk = "tEXt")
{
    writeColorTile(path, tileWidth, tileHeight);
    std::vector<std::uint8_t> bytes = readFileBytes(path);
    // Laid out as a PNG chunk: four bytes of length, four of type, three of data and four of check
    // sum. The zero check sum provokes the warning.
    std::vector<std::uint8_t> text = {0, 0, 0, 3, 0, 0, 0, 0, 'k', 0, 'v', 0, 0, 0, 0};
    std::copy(chunk, chunk + 4, text.begin() + 4);
    // The signature takes 8 bytes and the header chunk 4 + 4 + 13 + 4 = 25, hence 33. The header
    // chunk must stay first in a PNG, so this is the earliest place for another one.
    bytes.insert(bytes.begin() + 33, text.begin(), text.end());  // after the signature and the header chunk
    // Built from a pair of iterators because the bytes include zeros, which would end a C string.
    writeFileText(path, std::string(bytes.begin(), bytes.end()));
}

// Writes tile `index` of the given kind and returns its name.
std::string writeTile(const TempDir& directory, int index, Tile kind)
{
    // The index makes the name unique within the directory, and also seeds the samples of the
    // tiles written as TIFF.
    const std::string stem = directory.file("t" + std::to_string(index));
    switch (kind) {
    case Tile::good:
        writeGrayTile(stem + ".tif", tileWidth, tileHeight, index);
        return stem + ".tif";
    case Tile::textAsTiff:
        writeFileText(stem + ".tif", "plain text, not an image");
        return stem + ".tif";
    case Tile::textAsJpeg:
        writeFileText(stem + ".jpg", "plain text, not an image");
        return stem + ".jpg";
    case Tile::missingPng:
        // Returns a name without writing the file, so the directory must not hold one of that name
        // already.
        return stem + ".png";
    case Tile::wider:
        writeGrayTile(stem + ".tif", tileWidth + 1, tileHeight, index);
        return stem + ".tif";
    case Tile::lower:
        writeGrayTile(stem + ".tif", tileWidth, tileHeight - 1, index);
        return stem + ".tif";
    case Tile::bitmap:
        writeFileText(stem + ".bmp", "BM");
        return stem + ".bmp";
    case Tile::warningPng:
        writeWarningPng(stem + ".png");
        return stem + ".png";
    case Tile::otherWarningPng:
        writeWarningPng(stem + ".png", "zTXt");
        return stem + ".png";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return stem;
}

struct Offender {
    int index;
    Tile kind;
};

// The list also takes warning tiles, which load, and runs in rising tile order. The field reported
// is a position in this list, not a tile index: in the last case 1 picks tile 6.
struct OffenderCase {
    const char* label;
    std::vector<Offender> offenders;
    int reported;  // the offender whose message is expected
};

// How the message of the reported tile must look; `x`, `y` its position.
void expectMessageOf(Tile kind, const std::string& name, int x, int y, const std::string& text)
{
    // For unreadable TIFF and JPEG files the library's own words may come first, so just the end
    // of the text is fixed. The length is compared first, as the subtraction would otherwise wrap
    // around.
    const auto endsWith = [&](const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    switch (kind) {
    case Tile::textAsTiff:
        EXPECT_TRUE(endsWith("[ERROR] TIFFOpen failed (" + name + ")\n")) << text;
        EXPECT_NE(text.find(name), std::string::npos) << text;
        break;
    case Tile::textAsJpeg:
        EXPECT_TRUE(endsWith("[ERROR] JPEG error occured (" + name + ")\n")) << text;
        EXPECT_NE(text.find("Not a JPEG file"), std::string::npos) << text;
        break;
    case Tile::missingPng:
        EXPECT_EQ(text, "Failed to open: " + name + "\n");
        break;
    case Tile::wider:
        // The established width comes first, then the offending one. Tile 9 of a grid with 4
        // columns gives "6 != 7 (1,2)". The cases put wider tiles below the first row and lower
        // tiles right of the first column, so that a good tile sets the size beforehand.
        EXPECT_EQ(text, "[ERROR] ImageTileGrid2D: column widths are inconsistent: " + std::to_string(tileWidth) +
                            " != " + std::to_string(tileWidth + 1) + " (" + std::to_string(x) + "," +
                            std::to_string(y) + ")\n");
        break;
    case Tile::lower:
        EXPECT_EQ(text, "[ERROR] ImageTileGrid2D: row height is inconsistent: " + std::to_string(tileHeight) +
                            " != " + std::to_string(tileHeight - 1) + " (" + std::to_string(x) + "," +
                            std::to_string(y) + ")\n");
        break;
    case Tile::bitmap:
        EXPECT_EQ(text, "[ERROR] Unrecognized file extension: bmp (" + name + ")\n");
        break;
    default:
        // A kind that loads was named as the reported one, which is a mistake in the case table.
        ADD_FAILURE() << "not an offender";
    }
}

class ProbedAhead : public ::testing::Test {
protected:
};

TEST_F(ProbedAhead, FirstOffendingTileInRowMajorOrderIsReported)
{
    constexpr int columns = 4, rows = 3;
    // Pairs of offenders mix faults found in different ways, by extension, by reading the file and
    // by comparing sizes, so that the kind of fault cannot decide which tile is named.
    const std::vector<OffenderCase> cases = {
        {"unreadable TIFF first", {{0, Tile::textAsTiff}}, 0},
        {"unreadable JPEG in the middle", {{5, Tile::textAsJpeg}}, 0},
        {"missing PNG last", {{11, Tile::missingPng}}, 0},
        {"wider tile before an unreadable one", {{9, Tile::wider}, {10, Tile::textAsTiff}}, 0},
        {"unreadable tile before a wider one", {{2, Tile::textAsJpeg}, {4, Tile::wider}}, 0},
        {"unknown extension before a lower tile", {{3, Tile::bitmap}, {6, Tile::lower}}, 0},
        {"lower tile before an unreadable one", {{7, Tile::lower}, {8, Tile::textAsJpeg}}, 0},
        {"several unreadable tiles", {{1, Tile::missingPng}, {6, Tile::textAsTiff}, {10, Tile::bitmap}}, 0},
        {"a warning before the offender", {{1, Tile::warningPng}, {6, Tile::textAsTiff}, {9, Tile::warningPng}}, 1},
    };
    for (const OffenderCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        // A new directory for each case, so that no file left by an earlier one can stand in for a
        // missing tile.
        TempDir directory;
        std::vector<Tile> kinds(columns * rows, Tile::good);
        for (const Offender& offender : entry.offenders)
            kinds[size_t(offender.index)] = offender.kind;
        std::vector<std::string> names;
        for (int i = 0; i < columns * rows; ++i)
            names.push_back(writeTile(directory, i, kinds[size_t(i)]));

        // Makes a new grid for each load, so nothing carries over from a refused one.
        const auto load = [&](int workers) {
            ImageTileGrid2D grid;
            grid.init(columns, rows, names, workers);
        };
        const LoadOutcome serial = loadWithWorkers(1, load);
        const LoadOutcome ahead = loadWithWorkers(manyWorkers, load);
        ASSERT_TRUE(serial.refused);
        ASSERT_TRUE(ahead.refused);
        const Offender& reported = entry.offenders[size_t(entry.reported)];
        // The index runs row by row: the remainder is the column, the quotient the row.
        expectMessageOf(reported.kind, names[size_t(reported.index)], reported.index % columns,
                        reported.index / columns, ahead.fatalText);
        EXPECT_EQ(ahead.fatalText, serial.fatalText);
        // Only the warnings of tiles before the offender, once each.
        std::string warnings;
        for (const Offender& offender : entry.offenders)
            if (offender.kind == Tile::warningPng && offender.index < reported.index)
                warnings += "libpng warning: tEXt: CRC error\n";
        EXPECT_EQ(serial.standardError, warnings);
        // In the last case tile 9 may already have been probed when tile 6 is refused. Its warning
        // must still not appear, as the serial load stops before it.
        EXPECT_EQ(ahead.standardError, warnings);
    }
}

// A slice of more tiles than one window of probes (64 a worker): the
// offender of a later window is still the first one reported, after the
// warnings of the tiles before it, exactly as in the serial load.
TEST_F(ProbedAhead, SliceOfSeveralWindowsReportsAsTheSerialLoad)
{
    constexpr int workers = 2, columns = 20, rows = 10;
    // With 64 probes a worker a window holds 128 tiles, so 200 tiles make two: 0 to 127 and 128 to
    // 199. If the constant changes, tile 170 must stay beyond the first window for the test to
    // keep its point.
    static_assert(columns * rows > probesPerWorker * workers, "two windows at least");
    TempDir directory;
    std::vector<Tile> kinds(columns * rows, Tile::good);
    // One warning falls in the first window and one in the second, ahead of the offender there.
    kinds[100] = Tile::warningPng;
    kinds[140] = Tile::otherWarningPng;
    kinds[170] = Tile::textAsTiff;
    // Lies in the same window as tile 170 but after it, so its width must not be reported.
    kinds[190] = Tile::wider;
    std::vector<std::string> names;
    for (int i = 0; i < columns * rows; ++i)
        names.push_back(writeTile(directory, i, kinds[size_t(i)]));
    const auto load = [&](int workerCount) {
        ImageTileGrid2D grid;
        grid.init(columns, rows, names, workerCount);
    };
    const LoadOutcome serial = loadWithWorkers(1, load);
    const LoadOutcome ahead = loadWithWorkers(workers, load);
    ASSERT_TRUE(ahead.refused);
    expectMessageOf(Tile::textAsTiff, names[170], 170 % columns, 170 / columns, ahead.fatalText);
    EXPECT_EQ(ahead.fatalText, serial.fatalText);
    // The two warnings name different chunks; equal ones would be printed once, and the second
    // tile would leave no trace.
    EXPECT_EQ(serial.standardError, "libpng warning: tEXt: CRC error\nlibpng warning: zTXt: CRC error\n");
    EXPECT_EQ(ahead.standardError, serial.standardError);
}

// Each distinct warning once, the first time it comes in the serial order;
// the repeated one only counted.
TEST_F(ProbedAhead, WarningsOfGoodTilesComeOutInTheSerialOrder)
{
    TempDir directory;
    std::vector<std::string> names;
    // Tile 2 brings the first zTXt warning, tile 9 the tEXt one, and tile 10 repeats zTXt, which
    // gives two printed lines and one counted repeat.
    for (int i = 0; i < 12; ++i)
        names.push_back(writeTile(directory, i,
                                  i == 9 ? Tile::warningPng : i == 2 || i == 10 ? Tile::otherWarningPng : Tile::good));
    // Both loads fill this same grid, so the sizes checked at the end also show that a second init
    // replaces the first.
    ImageTileGrid2D grid;
    const auto load = [&](int workers) { grid.init(4, 3, names, workers); };
    const LoadOutcome serial = loadWithWorkers(1, load);
    const LoadOutcome ahead = loadWithWorkers(manyWorkers, load);
    EXPECT_FALSE(ahead.refused) << ahead.fatalText;
    EXPECT_EQ(serial.standardError, "libpng warning: zTXt: CRC error\nlibpng warning: tEXt: CRC error\n");
    EXPECT_EQ(ahead.standardError, serial.standardError);
    EXPECT_EQ(serial.repeatedWarnings, 1u);
    EXPECT_EQ(ahead.repeatedWarnings, 1u);
    EXPECT_EQ(grid.width, 4 * tileWidth);
    EXPECT_EQ(grid.height, 3 * tileHeight);
    EXPECT_FALSE(grid.gray);  // the warning tiles are colour
}

// A volume read ahead over several slices: a tile of an early slice is
// reported before a name missing from a later one, and a missing name only
// after every slice before it was built, each after its progress line.
TEST_F(ProbedAhead, VolumeReadReportsInSliceOrder)
{
    struct VolumeCase {
        const char* label;
        int badTileSlice;  // -1: none
        std::string expected;
    };
    const std::vector<VolumeCase> cases = {
        {"bad tile in slice 1, names of slice 3 missing", 1,
         "[ERROR] Unrecognized file extension: bmp (<bad>)\n"},
        {"names of slice 3 missing", -1,
         "[ERROR] The grid description <grid> ends before the name of tile 0 of slice 3\n"},
    };
    for (const VolumeCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        TempDir directory;
        // Promises 5 slices, but the loop below writes names for slices 0 to 2 only, so the file
        // ends where slice 3 should begin.
        std::string text = "width: 2\nheight: 2\ndepth: 5\n";
        std::string bad;
        for (int z = 0; z < 3; ++z) {
            for (int i = 0; i < 4; ++i) {
                // The third tile of the slice; in slice 1 that is tile 1 * 4 + 2 = 6.
                const bool isBad = z == entry.badTileSlice && i == 2;
                const std::string name = writeTile(directory, z * 4 + i, isBad ? Tile::bitmap : Tile::good);
                if (isBad)
                    bad = name;
                text += name + "\n";
            }
        }
        writeFileText(directory.file("grid.txt"), text);
        std::string expected = entry.expected;
        if (!bad.empty())
            expected.replace(expected.find("<bad>"), 5, bad);
        if (expected.find("<grid>") != std::string::npos)
            expected.replace(expected.find("<grid>"), 6, directory.file("grid.txt"));

        const auto load = [&](int workers) {
            ImageTileGrid3D volume;
            volume.read(directory.file("grid.txt"), workers, true);
        };
        const LoadOutcome serial = loadWithWorkers(1, load);
        const LoadOutcome ahead = loadWithWorkers(manyWorkers, load);
        ASSERT_TRUE(ahead.refused);
        EXPECT_EQ(ahead.fatalText, expected);
        EXPECT_EQ(serial.fatalText, expected);
        EXPECT_EQ(ahead.standardError, "");
        // The slice that fails has printed its progress line already: a bad tile in slice 1 leaves
        // the lines of 0 and 1, missing names those of 0 to 3. Lines for slices read ahead beyond
        // that must not appear.
        const int lastSlice = entry.badTileSlice >= 0 ? entry.badTileSlice : 3;
        std::string progress;
        for (int z = 0; z <= lastSlice; ++z)
            progress += "Initializing Layer: " + std::to_string(z) + " / 5               \r";
        EXPECT_EQ(serial.standardOutput, progress);
        EXPECT_EQ(ahead.standardOutput, progress);
    }
}

TEST_F(ProbedAhead, VolumeInitGivesTheSameGridWithAnyWorkerCount)
{
    TempDir directory;
    std::vector<std::string> names;
    // Two columns, three rows and two slices. The column is i % 2 and the row (i / 2) % 3: tile 11
    // lies in column 1, row 2, and is 4 x 3.
    for (int i = 0; i < 2 * 3 * 2; ++i) {
        names.push_back(directory.file("v" + std::to_string(i) + ".tif"));
        // The last column is narrower, the last row lower.
        writeGrayTile(names.back(), i % 2 ? 4 : 6, (i / 2) % 3 == 2 ? 3 : 5, i);
    }
    for (int workers : {1, manyWorkers}) {
        SCOPED_TRACE(workers);
        ImageTileGrid3D volume;
        volume.init(names, 2, 3, 2, workers);
        // The columns add up to 6 + 4 and the rows to 5 + 5 + 3.
        EXPECT_EQ(volume.width, 10);
        EXPECT_EQ(volume.height, 13);
        // Asserted because slices[1] is used next.
        ASSERT_EQ(volume.slices.size(), 2u);
        EXPECT_EQ(volume.slices[1].columnWidths, std::vector<int>({6, 4}));
        EXPECT_EQ(volume.slices[1].rowHeights, std::vector<int>({5, 5, 3}));
        // The second slice owns names 6 to 11, in the order given.
        EXPECT_EQ(volume.slices[1].tileNames, std::vector<std::string>(names.begin() + 6, names.end()));
    }
}

}  // namespace
