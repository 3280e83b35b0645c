// Running the built tool under resource limits, and looking at what a run
// left behind: the shared part of the tests of failing and interrupted runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/testsupport.h"

// True in a build with AddressSanitizer, where virtual-memory limits and
// memory figures mean nothing.
bool sanitizedBuild();

struct ProcessLimits {
    // RLIMIT_FSIZE. SIGXFSZ keeps its default action (ending the process):
    // the tool ignores it itself, so that writes fail with EFBIG.
    long long fileSizeBytes = -1;
    long long openFiles = -1;      // RLIMIT_NOFILE
    long long addressSpaceBytes = -1;  // RLIMIT_AS
    bool hangUpIgnored = false;  // started with SIGHUP ignored, as nohup starts a command
};

// Starts the built tool in `workingDirectory` with the limits, its output in
// files of a private directory; returns at once.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                const ProcessLimits& limits = ProcessLimits());
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    int pid() const { return child; }
    // Waits for the end; the exit status, or -1 when a signal ended it.
    int wait();
    // After the end: the status a shell reports, the exit status or 128 +
    // the number of the signal that ended the tool.
    int shellStatus() const { return signalled ? 128 + endSignal : status; }
    // Sends the signal, which a stopped tool takes when it is resumed.
    void sendSignal(int signalNumber);
    // Waits at most `seconds`; kills the tool and returns false when it is
    // still running then.
    bool waitAtMost(double seconds);
    // Stops the tool (SIGSTOP) and waits until it is stopped; false when it
    // ended instead (its status is then recorded).
    bool stop();
    void resume();
    // SIGKILL, and waits for the end.
    void killNow();
    bool killedBySignal() const { return signalled; }
    std::string standardOutput() const;
    std::string standardError() const;

private:
    TempDir capture;
    int child = -1;
    bool finished = false;
    bool signalled = false;
    int endSignal = 0;
    int status = -1;

    void recordEnd(int raw);
};

// A sleep of a fraction of a millisecond, between looks at a running tool.
void pauseBriefly();

// The exec arguments of `words`, which must outlive them, ending in null.
std::vector<char*> execArguments(std::vector<std::string>& words);

// In a child between fork and exec (async-signal-safe calls only): moves to
// `workingDirectory` unless it is empty and sends standard output and error
// to the two files; ends the child with status 126 when it cannot.
void redirectChildOutput(const std::string& workingDirectory, const std::string& outPath,
                         const std::string& errPath);

// Runs the tool to its end under the limits.
CommandResult runToolWithLimits(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                const ProcessLimits& limits);


// The relative paths of the files under the directory, of any kind, whose
// names end in the suffix (".partial": temporaries; ".lock": lock files).
std::vector<std::string> filesEndingIn(const std::string& directory, const std::string& suffix);

// Runs `check` on the tool each time it is stopped, at short intervals,
// until it says true (the tool is then left stopped) or the tool ends
// (false).
template <typename Check>
bool stopWhen(ToolProcess& tool, Check check);

// Writes a volume of `slices` slices of columns x rows gray tiles of
// tileWidth x tileHeight pixels (the last column and row as given) in the
// format of `extension`, named in_z<z>_y<y>_x<x>.<extension>, and its
// description `description`. Samples depend on the position.
void writeGrayVolume(const std::string& directory, const std::string& description, int slices, int columns,
                     int rows, int tileWidth, int tileHeight, const std::string& extension = "tif");

// The image tiles (tif, tiff, png, jpg) under the directory that do not
// decode whole, each as "<relative path>: <the reader's message>": a tile
// that is cut short or empty is one of them.
std::vector<std::string> damagedTiles(const std::string& directory);

// The lines of standard error; the run must end on exactly one line that
// starts "[ERROR] " (possibly after the libraries' messages, which never
// start so). Gives the reason when it does not.
std::string checkOneErrorLine(const std::string& standardError);

template <typename Check>
bool stopWhen(ToolProcess& tool, Check check)
{
    while (tool.stop()) {
        if (check())
            return true;
        tool.resume();
        pauseBriefly();
    }
    return false;
}
