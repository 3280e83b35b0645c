// The run as an MPI job under mpirun: the same files as one process for
// every process and thread count; a failure anywhere gives one "[ERROR] "
// line and status 1 without a hang; a process killed mid-run, then
// --resume with another process count, gives the same files again and
// redoes only what was not done; processes without a unit end cleanly.
// Every job runs under a time limit, oversubscribed on a small machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "jobsupport.h"
#include "reliability/reliability_support.h"

namespace {

// The limit holds for one job, not for a whole test: a SharedRun case starts six jobs one after
// the other and so may take up to 6 * 240 = 1440 seconds, besides its reference run.
constexpr double jobSeconds = 240;

// Builds the words of one run. The input is named by its absolute path but the outputs by relative
// ones, so each run writes into its own working directory and two runs can be compared file by
// file. The journal is also named relative to that folder, which the refusal message checked
// further down relies on.
std::vector<std::string> argumentsFor(const std::string& volume, const std::vector<std::string>& options,
                                      int threads)
{
    std::vector<std::string> arguments = {"--in", volume + "/in.txt", "--out", "out.txt", "--header", "o",
                                          "--scratchHeader", "s", "--threads", std::to_string(threads)};
    // The case's options come after the ten fixed words, so a test that edits an option by its
    // index must do so in its own list before it calls this function.
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

// One parameter of SharedRun. The cases below fill it by position, the nested TestVolume too, so a
// field added or moved here or in TestVolume shifts the meaning of every row.
struct VolumeCase {
    const char* name;
    // Goes into the environment through runEnvironment, not into the arguments. The reference and
    // the shared jobs must get the same value.
    bool twoPasses;
    TestVolume volume;
    std::vector<std::string> options;
};

// The numbers of a volume are slices, columns, rows, tile width and height, then the width of the
// last column and the height of the last row. The first case thus has 5 slices of 4 x 3 tiles,
// each slice 3 * 16 + 9 = 57 pixels wide and 2 * 12 + 5 = 29 high. A row that leaves out the last
// number keeps 8 bits.
const VolumeCase volumeCases[] = {
    {"EdgeTilesTwoPassesManyBands", true, {5, 4, 3, 16, 12, 9, 5, false, false, "tif"},
     {"--xySigma", "1.5", "--zSigma", "1", "--xyBlocks", "1"}},
    {"ColourOnePassRejectNoBlack", false, {6, 3, 3, 16, 12, 7, 12, true, true, "tif"},
     {"--xySigma", "1", "--zSigma", "1.2", "--zReject", "1", "--noBlack", "--xyBlocks", "2"}},
    {"DeepOnePassInRunsKeepingScratch", false, {40, 2, 2, 8, 8, 5, 3, false, false, "tif"},
     {"--xySigma", "0.8", "--zSigma", "0.6", "--xyBlocks", "8", "--noCleanUp"}},
    {"DeepTwoPassesPositionUnits", true, {70, 2, 2, 8, 8, 8, 8, false, true, "tif"},
     {"--xySigma", "0.8", "--zSigma", "2", "--noBlack", "--zReject", "1.5"}},
    {"SubDirsTwoPassesPng", true, {4, 3, 2, 10, 10, 10, 4, false, false, "png"},
     {"--xySigma", "1", "--zSigma", "1", "--subDirs", "--ext", "png", "--noCleanUp"}},
    {"SixteenBitColourOnePassInRuns", false, {20, 3, 2, 12, 10, 5, 10, true, true, "tif", 16},
     {"--xySigma", "1", "--zSigma", "0.3", "--noBlack", "--xyBlocks", "1"}},
    {"SixteenBitGrayTwoPasses", true, {5, 3, 3, 12, 10, 7, 4, false, false, "png", 16},
     {"--xySigma", "1.2", "--zSigma", "1", "--zReject", "1", "--ext", "png"}},
};

class SharedRun : public ::testing::TestWithParam<VolumeCase> {};

// One process with one thread, started without mpirun, gives the reference. Each combination of
// processes and threads then runs on the same volume in a fresh folder, and its whole folder is
// compared with the reference's.
TEST_P(SharedRun, SameFilesForEveryProcessAndThreadCount)
{
    const VolumeCase& c = GetParam();
    TempDir volume, reference;
    writeTestVolume(volume.path(), c.volume);
    const RunResult plain =
        runTool(0, argumentsFor(volume.path(), c.options, 1), reference.path(), runEnvironment(0, c.twoPasses));
    // Without a good reference the comparisons below would mean nothing, so the case stops here.
    ASSERT_EQ(plain.status, 0) << plain.standardError;
    const std::map<std::string, std::string> expected = snapshotFiles(reference.path());
    // One process is tried under mpirun too: toolCommand leaves mpirun out only for 0, so a count
    // of 1 is not the reference run again.
    for (const int processes : {1, 2, 3})
        for (const int threads : {1, 2}) {
            SCOPED_TRACE(std::to_string(processes) + " processes, " + std::to_string(threads) + " threads");
            TempDir run;
            const RunResult shared = runTool(processes, argumentsFor(volume.path(), c.options, threads), run.path(),
                                             runEnvironment(processes, c.twoPasses), jobSeconds);
            // Comes before the status, which says nothing about the tool when the time limit ended
            // the job.
            ASSERT_TRUE(shared.ended) << "the job did not end";
            EXPECT_EQ(shared.status, 0) << shared.standardError;
            EXPECT_EQ(errorLines(shared.standardError).size(), 0u) << shared.standardError;
            EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), expected), "");
        }
}

