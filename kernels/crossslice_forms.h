// What the forms of the cross-slice window share: the window as the forms
// see it, and the chunk form (crossslice_portable.cpp) and register forms
// (crossslice_avx2.cpp, crossslice_avx512.cpp) that crossslice.cpp chooses
// between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/kernelforms.h"

namespace crossslice {

using Index = std::ptrdiff_t;

// A block goes through either form a chunk of pixels at a time.
constexpr int pixelsPerChunk = 256;
constexpr int lanes = 8;  // floats in one vector
constexpr int lanesPerChunk = pixelsPerChunk / lanes;

// The arguments of averageWindow as both forms read them.
template <typename Sample>
struct WindowSettings {
    const Sample* const* slices;
    const float* weights;
    int count;
    int centre;
    bool reject;
    bool noBlack;
    float zReject;
    // The sum of all the window's weights, in ascending order as the
    // per-pixel sums take them: the weight sum of every pixel without
    // --noBlack.
    float weightSum;
};

// Pixels first .. first + pixels - 1 (at most a chunk) through the whole
// calling sequence, into `output`. Compiled for AVX2 and for the baseline,
// the loader picking one (the clones are declared where they are defined);
// both give the samples of the separate steps.
void averageChunkGray(const WindowSettings<std::uint8_t>& window, Index first, int pixels, std::uint8_t* output);
void averageChunkColor(const WindowSettings<std::uint8_t>& window, Index first, int pixels, std::uint8_t* output);
void averageChunkGray(const WindowSettings<std::uint16_t>& window, Index first, int pixels, std::uint16_t* output);
void averageChunkColor(const WindowSettings<std::uint16_t>& window, Index first, int pixels, std::uint16_t* output);
void averageChunkGray(const WindowSettings<float>& window, Index first, int pixels, float* output);
void averageChunkColor(const WindowSettings<float>& window, Index first, int pixels, float* output);

#ifdef TILESMOOTH_AVX2_FORMS
// The same pixels in AVX2 registers, groups of eight pixels at a time, the
// rest through the chunk form; for a machine with AVX2 only.
template <int Channels, typename Sample>
TILESMOOTH_AVX2 void averageRunInRegisters(const WindowSettings<Sample>& window, Index first, int pixels,
                                           Sample* output);
#endif

#ifdef TILESMOOTH_AVX512_FORMS
// The same pixels in AVX-512 registers, groups of sixteen pixels at a time,
// the rest through the AVX2 register form; for a machine with AVX-512 only.
template <int Channels, typename Sample>
TILESMOOTH_AVX512 void averageRunInWideRegisters(const WindowSettings<Sample>& window, Index first, int pixels,
                                                 Sample* output);
#endif

}  // namespace crossslice
