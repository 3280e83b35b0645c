// The MPI side of a job (built with TILESMOOTH_MPI): the main thread's
// service of MPI calls for the other threads of its process, and on the
// first process the service of the others' requests.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace mpiranks {

// MPI_Init_thread with MPI_THREAD_FUNNELED on the calling thread, which is
// the only one to call MPI from then on. Ends the process with an error
// when the library cannot give that.
void start(int* argc, char*** argv);
int rank();
int size();
// The processes of the job that share this one's machine (its memory).
int sizeOnThisMachine();

// The main thread's loop: runs the calls of the other threads and serves
// the job's messages until `runOver` is set; then MPI_Finalize.
void serveUntil(const std::atomic<bool>& runOver);
// Wakes the loop (after `runOver` is set).
void wake();

// From any thread of this process; each waits for its end.
void barrier();
// The first process's bytes, on every process.
void broadcast(std::string& bytes);

// On the first process: where the units come from and where the others'
// records go; both called on the main thread.
void setUnitSource(std::function<long long(int pass)> next);
void setDoneHandler(std::function<void(int pass, long long unit)> record);
// On the other processes: asks the first one for a unit of the pass and
// gives the answer (-1: none left).
long long askForUnit(int pass);
// On the other processes: records the unit at the first. Returns at once.
void reportDone(int pass, long long unit);

// Whether this process writes the line of a stop signal for the job
// (report.h, setJobStopStep, which start installs): the first claim the
// first process hears, or the first process itself once it is past its
// service. Waits a few seconds at most.
bool claimStopLine();

// On the first process: where the others' counts of tiles written arrive,
// called on the main thread. On the others: adds `tiles` to the first's
// count. Returns at once.
void setTilesHandler(std::function<void(long long tiles)> add);
void reportTiles(long long tiles);

// The two steps of a fatal error (report.h, setJobFailureSteps).
bool claimFirstFailure();
[[noreturn]] void abortJob();

}  // namespace mpiranks
