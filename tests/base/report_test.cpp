// The fatal-error helper: one message, status 1; the test hook sees it first.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/report.h"
#include "support/testsupport.h"

namespace {

// Checks what reaches standard error and when: fatal lines, warning lines, and library messages
// held per thread until a release, a warning or a fatal error lets them out. Calls that end the
// process run in death-test children, matched by exit status and text; a throwing hook, or capture
// mode, lets a fatal error be observed inside the test process. The hook and the record of library
// lines already shown outlive a single test. So an installed hook is set back to nullptr, and
// tests that count repeats first call forgetShownLibraryWarnings.
TEST(FatalError, PrintsTheMessageAndExitsWithOne)
{
    // The pattern is anchored at both ends, so one extra line from the child fails the test. The
    // brackets and parentheses of the message are escaped because the pattern is a regular
    // expression.
    EXPECT_EXIT(fatalError("[ERROR] Something failed: %d (%s)\n", 7, "tile.tif"),
                testing::ExitedWithCode(1), "^\\[ERROR\\] Something failed: 7 \\(tile.tif\\)\n$");
}

TEST(FatalError, LongMessagesArePrintedWhole)
{
    // Far longer than a small formatting buffer would hold. The bar printed after the name is the
    // end marker: the pattern needs all 10000 letters directly followed by it, so a message cut
    // short cannot match.
    const std::string name(10000, 'n');
    EXPECT_EXIT(fatalError("[ERROR] %s|\n", name.c_str()), testing::ExitedWithCode(1), name + "\\|");
}

// Thrown from a hook to get out of fatalError before the process ends, with the message kept in
// what(). A type of its own keeps the catch blocks from taking some other exception for the
// expected one.
struct InterceptedFatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(FatalError, HookObservesTheMessage)
{
    setFatalErrorHook([](const std::string& message) { throw InterceptedFatal(message); });
    try {
        fatalError("[ERROR] Failed to read file-name[%d %d]\n", 5, 1);
        // Reached only if fatalError comes back normally; without this line such a return would
        // pass unnoticed, since the check sits in the catch block.
        ADD_FAILURE() << "fatalError returned";
    } catch (const InterceptedFatal& caught) {
        EXPECT_STREQ(caught.what(), "[ERROR] Failed to read file-name[5 1]\n");
    }
    // A hook left in place would throw out of later fatalError calls in this process instead of
    // letting them exit.
    setFatalErrorHook(nullptr);
}

// No death test is needed, because warningMessage returns. The text is compared as a plain string
// here, so its brackets are not escaped.
TEST(WarningMessage, GoesToStandardErrorAndReturns)
{
    testing::internal::CaptureStderr();
    warningMessage("[WARNING] Only %d and %d channels supported.\n", 1, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARNING] Only 1 and 3 channels supported.\n");
}

// ---- library messages held per thread ----

TEST(HeldLibraryMessages, GoOutRightBeforeTheFatalLine)
{
    // In this style the child is a fresh start of the test program that runs just this test, so it
    // inherits no threads and no held text from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            holdLibraryMessage("TIFFOpen: a.tif: No such file or directory.\n");
            holdLibraryMessage("second line\n");
            fatalError("TIFFOpen failed\n");
        },
        testing::ExitedWithCode(1), "^TIFFOpen: a\\.tif: No such file or directory\\.\nsecond line\nTIFFOpen failed\n$");
}

TEST(HeldLibraryMessages, ReleasedOnceAndBeforeAWarning)
{
    testing::internal::CaptureStderr();
    // Nothing is held by this test yet; the capture is already running, so a release that printed
    // anything here would show up in the comparison below.
    releaseLibraryMessages();
    holdLibraryMessage("libpng warning: one\n");
    holdLibraryMessage("libpng warning: two\n");
    releaseLibraryMessages();
    releaseLibraryMessages();
    // This message is never released explicitly. warningMessage has to write it out ahead of its
    // own line.
    holdLibraryMessage("Premature end of JPEG file\n");
    warningMessage("[WARNING] %s\n", "after it");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "libpng warning: one\nlibpng warning: two\nPremature end of JPEG file\n[WARNING] after it\n");
}

