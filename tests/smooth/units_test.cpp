// The units of work against the tiles the passes write: the units of each
// pass divide its tiles among them, each tile in one unit; a pass given some
// of the units writes exactly their tiles, each once, and says so unit by
// unit; and a run done in two halves (as a resumed run, or two processes of
// a shared one, would do it) leaves the bytes of a run done at once.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tilecount.h"
#include "passes_model.h"
#include "smooth/passes.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

struct UnitCase {
    const char* name;
    GeneratedLayout layout;
    int bandRows;
    float zSigma;
    int workers;
};

void PrintTo(const UnitCase& c, std::ostream* stream) { *stream << c.name; }

// Few slices: one cross-slice unit; many: units of a few positions, and the
// one pass's bands cut into runs of slices with halos.
const UnitCase unitCases[] = {
    {"OneBandFewSlices", {3, 2, 7, 6, 4, 3, 5}, 4, 1.0f, 1},
    {"BandsCutIntoRuns", {2, 5, 6, 5, 3, 4, 40}, 2, 0.5f, 3},
    {"WideWindowWholeBands", {3, 3, 6, 6, 6, 2, 30}, 1, 3.0f, 2},
    {"SingleTileManyWorkers", {1, 1, 9, 8, 9, 8, 24}, 4, 0.4f, 5},
};

const char* passName(int pass)
{
    return pass == inSlicePass ? "in-slice" : pass == crossSlicePass ? "cross-slice" : "one pass";
}

PassSettings settingsFor(const UnitCase& c, const std::string& directory)
{
    PassSettings settings;
    settings.xySigma = 1.0f;
    settings.zSigma = c.zSigma;
    settings.bandRows = c.bandRows;
    settings.workers = c.workers;
    settings.naming.outputHeader = directory + "/o";
    settings.naming.scratchHeader = directory + "/s";
    return settings;
}

long long unitCountOf(int pass, const ImageTileGrid3D& input, const PassSettings& settings)
{
    return pass == inSlicePass      ? inSliceUnitCount(input, settings.bandRows)
           : pass == crossSlicePass ? crossSliceUnitCount(input)
                                    : streamUnitCount(input, settings);
}

// The units one process takes, in the order it takes them: a shuffled
// share (every unit whose index mod 3 is `share` or, for share 3, the
// rest), or all of them.
std::vector<long long> unitsOf(long long count, int share, unsigned seed)
{
    std::vector<long long> units;
    for (long long unit = 0; unit < count; ++unit)
        if (share < 0 || (share < 3 ? unit % 3 == share : unit % 3 != 0))
            units.push_back(unit);
    std::shuffle(units.begin(), units.end(), std::mt19937(seed));
    return units;
}

// What a pass was handed and what it did.
struct PassRecord {
    std::vector<long long> written;  // the units announced written, in order
    long long tiles = 0;             // tile files it wrote
};

// Runs `pass` over `units`, handed out in their order; the cross-slice
// pass reads `scratch`.
PassRecord runPass(int pass, const ImageTileGrid3D& input, const ImageTileGrid3D* scratch, PassSettings settings,
                   const std::vector<long long>& units)
{
    PassRecord record;
    std::size_t next = 0;
    PassUnits handed;
    handed.next = [&] { return next < units.size() ? units[next++] : -1; };
    handed.written = [&](long long unit) { record.written.push_back(unit); };
    const long long before = writtenTiles();
    if (pass == inSlicePass) {
        settings.inSliceUnits = handed;
        smoothXYGray(input, settings);
    } else if (pass == crossSlicePass) {
        settings.crossSliceUnits = handed;
        smoothZGray(*scratch, settings);
    } else {
        settings.streamUnits = handed;
        smoothStreamGray(input, settings);
    }
    record.tiles = writtenTiles() - before;
    return record;
}

