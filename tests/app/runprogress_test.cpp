// --progressEvery: lines of the run's overall state on standard output, no
// more of them than the run's duration allows, the share of tiles written
// rising to all of them; beside --progress, whose lines stay as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "grayvolume.h"
#include "support/testsupport.h"

namespace {

// 6 * 5 * 24 makes 720 tiles, the total that the state lines of a one-pass run must name.
constexpr int columns = 6, rows = 5, slices = 24, tiles = columns * rows * slices;

void makeVolume(const TempDir& directory)
{
    writeEdgedGrayVolume(directory, {columns, rows, slices, 40, 32, 21, 13}, true);
}

// One state line taken apart. The numbers are converted from the text, and rest is the wording
// after "elapsed, ", which reads "done" at the end of a run.
struct StateLine {
    double percent;
    long long written, total;
    std::string rest;
};

// Groups 1 to 4 are the share, the tiles written, the total and the closing words, as in
// "Progress: 50.0% (360 of 720 tiles written), 0:00:01 elapsed, done". The share has exactly one
// decimal. It is used with regex_match, so text before or after this shape fails too.
const std::regex stateLine(
    R"(Progress: (\d+\.\d)% \((\d+) of (\d+) tiles written\), \d+:\d\d:\d\d elapsed, )"
    R"((about \d+:\d\d:\d\d left|time left not known yet|the last steps under way|done))");

// The state lines of standard output, and the rest of it without them. A
// state line starts the output, or follows a line end or the carriage
// return of a --progress line.
std::vector<StateLine> stateLines(const std::string& output, std::string& rest)
{
    std::vector<StateLine> lines;
    rest.clear();
    // Everything before this position has already gone either into lines or into rest.
    std::size_t at = 0;
    for (std::size_t found; (found = output.find("Progress:", at)) != std::string::npos;) {
        EXPECT_TRUE(found == 0 || output[found - 1] == '\n' || output[found - 1] == '\r') << "inside a line at " << found;
        const std::size_t end = output.find('\n', found);
        EXPECT_NE(end, std::string::npos) << "a state line without its line end";
        // Without a line end the state line reaches to the end of the output. It is still parsed,
        // and the loop then stops because the next search starts at the end.
        const std::string line = output.substr(found, end == std::string::npos ? std::string::npos : end - found);
        std::smatch match;
        if (std::regex_match(line, match, stateLine))
            lines.push_back({std::stod(match[1]), std::stoll(match[2]), std::stoll(match[3]), match[4]});
        else
            ADD_FAILURE() << "a state line out of shape: " << line;
        // Only the text before the state line is kept; the state line and its line end both
        // vanish. "a\rProgress: ...\nb" thus leaves "a\rb", which is what a run without the option
        // would print.
        rest += output.substr(at, found - at);
        at = end == std::string::npos ? output.size() : end + 1;
    }
    rest += output.substr(at);
    return lines;
}

// A way through the program: the budget goes into TILESMOOTH_MEMORY_BUDGET, the options onto the
// command line, and tilesWritten is the total that its state lines must give.
struct PathCase {
    const char* name;
    const char* budget;
    std::vector<std::string> options;
    long long tilesWritten;
};

TEST(ProgressEvery, BoundedByTheDurationAndRisingToEveryTile)
{
    TempDir volume;
    makeVolume(volume);
    const PathCase cases[] = {
        {"one pass", "1G", {}, tiles},
        {"one pass keeping the scratch tiles", "1G", {"--noCleanUp"}, 2 * tiles},
        {"two passes", "1", {}, 2 * tiles},
    };
    // The same period as the word "0.005" given to --progressEvery below; the two must change
    // together.
    constexpr double period = 0.005;
    for (const PathCase& c : cases)
        for (const bool besideProgress : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (besideProgress ? ", beside --progress" : ""));
            std::vector<std::string> arguments = {"--in",      volume.file("in.txt"), "--out", "out.txt", "--xySigma",
                                                  "1.5",       "--zSigma",           "1",     "--threads", "2"};
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            if (besideProgress)
                arguments.push_back("--progress");
            // Both runs write out.txt, so each gets a folder of its own, and the folders can be
            // compared afterwards.
            TempDir plainRun, run;
            // This run comes before --progressEvery joins the arguments, and gives the output and
            // files that the second run must match.
            const CommandResult plain = runTilesmoothBinaryWithEnvironment(
                {std::string("TILESMOOTH_MEMORY_BUDGET=") + c.budget}, arguments, plainRun.path());
            ASSERT_EQ(plain.exitStatus, 0) << plain.standardError;
            arguments.insert(arguments.end(), {"--progressEvery", "0.005"});
            // The clock also covers starting the process, so the measured time is no shorter than
            // the run's own and the bound on the lines is not too tight.
            const auto start = std::chrono::steady_clock::now();
            const CommandResult result = runTilesmoothBinaryWithEnvironment(
                {std::string("TILESMOOTH_MEMORY_BUDGET=") + c.budget}, arguments, run.path());
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;

            std::string rest;
            const std::vector<StateLine> lines = stateLines(result.standardOutput, rest);
            // The other lines stay exactly as they are, and so do the files.
            EXPECT_EQ(firstByteDifference(rest, plain.standardOutput), "");
            EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(plainRun.path())), "");
            // An assertion that ends the test, since front() and back() below need a line to read.
            ASSERT_GE(lines.size(), 2u) << result.standardOutput.substr(0, 2000);
            // A run of 0.1 s may print 0.1 / 0.005 + 1 = 21 lines at most.
            EXPECT_LE(static_cast<double>(lines.size()), seconds / period + 1.0) << seconds << " s";
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].total, c.tilesWritten);
                EXPECT_LE(lines[i].written, lines[i].total);
                // One decimal is printed, so the tolerance takes rounding as well as cutting off:
                // 1 of 720 is 0.139, printed as 0.1.
                EXPECT_NEAR(lines[i].percent, 100.0 * lines[i].written / lines[i].total, 0.1);
                if (i > 0) {
                    EXPECT_GE(lines[i].written, lines[i - 1].written);
                    EXPECT_GE(lines[i].percent, lines[i - 1].percent);
                }
                // Only the last line says the run is done.
                EXPECT_EQ(lines[i].rest == "done", i + 1 == lines.size()) << lines[i].rest;
            }
            // The first line must come before the last tile is written, or the lines would show no
            // rise.
            EXPECT_LT(lines.front().written, c.tilesWritten);
            EXPECT_EQ(lines.back().percent, 100.0);
            EXPECT_EQ(lines.back().written, c.tilesWritten);
        }
}

TEST(ProgressEvery, RefusesWhatIsNoPositiveNumberOfSeconds)
{
    TempDir volume;
    makeVolume(volume);
    // "nan" reads as a number and "0.0001" is even positive, yet both must be refused; the 0.005
    // of the test above is accepted.
    for (const char* word : {"0", "-1", "abc", "2s", "nan", "0.0001"}) {
        SCOPED_TRACE(word);
        TempDir run;
        const CommandResult result =
            runTilesmoothBinary({"--in", volume.file("in.txt"), "--out", "out.txt", "--progressEvery", word}, run.path());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find("[ERROR] --progressEvery must be a number"), std::string::npos)
            << result.standardError;
        // The refusal has to come before the run puts anything into its working directory.
        EXPECT_TRUE(snapshotFiles(run.path()).empty());
    }
}

}  // namespace
