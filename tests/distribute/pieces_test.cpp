// The pieces of a shared run that need no second process: the volume as the
// first process sends it, the counter that hands out the units, the launch
// detection, and the journal of a resumable run with its refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "distribute/journal.h"
#include "distribute/launch.h"
#include "distribute/unitcounter.h"
#include "distribute/volumemessage.h"
#include "support/testsupport.h"

namespace {

// A volume as the load builds it, without files: two slices of 3 x 2 tiles
// with a smaller last column and row, names with odd bytes, one slice gray.
ImageTileGrid3D sampleVolume()
{
    ImageTileGrid3D volume;
    volume.depth = 2;
    volume.slices.resize(2);
    for (int z = 0; z < 2; ++z) {
        ImageTileGrid2D& slice = volume.slices[static_cast<std::size_t>(z)];
        slice.columns = 3;
        slice.rows = 2;
        // The widths add up to the slice's 37 pixels (16 + 16 + 5) and the heights to its 19 (12 +
        // 7). A change to one of them needs the totals here and on the volume changed too.
        slice.columnWidths = {16, 16, 5};
        slice.rowHeights = {12, 7};
        slice.width = 37;
        slice.height = 19;
        // Slice 0 is gray and slice 1 is not, so the volume as a whole is not gray.
        slice.gray = z == 0;
        slice.sampleBits = 16;
        // Differs from sampleBits, so a message that mixed up the two fields would be noticed.
        slice.firstTileBits = 12;
        // Each name holds a space, a newline and a zero byte, so a message that ended names at
        // such a byte would not give them back. The zero byte is added as a string of length one,
        // because a literal converted to std::string ends at its first zero. The numbers run from
        // 0 to 11 over both slices, so no two names are equal.
        for (int i = 0; i < 6; ++i)
            slice.tileNames.push_back(std::string("dir with space/t\n") + std::string(1, '\0') + "_" +
                                      std::to_string(z * 6 + i) + ".tif");
    }
    volume.width = 37;
    volume.height = 19;
    volume.gray = false;
    volume.sampleBits = 16;
    return volume;
}

// Compares field by field. A field added to the grids and to the message needs its own line here,
// or its loss would go unnoticed.
TEST(VolumeMessage, GivesBackTheVolumeAsSent)
{
    const ImageTileGrid3D sent = sampleVolume();
    ImageTileGrid3D received;
    volumeFromMessage(volumeMessage(sent), received);
    EXPECT_EQ(received.depth, sent.depth);
    EXPECT_EQ(received.width, sent.width);
    EXPECT_EQ(received.height, sent.height);
    EXPECT_EQ(received.gray, sent.gray);
    EXPECT_EQ(received.sampleBits, sent.sampleBits);
    // Stops the test on a difference, as the loop below indexes the received slices by the count
    // of those sent.
    ASSERT_EQ(received.slices.size(), sent.slices.size());
    for (std::size_t z = 0; z < sent.slices.size(); ++z) {
        const ImageTileGrid2D& a = received.slices[z];
        const ImageTileGrid2D& b = sent.slices[z];
        EXPECT_EQ(a.columns, b.columns);
        EXPECT_EQ(a.rows, b.rows);
        EXPECT_EQ(a.columnWidths, b.columnWidths);
        EXPECT_EQ(a.rowHeights, b.rowHeights);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(a.gray, b.gray);
        EXPECT_EQ(a.sampleBits, b.sampleBits);
        EXPECT_EQ(a.firstTileBits, b.firstTileBits);
        EXPECT_TRUE(a.tileNames == b.tileNames) << "slice " << z;
    }
}

// One message lacks its last three bytes, the other has one byte too many: the reader must notice
// both missing data and data left over. EXPECT_EXIT runs the statement in a child process, so the
// exit does not end the test program.
TEST(VolumeMessage, CutOrLengthenedMessageEndsTheRun)
{
    const std::string message = volumeMessage(sampleVolume());
    for (const std::string& damaged : {message.substr(0, message.size() - 3), message + "x"}) {
        EXPECT_EXIT(
            {
                ImageTileGrid3D volume;
                volumeFromMessage(damaged, volume);
            },
            ::testing::ExitedWithCode(1), "^\\[ERROR\\] The volume message of the first process is damaged\n$");
    }
}

TEST(UnitCounter, HandsOutEveryUnitNotDoneOnceAcrossThreads)
{
    UnitCounter counter;
    std::vector<char> done(1000, 0);
    // Marks 0, 7, 14 and so on up to 994, which is 142 * 7, so 143 units are done and 857 are left
    // to hand out.
    for (int unit = 0; unit < 1000; unit += 7)
        done[static_cast<std::size_t>(unit)] = 1;
    counter.reset(1000, done);
    EXPECT_EQ(counter.doneBefore(), 143);
    // Each thread fills its own list, so the counter is the only thing they share. The outer
    // vector keeps its size while they run, which keeps the references to its elements valid.
    std::vector<std::vector<long long>> taken(4);
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&counter, &mine] {
            for (long long unit; (unit = counter.next()) >= 0;)
                mine.push_back(unit);
        });
    for (std::thread& thread : threads)
        thread.join();
    // A multiset keeps duplicates, so a unit handed to two threads shows up as a count of 2.
    std::multiset<long long> all;
    for (const auto& mine : taken)
        all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), 1000u - 143u);
    for (long long unit = 0; unit < 1000; ++unit)
        EXPECT_EQ(all.count(unit), done[static_cast<std::size_t>(unit)] ? 0u : 1u) << unit;
    // The end is lasting: each thread has already been given a negative number, and a further call
    // still gives -1.
    EXPECT_EQ(counter.next(), -1);
}

