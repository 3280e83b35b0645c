// The two passes of the filter over a volume of tile files, and the path
// that runs both in one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "grid/tilegrid.h"
#include "kernels/crossslice.h"
#include "smooth/tilesink.h"

// The kinds of unit: the in-slice pass's, the cross-slice pass's and the
// one-pass path's, as a run hands them out and its journal records them.
constexpr int inSlicePass = 0;
constexpr int crossSlicePass = 1;
constexpr int streamPass = 2;
constexpr int passCount = 3;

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
    PassUnits streamUnits;      // the one-pass path's units this process does
    bool keepScratch = false;  // the one pass writes the scratch tiles too (`--noCleanUp`)
    // The output tiles go here instead of to tile files, when set.
    std::shared_ptr<const TileSink> outputSink;
    // Slices the output store keeps together (a chunk's depth): above 1 the
    // one pass's units are whole bands, so that no unit writes part of a
    // chunk that another unit writes too.
    int outputSliceGroup = 1;
};

// The tile rows of a band in a grid of `rows` tile rows: the setting
// `bandRows`, at least 1 and at most the grid's rows (more give the same
// bands).
inline int bandRowsIn(int bandRows, int rows) { return std::min(std::max(1, bandRows), rows); }

// The units of each pass for a volume: its band slices with bands of
// `bandRows` tile rows, and its runs of tile positions.
long long inSliceUnitCount(const ImageTileGrid3D& volume, int bandRows);
long long crossSliceUnitCount(const ImageTileGrid3D& volume);
// Tile positions per cross-slice unit: one, or in a volume of few slices
// enough that a unit holds some tens of tile reads, so that handing one
// out costs little beside its work.
int crossSlicePositionsPerUnit(int depth);
// The one-pass path's units: when they are handed out, each band's output
// slices in streamSliceRuns runs, unit t * runs + k being run k of band t;
// else whole bands, in order. A run filters again the r slices beyond each
// of its ends (r the cross-slice radius), so a band is cut only into runs of
// at least 6r slices (and 8), and into no more runs than make some
// thousand units of the volume.
int streamSliceRuns(const ImageTileGrid3D& volume, const PassSettings& settings);
long long streamUnitCount(const ImageTileGrid3D& volume, const PassSettings& settings);
// The output slices first .. end-1 of run `run` of `runs` of a band of
// `depth` slices, cut between groups of settings.outputSliceGroup slices.
struct SliceRun {
    int first, end;
};
SliceRun streamSliceRun(int run, int runs, int depth, const PassSettings& settings);

// The tiles that unit `unit` of kind `pass` writes, which a resumed run
// checks before it trusts the unit: an in-slice unit's scratch tiles (its
// band of one slice), a cross-slice unit's output tiles (its positions in
// every slice), a one-pass unit's output tiles (its band in its run of
// slices, the units being handed out).
std::vector<std::string> unitTileNames(const ImageTileGrid3D& volume, const PassSettings& settings, int pass,
                                       long long unit);

// The passes and the one-pass path work with the samples of the volume's
// depth (its sampleBits: 8, 16, or 32 for float samples) and write their
// tiles at that depth.

// Smooths every slice with the in-slice Gaussian and writes one scratch tile
// per input tile; returns the volume grid of the scratch tiles, which the
// caller owns.
// Channels: 1 gray, 3 colour processing.
template <int Channels>
std::unique_ptr<ImageTileGrid3D> smoothXY(const ImageTileGrid3D& input, const PassSettings& settings);
inline constexpr auto& smoothXYGray = smoothXY<1>;
inline constexpr auto& smoothXYColor = smoothXY<3>;

// Averages across slices with the cross-slice weights and writes the output
// tiles.
template <int Channels>
void smoothZ(const ImageTileGrid3D& scratch, const PassSettings& settings);
inline constexpr auto& smoothZGray = smoothZ<1>;
inline constexpr auto& smoothZColor = smoothZ<3>;

// The one-pass path: both filters in one walk over the volume, band of
// `--xyBlocks` tile rows by band, slice by slice within a band. It reads the
// input tiles as the in-slice pass does, keeps each filtered band slice in a
// ring of the last 2r+1 (r the cross-slice window radius) and writes the
// output tiles with the bytes of the two passes. No tile is read back: with a
// lossy extension the in-slice result goes through that format's coding in
// memory, as a scratch tile would. Scratch tiles are written only with
// settings.keepScratch (the same names and bytes as the in-slice pass's).
// With `--verbose` it prints the block lines of both passes at its start.
// Returns the seconds from its start until the in-slice filter
// of the last band slice was done.
struct StreamTimes {
    double inSliceSeconds = 0.0;
};
template <int Channels>
StreamTimes smoothStream(const ImageTileGrid3D& input, const PassSettings& settings);
inline constexpr auto& smoothStreamGray = smoothStream<1>;
inline constexpr auto& smoothStreamColor = smoothStream<3>;

// The memory the one-pass path takes for this volume, in bytes: its blocks
// -- the input ring of 2 x workers + 2 tile columns of a band (with the rows
// above and below it when there are several bands), the filtered ring of
// 2r+1 band slices and the few more the read-ahead fills meanwhile, per
// worker an output block and the filter's x blocks -- and per worker the
// codec's and the filter's work space, at the volume's bytes a sample (2 for
// a 16-bit volume). It grows with the slice width, the window and the
// workers, not with the depth or the slice height.
std::uint64_t streamMemoryEstimate(const ImageTileGrid3D& input, bool gray, const PassSettings& settings);

// The tiles a pass writes: the in-slice pass's scratch tiles, the
// cross-slice pass's output tiles.
enum class PassTiles { scratch, output };

// With `--subDirs`, makes sure the folders of slices first .. end-1 of the
// pass's tiles exist ("<header>_<z>/", sliceSubDirectory), in slice order;
// the scratch tiles' pass is named "smoothXY", the output tiles' "smoothZ".
// Without `--subDirs` nothing.
void makeSliceFolders(const TileNaming& naming, PassTiles tiles, int firstSlice, int endSlice);

// Makes sure the directory of a slice prefix ("<header>_<z>/") exists: when
// it is missing or no directory, one creation is tried; a failure prints
// "[ERROR] <passName>: Failed to create directory: <prefix>\n" and the run
// goes on.
void sliceSubDirectory(const std::string& prefix, const char* passName);
