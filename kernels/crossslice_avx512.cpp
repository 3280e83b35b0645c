// The register form of the cross-slice window in AVX-512: the register form
// of crossslice_avx2.cpp once more, with sixteen pixels a vector instead of
// eight. Every sample goes through the operations of that form in the same
// order; only the loads, stores and selections differ, and none of them
// changes a value: a comparison gives a mask register where AVX2 gives a lane
// mask, and a masked move keeps exactly the lanes the AVX2 blend keeps. The
// remainder of a run shorter than the groups goes through the AVX2 register
// form (and its own remainder through the chunk form). No fused
// multiply-adds: the functions enable AVX2 and the AVX-512 subsets of
// kernelforms.h, none of which has them.

// GCC 12's AVX-512 conversions and integer operations pass an undefined
// vector (a variable set from itself) as the unmasked source; once inlined
// it warns of that variable, which no lane of the result reads.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/crossslice_forms.h"

#ifdef TILESMOOTH_AVX512_FORMS

namespace crossslice {

namespace {

constexpr int wideLanes = 16;  // floats in one vector

// The lane indices that sort the 48 samples of sixteen colour pixels by
// channel, and put the rounded samples back in pixel order.
struct ColourLanes {
    // Sample c of pixel p is lane (3p + c) mod 16 of widened vector
    // (3p + c) / 16. fromFirstTwo[c][p] picks lane 3p + c of the first two
    // vectors (0..31) where it lies there; fromThird[c][p] lane 3p + c - 32
    // of the third, for the pixels of thirdPixels[c].
    alignas(64) std::int32_t fromFirstTwo[3][16];
    alignas(64) std::int32_t fromThird[3][16];
    std::uint16_t thirdPixels[3];
    // Word w of the pixels is sample w mod 3 of pixel w / 3: word
    // 16 (w mod 3) + w / 3 of the channels' words side by side (channel 0
    // at 0, 1 at 16, 2 at 32), for words 0..31 and 32..47 (then 0).
    alignas(64) std::int16_t words[2][32];
};

constexpr ColourLanes colourLanes()
{
    ColourLanes table{};
    for (int channel = 0; channel < 3; ++channel) {
        table.thirdPixels[channel] = 0;
        for (int pixel = 0; pixel < 16; ++pixel) {
            const int lane = 3 * pixel + channel;
            table.fromFirstTwo[channel][pixel] = lane < 32 ? lane : 0;
            table.fromThird[channel][pixel] = lane < 32 ? 0 : lane - 32;
            if (lane >= 32)
                table.thirdPixels[channel] = static_cast<std::uint16_t>(table.thirdPixels[channel] | (1u << pixel));
        }
    }
    for (int word = 0; word < 48; ++word)
        table.words[word / 32][word % 32] = static_cast<std::int16_t>(16 * (word % 3) + word / 3);
    return table;
}

constexpr ColourLanes wideColourLanes = colourLanes();

TILESMOOTH_AVX512 inline __m512i lanesOf(const void* table)
{
    return _mm512_load_si512(table);
}

// Three vectors of sixteen widened samples (48 samples of sixteen pixels in
// pixel order) sorted by channel, as floats.
TILESMOOTH_AVX512 inline void sortByChannel(const __m512i* samples, __m512* value)
{
    for (int channel = 0; channel < 3; ++channel) {
        const __m512i firstTwo =
            _mm512_permutex2var_epi32(samples[0], lanesOf(wideColourLanes.fromFirstTwo[channel]), samples[1]);
        const __m512i all = _mm512_mask_permutexvar_epi32(firstTwo, wideColourLanes.thirdPixels[channel],
                                                          lanesOf(wideColourLanes.fromThird[channel]), samples[2]);
        value[channel] = _mm512_cvtepi32_ps(all);
    }
}

// The samples of sixteen pixels, channel by channel.
template <int Channels>
TILESMOOTH_AVX512 inline void loadGroup(const std::uint8_t* pixels, __m512* value)
{
    if constexpr (Channels == 1) {
        value[0] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels))));
    } else {
        __m512i samples[3];
        for (int i = 0; i < 3; ++i)
            samples[i] = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16 * i)));
        sortByChannel(samples, value);
    }
}

