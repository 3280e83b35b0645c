// Both passes end to end on generated tile volumes, sample for sample
// against the whole-volume model.
#include <memory>
#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "base/workers.h"
#include "imageio/imageio.h"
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

// The passes' settings for a run in `directory`: the tiles' names under it,
// the extension "" for the default.
PassSettings settingsFor(const TempDir& directory, float xySigma, float zSigma, bool reject, float zReject,
                         bool noBlack, int xyBlocks, int threads, const std::string& ext)
{
    PassSettings settings;
    settings.xySigma = xySigma;
    settings.zSigma = zSigma;
    settings.window.reject = reject;
    settings.window.zReject = zReject;
    settings.window.noBlack = noBlack;
    settings.bandRows = std::max(1, xyBlocks);
    settings.workers = workerCountFor(threads);
    settings.naming.scratchHeader = directory.file("s");
    settings.naming.outputHeader = directory.file("o");
    if (!ext.empty())
        settings.naming.extension = ext;
    return settings;
}

// Runs both passes on the input tiles and checks the scratch tiles against
// the in-slice model and the output tiles against the whole model, read
// with `channels` samples of `bits` bits.
void runAndCompareTiles(const TempDir& directory, const PassSettings& settings,
                        const std::vector<std::string>& inputNames, const GeneratedLayout& layout, int channels,
                        int bits)
{
    ImageTileGrid3D input;
    input.init(inputNames, layout.columns, layout.rows, layout.depth);
    ASSERT_EQ(input.sampleBits, bits);
    const VolumeImage original = readVolume(inputNames, layout, channels, bits);

    std::unique_ptr<ImageTileGrid3D> scratch =
        channels == 1 ? smoothXYGray(input, settings) : smoothXYColor(input, settings);
    ASSERT_TRUE(scratch);
    ASSERT_EQ(scratch->depth, layout.depth);
    ASSERT_EQ(scratch->sampleBits, bits);
    const VolumeImage expectedXY = modelSmoothXY(original, settings.xySigma);
    const VolumeImage scratchVolume = readVolume(gridTileNames(*scratch), layout, channels, bits);
    ASSERT_EQ(firstDifference(scratchVolume, expectedXY), "") << "scratch tiles";

    if (channels == 1)
        smoothZGray(*scratch, settings);
    else
        smoothZColor(*scratch, settings);
    std::vector<std::string> outputNames;
    for (int z = 0; z < layout.depth; ++z)
        for (int y = 0; y < layout.rows; ++y)
            for (int x = 0; x < layout.columns; ++x)
                outputNames.push_back(tileName(directory.file("o"), z, y, x, settings.naming.extension));
    const WindowRules& window = settings.window;
    const VolumeImage expected = modelSmoothZ(expectedXY, settings.zSigma, window.reject, window.zReject,
                                              window.noBlack);
    EXPECT_EQ(firstDifference(readVolume(outputNames, layout, channels, bits), expected), "") << "output tiles";
    scratch->clear();
    input.clear();
}

