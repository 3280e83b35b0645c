// The checks made before any file is written, so that a run never writes
// over or removes its own input.
#pragma once

#include "app/configuration.h"
#include "grid/tilegrid.h"

// Ends the run when a scratch tile, an output tile or the `--out` file would
// be the same file as an input tile or the `--in` file, when a scratch tile
// name equals an output tile name, or when `--ext` names no known format.
void checkRunIsSafe(const ImageTileGrid3D& input, const RunConfiguration& configuration);
