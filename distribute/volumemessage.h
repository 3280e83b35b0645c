// The loaded input volume as bytes, which the first process of a job sends
// the others so that they need not read the description or probe a tile.
#pragma once

#include <string>

#include "grid/tilegrid.h"

// Every slice's tile names, row heights, column widths, kind and sample
// depth.
std::string volumeMessage(const ImageTileGrid3D& volume);

// Builds the volume the message describes, as the sender had it. A message
// that is not one of volumeMessage ends the run.
void volumeFromMessage(const std::string& message, ImageTileGrid3D& volume);
