// The plain forms of the in-slice steps: every result a ratio of
// single-precision sums taken tap by tap in ascending order over the taps
// inside the slice, divided by their weights' sum, rounded half up and
// clamped to the sample type's range.
#include <cstddef>
#include <cstdint>

#include "kernels/inslice_rows.h"
#include "kernels/rounding.h"

namespace inslice {

namespace {

// The samples of one pixel from its taps along one direction: tap position
// p of the pixel at `centre` lies at offset + p in a slice `extent` pixels
// long. Taps outside the slice are skipped and the sum is divided by the
// weights actually used. sampleAt(p, room) gives the samples of the tap at
// p, where they lie or formed in `room`.
template <int Channels, typename Sample, typename SampleAt>
void plainTapSum(const BandGeometry& geometry, int centre, int offset, int extent, SampleAt sampleAt,
                 Sample* samples)
{
    const int r = geometry.radius;
    float accumulators[Channels] = {};
    float weightSum = 0.0f;
    for (int position = centre - r; position <= centre + r; ++position) {
        if (offset + position < 0 || offset + position >= extent)
            continue;
        const float weight = geometry.weights[position - centre + r];
        weightSum += weight;
        Sample room[Channels];
        const Sample* sample = sampleAt(position, room);
        for (int channel = 0; channel < Channels; ++channel)
            accumulators[channel] += static_cast<float>(sample[channel]) * weight;
    }
    for (int channel = 0; channel < Channels; ++channel)
        samples[channel] = roundToSample<Sample>(accumulators[channel] / weightSum);
}

// The samples of pixel x of one x step row.
template <int Channels, typename Sample>
void filterXPixelPlain(const BandGeometry& geometry, const XSourceRows<Sample>& sources, int x, Sample* samples)
{
    const int blockWidth = geometry.blockWidth;
    plainTapSum<Channels>(geometry, x, geometry.xOffset, geometry.sliceWidth, [&](int position, Sample*) {
        const int column = (position + blockWidth) / blockWidth;
        return sources.rows[column] + static_cast<std::ptrdiff_t>(position - (column - 1) * blockWidth) * Channels;
    }, samples);
}

// Pixels xBegin <= x < xEnd of y step row y. xSamples(row, x, room) gives
// the x step samples of pixel x in band row `row`, in the x block or formed
// in `room`.
template <int Channels, typename Sample, typename XSamples>
void filterYPixels(int y, const BandGeometry& geometry, XSamples xSamples, Sample* destination, int xBegin,
                   int xEnd)
{
    for (int x = xBegin; x < xEnd; ++x)
        plainTapSum<Channels>(geometry, y, geometry.yOffset, geometry.sliceHeight,
                              [&](int row, Sample* room) { return xSamples(row, x, room); },
                              destination + static_cast<std::ptrdiff_t>(x) * Channels);
}

}  // namespace

template <int Channels, typename Sample>
void PlainForm<Channels, Sample>::xPixels(const BandGeometry& geometry, const Sources& sources, int xBegin, int xEnd)
{
    for (int x = xBegin; x < xEnd; ++x)
        filterXPixelPlain<Channels>(geometry, sources, x,
                                    sources.destination + static_cast<std::ptrdiff_t>(x) * Channels);
}

template <int Channels, typename Sample>
void PlainForm<Channels, Sample>::yPixels(int y, const BandGeometry& geometry, Sample* const* xBlocks,
                                          Sample* destination, int xBegin, int xEnd)
{
    // The x step samples as the x blocks hold them.
    const auto xBlockSamples = [&geometry, xBlocks](int row, int x, Sample*) -> const Sample* {
        return bandRow<Channels>(xBlocks, row, geometry) + static_cast<std::ptrdiff_t>(x) * Channels;
    };
    filterYPixels<Channels>(y, geometry, xBlockSamples, destination, xBegin, xEnd);
}

template <int Channels, typename Sample>
void PlainForm<Channels, Sample>::xyPixels(int y, const BandGeometry& geometry, Sample* const* xBlocks,
                                           Sample* const* const inputColumns[3], Sample* destination, int width)
{
    const auto formedSamples = [&](int row, int x, Sample* room) -> const Sample* {
        filterXPixelPlain<Channels>(geometry, xSourceRows<Channels>(row, geometry, xBlocks, inputColumns), x, room);
        return room;
    };
    filterYPixels<Channels>(y, geometry, formedSamples, destination, 0, width);
}

template <int Channels, typename Sample>
void PlainForm<Channels, Sample>::xRows(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xBlocks,
                                        Sample* const* const inputColumns[3])
{
    const int width = pixelsInSlice(geometry);
    for (int y = yBegin; y < yEnd; ++y)
        xPixels(geometry, xSourceRows<Channels>(y, geometry, xBlocks, inputColumns), 0, width);
}

template <int Channels, typename Sample>
void PlainForm<Channels, Sample>::yRows(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks,
                                        Sample* const* xBlocks)
{
    const int width = pixelsInSlice(geometry);
    for (int y = yBegin; y < yEnd; ++y)
        yPixels(y, geometry, xBlocks, yDestinationRow<Channels>(y, geometry, xyBlocks), 0, width);
}

template struct PlainForm<1, std::uint8_t>;
template struct PlainForm<3, std::uint8_t>;
template struct PlainForm<1, std::uint16_t>;
template struct PlainForm<3, std::uint16_t>;
template struct PlainForm<1, float>;
template struct PlainForm<3, float>;

}  // namespace inslice
