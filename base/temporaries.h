// Files a run must not leave behind when it ends early: the temporaries that
// tiles and the description are written to before they are renamed into
// place, and the run's lock files. fatalError and the stop signals
// (report.h) remove them all before the process ends.
#pragma once

#include <cstdio>
#include <string>

// "<path>.partial": where the file `path` is written until it is complete.
// Always the same name for the same path, so that a temporary left by a
// killed run (SIGKILL runs no clean-up) is replaced by the next run that
// writes the same file.
std::string temporaryPathOf(const std::string& path);

// Creates the temporary of `path` as a new file, open for reading and
// writing, and records it for removal at an early end. Whatever had its
// name (a killed run's temporary, a link) is removed first, never written
// through. Gives the descriptor, or -1 with errno set when the file cannot
// be created (nothing is recorded then). Once the run is ending it waits
// for the end instead. Safe from any thread.
int createTemporaryOf(const std::string& path);
// The same as a stdio stream for writing ("wb"); nullptr when it cannot be
// created.
std::FILE* createTemporaryStreamOf(const std::string& path);

// Renames the complete and closed temporary of `path` over `path`, which
// then appears whole, and forgets it; false with errno set when the rename
// fails, the temporary being still recorded then.
bool renameTemporaryOver(const std::string& path);

// Removes the temporary of `path` and forgets it: after a failed write,
// before the caller's fatalError, so that also a fatal-error hook that
// unwinds leaves no temporary behind.
void removeTemporaryOf(const std::string& path);

// Records a file of the run's own (a lock file) for removal at an early end,
// and forgets it again when the run removes it itself.
void removeAtEarlyEnd(const std::string& path);
void forgetAtEarlyEnd(const std::string& path);

// For the end of a run that stops early: removes every recorded file. From
// then on no temporary is created or renamed (those calls wait for the end),
// so nothing new appears while the process goes. Called once, by the thread
// that ends the process.
void removeRecordedFilesForGood();