INSTANTIATE_TEST_SUITE_P(Volumes, SharedRun, ::testing::ValuesIn(volumeCases),
                         [](const ::testing::TestParamInfo<VolumeCase>& caseInfo) {
                             // The name becomes part of the test's name, where GoogleTest takes
                             // only letters, digits and underscores, so the case names are written
                             // without spaces or hyphens.
                             return std::string(caseInfo.param.name);
                         });

// The files a failed job leaves that it must not: temporaries, lock files,
// a description.
void expectCleanFailure(const TempDir& run)
{
    EXPECT_TRUE(filesEndingIn(run.path(), ".partial").empty());
    EXPECT_TRUE(filesEndingIn(run.path(), ".lock").empty());
    // killOneProcessAfter takes a missing description as the sign of an unfinished run, so a
    // failed job that left one would look complete.
    EXPECT_FALSE(fileExists(run.file("out.txt")));
}

// The tiles keep a readable header and lose only their pixels, so the failure comes when a process
// reads the tile and not while the volume is described. With four damaged tiles several of the
// three processes can fail at nearly the same time, and the job must still print a single error
// line.
TEST(SharedRunFailure, DamagedTilesGiveOneErrorAndStatusOneWithoutAHang)
{
    for (const bool twoPasses : {true, false}) {
        for (const int damaged : {1, 4}) {
            SCOPED_TRACE(std::string(twoPasses ? "two passes, " : "one pass, ") + std::to_string(damaged) +
                         " damaged tiles");
            TempDir volume, run;
            writeTestVolume(volume.path(), TestVolume{8, 3, 4, 16, 12, 16, 12, false, false, "tif"});
            std::vector<std::string> names;
            for (int k = 0; k < damaged; ++k) {
                // Gives z7 y3, z5 y2, z3 y1 and z1 y0 for k from 0 to 3. Each tile lies in another
                // slice and row of the 8 slices and 4 rows, and a fifth one would fall outside the
                // volume.
                names.push_back("in_z" + std::to_string(7 - 2 * k) + "_y" + std::to_string(3 - k) + "_x1.tif");
                damageTileData(volume.path() + "/tiles/" + names.back());
            }
            const RunResult failed =
                runTool(3, argumentsFor(volume.path(), {"--xySigma", "1", "--zSigma", "1", "--xyBlocks", "1"}, 2),
                        run.path(), runEnvironment(3, twoPasses), jobSeconds);
            ASSERT_TRUE(failed.ended) << "the job did not end";
            EXPECT_EQ(failed.status, 1);
            const std::vector<std::string> errors = errorLines(failed.standardError);
            ASSERT_EQ(errors.size(), 1u) << failed.standardError;
            // Which damaged tile is met first depends on the timing of the processes, so the line
            // may name any one of them.
            bool namesOne = false;
            for (const std::string& name : names)
                namesOne = namesOne || errors[0].find(name) != std::string::npos;
            EXPECT_TRUE(namesOne) << errors[0];
            expectCleanFailure(run);
        }
    }
}

// How many processes the killed attempt and the resumed run have. The cases go to more processes,
// to fewer, from mpirun to a single process and from a single process to mpirun.
struct KillCase {
    const char* name;
    bool twoPasses;
    int firstProcesses;    // 0: one process without mpirun
    int resumedProcesses;  // 0: the same
};

