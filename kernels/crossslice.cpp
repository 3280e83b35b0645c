// The weighted averages across the slices of a window, with optional outlier
// rejection and black exclusion. Every running sum is updated as new term
// plus old value, with the term formed left to right; the bytes written
// depend on that order and on the ascending slice order of the calls.
#include "kernels/crossslice.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "cmdline/options.h"
#include "kernels/kernelforms.h"
#include "kernels/rounding.h"

namespace {

using Index = std::ptrdiff_t;

Index pixelCount(int bW, int bH) { return static_cast<Index>(bW) * bH; }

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
    float distance = static_cast<float>(pixel[0]) - mean[0];
    float square = distance * distance;
    for (int s = 1; s < C; ++s) {
        distance = static_cast<float>(pixel[s]) - mean[s];
        square = square + distance * distance;
    }
    return square;
}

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
        squareSum[p] = (zReject * zReject) * (meanSquare - squareOfMean);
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
        if ((noBlack && isBlack<C>(centre + p * C)) || w == 0.0f) {
            for (int s = 0; s < C; ++s)
                destination[s] = 0;
            continue;
        }
        for (int s = 0; s < C; ++s)
            destination[s] = roundToSample(resultSum[p * C + s] / w);
    }
}

template <int C>
void cropBlock(int bW, const std::uint8_t* output, int cropWidth, int cropHeight, std::uint8_t* destination)
{
    const std::size_t rowBytes = static_cast<std::size_t>(cropWidth) * C;
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = 0; y < cropHeight; ++y)
        std::memcpy(destination + static_cast<Index>(y) * cropWidth * C,
                    output + static_cast<Index>(y) * bW * C, rowBytes);
}


// ---- The fused window ---------------------------------------------------
//
// One output slice in one pass: a chunk of pixels at a time goes through
// every step of the calling sequence, its sums held in small planar arrays
// that stay in the first-level cache. Per pixel the operations and their
// order are exactly those of the separate kernels above; the loops run over
// the pixels of a chunk, so the compiler can put many pixels side by side
// (never the slices of one pixel). Branches become selects between values
// that are both computed, which changes no bits.

constexpr int pixelsPerChunk = 256;

