// The two passes of the filter over a volume of tile files.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "grid/tilegrid.h"
#include "kernels/crossslice.h"

// The units of work of a pass, which a run of several processes, or one
// that resumes an earlier attempt, hands out: each unit is done by one
// process, and the units and their tiles are fixed by the volume and the
// settings alone. The in-slice pass's units are band slices, band t of slice
// n being unit n * bands + t; the cross-slice pass's are runs of
// crossSlicePositionsPerUnit tile positions in row-major order.
struct PassUnits {
    // The next unit for this process, or -1 when it has none left. Called
    // from one thread at a time while the units before are still in work;
    // the units may come in any order. Empty: every unit in order.
    std::function<long long()> next;
    // Every tile of the unit is written, under its name: called once for
    // each unit that `next` gave, in that order, from one thread at a time.
    // May be empty.
    std::function<void(long long unit)> written;
};

// What the passes do, settled by the run before they start.
struct PassSettings {
    float xySigma = 0.0f;  // in-slice standard deviation in pixels; 0: none
    float zSigma = 0.0f;   // cross-slice standard deviation in slices; 0: none
    int bandRows = 4;      // tile rows the in-slice pass filters together, at least 1
    WindowRules window;    // black exclusion and outlier rejection across slices
    TileNaming naming;     // the scratch and output tiles
    bool progress = false; // self-overwriting progress lines
    bool verbose = false;  // block sizes on standard output
    int workers = 1;       // threads of the passes' pipeline, at least 1
    PassUnits inSliceUnits;     // the band slices this process does
    PassUnits crossSliceUnits;  // the runs of tile positions this process does
};

// The units of each pass for a volume: its band slices with bands of
// `bandRows` tile rows, and its runs of tile positions.
long long inSliceUnitCount(const ImageTileGrid3D& volume, int bandRows);
long long crossSliceUnitCount(const ImageTileGrid3D& volume);
// Tile positions per cross-slice unit: one, or in a volume of few slices
// enough that a unit holds some tens of tile reads, so that handing one
// out costs little beside its work.
int crossSlicePositionsPerUnit(int depth);

// Smooths every slice with the in-slice Gaussian and writes one scratch tile
// per input tile; returns the volume grid of the scratch tiles, which the
// caller owns.
std::unique_ptr<ImageTileGrid3D> smoothXYGray(const ImageTileGrid3D& input, const PassSettings& settings);
std::unique_ptr<ImageTileGrid3D> smoothXYColor(const ImageTileGrid3D& input, const PassSettings& settings);

// Averages across slices with the cross-slice weights and writes the output
// tiles.
void smoothZGray(const ImageTileGrid3D& scratch, const PassSettings& settings);
void smoothZColor(const ImageTileGrid3D& scratch, const PassSettings& settings);

// Makes sure the directory of a slice prefix ("<header>_<z>/") exists: when
// it is missing or no directory, one creation is tried; a failure prints
// "[ERROR] <passName>: Failed to create directory: <prefix>\n" and the run
// goes on.
void sliceSubDirectory(const std::string& prefix, const char* passName);
