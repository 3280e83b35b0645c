// The token schedule of the one-pass path: which band slice, tile column
// and unit each token of its pipeline stands for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "smooth/passes.h"
#include "smooth/streamplan.h"
#include "smooth/takenunits.h"

// Token k's place. The rings number the band slices by the tokens' slice
// steps: the slices of token k lie at step k / columns, so slice z of the
// token's unit is band slice sliceBase + z of the rings.
struct TokenPlace {
    int band, slice, column;  // slice D .. D+R-1: averages only
    long long sliceBase;
    bool reads;     // slice < D
    bool own;       // the slice is one of the unit's output slices
    bool averages;  // slice - R is one of them
    bool lastOfUnit;
    long long unit;  // the unit's place among those taken

    long long bandSlice() const { return sliceBase + slice; }
    long long columnSet(int tileColumn, int columns) const { return bandSlice() * columns + tileColumn; }
};

// Hands out the tokens: the units are taken with their first tokens, and
// each token's place is kept until the token leaves, in a ring of
// tokensInFlight places.
class TokenSchedule {
public:
    TokenSchedule(const StreamPlan& streamPlan, const PassSettings& passSettings, const PassUnits& source,
                  int runsPerBand)
        : plan(streamPlan), settings(passSettings), runs(runsPerBand),
          units(source, static_cast<long long>(plan.bands) * runs),
          places(static_cast<std::size_t>(plan.tokensInFlight))
    {
    }

    // Places token `token`, the next one; false when no unit is left.
    bool admit(long long token)
    {
        if (token == current.endToken && !takeUnit(token))
            return false;
        const long long within = token - current.firstToken;
        TokenPlace& place = places[static_cast<std::size_t>(token % plan.tokensInFlight)];
        place.band = current.band;
        place.slice = current.from + static_cast<int>(within / plan.columns);
        place.column = static_cast<int>(within % plan.columns);
        place.sliceBase = current.firstToken / plan.columns - current.from;
        place.reads = place.slice < plan.depth;
        place.own = place.slice >= current.run.first && place.slice < current.run.end;
        const int averaged = place.slice - plan.zRadius;
        place.averages = averaged >= current.run.first && averaged < current.run.end;
        place.lastOfUnit = token + 1 == current.endToken;
        place.unit = current.index;
        return true;
    }

    const TokenPlace& operator[](long long token) const
    {
        return places[static_cast<std::size_t>(token % plan.tokensInFlight)];
    }

    // Every tile of the token's unit is written (at its last token).
    void written(const TokenPlace& place) const { units.written(place.unit); }
    bool announcesWritten() const { return units.announcesWritten(); }

private:
    // The unit whose tokens start at `token`: slices from .. run.end + R - 1
    // of its band, every tile column of each.
    bool takeUnit(long long token)
    {
        if (!units.take(current.index + 1))
            return false;
        ++current.index;
        const long long unit = units[current.index];
        current.band = static_cast<int>(unit / runs);
        current.run = streamSliceRun(static_cast<int>(unit % runs), runs, plan.depth, settings);
        current.from = std::max(0, current.run.first - plan.zRadius);
        current.firstToken = token;
        current.endToken =
            token + static_cast<long long>(current.run.end + plan.zRadius - current.from) * plan.columns;
        return true;
    }

    const StreamPlan& plan;
    const PassSettings& settings;
    const int runs;
    TakenUnits units;
    std::vector<TokenPlace> places;
    struct UnitInWork {
        long long index = -1;  // among those taken
        int band = 0, from = 0;
        SliceRun run{0, 0};
        long long firstToken = 0, endToken = 0;
    } current;
};
