// The row loops of the in-slice steps: the fast forms, which run many pixels
// of a row side by side through the tap sums of inslice_sums.h, falling back
// on the plain forms (inslice_direct.cpp) where they do not apply.
// Every result is a ratio of single-precision sums taken tap by tap in
// ascending order, rounded half up and clamped to the sample type's range;
// the fast forms keep that order per pixel, for 8-bit and 16-bit samples
// alike.
//
// A pixel whose taps all lie inside the slice uses every weight, so its
// weight sum is the sum of all weights, formed once in the same ascending
// order. Such pixels are computed many at a time: sample i takes tap `tap`
// from position i of a float row (for the x step a float copy of the source
// row shifted by `tap` pixels, for the y step a float copy of source row
// y - r + tap), taps in ascending order for every sample, so each sample
// sees exactly the plain sequence of products and sums. Each sample row is
// converted to float once. A row near the top or bottom of the slice takes
// only the taps inside the slice, the same ones for all its pixels; pixels
// near the left or right border read zeros beyond the slice and divide by
// weight sums of their own.
#include "kernels/inslice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "kernels/inslice_rows.h"
#include "kernels/inslice_sums.h"

namespace inslice {

namespace {

// True when every weight is finite and non-negative, the centre weight and
// so every pixel's weight sum positive (the taps inside the slice always
// include the centre): no pixel divides 0 by 0, which the fast forms'
// shortcuts would not give as the plain forms do (a chunk of float zeros is
// +0 where 0 / 0 is NaN). Then `weightSum` is the sum in ascending order, as
// a pixel with all its taps inside the slice forms it.
bool fastPathApplies(const BandGeometry& geometry, float& weightSum)
{
    if (!(geometry.weights[geometry.radius] > 0.0f))
        return false;
    float sum = 0.0f;
    for (int tap = 0; tap <= 2 * geometry.radius; ++tap) {
        const float weight = geometry.weights[tap];
        if (!(weight >= 0.0f) || !std::isfinite(weight))
            return false;
        sum += weight;
    }
    weightSum = sum;
    return sum > 0.0f && std::isfinite(sum);
}

}  // namespace

// The float rows of one scratch (InSliceScratch): the x step uses one row,
// the y step 2r+1 of them as a ring of converted source rows, and both steps
// at once the ring and one x step row after it. Each ring row is labelled
// with the band column that filled it and its band row: a row is reused only
// within the same band column.
struct Rows {
    struct Label {
        unsigned long long bandColumn = 0;  // 0: no row
        int row = 0;
    };

    // The band column the calls filter now; labels of earlier ones are stale.
    unsigned long long bandColumn = 1;

    // The rows, from the first 64-byte boundary of their storage: with
    // strides of whole cache lines (paddedStride) every y step tap row starts
    // on one, and no vector load of a y step tap crosses two lines.
    std::unique_ptr<float[]> storage;
    float* floats = nullptr;
    std::size_t capacity = 0;
    std::unique_ptr<const float*[]> taps;  // two sets of 2r+1: y step taps, then x step taps
    std::unique_ptr<Label[]> held;          // the row each ring slot holds
    int tapCapacity = 0;
    // The zero-chunk masks: one per row, and one more for the taps of the
    // current destination row.
    std::unique_ptr<std::uint64_t[]> zeroChunks;
    std::size_t zeroChunkCapacity = 0;
    // The vector form of every call that uses these rows.
    VectorForm form = machineVectorForm();

    // The row stride at which the labelled rows were filled. Slot positions
    // depend on the stride, so a row filled at another one (an edge tile
    // column's narrower rows) may overlap slots whose labels it leaves: a
    // change of stride forgets every label, and so does a use of the rows
    // for anything but the ring.
    std::size_t labelledStride = 0;

    void forgetRows() { std::fill(held.get(), held.get() + tapCapacity, Label{}); }
    void useRingStride(std::size_t stride)
    {
        if (stride != labelledStride)
            forgetRows();
        labelledStride = stride;
    }