template <int Channels>
TILESMOOTH_AVX512 inline void loadGroup(const std::uint16_t* pixels, __m512* value)
{
    if constexpr (Channels == 1) {
        value[0] =
            _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels))));
    } else {
        __m512i samples[3];
        for (int i = 0; i < 3; ++i)
            samples[i] =
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 16 * i)));
        sortByChannel(samples, value);
    }
}

// Sixteen rounded samples per channel back into pixel order: gray ones any
// integers, colour ones already clamped to 0..255.
template <int Channels>
TILESMOOTH_AVX512 inline void storeGroup(const __m512i* rounded, std::uint8_t* pixels)
{
    if constexpr (Channels == 1) {
        // The AVX2 form clamps to 0..255 by a signed saturation to 16 bits
        // and an unsigned one to 8; here the maximum with 0 and the
        // unsigned saturation from 32 bits to 8 (which reads its input as
        // unsigned: without the maximum a negative value would give 255).
        const __m512i positive = _mm512_max_epi32(rounded[0], _mm512_setzero_si512());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), _mm512_cvtusepi32_epi8(positive));
    } else {
        // Per 128-bit lane the bytes of four pixels, channel 0, 1, 2, 2;
        // interleaved to twelve bytes of pixel order, then the four lanes'
        // twelve bytes side by side.
        const __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(rounded[0], rounded[1]),
                                                  _mm512_packus_epi32(rounded[2], rounded[2]));
        const __m512i order = _mm512_broadcast_i32x4(
            _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1));
        const __m512i interleaved = _mm512_shuffle_epi8(bytes, order);
        const __m512i packed = _mm512_permutexvar_epi32(
            _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0), interleaved);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), _mm512_castsi512_si256(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 32), _mm512_extracti32x4_epi32(packed, 2));
    }
}

// Sixteen rounded samples per channel, any integers, clamped to 0..65535 (as
// the AVX2 form's unsigned saturation from signed 32 bits to 16: the maximum
// with 0, then the unsigned saturation), back into pixel order.
template <int Channels>
TILESMOOTH_AVX512 inline void storeGroup(const __m512i* rounded, std::uint16_t* pixels)
{
    __m256i channels[Channels];
    for (int channel = 0; channel < Channels; ++channel)
        channels[channel] = _mm512_cvtusepi32_epi16(_mm512_max_epi32(rounded[channel], _mm512_setzero_si512()));
    if constexpr (Channels == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), channels[0]);
    } else {
        const __m512i firstTwo = _mm512_inserti64x4(_mm512_castsi256_si512(channels[0]), channels[1], 1);
        const __m512i third = _mm512_zextsi256_si512(channels[2]);
        const __m512i low = _mm512_permutex2var_epi16(firstTwo, lanesOf(wideColourLanes.words[0]), third);
        const __m512i high = _mm512_permutex2var_epi16(firstTwo, lanesOf(wideColourLanes.words[1]), third);
        _mm512_storeu_si512(pixels, low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 32), _mm512_castsi512_si256(high));
    }
}

// v*v, or (c0*c0 + c1*c1) + c2*c2.
template <int Channels>
TILESMOOTH_AVX512 inline __m512 squareOfGroup(const __m512* value)
{
    __m512 square = _mm512_mul_ps(value[0], value[0]);
    for (int channel = 1; channel < Channels; ++channel)
        square = _mm512_add_ps(square, _mm512_mul_ps(value[channel], value[channel]));
    return square;
}

