// The passes' workers are the run's only threads: with OpenMP free to nest
// teams and asked for teams of four at every level, a run on three workers
// starts no thread beyond them and writes the bytes of a one-worker run.
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "passes_model.h"
#include "support/testsupport.h"

namespace {

struct NestingCase {
    const char* name;
    bool gray;
    std::vector<std::string> averageOptions;
};

const NestingCase nestingCases[] = {
    {"GrayRejectNoBlack", true, {"--zReject", "1.5", "--noBlack"}},
    {"Color", false, {}},
};

void PrintTo(const NestingCase& c, std::ostream* stream) { *stream << c.name; }

class PassThreads : public ::testing::TestWithParam<NestingCase> {};

// The tiles of `layout` written by a run with --header out, slice-major.
std::vector<std::string> outputNames(const std::string& directory, const GeneratedLayout& layout)
{
    std::vector<std::string> names;
    for (int z = 0; z < layout.depth; ++z)
        for (int y = 0; y < layout.rows; ++y)
            for (int x = 0; x < layout.columns; ++x)
                names.push_back(directory + "/out_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                std::to_string(x) + ".tiff");
    return names;
}

TEST_P(PassThreads, StayAtTheWorkerCountWhereOpenMPMayNest)
{
    const NestingCase& c = GetParam();
    const int workers = 3;
    TempDir directory;
    // Three tile columns, two tile rows (two bands of one row), five slices.
    const GeneratedLayout layout{3, 2, 9, 7, 6, 5, 5};
    const std::vector<std::string> inputNames = writeInputVolume(directory.path(), layout, c.gray, {"tiff"}, 21);
    std::string description = "width: 3\nheight: 2\ndepth: 5\n";
    for (const std::string& name : inputNames)
        description += name + "\n";
    writeFileText(directory.file("in.txt"), description);

    std::vector<std::string> arguments = {"--in", "../in.txt", "--out", "out.txt", "--header", "out",
                                          "--scratchHeader", "scratch", "--xySigma", "1", "--zSigma", "1",
                                          "--xyBlocks", "1"};
    arguments.insert(arguments.end(), c.averageOptions.begin(), c.averageOptions.end());
    const std::string plain = directory.file("plain"), nested = directory.file("nested");
    ASSERT_TRUE(std::filesystem::create_directory(plain) && std::filesystem::create_directory(nested));

    std::vector<std::string> plainArguments = arguments;
    plainArguments.insert(plainArguments.end(), {"--threads", "1"});
    const CommandResult plainRun = runTilesmoothBinary(plainArguments, plain);
    ASSERT_EQ(plainRun.exitStatus, 0) << plainRun.standardError;

    // An instrumented build checks that its runtime is the first library
    // loaded; the counter is loaded before it.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string peakFile = directory.file("peak");
    const std::vector<std::string> environment = {
        "OMP_MAX_ACTIVE_LEVELS=4",
        "OMP_NUM_THREADS=4,4",
        std::string("LD_PRELOAD=") + TILESMOOTH_THREAD_PEAK_LIBRARY,
        "TILESMOOTH_THREAD_PEAK_FILE=" + peakFile,
        std::string("ASAN_OPTIONS=") + (sanitizerOptions ? std::string(sanitizerOptions) + ":" : std::string()) +
            "verify_asan_link_order=0",
    };
    arguments.insert(arguments.end(), {"--threads", std::to_string(workers)});
    const CommandResult nestedRun = runTilesmoothBinaryWithEnvironment(environment, arguments, nested);
    ASSERT_EQ(nestedRun.exitStatus, 0) << nestedRun.standardError;

    ASSERT_TRUE(fileExists(peakFile)) << "the thread counter was not loaded";
    const int peak = std::atoi(readFileText(peakFile).c_str());
    // The workers (the main thread among them) and the one thread that
    // waits for stop signals.
    EXPECT_LE(peak, workers + 1) << "threads running at once";
    // The workers themselves were seen: the count does count.
    EXPECT_GT(peak, 1);

    const std::vector<std::string> nestedTiles = outputNames(nested, layout), plainTiles = outputNames(plain, layout);
    for (std::size_t i = 0; i < plainTiles.size(); ++i)
        EXPECT_EQ(firstByteDifference(readFileBytes(nestedTiles[i]), readFileBytes(plainTiles[i])), "") << nestedTiles[i];
    const int channels = c.gray ? 1 : 3;
    EXPECT_EQ(firstDifference(readVolume(nestedTiles, layout, channels), readVolume(plainTiles, layout, channels)), "");
    EXPECT_EQ(readFileText(nested + "/out.txt"), readFileText(plain + "/out.txt"));
}

INSTANTIATE_TEST_SUITE_P(Nesting, PassThreads, ::testing::ValuesIn(nestingCases),
                         [](const ::testing::TestParamInfo<NestingCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