    // Room for `rows` rows of `length` floats and `tapCount` taps; false
    // when it cannot be obtained.
    bool reserve(int rows, std::size_t length, int tapCount)
    {
        // New rows or masks hold nothing: their labels go too.
        bool fresh = false;
        const std::size_t needed = length * static_cast<std::size_t>(rows);
        if (needed > capacity) {
            storage.reset(new (std::nothrow) float[needed + floatsPerLine - 1]);
            floats = storage.get();
            if (floats)
                while (reinterpret_cast<std::uintptr_t>(floats) % (floatsPerLine * sizeof(float)) != 0)
                    ++floats;
            capacity = floats ? needed : 0;
            fresh = true;
        }
        const std::size_t masksNeeded = zeroChunkWords(length) * static_cast<std::size_t>(rows + 1);
        if (masksNeeded > zeroChunkCapacity) {
            zeroChunks.reset(new (std::nothrow) std::uint64_t[masksNeeded]);
            zeroChunkCapacity = zeroChunks ? masksNeeded : 0;
            fresh = true;
        }
        if (tapCount > tapCapacity) {
            taps.reset(new (std::nothrow) const float*[2 * static_cast<std::size_t>(tapCount)]);
            held.reset(new (std::nothrow) Label[static_cast<std::size_t>(tapCount)]);
            tapCapacity = taps && held ? tapCount : 0;
        } else if (fresh) {
            std::fill(held.get(), held.get() + tapCapacity, Label{});
        }
        return capacity >= needed && tapCapacity >= tapCount && zeroChunkCapacity >= masksNeeded;
    }

    float* row(int slot, std::size_t length) { return floats + length * static_cast<std::size_t>(slot); }
    std::uint64_t* mask(int slot, std::size_t length)
    {
        return zeroChunks.get() + zeroChunkWords(length) * static_cast<std::size_t>(slot);
    }

    static constexpr std::size_t floatsPerLine = 16;

    // The stride of ring rows of `length` floats: whole cache lines.
    static std::size_t paddedStride(std::size_t length)
    {
        return (length + floatsPerLine - 1) / floatsPerLine * floatsPerLine;
    }

    // Words of one zero-chunk mask for a row of `length` samples.
    static std::size_t zeroChunkWords(std::size_t length)
    {
        return length / samplesPerChunk / chunksPerWord + 1;
    }
};

namespace {

// Weight sums of the `width` pixels of a destination row, one per sample:
// the weights of the taps inside the slice, in ascending order (for a pixel
// with all of them inside, the sum of all weights).
template <int Channels>
std::vector<float> sampleWeightSumsOfRow(const BandGeometry& geometry, int width)
{
    std::vector<float> sums;
    for (int x = 0; x < width; ++x) {
        float sum = 0.0f;
        for (int tap = 0; tap <= 2 * geometry.radius; ++tap) {
            const int sliceX = geometry.xOffset + x - geometry.radius + tap;
            if (sliceX >= 0 && sliceX < geometry.sliceWidth)
                sum += geometry.weights[tap];
        }
        sums.insert(sums.end(), Channels, sum);
    }
    return sums;
}

// What every row of an x step loop shares. A row with border pixels, whose
// taps reach beyond the slice, divides each sample by its own weight sum.
template <int Channels>
struct XRowPlan {
    int tapCount = 0, width = 0;
    float weightSum = 0.0f;
    std::vector<float> sampleWeightSums;  // one per sample of a row with border pixels, else none
    // Pixels -r .. width+r-1 of the row; those beyond the slice are zeros.
    int lineBegin = 0, lineEnd = 0;
    std::size_t lineLength = 0;
    VectorForm form = VectorForm::portable;  // of every row of the call

