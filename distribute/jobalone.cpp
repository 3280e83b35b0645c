// The job of one process, in a build without MPI: nothing to send, wait
// for or hear.
#include "distribute/jobtransport.h"

#include "distribute/launch.h"

namespace jobtransport {

int runProcess(int argc, char** argv, int (*run)(int argc, char** argv), std::function<long long(int pass)>)
{
    refuseTasksRunningAlone(1, false);
    return run(argc, argv);
}

bool distributed() { return false; }
int rank() { return 0; }
int size() { return 1; }
int sizeOnThisMachine() { return 1; }

void barrier() {}
void broadcast(std::string&) {}
long long askForUnit(int) { return -1; }
void setDoneHandler(std::function<void(int, long long)>) {}
void reportDone(int, long long) {}
void setTilesHandler(std::function<void(long long)>) {}
void reportTiles(long long) {}

}  // namespace jobtransport
