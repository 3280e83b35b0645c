// A run killed at any point (SIGKILL: no handler runs) leaves every input
// byte for byte as it was and no output description before the end, and
// the same command run again gives exactly the output of a run that was
// never interrupted; leftover scratch tiles, temporaries and lock files are
// simply replaced or removed. The phases of the two passes are caught with a
// budget that keeps the run off the one-pass path; the one pass has a phase
// of its own.
#include <ostream>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> command = {"--in", "in.txt", "--out", "out.txt", "--xySigma", "1", "--zSigma", "1",
                                          "--header", "o", "--scratchHeader", "s"};
constexpr int slices = 6, columns = 20, rows = 20;

void makeVolume(const TempDir& directory) { writeGrayVolume(directory.path(), "in.txt", slices, columns, rows, 8, 8); }

std::map<std::string, std::string> inputsOf(const std::map<std::string, std::string>& files)
{
    std::map<std::string, std::string> inputs;
    for (const auto& [name, bytes] : files)
        if (name == "in.txt" || name.rfind("in_", 0) == 0)
            inputs.emplace(name, bytes);
    return inputs;
}

enum class Phase { Load, InSlice, CrossSlice, CleanUp, OnePass };

// TILESMOOTH_MEMORY_BUDGET of the phase's runs: the default for the one pass
// (and the load, which comes before the choice), 1 byte for the others.
const char* budgetOf(Phase phase) { return phase == Phase::OnePass || phase == Phase::Load ? nullptr : "1"; }

// Whether the stopped tool is in the phase, judged by what is on disk and
// what it holds open.
bool inPhase(Phase phase, const TempDir& directory, int pid)
{
    const bool firstScratch = fileExists(directory.file("s_xyscratch_z0_y0_x0.tiff"));
    const bool lastScratch = fileExists(directory.file("s_xyscratch_z" + std::to_string(slices - 1) + "_y" +
                                                       std::to_string(rows - 1) + "_x" + std::to_string(columns - 1) +
                                                       ".tiff"));
    const bool firstOutput = fileExists(directory.file("o_z0_y0_x0.tiff"));
    const bool description = fileExists(directory.file("out.txt"));
    switch (phase) {
    case Phase::Load: {
        // The description stays open while the slices are sized.
        std::error_code ignored;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
            if (fs::read_symlink(fd.path(), ignored).filename() == "in.txt")
                return !firstScratch;
        return false;
    }
    case Phase::InSlice:
        return firstScratch && !firstOutput;
    case Phase::CrossSlice:
        return firstOutput && !description && lastScratch;
    case Phase::CleanUp:
        return description && !firstScratch && lastScratch;
    case Phase::OnePass:
        return firstOutput && !description && !firstScratch;
    }
    return false;
}

// Runs the command and kills it in the phase; false when the run got past
// the phase before it was caught.
bool killIn(Phase phase, const TempDir& directory)
{
    ToolProcess tool(command, directory.path());
    if (!stopWhen(tool, [&] { return inPhase(phase, directory, tool.pid()); }))
        return false;
    tool.killNow();
    return true;
}

class Interrupted : public ::testing::TestWithParam<Phase> {};

TEST_P(Interrupted, InputsUntouchedAndRerunGivesTheSameOutput)
{
    ScopedEnvironmentVariable budget("TILESMOOTH_MEMORY_BUDGET", budgetOf(GetParam()));
    TempDir reference;
    makeVolume(reference);
    ASSERT_EQ(runToolWithLimits(command, reference.path(), ProcessLimits()).exitStatus, 0);
    const auto expected = snapshotFiles(reference.path());

    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        TempDir directory;
        makeVolume(directory);
        const auto inputs = inputsOf(snapshotFiles(directory.path()));
        if (!killIn(GetParam(), directory))
            continue;
        caught = true;
        const auto afterKill = snapshotFiles(directory.path());
        EXPECT_EQ(inputsOf(afterKill), inputs);
        if (GetParam() != Phase::CleanUp) {
            EXPECT_EQ(afterKill.count("out.txt"), 0u) << "a killed run left an output description";
        }

        const CommandResult rerun = runToolWithLimits(command, directory.path(), ProcessLimits());
        EXPECT_EQ(rerun.exitStatus, 0) << rerun.standardError;
        EXPECT_EQ(rerun.standardError, "");
        const auto result = snapshotFiles(directory.path());
        EXPECT_EQ(firstFileDifference(result, expected), "") << "the rerun differs from an uninterrupted run";
    }
    EXPECT_TRUE(caught) << "the run was never caught in the phase";
}

const char* nameOf(Phase phase)
{
    static const char* const names[] = {"Load", "InSlicePass", "CrossSlicePass", "CleanUp", "OnePass"};
    return names[static_cast<int>(phase)];
}

// A phase prints as its name, in test listings and failure messages.
void PrintTo(Phase phase, std::ostream* os) { *os << nameOf(phase); }

std::string phaseName(const ::testing::TestParamInfo<Phase>& phase) { return nameOf(phase.param); }

INSTANTIATE_TEST_SUITE_P(Phases, Interrupted,
                         ::testing::Values(Phase::Load, Phase::InSlice, Phase::CrossSlice, Phase::CleanUp,
                                           Phase::OnePass),
                         phaseName);


// A rerun killed midway leaves no description: the one of the earlier run
// goes before the first tile is written, so it never lists tiles that are
// partly old and partly new.
TEST(KilledRerun, LeavesNoDescription)
{
    TempDir directory;
    makeVolume(directory);
    ASSERT_EQ(runToolWithLimits(command, directory.path(), ProcessLimits()).exitStatus, 0);
    ASSERT_TRUE(fileExists(directory.file("out.txt")));

    // The two passes, whose first tile is a scratch tile.
    ScopedEnvironmentVariable budget("TILESMOOTH_MEMORY_BUDGET", "1");
    ToolProcess rerun(command, directory.path());
    ASSERT_TRUE(stopWhen(rerun, [&] { return fileExists(directory.file("s_xyscratch_z0_y0_x0.tiff")); }))
        << "the rerun ended before it wrote a tile";
    EXPECT_FALSE(fileExists(directory.file("out.txt"))) << "a tile was written while the old description stood";
    rerun.killNow();
    EXPECT_FALSE(fileExists(directory.file("out.txt")));
}

// A run killed with a tile half written leaves its temporary; the next run
// over the same names replaces it and leaves exactly the files of a run
// that was never interrupted (no temporary, no lock file).
TEST(KilledRun, TemporariesAreGoneAfterTheNextRun)
{
    TempDir reference;
    makeVolume(reference);
    ASSERT_EQ(runToolWithLimits(command, reference.path(), ProcessLimits()).exitStatus, 0);
    const auto expected = snapshotFiles(reference.path());

    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        TempDir directory;
        makeVolume(directory);
        ToolProcess tool(command, directory.path());
        if (!stopWhen(tool, [&] { return !filesEndingIn(directory.path(), ".partial").empty(); }))
            continue;
        caught = true;
        tool.killNow();
        const std::vector<std::string> left = filesEndingIn(directory.path(), ".partial");
        ASSERT_FALSE(left.empty());

        const CommandResult rerun = runToolWithLimits(command, directory.path(), ProcessLimits());
        EXPECT_EQ(rerun.exitStatus, 0) << rerun.standardError;
        for (const std::string& temporary : left)
            EXPECT_FALSE(fileExists(directory.file(temporary))) << temporary;
        EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), expected), "")
            << "the rerun differs from an uninterrupted run";
    }
    EXPECT_TRUE(caught) << "the run was never caught with a tile half written";
}

}  // namespace
