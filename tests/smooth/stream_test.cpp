// The one-pass path against the two passes: every file of a run, byte for
// byte, over a table of volumes and options; and its memory estimate.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline/options.h"
#include "passes_model.h"
#include "smooth/passes.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

struct StreamCase {
    const char* name;
    TileLayout layout;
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
TileLayout edgeTiles(int depth) { return TileLayout{3, 5, 7, 6, 4, 3, depth}; }

const std::vector<std::string> tiffOnly = {"tif"};
const std::vector<std::string> allFormats = {"tiff", "png", "jpg"};

bool hasFlag(const StreamCase& c, const std::string& flag)
{
    for (const std::string& given : c.flags)
        if (given == flag)
            return true;
    return false;
}

void setOptions(const StreamCase& c)
{
    options::resetToDefaults();
    options::xySigma.value = c.xySigma;
    options::zSigma.value = c.zSigma;
    options::xyBlocks.value = c.xyBlocks;
    options::threads.value = c.threads;
    options::noCleanUp.set = hasFlag(c, "noCleanUp");
    options::subDirs.set = hasFlag(c, "subDirs");
    options::noBlack.set = hasFlag(c, "noBlack");
    options::zReject.set = hasFlag(c, "zReject");
    options::zReject.value = 1.2f;
    // Relative names, so that both runs name the same files in their own
    // working directories.
    options::header.set = options::scratchHeader.set = options::out.set = true;
    options::header.value = "o";
    options::scratchHeader.value = "s";
    options::out.value = "out.txt";
    options::ext.set = !c.ext.empty();
    options::ext.value = c.ext;
}

// Every regular file under the directory, by relative path.
std::map<std::string, std::vector<std::uint8_t>> filesUnder(const std::string& directory)
{
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), directory).string()] = readFileBytes(entry.path().string());
    return files;
}

// "" when both hold the same files with the same bytes; else the first
// file missing on one side or the first differing byte.
std::string firstFileDifference(const std::map<std::string, std::vector<std::uint8_t>>& onePass,
                                const std::map<std::string, std::vector<std::uint8_t>>& twoPasses)
{
    for (const auto& [name, bytes] : twoPasses) {
        const auto other = onePass.find(name);
        if (other == onePass.end())
            return name + " is missing from the one-pass run";
        if (other->second == bytes)
            continue;
        std::size_t at = 0;
        while (at < bytes.size() && at < other->second.size() && bytes[at] == other->second[at])
            ++at;
        return name + " differs at byte " + std::to_string(at) + " of " + std::to_string(bytes.size()) +
               " (one pass " + std::to_string(other->second.size()) + " bytes)";
    }
    for (const auto& entry : onePass)
        if (twoPasses.count(entry.first) == 0)
            return entry.first + " is written by the one-pass run only";
    return std::string();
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

// The run's two passes and clean-up, as the run driver does them.
void runTwoPasses(const ImageTileGrid3D& input, bool gray)
{
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input) : smoothXYColor(input);
    if (gray)
        smoothZGray(*scratch);
    else
        smoothZColor(*scratch);
    if (!options::noCleanUp.set)
        scratch->removeFiles();
}

class OnePass : public ::testing::TestWithParam<StreamCase> {};