    // False when the row loop must take the plain path.
    bool plan(const BandGeometry& geometry, VectorForm vectorForm)
    {
        const int r = geometry.radius;
        tapCount = 2 * r + 1;
        width = pixelsInSlice(geometry);
        // Pixels first <= x < last have every tap inside the slice.
        const int first = std::max(0, r - geometry.xOffset);
        const int last = std::min(width, geometry.sliceWidth - geometry.xOffset - r);
        if (last <= first || !fastPathApplies(geometry, weightSum))
            return false;
        if (first > 0 || last < width)
            sampleWeightSums = sampleWeightSumsOfRow<Channels>(geometry, width);
        lineBegin = std::max(-r, -geometry.xOffset);
        lineEnd = std::min(width + r, geometry.sliceWidth - geometry.xOffset);
        lineLength = static_cast<std::size_t>(width + 2 * r) * Channels;
        form = vectorForm;
        return true;
    }
};

// One x step row: the source row, converted once and taken from the input
// block columns it lies in, goes into `line` (lineLength floats), and its
// filtered samples into `destination` (width x Channels), as samples or as
// the floats they convert to.
template <int Channels, typename Sample, typename Destination>
void filterXRowFast(const BandGeometry& geometry, const XRowPlan<Channels>& plan, const XSourceRows<Sample>& sources,
                    float* line, const float** taps, Destination* destination)
{
    const int r = geometry.radius, blockWidth = geometry.blockWidth;
    std::fill(line, line + static_cast<std::ptrdiff_t>(plan.lineBegin + r) * Channels, 0.0f);
    std::fill(line + static_cast<std::ptrdiff_t>(plan.lineEnd + r) * Channels, line + plan.lineLength, 0.0f);
    float* target = line + static_cast<std::ptrdiff_t>(plan.lineBegin + r) * Channels;
    for (int position = plan.lineBegin; position < plan.lineEnd;) {
        const int column = (position + blockWidth) / blockWidth;
        const int segmentEnd = std::min(plan.lineEnd, column * blockWidth);
        const int count = (segmentEnd - position) * Channels;
        convertSamples(plan.form,
                       sources.rows[column] + static_cast<std::ptrdiff_t>(position - (column - 1) * blockWidth) *
                                                  Channels,
                       count, target);
        target += count;
        position = segmentEnd;
    }
    // Tap `tap` of pixel x is line pixel x + tap.
    for (int tap = 0; tap < plan.tapCount; ++tap)
        taps[tap] = line + static_cast<std::ptrdiff_t>(tap) * Channels;
    const Divisors divisors{plan.weightSum, plan.sampleWeightSums.empty() ? nullptr : plan.sampleWeightSums.data()};
    filterTapSamples<Sample>(plan.form, taps, geometry.weights, plan.tapCount, ZeroChunkTest{Channels, nullptr},
                             divisors, plan.width * Channels, destination);
}

// Asks for the few samples that a coming x row takes from the blocks left
// and right of its own. The row's own samples stream in, but these short
// pieces, one a row in each neighbour, missed the caches: in the colour
// pass they were half of the conversion's time. At the slice's borders the
// neighbour rows are not read, and asking for them costs next to nothing.
template <int Channels, typename Sample>
void prefetchNeighbourSegments(const BandGeometry& geometry, XSourceRows<Sample> sources)
{
    const std::ptrdiff_t segment = static_cast<std::ptrdiff_t>(geometry.radius) * Channels;
    const Sample* left = sources.rows[0] + static_cast<std::ptrdiff_t>(geometry.blockWidth) * Channels - segment;
    __builtin_prefetch(left);
    __builtin_prefetch(left + segment - 1);
    __builtin_prefetch(sources.rows[2]);
    __builtin_prefetch(sources.rows[2] + segment - 1);
}

// The taps of y step row y that lie inside the slice, firstTap .. lastTap,
// the same for all its pixels, and their weight sum, formed in ascending
// order as the plain loop forms it.
struct YRowTaps {
    int firstTap, lastTap;
    float weightSum;
};

YRowTaps yRowTaps(int y, const BandGeometry& geometry, float allWeightsSum)
{
    const int r = geometry.radius;
    const int sliceY = geometry.yOffset + y;
    YRowTaps taps{std::max(0, r - sliceY), std::min(2 * r, geometry.sliceHeight - 1 - sliceY + r), allWeightsSum};
    if (taps.firstTap > 0 || taps.lastTap < 2 * r) {
        taps.weightSum = 0.0f;
        for (int tap = taps.firstTap; tap <= taps.lastTap; ++tap)
            taps.weightSum += geometry.weights[tap];
    }
    return taps;
}

// The y step row y from the ring of float source rows: source row `row` is
// kept in ring slot row mod (2r+1), with the mask of its all-zero chunks, so
// that going down one row brings in only the one new source row.
// `fillRow(row, floats, mask)` fills a slot that does not hold `row` for the
// scratch's band column. A chunk is 0 in every tap row when it is in all of
// their masks.
template <typename Sample, typename FillRow>
void filterYRowFromRing(VectorForm form, int y, const BandGeometry& geometry, Rows& space, std::size_t rowStride,
                        int rowSamples, float allWeightsSum, Sample* destination, FillRow fillRow)
{
    const int r = geometry.radius;
    const int tapCount = 2 * r + 1;
    const YRowTaps rowTaps = yRowTaps(y, geometry, allWeightsSum);
    const float** taps = space.taps.get();
    space.useRingStride(rowStride);
    // The masks of the ring slots follow each other at the stride's size;
    // only the words of the row's samples are filled and read.
    const std::size_t maskWords = Rows::zeroChunkWords(static_cast<std::size_t>(rowSamples));
    std::uint64_t* const tapsZero = space.mask(tapCount, rowStride);
    std::fill(tapsZero, tapsZero + maskWords, ~std::uint64_t(0));
    // The slots of consecutive rows follow each other round the ring; one
    // division finds the first.
    int slot = (((y - r + rowTaps.firstTap) % tapCount) + tapCount) % tapCount;
    for (int tap = rowTaps.firstTap; tap <= rowTaps.lastTap; ++tap, slot = slot + 1 == tapCount ? 0 : slot + 1) {
        const int sourceRow = y - r + tap;
        float* row = space.row(slot, rowStride);
        std::uint64_t* rowZero = space.mask(slot, rowStride);
        Rows::Label& label = space.held[slot];
        if (label.bandColumn != space.bandColumn || label.row != sourceRow) {
            fillRow(sourceRow, row, rowZero);
            label = {space.bandColumn, sourceRow};
        }
        taps[tap] = row;
        for (std::size_t word = 0; word < maskWords; ++word)
            tapsZero[word] &= rowZero[word];
    }
    filterTapSamples<Sample>(form, taps + rowTaps.firstTap, geometry.weights + rowTaps.firstTap,
                             rowTaps.lastTap - rowTaps.firstTap + 1, ZeroChunkTest{0, tapsZero},
                             Divisors{rowTaps.weightSum, nullptr}, rowSamples, destination);
}


template <int Channels, typename Sample>
void filterXFast(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xBlocks,
                 Sample* const* const inputColumns[3], Rows& space)
{
    if (yBegin >= yEnd)
        return;
    XRowPlan<Channels> plan;
    if (!plan.plan(geometry, space.form) || !space.reserve(1, plan.lineLength, plan.tapCount)) {
        PlainForm<Channels, Sample>::xRows(yBegin, yEnd, geometry, xBlocks, inputColumns);
        return;
    }
    for (int y = yBegin; y < yEnd; ++y) {
        const XSourceRows<Sample> sources = xSourceRows<Channels>(y, geometry, xBlocks, inputColumns);
        filterXRowFast<Channels>(geometry, plan, sources, space.floats, space.taps.get(), sources.destination);
    }
    // The line took the place of ring rows.
    space.forgetRows();
}

template <int Channels, typename Sample>
void filterYFast(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
                 Rows& space)
{
    if (yBegin >= yEnd)
        return;
    const int tapCount = 2 * geometry.radius + 1;
    const int width = pixelsInSlice(geometry);
    const std::size_t rowStride = Rows::paddedStride(static_cast<std::size_t>(width > 0 ? width : 0) * Channels);
    float weightSum = 0.0f;
    if (width <= 0 || !fastPathApplies(geometry, weightSum) || !space.reserve(tapCount, rowStride, tapCount)) {
        PlainForm<Channels, Sample>::yRows(yBegin, yEnd, geometry, xyBlocks, xBlocks);
        return;
    }
    const VectorForm form = space.form;
    // The x blocks' rows are this call's alone: none kept before is taken.
    ++space.bandColumn;
    for (int y = yBegin; y < yEnd; ++y)
        filterYRowFromRing(form, y, geometry, space, rowStride, width * Channels, weightSum,
                           yDestinationRow<Channels>(y, geometry, xyBlocks),
                           [&](int row, float* floats, std::uint64_t* rowZero) {
                               const Sample* source = bandRow<Channels>(xBlocks, row, geometry);
                               convertSamples(form, source, width * Channels, floats);
                               findZeroChunksOfSamples(source, width * Channels, rowZero);
                           });
}

// Both steps at once: each x step row goes straight into the y step's ring
// as floats, never through an x block. The samples are those of the x step
// into the x blocks followed by the y step, since a rounded x sample stored
// as a float is exactly the float the y step converts that sample to (every
// 16-bit value is a float exactly, and a float sample is its own float).
template <int Channels, typename Sample>
void filterXYFast(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
                  Sample* const* const inputColumns[3], Rows& space)
{
    if (yBegin >= yEnd)
        return;
    XRowPlan<Channels> plan;
    if (!plan.plan(geometry, space.form)) {
        // The x rows these y rows read, into the x blocks, then the y rows.
        const int r = geometry.radius;
        PlainForm<Channels, Sample>::xRows(std::max(yBegin - r, -geometry.yOffset),
                                           std::min(yEnd + r, geometry.sliceHeight - geometry.yOffset), geometry,
                                           xBlocks, inputColumns);
        PlainForm<Channels, Sample>::yRows(yBegin, yEnd, geometry, xyBlocks, xBlocks);
        return;
    }
    // The ring, then the x step's line; without them every x sample is
    // formed on the spot.
    const std::size_t rowStride = Rows::paddedStride(plan.lineLength);
    if (!space.reserve(plan.tapCount + 1, rowStride, plan.tapCount)) {
        for (int y = yBegin; y < yEnd; ++y)
            PlainForm<Channels, Sample>::xyPixels(y, geometry, xBlocks, inputColumns,
                                                  yDestinationRow<Channels>(y, geometry, xyBlocks), plan.width);
        return;
    }
    const int tapCount = plan.tapCount;
    const int rowSamples = plan.width * Channels;
    float* line = space.row(tapCount, rowStride);
    const float** lineTaps = space.taps.get() + tapCount;
    for (int y = yBegin; y < yEnd; ++y)
        filterYRowFromRing(
            plan.form, y, geometry, space, rowStride, rowSamples, plan.weightSum,
            yDestinationRow<Channels>(y, geometry, xyBlocks), [&](int row, float* floats, std::uint64_t* rowZero) {
                filterXRowFast<Channels>(geometry, plan, xSourceRows<Channels>(row, geometry, xBlocks, inputColumns),
                                         line, lineTaps, floats);
                const int coming = row + 2;
                if (coming < yEnd + geometry.radius && coming < geometry.sliceHeight - geometry.yOffset)
                    prefetchNeighbourSegments<Channels>(
                        geometry, xSourceRows<Channels>(coming, geometry, xBlocks, inputColumns));
                findZeroChunksOfFloats(plan.form, floats, rowSamples, rowZero);
            });
}

}  // namespace

}  // namespace inslice

