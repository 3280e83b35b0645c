#include "base/workers.h"

#include <algorithm>
#include <memory>
#include <sched.h>
#include <unistd.h>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

namespace {

// Set while the calling thread runs inside one of our arenas.
thread_local int arenaDepth = 0;

struct InsideArena {
    InsideArena() { ++arenaDepth; }
    ~InsideArena() { --arenaDepth; }
};

// The arena of the run's workers, made once for a worker count and kept:
// the scheduler's threads stay in it from one loop or pipeline to the next,
// and the global limit keeps it from starting more threads than the run
// asked for, even while the threads of one pipeline are still leaving it
// when the next one starts. Only the run's thread calls in: the main thread,
// or in a process of an MPI job the thread the run goes to.
struct WorkerArena {
    int workers = 0;
    std::unique_ptr<tbb::global_control> limit;
    std::unique_ptr<tbb::task_arena> arena;
};

tbb::task_arena& arenaFor(int workers)
{
    static WorkerArena kept;
    if (kept.workers != workers) {
        kept.arena.reset();
        kept.limit.reset();
        kept.limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                           static_cast<std::size_t>(workers));
        kept.arena = std::make_unique<tbb::task_arena>(workers, 1);
        kept.workers = workers;
    }
    return *kept.arena;
}

// Runs `work` in the arena of `workers` threads, the calling thread included.
template <typename Work>
void inArena(int workers, Work work)
{
    arenaFor(workers).execute([&] {
        InsideArena inside;
        work();
    });
}

}  // namespace

void runOnWorkers(int workers, std::size_t count, const std::function<void(std::size_t)>& body)
{
    if (workers <= 1 || count < 2) {
        for (std::size_t i = 0; i < count; ++i)
            body(i);
        return;
    }
    const auto loop = [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& range) {
            InsideArena inside;
            for (std::size_t i = range.begin(); i != range.end(); ++i)
                body(i);
        });
    };
    // Inside a loop or pipeline of ours the items go to the same workers.
    if (arenaDepth > 0)
        loop();
    else
        inArena(workers, loop);
}

void runPipeline(int workers, long long tokenCount, int tokensInFlight, const std::vector<PipelineStage>& stages)
{
    runPipelineWhile(workers, [tokenCount](long long token) { return token < tokenCount; }, tokensInFlight, stages);
}

void runPipelineWhile(int workers, const std::function<bool(long long token)>& more, int tokensInFlight,
                      const std::vector<PipelineStage>& stages)
{
    if (stages.empty())
        return;
    if (workers <= 1 || arenaDepth > 0) {
        for (long long token = 0; more(token); ++token)
            for (const PipelineStage& stage : stages)
                stage.run(token);
        return;
    }
    const auto modeOf = [](const PipelineStage& stage) {
        return stage.serial ? tbb::filter_mode::serial_in_order : tbb::filter_mode::parallel;
    };
    inArena(workers, [&] {
        long long next = 0;
        // The first stage hands out the tokens, so it is always serial.
        tbb::filter<void, long long> chain = tbb::make_filter<void, long long>(
            tbb::filter_mode::serial_in_order, [&](tbb::flow_control& control) -> long long {
                if (!more(next)) {
                    control.stop();
                    return -1;
                }
                InsideArena inside;
                stages.front().run(next);
                return next++;
            });
        for (std::size_t s = 1; s < stages.size(); ++s) {
            const PipelineStage& stage = stages[s];
            chain = chain & tbb::make_filter<long long, long long>(modeOf(stage), [&stage](long long token) {
                InsideArena inside;
                stage.run(token);
                return token;
            });
        }
        // Tokens leave through a serial end, in order, so the live tokens are
        // always consecutive: token t enters only after t - tokensInFlight left.
        tbb::parallel_pipeline(
            static_cast<std::size_t>(std::max(1, tokensInFlight)),
            chain & tbb::make_filter<long long, void>(tbb::filter_mode::serial_in_order, [](long long) {}));
    });
}

int processorCount()
{
    // The processors this process may run on, which a batch system's
    // affinity mask may make fewer than the machine has.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 1)
        return CPU_COUNT(&allowed);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online >= 1 ? static_cast<int>(online) : 1;
}

bool insideWorkers() { return arenaDepth > 0; }

int currentWorkerIndex()
{
    const int index = tbb::this_task_arena::current_thread_index();
    return index == tbb::task_arena::not_initialized ? 0 : index;
}