TEST(HeldLibraryMessages, StayWithTheThreadThatRaisedThem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::internal::CaptureStderr();
    // The join makes sure the message is held before this thread releases. Neither the end of the
    // other thread nor the release here may write it.
    std::thread([] { holdLibraryMessage("held by another thread\n"); }).join();
    releaseLibraryMessages();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The same rule for the fatal path: the child prints its own line alone, although another
    // thread held a message before it.
    EXPECT_EXIT(
        {
            std::thread other([] { holdLibraryMessage("held by another thread\n"); });
            other.join();
            fatalError("[ERROR] mine\n");
        },
        testing::ExitedWithCode(1), "^\\[ERROR\\] mine\n$");
}

TEST(HeldLibraryMessages, HookSeesThemAndTheyAreForgotten)
{
    setFatalErrorHook([](const std::string& message) { throw InterceptedFatal(message); });
    holdLibraryMessage("libpng error: Read Error\n");
    try {
        fatalError("[ERROR] PNG error occured: %s\n", "t.png");
        ADD_FAILURE() << "fatalError returned";
    } catch (const InterceptedFatal& caught) {
        // The hook receives one string, the held library text followed directly by the formatted
        // fatal line.
        EXPECT_STREQ(caught.what(), "libpng error: Read Error\n[ERROR] PNG error occured: t.png\n");
    }
    setFatalErrorHook(nullptr);
    // Leaving fatalError by an exception must not keep the held text: a release afterwards finds
    // nothing, so the message cannot turn up in front of some later line.
    testing::internal::CaptureStderr();
    releaseLibraryMessages();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every worker holds a message and fails at the same moment: the one pair
// printed is one worker's message and that worker's line.
constexpr int workers = 8;

void failOnEveryWorker()
{
    // A starting gate. It begins at 8, each worker takes one off once its message is held, and all
    // spin until it reaches 0, so the fatalError calls come as close together as possible.
    std::atomic<int> starting{workers};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        // The gate is shared by reference, but the number is copied, since the loop changes w
        // while the threads are starting.
        threads.emplace_back([&starting, w] {
            holdLibraryMessage("library message of worker " + std::to_string(w) + "\n");
            starting.fetch_sub(1);
            while (starting.load() > 0)
                std::this_thread::yield();
            fatalError("[ERROR] worker %d failed\n", w);
        });
    }
    // The calling thread waits here while a worker ends the process. Returning instead would
    // destroy the gate under the workers, and destroying a joinable std::thread terminates the
    // program.
    for (std::thread& thread : threads)
        thread.join();
}

TEST(HeldLibraryMessages, OnlyTheFirstFailingWorkersPairIsPrinted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Any one worker's pair, and nothing else.
    std::string onePair;
    // Builds eight alternatives joined by bars, each a message and a fatal line with the same
    // number. Worker 3's message followed by worker 5's line matches none of them, nor do two
    // pairs in a row, because the whole group is anchored below.
    for (int w = 0; w < workers; ++w) {
        const std::string n = std::to_string(w);
        onePair += (w ? "|" : "") + ("library message of worker " + n + "\n\\[ERROR\\] worker " + n + " failed\n");
    }
    // Which worker wins differs from run to run, so the race is repeated to give mixed output more
    // chances to appear.
    for (int round = 0; round < 5; ++round)
        EXPECT_EXIT(failOnEveryWorker(), testing::ExitedWithCode(1), "^(" + onePair + ")$");
}

// ---- library warnings: each distinct line once per run ----

// What the calling thread writes to standard error while `write` runs.
template <typename Write>
std::string standardErrorOf(Write write)
{
    // GoogleTest allows one capture of standard error at a time, so `write` must not start another
    // and the caller must not be capturing already.
    testing::internal::CaptureStderr();
    write();
    return testing::internal::GetCapturedStderr();
}

