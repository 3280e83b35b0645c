// The units of one pass that are still to be done, handed out one at a time.
#pragma once

#include <mutex>
#include <vector>

class UnitCounter {
public:
    // Units 0 .. count-1 but those marked in `done` (which may be shorter).
    void reset(long long count, const std::vector<char>& done);

    // The lowest unit not handed out or done yet, or -1. Safe from any thread.
    long long next();
    // How many units were done already.
    long long doneBefore() const { return alreadyDone; }

private:
    std::mutex lock;
    long long units = 0;
    long long alreadyDone = 0;
    std::vector<char> skip;
    long long at = 0;
};
