// Progress lines of work that several workers finish in any order, printed
// in the serial order of the work.
#pragma once

#include <map>
#include <mutex>
#include <string>

// Steps are numbered 0, 1, 2, ... in the serial order, and each gives its
// line once it is done: the line of step k goes to standard output as soon
// as steps 0 to k have all given theirs, so the line on screen always tells
// how far the run has come. Safe to call from any thread.
class OrderedProgress {
public:
    // The line of step `step`, formatted printf-style; every step gives
    // exactly one.
    void stepDone(long long step, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    std::mutex mutex;
    long long nextStep = 0;                    // the first step whose line is not out
    std::map<long long, std::string> waiting;  // lines of later steps already done
};