TEST(Launch, SeenOnlyThroughTheLaunchersVariables)
{
    const char* const variables[] = {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMI_RANK", "PMIX_RANK"};
    // The test program may itself have been started by a launcher, so its variables are cleared
    // first.
    for (const char* variable : variables)
        unsetenv(variable);
    // A batch script's own commands have Slurm's variables, and are no launch.
    setenv("SLURM_NTASKS", "4", 1);
    EXPECT_FALSE(startedByMpiLauncher());
    // One variable at a time, so that each is shown to be enough by itself.
    for (const char* variable : variables) {
        setenv(variable, "2", 1);
        EXPECT_TRUE(startedByMpiLauncher()) << variable;
        unsetenv(variable);
    }
    unsetenv("SLURM_NTASKS");
}

// The launch variables a case sets; every other one is cleared.
struct LaunchCase {
    const char* name;
    // Set in the environment just before the check, which reads the launcher's task count from
    // there and compares it with the number of processes that MPI joined.
    std::vector<std::pair<const char*, const char*>> variables;
    int jobProcesses;  // as MPI joined them
    bool refused;
};

// A run is refused when the launcher started several tasks but MPI joined only one. Open MPI's own
// count goes before Slurm's: with a step of 4 tasks and OMPI_COMM_WORLD_SIZE 1 the run goes on. A
// count such as "2x" is ignored, not read as 2.
TEST(Launch, TasksThatMpiDidNotJoinAreRefused)
{
    const char* const all[] = {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMI_RANK", "PMIX_RANK", "SLURM_NTASKS",
                               "SLURM_STEP_NUM_TASKS"};
    const LaunchCase cases[] = {
        {"by hand", {}, 1, false},
        {"a batch script of four tasks", {{"SLURM_NTASKS", "4"}}, 1, false},
        {"srun of one task", {{"SLURM_NTASKS", "1"}, {"SLURM_STEP_NUM_TASKS", "1"}}, 1, false},
        {"srun --mpi=none of two tasks", {{"SLURM_NTASKS", "2"}, {"SLURM_STEP_NUM_TASKS", "2"}}, 1, true},
        {"srun --mpi=pmix of two tasks, joined", {{"SLURM_STEP_NUM_TASKS", "2"}, {"PMIX_RANK", "0"}}, 2, false},
        {"srun --mpi=pmix of two tasks, alone", {{"SLURM_STEP_NUM_TASKS", "2"}, {"PMIX_RANK", "0"}}, 1, true},
        {"srun --mpi=pmi2 of three tasks, alone", {{"SLURM_STEP_NUM_TASKS", "3"}, {"PMI_SIZE", "3"}}, 1, true},
        // mpirun's processes carry the step of its daemons, one per node.
        {"mpirun -np 1 beside four nodes", {{"SLURM_STEP_NUM_TASKS", "4"}, {"OMPI_COMM_WORLD_SIZE", "1"}}, 1, false},
        {"mpirun -np 6", {{"OMPI_COMM_WORLD_SIZE", "6"}}, 6, false},
        {"mpirun -np 2, each process alone", {{"OMPI_COMM_WORLD_SIZE", "2"}}, 1, true},
        {"a count that is no number", {{"SLURM_STEP_NUM_TASKS", "2x"}}, 1, false},
    };
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* variable : all)
            unsetenv(variable);
        for (const auto& variable : c.variables)
            setenv(variable.first, variable.second, 1);
        // Whether MPI is built in changes only the advice in the message, not whether the run is
        // refused.
        for (const bool mpiBuild : {true, false}) {
            if (!c.refused) {
                // Called directly: a wrong refusal would exit the test program itself and so could
                // not pass unseen.
                refuseTasksRunningAlone(c.jobProcesses, mpiBuild);
                continue;
            }
            const std::string advice = mpiBuild ? "use srun --mpi=pmix, or one task" : "has no MPI.*run one task";
            EXPECT_EXIT(refuseTasksRunningAlone(c.jobProcesses, mpiBuild), ::testing::ExitedWithCode(1),
                        "^\\[ERROR\\] Started as one of [23] tasks.*" + advice + "\n$");
        }
    }
    for (const char* variable : all)
        unsetenv(variable);
}

