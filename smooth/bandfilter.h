// The in-slice filter of one band column, shared by the in-slice pass and the
// one pass so that both write the same bytes: the input column sets it reads,
// the tiles of a band column, and the filter itself.
#pragma once

#include <cstddef>
#include <vector>

#include "grid/tilegrid.h"
#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "smooth/tilelayout.h"

// Ends the run unless every tap of the in-slice kernel of `radius` lies in
// a pixel's own block or a neighbouring one.
void checkInSliceBlockSize(int radius, const TileLayout& layout);

// The entries of band `band` whose tile rows lie in the grid, first .. last:
// entry e of a band of `bandRows` tile rows holds tile row
// band * bandRows - 1 + e (entry 0 the row above the band, bandRows + 1 the
// row below).
struct BandEntries {
    int first, last;
};

inline BandEntries bandEntries(int band, int bandRows, int rows)
{
    return {std::max(0, 1 - band * bandRows), std::min(bandRows + 1, rows - band * bandRows)};
}

inline int tileRowOfEntry(int band, int bandRows, int entry) { return band * bandRows - 1 + entry; }

// The band columns that the read of tile column `column` completes: j-1
// (whose right neighbour it is), and at the last column j itself too.
struct ColumnRange {
    int first, last;  // none when first > last
};

inline ColumnRange columnsCompletedBy(int column, int columns)
{
    return {column > 0 ? column - 1 : 0, column == columns - 1 ? column : column - 1};
}

// A ring of input column sets. Column set c (band slice * columns + tile
// column, in the order the pass reads them) lies in slot c mod slots; each
// set holds `entries` blocks (band rows + 2, numbered like bandEntries).
// The blocks belong to whoever supplied them.
template <typename Sample>
class InputColumnRing {
public:
    // block(slot, entry) supplies each block, slot by slot.
    template <typename Supply>
    InputColumnRing(int slotCount, int entryCount, Supply block)
        : slots(slotCount), entries(entryCount), blocks(static_cast<std::size_t>(slotCount) * entryCount)
    {
        for (int slot = 0; slot < slots; ++slot)
            for (int e = 0; e < entries; ++e)
                blocks[static_cast<std::size_t>(slot) * entries + e] = block(slot, e);
    }

    Sample* const* set(long long columnSet) const
    {
        return &blocks[static_cast<std::size_t>(columnSet % slots) * entries];
    }

    // The sets the filter of the band column of `columnSet` (tile column
    // `column` of `columns`) reads: left, own, right. A neighbour beyond the
    // grid is never read by the kernels; the own set stands in.
    void around(long long columnSet, int column, int columns, Sample* const* (&sets)[3]) const
    {
        sets[0] = set(column > 0 ? columnSet - 1 : columnSet);
        sets[1] = set(columnSet);
        sets[2] = set(column + 1 < columns ? columnSet + 1 : columnSet);
    }

    const int slots;
    const int entries;

private:
    std::vector<Sample*> blocks;
};

// Reads entry e of tile column `column` of band `band` of `slice` into
// `block`, as `Channels` samples a pixel.
template <int Channels, typename Sample>
void readBandEntry(const ImageTileGrid2D& slice, int band, int bandRows, int column, int entry, Sample* block)
{
    slice.copyTile(block, column, tileRowOfEntry(band, bandRows, entry), Channels == 1);
}

// Filters band column `column` of band `band` (of `bandRows` tile rows)
// through both steps from `inputColumns` into `xyBlocks` (entry k: tile row
// band * bandRows + k), tile row by tile row, and calls
// tileFiltered(k, tileRow, tileWidth, tileHeight) as soon as each tile is
// filtered, so that its rows are still in the cache for the encoder. Every
// x row (band rows -r .. bandEnd+r-1 inside the slice) is filtered once:
// the x rows shared by two tile rows are kept in the worker's scratch.
// `xBlocks` (bandRows + 2) take x rows on the plain path only.
template <int Channels, typename Sample, typename TileFiltered>
void filterBandColumn(const TileLayout& layout, const GaussianKernel& kernel, int band, int bandRows, int column,
                      Sample* const* const inputColumns[3], Sample* const* xyBlocks, Sample* const* xBlocks,
                      InSliceScratch& scratch, TileFiltered tileFiltered)
{
    const BandGeometry geometry = bandGeometryOf(layout, kernel, band, bandRows, column);
    const int blockHeight = layout.blockHeight;
    const int bandEnd = std::min(bandRows * blockHeight, layout.height - geometry.yOffset);
    const int tileWidth = layout.tileWidth(column);
    scratch.startBandColumn();
    for (int rowInBand = 0; rowInBand < bandRows; ++rowInBand) {
        const int tileRow = band * bandRows + rowInBand;
        if (tileRow >= layout.rows)
            break;
        const int rowsEnd = std::min((rowInBand + 1) * blockHeight, bandEnd);
        filterXY<Channels>(rowInBand * blockHeight, rowsEnd, geometry, xyBlocks, xBlocks, inputColumns, scratch);
        tileFiltered(rowInBand, tileRow, tileWidth, layout.tileHeight(tileRow));
    }
}
