// The tiles a unit names (unitTileNames) are the tiles its pass writes for
// it: when a pass says a unit is written, the tiles on disk are exactly
// those of the units said written so far, for each kind of unit and for
// units handed out in any order. A resumed run checks a unit by these.
#include <dirent.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "passes_model.h"
#include "smooth/passes.h"
#include "support/testsupport.h"

namespace {

std::set<std::string> filesStartingWith(const std::string& directory, const std::string& start)
{
    std::set<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (!listing)
        return names;
    while (const dirent* entry = readdir(listing))
        if (std::string(entry->d_name).rfind(start, 0) == 0)
            names.insert(directory + "/" + entry->d_name);
    closedir(listing);
    return names;
}

struct UnitKindCase {
    const char* name;
    int pass;
    float zSigma;
};

class UnitTiles : public ::testing::TestWithParam<UnitKindCase> {};

TEST_P(UnitTiles, AreTheTilesThePassHasWrittenWhenItSaysTheUnitIsWritten)
{
    const UnitKindCase& c = GetParam();
    TempDir directory;
    // 3 tile rows in bands of 2 (the last band shorter), 17 slices, the last
    // column and row smaller.
    const GeneratedLayout layout{5, 3, 6, 5, 4, 3, 17};
    const std::vector<std::string> names = writeInputVolume(directory.path(), layout, true, {"tif"}, 5);
    ImageTileGrid3D input;
    input.init(names, layout.columns, layout.rows, layout.depth);
    PassSettings settings;
    settings.xySigma = 1.0f;
    settings.zSigma = c.zSigma;
    settings.bandRows = 2;
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");
    settings.naming.extension = "tif";

    const long long count = c.pass == inSlicePass     ? inSliceUnitCount(input, settings.bandRows)
                            : c.pass == crossSlicePass ? crossSliceUnitCount(input)
                                                       : streamUnitCount(input, settings);
    ASSERT_GT(count, 3);
    // Handed out backwards, then the first one, so that no unit comes in
    // its own place.
    std::vector<long long> order;
    for (long long unit = count - 1; unit > 0; --unit)
        order.push_back(unit);
    order.push_back(0);
    std::size_t handedOut = 0;
    PassUnits units;
    units.next = [&] { return handedOut < order.size() ? order[handedOut++] : -1LL; };
    std::set<std::string> expected;
    long long announced = 0;
    const std::string written = c.pass == inSlicePass ? "s_xyscratch" : "o_z";
    units.written = [&](long long unit) {
        EXPECT_EQ(unit, order[static_cast<std::size_t>(announced)]);
        ++announced;
        const std::vector<std::string> tiles = unitTileNames(input, settings, c.pass, unit);
        EXPECT_FALSE(tiles.empty());
        for (const std::string& tile : tiles)
            EXPECT_TRUE(expected.insert(tile).second) << tile << " named by two units";
        EXPECT_EQ(filesStartingWith(directory.path(), written), expected) << "after unit " << unit;
    };

    if (c.pass == inSlicePass) {
        settings.inSliceUnits = units;
        smoothXYGray(input, settings);
    } else if (c.pass == crossSlicePass) {
        const std::unique_ptr<ImageTileGrid3D> scratch = smoothXYGray(input, settings);
        settings.crossSliceUnits = units;
        smoothZGray(*scratch, settings);
    } else {
        settings.streamUnits = units;
        smoothStreamGray(input, settings);
    }
    EXPECT_EQ(announced, count);
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(layout.columns * layout.rows * layout.depth));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnitTiles,
                         ::testing::Values(UnitKindCase{"InSlice", inSlicePass, 1.0f},
                                           UnitKindCase{"CrossSlice", crossSlicePass, 1.0f},
                                           UnitKindCase{"OnePassRunsOfSlices", streamPass, 0.3f}),
                         [](const ::testing::TestParamInfo<UnitKindCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
