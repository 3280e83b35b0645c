// The per-pixel loops of the in-slice pass: the x step filters band rows
// from the input blocks into the x blocks, the y step filters the x blocks
// into the xy blocks. Each call is one parallel loop over rows.
#pragma once

#include <cstdint>

// Everything the row loops of one band and tile column read.
// Blocks are bW x bH pixels of `channels` samples, row-major.
//   inputColumns[c][e]: input block column c (tile columns j-1, j, j+1),
//                       entry e holds tile row t*N - 1 + e (N+2 entries);
//   xBlocks[e]:         N+2 x blocks, numbered like the input entries;
//   xyBlocks[k]:        N xy blocks, entry k is tile row t*N + k.
// Rows are band-relative: band row y is slice row yOff + y.
struct BandGeometry {
    int bW = 0, bH = 0;   // block size
    int W = 0, H = 0;     // slice size in pixels
    int xOff = 0;         // first pixel column of the tile column
    int yOff = 0;         // first pixel row of the band
    const float* weights = nullptr;  // 2r+1 weights, offset i at i + r
    int radius = 0;
};

// Writes x block rows for band rows yLo <= y < yHi.
void filterXGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                 std::uint8_t* const* const inputColumns[3]);
void filterXColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                  std::uint8_t* const* const inputColumns[3]);

// Writes xy block rows for band rows yLo <= y < yHi.
void filterYGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                 std::uint8_t* const* xBlocks);
void filterYColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks);

// The plain per-pixel form of the four steps: every tap of every pixel in
// the order above, one pixel at a time. The functions above give the same
// bytes faster (vectorised across the pixels of a row); these stay as the
// yardstick that tests and benchmarks compare them with.
namespace reference {
void filterXGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                 std::uint8_t* const* const inputColumns[3]);
void filterXColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                  std::uint8_t* const* const inputColumns[3]);
void filterYGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                 std::uint8_t* const* xBlocks);
void filterYColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks);
}  // namespace reference
