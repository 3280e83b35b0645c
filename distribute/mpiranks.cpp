// The main thread of every process makes all MPI calls of its process
// (MPI_THREAD_FUNNELED). Other threads hand it calls through a queue and
// wait for them; the main thread never blocks in MPI: it starts each
// operation and tests it while it serves the job's messages, so that a
// failure anywhere is heard everywhere. Messages go on a communicator of
// their own:
//   to the first process: a request for a unit of a pass, a unit done, a
//   count of tiles written, a claim of the job's first failure, the
//   acknowledgement of a quiet notice;
//   from it: the unit asked for (-1: none), the verdict on a claim, the
//   notice that the job ends quietly for everyone but the failing process.
// A claim is granted once every other process has acknowledged the notice
// (or after some seconds): by then they have removed their files in flight
// and will end without a line when MPI_Abort stops them.
#include "distribute/mpiranks.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <mpi.h>

#include "base/report.h"

namespace mpiranks {

namespace {

enum Tag { askTag = 1, unitTag, doneTag, claimTag, verdictTag, quietTag, quietAckTag, tilesTag };

std::thread::id mainThread;
// The main thread is in its service loop: a call handed to it runs.
std::atomic<bool> serving{false};
int myRank = 0;
int processes = 1;
int processesHere = 1;
MPI_Comm messages = MPI_COMM_NULL;

// Calls of other threads for the main thread: the ordinary ones run between
// two looks at the messages; the urgent ones (a failure's) also while an
// operation is being waited for.
struct CallQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> ordinary;
    std::deque<std::function<void()>> urgent;
};

CallQueue& queue()
{
    static CallQueue* const calls = new CallQueue;
    return *calls;
}

bool runOneCall(bool urgentOnly)
{
    CallQueue& calls = queue();
    std::function<void()> call;
    {
        const std::lock_guard<std::mutex> held(calls.lock);
        std::deque<std::function<void()>>& from =
            !calls.urgent.empty() ? calls.urgent : calls.ordinary;
        if (from.empty() || (urgentOnly && &from != &calls.urgent))
            return false;
        call = std::move(from.front());
        from.pop_front();
    }
    call();
    return true;
}

void post(std::function<void()> call, bool urgent)
{
    CallQueue& calls = queue();
    const std::lock_guard<std::mutex> held(calls.lock);
    (urgent ? calls.urgent : calls.ordinary).push_back(std::move(call));
    calls.wake.notify_one();
}

// Runs the call on the main thread and waits for its end.
void callOnMainThread(const std::function<void()>& call, bool urgent = false)
{
    if (std::this_thread::get_id() == mainThread) {
        call();
        return;
    }
    struct Waiting {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    auto waiting = std::make_shared<Waiting>();
    post(
        [call, waiting] {
            call();
            const std::lock_guard<std::mutex> held(waiting->lock);
            waiting->done = true;
            waiting->ended.notify_one();
        },
        urgent);
    std::unique_lock<std::mutex> held(waiting->lock);
    waiting->ended.wait(held, [&] { return waiting->done; });
}

// The first process's side.
std::function<long long(int)> unitSource;
std::function<void(int, long long)> doneHandler;
std::function<void(long long)> tilesHandler;

struct Failure {
    bool started = false;
    bool granted = false;
    int failing = -1;
    int acknowledgementsDue = 0;
    std::chrono::steady_clock::time_point deadline;
};
Failure failure;
// The other processes' side: the quiet notice came.
bool quiet = false;

constexpr auto acknowledgementWait = std::chrono::seconds(10);

void sendTo(int process, Tag tag, const void* data, int count, MPI_Datatype type)
{
    MPI_Send(const_cast<void*>(data), count, type, process, tag, messages);
}

// On the first process: the job's first failure is `failing`'s.
void startFailure(int failing)
{
    failure.started = true;
    failure.failing = failing;
    if (failing != 0)
        endQuietlyWithTheJob();
    failure.acknowledgementsDue = 0;
    for (int process = 1; process < processes; ++process)
        if (process != failing) {
            sendTo(process, quietTag, nullptr, 0, MPI_BYTE);
            ++failure.acknowledgementsDue;
        }
    failure.deadline = std::chrono::steady_clock::now() + acknowledgementWait;
}

void grantWhenQuiet()
{
    if (!failure.started || failure.granted)
        return;
    if (failure.acknowledgementsDue > 0 && std::chrono::steady_clock::now() < failure.deadline)
        return;
    failure.granted = true;
    if (failure.failing != 0) {
        const int granted = 1;
        sendTo(failure.failing, verdictTag, &granted, 1, MPI_INT);
    }
}

// Takes one message of the job, when there is one.
bool serveOneMessage()
{
    int arrived = 0;
    MPI_Status status;
    if (myRank != 0) {
        MPI_Iprobe(0, quietTag, messages, &arrived, &status);
        if (!arrived)
            return false;
        MPI_Recv(nullptr, 0, MPI_BYTE, 0, quietTag, messages, MPI_STATUS_IGNORE);
        quiet = true;
        endQuietlyWithTheJob();
        sendTo(0, quietAckTag, nullptr, 0, MPI_BYTE);
        return true;
    }
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, messages, &arrived, &status);
    if (!arrived)
        return false;
    const int from = status.MPI_SOURCE;
    switch (status.MPI_TAG) {
    case askTag: {
        int pass = 0;
        MPI_Recv(&pass, 1, MPI_INT, from, askTag, messages, MPI_STATUS_IGNORE);
        const long long unit = failure.started || !unitSource ? -1 : unitSource(pass);
        sendTo(from, unitTag, &unit, 1, MPI_LONG_LONG);
        break;
    }
    case doneTag: {
        long long done[2] = {0, 0};
        MPI_Recv(done, 2, MPI_LONG_LONG, from, doneTag, messages, MPI_STATUS_IGNORE);
        if (doneHandler)
            doneHandler(static_cast<int>(done[0]), done[1]);
        break;
    }
    case tilesTag: {
        long long tiles = 0;
        MPI_Recv(&tiles, 1, MPI_LONG_LONG, from, tilesTag, messages, MPI_STATUS_IGNORE);
        if (tilesHandler)
            tilesHandler(tiles);
        break;
    }
    case claimTag:
        MPI_Recv(nullptr, 0, MPI_BYTE, from, claimTag, messages, MPI_STATUS_IGNORE);
        if (failure.started) {
            const int lost = 0;
            sendTo(from, verdictTag, &lost, 1, MPI_INT);
        } else {
            startFailure(from);
        }
        break;
    case quietAckTag:
        MPI_Recv(nullptr, 0, MPI_BYTE, from, quietAckTag, messages, MPI_STATUS_IGNORE);
        --failure.acknowledgementsDue;
        break;
    default:
        fatalError("[ERROR] Unknown message %d from process %d\n", status.MPI_TAG, from);
    }
    return true;
}

// One round of the service while an operation is waited for: the messages,
// a failure's progress, the urgent calls.
bool serveWhileWaiting()
{
    bool busy = serveOneMessage();
    if (myRank == 0)
        grantWhenQuiet();
    busy = runOneCall(true) || busy;
    return busy;
}

void pauseBriefly() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

void waitFor(MPI_Request& request)
{
    for (;;) {
        int complete = 0;
        MPI_Test(&request, &complete, MPI_STATUS_IGNORE);
        if (complete)
            return;
        if (!serveWhileWaiting())
            pauseBriefly();
    }
}

// On the other processes, on the main thread: asks for a unit and waits.
long long askNow(int pass)
{
    if (quiet)
        return -1;
    long long unit = -1;
    MPI_Request answer;
    MPI_Irecv(&unit, 1, MPI_LONG_LONG, 0, unitTag, messages, &answer);
    sendTo(0, askTag, &pass, 1, MPI_INT);
    waitFor(answer);
    return unit;
}

// On the other processes, on the main thread: claims the job's
// end from the first process and waits for its verdict; whether the claim
// is the first it heard.
bool claimGranted()
{
    int verdict = 0;
    MPI_Request answer;
    MPI_Irecv(&verdict, 1, MPI_INT, 0, verdictTag, messages, &answer);
    sendTo(0, claimTag, nullptr, 0, MPI_BYTE);
    waitFor(answer);
    return verdict == 1;
}

}  // namespace

