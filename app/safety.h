// The checks made before any tile is written, so that a run never writes
// over or removes its own input or one of its own files, and does not fail
// at its first write for want of a folder.
#pragma once

#include "app/configuration.h"
#include "grid/tilegrid.h"

// Ends the run when `--ext` names no known format, or one that holds 8-bit
// samples only (JPEG) while the input tiles are 16-bit; when a scratch tile, an
// output tile or the `--out` file (or its partial file) would be the same
// file as an input tile or the `--in` file; when `--out` would be a scratch
// or output tile; or when a scratch tile would be an output tile. Paths are
// compared by the folder they are in (its device and inode, whatever the
// spelling) and their last part, and existing files also by the file they
// are. Takes a few bytes a tile, and only when written names exist already.
void checkRunIsSafe(const ImageTileGrid3D& input, const RunConfiguration& configuration);

// Ends the run with one error naming the folder unless every folder the run
// will create files in exists and is writable: the folders of the scratch
// and output tiles (with `--subDirs`, each existing slice folder and the
// folder that missing ones are created in) and the folder of `--out`.
void checkFoldersAreWritable(const ImageTileGrid3D& input, const RunConfiguration& configuration);
