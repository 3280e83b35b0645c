// The one-pass path as a user meets it: it creates no scratch file at any
// moment, the two passes it falls back to give the same files, and a tile
// that is damaged or gone by the time it is read ends the run with one
// "[ERROR] " line naming the first such tile in the path's order, inputs
// untouched.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

const char* const budgetVariable = "TILESMOOTH_MEMORY_BUDGET";

// The names created in (or moved into) one directory while the watch
// lasts, as the kernel reports them: every event is queued, so nothing that
// appears and goes between two looks is missed.
class CreationWatch {
public:
    explicit CreationWatch(const std::string& directory)
    {
        descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        EXPECT_GE(inotify_add_watch(descriptor, directory.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }
    ~CreationWatch() { close(descriptor); }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;

    // The names seen since the last call; a lost event fails the test.
    std::vector<std::string> names()
    {
        std::vector<std::string> seen;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t count = read(descriptor, buffer, sizeof buffer);
            if (count <= 0)
                break;
            for (ssize_t at = 0; at < count;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
                if (event->len > 0)
                    seen.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    int descriptor = -1;
};

bool anyContains(const std::vector<std::string>& names, const std::string& part)
{
    for (const std::string& name : names)
        if (name.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(OnePassFiles, NoScratchFileIsEverCreated)
{
    for (const bool subDirs : {false, true}) {
        SCOPED_TRACE(subDirs ? "subDirs" : "one directory");
        TempDir directory;
        writeGrayVolume(directory.path(), "in.txt", 4, 3, 3, 16, 12);
        std::vector<std::string> arguments = {"--in", "in.txt", "--out", "out.txt", "--header", "o",
                                              "--scratchHeader", "s", "--xySigma", "1", "--zSigma", "1",
                                              "--threads", "3"};
        if (subDirs)
            arguments.push_back("--subDirs");
        // Scratch tiles are named s_xyscratch_..., or lie in the slice
        // directories s_<z>/.
        const std::string scratchMark = subDirs ? "s_" : "_xyscratch_";
        const std::string outputMark = subDirs ? "o_0" : "o_z0_y0_x0";
        CreationWatch watch(directory.path());
        {
            ScopedEnvironmentVariable budget(budgetVariable, nullptr);
            const CommandResult result = runToolWithLimits(arguments, directory.path(), ProcessLimits());
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        }
        const std::vector<std::string> onePass = watch.names();
        EXPECT_FALSE(anyContains(onePass, scratchMark));
        EXPECT_TRUE(anyContains(onePass, outputMark)) << "the watch saw no output";
        EXPECT_TRUE(anyContains(onePass, "out.txt"));

        // The same watch sees the two passes' scratch tiles come and go.
        {
            ScopedEnvironmentVariable budget(budgetVariable, "1");
            const CommandResult result = runToolWithLimits(arguments, directory.path(), ProcessLimits());
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        }
        EXPECT_TRUE(anyContains(watch.names(), scratchMark)) << "the watch saw no scratch tile";
    }
}

// Over the budget the run takes the two passes, which write the same files.
TEST(OnePassFiles, SmallBudgetFallsBackToTheTwoPassesWithTheSameFiles)
{
    const std::vector<std::vector<std::string>> optionSets = {
        {"--xySigma", "1", "--zSigma", "1", "--threads", "4"},
        {"--xySigma", "1.5", "--zSigma", "0.7", "--ext", "jpg", "--noCleanUp", "--subDirs", "--xyBlocks", "1"},
        {"--xySigma", "0.5", "--zSigma", "2", "--ext", "png", "--zReject", "1", "--noBlack", "--threads", "0"},
    };
    for (const std::vector<std::string>& extra : optionSets) {
        std::string label;
        for (const std::string& word : extra)
            label += word + " ";
        SCOPED_TRACE(label);
        std::map<std::string, std::string> files[2];
        for (const int path : {0, 1}) {
            TempDir directory;
            writeGrayVolume(directory.path(), "in.txt", 5, 3, 4, 16, 12);
            std::vector<std::string> arguments = {"--in", "in.txt", "--out", "out.txt", "--header", "o",
                                                  "--scratchHeader", "s", "--verbose"};
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            ScopedEnvironmentVariable budget(budgetVariable, path == 0 ? "64M" : "1");
            const CommandResult result = runToolWithLimits(arguments, directory.path(), ProcessLimits());
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_NE(result.standardOutput.find(path == 0 ? "Path: one pass" : "Path: two passes"),
                      std::string::npos)
                << result.standardOutput;
            files[path] = snapshotFiles(directory.path());
        }
        EXPECT_EQ(files[0].size(), files[1].size());
        EXPECT_TRUE(files[0] == files[1]) << "the two paths wrote different files";
    }
}

// A gray PNG volume (the PNG reader names the file it fails on) of 3 bands
// of 2 tile rows, 3 tile columns and 5 slices; with a window of 3 slices on
// each side, band 0 writes the output tiles of its first slices before it
// reads its last slice.
constexpr int slices = 5, columns = 3, rows = 6;
const std::vector<std::string> damageCommand = {"--in", "in.txt", "--out", "out.txt", "--header", "o",
                                                "--xySigma", "1", "--zSigma", "1", "--xyBlocks", "2"};

std::string inputTile(int z, int y, int x)
{
    return "in_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + ".png";
}

// Cuts a tile to the given share of its bytes (at least its first 100): its
// header, which the load reads, stays whole; its pixels cannot be decoded.
void cutShort(const TempDir& directory, const std::string& tile, double share)
{
    const std::vector<std::uint8_t> bytes = readFileBytes(directory.file(tile));
    const std::size_t kept = std::max<std::size_t>(100, static_cast<std::size_t>(bytes.size() * share));
    ASSERT_LT(kept, bytes.size());
    writeFileText(directory.file(tile), std::string(bytes.begin(), bytes.begin() + kept));
}

std::map<std::string, std::string> inputsOf(const TempDir& directory)
{
    std::map<std::string, std::string> inputs;
    for (const auto& [name, bytes] : snapshotFiles(directory.path()))
        if (name == "in.txt" || name.rfind("in_", 0) == 0)
            inputs.emplace(name, bytes);
    return inputs;
}

struct DamageCase {
    const char* name;
    int threads;
};

class DamagedTiles : public ::testing::TestWithParam<DamageCase> {};

// Band 0's last slice comes before band 1 and band 2, whose first slices
// the two passes would read first: that tile is reported on every thread
// count, after the output tiles of band 0's first slices were written.
TEST_P(DamagedTiles, FirstInBandOrderIsReported)
{
    ScopedEnvironmentVariable budget(budgetVariable, nullptr);
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", slices, columns, rows, 192, 160, "png");
    // The reported tile fails at the end of its decoding, the later ones at
    // once: read side by side, they would fail first.
    const std::string reported = inputTile(slices - 1, 0, 1);
    cutShort(directory, reported, 0.97);
    for (const std::string& tile : {inputTile(0, 5, 2), inputTile(1, 3, 0)})
        cutShort(directory, tile, 0.0);
    const auto inputs = inputsOf(directory);
    std::vector<std::string> arguments = damageCommand;
    arguments.insert(arguments.end(), {"--threads", std::to_string(GetParam().threads)});

    const CommandResult result = runToolWithLimits(arguments, directory.path(), ProcessLimits());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(checkOneErrorLine(result.standardError), "");
    EXPECT_NE(result.standardError.find(reported), std::string::npos) << result.standardError;
    EXPECT_EQ(inputsOf(directory), inputs);
    EXPECT_FALSE(fileExists(directory.file("out.txt")));
    EXPECT_FALSE(fileExists(directory.file("out.txt.partial")));
    if (GetParam().threads == 1) {
        EXPECT_TRUE(fileExists(directory.file("o_z0_y0_x0.tiff")));
        EXPECT_TRUE(fileExists(directory.file("o_z0_y1_x2.tiff")));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DamagedTiles,
                         ::testing::Values(DamageCase{"OneThread", 1}, DamageCase{"ThreeThreads", 3},
                                           DamageCase{"SixteenThreads", 16}),
                         [](const ::testing::TestParamInfo<DamageCase>& param) {
                             return std::string(param.param.name);
                         });

// A tile of the last band's last slice removed while the run goes: the run
// is stopped once its first output tile is on disk and before the last band
// has written any (so before that band's last slice is read).
TEST(VanishedTile, EndsTheRunWhenItsTurnComes)
{
    ScopedEnvironmentVariable budget(budgetVariable, nullptr);
    const std::string gone = inputTile(slices - 1, rows - 1, columns - 1);
    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        TempDir directory;
        writeGrayVolume(directory.path(), "in.txt", slices, columns, rows, 64, 48, "png");
        ToolProcess tool(damageCommand, directory.path());
        while (tool.stop()) {
            const bool started = fileExists(directory.file("o_z0_y0_x0.tiff"));
            const bool lastBandStarted = fileExists(directory.file("o_z0_y" + std::to_string(rows - 1) + "_x0.tiff"));
            if (started && !lastBandStarted) {
                const auto inputs = inputsOf(directory);
                ASSERT_EQ(std::remove(directory.file(gone).c_str()), 0);
                caught = true;
                tool.resume();
                EXPECT_EQ(tool.wait(), 1);
                const std::string errors = tool.standardError();
                EXPECT_EQ(checkOneErrorLine(errors), "");
                EXPECT_NE(errors.find(gone), std::string::npos) << errors;
                auto expected = inputs;
                expected.erase(gone);
                EXPECT_EQ(inputsOf(directory), expected);
                EXPECT_FALSE(fileExists(directory.file("out.txt")));
                break;
            }
            tool.resume();
            if (lastBandStarted)
                break;
            usleep(200);
        }
        if (!caught)
            tool.wait();
    }
    EXPECT_TRUE(caught) << "the run was never caught between its first output tile and its last band";
}

}  // namespace