void start(int* argc, char*** argv)
{
    mainThread = std::this_thread::get_id();
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
    MPI_Comm_rank(MPI_COMM_WORLD, &myRank);
    MPI_Comm_size(MPI_COMM_WORLD, &processes);
    if (provided < MPI_THREAD_FUNNELED)
        fatalError("[ERROR] The MPI library does not let the main thread of a process with threads call it\n");
    MPI_Comm_dup(MPI_COMM_WORLD, &messages);
    setJobStopStep(claimStopLine);
    MPI_Comm machine;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, myRank, MPI_INFO_NULL, &machine);
    MPI_Comm_size(machine, &processesHere);
    MPI_Comm_free(&machine);
}

int rank() { return myRank; }
int size() { return processes; }
int sizeOnThisMachine() { return processesHere; }

void serveUntil(const std::atomic<bool>& runOver)
{
    CallQueue& calls = queue();
    serving.store(true);
    // The first process looks for the others' messages often: they wait for
    // its answers. The others look for its notice now and then.
    while (!runOver.load()) {
        bool busy = serveOneMessage();
        if (myRank == 0)
            grantWhenQuiet();
        busy = runOneCall(false) || busy;
        if (!busy) {
            std::unique_lock<std::mutex> held(calls.lock);
            if (calls.ordinary.empty() && calls.urgent.empty() && !runOver.load())
                calls.wake.wait_for(held, std::chrono::microseconds(myRank == 0 ? 200 : 1000));
        }
    }
    serving.store(false);
    while (runOneCall(false)) {
    }
    MPI_Comm_free(&messages);
    MPI_Finalize();
}

