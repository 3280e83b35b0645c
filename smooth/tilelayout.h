// The geometry both passes take from a volume grid's first slice: every
// slice has the same tile layout, and every block is one nominal tile.
#pragma once

#include <algorithm>

#include "grid/tilegrid.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"

struct TileLayout {
    int depth = 0;        // D, slices
    int width = 0;        // W, pixels
    int height = 0;       // H, pixels
    int blockWidth = 0;   // bW, the first tile column's width
    int blockHeight = 0;  // bH, the first tile row's height
    int columns = 0;      // tile columns
    int rows = 0;         // tile rows

    // The pixels of tile column `column` and tile row `row`: the block's,
    // less at the slice's right and bottom edges.
    int tileWidth(int column) const { return std::min(blockWidth, width - column * blockWidth); }
    int tileHeight(int row) const { return std::min(blockHeight, height - row * blockHeight); }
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

// What the in-slice kernels take for one band column: the band of
// `bandRows` tile rows numbered `band`, tile column `column`, the kernel's
// weights. The in-slice pass and the one pass filter with the same
// geometry, so that their bytes are the same.
inline BandGeometry bandGeometryOf(const TileLayout& layout, const GaussianKernel& kernel, int band, int bandRows,
                                   int column)
{
    BandGeometry geometry;
    geometry.blockWidth = layout.blockWidth;
    geometry.blockHeight = layout.blockHeight;
    geometry.sliceWidth = layout.width;
    geometry.sliceHeight = layout.height;
    geometry.weights = kernel.weights.data();
    geometry.radius = kernel.radius;
    geometry.yOffset = band * bandRows * layout.blockHeight;
    geometry.xOffset = column * layout.blockWidth;
    return geometry;
}
