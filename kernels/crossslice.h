// The per-pixel loops of the cross-slice pass: for one tile position and one
// output slice they turn the window's slice blocks into the output block.
// All blocks are bW x bH pixels; every operation is one parallel loop.
#pragma once

#include <cstdint>
#include <memory>

// Four float arrays reused for every tile position and output slice.
// Gray: N entries each; color: valueSum and resultSum hold 3N.
struct AverageBuffers {
    std::unique_ptr<float[]> valueSum;   // S, then the mean M
    std::unique_ptr<float[]> weightSum;  // W
    std::unique_ptr<float[]> squareSum;  // Q, then the threshold T
    std::unique_ptr<float[]> resultSum;  // R
};

// Allocates the four arrays for blocks of bW x bH pixels of `channels`
// samples; false when any of them cannot be obtained.
bool allocateAverageBuffers(AverageBuffers& buffers, int bW, int bH, int channels);

void clearSumsGray(int bW, int bH, AverageBuffers& buffers);
void accumulateSliceGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight);
void copySumsGray(int bW, int bH, AverageBuffers& buffers);
void computeThresholdGray(int bW, int bH, AverageBuffers& buffers);
void keepOutlierCenterGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre);
void acceptSliceGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight);
void finishAverageGray(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre,
                       std::uint8_t* output);
void cropBlockGray(int bW, int bH, const std::uint8_t* output, int cropWidth, int cropHeight,
                   std::uint8_t* destination);

void clearSumsColor(int bW, int bH, AverageBuffers& buffers);
void accumulateSliceColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight);
void copySumsColor(int bW, int bH, AverageBuffers& buffers);
void computeThresholdColor(int bW, int bH, AverageBuffers& buffers);
void keepOutlierCenterColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre);
void acceptSliceColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* slice, float weight);
void finishAverageColor(int bW, int bH, AverageBuffers& buffers, const std::uint8_t* centre,
                        std::uint8_t* output);
void cropBlockColor(int bW, int bH, const std::uint8_t* output, int cropWidth, int cropHeight,
                    std::uint8_t* destination);

// The whole calling sequence of one output slice in one pass over the
// pixels: clearSums; accumulateSlice for slices[0..count-1]; then either
// copySums, or computeThreshold, keepOutlierCenter with slices[centre] and
// acceptSlice for the same slices; finishAverage with slices[centre] into
// `output`. `slices` are the window's blocks that lie in the volume, in
// ascending slice order, with their weights. Every pixel goes through the
// same float operations in the same order as in the separate kernels, so the
// bytes are the same; the sums live in small per-chunk arrays instead of the
// AverageBuffers. One parallel loop over chunks of pixels.
void averageWindowGray(int bW, int bH, const std::uint8_t* const* slices, const float* weights, int count,
                       int centre, std::uint8_t* output, bool reject);
void averageWindowColor(int bW, int bH, const std::uint8_t* const* slices, const float* weights, int count,
                        int centre, std::uint8_t* output, bool reject);
