// The plain per-pixel forms of the in-slice steps, for tests and benchmarks:
// every tap of every pixel in ascending order, one pixel at a time. The
// loops of kernels/inslice.h give the same bytes faster; these are the
// yardstick they are compared with, under the same names and arguments.
#pragma once

#include <cstdint>

#include "kernels/inslice.h"
#include "kernels/inslice_rows.h"

namespace reference {

// The plain steps are the tool's own fallback forms (8-bit here; 16-bit as
// inslice::PlainForm<Channels, std::uint16_t>).
inline constexpr auto& filterXGray = inslice::PlainForm<1>::xRows;
inline constexpr auto& filterXColor = inslice::PlainForm<3>::xRows;
inline constexpr auto& filterYGray = inslice::PlainForm<1>::yRows;
inline constexpr auto& filterYColor = inslice::PlainForm<3>::yRows;

// Both steps with every x sample formed on the spot for each y tap: the
// form a call takes when its scratch cannot get its float rows. Writes only
// the xy rows.
template <int Channels, typename Sample = std::uint8_t>
void filterXYDirect(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks,
                    Sample* const* xBlocks, Sample* const* const inputColumns[3]);
inline constexpr auto& filterXYDirectGray = filterXYDirect<1>;
inline constexpr auto& filterXYDirectColor = filterXYDirect<3>;

}  // namespace reference
