// The units of work of the two passes, the same for every process of a run.
#include <algorithm>

#include "smooth/passes.h"

long long inSliceUnitCount(const ImageTileGrid3D& volume, int bandRows)
{
    const int rows = volume.layers[0].rows;
    const int bands = (rows + std::max(1, bandRows) - 1) / std::max(1, bandRows);
    return static_cast<long long>(volume.depth) * bands;
}

int crossSlicePositionsPerUnit(int depth)
{
    constexpr int readsPerUnit = 64;
    return std::max(1, (readsPerUnit + depth - 1) / std::max(1, depth));
}

long long crossSliceUnitCount(const ImageTileGrid3D& volume)
{
    const long long positions = static_cast<long long>(volume.layers[0].rows) * volume.layers[0].columns;
    const int perUnit = crossSlicePositionsPerUnit(volume.depth);
    return (positions + perUnit - 1) / perUnit;
}
