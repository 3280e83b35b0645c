// The one way the system fails: a fatal message and the end of the process,
// and the warning line beside it. Both write to standard error.
//
// The image libraries report through handlers of ours that do not print but
// hold each message for the thread that raised it (holdLibraryMessage). The
// held text goes out together with that thread's next line of its own, in
// one piece: so when several workers fail at once, standard error shows one
// worker's library message followed by that worker's fatal line, never a
// mixture of several.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

// Writes the calling thread's held library messages and then the formatted
// text to standard error in one piece, removes the files in flight
// (temporaries.h), and ends the process with status 1.
// The text is written exactly as formatted: callers include the "[ERROR] "
// prefix and the line end themselves, so the message stays visible where it
// is raised. Safe to call from any thread: only the first caller's text is
// printed, the others wait until the process is gone.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the calling thread's held library messages (as
// releaseLibraryMessages does) and then the formatted text to standard error
// in one piece; the run goes on.
void warningMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The warning that is given once per run: the first call with `given`
// clear writes it as warningMessage does and sets `given`; later calls
// write nothing. In capture mode (runCapturingFailures) it is only noted and
// `given` stays clear, so the serial repeat of the operation writes it at
// its turn, as a serial run would.
void warningMessageOnce(std::atomic<bool>& given, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Keeps a library message (whole lines, line ends included) for the calling
// thread until its next fatalError, warningMessage or releaseLibraryMessages.
void holdLibraryMessage(const std::string& text);

// The length of the calling thread's held messages, and the way back to it:
// an attempt that is retried another way forgets what it raised.
std::size_t heldLibraryMessagesLength();
void forgetLibraryMessagesAfter(std::size_t length);

// Writes the calling thread's held library messages to standard error in one
// piece and forgets them; nothing when none are held. Called at the end of
// every image operation that succeeded, so that the libraries' warnings are
// still seen. Each distinct line is written once per run, the first time it
// comes; a line already written is only counted (repeatedLibraryWarnings):
// a volume whose every tile carries the same unknown tag gives one line, not
// one per tile. fatalError writes what is held in full.
void releaseLibraryMessages();

// How many library lines were not written because they had been already.
unsigned long long repeatedLibraryWarnings();

// At the end of a run: "[WARNING] %llu repeated library warnings not shown\n"
// on standard error when any were held back, else nothing.
void reportRepeatedLibraryWarnings();

// Forgets which library lines were written and the count; for tests, which
// run several cases in one process.
void forgetShownLibraryWarnings();

// A hook that tests and fuzzers install to observe fatal errors without a
// process per case. It receives the whole text that would be printed (the
// held library messages, then the message); the held messages are forgotten
// before it is called. It may throw or jump away. If it returns, the process
// ends as usual. The tool never installs one.
using FatalErrorHook = void (*)(const std::string& message);
void setFatalErrorHook(FatalErrorHook hook);

// What a failure-capturing run of an operation saw (runCapturingFailures).
struct CapturedOutcome {
    bool failed = false;    // it called fatalError
    std::string message;    // then the whole text fatalError would have printed
    bool hadOutput = false;  // it released, held or warned with text of its own
    // The library messages it released, in order, when that was all its
    // output: holding them and releasing them at the operation's turn
    // (holdLibraryMessage, releaseLibraryMessages) writes what the serial
    // run writes there, without repeating the operation.
    std::string releasedLibraryMessages;
    // It had output that is not only released library messages (a warning
    // line, or text left held): only a serial repeat writes that in place.
    bool mustRepeat = false;
};

// Runs `operation` on the calling thread in capture mode, for work that is
// done ahead on the workers and then checked in its serial order: fatalError
// neither prints nor ends the process but unwinds out of the operation (the
// hook is not called), and any text the operation would have written to
// standard error -- released library messages, warnings -- is not written
// (released library messages are kept, the rest only noted). The calling
// thread's held messages are forgotten at the end. The caller repeats a
// failed operation, or one that must be repeated, serially, in normal mode,
// at its turn, and writes the kept library messages of the others there, so
// that every message appears exactly where the serial run would print it. The operation must release what it holds when it
// unwinds, as the fatal paths of the readers and probes do.
CapturedOutcome runCapturingFailures(const std::function<void()>& operation);

// A process that is one of several of a job ends the whole job on a fatal
// error, and only the job's first failure is reported. The distribution
// installs the two steps once, before the run starts: before a fatal
// message is written, `claimFirstFailure` says whether this process's
// failure is the job's first (when not, the process writes nothing and
// waits to be ended with the others); after it, `endJob` ends every process
// of the job with status 1 and does not return. Both may be called from any
// thread, with this module's lock on standard error held.
void setJobFailureSteps(bool (*claimFirstFailure)(), void (*endJob)());

// A process that is one of several of a job writes the line of a stop
// signal only when `claimStopLine` says so (the distribution installs it
// once, before the run starts): one line for the job, which the signal
// usually reaches everywhere at once. Called from the thread that takes the
// signals, with this module's lock on standard error held.
void setJobStopStep(bool (*claimStopLine)());

// This process's job ends because another of its processes failed: the
// files in flight are removed (temporaries.h), and from then on the process
// writes nothing to standard error -- a fatal error or a stop signal ends it
// without its line. Returns; safe from any thread.
void endQuietlyWithTheJob();

// Makes SIGTERM, SIGINT and SIGHUP end the run as an error: the files in
// flight are removed (temporaries.h), "[ERROR] Stopped by SIGTERM: exit
// status 143\n" (the name of the signal, 128 + its number) is written, and
// the process ends by that signal, which shells report as that status. The
// signals are blocked in every thread and taken by one waiting thread, so
// the end runs as ordinary code; when a fatal error is being reported the
// signal waits for its end. In a job (setJobStopStep) the line is written
// once for the job, the other processes end by the signal without it. Also
// ignores SIGXFSZ, so that a file-size limit fails the write instead of
// killing the process. Called once at the start of the program, before any
// other thread starts.
void endRunOnStopSignals();
