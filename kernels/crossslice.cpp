// The weighted average across the slices of a window, with optional outlier
// rejection and black exclusion: chunk by chunk through the register form
// where the machine has AVX2, else through the chunk form. Every running sum
// is updated as new term plus old value, with the term formed left to
// right; the samples written depend on that order and on the ascending
// slice order of the window.
#include "kernels/crossslice.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/crossslice_forms.h"

namespace {

using crossslice::Index;
using crossslice::WindowSettings;

// The first `pixels` pixels of the window's blocks, all in the form the
// machine takes, chosen once.
template <int Channels, typename Sample>
void averageWindowPixels(const WindowSettings<Sample>& window, Index pixels, Sample* output)
{
    constexpr Index perChunk = crossslice::pixelsPerChunk;
#ifdef TILESMOOTH_AVX2_FORMS
    // The register form starts its sums from the first slice's terms and
    // lets a zero weight sum clamp to 0, which holds for samples of no sign
    // alone: float samples take the chunk form (itself compiled for AVX2
    // too).
    if constexpr (!std::is_same_v<Sample, float>) {
        if (machineHasAvx2()) {
            for (Index first = 0; first < pixels; first += perChunk) {
                const int count = static_cast<int>(pixels - first < perChunk ? pixels - first : perChunk);
                crossslice::averageRunInRegisters<Channels>(window, first, count, output);
            }
            return;
        }
    }
#endif
    for (Index first = 0; first < pixels; first += perChunk) {
        const int count = static_cast<int>(pixels - first < perChunk ? pixels - first : perChunk);
        if constexpr (Channels == 1)
            crossslice::averageChunkGray(window, first, count, output);
        else
            crossslice::averageChunkColor(window, first, count, output);
    }
}

}  // namespace

template <int Channels, typename Sample>
void averageWindow(int blockWidth, int blockHeight, const Sample* const* slices, const float* weights, int count,
                   int centre, const WindowRules& rules, Sample* output)
{
    float weightSum = 0.0f;
    for (int slice = 0; slice < count; ++slice)
        weightSum = weights[slice] + weightSum;
    const WindowSettings<Sample> window{slices,       weights,       count,         centre,
                                        rules.reject, rules.noBlack, rules.zReject, weightSum};
    const Index pixels = static_cast<Index>(blockWidth) * blockHeight;
    // Without rejection and black exclusion nothing ties the channels of a
    // pixel together: every colour sample is averaged as a gray pixel would
    // be, with the same operations in the same order.
    if (Channels > 1 && !window.reject && !window.noBlack)
        averageWindowPixels<1>(window, pixels * Channels, output);
    else
        averageWindowPixels<Channels>(window, pixels, output);
}

template <int Channels, typename Sample>
void cropBlock(int blockWidth, const Sample* output, int cropWidth, int cropHeight, Sample* destination)
{
    const std::size_t rowBytes = static_cast<std::size_t>(cropWidth) * Channels * sizeof(Sample);
    for (int y = 0; y < cropHeight; ++y)
        std::memcpy(destination + static_cast<Index>(y) * cropWidth * Channels,
                    output + static_cast<Index>(y) * blockWidth * Channels, rowBytes);
}

template void averageWindow<1, std::uint8_t>(int, int, const std::uint8_t* const*, const float*, int, int,
                                             const WindowRules&, std::uint8_t*);
template void averageWindow<3, std::uint8_t>(int, int, const std::uint8_t* const*, const float*, int, int,
                                             const WindowRules&, std::uint8_t*);
template void averageWindow<1, std::uint16_t>(int, int, const std::uint16_t* const*, const float*, int, int,
                                              const WindowRules&, std::uint16_t*);
template void averageWindow<3, std::uint16_t>(int, int, const std::uint16_t* const*, const float*, int, int,
                                              const WindowRules&, std::uint16_t*);
template void averageWindow<1, float>(int, int, const float* const*, const float*, int, int, const WindowRules&,
                                      float*);
template void averageWindow<3, float>(int, int, const float* const*, const float*, int, int, const WindowRules&,
                                      float*);
template void cropBlock<1, float>(int, const float*, int, int, float*);
template void cropBlock<3, float>(int, const float*, int, int, float*);
template void cropBlock<1, std::uint8_t>(int, const std::uint8_t*, int, int, std::uint8_t*);
template void cropBlock<3, std::uint8_t>(int, const std::uint8_t*, int, int, std::uint8_t*);
template void cropBlock<1, std::uint16_t>(int, const std::uint16_t*, int, int, std::uint16_t*);
template void cropBlock<3, std::uint16_t>(int, const std::uint16_t*, int, int, std::uint16_t*);