// ((c0 - M0)^2 + (c1 - M1)^2) + (c2 - M2)^2.
template <int Channels>
TILESMOOTH_AVX512 inline __m512 squaredDistanceOfGroup(const __m512* value, const __m512* mean)
{
    __m512 difference = _mm512_sub_ps(value[0], mean[0]);
    __m512 square = _mm512_mul_ps(difference, difference);
    for (int channel = 1; channel < Channels; ++channel) {
        difference = _mm512_sub_ps(value[channel], mean[channel]);
        square = _mm512_add_ps(square, _mm512_mul_ps(difference, difference));
    }
    return square;
}

template <int Channels>
TILESMOOTH_AVX512 inline __mmask16 blackOfGroup(const __m512* value)
{
    const __m512 zero = _mm512_setzero_ps();
    __mmask16 black = _mm512_cmp_ps_mask(value[0], zero, _CMP_EQ_OQ);
    for (int channel = 1; channel < Channels; ++channel)
        black = static_cast<__mmask16>(black & _mm512_cmp_ps_mask(value[channel], zero, _CMP_EQ_OQ));
    return black;
}

// Whether the `Bytes` bytes at `pixels` are all 0 (Bytes a multiple of 16).
template <int Bytes>
TILESMOOTH_AVX512 inline bool bytesAllZero(const void* samples)
{
    const std::uint8_t* const pixels = static_cast<const std::uint8_t*>(samples);
    static_assert(Bytes % 16 == 0, "whole 16-byte pieces");
    int i = 0;
    for (; i + 64 <= Bytes; i += 64) {
        const __m512i piece = _mm512_loadu_si512(pixels + i);
        if (_mm512_test_epi64_mask(piece, piece) != 0)
            return false;
    }
    if (i + 32 <= Bytes) {
        const __m256i piece = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + i));
        if (!_mm256_testz_si256(piece, piece))
            return false;
        i += 32;
    }
    if (i < Bytes) {
        const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i));
        return _mm_testz_si128(piece, piece);
    }
    return true;
}

// Whether pixels first .. first + pixels - 1 are black in every slice of the
// window, the centre slice looked at first.
template <int Channels, int Pixels, typename Sample>
TILESMOOTH_AVX512 inline bool windowAllBlack(const WindowSettings<Sample>& window, Index first)
{
    constexpr int bytes = Pixels * Channels * static_cast<int>(sizeof(Sample));
    if (!bytesAllZero<bytes>(window.slices[window.centre] + first * Channels))
        return false;
    for (int slice = 0; slice < window.count; ++slice)
        if (slice != window.centre && !bytesAllZero<bytes>(window.slices[slice] + first * Channels))
            return false;
    return true;
}

