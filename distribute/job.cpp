// The job's calls for the run, on the job's transport (jobtransport.h):
// alone they are plain (a counter per pass, nothing to wait for); under MPI
// they go to the main thread (mpiranks).
#include "distribute/job.h"

#include <cstdio>

#include "base/report.h"
#include "distribute/jobtransport.h"
#include "distribute/journal.h"
#include "distribute/unitcounter.h"
#include "distribute/volumemessage.h"

namespace {

// On the first process (or alone): the units of each pass still to be done.
UnitCounter& counterOf(int pass)
{
    // Under MPI both threads of the first process reach these counters: the run's own workers
    // through jobPassUnits, and the main thread through the unit source.
    static UnitCounter counters[passCount];
    return counters[pass];
}

}  // namespace

int runAsJobProcess(int argc, char** argv, int (*run)(int argc, char** argv))
{
    return jobtransport::runProcess(argc, argv, run, [](int pass) { return counterOf(pass).next(); });
}

bool jobIsDistributed() { return jobtransport::distributed(); }

int jobRank() { return jobtransport::rank(); }

int jobSize() { return jobtransport::size(); }

void waitForEveryJobProcess() { jobtransport::barrier(); }

namespace {

// The messages of the start: a status word ("-1": go on) and the path (1:
// the one pass), then the command or the volume.
void sendJobStart(int status, bool onePass, const std::string& rest)
{
    if (!jobtransport::distributed() || jobtransport::size() == 1)
        return;
    std::string bytes = std::to_string(status) + " " + (onePass ? "1" : "0") + "\n" + rest;
    jobtransport::broadcast(bytes);
}

// On the other processes: the status and path words of the next start
// message, the rest in `rest`.
int receiveStartMessage(bool& onePass, std::string& rest)
{
    if (!jobtransport::distributed())
        return 1;
    std::string bytes;
    jobtransport::broadcast(bytes);
    const std::size_t end = bytes.find('\n');
    int status = 1, path = 0;
    if (end == std::string::npos || std::sscanf(bytes.c_str(), "%d %d", &status, &path) != 2)
        fatalError("[ERROR] The start message of the first process is damaged\n");
    onePass = path == 1;
    rest = bytes.substr(end + 1);
    return status;
}

}  // namespace

int jobProcessesOnThisMachine() { return jobtransport::sizeOnThisMachine(); }

void sendJobCommand(const std::string& command) { sendJobStart(-1, false, command); }

void stopOtherJobProcesses(int status) { sendJobStart(status, false, std::string()); }

int receiveJobCommand(std::string& command)
{
    bool unused = false;
    const int status = receiveStartMessage(unused, command);
    return status >= 0 ? status : -1;
}

void startOtherJobProcesses(const ImageTileGrid3D& volume, bool onePass)
{
    if (jobtransport::distributed() && jobtransport::size() > 1)
        sendJobStart(-1, onePass, volumeMessage(volume));
}

void receiveJobStart(ImageTileGrid3D& volume, bool& onePass)
{
    std::string rest;
    if (receiveStartMessage(onePass, rest) >= 0)
        fatalError("[ERROR] The start message of the first process is damaged\n");
    volumeFromMessage(rest, volume);
}

void offerJobUnits(int pass, long long count, const std::vector<char>& done) { counterOf(pass).reset(count, done); }

PassUnits jobPassUnits(int pass, std::function<void(long long unit)> written)
{
    PassUnits units;
    units.written = std::move(written);
    if (jobtransport::distributed() && jobtransport::rank() != 0)
        units.next = [pass] { return jobtransport::askForUnit(pass); };
    else
        units.next = [pass] { return counterOf(pass).next(); };
    return units;
}

void onJobUnitDone(std::function<void(int pass, long long unit)> record)
{
    jobtransport::setDoneHandler(std::move(record));
}

void reportJobUnitDone(int pass, long long unit) { jobtransport::reportDone(pass, unit); }

void onJobTilesWritten(std::function<void(long long tiles)> add) { jobtransport::setTilesHandler(std::move(add)); }

void reportJobTilesWritten(long long tiles) { jobtransport::reportTiles(tiles); }
