// The register form of the cross-slice window (AVX2): the per-pixel
// operations of the chunk form once more, for a few groups of eight pixels
// at a time whose sums never leave the registers: every slice of the window
// is loaded, converted and added to all groups before the next one. The
// samples are those of the chunk form (and so of the separate steps); the
// remainder of a run shorter than those groups goes through the chunk form.
// No fused multiply-adds: the functions enable AVX2 alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/crossslice_forms.h"

#ifdef TILESMOOTH_AVX2_FORMS

namespace crossslice {

namespace {

TILESMOOTH_AVX2 inline __m256 floatsOfBytes(__m128i bytes)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

TILESMOOTH_AVX2 inline __m256 floatsOfWords(__m128i words)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(words));
}

// The byte shuffles that put the 16-bit samples of eight colour pixels,
// sorted by channel (a vector of eight words each), back in pixel order:
// word p of channel c is word 3p + c of the pixels. unsort[o][c] takes the
// words of channel c that belong in vector o of the pixels (words 8o to
// 8o + 7); a byte -1 takes nothing.
struct WordShuffles {
    alignas(16) std::int8_t unsort[3][3][16];
};

constexpr WordShuffles colourWordShuffles()
{
    WordShuffles shuffles{};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int byte = 0; byte < 16; ++byte)
                shuffles.unsort[a][b][byte] = -1;
    for (int channel = 0; channel < 3; ++channel)
        for (int pixel = 0; pixel < 8; ++pixel) {
            const int word = 3 * pixel + channel, vector = word / 8, at = word % 8;
            for (int half = 0; half < 2; ++half)
                shuffles.unsort[vector][channel][2 * at + half] = static_cast<std::int8_t>(2 * pixel + half);
        }
    return shuffles;
}

constexpr WordShuffles wordShuffles = colourWordShuffles();

TILESMOOTH_AVX2 inline __m128i shuffleOf(const std::int8_t* bytes)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

// The samples of eight pixels, channel by channel.
template <int Channels>
TILESMOOTH_AVX2 inline void loadGroup(const std::uint8_t* pixels, __m256* value)
{
    if constexpr (Channels == 1) {
        value[0] = floatsOfBytes(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels)));
    } else {
        // 24 bytes: 0..15 and 16..23, sorted by channel byte by byte.
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
        const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + 16));
        const __m128i fromLow[3] = {_mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                                    _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                                    _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)};
        const __m128i fromHigh[3] = {_mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1),
                                     _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1),
                                     _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1)};
        for (int channel = 0; channel < 3; ++channel)
            value[channel] = floatsOfBytes(
                _mm_or_si128(_mm_shuffle_epi8(low, fromLow[channel]), _mm_shuffle_epi8(high, fromHigh[channel])));
    }
}

template <int Channels>
TILESMOOTH_AVX2 inline void loadGroup(const std::uint16_t* pixels, __m256* value)
{
    if constexpr (Channels == 1) {
        value[0] = floatsOfWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
    } else {
        // 24 words widened to three vectors of eight: sample c of pixel p is
        // lane (3p + c) mod 8 of vector (3p + c) / 8, and the lanes of a
        // channel lie at different positions in the three vectors. Two
        // blends gather a channel's lanes into one vector, a permutation
        // puts them in pixel order.
        __m256i words[3];
        for (int i = 0; i < 3; ++i)
            words[i] = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 8 * i)));
        const __m256i red = _mm256_blend_epi32(_mm256_blend_epi32(words[0], words[1], 0x92), words[2], 0x24);
        const __m256i green = _mm256_blend_epi32(_mm256_blend_epi32(words[2], words[0], 0x92), words[1], 0x24);
        const __m256i blue = _mm256_blend_epi32(_mm256_blend_epi32(words[1], words[2], 0x92), words[0], 0x24);
        value[0] = _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(red, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5)));
        value[1] = _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(green, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6)));
        value[2] = _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(blue, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7)));
    }
}