TEST_P(OnePass, WritesTheFilesOfTheTwoPasses)
{
    const StreamCase& c = GetParam();
    TempDir inputs, twoPasses, onePass;
    setOptions(c);
    const std::vector<std::string> names =
        writeInputVolume(inputs.path(), c.layout, c.grayTiles, c.inputExtensions, 11);
    ImageTileGrid3D input;
    input.init(names, c.layout.columns, c.layout.rows, c.layout.depth);
    const bool gray = c.channels == 1;
    {
        InDirectory here(twoPasses.path());
        runTwoPasses(input, gray);
    }
    {
        InDirectory here(onePass.path());
        const StreamTimes times = gray ? smoothStreamGray(input) : smoothStreamColor(input);
        EXPECT_GE(times.inSliceSeconds, 0.0);
    }
    const auto expected = filesUnder(twoPasses.path());
    ASSERT_EQ(expected.count("out.txt"), 1u);
    EXPECT_EQ(firstFileDifference(filesUnder(onePass.path()), expected), "");
    options::resetToDefaults();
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
    {"MoreThreadsThanTiles", TileLayout{2, 2, 6, 5, 4, 3, 3}, true, tiffOnly, 1, 1.0f, 1.0f, 1, 16, "", {}},
    {"AllProcessors", edgeTiles(6), false, tiffOnly, 3, 1.0f, 1.0f, 2, 0, "", {"zReject", "noBlack"}},
    // Windows and kernels at their limits.
    {"DepthBelowTheWindow", edgeTiles(2), true, tiffOnly, 1, 0.5f, 1.5f, 3, 3, "", {}},
    {"HugeZSigma", edgeTiles(3), false, tiffOnly, 3, 0.5f, 200.0f, 4, 2, "", {}},
    {"OneSlice", edgeTiles(1), true, tiffOnly, 1, 1.0f, 2.0f, 2, 2, "", {}},
    {"XYSigmaZero", edgeTiles(3), true, tiffOnly, 1, 0.0f, 1.0f, 4, 2, "", {}},
    {"ZSigmaZero", edgeTiles(3), false, tiffOnly, 3, 1.0f, 0.0f, 4, 2, "", {}},
    {"BothSigmasZeroJpeg", edgeTiles(2), true, tiffOnly, 1, 0.0f, 0.0f, 4, 2, "jpg", {}},
    {"RadiusFillsTheBlock", TileLayout{4, 3, 4, 4, 2, 3, 3}, true, tiffOnly, 1, 1.0f, 0.5f, 1, 2, "", {}},
    // The rings wrapping many times: one tile column of many bands and
    // slices, with a deep read-ahead; a single tile.
    {"OneTileColumnManySlices", TileLayout{1, 5, 6, 5, 6, 2, 11}, true, tiffOnly, 1, 1.0f, 1.0f, 1, 8, "", {}},
    {"ManySlicesOneThread", TileLayout{2, 3, 6, 5, 6, 2, 13}, false, tiffOnly, 3, 0.8f, 1.0f, 2, 1, "", {"zReject"}},
    {"SingleTile", TileLayout{1, 1, 9, 8, 9, 8, 4}, false, tiffOnly, 3, 1.5f, 1.0f, 4, 3, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OnePass, ::testing::ValuesIn(streamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// The estimate follows the slice width and the window, not the depth or
// the slice height.
TEST(OnePassEstimate, GrowsWithTheSliceWidthAndWindowOnly)
{
    TempDir directory;
    options::resetToDefaults();
    options::xySigma.value = 1.0f;
    options::zSigma.value = 1.0f;
    options::threads.value = 2;
    const auto estimateFor = [&](int columns, int rows, int depth) {
        // One tile per slice position is enough: the estimate reads only
        // the grid's shape.
        const TileLayout layout{columns, rows, 8, 8, 8, 8, depth};
        const std::string folder = directory.file(std::to_string(columns) + "x" + std::to_string(rows) + "x" +
                                                  std::to_string(depth));
        fs::create_directory(folder);
        const std::vector<std::string> names = writeInputVolume(folder, layout, true, tiffOnly, 1);
        ImageTileGrid3D input;
        input.init(names, columns, rows, depth);
        return streamMemoryEstimate(input, true);
    };
    const std::uint64_t base = estimateFor(4, 8, 8);
    EXPECT_EQ(estimateFor(4, 8, 24), base) << "deeper";
    EXPECT_EQ(estimateFor(4, 24, 8), base) << "taller";
    EXPECT_GT(estimateFor(12, 8, 8), base) << "wider";
    options::zSigma.value = 2.0f;
    EXPECT_GT(estimateFor(4, 8, 24), base) << "longer window";
    options::resetToDefaults();
}

}  // namespace
