#include "base/workers.h"

#include <algorithm>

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

// Runs `work` in an arena of `workers` threads, the calling thread included.
// The global limit keeps the scheduler from starting more threads than the
// run asked for.
template <typename Work>
void inArena(int workers, Work work)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
    tbb::task_arena arena(workers, 1);
    arena.execute([&] {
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
    if (tokenCount <= 0 || stages.empty())
        return;
    if (workers <= 1 || arenaDepth > 0) {
        for (long long token = 0; token < tokenCount; ++token)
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
                if (next == tokenCount) {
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

int currentWorkerIndex()
{
    const int index = tbb::this_task_arena::current_thread_index();
    return index == tbb::task_arena::not_initialized ? 0 : index;
}
