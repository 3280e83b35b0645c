#include "base/report.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

#include "base/temporaries.h"

namespace {

FatalErrorHook installedHook = nullptr;

// Every write to standard error of ours goes out under this lock, so lines of
// different threads never interleave. A fatal error takes it for good.
std::mutex reportMutex;

// The library lines written so far, and how many were held back because
// they had been; both guarded by reportMutex.
std::unordered_set<std::string> shownLibraryLines;
unsigned long long repeatedLibraryLines = 0;

// The library messages of this thread that have not been written yet.
thread_local std::string heldLibraryMessages;

// Set while this thread runs an operation in capture mode
// (runCapturingFailures): failures unwind, output is not written but noted,
// released library messages are kept.
thread_local bool capturing = false;
thread_local bool capturedOutput = false;
thread_local bool capturedMustRepeat = false;
thread_local std::string capturedLibraryMessages;

// The steps of a job of several processes (setJobFailureSteps), and whether
// this process is ending quietly with its job (endQuietlyWithTheJob).
bool (*jobClaimFirstFailure)() = nullptr;
void (*jobEnd)() = nullptr;
bool (*jobClaimStopLine)() = nullptr;
std::atomic<bool> endingQuietly{false};

// A failure that is not the job's first: the process that reports the first
// ends every process soon; should that never come, this one ends itself.
[[noreturn]] void waitForTheJobEnd()
{
    for (int tenth = 0; tenth < 600; ++tenth)
        usleep(100000);
    _exit(1);
}

// What fatalError throws in capture mode; only runCapturingFailures catches it.
struct CapturedFatal {
    std::string message;
};

std::string takeHeldMessages()
{
    std::string held;
    held.swap(heldLibraryMessages);
    return held;
}

std::string formatMessage(const char* format, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

// One write call for the whole text where the system allows it (a pipe takes
// up to its buffer size at once), straight to the descriptor so that no
// stream buffer splits it. Anything still in the stdio stream goes first.
void writeToStandardError(const std::string& text)
{
    std::fflush(stderr);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        written += static_cast<size_t>(count);
    }
}

// The lines of library text not written before (each line with its line
// end; a last piece without one counts as a line), noting them as written
// and counting the others. Called under reportMutex.
std::string newLibraryLines(const std::string& text)
{
    std::string fresh;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        if (shownLibraryLines.count(line) != 0) {
            ++repeatedLibraryLines;
            continue;
        }
        fresh += line;
        shownLibraryLines.insert(std::move(line));
    }
    return fresh;
}

// Library text, without the lines already written, and then text of our own.
void writeUnderLock(const std::string& libraryText, const std::string& ownText)
{
    if (libraryText.empty() && ownText.empty())
        return;
    const std::lock_guard<std::mutex> lock(reportMutex);
    writeToStandardError(newLibraryLines(libraryText) + ownText);
}

}  // namespace

void setFatalErrorHook(FatalErrorHook hook) { installedHook = hook; }

void fatalError(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string message = takeHeldMessages() + formatMessage(format, arguments);
    va_end(arguments);

    if (capturing)
        throw CapturedFatal{message};
    if (installedHook)
        installedHook(message);

    // Several workers may fail at once, or a stop signal come; the first
    // one reports, the others wait here until the process is gone.
    reportMutex.lock();
    removeRecordedFilesForGood();
    std::fflush(stdout);
    if (jobClaimFirstFailure && (endingQuietly.load() || !jobClaimFirstFailure()))
        waitForTheJobEnd();
    writeToStandardError(message);
    if (jobEnd)
        jobEnd();
    // No other clean-up on a fatal path: the process ends at once, without
    // running destructors that other workers may still depend on.
    _exit(1);
}

void setJobFailureSteps(bool (*claimFirstFailure)(), void (*endJob)())
{
    jobClaimFirstFailure = claimFirstFailure;
    jobEnd = endJob;
}

void setJobStopStep(bool (*claimStopLine)()) { jobClaimStopLine = claimStopLine; }

void endQuietlyWithTheJob()
{
    endingQuietly.store(true);
    // A fatal error or stop signal of this process that holds the lock
    // removes the files itself; its line is not written.
    if (reportMutex.try_lock())
        removeRecordedFilesForGood();
}

void warningMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string held = takeHeldMessages();
    const std::string message = formatMessage(format, arguments);
    va_end(arguments);
    if (capturing) {
        const bool output = !held.empty() || !message.empty();
        capturedOutput = capturedOutput || output;
        capturedMustRepeat = capturedMustRepeat || output;
        return;
    }
    writeUnderLock(held, message);
}

void warningMessageOnce(std::atomic<bool>& given, const char* format, ...)
{
    if (given.load())
        return;
    // Work done ahead is repeated at its turn, where the warning comes out.
    if (capturing) {
        capturedOutput = true;
        capturedMustRepeat = true;
        return;
    }
    if (given.exchange(true))
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string held = takeHeldMessages();
    const std::string message = formatMessage(format, arguments);
    va_end(arguments);
    writeUnderLock(held, message);
}

void holdLibraryMessage(const std::string& text) { heldLibraryMessages += text; }

