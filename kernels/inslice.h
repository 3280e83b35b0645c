// The per-pixel loops of the in-slice pass: the x step filters band rows
// from the input blocks into the x blocks, the y step filters the x blocks
// into the xy blocks, or both steps run at once. Each call is one parallel
// loop over rows.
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

// Both steps at once for band rows yLo <= y < yHi: writes those xy block
// rows from the input blocks, with the bytes of filterX over the x rows they
// read followed by filterY. The x rows go straight into each thread's float
// rows, not into the x blocks (which only the plain path writes), and are
// kept there from call to call under `rowsKey`: calls with the same key must
// have the same geometry and inputs, as the tile rows of one band column do.
// Each band column takes a fresh key from newBandColumnKey().
unsigned long long newBandColumnKey();
void filterXYGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3], unsigned long long rowsKey);
void filterXYColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                   std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3],
                   unsigned long long rowsKey);

// The plain per-pixel forms of the steps: every tap of every pixel in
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
// Both steps with every x sample formed on the spot for each y tap: the
// form a thread takes when it cannot get its float rows. Writes only the xy
// rows; the key is not used.
void filterXYDirectGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                        std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3],
                        unsigned long long rowsKey);
void filterXYDirectColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                         std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3],
                         unsigned long long rowsKey);
}  // namespace reference
