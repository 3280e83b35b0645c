// SIGTERM, SIGINT and SIGHUP amid the writes of 8 workers: the run removes
// the temporaries it had in flight and its lock files, prints one line naming
// the signal and ends by the signal (a shell reports 128 + its number); every
// tile left under a tile's name is whole, no description is left, and the
// inputs are as they were.
#include <ostream>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

struct StopCase {
    int signalNumber;
    const char* name;
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, RemovesWhatWasInFlightAndReportsTheSignal)
{
    const std::vector<std::string> command = {"--in", "in.txt", "--out", "out.txt", "--xySigma", "1",
                                              "--zSigma", "1", "--threads", "8"};
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        TempDir directory;
        writeGrayVolume(directory.path(), "in.txt", 6, 8, 8, 64, 64);
        const auto inputs = snapshotFiles(directory.path());
        ToolProcess tool(command, directory.path());
        // Held while it has a tile half written, then stopped by the signal.
        if (!stopWhen(tool, [&] { return !filesEndingIn(directory.path(), ".partial").empty(); }))
            continue;
        caught = true;
        tool.sendSignal(GetParam().signalNumber);
        tool.resume();
        ASSERT_TRUE(tool.waitAtMost(60)) << "the stopped run did not end";

        EXPECT_TRUE(tool.killedBySignal());
        EXPECT_EQ(tool.shellStatus(), 128 + GetParam().signalNumber);
        EXPECT_EQ(tool.standardError(), "[ERROR] Stopped by " + std::string(GetParam().name) +
                                            ": exit status " + std::to_string(128 + GetParam().signalNumber) + "\n");
        EXPECT_EQ(filesEndingIn(directory.path(), ".partial"), std::vector<std::string>());
        EXPECT_EQ(filesEndingIn(directory.path(), ".lock"), std::vector<std::string>());
        EXPECT_FALSE(fileExists(directory.file("out.txt")));
        EXPECT_EQ(damagedTiles(directory.path()), std::vector<std::string>());
        const auto after = snapshotFiles(directory.path());
        for (const auto& [name, bytes] : inputs)
            EXPECT_EQ(after.at(name), bytes) << name;
    }
    EXPECT_TRUE(caught) << "the run was never caught with a tile half written";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"},
                                           StopCase{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// A signal the tool was started with ignored (nohup ignores SIGHUP) stays
// ignored: the run goes on to its end.
TEST(StopSignal, IgnoredFromTheStartStaysIgnored)
{
    TempDir directory;
    writeGrayVolume(directory.path(), "in.txt", 6, 20, 20, 8, 8);
    ProcessLimits startedByNohup;
    startedByNohup.hangUpIgnored = true;
    // The two passes, whose first tile is a scratch tile.
    ScopedEnvironmentVariable budget("TILESMOOTH_MEMORY_BUDGET", "1");
    ToolProcess tool({"--in", "in.txt", "--out", "out.txt", "--zSigma", "1", "--threads", "8"}, directory.path(),
                     startedByNohup);
    ASSERT_TRUE(stopWhen(tool, [&] { return fileExists(directory.file("_xyscratch_z0_y0_x0.tiff")); }));
    tool.sendSignal(SIGHUP);
    tool.resume();
    ASSERT_TRUE(tool.waitAtMost(60));
    EXPECT_EQ(tool.shellStatus(), 0);
    EXPECT_EQ(tool.standardError(), "");
    EXPECT_TRUE(fileExists(directory.file("out.txt")));
}

}  // namespace
