// The job's calls for the run: alone they are plain (a counter per pass,
// nothing to wait for); under MPI they go to the main thread (mpiranks).
#include "distribute/job.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/report.h"
#include "distribute/journal.h"
#include "distribute/launch.h"
#include "distribute/unitcounter.h"
#include "distribute/volumemessage.h"
#if TILESMOOTH_MPI
#include "distribute/mpiranks.h"
#endif

namespace {

bool distributed = false;

// On the first process (or alone): the units of each pass still to be done.
UnitCounter& counterOf(int pass)
{
    static UnitCounter counters[passCount];
    return counters[pass];
}

}  // namespace

int runAsJobProcess(int argc, char** argv, int (*run)(int argc, char** argv))
{
#if TILESMOOTH_MPI
    if (startedByMpiLauncher()) {
        distributed = true;
        mpiranks::start(&argc, &argv);
        refuseTasksRunningAlone(mpiranks::size(), true);
        setJobFailureSteps(mpiranks::claimFirstFailure, mpiranks::abortJob);
        if (mpiranks::rank() == 0)
            mpiranks::setUnitSource([](int pass) { return counterOf(pass).next(); });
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
    refuseTasksRunningAlone(1, true);
#else
    refuseTasksRunningAlone(1, false);
#endif
    return run(argc, argv);
}

bool jobIsDistributed() { return distributed; }

int jobRank()
{
#if TILESMOOTH_MPI
    if (distributed)
        return mpiranks::rank();
#endif
    return 0;
}

int jobSize()
{
#if TILESMOOTH_MPI
    if (distributed)
        return mpiranks::size();
#endif
    return 1;
}

void waitForEveryJobProcess()
{
#if TILESMOOTH_MPI
    if (distributed)
        mpiranks::barrier();
#endif
}

namespace {

// The messages of the start: a status word ("-1": go on) and the path (1:
// the one pass), then the command or the volume.
void sendJobStart(int status, bool onePass, const std::string& rest)
{
#if TILESMOOTH_MPI
    if (!distributed || mpiranks::size() == 1)
        return;
    std::string bytes = std::to_string(status) + " " + (onePass ? "1" : "0") + "\n" + rest;
    mpiranks::broadcast(bytes);
#else
    (void)status;
    (void)onePass;
    (void)rest;
#endif
}

// On the other processes: the status and path words of the next start
// message, the rest in `rest`.
int receiveStartMessage(bool& onePass, std::string& rest)
{
#if TILESMOOTH_MPI
    std::string bytes;
    mpiranks::broadcast(bytes);
    const std::size_t end = bytes.find('\n');
    int status = 1, path = 0;
    if (end == std::string::npos || std::sscanf(bytes.c_str(), "%d %d", &status, &path) != 2)
        fatalError("[ERROR] The start message of the first process is damaged\n");
    onePass = path == 1;
    rest = bytes.substr(end + 1);
    return status;
#else
    (void)onePass;
    (void)rest;
    return 1;
#endif
}

}  // namespace

int jobProcessesOnThisMachine()
{
#if TILESMOOTH_MPI
    if (distributed)
        return mpiranks::sizeOnThisMachine();
#endif
    return 1;
}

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
#if TILESMOOTH_MPI
    if (distributed && mpiranks::size() > 1)
        sendJobStart(-1, onePass, volumeMessage(volume));
#else
    (void)volume;
    (void)onePass;
#endif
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
#if TILESMOOTH_MPI
    if (distributed && mpiranks::rank() != 0) {
        units.next = [pass] { return mpiranks::askForUnit(pass); };
        return units;
    }
#endif
    units.next = [pass] { return counterOf(pass).next(); };
    return units;
}

void onJobUnitDone(std::function<void(int pass, long long unit)> record)
{
#if TILESMOOTH_MPI
    if (distributed)
        mpiranks::setDoneHandler(std::move(record));
#else
    (void)record;
#endif
}

void reportJobUnitDone(int pass, long long unit)
{
#if TILESMOOTH_MPI
    if (distributed)
        mpiranks::reportDone(pass, unit);
#else
    (void)pass;
    (void)unit;
#endif
}

void onJobTilesWritten(std::function<void(long long tiles)> add)
{
#if TILESMOOTH_MPI
    if (distributed)
        mpiranks::setTilesHandler(std::move(add));
#else
    (void)add;
#endif
}

void reportJobTilesWritten(long long tiles)
{
#if TILESMOOTH_MPI
    if (distributed)
        mpiranks::reportTiles(tiles);
#else
    (void)tiles;
#endif
}