// Eight rounded samples per channel (each 0..255) back into pixel order.
template <int Channels>
TILESMOOTH_AVX2 inline void storeGroup(const __m256i* rounded, std::uint8_t* pixels)
{
    if constexpr (Channels == 1) {
        // Signed saturation to 16 bits, then unsigned to 8: together the
        // clamp to 0..255 of any value.
        const __m128i words =
            _mm_packs_epi32(_mm256_castsi256_si128(rounded[0]), _mm256_extracti128_si256(rounded[0], 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), _mm_packus_epi16(words, words));
    } else {
        // Per 128-bit half the bytes of four pixels, channel 0, 1, 2, 2;
        // then interleaved to twelve bytes of pixel order.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(rounded[0], rounded[1]),
                                                  _mm256_packus_epi32(rounded[2], rounded[2]));
        const __m256i order = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1, 0, 4, 8, 1, 5,
                                               9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
        const __m256i interleaved = _mm256_shuffle_epi8(bytes, order);
        const __m128i first = _mm256_castsi256_si128(interleaved);
        const __m128i second = _mm256_extracti128_si256(interleaved, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), first);  // bytes 12..15 are rewritten below
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + 12), second);
        const int last = _mm_extract_epi32(second, 2);
        std::memcpy(pixels + 20, &last, 4);
    }
}

// Eight rounded samples per channel, any integers, clamped to 0..65535 by
// the unsigned saturation from 32 to 16 bits, back into pixel order.
template <int Channels>
TILESMOOTH_AVX2 inline void storeGroup(const __m256i* rounded, std::uint16_t* pixels)
{
    __m128i channels[Channels];
    for (int channel = 0; channel < Channels; ++channel)
        channels[channel] =
            _mm_packus_epi32(_mm256_castsi256_si128(rounded[channel]), _mm256_extracti128_si256(rounded[channel], 1));
    if constexpr (Channels == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), channels[0]);
    } else {
        for (int vector = 0; vector < 3; ++vector) {
            __m128i words = _mm_shuffle_epi8(channels[0], shuffleOf(wordShuffles.unsort[vector][0]));
            for (int channel = 1; channel < 3; ++channel)
                words = _mm_or_si128(
                    words, _mm_shuffle_epi8(channels[channel], shuffleOf(wordShuffles.unsort[vector][channel])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 8 * vector), words);
        }
    }
}

// v*v, or (c0*c0 + c1*c1) + c2*c2.
template <int Channels>
TILESMOOTH_AVX2 inline __m256 squareOfGroup(const __m256* value)
{
    __m256 square = _mm256_mul_ps(value[0], value[0]);
    for (int channel = 1; channel < Channels; ++channel)
        square = _mm256_add_ps(square, _mm256_mul_ps(value[channel], value[channel]));
    return square;
}

// ((c0 - M0)^2 + (c1 - M1)^2) + (c2 - M2)^2.
template <int Channels>
TILESMOOTH_AVX2 inline __m256 squaredDistanceOfGroup(const __m256* value, const __m256* mean)
{
    __m256 difference = _mm256_sub_ps(value[0], mean[0]);
    __m256 square = _mm256_mul_ps(difference, difference);
    for (int channel = 1; channel < Channels; ++channel) {
        difference = _mm256_sub_ps(value[channel], mean[channel]);
        square = _mm256_add_ps(square, _mm256_mul_ps(difference, difference));
    }
    return square;
}

template <int Channels>
TILESMOOTH_AVX2 inline __m256 blackOfGroup(const __m256* value)
{
    const __m256 zero = _mm256_setzero_ps();
    __m256 black = _mm256_cmp_ps(value[0], zero, _CMP_EQ_OQ);
    for (int channel = 1; channel < Channels; ++channel)
        black = _mm256_and_ps(black, _mm256_cmp_ps(value[channel], zero, _CMP_EQ_OQ));
    return black;
}

// Whether the `Bytes` bytes at `pixels` are all 0 (Bytes a multiple of 16).
template <int Bytes>
TILESMOOTH_AVX2 inline bool bytesAllZero(const void* samples)
{
    const std::uint8_t* const pixels = static_cast<const std::uint8_t*>(samples);
    static_assert(Bytes % 16 == 0, "whole 16-byte pieces");
    int i = 0;
    for (; i + 32 <= Bytes; i += 32) {
        const __m256i piece = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + i));
        if (!_mm256_testz_si256(piece, piece))
            return false;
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
TILESMOOTH_AVX2 inline bool windowAllBlack(const WindowSettings<Sample>& window, Index first)
{
    constexpr int bytes = Pixels * Channels * static_cast<int>(sizeof(Sample));
    if (!bytesAllZero<bytes>(window.slices[window.centre] + first * Channels))
        return false;
    for (int slice = 0; slice < window.count; ++slice)
        if (slice != window.centre && !bytesAllZero<bytes>(window.slices[slice] + first * Channels))
            return false;
    return true;
}