// Pixels first .. first + 16G - 1 through the whole calling sequence, as
// averageGroups of the AVX2 form. Without rejection the square sums are
// never read, and without --noBlack every black mask is empty, so the forms
// for those cases leave them out.
template <int Channels, int Groups, bool Reject, bool NoBlack, typename Sample>
TILESMOOTH_AVX512 void averageGroups(const WindowSettings<Sample>& window, Index first, Sample* __restrict output)
{
    // The group loops below unroll fully (unroll 8), so that every sum
    // lives in a register and not in an array on the stack.
    static_assert(Groups <= 8, "group loops unroll at most 8 times");
    if constexpr (!Reject) {
        // Black in every slice (background): every product and sum is +0,
        // so the average is 0, and with --noBlack the centre is black; the
        // output is 0 either way.
        if (windowAllBlack<Channels, Groups * wideLanes>(window, first)) {
            std::memset(output + first * Channels, 0, sizeof(Sample) * Groups * wideLanes * Channels);
            return;
        }
    }
    const __m512 zero = _mm512_setzero_ps();
    __m512 sum[Groups][Channels], result[Groups][Channels], weightSum[Groups], squareSum[Groups], value[Channels];
#pragma GCC unroll 8
    for (int group = 0; group < Groups; ++group) {
        for (int channel = 0; channel < Channels; ++channel)
            sum[group][channel] = zero;
        weightSum[group] = zero;
        squareSum[group] = zero;
    }
    // accumulateSlice, ascending. The first slice's terms start the sums,
    // as in the AVX2 form.
    for (int slice = 0; slice < window.count; ++slice) {
        const __m512 weight = _mm512_set1_ps(window.weights[slice]);
        const Sample* pixels = window.slices[slice] + first * Channels;
        const bool firstSlice = slice == 0;
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group) {
            loadGroup<Channels>(pixels + group * wideLanes * Channels, value);
            for (int channel = 0; channel < Channels; ++channel) {
                const __m512 term = _mm512_mul_ps(value[channel], weight);
                sum[group][channel] = firstSlice ? term : _mm512_add_ps(term, sum[group][channel]);
            }
            if constexpr (Reject) {
                const __m512 term = _mm512_mul_ps(squareOfGroup<Channels>(value), weight);
                squareSum[group] = firstSlice ? term : _mm512_add_ps(term, squareSum[group]);
            }
            if constexpr (NoBlack) {
                // The old sum where the pixel is black, else weight + old sum.
                const __m512 added = _mm512_add_ps(weight, weightSum[group]);
                weightSum[group] = _mm512_mask_mov_ps(added, blackOfGroup<Channels>(value), weightSum[group]);
            }
        }
    }
    if constexpr (!NoBlack) {
        // Every pixel counts every slice, so one weight sum serves all lanes.
        for (int group = 0; group < Groups; ++group)
            weightSum[group] = _mm512_set1_ps(window.weightSum);
    }
    const Sample* centre = window.slices[window.centre] + first * Channels;
    if constexpr (Reject) {
        // computeThreshold
        const __m512 zReject2 = _mm512_set1_ps(window.zReject * window.zReject);
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group) {
            const __mmask16 counted = _mm512_cmp_ps_mask(weightSum[group], zero, _CMP_NEQ_UQ);
            __m512 squareOfMean = zero;
            for (int channel = 0; channel < Channels; ++channel) {
                sum[group][channel] =
                    _mm512_maskz_mov_ps(counted, _mm512_div_ps(sum[group][channel], weightSum[group]));
                const __m512 square = _mm512_mul_ps(sum[group][channel], sum[group][channel]);
                squareOfMean = channel == 0 ? square : _mm512_add_ps(squareOfMean, square);
            }
            const __m512 meanSquare = _mm512_maskz_mov_ps(counted, _mm512_div_ps(squareSum[group], weightSum[group]));
            squareSum[group] = _mm512_mul_ps(zReject2, _mm512_sub_ps(meanSquare, squareOfMean));
            weightSum[group] = zero;
            for (int channel = 0; channel < Channels; ++channel)
                result[group][channel] = zero;
        }
        // keepOutlierCenter
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group) {
            loadGroup<Channels>(centre + group * wideLanes * Channels, value);
            const __mmask16 outlier =
                _mm512_cmp_ps_mask(squaredDistanceOfGroup<Channels>(value, sum[group]), squareSum[group], _CMP_GT_OQ);
            for (int channel = 0; channel < Channels; ++channel)
                sum[group][channel] = _mm512_mask_mov_ps(sum[group][channel], outlier, value[channel]);
            squareSum[group] = _mm512_mask_mov_ps(squareSum[group], outlier, zero);
        }
        // acceptSlice, ascending
        for (int slice = 0; slice < window.count; ++slice) {
            const __m512 weight = _mm512_set1_ps(window.weights[slice]);
            const Sample* pixels = window.slices[slice] + first * Channels;
#pragma GCC unroll 8
            for (int group = 0; group < Groups; ++group) {
                loadGroup<Channels>(pixels + group * wideLanes * Channels, value);
                const __mmask16 accepted = _mm512_cmp_ps_mask(squaredDistanceOfGroup<Channels>(value, sum[group]),
                                                              squareSum[group], _CMP_LE_OQ);
                weightSum[group] =
                    _mm512_mask_mov_ps(weightSum[group], accepted, _mm512_add_ps(weight, weightSum[group]));
                for (int channel = 0; channel < Channels; ++channel)
                    result[group][channel] = _mm512_mask_mov_ps(
                        result[group][channel], accepted,
                        _mm512_add_ps(_mm512_mul_ps(value[channel], weight), result[group][channel]));
            }
        }
    } else {
        // copySums
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group)
            for (int channel = 0; channel < Channels; ++channel)
                result[group][channel] = sum[group][channel];
    }
    // finishAverage, as in the AVX2 form: truncation after the clamp, gray
    // 8-bit samples and all 16-bit ones clamped in storeGroup, and a zero
    // weight sum's quotient (not a number or infinite) converted to the most
    // negative integer, which clamps to 0.
    const __m512i low = _mm512_setzero_si512(), high = _mm512_set1_epi32(255);
    const __m512 half = _mm512_set1_ps(0.5f);