TEST(LibraryWarnings, EachDistinctLineOnceThenCounted)
{
    forgetShownLibraryWarnings();
    const auto release = [](const std::string& text) {
        return standardErrorOf([&] {
            holdLibraryMessage(text);
            releaseLibraryMessages();
        });
    };
    // The two lines differ only in the tag number and must still count as distinct.
    const std::string unknownTag = "TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n";
    const std::string otherTag = "TIFFReadDirectory: Warning, Unknown field with tag 65001 (0xfde9) encountered.\n";
    EXPECT_EQ(release(unknownTag + otherTag), unknownTag + otherTag);
    EXPECT_EQ(release(unknownTag + otherTag), "");
    // Held text is judged line by line, not as a block: the new line in the middle is written
    // while the known ones around it are dropped, whatever their order.
    EXPECT_EQ(release(otherTag + "libpng warning: iCCP: known incorrect sRGB profile\n" + unknownTag),
              "libpng warning: iCCP: known incorrect sRGB profile\n");
    // A last piece without a line end is a line of its own.
    EXPECT_EQ(release("no line end"), "no line end");
    EXPECT_EQ(release("no line end"), "");
    // Two repeats from the second release, two from the third and one from the last make 5.
    EXPECT_EQ(repeatedLibraryWarnings(), 5u);

    // A warning of our own is always written, after the new library lines.
    EXPECT_EQ(standardErrorOf([&] {
                  holdLibraryMessage(unknownTag + "Corrupt JPEG data: 3 extraneous bytes before marker 0xd9\n");
                  warningMessage("[WARNING] own\n");
              }),
              "Corrupt JPEG data: 3 extraneous bytes before marker 0xd9\n[WARNING] own\n");
    // The same warning of our own is written a second time and adds nothing to the count. The
    // sixth repeat is the tag line held before the first one.
    EXPECT_EQ(standardErrorOf([] { warningMessage("[WARNING] own\n"); }), "[WARNING] own\n");
    EXPECT_EQ(repeatedLibraryWarnings(), 6u);
    EXPECT_EQ(standardErrorOf(reportRepeatedLibraryWarnings), "[WARNING] 6 repeated library warnings not shown\n");

    // Forgetting clears both the count, so there is nothing to report, and the shown lines, so the
    // tag line is written again.
    forgetShownLibraryWarnings();
    EXPECT_EQ(standardErrorOf(reportRepeatedLibraryWarnings), "");
    EXPECT_EQ(release(unknownTag), unknownTag);
}

TEST(LibraryWarnings, ErrorsPrintEverythingHeld)
{
    forgetShownLibraryWarnings();
    const std::string line = "TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n";
    holdLibraryMessage(line);
    testing::internal::CaptureStderr();
    releaseLibraryMessages();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    // The line was shown just above, so a plain release would now leave it out; the fatal path
    // must print it all the same. It contains parentheses and dots, hence regexLiteral.
    EXPECT_EXIT(
        {
            holdLibraryMessage(line);
            fatalError("TIFFOpen failed\n");
        },
        testing::ExitedWithCode(1), "^" + regexLiteral(line) + "TIFFOpen failed\n$");
}

