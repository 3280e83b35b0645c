// Both passes end to end on generated tile volumes, sample for sample
// against the whole-volume model.
#include <memory>
#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "base/workers.h"
#include "passes_model.h"
#include "smooth/passes.h"
#include "support/testsupport.h"

namespace {

struct PassCase {
    const char* name;
    GeneratedLayout layout;
    bool grayTiles;
    std::vector<std::string> inputExtensions;
    int channels;  // the processing form: 1 gray, 3 colour
    float xySigma;
    float zSigma;
    bool zRejectSet;
    float zReject;
    bool noBlack;
    int xyBlocks;
    int threads;
    std::string ext;  // "" for the default
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

// 3 x 5 tiles of 7 x 6 pixels, the last column 4 wide, the last row 3 high.
GeneratedLayout edgeTiles(int depth) { return GeneratedLayout{3, 5, 7, 6, 4, 3, depth}; }

const std::vector<std::string> tiffOnly = {"tiff"};
const std::vector<std::string> tiffAndPng = {"tif", "png"};
const std::vector<std::string> allFormats = {"tiff", "png", "jpg"};

std::string tileName(const std::string& prefix, int z, int y, int x, const std::string& ext)
{
    return prefix + "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + "." + ext;
}

// The workers of a run with `--threads` threads.
int workerCountFor(int threads) { return threads >= 1 ? threads : processorCount(); }

// Runs both passes on the case's volume and checks the scratch tiles against
// the in-slice model and the output tiles against the whole model.
void runAndCompare(const PassCase& c)
{
    SCOPED_TRACE(c.name);
    TempDir directory;
    PassSettings settings;
    settings.xySigma = c.xySigma;
    settings.zSigma = c.zSigma;
    settings.window.reject = c.zRejectSet && c.zReject > 0.0f;
    settings.window.zReject = c.zReject;
    settings.window.noBlack = c.noBlack;
    settings.bandRows = std::max(1, c.xyBlocks);
    settings.workers = workerCountFor(c.threads);
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");
    if (!c.ext.empty())
        settings.naming.extension = c.ext;
    const std::string ext = c.ext.empty() ? "tiff" : c.ext;

    const std::vector<std::string> inputNames =
        writeInputVolume(directory.path(), c.layout, c.grayTiles, c.inputExtensions, 7);
    ImageTileGrid3D input;
    input.init(inputNames, c.layout.columns, c.layout.rows, c.layout.depth);
    const VolumeImage original = readVolume(inputNames, c.layout, c.channels);

    std::unique_ptr<ImageTileGrid3D> scratch = c.channels == 1 ? smoothXYGray(input, settings) : smoothXYColor(input, settings);
    ASSERT_TRUE(scratch);
    ASSERT_EQ(scratch->depth, c.layout.depth);
    const VolumeImage expectedXY = modelSmoothXY(original, c.xySigma);
    const VolumeImage scratchVolume = readVolume(gridTileNames(*scratch), c.layout, c.channels);
    ASSERT_EQ(firstDifference(scratchVolume, expectedXY), "") << "scratch tiles";

    if (c.channels == 1)
        smoothZGray(*scratch, settings);
    else
        smoothZColor(*scratch, settings);
    std::vector<std::string> outputNames;
    for (int z = 0; z < c.layout.depth; ++z)
        for (int y = 0; y < c.layout.rows; ++y)
            for (int x = 0; x < c.layout.columns; ++x)
                outputNames.push_back(tileName(directory.file("o"), z, y, x, ext));
    const bool reject = c.zRejectSet && c.zReject > 0.0f;
    const VolumeImage expected = modelSmoothZ(expectedXY, c.zSigma, reject, c.zReject, c.noBlack);
    EXPECT_EQ(firstDifference(readVolume(outputNames, c.layout, c.channels), expected), "") << "output tiles";
    scratch->clear();
    input.clear();
}

class PassResults : public ::testing::TestWithParam<PassCase> {};

TEST_P(PassResults, MatchTheWholeVolumeModel) { runAndCompare(GetParam()); }

const PassCase resultCases[] = {
    {"GrayEdgeTiles", edgeTiles(4), true, tiffOnly, 1, 1.0f, 1.0f, false, 2.0f, false, 4, 2, ""},
    {"ColorEdgeTilesTiffAndPng", edgeTiles(4), false, tiffAndPng, 3, 0.7f, 0.8f, false, 2.0f, false, 4, 2, ""},
    {"OneSlice", edgeTiles(1), true, tiffOnly, 1, 1.0f, 2.0f, false, 2.0f, false, 2, 2, ""},
    {"FewerSlicesThanRadiusColor", edgeTiles(2), false, tiffOnly, 3, 0.5f, 1.5f, false, 2.0f, false, 3, 2, ""},
    {"HugeZSigma", edgeTiles(3), true, tiffOnly, 1, 0.5f, 200.0f, false, 2.0f, false, 4, 2, ""},
    {"RejectGray", edgeTiles(5), true, tiffOnly, 1, 0.0f, 1.0f, true, 1.0f, false, 4, 2, ""},
    {"RejectNoBlackGray", edgeTiles(5), true, tiffOnly, 1, 0.0f, 1.0f, true, 0.8f, true, 4, 2, ""},
    {"NoBlackGray", edgeTiles(4), true, tiffOnly, 1, 0.0f, 1.0f, false, 2.0f, true, 4, 2, ""},
    {"RejectColor", edgeTiles(5), false, tiffOnly, 3, 0.3f, 1.0f, true, 1.0f, false, 4, 2, ""},
    {"RejectNoBlackColor", edgeTiles(5), false, tiffAndPng, 3, 0.0f, 1.2f, true, 0.8f, true, 2, 2, ""},
    {"NoBlackColor", edgeTiles(4), false, tiffOnly, 3, 0.0f, 1.0f, false, 2.0f, true, 4, 2, ""},
    {"RejectZeroGivesPlainAverage", edgeTiles(4), true, tiffOnly, 1, 0.0f, 1.0f, true, 0.0f, false, 4, 2, ""},
    {"RejectNegativeGivesPlainAverage", edgeTiles(4), true, tiffOnly, 1, 0.0f, 1.0f, true, -1.0f, false, 4, 2, ""},
    {"RejectValueWithoutOptionGivesPlainAverage", edgeTiles(4), true, tiffOnly, 1, 0.0f, 1.0f, false, 1.0f, false,
     4, 2, ""},
    {"MixedFormatsWithJpeg", edgeTiles(3), true, allFormats, 1, 1.0f, 1.0f, false, 2.0f, false, 4, 2, ""},
    {"ColorProcessingOfGrayTiles", edgeTiles(3), true, tiffAndPng, 3, 1.0f, 1.0f, false, 2.0f, false, 4, 2, ""},
    {"GrayProcessingOfColorTiles", edgeTiles(3), false, tiffOnly, 1, 1.0f, 1.0f, false, 2.0f, false, 4, 2, ""},
    {"PngScratchAndOutput", edgeTiles(3), false, tiffOnly, 3, 1.0f, 1.0f, true, 1.5f, false, 4, 2, "png"},
    // Radius 3 with blocks 4 pixels wide and high: taps reach across a
    // whole neighbouring block.
    {"RadiusFillsTheBlock", GeneratedLayout{4, 3, 4, 4, 2, 3, 3}, true, tiffOnly, 1, 1.0f, 0.5f, false, 2.0f, false, 1,
     2, ""},
    {"SingleTile", GeneratedLayout{1, 1, 9, 8, 9, 8, 3}, false, tiffOnly, 3, 1.5f, 1.0f, false, 2.0f, false, 4, 2, ""},
    {"SingleTileRowAndColumnSmallerThanBand", GeneratedLayout{2, 1, 9, 8, 5, 8, 2}, true, tiffOnly, 1, 1.5f, 1.0f,
     false, 2.0f, false, 4, 2, ""},
    // Worker schedules: more workers than slices, tile positions and band
    // columns; the shared rings wrapping many times within and across tile
    // positions and bands; a window longer than the volume; one tile column
    // of many bands; all processors.
    {"MoreWorkersThanSlicesAndTiles", GeneratedLayout{2, 2, 6, 5, 4, 3, 3}, true, tiffOnly, 1, 1.0f, 1.0f, true, 1.0f,
     false, 1, 8, ""},
    {"DepthBelowRadiusManyWorkers", edgeTiles(2), false, tiffOnly, 3, 0.5f, 1.5f, false, 2.0f, false, 3, 7, ""},
    {"RingsWrapOverManySlices", GeneratedLayout{2, 3, 6, 5, 6, 2, 13}, true, tiffOnly, 1, 0.8f, 1.0f, false, 2.0f, true, 2,
     5, ""},
    {"RingsWrapOverManySlicesOneWorker", GeneratedLayout{2, 3, 6, 5, 6, 2, 13}, false, tiffOnly, 3, 0.8f, 1.0f, true,
     1.0f, false, 2, 1, ""},
    {"OneTileColumnManyBands", GeneratedLayout{1, 5, 6, 5, 6, 2, 3}, false, tiffOnly, 3, 1.0f, 0.7f, false, 2.0f, false,
     1, 4, ""},
    {"AllProcessors", edgeTiles(6), true, tiffOnly, 1, 1.0f, 1.0f, true, 1.0f, true, 2, 0, ""},
    // With many workers the reads run a worker count ahead of the filters
    // and averages: here the in-slice read-ahead spans several bands and
    // slices (one band row, one tile column), and the cross-slice read-ahead
    // several tile positions of few slices.
    {"ReadAheadAcrossBandsAndSlices", GeneratedLayout{1, 4, 6, 5, 6, 3, 9}, true, tiffOnly, 1, 1.0f, 1.0f, false, 2.0f,
     false, 1, 16, ""},
    {"ReadAheadAcrossTilePositions", GeneratedLayout{3, 3, 5, 5, 4, 2, 4}, false, tiffOnly, 3, 0.7f, 1.0f, true, 1.0f,
     true, 2, 16, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, PassResults, ::testing::ValuesIn(resultCases),
                         [](const ::testing::TestParamInfo<PassCase>& caseInfo) { return std::string(caseInfo.param.name); });

// The same samples for every band height and worker count.
class PassInvariance : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(PassInvariance, BandsAndThreadsDoNotChangeTheResult)
{
    const int xyBlocks = std::get<0>(GetParam()), threads = std::get<1>(GetParam());
    const bool gray = std::get<2>(GetParam());
    // Gray with black exclusion, colour without; both with rejection.
    const PassCase c{"Invariance", edgeTiles(4), gray, tiffOnly, gray ? 1 : 3, 1.0f, 1.0f, true, 1.0f, gray,
                     xyBlocks, threads, ""};
    runAndCompare(c);
}

INSTANTIATE_TEST_SUITE_P(BlocksAndThreads, PassInvariance,
                         ::testing::Combine(::testing::Values(1, 2, 4, 7), ::testing::Values(1, 3, 8),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, int, bool>>& caseInfo) {
                             return "xyBlocks" + std::to_string(std::get<0>(caseInfo.param)) + "Threads" +
                                    std::to_string(std::get<1>(caseInfo.param)) +
                                    (std::get<2>(caseInfo.param) ? "Gray" : "Color");
                         });

}  // namespace
