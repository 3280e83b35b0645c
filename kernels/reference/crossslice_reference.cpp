// The separate steps of the cross-slice average, each one loop over the
// pixels of a block, in the calling order of one output slice. Every
// running sum is updated as new term plus old value, with the term formed
// left to right; the bytes written depend on that order and on the
// ascending slice order of the calls.
#include "kernels/reference/crossslice_reference.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "kernels/rounding.h"

namespace reference {

namespace {

using Index = std::ptrdiff_t;

// The width is widened before the multiplication, so a block whose pixel count exceeds the range
// of int is still counted correctly where ptrdiff_t has 64 bits.
Index pixelCount(int blockWidth, int blockHeight) { return static_cast<Index>(blockWidth) * blockHeight; }

// A pixel is black only when all its channels are 0; a color pixel of (0, 0, 1) is not.
template <int Channels, typename Sample>
bool isBlack(const Sample* pixel)
{
    for (int channel = 0; channel < Channels; ++channel)
        if (pixel[channel] != 0)
            return false;
    return true;
}

// Gray: v*v. Color: (c0*c0 + c1*c1) + c2*c2.
template <int Channels, typename Sample>
float squareOfPixel(const Sample* pixel)
{
    // The factors become floats before they are multiplied: as promoted ints, 65535 * 65535 would
    // overflow.
    float square = static_cast<float>(pixel[0]) * static_cast<float>(pixel[0]);
    for (int channel = 1; channel < Channels; ++channel)
        square = square + static_cast<float>(pixel[channel]) * static_cast<float>(pixel[channel]);
    return square;
}

// Squared distance of a pixel from the mean: ((d0*d0 + d1*d1) + d2*d2).
template <int Channels, typename Sample>
float squaredDistance(const Sample* pixel, const float* mean)
{
    // Subtracting in float lets the difference go negative: sample 10 against mean 12 gives -2,
    // and so a square of 4.
    float distance = static_cast<float>(pixel[0]) - mean[0];
    float square = distance * distance;
    for (int channel = 1; channel < Channels; ++channel) {
        distance = static_cast<float>(pixel[channel]) - mean[channel];
        square = square + distance * distance;
    }
    return square;
}

// Must run before the first accumulateSlice of a window, because the arrays come uninitialized
// from the allocation and later hold the last window's results. resultSum is left out: copySums
// overwrites it, or computeThreshold zeroes it, before it is read.
template <int Channels>
void clearSums(int blockWidth, int blockHeight, AverageBuffers& buffers)
{
    const Index pixels = pixelCount(blockWidth, blockHeight);
    float* valueSum = buffers.valueSum.get();
    float* weightSum = buffers.weightSum.get();
    float* squareSum = buffers.squareSum.get();
    for (Index index = 0; index < pixels; ++index) {
        for (int channel = 0; channel < Channels; ++channel)
            valueSum[index * Channels + channel] = 0.0f;
        weightSum[index] = 0.0f;
        squareSum[index] = 0.0f;
    }
}

// Adds one slice to the three running sums. A gray value of 10 with weight 0.5 adds 5 to valueSum,
// 50 to squareSum and 0.5 to weightSum.
template <int Channels, typename Sample>
void accumulateSlice(int blockWidth, int blockHeight, AverageBuffers& buffers, const Sample* slice, float weight,
                     bool noBlack)
{
    const Index pixels = pixelCount(blockWidth, blockHeight);
    float* valueSum = buffers.valueSum.get();
    float* weightSum = buffers.weightSum.get();
    float* squareSum = buffers.squareSum.get();
    for (Index index = 0; index < pixels; ++index) {
        const Sample* pixel = slice + index * Channels;
        for (int channel = 0; channel < Channels; ++channel)
            valueSum[index * Channels + channel] =
                static_cast<float>(pixel[channel]) * weight + valueSum[index * Channels + channel];
        squareSum[index] = squareOfPixel<Channels>(pixel) * weight + squareSum[index];
        // Black samples add nothing to S and Q anyway; --noBlack only takes
        // their weight out of the average.
        if (!(noBlack && isBlack<Channels>(pixel)))
            weightSum[index] = weight + weightSum[index];
    }
}

// The path without rejection: the plain weighted sums become the result, and weightSum stays as
// accumulateSlice left it, to serve as the divisor in finishAverage.
template <int Channels>
void copySums(int blockWidth, int blockHeight, AverageBuffers& buffers)
{
    const Index samples = pixelCount(blockWidth, blockHeight) * Channels;
    const float* valueSum = buffers.valueSum.get();
    float* resultSum = buffers.resultSum.get();
    for (Index i = 0; i < samples; ++i)
        resultSum[i] = valueSum[i];
}

// S becomes the mean M, Q the squared-distance threshold T (zr squared
// times the weighted population variance, joint over the channels).
template <int Channels>
void computeThreshold(int blockWidth, int blockHeight, AverageBuffers& buffers, float zReject)
{
    // For gray values 10 and 20 with weight 1 each, the sums are S = 30, Q = 500 and W = 2. The
    // mean is 15, the mean square 250 and the variance 250 - 225 = 25, so a zReject of 2 gives a
    // threshold of 100.
    const Index pixels = pixelCount(blockWidth, blockHeight);
    float* valueSum = buffers.valueSum.get();
    float* weightSum = buffers.weightSum.get();
    float* squareSum = buffers.squareSum.get();
    float* resultSum = buffers.resultSum.get();
    for (Index index = 0; index < pixels; ++index) {
        // This points into valueSum, so the division below replaces the sums with means in place;
        // the sums are gone afterwards, and the step cannot be run twice on one window.
        float* mean = valueSum + index * Channels;
        const float total = weightSum[index];
        float meanSquare = 0.0f;
        // The total is 0, for example, when noBlack has left out every sample of the pixel. Mean
        // and mean square are then set to 0 instead of dividing by 0, which also makes the
        // threshold 0.
        if (total == 0.0f) {
            for (int channel = 0; channel < Channels; ++channel)
                mean[channel] = 0.0f;
        } else {
            for (int channel = 0; channel < Channels; ++channel)
                mean[channel] = mean[channel] / total;
            meanSquare = squareSum[index] / total;
        }
        float squareOfMean = mean[0] * mean[0];
        for (int channel = 1; channel < Channels; ++channel)
            squareOfMean = squareOfMean + mean[channel] * mean[channel];
        // Rounding can leave the difference slightly below 0 when the samples are nearly equal. No
        // squared distance passes a negative threshold, but keepOutlierCenter then finds the
        // centre beyond it and resets the threshold to 0, so the centre is still accepted.
        squareSum[index] = (zReject * zReject) * (meanSquare - squareOfMean);
        // The weights and results start again from 0, because acceptSlice gathers both anew from
        // the accepted samples alone. The old total has been used up by this point.
        weightSum[index] = 0.0f;
        for (int channel = 0; channel < Channels; ++channel)
            resultSum[index * Channels + channel] = 0.0f;
    }
}

// A centre pixel that is an outlier in its own window keeps its value: only
// window samples equal to it will be accepted.
template <int Channels, typename Sample>
void keepOutlierCenter(int blockWidth, int blockHeight, AverageBuffers& buffers, const Sample* centre)
{
    const Index pixels = pixelCount(blockWidth, blockHeight);
    float* valueSum = buffers.valueSum.get();
    float* squareSum = buffers.squareSum.get();
    for (Index index = 0; index < pixels; ++index) {
        const Sample* pixel = centre + index * Channels;
        float* mean = valueSum + index * Channels;
        // The strict comparison is the counterpart of the <= in acceptSlice: a centre exactly at
        // the threshold is accepted there anyway and needs no change. With mean 15 and threshold
        // 100, a centre of 30 has distance 225, so the mean becomes 30 and the threshold 0.
        if (squaredDistance<Channels>(pixel, mean) > squareSum[index]) {
            for (int channel = 0; channel < Channels; ++channel)
                mean[channel] = static_cast<float>(pixel[channel]);
            squareSum[index] = 0.0f;
        }
    }
}

// --noBlack is not consulted here: a black sample within the threshold counts.
template <int Channels, typename Sample>
void acceptSlice(int blockWidth, int blockHeight, AverageBuffers& buffers, const Sample* slice, float weight)
{
    const Index pixels = pixelCount(blockWidth, blockHeight);
    const float* valueSum = buffers.valueSum.get();
    const float* squareSum = buffers.squareSum.get();
    float* weightSum = buffers.weightSum.get();
    float* resultSum = buffers.resultSum.get();
    for (Index index = 0; index < pixels; ++index) {
        const Sample* pixel = slice + index * Channels;
        // The pixel is accepted or left out as a whole, by its distance over all channels
        // together. With mean 15 and threshold 100, gray 5 is just accepted at distance 100, while
        // 26 is left out at 121. The mean and threshold must already have been through
        // keepOutlierCenter.
        if (squaredDistance<Channels>(pixel, valueSum + index * Channels) <= squareSum[index]) {
            weightSum[index] = weight + weightSum[index];
            for (int channel = 0; channel < Channels; ++channel)
                resultSum[index * Channels + channel] =
                    static_cast<float>(pixel[channel]) * weight + resultSum[index * Channels + channel];
        }
    }
}

// Divides the result sums by the weight that belongs to them: all the accumulated weight after
// copySums, or the accepted weight after acceptSlice.
template <int Channels, typename Sample>
void finishAverage(int blockWidth, int blockHeight, AverageBuffers& buffers, const Sample* centre, Sample* output,
                   bool noBlack)
{
    const Index pixels = pixelCount(blockWidth, blockHeight);
    const float* weightSum = buffers.weightSum.get();
    const float* resultSum = buffers.resultSum.get();
    for (Index index = 0; index < pixels; ++index) {
        Sample* destination = output + index * Channels;
        const float total = weightSum[index];
        // With noBlack, a black centre stays black even when its neighbours in the window are not.
        // The test for a total of 0 covers pixels that gathered no weight, and keeps the division
        // below from dividing by 0.
        if ((noBlack && isBlack<Channels>(centre + index * Channels)) || total == 0.0f) {
            for (int channel = 0; channel < Channels; ++channel)
                destination[channel] = 0;
            continue;
        }
        for (int channel = 0; channel < Channels; ++channel)
            destination[channel] = roundToSample<Sample>(resultSum[index * Channels + channel] / total);
    }
}

}  // namespace

// The nothrow form yields null instead of throwing, so a failure shows up in the return value.
// Arrays that were obtained stay owned by buffers even then. The contents are uninitialized, and
// the sizes must match the block and channel count of the later calls.
bool allocateAverageBuffers(AverageBuffers& buffers, int blockWidth, int blockHeight, int channels)
{
    const std::size_t pixels = static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(blockHeight);
    const std::size_t samples = pixels * static_cast<std::size_t>(channels);
    buffers.valueSum.reset(new (std::nothrow) float[samples]);
    buffers.weightSum.reset(new (std::nothrow) float[pixels]);
    buffers.squareSum.reset(new (std::nothrow) float[pixels]);
    buffers.resultSum.reset(new (std::nothrow) float[samples]);
    return buffers.valueSum && buffers.weightSum && buffers.squareSum && buffers.resultSum;
}

// The caller provides count slices and weights, with centre an index into the same slices, and
// buffers allocated for at least this block size and channel count.
template <int Channels, typename Sample>
void averageWindowInSteps(int blockWidth, int blockHeight, AverageBuffers& buffers, const Sample* const* slices,
                          const float* weights, int count, int centre, const WindowRules& rules, Sample* output)
{
    clearSums<Channels>(blockWidth, blockHeight, buffers);
    // Float addition depends on its order, so the slices are taken in ascending order, here and in
    // the second pass below.
    for (int slice = 0; slice < count; ++slice)
        accumulateSlice<Channels>(blockWidth, blockHeight, buffers, slices[slice], weights[slice], rules.noBlack);
    // Rejection needs a second pass over the same slices, since the mean and threshold are known
    // only once the whole window has been summed.
    if (rules.reject) {
        computeThreshold<Channels>(blockWidth, blockHeight, buffers, rules.zReject);
        keepOutlierCenter<Channels>(blockWidth, blockHeight, buffers, slices[centre]);
        for (int slice = 0; slice < count; ++slice)
            acceptSlice<Channels>(blockWidth, blockHeight, buffers, slices[slice], weights[slice]);
    } else {
        copySums<Channels>(blockWidth, blockHeight, buffers);
    }
    finishAverage<Channels>(blockWidth, blockHeight, buffers, slices[centre], output, rules.noBlack);
}

// Callers in other files link against these instantiations: 1 or 3 channels of 8-bit or 16-bit
// samples.
template void averageWindowInSteps<1, std::uint8_t>(int, int, AverageBuffers&, const std::uint8_t* const*,
                                                    const float*, int, int, const WindowRules&, std::uint8_t*);
template void averageWindowInSteps<3, std::uint8_t>(int, int, AverageBuffers&, const std::uint8_t* const*,
                                                    const float*, int, int, const WindowRules&, std::uint8_t*);
template void averageWindowInSteps<1, std::uint16_t>(int, int, AverageBuffers&, const std::uint16_t* const*,
                                                     const float*, int, int, const WindowRules&, std::uint16_t*);
template void averageWindowInSteps<3, std::uint16_t>(int, int, AverageBuffers&, const std::uint16_t* const*,
                                                     const float*, int, int, const WindowRules&, std::uint16_t*);

}  // namespace reference