struct WindowSettings {
    const std::uint8_t* const* slices;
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

// Eight floats side by side. Element-wise products, sums, quotients and
// comparisons round and decide each lane exactly as the scalar operations
// do; the build forbids contracting them into fused multiply-adds.
typedef float FloatLanes __attribute__((vector_size(32), may_alias));
typedef int MaskLanes __attribute__((vector_size(32)));
constexpr int lanes = 8;
constexpr int lanesPerChunk = pixelsPerChunk / lanes;

typedef unsigned char ByteLanes __attribute__((vector_size(8)));

// A chunk of one slice block as floats, channel by channel; lanes past the
// last pixel hold 0 and are never stored. Whole groups of eight pixels are
// converted eight at a time (colour samples first sorted by channel).
template <int C>
__attribute__((always_inline)) inline void loadChunk(const std::uint8_t* __restrict block, int pixels,
                                                     FloatLanes (*__restrict samples)[lanesPerChunk])
{
    const int wholeLanes = pixels / lanes;
    for (int l = 0; l < wholeLanes; ++l) {
        const std::uint8_t* group = block + static_cast<Index>(l) * lanes * C;
        if constexpr (C == 1) {
            ByteLanes bytes;
            std::memcpy(&bytes, group, sizeof bytes);
            samples[0][l] = __builtin_convertvector(bytes, FloatLanes);
        } else {
            ByteLanes a, b, c;
            std::memcpy(&a, group, sizeof a);
            std::memcpy(&b, group + 8, sizeof b);
            std::memcpy(&c, group + 16, sizeof c);
            const ByteLanes first0 = __builtin_shuffle(a, b, ByteLanes{0, 3, 6, 9, 12, 15, 0, 0});
            const ByteLanes first1 = __builtin_shuffle(a, b, ByteLanes{1, 4, 7, 10, 13, 0, 0, 0});
            const ByteLanes first2 = __builtin_shuffle(a, b, ByteLanes{2, 5, 8, 11, 14, 0, 0, 0});
            samples[0][l] = __builtin_convertvector(__builtin_shuffle(first0, c, ByteLanes{0, 1, 2, 3, 4, 5, 10, 13}),
                                                    FloatLanes);
            samples[1][l] = __builtin_convertvector(__builtin_shuffle(first1, c, ByteLanes{0, 1, 2, 3, 4, 8, 11, 14}),
                                                    FloatLanes);
            samples[2][l] = __builtin_convertvector(__builtin_shuffle(first2, c, ByteLanes{0, 1, 2, 3, 4, 9, 12, 15}),
                                                    FloatLanes);
        }
    }
    if (wholeLanes == lanesPerChunk)
        return;
    float* plane[C];
    for (int s = 0; s < C; ++s)
        plane[s] = reinterpret_cast<float*>(samples[s]);
    for (int i = wholeLanes * lanes; i < pixels; ++i)
        for (int s = 0; s < C; ++s)
            plane[s][i] = static_cast<float>(block[i * C + s]);
    for (int i = pixels; i < pixelsPerChunk; ++i)
        for (int s = 0; s < C; ++s)
            plane[s][i] = 0.0f;
}

// v*v, or (c0*c0 + c1*c1) + c2*c2.
template <int C>
__attribute__((always_inline)) inline void squareOfSamples(const FloatLanes (*value)[lanesPerChunk], int l,
                                                           FloatLanes& square)
{
    square = value[0][l] * value[0][l];
    if constexpr (C == 3) {
        square = square + value[1][l] * value[1][l];
        square = square + value[2][l] * value[2][l];
    }
}

// ((c0 - M0)^2 + (c1 - M1)^2) + (c2 - M2)^2, each square a product of the
// difference with itself.
template <int C>
__attribute__((always_inline)) inline void squaredDistanceOfSamples(const FloatLanes (*value)[lanesPerChunk],
                                                                    const FloatLanes (*mean)[lanesPerChunk], int l,
                                                                    FloatLanes& square)
{
    const FloatLanes d0 = value[0][l] - mean[0][l];
    square = d0 * d0;
    if constexpr (C == 3) {
        const FloatLanes d1 = value[1][l] - mean[1][l];
        square = square + d1 * d1;
        const FloatLanes d2 = value[2][l] - mean[2][l];
        square = square + d2 * d2;
    }
}

template <int C>
__attribute__((always_inline)) inline void blackSamples(const FloatLanes (*value)[lanesPerChunk], int l,
                                                        MaskLanes& black)
{
    const FloatLanes zero = {};
    black = value[0][l] == zero;
    if constexpr (C == 3)
        black = black & (value[1][l] == zero) & (value[2][l] == zero);
}

template <int C>
__attribute__((always_inline)) inline void averageChunk(const WindowSettings& window, Index first, int pixels,
                                                        std::uint8_t* __restrict output)
{
    FloatLanes value[C][lanesPerChunk];   // samples of the slice being added
    FloatLanes sum[C][lanesPerChunk];     // S, then the mean M
    FloatLanes result[C][lanesPerChunk];  // R
    FloatLanes weightSum[lanesPerChunk];  // W
    FloatLanes squareSum[lanesPerChunk];  // Q, then the threshold T
    const FloatLanes zero = {};
    const MaskLanes noBlack = window.noBlack ? ~MaskLanes{} : MaskLanes{};

    // clearSums
    for (int l = 0; l < lanesPerChunk; ++l) {
        for (int s = 0; s < C; ++s)
            sum[s][l] = zero;
        weightSum[l] = zero;
        squareSum[l] = zero;
    }
    // accumulateSlice, ascending
    for (int j = 0; j < window.count; ++j) {
        const float weight = window.weights[j];
        loadChunk<C>(window.slices[j] + first * C, pixels, value);
        for (int l = 0; l < lanesPerChunk; ++l) {
            for (int s = 0; s < C; ++s)
                sum[s][l] = value[s][l] * weight + sum[s][l];
            FloatLanes square;
            squareOfSamples<C>(value, l, square);
            squareSum[l] = square * weight + squareSum[l];
            MaskLanes black;
            blackSamples<C>(value, l, black);
            const FloatLanes added = weight + weightSum[l];
            weightSum[l] = (noBlack & black) ? weightSum[l] : added;
        }
    }

    if (window.reject) {
        // computeThreshold
        const float zReject = window.zReject;
        for (int l = 0; l < lanesPerChunk; ++l) {
            const FloatLanes w = weightSum[l];
            const MaskLanes counted = w != zero;
            FloatLanes squareOfMean = zero;
            for (int s = 0; s < C; ++s) {
                const FloatLanes quotient = sum[s][l] / w;
                sum[s][l] = counted ? quotient : zero;
                squareOfMean = s == 0 ? sum[s][l] * sum[s][l] : squareOfMean + sum[s][l] * sum[s][l];
            }
            const FloatLanes quotient = squareSum[l] / w;
            const FloatLanes meanSquare = counted ? quotient : zero;
            squareSum[l] = (zReject * zReject) * (meanSquare - squareOfMean);
            weightSum[l] = zero;
            for (int s = 0; s < C; ++s)
                result[s][l] = zero;
        }
        // keepOutlierCenter
        loadChunk<C>(window.slices[window.centre] + first * C, pixels, value);
        for (int l = 0; l < lanesPerChunk; ++l) {
            FloatLanes distance;
            squaredDistanceOfSamples<C>(value, sum, l, distance);
            const MaskLanes outlier = distance > squareSum[l];
            for (int s = 0; s < C; ++s)
                sum[s][l] = outlier ? value[s][l] : sum[s][l];
            squareSum[l] = outlier ? zero : squareSum[l];
        }
        // acceptSlice, ascending
        for (int j = 0; j < window.count; ++j) {
            const float weight = window.weights[j];
            loadChunk<C>(window.slices[j] + first * C, pixels, value);
            for (int l = 0; l < lanesPerChunk; ++l) {
                FloatLanes distance;
                squaredDistanceOfSamples<C>(value, sum, l, distance);
                const MaskLanes accepted = distance <= squareSum[l];
                const FloatLanes added = weight + weightSum[l];
                weightSum[l] = accepted ? added : weightSum[l];
                for (int s = 0; s < C; ++s) {
                    const FloatLanes addedValue = value[s][l] * weight + result[s][l];
                    result[s][l] = accepted ? addedValue : result[s][l];
                }
            }
        }
    } else {
        // copySums
        for (int l = 0; l < lanesPerChunk; ++l)
            for (int s = 0; s < C; ++s)
                result[s][l] = sum[s][l];
    }

    // finishAverage. The quotient plus one half is rounded down, converted
    // and clamped; truncation instead of rounding down gives the same byte
    // after the clamp (both give at most 0 below 1, and the conversion of a
    // value out of range or not a number is the same in both).
    loadChunk<C>(window.slices[window.centre] + first * C, pixels, value);
    typedef int IntLanes __attribute__((vector_size(32)));
    IntLanes rounded[C][lanesPerChunk];
    const IntLanes low = {}, high = IntLanes{} + 255;
    for (int l = 0; l < lanesPerChunk; ++l) {
        MaskLanes black;
        blackSamples<C>(value, l, black);
        const MaskLanes blackOutput = (noBlack & black) | (weightSum[l] == zero);
        for (int s = 0; s < C; ++s) {
            IntLanes n = __builtin_convertvector(result[s][l] / weightSum[l] + 0.5f, IntLanes);
            n = n >= high ? high : n;
            n = n <= low ? low : n;
            rounded[s][l] = blackOutput ? low : n;
        }
    }
    std::uint8_t* destination = output + first * C;
    const int* plane[C];
    for (int s = 0; s < C; ++s)
        plane[s] = reinterpret_cast<const int*>(rounded[s]);
    for (int i = 0; i < pixels; ++i)
        for (int s = 0; s < C; ++s)
            destination[i * C + s] = static_cast<std::uint8_t>(plane[s][i]);
}

// The chunk form is compiled for AVX2 and for the baseline, the loader
// picking one; both give the bytes of the separate kernels.
TILESMOOTH_AVX2_CLONES
void averageChunkGray(const WindowSettings& window, Index first, int pixels, std::uint8_t* output)
{
    averageChunk<1>(window, first, pixels, output);
}

TILESMOOTH_AVX2_CLONES
void averageChunkColor(const WindowSettings& window, Index first, int pixels, std::uint8_t* output)
{
    averageChunk<3>(window, first, pixels, output);
}

// ---- The window in registers (AVX2) -------------------------------------
//
// The same per-pixel operations once more, for G groups of eight pixels at
// a time whose sums never leave the registers: every slice of the window is
// loaded, converted and added to all groups before the next one. The bytes
// are those of the chunk form above (and so of the separate kernels); the
// remainder of a block shorter than G groups goes through the chunk form.
// No fused multiply-adds: the functions enable AVX2 alone.
#ifdef TILESMOOTH_AVX2_FORMS

TILESMOOTH_AVX2 inline __m256 floatsOfBytes(__m128i bytes)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// The samples of eight pixels, channel by channel.
template <int C>
TILESMOOTH_AVX2 inline void loadGroup(const std::uint8_t* pixels, __m256* value)
{
    if constexpr (C == 1) {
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
        for (int s = 0; s < 3; ++s)
            value[s] = floatsOfBytes(
                _mm_or_si128(_mm_shuffle_epi8(low, fromLow[s]), _mm_shuffle_epi8(high, fromHigh[s])));
    }
}

// Eight rounded samples per channel (each 0..255) back into pixel order.
template <int C>
TILESMOOTH_AVX2 inline void storeGroup(const __m256i* rounded, std::uint8_t* pixels)
{
    if constexpr (C == 1) {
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

// v*v, or (c0*c0 + c1*c1) + c2*c2.
template <int C>
TILESMOOTH_AVX2 inline __m256 squareOfGroup(const __m256* value)
{
    __m256 square = _mm256_mul_ps(value[0], value[0]);
    for (int s = 1; s < C; ++s)
        square = _mm256_add_ps(square, _mm256_mul_ps(value[s], value[s]));
    return square;
}

// ((c0 - M0)^2 + (c1 - M1)^2) + (c2 - M2)^2.
template <int C>
TILESMOOTH_AVX2 inline __m256 squaredDistanceOfGroup(const __m256* value, const __m256* mean)
{
    __m256 difference = _mm256_sub_ps(value[0], mean[0]);
    __m256 square = _mm256_mul_ps(difference, difference);
    for (int s = 1; s < C; ++s) {
        difference = _mm256_sub_ps(value[s], mean[s]);
        square = _mm256_add_ps(square, _mm256_mul_ps(difference, difference));
    }
    return square;
}

template <int C>
TILESMOOTH_AVX2 inline __m256 blackOfGroup(const __m256* value)
{
    const __m256 zero = _mm256_setzero_ps();
    __m256 black = _mm256_cmp_ps(value[0], zero, _CMP_EQ_OQ);
    for (int s = 1; s < C; ++s)
        black = _mm256_and_ps(black, _mm256_cmp_ps(value[s], zero, _CMP_EQ_OQ));
    return black;
}

// Whether the `Bytes` bytes at `pixels` are all 0 (Bytes a multiple of 16).
template <int Bytes>
TILESMOOTH_AVX2 inline bool bytesAllZero(const std::uint8_t* pixels)
{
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
template <int C, int Pixels>
TILESMOOTH_AVX2 inline bool windowAllBlack(const WindowSettings& window, Index first)
{
    if (!bytesAllZero<Pixels * C>(window.slices[window.centre] + first * C))
        return false;
    for (int j = 0; j < window.count; ++j)
        if (j != window.centre && !bytesAllZero<Pixels * C>(window.slices[j] + first * C))
            return false;
    return true;
}

// Pixels first .. first + 8G - 1 through the whole calling sequence.
// Without rejection the square sums are never read, and without --noBlack
// every black mask is empty, so the forms for those cases leave them out.
template <int C, int G, bool Reject, bool NoBlack>
TILESMOOTH_AVX2 void averageGroups(const WindowSettings& window, Index first, std::uint8_t* __restrict output)
{
    // The group loops below unroll fully (unroll 8), so that every sum
    // lives in a register and not in an array on the stack.
    static_assert(G <= 8, "group loops unroll at most 8 times");
    if constexpr (!Reject) {
        // Black in every slice (background): every product and sum is +0,
        // so the average is 0, and with --noBlack the centre is black; the
        // output is 0 either way.
        if (windowAllBlack<C, G * lanes>(window, first)) {
            std::memset(output + first * C, 0, static_cast<std::size_t>(G) * lanes * C);
            return;
        }
    }
    const __m256 zero = _mm256_setzero_ps();
    __m256 sum[G][C], result[G][C], weightSum[G], squareSum[G], value[C];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        for (int s = 0; s < C; ++s)
            sum[g][s] = zero;
        weightSum[g] = zero;
        squareSum[g] = zero;
    }
    // accumulateSlice, ascending. The first slice's terms start the sums:
    // a term is +0 or positive, and term + 0 is the term.
    for (int j = 0; j < window.count; ++j) {
        const __m256 weight = _mm256_set1_ps(window.weights[j]);
        const std::uint8_t* pixels = window.slices[j] + first * C;
        const bool firstSlice = j == 0;
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            loadGroup<C>(pixels + g * lanes * C, value);
            for (int s = 0; s < C; ++s) {
                const __m256 term = _mm256_mul_ps(value[s], weight);
                sum[g][s] = firstSlice ? term : _mm256_add_ps(term, sum[g][s]);
            }
            if constexpr (Reject) {
                const __m256 term = _mm256_mul_ps(squareOfGroup<C>(value), weight);
                squareSum[g] = firstSlice ? term : _mm256_add_ps(term, squareSum[g]);
            }
            if constexpr (NoBlack) {
                const __m256 added = _mm256_add_ps(weight, weightSum[g]);
                weightSum[g] = _mm256_blendv_ps(added, weightSum[g], blackOfGroup<C>(value));
            }
        }
    }
    if constexpr (!NoBlack) {
        // Every pixel counts every slice, so one weight sum serves all lanes.
        for (int g = 0; g < G; ++g)
            weightSum[g] = _mm256_set1_ps(window.weightSum);
    }
    const std::uint8_t* centre = window.slices[window.centre] + first * C;
    if constexpr (Reject) {
        // computeThreshold
        const __m256 zReject2 = _mm256_set1_ps(window.zReject * window.zReject);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const __m256 counted = _mm256_cmp_ps(weightSum[g], zero, _CMP_NEQ_UQ);
            __m256 squareOfMean = zero;
            for (int s = 0; s < C; ++s) {
                sum[g][s] = _mm256_and_ps(counted, _mm256_div_ps(sum[g][s], weightSum[g]));
                const __m256 square = _mm256_mul_ps(sum[g][s], sum[g][s]);
                squareOfMean = s == 0 ? square : _mm256_add_ps(squareOfMean, square);
            }
            const __m256 meanSquare = _mm256_and_ps(counted, _mm256_div_ps(squareSum[g], weightSum[g]));
            squareSum[g] = _mm256_mul_ps(zReject2, _mm256_sub_ps(meanSquare, squareOfMean));
            weightSum[g] = zero;
            for (int s = 0; s < C; ++s)
                result[g][s] = zero;
        }
        // keepOutlierCenter
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            loadGroup<C>(centre + g * lanes * C, value);
            const __m256 outlier =
                _mm256_cmp_ps(squaredDistanceOfGroup<C>(value, sum[g]), squareSum[g], _CMP_GT_OQ);
            for (int s = 0; s < C; ++s)
                sum[g][s] = _mm256_blendv_ps(sum[g][s], value[s], outlier);
            squareSum[g] = _mm256_andnot_ps(outlier, squareSum[g]);
        }
        // acceptSlice, ascending
        for (int j = 0; j < window.count; ++j) {
            const __m256 weight = _mm256_set1_ps(window.weights[j]);
            const std::uint8_t* pixels = window.slices[j] + first * C;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                loadGroup<C>(pixels + g * lanes * C, value);
                const __m256 accepted =
                    _mm256_cmp_ps(squaredDistanceOfGroup<C>(value, sum[g]), squareSum[g], _CMP_LE_OQ);
                weightSum[g] = _mm256_blendv_ps(weightSum[g], _mm256_add_ps(weight, weightSum[g]), accepted);
                for (int s = 0; s < C; ++s)
                    result[g][s] = _mm256_blendv_ps(
                        result[g][s], _mm256_add_ps(_mm256_mul_ps(value[s], weight), result[g][s]), accepted);
            }
        }
    } else {
        // copySums
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            for (int s = 0; s < C; ++s)
                result[g][s] = sum[g][s];
    }
    // finishAverage: truncation after the clamp gives the bytes of the floor
    // (see the chunk form). Gray samples are clamped by the saturating
    // packs of storeGroup. A zero weight sum needs no mask: its quotient
    // is not a number or infinite, which converts to the most negative
    // integer and so clamps to 0.
    const __m256i low = _mm256_setzero_si256(), high = _mm256_set1_epi32(255);
    const __m256 half = _mm256_set1_ps(0.5f);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        __m256i rounded[C];
        for (int s = 0; s < C; ++s) {
            rounded[s] = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_div_ps(result[g][s], weightSum[g]), half));
            if constexpr (C != 1)
                rounded[s] = _mm256_max_epi32(_mm256_min_epi32(rounded[s], high), low);
        }
        if constexpr (NoBlack) {
            // A black centre pixel stays black.
            loadGroup<C>(centre + g * lanes * C, value);
            const __m256i blackOutput = _mm256_castps_si256(blackOfGroup<C>(value));
            for (int s = 0; s < C; ++s)
                rounded[s] = _mm256_andnot_si256(blackOutput, rounded[s]);
        }
        storeGroup<C>(rounded, output + (first + static_cast<Index>(g) * lanes) * C);
    }
}

