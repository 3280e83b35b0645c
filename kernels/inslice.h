// The row loops of the in-slice pass: the x step filters band rows from the
// input blocks into the x blocks, the y step filters the x blocks into the
// xy blocks, or both steps run at once. Every call runs on the calling
// thread; callers may run calls side by side on threads of their own, each
// with its own destination rows and its own scratch. Samples are 8-bit
// (std::uint8_t), 16-bit (std::uint16_t) or 32-bit float; all go through the
// same float operations in the same order and differ only in the rounding
// (kernels/rounding.h): its clamp, or for floats none at all, between the
// steps too.
#pragma once

#include <cstdint>
#include <memory>

// Everything the row loops of one band and tile column read.
// Blocks are blockWidth x blockHeight pixels of `Channels` samples,
// row-major, and a band is bandRows tile rows:
//   inputColumns[c][e]: the input blocks of the tile column left of the
//                       band column (c = 0), of its own (1) and of the one
//                       right of it (2); entry e holds tile row
//                       band * bandRows - 1 + e (bandRows + 2 entries);
//   xBlocks[e]:         bandRows + 2 x blocks, numbered like the input entries;
//   xyBlocks[k]:        bandRows xy blocks, entry k holding tile row
//                       band * bandRows + k.
// Rows are band-relative: band row y is slice row yOffset + y.
struct BandGeometry {
    int blockWidth = 0, blockHeight = 0;  // pixels
    int sliceWidth = 0, sliceHeight = 0;  // pixels
    int xOffset = 0;                      // slice column of the tile column's first pixel
    int yOffset = 0;                      // slice row of the band's first row
    const float* weights = nullptr;       // 2r+1 weights, offset i at i + r
    int radius = 0;
};

namespace inslice {
struct Rows;
}

// The vector form of the fast row loops: the machine's widest (AVX-512,
// AVX2 or the portable vectors), which the passes take, or one named form,
// for tests and benchmarks that compare the forms on one machine. All give
// the same bytes. A named form the machine (or the build) lacks is not
// available, and a scratch made for it runs the machine's form.
enum class InSliceForm { machine, portable, avx2, avx512 };
bool inSliceFormAvailable(InSliceForm form);
const char* inSliceFormName(InSliceForm form);

// The float rows of one worker's in-slice filter: made once per worker at
// the start of a pass, handed to every call the worker makes, and never to
// two calls at once. The rows that both steps at once (filterXY) fill for a
// band column are kept from one call to the next, for the column's next tile
// row: startBandColumn() begins a band column, and calls of another one
// (another geometry, other inputs) never take rows kept for an earlier one.
// A call allocates only when it meets rows longer than any before.
class InSliceScratch {
public:
    explicit InSliceScratch(InSliceForm form = InSliceForm::machine);
    ~InSliceScratch();
    InSliceScratch(InSliceScratch&&) noexcept;
    InSliceScratch& operator=(InSliceScratch&&) noexcept;
    InSliceScratch(const InSliceScratch&) = delete;
    InSliceScratch& operator=(const InSliceScratch&) = delete;

    // The calls that follow filter a new band column.
    void startBandColumn();

    // The rows themselves, for the kernels.
    inslice::Rows& rows() { return *held; }

private:
    std::unique_ptr<inslice::Rows> held;
};

// Each loop exists for gray (1 sample a pixel) and colour (3 interleaved
// samples) and for 8-bit and 16-bit samples: filterXGray is filterX<1>,
// filterXColor filterX<3> (both 8-bit), filterX<3, std::uint16_t> the 16-bit
// colour form, and so on. Each call chooses its form once, at its start: the
// fast form where the weights allow it and the scratch rows can be had, with
// the scratch's vector form (the machine's widest registers unless the
// scratch names another); else the plain form.

// The two steps one at a time. The pass runs both at once (filterXY below);
// tests and benchmarks compare these with the plain forms step by step.

// Writes x block rows for band rows yBegin <= y < yEnd.
template <int Channels, typename Sample = std::uint8_t>
void filterX(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xBlocks,
             Sample* const* const inputColumns[3], InSliceScratch& scratch);
inline constexpr auto& filterXGray = filterX<1>;
inline constexpr auto& filterXColor = filterX<3>;

// Writes xy block rows for band rows yBegin <= y < yEnd.
template <int Channels, typename Sample = std::uint8_t>
void filterY(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
             InSliceScratch& scratch);
inline constexpr auto& filterYGray = filterY<1>;
inline constexpr auto& filterYColor = filterY<3>;

// Both steps at once for band rows yBegin <= y < yEnd: writes those xy block
// rows from the input blocks, with the samples of filterX over the x rows they
// read followed by filterY. The x rows go straight into the scratch's float
// rows, not into the x blocks (which only the plain path writes), and are
// kept there for the next call of the same band column (see InSliceScratch).
template <int Channels, typename Sample = std::uint8_t>
void filterXY(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
              Sample* const* const inputColumns[3], InSliceScratch& scratch);
inline constexpr auto& filterXYGray = filterXY<1>;
inline constexpr auto& filterXYColor = filterXY<3>;
