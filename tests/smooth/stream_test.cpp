// The one-pass path against the two passes: every file of a run, byte for
// byte, over a table of volumes and options; and its memory estimate.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/workers.h"
#include "passes_model.h"
#include "smooth/passes.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

struct StreamCase {
    const char* name;
    GeneratedLayout layout;
    bool grayTiles;
    std::vector<std::string> inputExtensions;
    int channels;  // the processing form: 1 gray, 3 colour
    float xySigma, zSigma;
    int xyBlocks, threads;
    std::string ext;  // "" for the default
    std::vector<std::string> flags;  // of noCleanUp, subDirs, noBlack, zReject (at 1.2)
};

void PrintTo(const StreamCase& c, std::ostream* stream) { *stream << c.name; }

// 3 x 5 tiles of 7 x 6 pixels, the last column 4 wide, the last row 3 high.
GeneratedLayout edgeTiles(int depth) { return GeneratedLayout{3, 5, 7, 6, 4, 3, depth}; }

const std::vector<std::string> tiffOnly = {"tif"};
const std::vector<std::string> allFormats = {"tiff", "png", "jpg"};

bool hasFlag(const StreamCase& c, const std::string& flag)
{
    for (const std::string& given : c.flags)
        if (given == flag)
            return true;
    return false;
}

PassSettings settingsFor(const StreamCase& c)
{
    PassSettings settings;
    settings.xySigma = c.xySigma;
    settings.zSigma = c.zSigma;
    settings.bandRows = std::max(1, c.xyBlocks);
    settings.workers = c.threads >= 1 ? c.threads : processorCount();
    settings.keepScratch = hasFlag(c, "noCleanUp");
    settings.naming.subDirs = hasFlag(c, "subDirs");
    settings.window.noBlack = hasFlag(c, "noBlack");
    settings.window.reject = hasFlag(c, "zReject");
    settings.window.zReject = 1.2f;
    // Relative names, so that both runs name the same files in their own
    // working directories.
    settings.naming.outputHeader = "o";
    settings.naming.scratchHeader = "s";
    if (!c.ext.empty())
        settings.naming.extension = c.ext;
    return settings;
}

// Runs with the working directory changed to `directory`.
class InDirectory {
public:
    explicit InDirectory(const std::string& directory)
    {
        EXPECT_EQ(getcwd(previous, sizeof previous), previous);
        EXPECT_EQ(chdir(directory.c_str()), 0);
    }
    ~InDirectory() { EXPECT_EQ(chdir(previous), 0); }

private:
    char previous[4096];
};

// The output description, as the run driver writes it after either path.
void writeDescription(const ImageTileGrid3D& input, const PassSettings& settings)
{
    writeGridDescription("out.txt", settings.naming, input.slices[0].columns, input.slices[0].rows, input.depth);
}

// The run's two passes and clean-up, as the run driver does them.
void runTwoPasses(const ImageTileGrid3D& input, bool gray, const PassSettings& settings)
{
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input, settings) : smoothXYColor(input, settings);
    if (gray)
        smoothZGray(*scratch, settings);
    else
        smoothZColor(*scratch, settings);
    writeDescription(input, settings);
    if (!settings.keepScratch)
        scratch->removeFiles(settings.workers);
}

// Both paths on the input tiles, each in a directory of its own: the same
// files, byte for byte.
void compareThePaths(const StreamCase& c, const std::vector<std::string>& names)
{
    TempDir twoPasses, onePass;
    const PassSettings settings = settingsFor(c);
    ImageTileGrid3D input;
    input.init(names, c.layout.columns, c.layout.rows, c.layout.depth);
    const bool gray = c.channels == 1;
    {
        InDirectory here(twoPasses.path());
        runTwoPasses(input, gray, settings);
    }
    {
        InDirectory here(onePass.path());
        const StreamTimes times = gray ? smoothStreamGray(input, settings) : smoothStreamColor(input, settings);
        EXPECT_GE(times.inSliceSeconds, 0.0);
        writeDescription(input, settings);
    }
    const auto expected = snapshotFiles(twoPasses.path());
    ASSERT_EQ(expected.count("out.txt"), 1u);
    EXPECT_EQ(firstFileDifference(snapshotFiles(onePass.path()), expected), "");
}

class OnePass : public ::testing::TestWithParam<StreamCase> {};

TEST_P(OnePass, WritesTheFilesOfTheTwoPasses)
{
    const StreamCase& c = GetParam();
    TempDir inputs;
    compareThePaths(c, writeInputVolume(inputs.path(), c.layout, c.grayTiles, c.inputExtensions, 11));
}