// Pixels first .. first + 8G - 1 through the whole calling sequence.
// Without rejection the square sums are never read, and without --noBlack
// every black mask is empty, so the forms for those cases leave them out.
template <int Channels, int Groups, bool Reject, bool NoBlack, typename Sample>
TILESMOOTH_AVX2 void averageGroups(const WindowSettings<Sample>& window, Index first, Sample* __restrict output)
{
    // The group loops below unroll fully (unroll 8), so that every sum
    // lives in a register and not in an array on the stack.
    static_assert(Groups <= 8, "group loops unroll at most 8 times");
    if constexpr (!Reject) {
        // Black in every slice (background): every product and sum is +0,
        // so the average is 0, and with --noBlack the centre is black; the
        // output is 0 either way.
        if (windowAllBlack<Channels, Groups * lanes>(window, first)) {
            std::memset(output + first * Channels, 0, sizeof(Sample) * Groups * lanes * Channels);
            return;
        }
    }
    const __m256 zero = _mm256_setzero_ps();
    __m256 sum[Groups][Channels], result[Groups][Channels], weightSum[Groups], squareSum[Groups], value[Channels];
#pragma GCC unroll 8
    for (int group = 0; group < Groups; ++group) {
        for (int channel = 0; channel < Channels; ++channel)
            sum[group][channel] = zero;
        weightSum[group] = zero;
        squareSum[group] = zero;
    }
    // accumulateSlice, ascending. The first slice's terms start the sums:
    // a term is +0 or positive, and term + 0 is the term.
    for (int slice = 0; slice < window.count; ++slice) {
        const __m256 weight = _mm256_set1_ps(window.weights[slice]);
        const Sample* pixels = window.slices[slice] + first * Channels;
        const bool firstSlice = slice == 0;
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group) {
            loadGroup<Channels>(pixels + group * lanes * Channels, value);
            for (int channel = 0; channel < Channels; ++channel) {
                const __m256 term = _mm256_mul_ps(value[channel], weight);
                sum[group][channel] = firstSlice ? term : _mm256_add_ps(term, sum[group][channel]);
            }
            if constexpr (Reject) {
                const __m256 term = _mm256_mul_ps(squareOfGroup<Channels>(value), weight);
                squareSum[group] = firstSlice ? term : _mm256_add_ps(term, squareSum[group]);
            }
            if constexpr (NoBlack) {
                const __m256 added = _mm256_add_ps(weight, weightSum[group]);
                weightSum[group] = _mm256_blendv_ps(added, weightSum[group], blackOfGroup<Channels>(value));
            }
        }
    }
    if constexpr (!NoBlack) {
        // Every pixel counts every slice, so one weight sum serves all lanes.
        for (int group = 0; group < Groups; ++group)
            weightSum[group] = _mm256_set1_ps(window.weightSum);
    }
    const Sample* centre = window.slices[window.centre] + first * Channels;
    if constexpr (Reject) {
        // computeThreshold
        const __m256 zReject2 = _mm256_set1_ps(window.zReject * window.zReject);
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group) {
            const __m256 counted = _mm256_cmp_ps(weightSum[group], zero, _CMP_NEQ_UQ);
            __m256 squareOfMean = zero;
            for (int channel = 0; channel < Channels; ++channel) {
                sum[group][channel] = _mm256_and_ps(counted, _mm256_div_ps(sum[group][channel], weightSum[group]));
                const __m256 square = _mm256_mul_ps(sum[group][channel], sum[group][channel]);
                squareOfMean = channel == 0 ? square : _mm256_add_ps(squareOfMean, square);
            }
            const __m256 meanSquare = _mm256_and_ps(counted, _mm256_div_ps(squareSum[group], weightSum[group]));
            squareSum[group] = _mm256_mul_ps(zReject2, _mm256_sub_ps(meanSquare, squareOfMean));
            weightSum[group] = zero;
            for (int channel = 0; channel < Channels; ++channel)
                result[group][channel] = zero;
        }
        // keepOutlierCenter
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group) {
            loadGroup<Channels>(centre + group * lanes * Channels, value);
            const __m256 outlier =
                _mm256_cmp_ps(squaredDistanceOfGroup<Channels>(value, sum[group]), squareSum[group], _CMP_GT_OQ);
            for (int channel = 0; channel < Channels; ++channel)
                sum[group][channel] = _mm256_blendv_ps(sum[group][channel], value[channel], outlier);
            squareSum[group] = _mm256_andnot_ps(outlier, squareSum[group]);
        }
        // acceptSlice, ascending
        for (int slice = 0; slice < window.count; ++slice) {
            const __m256 weight = _mm256_set1_ps(window.weights[slice]);
            const Sample* pixels = window.slices[slice] + first * Channels;
#pragma GCC unroll 8
            for (int group = 0; group < Groups; ++group) {
                loadGroup<Channels>(pixels + group * lanes * Channels, value);
                const __m256 accepted =
                    _mm256_cmp_ps(squaredDistanceOfGroup<Channels>(value, sum[group]), squareSum[group], _CMP_LE_OQ);
                weightSum[group] =
                    _mm256_blendv_ps(weightSum[group], _mm256_add_ps(weight, weightSum[group]), accepted);
                for (int channel = 0; channel < Channels; ++channel)
                    result[group][channel] = _mm256_blendv_ps(
                        result[group][channel],
                        _mm256_add_ps(_mm256_mul_ps(value[channel], weight), result[group][channel]), accepted);
            }
        }
    } else {
        // copySums
#pragma GCC unroll 8
        for (int group = 0; group < Groups; ++group)
            for (int channel = 0; channel < Channels; ++channel)
                result[group][channel] = sum[group][channel];
    }
    // finishAverage: truncation after the clamp gives the samples of the
    // floor (see the chunk form). Gray 8-bit samples and all 16-bit ones are
    // clamped by the saturating packs of storeGroup. A zero weight sum needs
    // no mask: its quotient is not a number or infinite, which converts to
    // the most negative integer and so clamps to 0.
    const __m256i low = _mm256_setzero_si256(), high = _mm256_set1_epi32(255);
    const __m256 half = _mm256_set1_ps(0.5f);
