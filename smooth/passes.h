// The two passes of the filter over a volume of tile files.
#pragma once

#include <memory>
#include <string>

#include "grid/tilegrid.h"

// Smooths every slice with the in-slice Gaussian of `--xySigma` and writes
// one scratch tile per input tile; returns the volume grid of the scratch
// tiles, which the caller owns.
std::unique_ptr<ImageTileGrid3D> smoothXYGray(const ImageTileGrid3D& input);
std::unique_ptr<ImageTileGrid3D> smoothXYColor(const ImageTileGrid3D& input);

// Averages across slices with the weights of `--zSigma` and writes the output
// tiles, then the output grid description when `--out` is given.
void smoothZGray(const ImageTileGrid3D& scratch);
void smoothZColor(const ImageTileGrid3D& scratch);

// Makes sure the directory of a slice prefix ("<header>_<z>/") exists: when
// it is missing or no directory, one creation is tried; a failure prints
// "[ERROR] <passName>: Failed to create directory: <prefix>\n" and the run
// goes on.
void sliceSubDirectory(const std::string& prefix, const char* passName);
