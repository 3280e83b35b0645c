// The plain forms of the in-slice steps: every result a ratio of
// single-precision sums taken tap by tap in ascending order over the taps
// inside the slice, divided by their weights' sum, rounded half up and
// clamped to a byte.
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
template <int Channels, typename SampleAt>
void plainTapSum(const BandGeometry& geometry, int centre, int offset, int extent, SampleAt sampleAt,
                 std::uint8_t* samples)
{
    const int r = geometry.radius;
    float accumulators[Channels] = {};
    float weightSum = 0.0f;
    for (int position = centre - r; position <= centre + r; ++position) {
        if (offset + position < 0 || offset + position >= extent)
            continue;
        const float weight = geometry.weights[position - centre + r];
        weightSum += weight;
        std::uint8_t room[Channels];
        const std::uint8_t* sample = sampleAt(position, room);
        for (int channel = 0; channel < Channels; ++channel)
            accumulators[channel] += static_cast<float>(sample[channel]) * weight;
    }
    for (int channel = 0; channel < Channels; ++channel)
        samples[channel] = roundToSample(accumulators[channel] / weightSum);
}

// The samples of pixel x of one x step row.
template <int Channels>
void filterXPixelPlain(const BandGeometry& geometry, const XSourceRows& sources, int x, std::uint8_t* samples)
{
    const int blockWidth = geometry.blockWidth;
    plainTapSum<Channels>(geometry, x, geometry.xOffset, geometry.sliceWidth, [&](int position, std::uint8_t*) {
        const int column = (position + blockWidth) / blockWidth;
        return sources.rows[column] + static_cast<std::ptrdiff_t>(position - (column - 1) * blockWidth) * Channels;
    }, samples);
}

// Pixels xBegin <= x < xEnd of y step row y. xSamples(row, x, room) gives
// the x step samples of pixel x in band row `row`, in the x block or formed
// in `room`.
template <int Channels, typename XSamples>
void filterYPixels(int y, const BandGeometry& geometry, XSamples xSamples, std::uint8_t* destination, int xBegin,
                   int xEnd)
{
    for (int x = xBegin; x < xEnd; ++x)
        plainTapSum<Channels>(geometry, y, geometry.yOffset, geometry.sliceHeight,
                              [&](int row, std::uint8_t* room) { return xSamples(row, x, room); },
                              destination + static_cast<std::ptrdiff_t>(x) * Channels);
}

}  // namespace

template <int Channels>
void PlainForm<Channels>::xPixels(const BandGeometry& geometry, const XSourceRows& sources, int xBegin, int xEnd)
{
    for (int x = xBegin; x < xEnd; ++x)
        filterXPixelPlain<Channels>(geometry, sources, x,
                                    sources.destination + static_cast<std::ptrdiff_t>(x) * Channels);
}

template <int Channels>
void PlainForm<Channels>::yPixels(int y, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                                  std::uint8_t* destination, int xBegin, int xEnd)
{
    // The x step samples as the x blocks hold them.
    const auto xBlockSamples = [&geometry, xBlocks](int row, int x, std::uint8_t*) -> const std::uint8_t* {
        return bandRow<Channels>(xBlocks, row, geometry) + static_cast<std::ptrdiff_t>(x) * Channels;
    };
    filterYPixels<Channels>(y, geometry, xBlockSamples, destination, xBegin, xEnd);
}

template <int Channels>
void PlainForm<Channels>::xyPixels(int y, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                                   std::uint8_t* const* const inputColumns[3], std::uint8_t* destination,
                                   int width)
{
    const auto formedSamples = [&](int row, int x, std::uint8_t* room) -> const std::uint8_t* {
        filterXPixelPlain<Channels>(geometry, xSourceRows<Channels>(row, geometry, xBlocks, inputColumns), x, room);
        return room;
    };
    filterYPixels<Channels>(y, geometry, formedSamples, destination, 0, width);
}

template <int Channels>
void PlainForm<Channels>::xRows(int yBegin, int yEnd, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                                std::uint8_t* const* const inputColumns[3])
{
    const int width = pixelsInSlice(geometry);
    for (int y = yBegin; y < yEnd; ++y)
        xPixels(geometry, xSourceRows<Channels>(y, geometry, xBlocks, inputColumns), 0, width);
}

template <int Channels>
void PlainForm<Channels>::yRows(int yBegin, int yEnd, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                                std::uint8_t* const* xBlocks)
{
    const int width = pixelsInSlice(geometry);
    for (int y = yBegin; y < yEnd; ++y)
        yPixels(y, geometry, xBlocks, yDestinationRow<Channels>(y, geometry, xyBlocks), 0, width);
}

template struct PlainForm<1>;
template struct PlainForm<3>;

}  // namespace inslice
