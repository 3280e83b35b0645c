// The workers of a run: a loop of independent items and an ordered pipeline,
// both on a fixed number of threads (the calling thread among them). They
// are the only places where the system runs work side by side.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// The processors this process may run on (at least 1).
int processorCount();

// Runs body(i) for every 0 <= i < count on `workers` threads; the order in
// which the items run is unspecified. With one worker the items run on the
// calling thread in order. Called from a worker of this module (inside a
// loop or a pipeline stage), the items go to the workers of that loop or
// pipeline, the caller among them; a worker that waits there for the last
// item may take up other work of the loop or pipeline meanwhile, so the
// caller must not hold a worker's own state (by currentWorkerIndex) across
// the call: each item takes what it needs.
void runOnWorkers(int workers, std::size_t count, const std::function<void(std::size_t)>& body);

// One stage of an ordered pipeline. A serial stage takes the tokens one at a
// time in ascending order; a parallel stage takes any number of tokens at
// once, in any order. Every token goes through the stages in their order.
struct PipelineStage {
    bool serial;
    std::function<void(long long token)> run;
};

// Sends the tokens 0 .. tokenCount-1 through `stages` on `workers` threads,
// with at most `tokensInFlight` tokens between the first stage and the end
// of the last one: a token enters the first stage only when the token
// `tokensInFlight` before it has left the last. With one worker every token
// goes through all stages before the next one starts, which is the serial
// order of the work.
void runPipeline(int workers, long long tokenCount, int tokensInFlight, const std::vector<PipelineStage>& stages);

// The same for a run of tokens whose end is found on the way: token t is
// sent only when more(t) is true, and the first false ends the run. more()
// is called for t = 0, 1, 2, ... in order, one call at a time, each just
// before its token enters the first stage.
void runPipelineWhile(int workers, const std::function<bool(long long token)>& more, int tokensInFlight,
                      const std::vector<PipelineStage>& stages);

// Whether the calling thread runs work of runOnWorkers or runPipeline.
bool insideWorkers();

// The index of the calling thread among the workers of the loop or pipeline
// it runs in: 0 .. workers-1; 0 outside them.
int currentWorkerIndex();
