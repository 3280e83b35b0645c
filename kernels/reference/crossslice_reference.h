// The cross-slice average as separate steps over whole-block buffers, for
// tests and benchmarks: the direct definition that the window loops of
// kernels/crossslice.h follow operation for operation and sample for sample.
#pragma once

#include <cstdint>
#include <memory>

#include "kernels/crossslice.h"

namespace reference {

// Four float arrays reused for every window; per pixel (samples: per sample)
// they hold the sums of the average.
struct AverageBuffers {
    std::unique_ptr<float[]> valueSum;   // S, then the mean M (a value per sample)
    std::unique_ptr<float[]> weightSum;  // W
    std::unique_ptr<float[]> squareSum;  // Q, then the threshold T
    std::unique_ptr<float[]> resultSum;  // R (a value per sample)
};

// Allocates the four arrays for blocks of blockWidth x blockHeight pixels of
// `channels` samples; false when any of them cannot be obtained.
bool allocateAverageBuffers(AverageBuffers& buffers, int blockWidth, int blockHeight, int channels);

// The output slice of averageWindow, one step after the other over the
// whole block, each step one loop over the pixels: clearSums; accumulateSlice
// for slices[0 .. count-1]; then either copySums, or computeThreshold,
// keepOutlierCenter with slices[centre] and acceptSlice for the same slices;
// finishAverage with slices[centre] into `output`. For 8-bit and 16-bit
// samples.
template <int Channels, typename Sample = std::uint8_t>
void averageWindowInSteps(int blockWidth, int blockHeight, AverageBuffers& buffers, const Sample* const* slices,
                          const float* weights, int count, int centre, const WindowRules& rules, Sample* output);

}  // namespace reference