std::size_t heldLibraryMessagesLength() { return heldLibraryMessages.size(); }

void forgetLibraryMessagesAfter(std::size_t length)
{
    if (length < heldLibraryMessages.size())
        heldLibraryMessages.resize(length);
}

void releaseLibraryMessages()
{
    const std::string held = takeHeldMessages();
    if (capturing) {
        capturedOutput = capturedOutput || !held.empty();
        capturedLibraryMessages += held;
        return;
    }
    writeUnderLock(held, std::string());
}

unsigned long long repeatedLibraryWarnings()
{
    const std::lock_guard<std::mutex> lock(reportMutex);
    return repeatedLibraryLines;
}

void reportRepeatedLibraryWarnings()
{
    const unsigned long long repeated = repeatedLibraryWarnings();
    if (repeated > 0)
        warningMessage("[WARNING] %llu repeated library warnings not shown\n", repeated);
}

void forgetShownLibraryWarnings()
{
    const std::lock_guard<std::mutex> lock(reportMutex);
    shownLibraryLines.clear();
    repeatedLibraryLines = 0;
}

CapturedOutcome runCapturingFailures(const std::function<void()>& operation)
{
    // Text held before the operation belongs to the thread's next line of
    // its own, not to the operation.
    const std::string heldBefore = takeHeldMessages();
    const bool wasCapturing = capturing;
    const bool hadCapturedOutput = capturedOutput;
    const bool hadToRepeat = capturedMustRepeat;
    std::string keptBefore;
    keptBefore.swap(capturedLibraryMessages);
    capturing = true;
    capturedOutput = false;
    capturedMustRepeat = false;
    auto restore = [&] {
        capturing = wasCapturing;
        capturedOutput = hadCapturedOutput;
        capturedMustRepeat = hadToRepeat;
        capturedLibraryMessages.swap(keptBefore);
    };
    CapturedOutcome outcome;
    try {
        operation();
    } catch (CapturedFatal& failure) {
        outcome.failed = true;
        outcome.message = std::move(failure.message);
    } catch (...) {
        restore();
        heldLibraryMessages = heldBefore + takeHeldMessages();
        throw;
    }
    // A message still held would have gone out with the thread's next line.
    const bool leftHeld = !takeHeldMessages().empty();
    outcome.hadOutput = capturedOutput || leftHeld;
    outcome.mustRepeat = capturedMustRepeat || leftHeld;
    if (!outcome.failed && !outcome.mustRepeat)
        outcome.releasedLibraryMessages = capturedLibraryMessages;
    restore();
    heldLibraryMessages = heldBefore;
    return outcome;
}

namespace {

const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The stop signals that the process was started to take: one that is
// ignored from the start (nohup ignores SIGHUP, a shell SIGINT for a job in
// the background) stays ignored.
// Gives their number.
int takenStopSignals(sigset_t& set)
{
    sigemptyset(&set);
    int taken = 0;
    for (const int stopSignal : stopSignals) {
        struct sigaction current;
        if (sigaction(stopSignal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&set, stopSignal);
            ++taken;
        }
    }
    return taken;
}

const char* signalName(int stopSignal)
{
    switch (stopSignal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "SIGHUP";
    }
}

// The end of a run stopped by a signal, on the thread that waits for them:
// the files in flight go, the line is written, and the process ends by the
// signal itself, so that the shell and any parent see what stopped it.
[[noreturn]] void endByStopSignal(int stopSignal)
{
    // A fatal error being reported ends the process first; one that ends
    // quietly with its job holds the lock for good.
    bool quiet = false;
    while (!reportMutex.try_lock()) {
        if (endingQuietly.load()) {
            quiet = true;
            break;
        }
        usleep(1000);
    }
    if (!quiet) {
        removeRecordedFilesForGood();
        std::fflush(stdout);
        // A signal that stops a job reaches each of its processes: the line
        // is the job's, written by one of them.
        if (jobClaimStopLine && (endingQuietly.load() || !jobClaimStopLine()))
            quiet = true;
    }
    // The process that writes the line may need the job's first process to
    // hear it out: a quiet one waits a while for the job's end before its own.
    if (quiet && jobClaimStopLine)
        for (int tenth = 0; tenth < 100; ++tenth)
            usleep(100000);
    if (!quiet) {
        char line[96];
        std::snprintf(line, sizeof line, "[ERROR] Stopped by %s: exit status %d\n", signalName(stopSignal),
                      128 + stopSignal);
        if (!endingQuietly.load())
            writeToStandardError(line);
    }
    std::signal(stopSignal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, stopSignal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(stopSignal);
    _exit(128 + stopSignal);
}

}  // namespace

void endRunOnStopSignals()
{
    // A file-size limit then makes the write fail (EFBIG), which the writer
    // reports, instead of killing the process mid-tile.
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t set;
    sigset_t before;
    if (takenStopSignals(set) == 0 || pthread_sigmask(SIG_BLOCK, &set, &before) != 0)
        return;
    try {
        std::thread([set] {
            for (;;) {
                int stopSignal = 0;
                if (sigwait(&set, &stopSignal) == 0)
                    endByStopSignal(stopSignal);
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the waiting thread the signals keep their usual effect.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}
