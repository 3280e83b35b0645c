// Running the built tool as one process or as an MPI job (Open MPI's
// mpirun) with a time limit, small volumes to run it on, and looks at what
// a run left: the shared part of the tests of shared and resumed runs.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/testsupport.h"

// A volume of tile files under `directory`/tiles and its description
// `directory`/in.txt, the names absolute, so that a run may work in any
// folder. Every tile has position-dependent samples; the last column and
// row may be smaller than the others; with `black`, a band of black pixels
// along each tile's top, so that --noBlack acts; at 16 bits the samples use
// the whole range.
struct TestVolume {
    int slices = 4, columns = 3, rows = 3;
    int tileWidth = 16, tileHeight = 12;
    int lastWidth = 16, lastHeight = 12;
    bool colour = false;
    bool black = false;
    const char* extension = "tif";
    int bits = 8;  // 16: samples of 16 bits (TIFF and PNG)
};
void writeTestVolume(const std::string& directory, const TestVolume& volume);

// A command started in its own process group, its output in files, with
// extra environment variables ("NAME=value").
class StartedCommand {
public:
    StartedCommand(const std::vector<std::string>& command, const std::string& workingDirectory,
                   const std::vector<std::string>& environment = {});
    ~StartedCommand();
    StartedCommand(const StartedCommand&) = delete;
    StartedCommand& operator=(const StartedCommand&) = delete;

    pid_t pid() const { return child; }
    // Waits at most `seconds` for the end; false when the command is still
    // running then, and the whole group is killed.
    bool waitAtMost(double seconds);
    bool running();
    // After the end: the exit status, or 128 + the signal that ended it.
    int shellStatus() const { return status; }
    std::string standardOutput() const;
    std::string standardError() const;
    // The processes the command started itself (mpirun's ranks).
    std::vector<pid_t> children() const;

private:
    TempDir capture;
    pid_t child = -1;
    bool finished = false;
    int status = -1;
};

// The built tool's command: alone when `processes` is 0, else under mpirun
// with that many processes (as root allowed, more processes than cores
// allowed, none bound to a core).
std::vector<std::string> toolCommand(int processes, const std::vector<std::string>& arguments);

struct RunResult {
    bool ended = false;  // within the time limit
    int status = -1;
    std::string standardOutput, standardError;
};
// Runs the tool's command to its end or for at most `seconds`.
RunResult runTool(int processes, const std::vector<std::string>& arguments, const std::string& workingDirectory,
                  const std::vector<std::string>& environment = {}, double seconds = 240);

// The environment of a run of these tests: the two passes or the one pass
// as the case asks, and under mpirun what the sanitizers and Open MPI need.
std::vector<std::string> runEnvironment(int processes, bool twoPasses);

// The lines of standard error that start "[ERROR] ".
std::vector<std::string> errorLines(const std::string& standardError);

// The whole "done ..." lines of a journal, or none when it is not there.
int journalRecords(const std::string& journalPath);

// The inode of every regular file under the directory, by relative path.
std::map<std::string, ino_t> fileInodes(const std::string& directory);

// Overwrites the strip data of a TIFF tile, so that its header still reads
// but its pixels do not; gives the file's bytes as they were.
std::string damageTileData(const std::string& path);

// Waits until the journal names `records` units, then stops the command's
// processes and, when the run is still under way (its journal there, its
// description `finishedPath` not yet), kills one outright (the tool itself,
// or under mpirun one of its processes); the others go on. False when the
// run was over by then.
bool killOneProcessAfter(StartedCommand& command, const std::string& journalPath, int records, bool underMpirun,
                         const std::string& finishedPath);

// The files under the directory as snapshotFiles gives them, without the
// lock files, which a killed run leaves and the next run removes.
std::map<std::string, std::string> filesBesideLocks(const std::string& directory);

// Runs the command as a first attempt that is killed under way (see
// killOneProcessAfter, after one recorded unit), in `directory` emptied
// first; an attempt that was over before, or that finished all the same and
// left no journal, is made again, a few times.
// False when none could be caught; the status of the attempt killed goes to
// `status`.
bool attemptKilledUnderWay(const std::vector<std::string>& command, const std::string& directory,
                           const std::vector<std::string>& environment, bool underMpirun, int& status);

// From the "Resumed: <done> of <units> ... [and <done> of <units> ...]" line
// of a verbose resumed run: the units done before and all units, summed
// over the kinds; -1 and -1 without the line.
std::pair<long long, long long> unitsResumed(const std::string& standardOutput);