namespace {

// The form a named one runs as, or none (false) on a machine or build
// without it.
bool vectorFormOf(InSliceForm form, inslice::VectorForm& vectorForm)
{
    switch (form) {
    case InSliceForm::machine: vectorForm = inslice::machineVectorForm(); return true;
    case InSliceForm::portable: vectorForm = inslice::VectorForm::portable; return true;
    case InSliceForm::avx2:
#ifdef TILESMOOTH_AVX2_FORMS
        vectorForm = inslice::VectorForm::registers;
        return machineHasAvx2();
#else
        return false;
#endif
    case InSliceForm::avx512:
#ifdef TILESMOOTH_AVX512_FORMS
        vectorForm = inslice::VectorForm::wideRegisters;
        return machineHasAvx512();
#else
        return false;
#endif
    }
    return false;
}

}  // namespace

bool inSliceFormAvailable(InSliceForm form)
{
    inslice::VectorForm vectorForm;
    return vectorFormOf(form, vectorForm);
}

const char* inSliceFormName(InSliceForm form)
{
    switch (form) {
    case InSliceForm::machine: return "machine";
    case InSliceForm::portable: return "portable";
    case InSliceForm::avx2: return "AVX2";
    case InSliceForm::avx512: return "AVX-512";
    }
    return "";
}

