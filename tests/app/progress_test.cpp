// --progress with many workers: the lines of the load and of both passes
// come out in the serial order, with their texts unchanged.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "grayvolume.h"
#include "support/testsupport.h"

namespace {

constexpr int columns = 3, rows = 3, slices = 5, bandRows = 1;

void makeVolume(const TempDir& directory)
{
    writeEdgedGrayVolume(directory, {columns, rows, slices, 9, 7, 6, 4}, false);
}

std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...)
{
    char text[128];
    std::va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

// The serial order: the load slice by slice; the in-slice pass slice by
// slice, band by band, tile column by tile column; the cross-slice pass
// tile position by position (row, then column), slice by slice.
std::string serialProgress()
{
    std::string text;
    for (int z = 0; z < slices; ++z)
        text += line("Initializing Layer: %d / %d               \r", z, slices);
    text += "\n";
    for (int n = 0; n < slices; ++n)
        for (int t = 0; t < rows / bandRows; ++t)
            for (int j = 0; j < columns; ++j)
                text += line("XY-Smoothing[%d %d] %d / %d               \r", j, t, n, slices);
    text += "\n";
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            for (int z = 0; z < slices; ++z)
                text += line("Z-Smoothing[%d %d] %d / %d                \r", x, y, z, slices);
    return text + "\n";
}

// The index of the first line (up to its carriage return or line end) in
// which two texts differ, with both lines, for a readable failure.
std::string firstDifferentLine(const std::string& actual, const std::string& expected)
{
    std::size_t start = 0;
    for (int index = 0;; ++index) {
        const std::size_t actualEnd = actual.find_first_of("\r\n", start);
        const std::size_t expectedEnd = expected.find_first_of("\r\n", start);
        const std::string a = actual.substr(start, actualEnd == std::string::npos ? actualEnd : actualEnd - start + 1);
        const std::string e =
            expected.substr(start, expectedEnd == std::string::npos ? expectedEnd : expectedEnd - start + 1);
        if (a != e)
            return "line " + std::to_string(index) + ": \"" + a + "\" != \"" + e + "\"";
        if (actualEnd == std::string::npos)
            return "";
        start = actualEnd + 1;
    }
}

TEST(Progress, LinesComeInTheSerialOrderWithAnyWorkerCount)
{
    TempDir directory;
    makeVolume(directory);
    // The two passes print the serial lines of each pass in turn; the one
    // pass interleaves them as its serial order does, which one worker shows.
    for (const char* budget : {"1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(budget ? "two passes" : "one pass");
        ScopedEnvironmentVariable path("TILESMOOTH_MEMORY_BUDGET", budget);
        std::string expected = budget ? serialProgress() : std::string();
        // Several runs with many workers, so that steps finishing out of
        // order would show.
        for (const char* threads : {"1", "8", "8", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const CommandResult result = runTilesmoothBinary({"--in", "in.txt", "--header", "out", "--xySigma", "1",
                                                              "--zSigma", "1", "--xyBlocks", "1", "--progress",
                                                              "--threads", threads},
                                                             directory.path());
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_EQ(result.standardError, "");
            if (expected.empty())
                expected = result.standardOutput;
            EXPECT_EQ(result.standardOutput, expected) << firstDifferentLine(result.standardOutput, expected);
        }
    }
}

}  // namespace