const KillCase killCases[] = {
    {"TwoPassesTwoThenThree", true, 2, 3},
    {"OnePassThreeThenOne", false, 3, 1},
    {"TwoPassesThreeThenAlone", true, 3, 0},
    {"OnePassAloneThenTwo", false, 0, 2},
};

class KilledThenResumed : public ::testing::TestWithParam<KillCase> {};

// Goes through four runs: a reference that is never interrupted, an attempt killed under way, a
// resume with a changed setting that must be refused, and the real resume. The last three share
// the folder `run`, so their order matters: each starts from what the one before left.
TEST_P(KilledThenResumed, SameFilesAndOnlyTheUnfinishedUnitsRedone)
{
    const KillCase& c = GetParam();
    TempDir volume, reference, run;
    // 48 slices of 36 tiles make 1728 tiles, enough work for the kill to land before the run is
    // over.
    writeTestVolume(volume.path(), TestVolume{48, 6, 6, 32, 32, 32, 20, false, false, "tif"});
    // The order counts: the value of --zSigma stands at index 3, which the refused run below
    // overwrites.
    const std::vector<std::string> options = {"--xySigma", "1.5", "--zSigma", "0.3", "--xyBlocks", "2",
                                              "--noCleanUp"};
    const RunResult plain =
        runTool(0, argumentsFor(volume.path(), options, 2), reference.path(), runEnvironment(0, c.twoPasses));
    ASSERT_EQ(plain.status, 0) << plain.standardError;

    // The first attempt, stopped once a few units are recorded; then one of
    // its processes is killed outright.
    std::vector<std::string> resumable = options;
    // The first attempt has --resume as well. It starts in an emptied folder, so there is no
    // journal to take over yet. It also uses one thread where the resumed run uses two, since the
    // thread count is not a setting that a resume compares.
    resumable.push_back("--resume");
    const std::string journal = run.file("out.txt.journal");
    int status = 0;
    ASSERT_TRUE(attemptKilledUnderWay(toolCommand(c.firstProcesses, argumentsFor(volume.path(), resumable, 1)),
                                      run.path(), runEnvironment(c.firstProcesses, c.twoPasses),
                                      c.firstProcesses > 0, status))
        << "no attempt could be caught under way";
    // Only a nonzero status is asked for: alone it comes from the signal that ended the tool,
    // under mpirun from mpirun itself.
    EXPECT_NE(status, 0);
    // Read from the journal rather than taken as 1: more units may be recorded between the first
    // record and the end of the attempt, as the remaining processes go on after the kill.
    const int recorded = journalRecords(journal);
    ASSERT_GE(recorded, 1);

    // A resume with another setting is refused and touches nothing.
    const std::map<std::string, std::string> before = filesBesideLocks(run.path());
    std::vector<std::string> other = resumable;
    // Turns --zSigma 0.3 into 0.5 and leaves the other words alone, so the message can name just
    // this setting.
    other[3] = "0.5";
    const RunResult refused = runTool(c.resumedProcesses, argumentsFor(volume.path(), other, 2), run.path(),
                                      runEnvironment(c.resumedProcesses, c.twoPasses), jobSeconds);
    ASSERT_TRUE(refused.ended);
    EXPECT_EQ(refused.status, 1);
    const std::vector<std::string> refusal = errorLines(refused.standardError);
    ASSERT_EQ(refusal.size(), 1u) << refused.standardError;
    EXPECT_EQ(refusal[0], "[ERROR] --resume refused: the journal out.txt.journal was written with --zSigma 0.3, "
                          "this run has --zSigma 0.5");
    // Lock files are left out on both sides, because the killed attempt may leave some and the
    // next run removes them.
    EXPECT_EQ(firstFileDifference(filesBesideLocks(run.path()), before), "");

    // Taken after the refused run and before the real resume. A file that is written anew and
    // renamed into place gets another inode, so an equal inode later shows that the file was left
    // alone, which equal contents could not show.
    const std::map<std::string, ino_t> inodes = fileInodes(run.path());
    // Needed for the "Resumed:" line that unitsResumed reads. Like the thread count, it may differ
    // from the first attempt.
    resumable.push_back("--verbose");
    const RunResult resumed = runTool(c.resumedProcesses, argumentsFor(volume.path(), resumable, 2), run.path(),
                                      runEnvironment(c.resumedProcesses, c.twoPasses), jobSeconds);
    ASSERT_TRUE(resumed.ended);
    ASSERT_EQ(resumed.status, 0) << resumed.standardError;
    const auto [done, units] = unitsResumed(resumed.standardOutput);
    // The resume must take over exactly the recorded units, no fewer and no more. Without the line
    // `done` is -1, which fails here too, as at least one unit was recorded.
    EXPECT_EQ(done, recorded) << resumed.standardOutput;
    EXPECT_LT(done, units);
    EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");
    int kept = 0;
    // Counts the files that were there before and still have their inode. The count() test comes
    // first because at() throws for a name that only the resumed run made.
    for (const auto& [name, inode] : fileInodes(run.path()))
        kept += inodes.count(name) && inodes.at(name) == inode ? 1 : 0;
    EXPECT_GT(kept, 0) << "the tiles of the units done before are not written again";
}

