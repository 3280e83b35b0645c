// The weighted averages across the slices of a window, with optional outlier
// rejection and black exclusion. Every running sum is updated as new term
// plus old value, with the term formed left to right; the bytes written
// depend on that order and on the ascending slice order of the calls.
#include "smooth/averagekernels.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "cmdline/options.h"

namespace {

using Index = std::ptrdiff_t;

// The width is widened before the multiplication, so the product is formed in ptrdiff_t rather
// than in int.
Index pixelCount(int bW, int bH) { return static_cast<Index>(bW) * bH; }

// A pixel counts as black only when all C samples are zero: the colour pixel (0, 0, 1) is not
// black and keeps its weight under --noBlack.
template <int C>
bool isBlack(const std::uint8_t* pixel)
{
    for (int s = 0; s < C; ++s)
        if (pixel[s] != 0)
            return false;
    return true;
}

// Gray: v*v. Color: (c0*c0 + c1*c1) + c2*c2.
template <int C>
float squareOfPixel(const std::uint8_t* pixel)
{
    float square = static_cast<float>(pixel[0]) * static_cast<float>(pixel[0]);
    for (int s = 1; s < C; ++s)
        square = square + static_cast<float>(pixel[s]) * static_cast<float>(pixel[s]);
    return square;
}

// Squared distance of a pixel from the mean: ((d0*d0 + d1*d1) + d2*d2).
template <int C>
float squaredDistance(const std::uint8_t* pixel, const float* mean)
{
    // The channels share one distance, so a colour pixel is accepted or rejected as a whole. With
    // mean (10, 10, 10) the pixel (13, 14, 10) gives 9 + 16 + 0 = 25.
    float distance = static_cast<float>(pixel[0]) - mean[0];
    float square = distance * distance;
    for (int s = 1; s < C; ++s) {
        distance = static_cast<float>(pixel[s]) - mean[s];
        square = square + distance * distance;
    }
    return square;
}

// Halves round up, and the clamp keeps the narrowing cast in range: 2.5 gives floor(3.0) = 3, and
// 255.7 gives 256, which is clamped to 255.
std::uint8_t roundToSample(float ratio)
{
    int n = static_cast<int>(std::floor(ratio + 0.5f));
    if (n >= 255)
        n = 255;
    if (n <= 0)
        n = 0;
    return static_cast<std::uint8_t>(n);
}

// Must run before the first accumulateSlice of a window. Once every slice is accumulated there are
// two ways on: copySums and finishAverage for the plain average, or computeThreshold,
// keepOutlierCenter, one acceptSlice per slice and finishAverage for the average with rejection.
// resultSum is left alone here, because copySums and computeThreshold each overwrite all of it.
template <int C>
void clearSums(int bW, int bH, AverageBuffers& buffers)
{
    const Index n = pixelCount(bW, bH);
    float* valueSum = buffers.valueSum.get();
    float* weightSum = buffers.weightSum.get();
    float* squareSum = buffers.squareSum.get();
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (Index p = 0; p < n; ++p) {
        for (int s = 0; s < C; ++s)
            valueSum[p * C + s] = 0.0f;
        weightSum[p] = 0.0f;
        squareSum[p] = 0.0f;
    }
}

template <int C>
void accumulateSlice(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight)
{
    const Index n = pixelCount(bW, bH);
    const bool noBlack = options::noBlack.set;
    float* valueSum = buffers.valueSum.get();
    float* weightSum = buffers.weightSum.get();
    float* squareSum = buffers.squareSum.get();
#pragma omp parallel for schedule(static) num_threads(workerCount())
    // Each iteration touches only the elements of its own pixel, so the split among threads does
    // not alter the sums; the order in which the slices arrive does.
    for (Index p = 0; p < n; ++p) {
        const std::uint8_t* pixel = slice + p * C;
        for (int s = 0; s < C; ++s)
            valueSum[p * C + s] = static_cast<float>(pixel[s]) * weight + valueSum[p * C + s];
        squareSum[p] = squareOfPixel<C>(pixel) * weight + squareSum[p];
        // Black samples add nothing to S and Q anyway; --noBlack only takes
        // their weight out of the average.
        if (!(noBlack && isBlack<C>(pixel)))
            weightSum[p] = weight + weightSum[p];
    }
}

template <int C>
void copySums(int bW, int bH, AverageBuffers& buffers)
{
    // This n counts samples, not pixels. weightSum keeps the full window weight, so finishAverage
    // then divides S by W with nothing rejected.
    const Index n = pixelCount(bW, bH) * C;
    const float* valueSum = buffers.valueSum.get();
    float* resultSum = buffers.resultSum.get();
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (Index i = 0; i < n; ++i)
        resultSum[i] = valueSum[i];
}

// S becomes the mean M, Q the squared-distance threshold T (zr squared
// times the weighted population variance, joint over the channels).
template <int C>
void computeThreshold(int bW, int bH, AverageBuffers& buffers)
{
    // For a gray pixel with samples 10 and 20, each of weight 0.5, S = 15, W = 1 and Q = 250. The
    // mean is 15 and the variance 250 - 225 = 25; with zr = 2 the threshold is 100, so samples
    // from 5 to 25 pass. S and Q are overwritten in place, so accumulating again needs clearSums
    // first.
    const Index n = pixelCount(bW, bH);
    const float zReject = options::zReject.value;
    float* valueSum = buffers.valueSum.get();
    float* weightSum = buffers.weightSum.get();
    float* squareSum = buffers.squareSum.get();
    float* resultSum = buffers.resultSum.get();
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (Index p = 0; p < n; ++p) {
        float* mean = valueSum + p * C;
        const float w = weightSum[p];
        float meanSquare = 0.0f;
        // No weight was summed, as when --noBlack has left out a pixel that is black in every
        // slice: mean and threshold become 0 instead of coming from a division by zero.
        if (w == 0.0f) {
            for (int s = 0; s < C; ++s)
                mean[s] = 0.0f;
        } else {
            for (int s = 0; s < C; ++s)
                mean[s] = mean[s] / w;
            meanSquare = squareSum[p] / w;
        }
        float squareOfMean = mean[0] * mean[0];
        for (int s = 1; s < C; ++s)
            squareOfMean = squareOfMean + mean[s] * mean[s];
        // Rounding can leave the variance of a constant pixel slightly below zero, and then no
        // distance could pass in acceptSlice. keepOutlierCenter finds every distance larger than
        // such a threshold and resets it to 0 around the centre value.
        squareSum[p] = (zReject * zReject) * (meanSquare - squareOfMean);
        // Weight and result restart at zero, since the second walk over the window sums accepted
        // samples only.
        weightSum[p] = 0.0f;
        for (int s = 0; s < C; ++s)
            resultSum[p * C + s] = 0.0f;
    }
}

// A centre pixel that is an outlier in its own window keeps its value: only
// window samples equal to it will be accepted.
template <int C>
void keepOutlierCenter(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre)
{
    // Runs between computeThreshold and the first acceptSlice, because it rewrites the mean and
    // threshold that acceptSlice tests against. With mean 15 and threshold 100, a centre of 30 has
    // distance 225, so the mean becomes 30 and the threshold 0.
    const Index n = pixelCount(bW, bH);
    float* valueSum = buffers.valueSum.get();
    float* squareSum = buffers.squareSum.get();
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (Index p = 0; p < n; ++p) {
        const std::uint8_t* pixel = centre + p * C;
        float* mean = valueSum + p * C;
        if (squaredDistance<C>(pixel, mean) > squareSum[p]) {
            for (int s = 0; s < C; ++s)
                mean[s] = static_cast<float>(pixel[s]);
            squareSum[p] = 0.0f;
        }
    }
}

// --noBlack is not consulted here: a black sample within the threshold counts.
template <int C>
void acceptSlice(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight)
{
    const Index n = pixelCount(bW, bH);
    const float* valueSum = buffers.valueSum.get();
    const float* squareSum = buffers.squareSum.get();
    float* weightSum = buffers.weightSum.get();
    float* resultSum = buffers.resultSum.get();
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (Index p = 0; p < n; ++p) {
        const std::uint8_t* pixel = slice + p * C;
        // The bound is inclusive: with a threshold of 0, samples equal to the mean must still
        // pass, or the pixel would end with no weight and be written as 0.
        if (squaredDistance<C>(pixel, valueSum + p * C) <= squareSum[p]) {
            weightSum[p] = weight + weightSum[p];
            for (int s = 0; s < C; ++s)
                resultSum[p * C + s] = static_cast<float>(pixel[s]) * weight + resultSum[p * C + s];
        }
    }
}

template <int C>
void finishAverage(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre, std::uint8_t* output)
{
    const Index n = pixelCount(bW, bH);
    const bool noBlack = options::noBlack.set;
    const float* weightSum = buffers.weightSum.get();
    const float* resultSum = buffers.resultSum.get();
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (Index p = 0; p < n; ++p) {
        std::uint8_t* destination = output + p * C;
        const float w = weightSum[p];
        // A black centre stays black under --noBlack even when its neighbours have values. The
        // zero-weight test also keeps the division below from dividing by zero.
        if ((noBlack && isBlack<C>(centre + p * C)) || w == 0.0f) {
            for (int s = 0; s < C; ++s)
                destination[s] = 0;
            continue;
        }
        // Dividing by the weight actually added means the weights need not sum to 1: accepted
        // samples 10 and 13 with weights 0.25 and 0.5 give 9 / 0.75 = 12.
        for (int s = 0; s < C; ++s)
            destination[s] = roundToSample(resultSum[p * C + s] / w);
    }
}

template <int C>
void cropBlock(int bW, const std::uint8_t* output, int cropWidth, int cropHeight, std::uint8_t* destination)
{
    // The copy is packed: for gray with bW = 4 and cropWidth = 3, row 2 moves from offset 8 to
    // offset 6. The crop must not be larger than the block in either direction, or the reads leave
    // its rows.
    const std::size_t rowBytes = static_cast<std::size_t>(cropWidth) * C;
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = 0; y < cropHeight; ++y)
        std::memcpy(destination + static_cast<Index>(y) * cropWidth * C,
                    output + static_cast<Index>(y) * bW * C, rowBytes);
}

}  // namespace

