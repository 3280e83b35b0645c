// One job, one command: before any file is touched, the first process of a
// job sends the others its settled configuration, its working folder and
// what its parse and settling reported; each of the others settles its own
// command line only to compare it, and takes the first one's configuration.
#pragma once

#include <string>

#include "app/configuration.h"

// On the first process, with its configuration and the lines its parse and
// its settling wrote: sends them, and returns once every process has
// compared them with its own (a process that differs ends the job). Alone
// at once.
void sendTheJobCommand(const RunConfiguration& configuration, const std::string& parseReport,
                       const std::string& warnings);

// On the other processes: -1 with the first process's configuration in
// `configuration` (this process's work settled by itself, without progress
// or verbose lines), or the status the first one ended with. Its own parse
// and settling write what the first one's did not; the first setting in
// which they differ, or another working folder, ends the job with one
// line naming it.
int takeTheJobCommand(int argc, char** argv, RunConfiguration& configuration);