INSTANTIATE_TEST_SUITE_P(Attempts, KilledThenResumed, ::testing::ValuesIn(killCases),
                         [](const ::testing::TestParamInfo<KillCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// Three processes share fewer units than there are processes: in two passes at least one has
// nothing to do in the first and two in the second, in one pass two have nothing at all. They must
// still take part to the end, or the job would hang.
TEST(SharedRunEdges, ProcessesWithoutAUnitEndCleanly)
{
    for (const bool twoPasses : {true, false}) {
        SCOPED_TRACE(twoPasses ? "two passes" : "one pass");
        TempDir volume, reference, run;
        // Two slices of one tile: two in-slice units, one cross-slice unit,
        // one one-pass unit.
        writeTestVolume(volume.path(), TestVolume{2, 1, 1, 16, 12, 16, 12, false, false, "tif"});
        const std::vector<std::string> options = {"--xySigma", "1", "--zSigma", "1"};
        ASSERT_EQ(runTool(0, argumentsFor(volume.path(), options, 1), reference.path(), runEnvironment(0, twoPasses))
                      .status,
                  0);
        const RunResult shared = runTool(3, argumentsFor(volume.path(), options, 1), run.path(),
                                         runEnvironment(3, twoPasses), jobSeconds);
        ASSERT_TRUE(shared.ended);
        EXPECT_EQ(shared.status, 0) << shared.standardError;
        // Stricter than looking for error lines: a warning from mpirun or from an idle process
        // also fails the test.
        EXPECT_EQ(shared.standardError, "");
        EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");
    }
}

// Three processes get the same words, but the text must come out as if one had run. The output of
// a single process without mpirun is the measure for --help.
TEST(SharedRunEdges, UsageComesOnceAndEveryProcessEnds)
{
    TempDir run;
    const RunResult alone = runTool(0, {"--help"}, run.path());
    const RunResult help = runTool(3, {"--help"}, run.path(), runEnvironment(3, false), jobSeconds);
    ASSERT_TRUE(help.ended);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.standardOutput, alone.standardOutput);
    const RunResult noInput = runTool(3, {"--threads", "2"}, run.path(), runEnvironment(3, false), jobSeconds);
    ASSERT_TRUE(noInput.ended);
    EXPECT_EQ(noInput.status, 1);
    EXPECT_EQ(noInput.standardOutput.find("Usage "), 0u);
    // The search starts at position 1 to pass over the text found at 0, so a hit would be a second
    // copy.
    EXPECT_EQ(noInput.standardOutput.find("Usage ", 1), std::string::npos) << noInput.standardOutput;
}

// --progressEvery under mpirun: the first process alone prints, at most once
// a period, for the whole job: the tiles of every process, all of them in
// the last line.
TEST(SharedRunEdges, ProgressLinesComeFromOneProcessForTheWholeJob)
{
    // Must equal the value given to --progressEvery below, as the bound on the number of lines is
    // worked out from it.
    constexpr double period = 0.01;
    for (const bool twoPasses : {false, true}) {
        SCOPED_TRACE(twoPasses ? "two passes" : "one pass");
        TempDir volume, run;
        const TestVolume shape{30, 4, 4, 24, 20, 24, 20, false, false, "tif"};
        writeTestVolume(volume.path(), shape);
        // A tile counts once in each pass: 30 * 4 * 4 = 480 tiles in one pass, 960 in two.
        const long long tiles = 30 * 4 * 4 * (twoPasses ? 2 : 1);
        // The clock also covers the start of mpirun, so the time measured is longer than the
        // tool's own and the bound on the lines errs on the generous side.
        const auto start = std::chrono::steady_clock::now();
        const RunResult shared =
            runTool(3, argumentsFor(volume.path(), {"--xySigma", "1", "--zSigma", "1", "--progressEvery", "0.01"}, 1),
                    run.path(), runEnvironment(3, twoPasses), jobSeconds);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(shared.ended);
        ASSERT_EQ(shared.status, 0) << shared.standardError;
        std::istringstream lines(shared.standardOutput);
        int count = 0, done = 0;
        long long before = 0, mostBeforeTheEnd = 0;
        for (std::string line; std::getline(lines, line);) {
            long long written = 0, total = 0;
            // The percentage is read but not stored, and sscanf does not count it, so 2 means that
            // both tile counts were found. Any other line on standard output stops the test here.
            ASSERT_EQ(std::sscanf(line.c_str(), "Progress: %*f%% (%lld of %lld tiles written)", &written, &total), 2)
                << line;
            ++count;
            EXPECT_EQ(total, tiles) << line;
            EXPECT_GE(written, before) << line;
            before = written;
            if (line.find(", done") != std::string::npos)
                ++done;
            else
                mostBeforeTheEnd = std::max(mostBeforeTheEnd, written);
        }
        EXPECT_EQ(done, 1) << shared.standardOutput;
        EXPECT_EQ(before, tiles);
        // A run of 2 seconds may print 2 / 0.01 + 1 = 201 lines, the extra one for the final line,
        // which need not wait for a period to pass.
        EXPECT_LE(count, seconds / period + 1.0) << seconds << " s:\n" << shared.standardOutput;
        // The first process does about a third of the tiles: the lines count
        // the others' too.
        EXPECT_GT(mostBeforeTheEnd, tiles / 2) << shared.standardOutput;
    }
}

// Two processes started as one job by two commands (MPMD): the second
// with more words, or in another folder.
std::vector<std::string> twoCommands(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                     const std::string& secondFolder)
{
    // The colon separates the two programs of the job, and the first becomes process 0. Words
    // before a program's name are for mpirun and words after it for the tool, so -wdir has to
    // stand before the second name. An empty `secondFolder` leaves the second process in the
    // folder of the first.
    std::vector<std::string> command = {"mpirun"};
    // Open MPI's mpirun refuses to start as root without this option.
    if (geteuid() == 0)
        command.push_back("--allow-run-as-root");
    command.insert(command.end(), {"--oversubscribe", "--bind-to", "none", "-np", "1", TILESMOOTH_BINARY});
    command.insert(command.end(), first.begin(), first.end());
    command.insert(command.end(), {":", "-np", "1"});
    if (!secondFolder.empty())
        command.insert(command.end(), {"-wdir", secondFolder});
    command.push_back(TILESMOOTH_BINARY);
    command.insert(command.end(), second.begin(), second.end());
    return command;
}

// Every process runs the first one's command or none runs: the first
// difference of a setting or of the folder ends the job before any file of
// the run is made, with one line naming it; what changes only how a
// process works is no difference.
TEST(OneJobOneCommand, ADifferenceEndsTheJobBeforeAnyTile)
{
    struct Case {
        const char* name;
        // The first process's words stay in front, so a setting given twice takes its later value:
        // after --xySigma 1 comes --xySigma 0.5, and the expected line names 0.5 against 1.
        std::vector<std::string> more;  // the second process's words after the first's
        bool otherFolder;
        // Compared as the beginning of the error line, so that the folder case can stop before the
        // paths, which change from run to run.
        const char* line;  // the one error line; none: the job runs
    };
    const Case cases[] = {
        {"AnotherXySigma", {"--xySigma", "0.5"}, false,
         "[ERROR] Process 1 of the job was started with another --xySigma than the first process: 0.5, the first "
         "process has 1"},
        {"AnotherHeader", {"--header", "p"}, false,
         "[ERROR] Process 1 of the job was started with another --header than the first process: \"p\", the first "
         "process has \"o\""},
        {"AnotherExt", {"--ext", "png"}, false,
         "[ERROR] Process 1 of the job was started with another --ext than the first process: \"png\", the first "
         "process has \"tiff\""},
        {"SubDirs", {"--subDirs"}, false,
         "[ERROR] Process 1 of the job was started with another --subDirs than the first process: on, the first "
         "process has off"},
        {"BadValueOnTheSecond", {"--zSigma", "abc"}, false, "[ERROR] --zSigma must be a number: \"abc\""},
        {"AnotherFolder", {}, true, "[ERROR] Process 1 of the job works in another folder than the first process: "},
        {"OnlyAnotherThreadCount", {"--threads", "2"}, false, nullptr},
    };
    TempDir volume;
    writeTestVolume(volume.path(), TestVolume{4, 3, 2, 16, 12, 10, 12, false, false, "tif"});
    // All the jobs share this one volume, so each refused job is also checked for having left the
    // input as it was.
    const std::map<std::string, std::string> inputs = snapshotFiles(volume.path());
    const std::vector<std::string> first =
        argumentsFor(volume.path(), {"--xySigma", "1", "--zSigma", "1", "--xyBlocks", "1"}, 1);
    for (const bool twoPasses : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (twoPasses ? ", two passes" : ", one pass"));
            TempDir run, elsewhere;
            std::vector<std::string> second = first;
            second.insert(second.end(), c.more.begin(), c.more.end());
            StartedCommand job(twoCommands(first, second, c.otherFolder ? elsewhere.path() : ""), run.path(),
                               runEnvironment(2, twoPasses));
            ASSERT_TRUE(job.waitAtMost(jobSeconds)) << "the job did not end";
            const std::vector<std::string> errors = errorLines(job.standardError());
            if (!c.line) {
                EXPECT_EQ(job.shellStatus(), 0) << job.standardError();
                EXPECT_TRUE(errors.empty()) << job.standardError();
                EXPECT_TRUE(fileExists(run.file("out.txt")));
                continue;
            }
            EXPECT_EQ(job.shellStatus(), 1);
            ASSERT_EQ(errors.size(), 1u) << job.standardError();
            // rfind with position 0 finds the text only at the very start, which makes this a test
            // for a prefix.
            EXPECT_EQ(errors[0].rfind(c.line, 0), 0u) << errors[0];
            // GoogleTest evaluates the message only when the check fails, so begin() is not used
            // on an empty map.
            EXPECT_TRUE(snapshotFiles(run.path()).empty()) << "files made: " << snapshotFiles(run.path()).begin()->first;
            EXPECT_TRUE(snapshotFiles(elsewhere.path()).empty());
            EXPECT_EQ(firstFileDifference(snapshotFiles(volume.path()), inputs), "");
        }
}

