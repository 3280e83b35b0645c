// The fatal-error helper: one message, status 1; the test hook sees it first.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cmdline/report.h"

namespace {

TEST(FatalError, PrintsTheMessageAndExitsWithOne)
{
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. The pattern is a regular expression on the child's standard error, hence the
    // escaped brackets.
    EXPECT_EXIT(fatalError("[ERROR] Something failed: %d (%s)\n", 7, "tile.tif"),
                testing::ExitedWithCode(1), "^\\[ERROR\\] Something failed: 7 \\(tile.tif\\)\n$");
}

TEST(FatalError, LongMessagesArePrintedWhole)
{
    const std::string name(10000, 'n');
    // The bar stands after the 10000 letters, so a message cut at a fixed buffer size would not
    // match.
    EXPECT_EXIT(fatalError("[ERROR] %s|\n", name.c_str()), testing::ExitedWithCode(1), name + "\\|");
}

struct InterceptedFatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(FatalError, HookObservesTheMessage)
{
    // Throwing leaves fatalError before it exits, so the checks can go on in this process.
    setFatalErrorHook([](const std::string& message) { throw InterceptedFatal(message); });
    try {
        fatalError("[ERROR] Failed to read file-name[%d %d]\n", 5, 1);
        ADD_FAILURE() << "fatalError returned";
    } catch (const InterceptedFatal& caught) {
        EXPECT_STREQ(caught.what(), "[ERROR] Failed to read file-name[5 1]\n");
    }
    // The hook outlives the test and would throw in later ones.
    setFatalErrorHook(nullptr);
}

TEST(WarningMessage, GoesToStandardErrorAndReturns)
{
    testing::internal::CaptureStderr();
    warningMessage("[WARNING] Only %d and %d channels supported.\n", 1, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARNING] Only 1 and 3 channels supported.\n");
}

}  // namespace