TEST(LibraryWarnings, WorkersReleasingAtOnceShowEachLineOnce)
{
    forgetShownLibraryWarnings();
    constexpr int threadCount = 8, rounds = 50;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int w = 0; w < threadCount; ++w)
        threads.emplace_back([w] {
            for (int round = 0; round < rounds; ++round) {
                // With w % 2 half of the threads share each worker line, so all three distinct
                // lines are contested by several threads.
                holdLibraryMessage("shared warning\nwarning of worker " + std::to_string(w % 2) + "\n");
                releaseLibraryMessages();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const std::string written = testing::internal::GetCapturedStderr();
    // The order of the three lines is not fixed, so the total length is compared and then each
    // line is looked up. Together they prove that each was written exactly once.
    EXPECT_EQ(written.size(), std::string("shared warning\nwarning of worker 0\nwarning of worker 1\n").size()) << written;
    for (const char* line : {"shared warning\n", "warning of worker 0\n", "warning of worker 1\n"})
        EXPECT_NE(written.find(line), std::string::npos) << line;
    // 8 threads times 50 rounds times 2 lines are 800 lines, of which 3 were shown, leaving 797
    // repeats.
    EXPECT_EQ(repeatedLibraryWarnings(), unsigned(threadCount * rounds * 2 - 3));
}

// ---- capture mode, for work done ahead on the workers ----

std::atomic<int> hookCalls{0};

TEST(CapturedFailures, UnwindWithTheTextAndPrintNothing)
{
    hookCalls = 0;
    // This hook counts instead of throwing, so the failure seen below can only come from capture
    // mode itself.
    setFatalErrorHook([](const std::string&) { ++hookCalls; });
    holdLibraryMessage("held before\n");
    testing::internal::CaptureStderr();
    bool afterFatal = false;
    const CapturedOutcome failure = runCapturingFailures([&] {
        holdLibraryMessage("TIFFOpen: t.tif: Not a TIFF file.\n");
        fatalError("TIFFOpen failed\n");
        // Runs only if fatalError returns into the operation; it must unwind out of it instead.
        afterFatal = true;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    setFatalErrorHook(nullptr);
    EXPECT_TRUE(failure.failed);
    EXPECT_FALSE(afterFatal);
    // Only text held inside the operation joins the failure message; what the thread held earlier
    // stays out of it.
    EXPECT_EQ(failure.message, "TIFFOpen: t.tif: Not a TIFF file.\nTIFFOpen failed\n");
    EXPECT_EQ(hookCalls.load(), 0);

    // The text held before belongs to the thread's next line; capture mode
    // is over, so that line is printed.
    testing::internal::CaptureStderr();
    warningMessage("[WARNING] next\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "held before\n[WARNING] next\n");
}

TEST(CapturedFailures, OutputIsDroppedAndNoted)
{
    // One operation and what its captured outcome must say. The operations are plain function
    // pointers, so the lambdas in the table cannot capture anything.
    struct OutputCase {
        const char* label;
        void (*operation)();
        bool hadOutput;
        // True when a warning line was written or a message was left held. The kept text is then
        // empty, even if library messages had been released before the warning.
        bool mustRepeat;
        const char* kept;  // the released library messages kept for the operation's turn
    };
    const OutputCase cases[] = {
        {"silent", [] {}, false, false, ""},
        {"released library warnings",
         [] {
             holdLibraryMessage("libpng warning: x\n");
             releaseLibraryMessages();
             holdLibraryMessage("libpng warning: y\n");
             releaseLibraryMessages();
         },
         true, false, "libpng warning: x\nlibpng warning: y\n"},
        {"warning line", [] { warningMessage("[WARNING] w\n"); }, true, true, ""},
        {"released, then a warning line",
         [] {
             holdLibraryMessage("libpng warning: x\n");
             releaseLibraryMessages();
             warningMessage("[WARNING] w\n");
         },
         true, true, ""},
        {"message left held", [] { holdLibraryMessage("Premature end of JPEG file\n"); }, true, true, ""},
        {"release of nothing", [] { releaseLibraryMessages(); }, false, false, ""},
    };
    forgetShownLibraryWarnings();
    for (const OutputCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        testing::internal::CaptureStderr();
        const CapturedOutcome outcome = runCapturingFailures(entry.operation);
        // Checks that a message left held inside the operation does not stay with the thread;
        // otherwise this release would print it.
        releaseLibraryMessages();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(outcome.hadOutput, entry.hadOutput);
        EXPECT_EQ(outcome.mustRepeat, entry.mustRepeat);
        EXPECT_EQ(outcome.releasedLibraryMessages, entry.kept);
    }
    // Nothing captured counts as shown: the kept text, released at its
    // turn, is written.
    EXPECT_EQ(repeatedLibraryWarnings(), 0u);
    testing::internal::CaptureStderr();
    holdLibraryMessage("libpng warning: x\nlibpng warning: y\n");
    releaseLibraryMessages();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "libpng warning: x\nlibpng warning: y\n");
    // Out of capture mode everything prints again and fatalError ends the process.
    testing::internal::CaptureStderr();
    warningMessage("[WARNING] printed\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARNING] printed\n");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A finished capture, even of an empty operation, must leave fatalError ending the process as
    // usual.
    EXPECT_EXIT(
        {
            runCapturingFailures([] {});
            fatalError("[ERROR] ends\n");
        },
        testing::ExitedWithCode(1), "^\\[ERROR\\] ends\n$");
}

}  // namespace
