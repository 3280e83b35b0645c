// One run per set of files: a run that would write scratch tiles, output
// tiles or a description that a running run writes is refused before it
// touches anything, and the running run ends as if it had been alone. A
// lock file whose run is gone blocks nobody and is removed by the next run.
#include <ostream>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "reliability_support.h"

namespace {

namespace fs = std::filesystem;

// Whether some process holds the lock of the file (false when it is missing).
bool lockedElsewhere(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool busy = flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(descriptor);
    return busy;
}

// A lock that the test holds, as a running run would.
class LockHeld {
public:
    explicit LockHeld(const std::string& path) : descriptor(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666))
    {
        EXPECT_GE(descriptor, 0) << path;
        EXPECT_EQ(flock(descriptor, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~LockHeld() { release(); }
    LockHeld(const LockHeld&) = delete;
    LockHeld& operator=(const LockHeld&) = delete;
    void release()
    {
        if (descriptor >= 0)
            close(descriptor);
        descriptor = -1;
    }

private:
    int descriptor;
};

std::vector<std::string> commandWith(const std::vector<std::string>& options)
{
    std::vector<std::string> command = {"--in", "in.txt", "--xySigma", "1", "--zSigma", "1"};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

// Two runs in one folder with different --header and the same default
// scratch names: the first is held once it has its locks, the second is
// refused without touching a file, and the first then ends with exactly the
// files of a run that was alone.
TEST(ConcurrentRuns, SecondRunOnTheSameScratchTilesIsRefused)
{
    // The two passes, which write scratch tiles (the one pass writes none).
    ScopedEnvironmentVariable budget("TILESMOOTH_MEMORY_BUDGET", "1");
    const std::vector<std::string> first = commandWith({"--header", "a", "--out", "a.txt", "--threads", "4"});
    TempDir alone;
    writeGrayVolume(alone.path(), "in.txt", 4, 6, 6, 16, 16);
    ASSERT_EQ(runToolWithLimits(first, alone.path(), ProcessLimits()).exitStatus, 0);
    const auto expected = snapshotFiles(alone.path());

    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 4, 6, 6, 16, 16);
    ToolProcess running(first, directory.path());
    ASSERT_TRUE(stopWhen(running, [&] { return lockedElsewhere(directory.file("_xyscratch_tiles.lock")); }))
        << "the first run ended before it was seen holding its lock";

    const auto before = snapshotFiles(directory.path());
    const CommandResult second = runToolWithLimits(commandWith({"--header", "b", "--out", "b.txt"}),
                                                   directory.path(), ProcessLimits());
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.standardError,
              "[ERROR] Another run is writing the same scratch tiles (locked: _xyscratch_tiles.lock)\n");
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "") << "the refused run changed the folder";

    running.resume();
    EXPECT_EQ(running.wait(), 0) << running.standardError();
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), expected), "") << "the first run differs from a run alone";
}

struct LockCase {
    const char* name;
    std::vector<std::string> options;  // besides --in and the sigmas
    const char* heldLock;              // held by the test, relative to the folder
    std::string expectedError;
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class EverySetIsLocked : public ::testing::TestWithParam<LockCase> {};

TEST_P(EverySetIsLocked, RefusedWhileHeldAndRunsOnceReleased)
{
    const LockCase& c = GetParam();
    // The two passes, which write every set (the one pass no scratch tiles).
    ScopedEnvironmentVariable budget("TILESMOOTH_MEMORY_BUDGET", "1");
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 2, 2, 2, 8, 8);
    fs::create_directory(directory.file("sub"));
    fs::create_directory_symlink("sub", directory.file("link"));
    LockHeld held(directory.file(c.heldLock));

    const auto before = snapshotFiles(directory.path());
    const CommandResult refused = runToolWithLimits(commandWith(c.options), directory.path(), ProcessLimits());
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError, c.expectedError);
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "") << "the refused run changed the folder";

    // Released as by a run that ended: its lock file is left and taken over.
    held.release();
    const CommandResult result = runToolWithLimits(commandWith(c.options), directory.path(), ProcessLimits());
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(filesEndingIn(directory.path(), ".lock"), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, EverySetIsLocked,
    ::testing::Values(
        LockCase{"ScratchTiles", {}, "_xyscratch_tiles.lock",
                 "[ERROR] Another run is writing the same scratch tiles (locked: _xyscratch_tiles.lock)\n"},
        LockCase{"ScratchTilesOfAHeader", {"--scratchHeader", "sub/s"}, "sub/s_xyscratch_tiles.lock",
                 "[ERROR] Another run is writing the same scratch tiles (locked: sub/s_xyscratch_tiles.lock)\n"},
        LockCase{"OutputTiles", {"--header", "o"}, "o_tiles.lock",
                 "[ERROR] Another run is writing the same output tiles (locked: o_tiles.lock)\n"},
        // The other run names the same folder through a link.
        LockCase{"OutputTilesThroughALinkedFolder", {"--header", "sub/o"}, "link/o_tiles.lock",
                 "[ERROR] Another run is writing the same output tiles (locked: sub/o_tiles.lock)\n"},
        // Another run's scratch tiles "x_xyscratch_z..." are these output tiles.
        LockCase{"OutputTilesThatAreAnotherRunsScratch", {"--header", "x_xyscratch", "--scratchHeader", "y"},
                 "x_xyscratch_tiles.lock",
                 "[ERROR] Another run is writing the same output tiles (locked: x_xyscratch_tiles.lock)\n"},
        LockCase{"SliceFolders", {"--subDirs", "--header", "o"}, "o_slices.lock",
                 "[ERROR] Another run is writing the same output tiles (locked: o_slices.lock)\n"},
        LockCase{"Description", {"--out", "out.txt"}, "out.txt.lock",
                 "[ERROR] Another run is writing the same output description (locked: out.txt.lock)\n"}),
    [](const ::testing::TestParamInfo<LockCase>& param) { return std::string(param.param.name); });

// A file of someone else's under a lock file's name is locked like one,
// but kept.
TEST(LockFiles, AFileThatHoldsDataIsNeverRemoved)
{
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 2, 2, 2, 8, 8);
    writeFileText(directory.file("_tiles.lock"), "notes");
    const CommandResult result = runToolWithLimits(commandWith({}), directory.path(), ProcessLimits());
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readFileText(directory.file("_tiles.lock")), "notes");
    EXPECT_FALSE(fileExists(directory.file("_xyscratch_tiles.lock")));
}

}  // namespace
