// What the job's calls rest on, built in one of two forms that CMake
// chooses between: the process alone (jobalone.cpp, a build without MPI)
// and the processes of an MPI job (jobmpi.cpp, on mpiranks). job.cpp makes
// the run's calls from these alone.
#pragma once

#include <functional>
#include <string>

namespace jobtransport {

// Runs `run` as this process's part of the run and gives its exit status;
// the first process hands out the units from `nextUnit` (pass -> unit, or
// -1). Alone this is run(argc, argv) on the calling thread.
int runProcess(int argc, char** argv, int (*run)(int argc, char** argv), std::function<long long(int pass)> nextUnit);

// Whether this process is one of an MPI job; its place and the job's size
// (0 of 1 alone), and the job's processes on this machine.
bool distributed();
int rank();
int size();
int sizeOnThisMachine();

// Under MPI only, each a collective or a message of the job.
void barrier();
void broadcast(std::string& bytes);  // from the first process to the others
long long askForUnit(int pass);      // on the other processes
void setDoneHandler(std::function<void(int pass, long long unit)> record);
void reportDone(int pass, long long unit);
void setTilesHandler(std::function<void(long long tiles)> add);
void reportTiles(long long tiles);

}  // namespace jobtransport
