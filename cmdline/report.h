// The one way the system fails: a fatal message and the end of the process,
// and the warning line beside it. Both write to standard error.
#pragma once

#include <string>

// Writes the formatted text to standard error in one piece and ends the
// process with status 1. The text is written exactly as formatted: callers
// include the "[ERROR] " prefix and the line end themselves, so the message
// stays visible where it is raised. Safe to call from any thread: only the
// first caller's message is printed.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted text to standard error; the run goes on.
void warningMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A hook that tests and fuzzers install to observe fatal errors without a
// process per case. It receives the whole message; it may throw or jump away.
// If it returns, the process ends as usual. The tool never installs one.
using FatalErrorHook = void (*)(const std::string& message);
void setFatalErrorHook(FatalErrorHook hook);