JournalHead sampleHead()
{
    // The refusal cases change these settings by index, so their order matters. The header's value
    // contains a newline, which the journal, being read line by line, must store without breaking
    // a line.
    JournalHead head;
    head.settings = {{"--xySigma", "2"}, {"--header", "out/a b\nc"}, {"--noBlack", "off"}};
    head.listing = inputListingFingerprint(sampleVolume());
    // The units of a pass are numbered from 0, so cross-slice unit 3 is the last one and 4 is
    // already out of range.
    head.units[inSlicePass] = 10;
    head.units[crossSlicePass] = 4;
    head.units[streamPass] = 3;
    head.onePass = true;
    return head;
}

class JournalFile : public ::testing::Test {
protected:
    // Must be declared before `path`, which is built from it: members are initialised in the order
    // of their declaration.
    TempDir directory;
    const std::string path = directory.file("out.txt.journal");
};

// The inner block closes the first journal before the second opens it, as the end of a run would.
TEST_F(JournalFile, TakenOverWithTheUnitsRecordedAndItsPath)
{
    {
        Journal first(path, sampleHead(), true, "in.txt");
        EXPECT_FALSE(first.resumed());
        first.record(inSlicePass, 3);
        first.record(inSlicePass, 9);
        first.record(crossSlicePass, 0);
        first.record(streamPass, 2);
    }
    // The resuming run asks for two passes while the journal was started with one. This is no
    // reason for a refusal: the path in the journal wins.
    JournalHead twoPasses = sampleHead();
    twoPasses.onePass = false;
    Journal second(path, twoPasses, true, "in.txt");
    EXPECT_TRUE(second.resumed());
    EXPECT_TRUE(second.onePassPath()) << "the path of the run that started the journal";
    EXPECT_EQ(second.done(inSlicePass), std::vector<char>({0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(second.done(crossSlicePass), std::vector<char>({1, 0, 0, 0}));
    EXPECT_EQ(second.done(streamPass), std::vector<char>({0, 0, 1}));
    // Further records go after the earlier ones.
    second.record(crossSlicePass, 3);
    // Opened while `second` still exists, so a record must be in the file once record() returns,
    // not only when the journal is closed.
    Journal third(path, twoPasses, true, "in.txt");
    EXPECT_EQ(third.done(crossSlicePass), std::vector<char>({1, 0, 0, 1}));
    third.remove();
    EXPECT_FALSE(fileExists(path));
    EXPECT_FALSE(fileExists(path + ".partial"));
}

TEST_F(JournalFile, LastLineCutShortIsNoRecordAndIsDropped)
{
    {
        Journal first(path, sampleHead(), true, "in.txt");
        first.record(inSlicePass, 1);
    }
    // Unit 7 would be a valid unit of ten. Only the missing newline shows that the line was not
    // written to its end.
    writeFileText(path, readFileText(path) + "done xy 7");
    {
        Journal second(path, sampleHead(), true, "in.txt");
        EXPECT_EQ(second.done(inSlicePass), std::vector<char>({0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
        // If the cut line were still there, this record would be joined to it as "done xy 7done xy
        // 5". The third journal shows that unit 5 is read and unit 7 is not.
        second.record(inSlicePass, 5);
    }
    Journal third(path, sampleHead(), true, "in.txt");
    EXPECT_EQ(third.done(inSlicePass), std::vector<char>({0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST_F(JournalFile, WithoutResumeANewJournalReplacesTheOldOne)
{
    {
        Journal first(path, sampleHead(), true, "in.txt");
        first.record(inSlicePass, 1);
    }
    Journal fresh(path, sampleHead(), false, "in.txt");
    EXPECT_FALSE(fresh.resumed());
    EXPECT_EQ(fresh.done(inSlicePass), std::vector<char>(10, 0));
    // Resumes from the new journal, to see that the old record of unit 1 is gone from the file as
    // well and not just from memory.
    Journal again(path, sampleHead(), true, "in.txt");
    EXPECT_EQ(again.done(inSlicePass), std::vector<char>(10, 0));
}

struct Refusal {
    const char* name;
    std::function<void(JournalHead&)> change;  // to the resuming run's head
    // Follows the one record that the test writes. The damaged line is number 9, so the head and
    // that record fill eight lines; a head of another length moves the number in the expected
    // messages.
    std::string journalTail;                  // appended to the journal first
    // "<journal>" stands for the path, which is known only once the test has its temporary
    // directory.
    std::string message;                      // after "[ERROR] --resume refused: "
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test beside the one JournalFile already derives from.
class JournalRefusal : public JournalFile, public ::testing::WithParamInterface<Refusal> {};

TEST_P(JournalRefusal, EndsTheRunNamingTheDifference)
{
    const Refusal& refusal = GetParam();
    {
        Journal first(path, sampleHead(), true, "in.txt");
        first.record(inSlicePass, 1);
    }
    writeFileText(path, readFileText(path) + refusal.journalTail);
    JournalHead head = sampleHead();
    refusal.change(head);
    std::string message = refusal.message;
    // Replaces each "<journal>", 9 characters long, until none is left.
    for (std::size_t at; (at = message.find("<journal>")) != std::string::npos;)
        message.replace(at, 9, path);
    EXPECT_EXIT(Journal(path, head, true, "in.txt"), ::testing::ExitedWithCode(1),
                "^" + regexLiteral("[ERROR] --resume refused: " + message + "\n") + "$");
}

// A case changes either the head or the journal's text, so the message can have only one cause. A
// different unit count is reported as a different listing. "done z 4" names a unit one past the
// last of the four, and "w" is no pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalRefusal,
    ::testing::Values(
        Refusal{"OtherSigma", [](JournalHead& head) { head.settings[0].second = "1.5"; }, "",
                "the journal <journal> was written with --xySigma 2, this run has --xySigma 1.5"},
        Refusal{"OtherHeader", [](JournalHead& head) { head.settings[1].second = "out/a b"; }, "",
                "the journal <journal> was written with --header out/a b\nc, this run has --header out/a b"},
        Refusal{"OtherFlag", [](JournalHead& head) { head.settings[2].second = "on"; }, "",
                "the journal <journal> was written with --noBlack off, this run has --noBlack on"},
        Refusal{"MoreSettings", [](JournalHead& head) { head.settings.push_back({"--subDirs", "off"}); }, "",
                "the journal <journal> was written with other settings than this run's"},
        Refusal{"OtherListing",
                [](JournalHead& head) {
                    ImageTileGrid3D volume = sampleVolume();
                    // Lowers one row from 7 to 6 but leaves the slice's height at 19, so the
                    // fingerprint has to cover the row heights themselves.
                    volume.slices[1].rowHeights[1] = 6;
                    head.listing = inputListingFingerprint(volume);
                },
                "", "the input listing in.txt is not the one the journal <journal> was written for"},
        Refusal{"OtherUnitCount", [](JournalHead& head) { head.units[crossSlicePass] = 5; }, "",
                "the input listing in.txt is not the one the journal <journal> was written for"},
        Refusal{"UnitBeyondTheCount", [](JournalHead&) {}, "done z 4\n",
                "the journal <journal> is damaged at line 9"},
        Refusal{"UnknownLine", [](JournalHead&) {}, "done w 1\n", "the journal <journal> is damaged at line 9"}),
    [](const ::testing::TestParamInfo<Refusal>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(JournalFile, FileOfAnotherKindIsRefused)
{
    writeFileText(path, "width: 3\nheight: 2\n");
    EXPECT_EXIT(Journal(path, sampleHead(), true, "in.txt"), ::testing::ExitedWithCode(1),
                "^" + regexLiteral("[ERROR] --resume refused: " + path + " is no journal of this tool\n") + "$");
}

TEST(InputListing, EveryPartOfTheListingCounts)
{
    const std::string original = inputListingFingerprint(sampleVolume());
    EXPECT_EQ(inputListingFingerprint(sampleVolume()), original);
    const std::vector<std::function<void(ImageTileGrid3D&)>> changes = {
        [](ImageTileGrid3D& v) {
            // The list is built again with only name 4 replaced, so the number of names stays the
            // same and the difference lies in the text alone.
            NameList names;
            for (std::size_t i = 0; i < v.slices[1].tileNames.size(); ++i)
                names.push_back(i == 4 ? std::string("other.tif") : v.slices[1].tileNames[i]);
            v.slices[1].tileNames = names;
        },
        [](ImageTileGrid3D& v) { v.slices[0].columnWidths[2] = 4; },
        [](ImageTileGrid3D& v) { v.slices[0].gray = false; },
        [](ImageTileGrid3D& v) {
            // Changes the volume and its slices together, as a real 8-bit volume would have it.
            v.sampleBits = 8;
            for (ImageTileGrid2D& slice : v.slices)
                slice.sampleBits = 8;
        },
        [](ImageTileGrid3D& v) {
            v.slices.pop_back();
            v.depth = 1;
        },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Starts from a fresh volume, so that each change must alter the fingerprint by itself.
        ImageTileGrid3D volume = sampleVolume();
        changes[i](volume);
        EXPECT_NE(inputListingFingerprint(volume), original) << "change " << i;
    }
}

TEST(DurableUnits, RecordsEveryUnitWrittenByTheEnd)
{
    TempDir directory;
    std::vector<std::pair<int, long long>> recorded;
    // The last folder cannot be opened, and the units of that pass must be reported all the same.
    const std::string folders[passCount] = {directory.path(), directory.path(), "/nonexistent"};
    DurableUnits units(folders, [&](int pass, long long unit) { recorded.emplace_back(pass, unit); });
    for (long long unit = 0; unit < 50; ++unit)
        units.written(unit % passCount, unit);
    // The callback may come later than written(), so the list is complete, and may be read, only
    // after this call.
    units.finish();
    ASSERT_EQ(recorded.size(), 50u);
    // The records must come in the order in which the units were written, also across passes, and
    // each with its own pass.
    for (long long unit = 0; unit < 50; ++unit)
        EXPECT_EQ(recorded[static_cast<std::size_t>(unit)], std::make_pair(static_cast<int>(unit % passCount), unit));
}

}  // namespace
