// --resume in one process: a run killed part way is resumed and redoes only
// the units its journal does not name, with the output of a run that was
// never killed; a resume with other settings or changed input tiles is
// refused and touches nothing; a unit whose tiles are gone is redone; a run
// without --resume leaves no journal to trust; the journal's names are never
// an input's or a foreign file's; a run stopped once every unit is recorded
// is finished by a resume without a unit done again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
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

// The number of "Redone: <n> units ..." of a verbose resumed run; -1 without.
long long unitsRedone(const std::string& standardOutput)
{
    const std::size_t at = standardOutput.find("Redone: ");
    return at == std::string::npos ? -1 : std::atoll(standardOutput.c_str() + at + 8);
}

// Removes every file of the folder (not below) but `kept`.
void removeFilesBut(const std::string& directory, const std::string& kept)
{
    DIR* listing = opendir(directory.c_str());
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
        if (entry->d_type == DT_REG && entry->d_name != kept)
            names.push_back(directory + "/" + entry->d_name);
    closedir(listing);
    for (const std::string& name : names)
        ASSERT_EQ(unlink(name.c_str()), 0) << name;
}

class ResumeChecks : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResumeChecks, ChangedInputsAreRefusedAndUnitsWhoseTilesAreGoneAreRedone)
{
    const PathCase& c = GetParam();
    TempDir volume, reference, run;
    writeTestVolume(volume.path(), killedVolume);
    const std::vector<std::string> environment = runEnvironment(0, c.twoPasses);
    ASSERT_EQ(runTool(0, commandFor(volume.path(), c), reference.path(), environment).status, 0);

    // A first attempt killed after some units are recorded.
    int status = 0;
    ASSERT_TRUE(attemptKilledUnderWay(toolCommand(0, commandFor(volume.path(), c, {"--resume"})), run.path(),
                                      environment, false, status))
        << "no attempt could be caught under way";
    const int recorded = journalRecords(run.file("out.txt.journal"));
    ASSERT_GE(recorded, 1);

    // A tile written again with the same bytes: its time is not the one the
    // journal keeps.
    const std::string tile = volume.path() + "/tiles/in_z20_y3_x1.tif";
    struct stat kept;
    ASSERT_EQ(stat(tile.c_str(), &kept), 0);
    writeFileText(tile, readFileText(tile));
    const std::map<std::string, std::string> before = filesBesideLocks(run.path());
    const RunResult refused = runTool(0, commandFor(volume.path(), c, {"--resume"}), run.path(), environment);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(errorLines(refused.standardError),
              std::vector<std::string>{"[ERROR] --resume refused: the input tile " + tile +
                                       " has changed (its size or modification time) since the journal "
                                       "out.txt.journal was written"})
        << refused.standardError;
    EXPECT_EQ(firstFileDifference(filesBesideLocks(run.path()), before), "");

    // With the size and time the journal keeps, the tile counts as the same.
    // Every file the first attempt wrote is then cleared away: each unit of
    // the journal is done again.
    const struct timespec times[2] = {kept.st_atim, kept.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, tile.c_str(), times, 0), 0);
    removeFilesBut(run.path(), "out.txt.journal");
    const RunResult resumed =
        runTool(0, commandFor(volume.path(), c, {"--resume", "--verbose"}), run.path(), environment);
    ASSERT_EQ(resumed.status, 0) << resumed.standardError;
    EXPECT_EQ(unitsRedone(resumed.standardOutput), recorded) << resumed.standardOutput;
    EXPECT_EQ(unitsResumed(resumed.standardOutput).first, 0) << resumed.standardOutput;
    EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");
    EXPECT_FALSE(fileExists(run.file("out.txt.journal")));
}