// A stop signal reaches every process of the job, from mpirun or at one
// of them: the job ends with one line, and leaves no temporary or lock
// file.
TEST(SharedRunStop, OneLineForTheJob)
{
    for (const bool toOneProcess : {false, true}) {
        SCOPED_TRACE(toOneProcess ? "to one process" : "to mpirun");
        bool caught = false;
        // Catching the job at work is a matter of timing. An attempt that ended too early, or
        // whose three processes were not all seen, is made again, up to five times.
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            TempDir volume, run;
            writeTestVolume(volume.path(), TestVolume{40, 6, 6, 64, 64, 64, 64, false, false, "tif"});
            StartedCommand job(
                toolCommand(3, argumentsFor(volume.path(), {"--xySigma", "3", "--zSigma", "2", "--xyBlocks", "1"}, 1)),
                run.path(), runEnvironment(3, true));
            // Stopped once the processes are writing tiles.
            while (job.running() && filesEndingIn(run.path(), ".tiff").empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::vector<pid_t> processes = job.children();
            // Asked again after the processes were listed, since a job that ended in between may
            // have given an incomplete list.
            if (!job.running() || processes.size() < 3)
                continue;
            caught = true;
            // Sent to mpirun, the signal has to be passed on to the processes; sent to one
            // process, the job has to learn of it from that one. Both ways must look the same from
            // outside.
            kill(toOneProcess ? processes.back() : job.pid(), SIGTERM);
            ASSERT_TRUE(job.waitAtMost(jobSeconds)) << "the stopped job did not end";
            EXPECT_NE(job.shellStatus(), 0);
            const std::vector<std::string> errors = errorLines(job.standardError());
            ASSERT_EQ(errors.size(), 1u) << job.standardError();
            // 143 is 128 + 15, the number of SIGTERM. The status of mpirun itself is only required
            // to be nonzero.
            EXPECT_EQ(errors[0], "[ERROR] Stopped by SIGTERM: exit status 143");
            EXPECT_TRUE(filesEndingIn(run.path(), ".partial").empty());
            EXPECT_TRUE(filesEndingIn(run.path(), ".lock").empty());
        }
        EXPECT_TRUE(caught) << "the job was never caught writing tiles";
    }
}

}  // namespace
