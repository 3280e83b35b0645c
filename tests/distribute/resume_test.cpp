// --resume in one process: a run killed part way is resumed and redoes only
// the units its journal does not name, with the output of a run that was
// never killed; a resume with other settings is refused and touches
// nothing; a run without --resume leaves no journal to trust.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "jobsupport.h"
#include "reliability/reliability_support.h"

namespace {

struct PathCase {
    const char* name;
    bool twoPasses;
    std::vector<std::string> options;
};

const PathCase pathCases[] = {
    {"TwoPasses", true, {"--xySigma", "1.5", "--zSigma", "1", "--xyBlocks", "2"}},
    {"OnePassInRunsOfSlices", false, {"--xySigma", "1", "--zSigma", "0.3", "--xyBlocks", "2"}},
};

// Long enough a run that it can be caught after a few units, with many
// units of each kind: 48 x 3 band slices, 18 runs of positions, 3 bands of
// 6 runs of slices.
const TestVolume killedVolume{48, 6, 6, 32, 32, 17, 11, false, false, "tif"};

std::vector<std::string> commandFor(const std::string& volume, const PathCase& c,
                                    const std::vector<std::string>& more = {})
{
    std::vector<std::string> arguments = {"--in", volume + "/in.txt", "--out", "out.txt", "--header", "o",
                                          "--scratchHeader", "s", "--noCleanUp", "--threads", "2"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

class ResumeAfterKill : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResumeAfterKill, RedoesOnlyUnfinishedUnitsAndRefusesOtherSettings)
{
    const PathCase& c = GetParam();
    TempDir volume, reference, run;
    writeTestVolume(volume.path(), killedVolume);
    const std::vector<std::string> environment = runEnvironment(0, c.twoPasses);
    const RunResult plain = runTool(0, commandFor(volume.path(), c), reference.path(), environment);
    ASSERT_EQ(plain.status, 0) << plain.standardError;

    const std::string journal = run.file("out.txt.journal");
    int status = 0;
    ASSERT_TRUE(attemptKilledUnderWay(toolCommand(0, commandFor(volume.path(), c, {"--resume"})), run.path(),
                                      environment, false, status))
        << "no attempt could be caught under way";
    EXPECT_EQ(status, 128 + SIGKILL);
    const int recorded = journalRecords(journal);
    ASSERT_GE(recorded, 1);
    EXPECT_FALSE(fileExists(run.file("out.txt")));

    // Other settings: refused before anything is written.
    const std::map<std::string, std::string> before = filesBesideLocks(run.path());
    const RunResult refused =
        runTool(0, commandFor(volume.path(), c, {"--resume", "--xySigma", "2"}), run.path(), environment);
    EXPECT_EQ(refused.status, 1);
    const std::vector<std::string> refusal = errorLines(refused.standardError);
    ASSERT_EQ(refusal.size(), 1u) << refused.standardError;
    EXPECT_EQ(refusal[0], "[ERROR] --resume refused: the journal out.txt.journal was written with --xySigma " +
                              c.options[1] + ", this run has --xySigma 2");
    EXPECT_EQ(firstFileDifference(filesBesideLocks(run.path()), before), "");

    const std::map<std::string, ino_t> inodes = fileInodes(run.path());
    const RunResult resumed =
        runTool(0, commandFor(volume.path(), c, {"--resume", "--verbose"}), run.path(), environment);
    ASSERT_EQ(resumed.status, 0) << resumed.standardError;
    const auto [done, units] = unitsResumed(resumed.standardOutput);
    EXPECT_EQ(done, recorded) << resumed.standardOutput;
    EXPECT_LT(done, units);
    EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");
    EXPECT_FALSE(fileExists(run.file("out.txt.journal")));
    // The tiles of the units done before were not written again.
    int kept = 0;
    for (const auto& [name, inode] : fileInodes(run.path()))
        kept += inodes.count(name) && inodes.at(name) == inode ? 1 : 0;
    EXPECT_GT(kept, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, ResumeAfterKill, ::testing::ValuesIn(pathCases),
                         [](const ::testing::TestParamInfo<PathCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST(Resume, PlainRerunStartsAfreshAndNoFinishedRunLeavesAJournal)
{
    const PathCase& c = pathCases[0];
    TempDir volume, reference, run;
    writeTestVolume(volume.path(), TestVolume{12, 4, 4, 16, 12, 10, 7, false, false, "tif"});
    const std::vector<std::string> environment = runEnvironment(0, c.twoPasses);
    ASSERT_EQ(runTool(0, commandFor(volume.path(), c), reference.path(), environment).status, 0);

    // A resumable run with no journal before it does every unit.
    const RunResult fresh = runTool(0, commandFor(volume.path(), c, {"--resume"}), run.path(), environment);
    ASSERT_EQ(fresh.status, 0) << fresh.standardError;
    EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");

    // A rerun without --resume after a failed resumable one: the journal of
    // the failed run goes before the first tile.
    const std::string tile = volume.path() + "/tiles/in_z11_y3_x1.tif";
    const std::string original = damageTileData(tile);
    const RunResult failed = runTool(0, commandFor(volume.path(), c, {"--resume"}), run.path(), environment);
    ASSERT_EQ(failed.status, 1);
    EXPECT_EQ(errorLines(failed.standardError).size(), 1u) << failed.standardError;
    ASSERT_TRUE(fileExists(run.file("out.txt.journal")));
    writeFileText(tile, original);
    const RunResult rerun = runTool(0, commandFor(volume.path(), c), run.path(), environment);
    ASSERT_EQ(rerun.status, 0) << rerun.standardError;
    EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");
}

TEST(Resume, RefusedWithoutAFileToKeepTheJournalBeside)
{
    TempDir volume, run;
    writeTestVolume(volume.path(), TestVolume());
    const std::vector<std::string> common = {"--in", volume.path() + "/in.txt", "--header", "o", "--resume"};
    struct Refusal {
        std::vector<std::string> more;
        std::string error;
    };
    const Refusal refusals[] = {
        {{}, "[ERROR] --resume needs --out: the journal is kept beside the output description"},
        {{"--out", "/dev/null"}, "[ERROR] --resume needs --out to name a file: the journal is kept beside it"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> arguments = common;
        arguments.insert(arguments.end(), refusal.more.begin(), refusal.more.end());
        const RunResult result = runTool(0, arguments, run.path(), runEnvironment(0, false));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.standardError, refusal.error + "\n");
        EXPECT_TRUE(snapshotFiles(run.path()).empty());
    }
}

}  // namespace