InSliceScratch::InSliceScratch(InSliceForm form) : held(std::make_unique<inslice::Rows>())
{
    inslice::VectorForm vectorForm;
    if (vectorFormOf(form, vectorForm))
        held->form = vectorForm;
}
InSliceScratch::~InSliceScratch() = default;
InSliceScratch::InSliceScratch(InSliceScratch&&) noexcept = default;
InSliceScratch& InSliceScratch::operator=(InSliceScratch&&) noexcept = default;

void InSliceScratch::startBandColumn() { ++held->bandColumn; }

template <int Channels, typename Sample>
void filterX(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xBlocks,
             Sample* const* const inputColumns[3], InSliceScratch& scratch)
{
    inslice::filterXFast<Channels>(yBegin, yEnd, geometry, xBlocks, inputColumns, scratch.rows());
}

template <int Channels, typename Sample>
void filterY(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
             InSliceScratch& scratch)
{
    inslice::filterYFast<Channels>(yBegin, yEnd, geometry, xyBlocks, xBlocks, scratch.rows());
}

template <int Channels, typename Sample>
void filterXY(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
              Sample* const* const inputColumns[3], InSliceScratch& scratch)
{
    inslice::filterXYFast<Channels>(yBegin, yEnd, geometry, xyBlocks, xBlocks, inputColumns, scratch.rows());
}

