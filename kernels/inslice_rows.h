// Where a band row lies in the blocks of a band column, and the plain
// per-pixel forms of the in-slice steps: shared by the in-slice kernel files
// and by the reference forms of the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/inslice.h"

namespace inslice {

// Band row y lies in entry (y + blockHeight) / blockHeight; the numerator is
// never negative.
inline int entryOfRow(int y, int blockHeight) { return (y + blockHeight) / blockHeight; }

// Pixels of a destination row that lie inside the slice.
inline int pixelsInSlice(const BandGeometry& geometry)
{
    const int toSliceEnd = geometry.sliceWidth - geometry.xOffset;
    return geometry.blockWidth < toSliceEnd ? geometry.blockWidth : toSliceEnd;
}

// The three source rows of band row y, one per input block column, and the
// x block row it goes to.
template <typename Sample>
struct XSourceRows {
    const Sample* rows[3];
    Sample* destination;
};

// Band row y in a set of blocks numbered like the input entries.
template <int Channels, typename Sample>
Sample* bandRow(Sample* const* blocks, int y, const BandGeometry& geometry)
{
    const int entry = entryOfRow(y, geometry.blockHeight);
    return blocks[entry] +
           static_cast<std::ptrdiff_t>(y - (entry - 1) * geometry.blockHeight) * geometry.blockWidth * Channels;
}

template <int Channels, typename Sample>
XSourceRows<Sample> xSourceRows(int y, const BandGeometry& geometry, Sample* const* xBlocks,
                                Sample* const* const inputColumns[3])
{
    XSourceRows<Sample> sources;
    for (int column = 0; column < 3; ++column)
        sources.rows[column] = bandRow<Channels>(inputColumns[column], y, geometry);
    sources.destination = bandRow<Channels>(xBlocks, y, geometry);
    return sources;
}

// Band row y of the xy blocks.
template <int Channels, typename Sample>
Sample* yDestinationRow(int y, const BandGeometry& geometry, Sample* const* xyBlocks)
{
    return xyBlocks[y / geometry.blockHeight] +
           static_cast<std::ptrdiff_t>(y % geometry.blockHeight) * geometry.blockWidth * Channels;
}

// ---- The plain forms (inslice_direct.cpp, for 1 and 3 channels of 8-bit
// and 16-bit samples) ------------------------------------------------------
//
// Every tap of every pixel in ascending order, one pixel at a time: what the
// fast forms must give, and what they fall back on where they do not apply
// (weights that are not all finite and non-negative, or float rows that
// cannot be had).
template <int Channels, typename Sample = std::uint8_t>
struct PlainForm {
    using Sources = XSourceRows<Sample>;

    // Pixels xBegin <= x < xEnd of one x step row.
    static void xPixels(const BandGeometry& geometry, const Sources& sources, int xBegin, int xEnd);

    // Pixels xBegin <= x < xEnd of y step row y, from the x blocks.
    static void yPixels(int y, const BandGeometry& geometry, Sample* const* xBlocks, Sample* destination,
                        int xBegin, int xEnd);

    // Pixels 0 <= x < width of xy row y straight from the input blocks, with
    // every x step sample it needs formed on the spot by the plain x step;
    // it writes the destination row alone.
    static void xyPixels(int y, const BandGeometry& geometry, Sample* const* xBlocks,
                         Sample* const* const inputColumns[3], Sample* destination, int width);

    // Band rows yBegin <= y < yEnd of the x step, and of the y step.
    static void xRows(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xBlocks,
                      Sample* const* const inputColumns[3]);
    static void yRows(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks,
                      Sample* const* xBlocks);
};

extern template struct PlainForm<1, std::uint8_t>;
extern template struct PlainForm<3, std::uint8_t>;
extern template struct PlainForm<1, std::uint16_t>;
extern template struct PlainForm<3, std::uint16_t>;
extern template struct PlainForm<1, float>;
extern template struct PlainForm<3, float>;

}  // namespace inslice
