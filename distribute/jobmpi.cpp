// The job in a build with MPI: started by mpirun or srun, the processes of
// an MPI job (mpiranks), the run on a thread of its own while the main
// thread serves the job; started without a launcher, one process alone.
#include "distribute/jobtransport.h"

#include <atomic>
#include <thread>

#include "base/report.h"
#include "distribute/launch.h"
#include "distribute/mpiranks.h"

namespace jobtransport {

namespace {

bool underMpi = false;

}  // namespace

int runProcess(int argc, char** argv, int (*run)(int argc, char** argv), std::function<long long(int pass)> nextUnit)
{
    if (!startedByMpiLauncher()) {
        refuseTasksRunningAlone(1, true);
        return run(argc, argv);
    }
    underMpi = true;
    mpiranks::start(&argc, &argv);
    refuseTasksRunningAlone(mpiranks::size(), true);
    setJobFailureSteps(mpiranks::claimFirstFailure, mpiranks::abortJob);
    if (mpiranks::rank() == 0)
        mpiranks::setUnitSource(std::move(nextUnit));
    std::atomic<bool> runOver{false};
    int status = 0;
    std::thread runner([&] {
        status = run(argc, argv);
        runOver.store(true);
        mpiranks::wake();
    });
    mpiranks::serveUntil(runOver);
    runner.join();
    setJobFailureSteps(nullptr, nullptr);
    return status;
}

bool distributed() { return underMpi; }
int rank() { return underMpi ? mpiranks::rank() : 0; }
int size() { return underMpi ? mpiranks::size() : 1; }
int sizeOnThisMachine() { return underMpi ? mpiranks::sizeOnThisMachine() : 1; }

void barrier()
{
    if (underMpi)
        mpiranks::barrier();
}

void broadcast(std::string& bytes)
{
    if (underMpi)
        mpiranks::broadcast(bytes);
}

long long askForUnit(int pass) { return underMpi ? mpiranks::askForUnit(pass) : -1; }

void setDoneHandler(std::function<void(int pass, long long unit)> record)
{
    if (underMpi)
        mpiranks::setDoneHandler(std::move(record));
}

void reportDone(int pass, long long unit)
{
    if (underMpi)
        mpiranks::reportDone(pass, unit);
}

void setTilesHandler(std::function<void(long long tiles)> add)
{
    if (underMpi)
        mpiranks::setTilesHandler(std::move(add));
}

void reportTiles(long long tiles)
{
    if (underMpi)
        mpiranks::reportTiles(tiles);
}

}  // namespace jobtransport
