// The units of work of the two passes, the same for every process of a run.
#include <algorithm>

#include "kernels/gaussian.h"
#include "smooth/passes.h"

long long inSliceUnitCount(const ImageTileGrid3D& volume, int bandRows)
{
    const int rows = volume.slices[0].rows;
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
    const long long positions = static_cast<long long>(volume.slices[0].rows) * volume.slices[0].columns;
    const int perUnit = crossSlicePositionsPerUnit(volume.depth);
    return (positions + perUnit - 1) / perUnit;
}

int streamSliceRuns(const ImageTileGrid3D& volume, const PassSettings& settings)
{
    // Enough units that many processes end close together, but no run so
    // short that its halo of r slices at each end is more than a third of it.
    constexpr int enoughUnits = 1024;
    const int rows = volume.slices[0].rows;
    const int bandRows = std::min(std::max(1, settings.bandRows), rows);
    const int bands = (rows + bandRows - 1) / bandRows;
    const int radius = std::min(gaussianRadius(settings.zSigma), volume.depth - 1);
    // Runs start and end at multiples of the output's slice group.
    const int group = std::max(1, settings.outputSliceGroup);
    const int groups = (volume.depth + group - 1) / group;
    const int mostRuns = std::max(1, std::min(groups, volume.depth / std::max(8, 6 * radius)));
    return std::clamp((enoughUnits + bands - 1) / bands, 1, mostRuns);
}

long long streamUnitCount(const ImageTileGrid3D& volume, const PassSettings& settings)
{
    const int rows = volume.slices[0].rows;
    const int bandRows = std::min(std::max(1, settings.bandRows), rows);
    return static_cast<long long>((rows + bandRows - 1) / bandRows) * streamSliceRuns(volume, settings);
}
