// The units a pass takes (PassUnits), in the order it takes them: the
// pass's tokens run over the units one after another, so its k-th unit
// stands for whichever unit it was given k-th.
#pragma once

#include <cstddef>
#include <vector>

#include "smooth/passes.h"

class TakenUnits {
public:
    // Room for every unit up front: later stages of the pipeline read the
    // units taken while the first stage takes more.
    TakenUnits(const PassUnits& units, long long unitCount) : source(units), count(unitCount)
    {
        taken.resize(static_cast<std::size_t>(unitCount));
    }

    // Takes the next unit as the k-th, for k = 0, 1, ... in order, one call at
    // a time; false when there is none left.
    bool take(long long k)
    {
        if (k >= count)
            return false;
        const long long unit = source.next ? source.next() : k;
        if (unit < 0 || unit >= count)
            return false;
        taken[static_cast<std::size_t>(k)] = unit;
        return true;
    }

    long long operator[](long long k) const { return taken[static_cast<std::size_t>(k)]; }

    // Says that every tile of the k-th unit is written.
    void written(long long k) const
    {
        if (source.written)
            source.written(taken[static_cast<std::size_t>(k)]);
    }

    bool announcesWritten() const { return static_cast<bool>(source.written); }

private:
    const PassUnits& source;
    const long long count;
    std::vector<long long> taken;
};