INSTANTIATE_TEST_SUITE_P(Paths, ResumeChecks, ::testing::ValuesIn(pathCases),
                         [](const ::testing::TestParamInfo<PathCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST(Resume, TheJournalsNamesAreNeverAnInputsNorAForeignFile)
{
    TempDir volume;
    writeTestVolume(volume.path(), TestVolume());
    const std::string description = readFileText(volume.path() + "/in.txt");
    struct Case {
        const char* name;
        std::function<void(const TempDir& run)> prepare;
        std::string input;  // --in, in the run's folder ("" the volume's)
        std::string error;
    };
    const std::string kept = ", and the journal of the run is kept under that name";
    const Case cases[] = {
        {"InputNamedAsTheJournal", [&](const TempDir& run) { writeFileText(run.file("out.txt.journal"), description); },
         "out.txt.journal", "[ERROR] The journal out.txt.journal is the same file as the input out.txt.journal"},
        {"InputNamedAsItsTemporary",
         [&](const TempDir& run) { writeFileText(run.file("out.txt.journal.partial"), description); },
         "out.txt.journal.partial",
         "[ERROR] The journal out.txt.journal.partial is the same file as the input out.txt.journal.partial"},
        {"InputLinkedAsTheJournal",
         [&](const TempDir& run) {
             ASSERT_EQ(link((volume.path() + "/in.txt").c_str(), run.file("out.txt.journal").c_str()), 0);
         },
         "", "[ERROR] The journal out.txt.journal is the same file as the input " + volume.path() + "/in.txt"},
        {"ForeignFile", [](const TempDir& run) { writeFileText(run.file("out.txt.journal"), "my notes\n"); }, "",
         "[ERROR] out.txt.journal is no journal of this tool" + kept +
             ": it is left as it is; remove it or give another --out"},
        {"ForeignTemporary",
         [](const TempDir& run) { writeFileText(run.file("out.txt.journal.partial"), "tilesmooth: notes\n"); }, "",
         "[ERROR] out.txt.journal.partial is no journal of this tool" + kept +
             ": it is left as it is; remove it or give another --out"},
        {"Fifo", [](const TempDir& run) { ASSERT_EQ(mkfifo(run.file("out.txt.journal").c_str(), 0600), 0); }, "",
         "[ERROR] out.txt.journal is not a regular file" + kept + ": remove it or give another --out"},
    };
    for (const Case& c : cases)
        for (const bool resume : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (resume ? " with --resume" : ""));
            TempDir run;
            c.prepare(run);
            const std::map<std::string, std::string> before = snapshotFiles(run.path());
            std::vector<std::string> arguments = {"--in", c.input.empty() ? volume.path() + "/in.txt" : c.input,
                                                  "--out", "out.txt", "--header", "o", "--zSigma", "1"};
            if (resume)
                arguments.push_back("--resume");
            const RunResult result = runTool(0, arguments, run.path(), runEnvironment(0, false), 30);
            ASSERT_TRUE(result.ended);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(errorLines(result.standardError), std::vector<std::string>{c.error}) << result.standardError;
            EXPECT_EQ(firstFileDifference(filesBesideLocks(run.path()), before), "");
        }
}

TEST(Resume, ARunStoppedOnceEveryUnitIsRecordedIsFinishedWithoutRedoingAUnit)
{
    TempDir volume, reference, run;
    writeTestVolume(volume.path(), TestVolume{12, 4, 4, 16, 12, 10, 7, false, false, "tif"});
    const std::vector<std::string> environment = runEnvironment(0, true);
    const std::vector<std::string> command = {"--in", volume.path() + "/in.txt", "--out", "out.txt", "--header", "o",
                                              "--scratchHeader", "s", "--xySigma", "1", "--zSigma", "1",
                                              "--threads", "2", "--resume"};
    ASSERT_EQ(runTool(0, command, reference.path(), environment).status, 0);

    // The description cannot be written (a folder holds its temporary's
    // name): the run stops after its last unit, before the clean-up.
    ASSERT_EQ(mkdir(run.file("out.txt.partial").c_str(), 0700), 0);
    writeFileText(run.file("out.txt.partial/keep"), "");
    const RunResult stopped = runTool(0, command, run.path(), environment);
    ASSERT_EQ(stopped.status, 1);
    ASSERT_TRUE(fileExists(run.file("out.txt.journal")));
    // Then the scratch tiles go part way, as a kill during the clean-up
    // would leave them.
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                ASSERT_EQ(unlink(run.file("s_xyscratch_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                          std::to_string(x) + ".tiff")
                                     .c_str()),
                          0);
    ASSERT_EQ(unlink(run.file("out.txt.partial/keep").c_str()), 0);
    ASSERT_EQ(rmdir(run.file("out.txt.partial").c_str()), 0);

    const std::map<std::string, ino_t> inodes = fileInodes(run.path());
    std::vector<std::string> verbose = command;
    verbose.push_back("--verbose");
    const RunResult resumed = runTool(0, verbose, run.path(), environment);
    ASSERT_EQ(resumed.status, 0) << resumed.standardError;
    const auto [done, units] = unitsResumed(resumed.standardOutput);
    EXPECT_EQ(done, units) << resumed.standardOutput;
    EXPECT_EQ(unitsRedone(resumed.standardOutput), 0) << resumed.standardOutput;
    EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");
    for (const auto& [name, inode] : fileInodes(run.path())) {
        if (name != "out.txt") {
            EXPECT_EQ(inodes.count(name) ? inodes.at(name) : 0, inode) << name << " was written again";
        }
    }
}

}  // namespace