void runAndCompare(const PassCase& c)
{
    SCOPED_TRACE(c.name);
    TempDir directory;
    const PassSettings settings = settingsFor(directory, c.xySigma, c.zSigma, c.zRejectSet && c.zReject > 0.0f,
                                              c.zReject, c.noBlack, c.xyBlocks, c.threads, c.ext);
    const std::vector<std::string> inputNames =
        writeInputVolume(directory.path(), c.layout, c.grayTiles, c.inputExtensions, 7);
    runAndCompareTiles(directory, settings, inputNames, c.layout, c.channels, 8);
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

// 16-bit volumes: tiles of 16 bits per sample over the whole range, TIFF of
// the machine's byte order and big-endian, PNG; the samples of the passes
// and their scratch and output tiles at 16 bits.
struct DeepPassCase {
    const char* name;
    GeneratedLayout layout;
    bool grayTiles;
    std::vector<DeepTileKind> inputKinds;
    int channels;  // the processing form: 1 gray, 3 colour
    float xySigma;
    float zSigma;
    float zReject;  // 0: no rejection
    bool noBlack;
    int xyBlocks;
    int threads;
    std::string ext;  // "" for the default
};

void PrintTo(const DeepPassCase& c, std::ostream* os) { *os << c.name; }

const std::vector<DeepTileKind> tiffBothOrdersAndPng = {{"tif", false}, {"tif", true}, {"png", false}};
const std::vector<DeepTileKind> deepTiffOnly = {{"tiff", false}};

class DeepPassResults : public ::testing::TestWithParam<DeepPassCase> {};

TEST_P(DeepPassResults, MatchTheWholeVolumeModel)
{
    const DeepPassCase& c = GetParam();
    TempDir directory;
    const PassSettings settings = settingsFor(directory, c.xySigma, c.zSigma, c.zReject > 0.0f, c.zReject,
                                              c.noBlack, c.xyBlocks, c.threads, c.ext);
    const std::vector<std::string> inputNames =
        writeDeepInputVolume(directory.path(), c.layout, c.grayTiles, c.inputKinds, 11);
    runAndCompareTiles(directory, settings, inputNames, c.layout, c.channels, 16);
}

const DeepPassCase deepCases[] = {
    {"GrayEdgeTilesMixedFiles", edgeTiles(4), true, tiffBothOrdersAndPng, 1, 1.0f, 1.0f, 0.0f, false, 4, 2, ""},
    {"ColorEdgeTilesMixedFiles", edgeTiles(4), false, tiffBothOrdersAndPng, 3, 0.7f, 0.8f, 0.0f, false, 2, 3, ""},
    {"RejectGray", edgeTiles(5), true, tiffBothOrdersAndPng, 1, 0.5f, 1.0f, 1.0f, false, 4, 2, ""},
    {"RejectNoBlackColor", edgeTiles(5), false, tiffBothOrdersAndPng, 3, 0.0f, 1.2f, 0.8f, true, 2, 2, ""},
    {"NoBlackGray", edgeTiles(4), true, deepTiffOnly, 1, 1.0f, 1.0f, 0.0f, true, 4, 1, ""},
    {"ColorProcessingOfGrayTiles", edgeTiles(3), true, tiffBothOrdersAndPng, 3, 1.0f, 1.0f, 0.0f, false, 4, 2, ""},
    {"GrayProcessingOfColorTiles", edgeTiles(3), false, tiffBothOrdersAndPng, 1, 1.0f, 1.0f, 1.5f, false, 4, 2, ""},
    {"NoInSliceSmoothing", edgeTiles(4), false, deepTiffOnly, 3, 0.0f, 1.0f, 0.0f, false, 4, 2, ""},
    {"NoCrossSliceSmoothing", edgeTiles(4), true, tiffBothOrdersAndPng, 1, 1.5f, 0.0f, 0.0f, false, 4, 2, ""},
    {"PngScratchAndOutput", edgeTiles(3), false, deepTiffOnly, 3, 1.0f, 1.0f, 1.5f, false, 4, 2, "png"},
    {"RadiusFillsTheBlockManyWorkers", GeneratedLayout{4, 3, 4, 4, 2, 3, 3}, true, tiffBothOrdersAndPng, 1, 1.0f,
     0.5f, 0.0f, false, 1, 8, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeepPassResults, ::testing::ValuesIn(deepCases),
                         [](const ::testing::TestParamInfo<DeepPassCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// The top of the 16-bit range and black come out exact: a volume of 65535
// but for a black stripe (x < 8) in every slice, smoothed with rejection and
// black exclusion, is 65535 away from the stripe and black in the part of
// it that the in-slice radius (3) does not reach.
TEST(DeepPasses, TopOfTheRangeAndBlackStayExact)
{
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        TempDir directory;
        const GeneratedLayout layout = edgeTiles(3);
        std::vector<std::string> names;
        for (int z = 0; z < layout.depth; ++z)
            for (int y = 0; y < layout.rows; ++y)
                for (int x = 0; x < layout.columns; ++x) {
                    const int w = layout.widthOf(x), h = layout.heightOf(y);
                    std::vector<std::uint16_t> pixels(std::size_t(w) * h * channels, 65535);
                    for (int row = 0; row < h; ++row)
                        for (int column = 0; column < w && x * layout.tileWidth + column < 8; ++column)
                            for (int s = 0; s < channels; ++s)
                                pixels[(std::size_t(row) * w + column) * channels + s] = 0;
                    names.push_back(tileName(directory.file("in"), z, y, x, "tif"));
                    if (channels == 1)
                        writeImageGray(names.back(), pixels.data(), w, h);
                    else
                        writeImageColor(names.back(), pixels.data(), w, h);
                }
        const PassSettings settings = settingsFor(directory, 1.0f, 1.0f, true, 2.0f, true, 2, 3, "png");
        runAndCompareTiles(directory, settings, names, layout, channels, 16);
        std::vector<std::string> outputNames;
        for (int z = 0; z < layout.depth; ++z)
            for (int y = 0; y < layout.rows; ++y)
                for (int x = 0; x < layout.columns; ++x)
                    outputNames.push_back(tileName(directory.file("o"), z, y, x, "png"));
        const VolumeImage output = readVolume(outputNames, layout, channels, 16);
        for (int z = 0; z < layout.depth; ++z)
            for (int y = 0; y < output.height; ++y)
                for (int x = 0; x < output.width; ++x)
                    for (int s = 0; s < channels; ++s) {
                        if (x <= 4) {
                            ASSERT_EQ(output.at(z, x, y, s), 0) << z << " " << x << " " << y;
                        }
                        if (x >= 12) {
                            ASSERT_EQ(output.at(z, x, y, s), 65535) << z << " " << x << " " << y;
                        }
                    }
    }
}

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