template void filterX<1, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*,
                                       std::uint8_t* const* const[3], InSliceScratch&);
template void filterX<3, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*,
                                       std::uint8_t* const* const[3], InSliceScratch&);
template void filterX<1, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*,
                                        std::uint16_t* const* const[3], InSliceScratch&);
template void filterX<3, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*,
                                        std::uint16_t* const* const[3], InSliceScratch&);
template void filterY<1, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const*,
                                       InSliceScratch&);
template void filterY<3, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const*,
                                       InSliceScratch&);
template void filterY<1, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*, std::uint16_t* const*,
                                        InSliceScratch&);
template void filterY<3, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*, std::uint16_t* const*,
                                        InSliceScratch&);
template void filterXY<1, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const*,
                                        std::uint8_t* const* const[3], InSliceScratch&);
template void filterXY<3, std::uint8_t>(int, int, const BandGeometry&, std::uint8_t* const*, std::uint8_t* const*,
                                        std::uint8_t* const* const[3], InSliceScratch&);
template void filterXY<1, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*, std::uint16_t* const*,
                                         std::uint16_t* const* const[3], InSliceScratch&);
template void filterXY<3, std::uint16_t>(int, int, const BandGeometry&, std::uint16_t* const*, std::uint16_t* const*,
                                         std::uint16_t* const* const[3], InSliceScratch&);
template void filterX<1, float>(int, int, const BandGeometry&, float* const*, float* const* const[3], InSliceScratch&);
template void filterX<3, float>(int, int, const BandGeometry&, float* const*, float* const* const[3], InSliceScratch&);
template void filterY<1, float>(int, int, const BandGeometry&, float* const*, float* const*, InSliceScratch&);
template void filterY<3, float>(int, int, const BandGeometry&, float* const*, float* const*, InSliceScratch&);
template void filterXY<1, float>(int, int, const BandGeometry&, float* const*, float* const*, float* const* const[3],
                                 InSliceScratch&);
template void filterXY<3, float>(int, int, const BandGeometry&, float* const*, float* const*, float* const* const[3],
                                 InSliceScratch&);
