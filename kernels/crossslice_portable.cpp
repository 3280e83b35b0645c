// The chunk form of the cross-slice window: a chunk of pixels at a time goes
// through every step of the calling sequence, its sums held in small planar
// arrays that stay in the first-level cache. Per pixel the operations and
// their order are exactly those of the separate steps (the reference forms);
// the loops run over the pixels of a chunk, so the compiler can put many
// pixels side by side (never the slices of one pixel). Branches become
// selects between values that are both computed, which changes no bits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/crossslice_forms.h"
#include "kernels/rounding.h"

namespace crossslice {

namespace {

// Eight floats side by side. Element-wise products, sums, quotients and
// comparisons round and decide each lane exactly as the scalar operations
// do; the build forbids contracting them into fused multiply-adds.
typedef float FloatLanes __attribute__((vector_size(32), may_alias));
typedef int MaskLanes __attribute__((vector_size(32)));

// Eight samples of a sample type side by side.
template <typename Sample>
struct SampleVector;
template <>
struct SampleVector<std::uint8_t> {
    typedef unsigned char Lanes __attribute__((vector_size(8)));
};
template <>
struct SampleVector<std::uint16_t> {
    typedef unsigned short Lanes __attribute__((vector_size(16)));
};

// A chunk of one slice block as floats, channel by channel; lanes past the
// last pixel hold 0 and are never stored. Whole groups of eight pixels are
// converted eight at a time (colour samples first sorted by channel).
template <int Channels>
__attribute__((always_inline)) inline void loadChunk(const float* __restrict block, int pixels,
                                                     FloatLanes (*__restrict samples)[lanesPerChunk])
{
    // Float samples as they are, sorted by channel.
    float* plane[Channels];
    for (int channel = 0; channel < Channels; ++channel)
        plane[channel] = reinterpret_cast<float*>(samples[channel]);
    for (int i = 0; i < pixels; ++i)
        for (int channel = 0; channel < Channels; ++channel)
            plane[channel][i] = block[i * Channels + channel];
    for (int i = pixels; i < pixelsPerChunk; ++i)
        for (int channel = 0; channel < Channels; ++channel)
            plane[channel][i] = 0.0f;
}

template <int Channels, typename Sample>
__attribute__((always_inline)) inline void loadChunk(const Sample* __restrict block, int pixels,
                                                     FloatLanes (*__restrict samples)[lanesPerChunk])
{
    typedef typename SampleVector<Sample>::Lanes SampleLanes;
    const int wholeLanes = pixels / lanes;
    for (int vector = 0; vector < wholeLanes; ++vector) {
        const Sample* group = block + static_cast<Index>(vector) * lanes * Channels;
        if constexpr (Channels == 1) {
            SampleLanes eight;
            std::memcpy(&eight, group, sizeof eight);
            samples[0][vector] = __builtin_convertvector(eight, FloatLanes);
        } else {
            SampleLanes a, b, c;
            std::memcpy(&a, group, sizeof a);
            std::memcpy(&b, group + 8, sizeof b);
            std::memcpy(&c, group + 16, sizeof c);
            const SampleLanes first0 = __builtin_shuffle(a, b, SampleLanes{0, 3, 6, 9, 12, 15, 0, 0});
            const SampleLanes first1 = __builtin_shuffle(a, b, SampleLanes{1, 4, 7, 10, 13, 0, 0, 0});
            const SampleLanes first2 = __builtin_shuffle(a, b, SampleLanes{2, 5, 8, 11, 14, 0, 0, 0});
            samples[0][vector] = __builtin_convertvector(
                __builtin_shuffle(first0, c, SampleLanes{0, 1, 2, 3, 4, 5, 10, 13}), FloatLanes);
            samples[1][vector] = __builtin_convertvector(
                __builtin_shuffle(first1, c, SampleLanes{0, 1, 2, 3, 4, 8, 11, 14}), FloatLanes);
            samples[2][vector] = __builtin_convertvector(
                __builtin_shuffle(first2, c, SampleLanes{0, 1, 2, 3, 4, 9, 12, 15}), FloatLanes);
        }
    }
    if (wholeLanes == lanesPerChunk)
        return;
    float* plane[Channels];
    for (int channel = 0; channel < Channels; ++channel)
        plane[channel] = reinterpret_cast<float*>(samples[channel]);
    for (int i = wholeLanes * lanes; i < pixels; ++i)
        for (int channel = 0; channel < Channels; ++channel)
            plane[channel][i] = static_cast<float>(block[i * Channels + channel]);
    for (int i = pixels; i < pixelsPerChunk; ++i)
        for (int channel = 0; channel < Channels; ++channel)
            plane[channel][i] = 0.0f;
}

// v*v, or (c0*c0 + c1*c1) + c2*c2.
template <int Channels>
__attribute__((always_inline)) inline void squareOfSamples(const FloatLanes (*value)[lanesPerChunk], int vector,
                                                           FloatLanes& square)
{
    square = value[0][vector] * value[0][vector];
    if constexpr (Channels == 3) {
        square = square + value[1][vector] * value[1][vector];
        square = square + value[2][vector] * value[2][vector];
    }
}

// ((c0 - M0)^2 + (c1 - M1)^2) + (c2 - M2)^2, each square a product of the
// difference with itself.
template <int Channels>
__attribute__((always_inline)) inline void squaredDistanceOfSamples(const FloatLanes (*value)[lanesPerChunk],
                                                                    const FloatLanes (*mean)[lanesPerChunk], int vector,
                                                                    FloatLanes& square)
{
    const FloatLanes d0 = value[0][vector] - mean[0][vector];
    square = d0 * d0;
    if constexpr (Channels == 3) {
        const FloatLanes d1 = value[1][vector] - mean[1][vector];
        square = square + d1 * d1;
        const FloatLanes d2 = value[2][vector] - mean[2][vector];
        square = square + d2 * d2;
    }
}

template <int Channels>
__attribute__((always_inline)) inline void blackSamples(const FloatLanes (*value)[lanesPerChunk], int vector,
                                                        MaskLanes& black)
{
    const FloatLanes zero = {};
    black = value[0][vector] == zero;
    if constexpr (Channels == 3)
        black = black & (value[1][vector] == zero) & (value[2][vector] == zero);
}

template <int Channels, typename Sample>
__attribute__((always_inline)) inline void averageChunk(const WindowSettings<Sample>& window, Index first,
                                                        int pixels, Sample* __restrict output)
{
    FloatLanes value[Channels][lanesPerChunk];   // samples of the slice being added
    FloatLanes sum[Channels][lanesPerChunk];     // S, then the mean M
    FloatLanes result[Channels][lanesPerChunk];  // R
    FloatLanes weightSum[lanesPerChunk];         // W
    FloatLanes squareSum[lanesPerChunk];         // Q, then the threshold T
    const FloatLanes zero = {};
    const MaskLanes noBlack = window.noBlack ? ~MaskLanes{} : MaskLanes{};

    // clearSums
    for (int vector = 0; vector < lanesPerChunk; ++vector) {
        for (int channel = 0; channel < Channels; ++channel)
            sum[channel][vector] = zero;
        weightSum[vector] = zero;
        squareSum[vector] = zero;
    }
    // accumulateSlice, ascending
    for (int slice = 0; slice < window.count; ++slice) {
        const float weight = window.weights[slice];
        loadChunk<Channels>(window.slices[slice] + first * Channels, pixels, value);
        for (int vector = 0; vector < lanesPerChunk; ++vector) {
            for (int channel = 0; channel < Channels; ++channel)
                sum[channel][vector] = value[channel][vector] * weight + sum[channel][vector];
            FloatLanes square;
            squareOfSamples<Channels>(value, vector, square);
            squareSum[vector] = square * weight + squareSum[vector];
            MaskLanes black;
            blackSamples<Channels>(value, vector, black);
            const FloatLanes added = weight + weightSum[vector];
            weightSum[vector] = (noBlack & black) ? weightSum[vector] : added;
        }
    }

    if (window.reject) {
        // computeThreshold
        const float zReject = window.zReject;
        for (int vector = 0; vector < lanesPerChunk; ++vector) {
            const FloatLanes total = weightSum[vector];
            const MaskLanes counted = total != zero;
            FloatLanes squareOfMean = zero;
            for (int channel = 0; channel < Channels; ++channel) {
                const FloatLanes quotient = sum[channel][vector] / total;
                const FloatLanes mean = counted ? quotient : zero;
                sum[channel][vector] = mean;
                squareOfMean = channel == 0 ? mean * mean : squareOfMean + mean * mean;
            }
            const FloatLanes quotient = squareSum[vector] / total;
            const FloatLanes meanSquare = counted ? quotient : zero;
            squareSum[vector] = (zReject * zReject) * (meanSquare - squareOfMean);
            weightSum[vector] = zero;
            for (int channel = 0; channel < Channels; ++channel)
                result[channel][vector] = zero;
        }
        // keepOutlierCenter
        loadChunk<Channels>(window.slices[window.centre] + first * Channels, pixels, value);
        for (int vector = 0; vector < lanesPerChunk; ++vector) {
            FloatLanes distance;
            squaredDistanceOfSamples<Channels>(value, sum, vector, distance);
            const MaskLanes outlier = distance > squareSum[vector];
            for (int channel = 0; channel < Channels; ++channel)
                sum[channel][vector] = outlier ? value[channel][vector] : sum[channel][vector];
            squareSum[vector] = outlier ? zero : squareSum[vector];
        }
        // acceptSlice, ascending
        for (int slice = 0; slice < window.count; ++slice) {
            const float weight = window.weights[slice];
            loadChunk<Channels>(window.slices[slice] + first * Channels, pixels, value);
            for (int vector = 0; vector < lanesPerChunk; ++vector) {
                FloatLanes distance;
                squaredDistanceOfSamples<Channels>(value, sum, vector, distance);
                const MaskLanes accepted = distance <= squareSum[vector];
                const FloatLanes added = weight + weightSum[vector];
                weightSum[vector] = accepted ? added : weightSum[vector];
                for (int channel = 0; channel < Channels; ++channel) {
                    const FloatLanes addedValue = value[channel][vector] * weight + result[channel][vector];
                    result[channel][vector] = accepted ? addedValue : result[channel][vector];
                }
            }
        }
    } else {
        // copySums
        for (int vector = 0; vector < lanesPerChunk; ++vector)
            for (int channel = 0; channel < Channels; ++channel)
                result[channel][vector] = sum[channel][vector];
    }

    // finishAverage. The quotient plus one half is rounded down, converted
    // and clamped; truncation instead of rounding down gives the same sample
    // after the clamp (both give at most 0 below 1, and the conversion of a
    // value out of range or not a number is the same in both).
    loadChunk<Channels>(window.slices[window.centre] + first * Channels, pixels, value);
    if constexpr (std::is_same_v<Sample, float>) {
        // Float samples: the quotient itself, or +0 where the output is
        // black (a black centre with --noBlack, or no weight at all).
        float quotients[Channels][pixelsPerChunk];
        for (int vector = 0; vector < lanesPerChunk; ++vector) {
            MaskLanes black;
            blackSamples<Channels>(value, vector, black);
            const MaskLanes blackOutput = (noBlack & black) | (weightSum[vector] == zero);
            for (int channel = 0; channel < Channels; ++channel) {
                const FloatLanes quotient = result[channel][vector] / weightSum[vector];
                const FloatLanes kept = blackOutput ? zero : quotient;
                std::memcpy(&quotients[channel][vector * lanes], &kept, sizeof kept);
            }
        }
        Sample* destination = output + first * Channels;
        for (int i = 0; i < pixels; ++i)
            for (int channel = 0; channel < Channels; ++channel)
                destination[i * Channels + channel] = quotients[channel][i];
        return;
    }
    typedef int IntLanes __attribute__((vector_size(32)));
    IntLanes rounded[Channels][lanesPerChunk];
    const IntLanes low = {}, high = IntLanes{} + largestSample<Sample>;
    for (int vector = 0; vector < lanesPerChunk; ++vector) {
        MaskLanes black;
        blackSamples<Channels>(value, vector, black);
        const MaskLanes blackOutput = (noBlack & black) | (weightSum[vector] == zero);
        for (int channel = 0; channel < Channels; ++channel) {
            IntLanes whole = __builtin_convertvector(result[channel][vector] / weightSum[vector] + 0.5f, IntLanes);
            whole = whole >= high ? high : whole;
            whole = whole <= low ? low : whole;
            rounded[channel][vector] = blackOutput ? low : whole;
        }
    }
    Sample* destination = output + first * Channels;
    const int* plane[Channels];
    for (int channel = 0; channel < Channels; ++channel)
        plane[channel] = reinterpret_cast<const int*>(rounded[channel]);
    for (int i = 0; i < pixels; ++i)
        for (int channel = 0; channel < Channels; ++channel)
            destination[i * Channels + channel] = static_cast<Sample>(plane[channel][i]);
}

}  // namespace

TILESMOOTH_AVX2_CLONES
void averageChunkGray(const WindowSettings<std::uint8_t>& window, Index first, int pixels, std::uint8_t* output)
{
    averageChunk<1>(window, first, pixels, output);
}

TILESMOOTH_AVX2_CLONES
void averageChunkColor(const WindowSettings<std::uint8_t>& window, Index first, int pixels, std::uint8_t* output)
{
    averageChunk<3>(window, first, pixels, output);
}

TILESMOOTH_AVX2_CLONES
void averageChunkGray(const WindowSettings<std::uint16_t>& window, Index first, int pixels, std::uint16_t* output)
{
    averageChunk<1>(window, first, pixels, output);
}

TILESMOOTH_AVX2_CLONES
void averageChunkColor(const WindowSettings<std::uint16_t>& window, Index first, int pixels, std::uint16_t* output)
{
    averageChunk<3>(window, first, pixels, output);
}

TILESMOOTH_AVX2_CLONES
void averageChunkGray(const WindowSettings<float>& window, Index first, int pixels, float* output)
{
    averageChunk<1>(window, first, pixels, output);
}

TILESMOOTH_AVX2_CLONES
void averageChunkColor(const WindowSettings<float>& window, Index first, int pixels, float* output)
{
    averageChunk<3>(window, first, pixels, output);
}

}  // namespace crossslice