// The tile files of the pass under `directory`: scratch tiles for the
// in-slice pass, output tiles for the others.
std::map<std::string, std::string> tilesOf(int pass, const std::string& directory)
{
    const std::string prefix = pass == inSlicePass ? "s_xyscratch_" : "o_z";
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            files[entry.path().string()] = readFileText(entry.path().string());
    }
    return files;
}

class PassUnitsTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(PassUnitsTest, EveryTileOfTheUnitsGivenIsWrittenOnce)
{
    const UnitCase& c = GetParam();
    TempDir inputDirectory, scratchDirectory;
    const std::vector<std::string> names = writeInputVolume(inputDirectory.path(), c.layout, true, {"tif"}, 3);
    ImageTileGrid3D input;
    input.init(names, c.layout.columns, c.layout.rows, c.layout.depth);
    // The scratch volume the cross-slice pass reads, of a whole in-slice pass.
    const std::unique_ptr<ImageTileGrid3D> scratch =
        smoothXYGray(input, settingsFor(c, scratchDirectory.path()));
    const long long tilesPerSlice = static_cast<long long>(c.layout.columns) * c.layout.rows;

    for (int pass : {inSlicePass, crossSlicePass, streamPass}) {
        SCOPED_TRACE(passName(pass));
        TempDir whole, halves;
        const PassSettings wholeSettings = settingsFor(c, whole.path());
        const PassSettings halvesSettings = settingsFor(c, halves.path());
        const long long count = unitCountOf(pass, input, wholeSettings);
        ASSERT_GT(count, 0);

        // The units divide the pass's tiles: each tile in exactly one.
        std::map<std::string, long long> unitOfTile;
        for (long long unit = 0; unit < count; ++unit)
            for (const std::string& tile : unitTileNames(input, halvesSettings, pass, unit))
                EXPECT_TRUE(unitOfTile.emplace(tile, unit).second) << tile << " in units " << unitOfTile[tile]
                                                                   << " and " << unit;
        EXPECT_EQ(static_cast<long long>(unitOfTile.size()), tilesPerSlice * c.layout.depth);

        // All units at once, in a shuffled order.
        const std::vector<long long> all = unitsOf(count, -1, 7);
        const PassRecord wholeRun = runPass(pass, input, scratch.get(), wholeSettings, all);
        EXPECT_EQ(wholeRun.written, all);
        EXPECT_EQ(wholeRun.tiles, tilesPerSlice * c.layout.depth);

        // A third of the units, then the rest, into one directory: each half
        // writes the tiles of its units alone, each once.
        std::set<std::string> expected;
        for (int share : {0, 3}) {
            SCOPED_TRACE(share == 0 ? "first third" : "the rest");
            const std::vector<long long> units = unitsOf(count, share, 11 + share);
            long long unitTiles = 0;
            for (long long unit : units)
                for (const std::string& tile : unitTileNames(input, halvesSettings, pass, unit)) {
                    expected.insert(tile);
                    ++unitTiles;
                }
            const PassRecord record = runPass(pass, input, scratch.get(), halvesSettings, units);
            EXPECT_EQ(record.written, units);
            EXPECT_EQ(record.tiles, unitTiles);
            std::set<std::string> present;
            for (const auto& file : tilesOf(pass, halves.path()))
                present.insert(file.first);
            EXPECT_EQ(present, expected);
        }

        // The two halves leave the bytes of the whole run.
        std::map<std::string, std::string> wholeTiles, halvesTiles;
        for (const auto& file : tilesOf(pass, whole.path()))
            wholeTiles[fs::path(file.first).filename().string()] = file.second;
        for (const auto& file : tilesOf(pass, halves.path()))
            halvesTiles[fs::path(file.first).filename().string()] = file.second;
        EXPECT_EQ(firstFileDifference(halvesTiles, wholeTiles), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PassUnitsTest, ::testing::ValuesIn(unitCases),
                         [](const ::testing::TestParamInfo<UnitCase>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
