// The geometry both passes take from a volume grid's first slice: every
// slice has the same tile layout, and every block is one nominal tile.
#pragma once

#include "grid/tilegrid.h"

struct TileLayout {
    int depth = 0;        // D, slices
    int width = 0;        // W, pixels
    int height = 0;       // H, pixels
    int blockWidth = 0;   // bW, the first tile column's width
    int blockHeight = 0;  // bH, the first tile row's height
    int columns = 0;      // tile columns
    int rows = 0;         // tile rows
};

inline TileLayout tileLayoutOf(const ImageTileGrid3D& volume)
{
    const ImageTileGrid2D& first = volume.slices[0];
    TileLayout layout;
    layout.depth = volume.depth;
    layout.width = volume.width;
    layout.height = volume.height;
    layout.blockWidth = first.columnWidths[0];
    layout.blockHeight = first.rowHeights[0];
    layout.columns = first.columns;
    layout.rows = first.rows;
    return layout;
}
