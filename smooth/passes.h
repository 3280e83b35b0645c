// The two passes of the filter over a volume of tile files.
#pragma once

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
};

// Both passes work with the samples of the volume's depth (its sampleBits,
// 8 or 16) and write their tiles at that depth.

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
