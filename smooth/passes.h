// The two passes of the filter over a volume of tile files, and the path
// that runs both in one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "grid/tilegrid.h"
#include "kernels/crossslice.h"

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
    bool keepScratch = false;  // the one pass writes the scratch tiles too (`--noCleanUp`)
};

// The passes and the one-pass path work with the samples of the volume's
// depth (its sampleBits, 8 or 16) and write their tiles at that depth.

// Smooths every slice with the in-slice Gaussian and writes one scratch tile
// per input tile; returns the volume grid of the scratch tiles, which the
// caller owns.
std::unique_ptr<ImageTileGrid3D> smoothXYGray(const ImageTileGrid3D& input, const PassSettings& settings);
std::unique_ptr<ImageTileGrid3D> smoothXYColor(const ImageTileGrid3D& input, const PassSettings& settings);

// Averages across slices with the cross-slice weights and writes the output
// tiles.
void smoothZGray(const ImageTileGrid3D& scratch, const PassSettings& settings);
void smoothZColor(const ImageTileGrid3D& scratch, const PassSettings& settings);

// The one-pass path: both filters in one walk over the volume, band of
// `--xyBlocks` tile rows by band, slice by slice within a band. It reads the
// input tiles as the in-slice pass does, keeps each filtered band slice in a
// ring of the last 2r+1 (r the cross-slice window radius) and writes the
// output tiles with the bytes of the two passes. No tile is read back: with a
// lossy extension the in-slice result goes through that format's coding in
// memory, as a scratch tile would. Scratch tiles are written only with
// settings.keepScratch (the same names and bytes as the in-slice pass's). With `--verbose` it prints the block lines of both passes
// at its start. Returns the seconds from its start until the in-slice filter
// of the last band slice was done.
struct StreamTimes {
    double inSliceSeconds = 0.0;
};
StreamTimes smoothStreamGray(const ImageTileGrid3D& input, const PassSettings& settings);
StreamTimes smoothStreamColor(const ImageTileGrid3D& input, const PassSettings& settings);

// The memory the one-pass path takes for this volume, in bytes: its blocks
// -- the input ring of 2 x workers + 2 tile columns of a band (with the rows
// above and below it when there are several bands), the filtered ring of
// 2r+1 band slices and the few more the read-ahead fills meanwhile, per
// worker an output block and the filter's x blocks -- and per worker the
// codec's and the filter's work space, at the volume's bytes a sample (2 for
// a 16-bit volume). It grows with the slice width, the window and the
// workers, not with the depth or the slice height.
std::uint64_t streamMemoryEstimate(const ImageTileGrid3D& input, bool gray, const PassSettings& settings);

// Makes sure the directory of a slice prefix ("<header>_<z>/") exists: when
// it is missing or no directory, one creation is tried; a failure prints
// "[ERROR] <passName>: Failed to create directory: <prefix>\n" and the run
// goes on.
void sliceSubDirectory(const std::string& prefix, const char* passName);
