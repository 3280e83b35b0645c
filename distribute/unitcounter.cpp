/*
 * Hands out a pass's unfinished units in rising order, under one lock, after reset.
 */
#include "distribute/unitcounter.h"

#include <cstddef>

void UnitCounter::reset(long long count, const std::vector<char>& done)
{
    const std::lock_guard<std::mutex> held(lock);
    units = count;
    at = 0;
    alreadyDone = 0;
    skip = done;
    // Pads or cuts the flags to count, so next() can index every unit.
    skip.resize(static_cast<std::size_t>(count), 0);
    for (const char unitDone : skip)
        alreadyDone += unitDone ? 1 : 0;
}

long long UnitCounter::next()
{
    const std::lock_guard<std::mutex> held(lock);
    while (at < units && skip[static_cast<std::size_t>(at)])
        ++at;
    return at < units ? at++ : -1;
}
