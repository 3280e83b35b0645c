// Files in flight: a temporary is made afresh beside its file and renamed
// over it whole; a fatal error or a stop signal on any thread removes every
// temporary that other threads still have open, and the recorded lock files.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/report.h"
#include "base/temporaries.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

TEST(Temporaries, MadeAfreshAndRenamedOverTheFileWhole)
{
    TempDir directory;
    const std::string tile = directory.file("tile.tif");
    writeFileText(tile, "old tile");
    // What a killed run may have left under the temporary's name: a link
    // to another file, which must not be written through.
    writeFileText(directory.file("other"), "other file");
    fs::create_symlink("other", temporaryPathOf(tile));

    const int descriptor = createTemporaryOf(tile);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(write(descriptor, "new tile", 8), 8);
    EXPECT_EQ(close(descriptor), 0);
    EXPECT_FALSE(fs::is_symlink(temporaryPathOf(tile)));
    EXPECT_EQ(readFileText(tile), "old tile") << "the file changed before its temporary was complete";

    ASSERT_TRUE(renameTemporaryOver(tile));
    EXPECT_EQ(readFileText(tile), "new tile");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporaryPathOf(tile))));
    EXPECT_EQ(readFileText(directory.file("other")), "other file");
}

TEST(Temporaries, ARemovedTemporaryLeavesTheFileAsItWas)
{
    TempDir directory;
    const std::string tile = directory.file("tile.png");
    writeFileText(tile, "old tile");
    std::FILE* stream = createTemporaryStreamOf(tile);
    ASSERT_NE(stream, nullptr);
    std::fputs("half a til", stream);
    std::fclose(stream);
    removeTemporaryOf(tile);
    EXPECT_FALSE(fileExists(temporaryPathOf(tile)));
    EXPECT_EQ(readFileText(tile), "old tile");
}

TEST(Temporaries, CannotBeMadeInAMissingFolder)
{
    TempDir directory;
    EXPECT_LT(createTemporaryOf(directory.file("missing/tile.tif")), 0);
    EXPECT_EQ(createTemporaryStreamOf(directory.file("missing/tile.tif")), nullptr);
}

// Worker threads that each open a temporary and keep it, half written,
// until the process ends; returns once all of them have theirs.
void holdTemporariesOnWorkers(const std::vector<std::string>& files)
{
    std::atomic<int> ready{0};
    for (const std::string& file : files) {
        std::thread([&ready, file] {
            std::FILE* stream = createTemporaryStreamOf(file);
            if (stream)
                std::fputs("half a tile", stream);
            std::fflush(stream);
            ready.fetch_add(1);
            for (;;)
                pause();
        }).detach();
    }
    while (ready.load() < static_cast<int>(files.size()))
        std::this_thread::yield();
}

class EarlyEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The child of a death test shares this process's files and names.
        GTEST_FLAG_SET(death_test_style, "fast");
        for (int i = 0; i < 4; ++i)
            files.push_back(directory.file("tile" + std::to_string(i) + ".tif"));
        lockFile = directory.file("set.lock");
        writeFileText(lockFile, "");
    }

    void expectNothingLeft()
    {
        for (const std::string& file : files) {
            EXPECT_FALSE(fileExists(temporaryPathOf(file))) << file;
            EXPECT_FALSE(fileExists(file)) << file;
        }
        EXPECT_FALSE(fileExists(lockFile));
    }

    TempDir directory;
    std::vector<std::string> files;
    std::string lockFile;
};

TEST_F(EarlyEnd, FatalErrorRemovesTheTemporariesOfEveryThread)
{
    EXPECT_EXIT(
        {
            removeAtEarlyEnd(lockFile);
            holdTemporariesOnWorkers(files);
            fatalError("[ERROR] Failed to read pixels: %s\n", "tile9.tif");
        },
        ::testing::ExitedWithCode(1), "^\\[ERROR\\] Failed to read pixels: tile9\\.tif\n$");
    expectNothingLeft();
}

TEST_F(EarlyEnd, StopSignalRemovesTheTemporariesAndEndsByTheSignal)
{
    EXPECT_EXIT(
        {
            endRunOnStopSignals();
            removeAtEarlyEnd(lockFile);
            holdTemporariesOnWorkers(files);
            kill(getpid(), SIGTERM);
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGTERM), "^\\[ERROR\\] Stopped by SIGTERM: exit status 143\n$");
    expectNothingLeft();
}

TEST_F(EarlyEnd, ForgottenFilesStay)
{
    const int descriptor = createTemporaryOf(files[0]);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    ASSERT_TRUE(renameTemporaryOver(files[0]));
    EXPECT_EXIT(
        {
            removeAtEarlyEnd(lockFile);
            forgetAtEarlyEnd(lockFile);
            fatalError("[ERROR] late\n");
        },
        ::testing::ExitedWithCode(1), "late");
    EXPECT_TRUE(fileExists(files[0]));
    EXPECT_TRUE(fileExists(lockFile));
}

}  // namespace