#pragma GCC unroll 8
    for (int group = 0; group < Groups; ++group) {
        __m512i rounded[Channels];
        for (int channel = 0; channel < Channels; ++channel) {
            const __m512 ratio = _mm512_div_ps(result[group][channel], weightSum[group]);
            rounded[channel] = _mm512_cvttps_epi32(_mm512_add_ps(ratio, half));
            if constexpr (Channels != 1 && std::is_same_v<Sample, std::uint8_t>)
                rounded[channel] = _mm512_max_epi32(_mm512_min_epi32(rounded[channel], high), low);
        }
        if constexpr (NoBlack) {
            // A black centre pixel stays black.
            loadGroup<Channels>(centre + group * wideLanes * Channels, value);
            const __mmask16 blackOutput = blackOfGroup<Channels>(value);
            for (int channel = 0; channel < Channels; ++channel)
                rounded[channel] = _mm512_mask_mov_epi32(rounded[channel], blackOutput, low);
        }
        storeGroup<Channels>(rounded, output + (first + static_cast<Index>(group) * wideLanes) * Channels);
    }
}

}  // namespace

// Pixels first .. first + pixels - 1: whole runs of groups in registers,
// the rest through the AVX2 register form.
template <int Channels, typename Sample>
TILESMOOTH_AVX512 void averageRunInWideRegisters(const WindowSettings<Sample>& window, Index first, int pixels,
                                                 Sample* output)
{
    // As in the AVX2 form, as many groups at once as keep the sums in
    // registers, or nearly; AVX-512 has twice the registers, which the
    // rejection's second set of sums and the three sums of colour use for
    // twice the groups (the plain gray groups would fill them with the black
    // exclusion's weight sums, and take 128 pixels already).
    constexpr int plainGroups = Channels == 1 ? 8 : 4;
    constexpr int rejectGroups = Channels == 1 ? 8 : 2;
    const int step = (window.reject ? rejectGroups : plainGroups) * wideLanes;
    int done = 0;
    for (; done + step <= pixels; done += step) {
        if (window.reject) {
            if (window.noBlack)
                averageGroups<Channels, rejectGroups, true, true>(window, first + done, output);
            else
                averageGroups<Channels, rejectGroups, true, false>(window, first + done, output);
        } else if (window.noBlack) {
            averageGroups<Channels, plainGroups, false, true>(window, first + done, output);
        } else {
            averageGroups<Channels, plainGroups, false, false>(window, first + done, output);
        }
    }
    if (done < pixels)
        averageRunInRegisters<Channels>(window, first + done, pixels - done, output);
}

template void averageRunInWideRegisters<1>(const WindowSettings<std::uint8_t>&, Index, int, std::uint8_t*);
template void averageRunInWideRegisters<3>(const WindowSettings<std::uint8_t>&, Index, int, std::uint8_t*);
template void averageRunInWideRegisters<1>(const WindowSettings<std::uint16_t>&, Index, int, std::uint16_t*);
template void averageRunInWideRegisters<3>(const WindowSettings<std::uint16_t>&, Index, int, std::uint16_t*);

}  // namespace crossslice

#endif