#pragma GCC unroll 8
    for (int group = 0; group < Groups; ++group) {
        __m256i rounded[Channels];
        for (int channel = 0; channel < Channels; ++channel) {
            const __m256 ratio = _mm256_div_ps(result[group][channel], weightSum[group]);
            rounded[channel] = _mm256_cvttps_epi32(_mm256_add_ps(ratio, half));
            if constexpr (Channels != 1 && std::is_same_v<Sample, std::uint8_t>)
                rounded[channel] = _mm256_max_epi32(_mm256_min_epi32(rounded[channel], high), low);
        }
        if constexpr (NoBlack) {
            // A black centre pixel stays black.
            loadGroup<Channels>(centre + group * lanes * Channels, value);
            const __m256i blackOutput = _mm256_castps_si256(blackOfGroup<Channels>(value));
            for (int channel = 0; channel < Channels; ++channel)
                rounded[channel] = _mm256_andnot_si256(blackOutput, rounded[channel]);
        }
        storeGroup<Channels>(rounded, output + (first + static_cast<Index>(group) * lanes) * Channels);
    }
}

}  // namespace

// Pixels first .. first + pixels - 1: whole runs of groups in registers,
// the rest through the chunk form.
template <int Channels, typename Sample>
TILESMOOTH_AVX2 void averageRunInRegisters(const WindowSettings<Sample>& window, Index first, int pixels,
                                           Sample* output)
{
    // As many groups at once as keep the sums in registers, or nearly: the
    // more independent sums, the better the additions of one slice overlap.
    // Fewer when the rejection's second set of sums needs the registers
    // too, and for colour, whose pixels take three sums each.
    constexpr int plainGroups = Channels == 1 ? 8 : 2;
    constexpr int rejectGroups = Channels == 1 ? 4 : 1;
    const int step = (window.reject ? rejectGroups : plainGroups) * lanes;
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
    if (done < pixels) {
        if constexpr (Channels == 1)
            averageChunkGray(window, first + done, pixels - done, output);
        else
            averageChunkColor(window, first + done, pixels - done, output);
    }
}

template void averageRunInRegisters<1>(const WindowSettings<std::uint8_t>&, Index, int, std::uint8_t*);
template void averageRunInRegisters<3>(const WindowSettings<std::uint8_t>&, Index, int, std::uint8_t*);
template void averageRunInRegisters<1>(const WindowSettings<std::uint16_t>&, Index, int, std::uint16_t*);
template void averageRunInRegisters<3>(const WindowSettings<std::uint16_t>&, Index, int, std::uint16_t*);

}  // namespace crossslice

#endif