// Pixels first .. first + pixels - 1: whole runs of G groups in registers,
// the rest through the chunk form.
template <int C>
TILESMOOTH_AVX2 void averageRunInRegisters(const WindowSettings& window, Index first, int pixels,
                                           std::uint8_t* output)
{
    // As many groups at once as keep the sums in registers, or nearly: the
    // more independent sums, the better the additions of one slice overlap.
    // Fewer when the rejection's second set of sums needs the registers
    // too, and for colour, whose pixels take three sums each.
    constexpr int plainGroups = C == 1 ? 8 : 2;
    constexpr int rejectGroups = C == 1 ? 4 : 1;
    const int step = (window.reject ? rejectGroups : plainGroups) * lanes;
    int done = 0;
    for (; done + step <= pixels; done += step) {
        if (window.reject) {
            if (window.noBlack)
                averageGroups<C, rejectGroups, true, true>(window, first + done, output);
            else
                averageGroups<C, rejectGroups, true, false>(window, first + done, output);
        } else if (window.noBlack) {
            averageGroups<C, plainGroups, false, true>(window, first + done, output);
        } else {
            averageGroups<C, plainGroups, false, false>(window, first + done, output);
        }
    }
    if (done < pixels) {
        if constexpr (C == 1)
            averageChunkGray(window, first + done, pixels - done, output);
        else
            averageChunkColor(window, first + done, pixels - done, output);
    }
}
#endif