// The arrays are not initialised, so clearSums has to run before the first slice is added. On
// failure it returns false, and the arrays that were obtained stay in buffers.
bool allocateAverageBuffers(AverageBuffers& buffers, int bW, int bH, int channels)
{
    const std::size_t pixels = static_cast<std::size_t>(bW) * static_cast<std::size_t>(bH);
    const std::size_t samples = pixels * static_cast<std::size_t>(channels);
    buffers.valueSum.reset(new (std::nothrow) float[samples]);
    buffers.weightSum.reset(new (std::nothrow) float[pixels]);
    buffers.squareSum.reset(new (std::nothrow) float[pixels]);
    buffers.resultSum.reset(new (std::nothrow) float[samples]);
    return buffers.valueSum && buffers.weightSum && buffers.squareSum && buffers.resultSum;
}

void clearSumsGray(int bW, int bH, AverageBuffers& buffers) { clearSums<1>(bW, bH, buffers); }
void accumulateSliceGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight)
{
    accumulateSlice<1>(bW, bH, buffers, slice, weight);
}
void copySumsGray(int bW, int bH, AverageBuffers& buffers) { copySums<1>(bW, bH, buffers); }
void computeThresholdGray(int bW, int bH, AverageBuffers& buffers) { computeThreshold<1>(bW, bH, buffers); }
void keepOutlierCenterGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre)
{
    keepOutlierCenter<1>(bW, bH, buffers, centre);
}
void acceptSliceGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight)
{
    acceptSlice<1>(bW, bH, buffers, slice, weight);
}
void finishAverageGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre,
                       std::uint8_t* output)
{
    finishAverage<1>(bW, bH, buffers, centre, output);
}
// The block height is accepted but not used: the loop runs over cropHeight rows and needs only bW
// to step through the source.
void cropBlockGray(int bW, int /*bH*/, const std::uint8_t* output, int cropWidth, int cropHeight,
                   std::uint8_t* destination)
{
    cropBlock<1>(bW, output, cropWidth, cropHeight, destination);
}

// The colour entry points fix C at 3, with the samples interleaved: pixel p has its values at 3p
// to 3p + 2, but a single weight and threshold at p.
void clearSumsColor(int bW, int bH, AverageBuffers& buffers) { clearSums<3>(bW, bH, buffers); }
void accumulateSliceColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight)
{
    accumulateSlice<3>(bW, bH, buffers, slice, weight);
}
void copySumsColor(int bW, int bH, AverageBuffers& buffers) { copySums<3>(bW, bH, buffers); }
void computeThresholdColor(int bW, int bH, AverageBuffers& buffers) { computeThreshold<3>(bW, bH, buffers); }
void keepOutlierCenterColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre)
{
    keepOutlierCenter<3>(bW, bH, buffers, centre);
}
void acceptSliceColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight)
{
    acceptSlice<3>(bW, bH, buffers, slice, weight);
}
void finishAverageColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre,
                        std::uint8_t* output)
{
    finishAverage<3>(bW, bH, buffers, centre, output);
}
void cropBlockColor(int bW, int /*bH*/, const std::uint8_t* output, int cropWidth, int cropHeight,
                    std::uint8_t* destination)
{
    cropBlock<3>(bW, output, cropWidth, cropHeight, destination);
}
