// The processes of a run: one process, or the ranks of an MPI job started by
// mpirun or srun, which share the work. The first process (rank 0) loads and
// checks the input, hands out the units of each pass and writes the output
// description; every process does the units it is given with its own
// workers. Under MPI only the main thread of a process calls MPI: the run
// goes to a thread of its own, and the main thread serves it (and, on the
// first process, the others) until the run is over.
#pragma once

#include <functional>
#include <string>

#include "grid/tilegrid.h"
#include "smooth/passes.h"

// Runs `run` as this process's part of the run and gives its exit status.
// Without an MPI launch (or in a build without MPI) this is run(argc,
// argv) on the calling thread and nothing else. Called once, by main.
int runAsJobProcess(int argc, char** argv, int (*run)(int argc, char** argv));

// Whether this process is one of an MPI job (of any size, one included).
bool jobIsDistributed();
// This process's place in the job: 0 .. jobSize()-1; 0 of 1 alone.
int jobRank();
int jobSize();
inline bool firstJobProcess() { return jobRank() == 0; }

// Returns once every process of the job has called it; alone at once.
void waitForEveryJobProcess();

// The processes of the job on this machine, this one among them: they
// share its memory. 1 alone.
int jobProcessesOnThisMachine();

// The start of the run, from the first process to the others, in two
// messages. First the command: the others go on with what the first one
// settled (its bytes, made by the run), or end at once with the first
// process's status (`--help`, a missing `--in`). Then the loaded volume and
// the path the first one chose (the one pass or the two passes). Alone
// these do nothing.
void sendJobCommand(const std::string& command);
void stopOtherJobProcesses(int status);
// On the other processes: -1 and the command to go on with, or the status
// to end with.
int receiveJobCommand(std::string& command);
void startOtherJobProcesses(const ImageTileGrid3D& volume, bool onePass);
// On the other processes: the volume and the path to go on with.
void receiveJobStart(ImageTileGrid3D& volume, bool& onePass);

// On the first process, before the others start: the units of the pass
// (journal.h numbers the passes), those marked in `done` left out.
void offerJobUnits(int pass, long long count, const std::vector<char>& done);
// The units of the pass for this process, taken from the first process one
// at a time, as the pass wants them: so a slow process holds the others up
// by about one unit at most. `written`, when given, is told of each unit
// written.
PassUnits jobPassUnits(int pass, std::function<void(long long unit)> written);

// On the first process: where the units the others record arrive
// (reportUnitDone), called on the main thread.
void onJobUnitDone(std::function<void(int pass, long long unit)> record);
// On any process but the first: records the unit at the first process.
// Returns at once; safe from any thread.
void reportJobUnitDone(int pass, long long unit);

// On the first process: where the counts of tiles written that the others
// report arrive, called on the main thread. On any process but the first:
// adds `tiles` to the first process's count. Returns at once. Alone
// neither does anything.
void onJobTilesWritten(std::function<void(long long tiles)> add);
void reportJobTilesWritten(long long tiles);
