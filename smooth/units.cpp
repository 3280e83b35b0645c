// The units of work of the two passes, the same for every process of a run.
#include <algorithm>
#include <string>
#include <vector>

#include "kernels/gaussian.h"
#include "smooth/passes.h"

// Cuts the filter's work into numbered units and says which tiles a given unit writes. In-slice
// and one-pass units cover bands of tile rows, while cross-slice units cover a stretch of tile
// positions through the whole depth. Each count is an integer division rounded up, so the last
// unit may be smaller than the rest. unitTileNames undoes the numbering, so a change to how units
// are counted has to be matched there. The sizes come from slices[0], so a volume needs at least
// one slice.
long long inSliceUnitCount(const ImageTileGrid3D& volume, int bandRows)
{
    const int rows = volume.slices[0].rows;
    const int bands = (rows + std::max(1, bandRows) - 1) / std::max(1, bandRows);
    return static_cast<long long>(volume.depth) * bands;
}

// A position costs one tile per slice, so shallow volumes get more positions in a unit. Depth 10
// gives (64 + 9) / 10 = 7 positions, or 70 tiles, and from depth 64 on it is 1.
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
    const int bandRows = bandRowsIn(settings.bandRows, rows);
    const int bands = (rows + bandRows - 1) / bandRows;
    const int radius = std::min(gaussianRadius(settings.zSigma), volume.depth - 1);
    // Runs start and end at multiples of the output's slice group.
    const int group = std::max(1, settings.outputSliceGroup);
    const int groups = (volume.depth + group - 1) / group;
    // Capping at the number of groups keeps every run non-empty. The outer max keeps the clamp's
    // bounds in order when a shallow volume divides to 0. With 500 slices, radius 3 and group 1,
    // the cap is 500 / 18 = 27.
    const int mostRuns = std::max(1, std::min(groups, volume.depth / std::max(8, 6 * radius)));
    return std::clamp((enoughUnits + bands - 1) / bands, 1, mostRuns);
}

long long streamUnitCount(const ImageTileGrid3D& volume, const PassSettings& settings)
{
    const int rows = volume.slices[0].rows;
    const int bandRows = bandRowsIn(settings.bandRows, rows);
    return static_cast<long long>((rows + bandRows - 1) / bandRows) * streamSliceRuns(volume, settings);
}

SliceRun streamSliceRun(int run, int runs, int depth, const PassSettings& settings)
{
    const int group = std::max(1, settings.outputSliceGroup);
    const long long groups = (depth + group - 1) / group;
    // A run's end and the next run's start come from the same formula, so runs leave no gap and no
    // overlap. Depth 30 with group 8 makes 4 groups; 3 runs then start at 0, 8 and 16, and the
    // last boundary, 32, is cut to 30.
    const auto slice = [&](int k) { return static_cast<int>(std::min<long long>(depth, k * groups / runs * group)); };
    return {slice(run), slice(run + 1)};
}

std::vector<std::string> unitTileNames(const ImageTileGrid3D& volume, const PassSettings& settings, int pass,
                                       long long unit)
{
    const int rows = volume.slices[0].rows;
    const int columns = volume.slices[0].columns;
    const int bandRows = bandRowsIn(settings.bandRows, rows);
    const int bands = (rows + bandRows - 1) / bandRows;
    std::vector<std::string> names;
    const auto band = [&](int z, int t, bool scratch) {
        for (int y = t * bandRows; y < std::min(rows, (t + 1) * bandRows); ++y)
            for (int x = 0; x < columns; ++x) {
                names.push_back(scratch ? scratchTileName(settings.naming, z, y, x)
                                        : settings.outputSink ? settings.outputSink->fileOf(z, y, x)
                                                              : outputTileName(settings.naming, z, y, x));
                if (!scratch && settings.outputSink)
                    settings.outputSink->addFilesAlsoWritten(z, y, x, names);
            }
    };
    if (pass == inSlicePass) {
        // Units go through the bands of a slice before the next slice: with 3 bands, unit 7 is
        // slice 2, band 1.
        band(static_cast<int>(unit / bands), static_cast<int>(unit % bands), true);
    } else if (pass == crossSlicePass) {
        const long long perUnit = crossSlicePositionsPerUnit(volume.depth);
        const long long end = std::min((unit + 1) * perUnit, static_cast<long long>(rows) * columns);
        for (int z = 0; z < volume.depth; ++z)
            for (long long p = unit * perUnit; p < end; ++p)
                names.push_back(settings.outputSink
                                    ? settings.outputSink->fileOf(z, static_cast<int>(p / columns),
                                                                  static_cast<int>(p % columns))
                                    : outputTileName(settings.naming, z, static_cast<int>(p / columns),
                                                     static_cast<int>(p % columns)));
    } else {
        const int runs = streamSliceRuns(volume, settings);
        // Here the run varies fastest: with 3 runs, unit 7 is run 1 of band 2.
        const SliceRun run = streamSliceRun(static_cast<int>(unit % runs), runs, volume.depth, settings);
        for (int z = run.first; z < run.end; ++z)
            band(z, static_cast<int>(unit / runs), false);
    }
    return names;
}
