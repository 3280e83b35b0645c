// The weighted average across the slices of a window, with optional outlier
// rejection and black exclusion: chunk by chunk through the widest register
// form the machine has (AVX-512, else AVX2), else through the chunk form.
// Every running sum is updated as new term plus old value, with the term
// formed left to right; the samples written depend on that order and on the
// ascending slice order of the window.
#include "kernels/crossslice.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/crossslice_forms.h"

namespace {

using crossslice::Index;
using crossslice::WindowSettings;

// The first `pixels` pixels of the window's blocks, all in `form`.
template <int Channels, typename Sample>
void averageWindowPixels([[maybe_unused]] WindowForm form, const WindowSettings<Sample>& window, Index pixels,
                         Sample* output)
{
    constexpr Index perChunk = crossslice::pixelsPerChunk;
    // The register forms start their sums from the first slice's terms and
    // let a zero weight sum clamp to 0, which holds for samples of no sign
    // alone: float samples take the chunk form (itself compiled for AVX2
    // too).
    if constexpr (!std::is_same_v<Sample, float>) {
#ifdef TILESMOOTH_AVX512_FORMS
        if (form == WindowForm::avx512) {
            for (Index first = 0; first < pixels; first += perChunk) {
                const int count = static_cast<int>(pixels - first < perChunk ? pixels - first : perChunk);
                crossslice::averageRunInWideRegisters<Channels>(window, first, count, output);
            }
            return;
        }
#endif
#ifdef TILESMOOTH_AVX2_FORMS
        if (form == WindowForm::avx2) {
            for (Index first = 0; first < pixels; first += perChunk) {
                const int count = static_cast<int>(pixels - first < perChunk ? pixels - first : perChunk);
                crossslice::averageRunInRegisters<Channels>(window, first, count, output);
            }
            return;
        }
#endif
    }
    for (Index first = 0; first < pixels; first += perChunk) {
        const int count = static_cast<int>(pixels - first < perChunk ? pixels - first : perChunk);
        if constexpr (Channels == 1)
            crossslice::averageChunkGray(window, first, count, output);
        else
            crossslice::averageChunkColor(window, first, count, output);
    }
}

// The widest form of the machine, chosen once.
WindowForm machineWindowForm()
{
    static const WindowForm form = machineHasWindowForm(WindowForm::avx512) ? WindowForm::avx512
                                   : machineHasWindowForm(WindowForm::avx2) ? WindowForm::avx2
                                                                            : WindowForm::chunks;
    return form;
}

}  // namespace

bool machineHasWindowForm(WindowForm form)
{
    switch (form) {
    case WindowForm::chunks:
        return true;
    case WindowForm::avx2:
#ifdef TILESMOOTH_AVX2_FORMS
        return machineHasAvx2();
#else
        return false;
#endif
    case WindowForm::avx512:
#ifdef TILESMOOTH_AVX512_FORMS
        return machineHasAvx512();
#else
        return false;
#endif
    }
    return false;
}

template <int Channels, typename Sample>
void averageWindow(int blockWidth, int blockHeight, const Sample* const* slices, const float* weights, int count,
                   int centre, const WindowRules& rules, Sample* output)
{
    averageWindowInForm<Channels>(machineWindowForm(), blockWidth, blockHeight, slices, weights, count, centre,
                                  rules, output);
}

template <int Channels, typename Sample>
void averageWindowInForm(WindowForm form, int blockWidth, int blockHeight, const Sample* const* slices,
                         const float* weights, int count, int centre, const WindowRules& rules, Sample* output)
{
    if (!machineHasWindowForm(form))
        form = WindowForm::chunks;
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
        averageWindowPixels<1>(form, window, pixels * Channels, output);
    else
        averageWindowPixels<Channels>(form, window, pixels, output);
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
template void averageWindowInForm<1, std::uint8_t>(WindowForm, int, int, const std::uint8_t* const*, const float*,
                                                   int, int, const WindowRules&, std::uint8_t*);
template void averageWindowInForm<3, std::uint8_t>(WindowForm, int, int, const std::uint8_t* const*, const float*,
                                                   int, int, const WindowRules&, std::uint8_t*);
template void averageWindowInForm<1, std::uint16_t>(WindowForm, int, int, const std::uint16_t* const*, const float*,
                                                    int, int, const WindowRules&, std::uint16_t*);
template void averageWindowInForm<3, std::uint16_t>(WindowForm, int, int, const std::uint16_t* const*, const float*,
                                                    int, int, const WindowRules&, std::uint16_t*);
template void averageWindowInForm<1, float>(WindowForm, int, int, const float* const*, const float*,
                                            int, int, const WindowRules&, float*);
template void averageWindowInForm<3, float>(WindowForm, int, int, const float* const*, const float*,
                                            int, int, const WindowRules&, float*);
template void cropBlock<1, float>(int, const float*, int, int, float*);
template void cropBlock<3, float>(int, const float*, int, int, float*);
template void cropBlock<1, std::uint8_t>(int, const std::uint8_t*, int, int, std::uint8_t*);
template void cropBlock<3, std::uint8_t>(int, const std::uint8_t*, int, int, std::uint8_t*);
template void cropBlock<1, std::uint16_t>(int, const std::uint16_t*, int, int, std::uint16_t*);
template void cropBlock<3, std::uint16_t>(int, const std::uint16_t*, int, int, std::uint16_t*);