void wake()
{
    CallQueue& calls = queue();
    const std::lock_guard<std::mutex> held(calls.lock);
    calls.wake.notify_one();
}

void barrier()
{
    callOnMainThread([] {
        MPI_Request request;
        MPI_Ibarrier(MPI_COMM_WORLD, &request);
        waitFor(request);
    });
}

void broadcast(std::string& bytes)
{
    callOnMainThread([&bytes] {
        unsigned long long length = bytes.size();
        MPI_Request request;
        MPI_Ibcast(&length, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD, &request);
        waitFor(request);
        bytes.resize(static_cast<std::size_t>(length));
        // A count is an int: the bytes go in pieces of 1 GiB.
        constexpr std::size_t piece = std::size_t(1) << 30;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const int count = static_cast<int>(std::min(piece, bytes.size() - at));
            MPI_Ibcast(&bytes[at], count, MPI_BYTE, 0, MPI_COMM_WORLD, &request);
            waitFor(request);
        }
    });
}

void setUnitSource(std::function<long long(int pass)> next) { unitSource = std::move(next); }

void setDoneHandler(std::function<void(int pass, long long unit)> record) { doneHandler = std::move(record); }

long long askForUnit(int pass)
{
    long long unit = -1;
    callOnMainThread([pass, &unit] { unit = askNow(pass); });
    return unit;
}

void reportDone(int pass, long long unit)
{
    post(
        [pass, unit] {
            const long long done[2] = {pass, unit};
            sendTo(0, doneTag, done, 2, MPI_LONG_LONG);
        },
        false);
}

void setTilesHandler(std::function<void(long long tiles)> add) { tilesHandler = std::move(add); }

void reportTiles(long long tiles)
{
    post([tiles] { sendTo(0, tilesTag, &tiles, 1, MPI_LONG_LONG); }, false);
}

bool claimFirstFailure()
{
    bool first = false;
    callOnMainThread(
        [&first] {
            if (myRank == 0) {
                if (failure.started)
                    return;
                startFailure(0);
                while (!failure.granted)
                    if (!serveWhileWaiting())
                        pauseBriefly();
                first = true;
                return;
            }
            if (quiet)
                return;
            first = claimGranted();
        },
        true);
    return first;
}

bool claimStopLine()
{
    // The call may outlive this wait (the main thread past its service, or
    // waiting for a first process that is itself past it): it keeps its
    // state in shared pieces.
    struct Claim {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        bool first = false;
    };
    const auto claim = std::make_shared<Claim>();
    if (!serving.load())
        return myRank == 0;
    post(
        [claim] {
            bool first = false;
            if (myRank == 0) {
                // Every process removes its own files in flight as the
                // signal or the notice reaches it: nobody to wait for.
                if (!failure.started) {
                    startFailure(0);
                    failure.granted = true;
                    first = true;
                }
            } else if (!quiet) {
                first = claimGranted();
            }
            const std::lock_guard<std::mutex> held(claim->lock);
            claim->first = first;
            claim->done = true;
            claim->ended.notify_one();
        },
        true);
    std::unique_lock<std::mutex> held(claim->lock);
    if (claim->ended.wait_for(held, std::chrono::seconds(3), [&] { return claim->done; }))
        return claim->first;
    // Unheard: the first process is past its service, and writes the line
    // when the signal reaches it there.
    return myRank == 0;
}

void abortJob()
{
    callOnMainThread([] { MPI_Abort(MPI_COMM_WORLD, 1); }, true);
    for (;;)
        pauseBriefly();
}

}  // namespace mpiranks