const StreamCase streamCases[] = {
    {"Gray", edgeTiles(5), true, tiffOnly, 1, 1.0f, 1.0f, 4, 1, "", {}},
    {"GrayThreads", edgeTiles(5), true, tiffOnly, 1, 1.0f, 1.0f, 4, 3, "", {}},
    {"Colour", edgeTiles(4), false, tiffOnly, 3, 0.8f, 1.0f, 2, 2, "", {}},
    {"MixedFormats", edgeTiles(4), false, allFormats, 3, 1.0f, 0.7f, 4, 4, "", {}},
    {"GrayProcessingOfColourTiles", edgeTiles(3), false, allFormats, 1, 1.0f, 1.0f, 4, 2, "", {}},
    {"ColourProcessingOfGrayTiles", edgeTiles(3), true, tiffOnly, 3, 1.0f, 1.0f, 4, 2, "", {}},
    {"ZRejectGray", edgeTiles(6), true, tiffOnly, 1, 0.5f, 1.0f, 4, 2, "", {"zReject"}},
    {"ZRejectNoBlackColour", edgeTiles(6), false, tiffOnly, 3, 0.5f, 1.0f, 2, 3, "", {"zReject", "noBlack"}},
    {"NoBlackGray", edgeTiles(4), true, tiffOnly, 1, 1.0f, 1.0f, 3, 1, "", {"noBlack"}},
    {"SubDirs", edgeTiles(3), true, tiffOnly, 1, 1.0f, 1.0f, 4, 2, "", {"subDirs"}},
    {"SubDirsKeepScratch", edgeTiles(3), false, tiffOnly, 3, 1.0f, 1.0f, 4, 2, "", {"subDirs", "noCleanUp"}},
    {"KeepScratchTiff", edgeTiles(4), true, tiffOnly, 1, 1.0f, 1.0f, 2, 3, "tif", {"noCleanUp"}},
    {"Png", edgeTiles(4), true, tiffOnly, 1, 1.0f, 1.0f, 4, 2, "png", {}},
    {"PngColourKeepScratch", edgeTiles(3), false, tiffOnly, 3, 1.0f, 1.0f, 4, 1, "png", {"noCleanUp"}},
    // The scratch tile's lossy coding is part of the result.
    {"JpegGray", edgeTiles(4), true, allFormats, 1, 1.0f, 1.0f, 4, 2, "jpg", {}},
    {"JpegColour", edgeTiles(4), false, tiffOnly, 3, 0.8f, 1.0f, 2, 3, "jpeg", {"zReject"}},
    {"JpegColourKeepScratchOneThread", edgeTiles(3), false, tiffOnly, 3, 1.0f, 1.0f, 4, 1, "JPG", {"noCleanUp"}},
    // Bands of one tile row up to more rows than the grid has; halo rows
    // above and below the middle bands.
    {"OneRowBands", edgeTiles(3), true, tiffOnly, 1, 1.0f, 1.0f, 1, 2, "", {}},
    {"TwoRowBands", edgeTiles(3), false, tiffOnly, 3, 1.0f, 1.0f, 2, 4, "", {}},
    {"BandOfAllRows", edgeTiles(3), true, tiffOnly, 1, 1.0f, 1.0f, 5, 2, "", {}},
    {"BandBeyondTheRows", edgeTiles(3), true, tiffOnly, 1, 1.0f, 1.0f, 9, 1, "", {}},
    // Threads from one to more than the tiles of the volume.
    {"MoreThreadsThanTiles", GeneratedLayout{2, 2, 6, 5, 4, 3, 3}, true, tiffOnly, 1, 1.0f, 1.0f, 1, 16, "", {}},
    {"AllProcessors", edgeTiles(6), false, tiffOnly, 3, 1.0f, 1.0f, 2, 0, "", {"zReject", "noBlack"}},
    // Windows and kernels at their limits.
    {"DepthBelowTheWindow", edgeTiles(2), true, tiffOnly, 1, 0.5f, 1.5f, 3, 3, "", {}},
    {"HugeZSigma", edgeTiles(3), false, tiffOnly, 3, 0.5f, 200.0f, 4, 2, "", {}},
    {"OneSlice", edgeTiles(1), true, tiffOnly, 1, 1.0f, 2.0f, 2, 2, "", {}},
    {"XYSigmaZero", edgeTiles(3), true, tiffOnly, 1, 0.0f, 1.0f, 4, 2, "", {}},
    {"ZSigmaZero", edgeTiles(3), false, tiffOnly, 3, 1.0f, 0.0f, 4, 2, "", {}},
    {"BothSigmasZeroJpeg", edgeTiles(2), true, tiffOnly, 1, 0.0f, 0.0f, 4, 2, "jpg", {}},
    {"RadiusFillsTheBlock", GeneratedLayout{4, 3, 4, 4, 2, 3, 3}, true, tiffOnly, 1, 1.0f, 0.5f, 1, 2, "", {}},
    // The rings wrapping many times: one tile column of many bands and
    // slices, with a deep read-ahead; a single tile.
    {"OneTileColumnManySlices", GeneratedLayout{1, 5, 6, 5, 6, 2, 11}, true, tiffOnly, 1, 1.0f, 1.0f, 1, 8, "", {}},
    {"ManySlicesOneThread", GeneratedLayout{2, 3, 6, 5, 6, 2, 13}, false, tiffOnly, 3, 0.8f, 1.0f, 2, 1, "", {"zReject"}},
    {"SingleTile", GeneratedLayout{1, 1, 9, 8, 9, 8, 4}, false, tiffOnly, 3, 1.5f, 1.0f, 4, 3, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OnePass, ::testing::ValuesIn(streamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// 16-bit volumes (their tiles TIFF of both byte orders and PNG): the one
// pass writes the 16-bit files of the two passes. The input extensions of
// these cases are not used.
class DeepOnePass : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DeepOnePass, WritesTheFilesOfTheTwoPasses)
{
    const StreamCase& c = GetParam();
    TempDir inputs;
    const std::vector<DeepTileKind> kinds = {{"tif", false}, {"tif", true}, {"png", false}};
    compareThePaths(c, writeDeepInputVolume(inputs.path(), c.layout, c.grayTiles, kinds, 13));
}

const StreamCase deepStreamCases[] = {
    {"Gray", edgeTiles(5), true, {}, 1, 1.0f, 1.0f, 4, 1, "", {}},
    {"ColourThreads", edgeTiles(4), false, {}, 3, 0.8f, 1.0f, 2, 3, "", {}},
    {"GrayProcessingOfColourTiles", edgeTiles(3), false, {}, 1, 1.0f, 1.0f, 4, 2, "", {"zReject"}},
    {"ColourProcessingOfGrayTiles", edgeTiles(3), true, {}, 3, 1.0f, 1.0f, 4, 2, "", {"noBlack"}},
    {"ZRejectNoBlackColour", edgeTiles(6), false, {}, 3, 0.5f, 1.0f, 2, 3, "", {"zReject", "noBlack"}},
    {"PngKeepScratch", edgeTiles(4), true, {}, 1, 1.0f, 1.0f, 2, 2, "png", {"noCleanUp"}},
    {"OneRowBandsManyThreads", edgeTiles(3), false, {}, 3, 1.0f, 1.0f, 1, 8, "tif", {}},
    {"XYSigmaZero", edgeTiles(3), true, {}, 1, 0.0f, 1.0f, 4, 2, "", {}},
    {"ZSigmaZero", edgeTiles(3), false, {}, 3, 1.0f, 0.0f, 4, 2, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeepOnePass, ::testing::ValuesIn(deepStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// The estimate follows the slice width and the window, not the depth or
// the slice height.
TEST(OnePassEstimate, GrowsWithTheSliceWidthAndWindowOnly)
{
    TempDir directory;
    PassSettings settings;
    settings.xySigma = 1.0f;
    settings.zSigma = 1.0f;
    settings.workers = 2;
    const auto estimateFor = [&](int columns, int rows, int depth) {
        // One tile per slice position is enough: the estimate reads only
        // the grid's shape.
        const GeneratedLayout layout{columns, rows, 8, 8, 8, 8, depth};
        const std::string folder = directory.file(std::to_string(columns) + "x" + std::to_string(rows) + "x" +
                                                  std::to_string(depth));
        fs::create_directory(folder);
        const std::vector<std::string> names = writeInputVolume(folder, layout, true, tiffOnly, 1);
        ImageTileGrid3D input;
        input.init(names, columns, rows, depth);
        return streamMemoryEstimate(input, true, settings);
    };
    const std::uint64_t base = estimateFor(4, 8, 8);
    EXPECT_EQ(estimateFor(4, 8, 24), base) << "deeper";
    EXPECT_EQ(estimateFor(4, 24, 8), base) << "taller";
    EXPECT_GT(estimateFor(12, 8, 8), base) << "wider";
    settings.zSigma = 2.0f;
    EXPECT_GT(estimateFor(4, 8, 24), base) << "longer window";
}

// A 16-bit volume's blocks and codec buffers take two bytes a sample; the
// filter's float rows are the same at either depth.
TEST(OnePassEstimate, CountsTwoBytesASampleForSixteenBitVolumes)
{
    TempDir directory;
    PassSettings settings;
    settings.xySigma = 1.0f;
    settings.zSigma = 1.0f;
    settings.workers = 2;
    const GeneratedLayout layout{4, 4, 64, 64, 64, 64, 4};
    fs::create_directory(directory.file("eight"));
    fs::create_directory(directory.file("sixteen"));
    ImageTileGrid3D eight, sixteen;
    eight.init(writeInputVolume(directory.file("eight"), layout, true, tiffOnly, 1), 4, 4, 4);
    sixteen.init(writeDeepInputVolume(directory.file("sixteen"), layout, true, {{"tif", false}}, 1), 4, 4, 4);
    ASSERT_EQ(sixteen.sampleBits, 16);
    for (bool gray : {true, false}) {
        SCOPED_TRACE(gray ? "gray" : "colour");
        // Beyond the large page the mapping may take.
        const double mapping = 2 << 20;
        const double eightBit = static_cast<double>(streamMemoryEstimate(eight, gray, settings)) - mapping;
        const double sixteenBit = static_cast<double>(streamMemoryEstimate(sixteen, gray, settings)) - mapping;
        EXPECT_GT(sixteenBit, 1.9 * eightBit);
        EXPECT_LT(sixteenBit, 2.0 * eightBit);
    }
}

}  // namespace