// The first n pixels of the window's blocks.
template <int C>
void averageWindowPixels(const WindowSettings& window, Index n, std::uint8_t* output)
{
    const Index chunks = (n + pixelsPerChunk - 1) / pixelsPerChunk;
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (Index chunk = 0; chunk < chunks; ++chunk) {
        const Index first = chunk * pixelsPerChunk;
        const int pixels = static_cast<int>(n - first < pixelsPerChunk ? n - first : pixelsPerChunk);
#ifdef TILESMOOTH_AVX2_FORMS
        if (machineHasAvx2()) {
            averageRunInRegisters<C>(window, first, pixels, output);
            continue;
        }
#endif
        if constexpr (C == 1)
            averageChunkGray(window, first, pixels, output);
        else
            averageChunkColor(window, first, pixels, output);
    }
}

template <int C>
void averageWindow(int bW, int bH, const std::uint8_t* const* slices, const float* weights, int count, int centre,
                   std::uint8_t* output, bool reject)
{
    float weightSum = 0.0f;
    for (int j = 0; j < count; ++j)
        weightSum = weights[j] + weightSum;
    const WindowSettings window{slices, weights, count, centre, reject, options::noBlack.set,
                                options::zReject.value, weightSum};
    const Index n = pixelCount(bW, bH);
    // Without rejection and black exclusion nothing ties the channels of a
    // pixel together: every colour sample is averaged as a gray pixel would
    // be, with the same operations in the same order.
    if (C > 1 && !window.reject && !window.noBlack)
        averageWindowPixels<1>(window, n * C, output);
    else
        averageWindowPixels<C>(window, n, output);
}

}  // namespace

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
void cropBlockGray(int bW, int /*bH*/, const std::uint8_t* output, int cropWidth, int cropHeight,
                   std::uint8_t* destination)
{
    cropBlock<1>(bW, output, cropWidth, cropHeight, destination);
}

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

void averageWindowGray(int bW, int bH, const std::uint8_t* const* slices, const float* weights, int count,
                       int centre, std::uint8_t* output, bool reject)
{
    averageWindow<1>(bW, bH, slices, weights, count, centre, output, reject);
}

void averageWindowColor(int bW, int bH, const std::uint8_t* const* slices, const float* weights, int count,
                        int centre, std::uint8_t* output, bool reject)
{
    averageWindow<3>(bW, bH, slices, weights, count, centre, output, reject);
}
