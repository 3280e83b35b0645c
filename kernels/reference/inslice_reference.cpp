// Both in-slice steps through the plain form, row by row, with every x
// sample formed on the spot.
#include "kernels/reference/inslice_reference.h"

namespace reference {

// The slice width is the same for every row, so it is worked out once before the loop. Each row's
// destination is looked up from its band row y, and xBlocks is only handed on to xyPixels. The
// range is half-open: rows 0 to 8 and then 8 to 16 meet without repeating row 8, and yBegin >=
// yEnd writes nothing.
template <int Channels, typename Sample>
void filterXYDirect(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks,
                    Sample* const* xBlocks, Sample* const* const inputColumns[3])
{
    const int width = inslice::pixelsInSlice(geometry);
    for (int y = yBegin; y < yEnd; ++y)
        inslice::PlainForm<Channels, Sample>::xyPixels(y, geometry, xBlocks, inputColumns,
                                                       inslice::yDestinationRow<Channels>(y, geometry, xyBlocks),
                                                       width);
}

// The template's body is visible only in this source file, so callers elsewhere can link just the
// combinations instantiated here: 1 or 3 channels, 8-bit or 16-bit. Another sample type needs its
// own line.
template void filterXYDirect<1, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*,
                                              std::uint8_t* const*, std::uint8_t* const* const[3]);
template void filterXYDirect<3, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*,
                                              std::uint8_t* const*, std::uint8_t* const* const[3]);
template void filterXYDirect<1, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*,
                                               std::uint16_t* const*, std::uint16_t* const* const[3]);
template void filterXYDirect<3, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*,
                                               std::uint16_t* const*, std::uint16_t* const* const[3]);

}  // namespace reference
