// The x and y steps of the in-slice pass. Every result is a ratio of
// single-precision sums taken tap by tap in ascending order, rounded half up
// and clamped to a byte; the fast forms keep that order per pixel and only
// run many pixels side by side. The row loops (byte-to-float conversion and
// tap sums) also have an AVX2 form in registers, beside the portable one.
#include "kernels/inslice.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cmdline/options.h"
#include "kernels/kernelforms.h"
#include "kernels/rounding.h"

namespace {

// Band row y lies in entry (y + bH) / bH; the numerator is never negative.
int entryOfRow(int y, int bH) { return (y + bH) / bH; }

// Pixels of a destination row that lie inside the slice.
int pixelsInSlice(const BandGeometry& g) { return g.bW < g.W - g.xOff ? g.bW : g.W - g.xOff; }

// The three source rows of band row y, one per input block column.
struct XSourceRows {
    const std::uint8_t* rows[3];
    std::uint8_t* destination;
};

// Band row y in a set of blocks numbered like the input entries.
template <int C>
std::uint8_t* bandRow(std::uint8_t* const* blocks, int y, const BandGeometry& g)
{
    const int entry = entryOfRow(y, g.bH);
    return blocks[entry] + static_cast<std::ptrdiff_t>(y - (entry - 1) * g.bH) * g.bW * C;
}

template <int C>
XSourceRows xSourceRows(int y, const BandGeometry& g, std::uint8_t* const* xBlocks,
                        std::uint8_t* const* const inputColumns[3])
{
    XSourceRows sources;
    for (int column = 0; column < 3; ++column)
        sources.rows[column] = bandRow<C>(inputColumns[column], y, g);
    sources.destination = bandRow<C>(xBlocks, y, g);
    return sources;
}

// The C samples of one pixel from its taps along one direction, tap by tap
// in ascending order: tap k of the pixel at `centre` lies at offset + k in a
// slice `extent` pixels long. Taps outside the slice are skipped and the sum
// is divided by the weights actually used. sampleAt(k, room) gives the C
// samples of tap k, where they lie or formed in `room`.
template <int C, typename SampleAt>
void plainTapSum(const BandGeometry& g, int centre, int offset, int extent, SampleAt sampleAt, std::uint8_t* samples)
{
    const int r = g.radius;
    float accumulators[C] = {};
    float weightSum = 0.0f;
    for (int k = centre - r; k <= centre + r; ++k) {
        if (offset + k < 0 || offset + k >= extent)
            continue;
        const float weight = g.weights[k - centre + r];
        weightSum += weight;
        std::uint8_t room[C];
        const std::uint8_t* sample = sampleAt(k, room);
        for (int s = 0; s < C; ++s)
            accumulators[s] += static_cast<float>(sample[s]) * weight;
    }
    for (int s = 0; s < C; ++s)
        samples[s] = roundToSample(accumulators[s] / weightSum);
}

// The C samples of pixel x of one x step row.
template <int C>
void filterXPixelPlain(const BandGeometry& g, const XSourceRows& sources, int x, std::uint8_t* samples)
{
    plainTapSum<C>(g, x, g.xOff, g.W, [&](int k, std::uint8_t*) {
        const int column = (k + g.bW) / g.bW;
        return sources.rows[column] + static_cast<std::ptrdiff_t>(k - (column - 1) * g.bW) * C;
    }, samples);
}

// Pixels xBegin <= x < xEnd of one x step row.
template <int C>
void filterXPixelsPlain(const BandGeometry& g, const XSourceRows& sources, int xBegin, int xEnd)
{
    for (int x = xBegin; x < xEnd; ++x)
        filterXPixelPlain<C>(g, sources, x, sources.destination + static_cast<std::ptrdiff_t>(x) * C);
}

template <int C>
std::uint8_t* yDestinationRow(int y, const BandGeometry& g, std::uint8_t* const* xyBlocks)
{
    return xyBlocks[y / g.bH] + static_cast<std::ptrdiff_t>(y % g.bH) * g.bW * C;
}

// Pixels xBegin <= x < xEnd of the y step row y. xSamples(k, x, room)
// gives the C x step samples of pixel x in band row k, in the x block or
// formed in `room`.
template <int C, typename XSamples>
void filterYPixels(int y, const BandGeometry& g, XSamples xSamples, std::uint8_t* destination, int xBegin, int xEnd)
{
    for (int x = xBegin; x < xEnd; ++x)
        plainTapSum<C>(g, y, g.yOff, g.H, [&](int k, std::uint8_t* room) { return xSamples(k, x, room); },
                       destination + static_cast<std::ptrdiff_t>(x) * C);
}

// The x step samples as the x blocks hold them.
template <int C>
auto xBlockSamples(const BandGeometry& g, std::uint8_t* const* xBlocks)
{
    return [&g, xBlocks](int k, int x, std::uint8_t*) -> const std::uint8_t* {
        return bandRow<C>(xBlocks, k, g) + static_cast<std::ptrdiff_t>(x) * C;
    };
}

template <int C>
void filterYPixelsPlain(int y, const BandGeometry& g, std::uint8_t* const* xBlocks, std::uint8_t* destination,
                        int xBegin, int xEnd)
{
    filterYPixels<C>(y, g, xBlockSamples<C>(g, xBlocks), destination, xBegin, xEnd);
}

template <int C>
void filterXPlain(int yLo, int yHi, const BandGeometry& g, std::uint8_t* const* xBlocks,
                  std::uint8_t* const* const inputColumns[3])
{
    const int width = pixelsInSlice(g);
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = yLo; y < yHi; ++y)
        filterXPixelsPlain<C>(g, xSourceRows<C>(y, g, xBlocks, inputColumns), 0, width);
}

template <int C>
void filterYPlain(int yLo, int yHi, const BandGeometry& g, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks)
{
    const int width = pixelsInSlice(g);
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = yLo; y < yHi; ++y)
        filterYPixelsPlain<C>(y, g, xBlocks, yDestinationRow<C>(y, g, xyBlocks), 0, width);
}


// ---- Fast forms ---------------------------------------------------------
//
// A pixel whose taps all lie inside the slice uses every weight, so its
// weight sum is the sum of all weights, formed once in the same ascending
// order. Such pixels are computed many at a time: sample i takes tap t from
// position i of a float row (for the x step a float copy of the source row
// shifted by t pixels, for the y step a float copy of source row y - r + t),
// taps in ascending order for every sample, so each sample sees exactly the
// plain sequence of products and sums. Each byte row is converted to float
// once. A row near the top or bottom of the slice takes only the taps
// inside the slice, the same ones for all its pixels; pixels near the left
// or right border read zeros beyond the slice and divide by weight sums of
// their own.
//
// With non-negative weights and a positive sum every ratio is at least 0,
// so ratio + 0.5 is at least 0.5 and truncation equals the floor: the
// vector code truncates. Other weights take the plain path.

constexpr int samplesPerChunk = 64;

// A non-negative ratio as a sample: truncation of ratio + 0.5, clamped.
__attribute__((always_inline)) inline int sampleOfRatio(float ratio)
{
    int n = static_cast<int>(ratio + 0.5f);
    n = n < 255 ? n : 255;
    n = n > 0 ? n : 0;
    return n;
}

// What the sums of a row are divided by: the sum of all weights, or, for a
// row with pixels near the slice's left or right border, one weight sum per
// sample (that of its taps inside the slice), from the row's first sample.
struct Divisors {
    float all = 0.0f;
    const float* perSample = nullptr;
};

// Samples start <= i < start + count from their sums, sums[i - start]. A
// sample goes to an x or xy block as a byte, or straight into the float rows
// of the y step as the float that byte converts to.
template <typename Sample>
__attribute__((always_inline)) inline void storeRounded(const float* sums, int start, int count, Divisors divisors,
                                                        Sample* destination)
{
    if (divisors.perSample) {
        for (int i = 0; i < count; ++i)
            destination[start + i] = static_cast<Sample>(sampleOfRatio(sums[i] / divisors.perSample[start + i]));
        return;
    }
    for (int i = 0; i < count; ++i)
        destination[start + i] = static_cast<Sample>(sampleOfRatio(sums[i] / divisors.all));
}

#ifdef TILESMOOTH_AVX2_FORMS
TILESMOOTH_AVX2 void convertSamplesInRegisters(const std::uint8_t* source, int count, float* destination)
{
    int i = 0;
    for (; i + 32 <= count; i += 32)
        for (int k = 0; k < 32; k += 8) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i + k));
            _mm256_storeu_ps(destination + i + k, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
        }
    for (; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}
#endif

void convertSamples(const std::uint8_t* __restrict source, int count, float* __restrict destination)
{
#ifdef TILESMOOTH_AVX2_FORMS
    if (machineHasAvx2()) {
        convertSamplesInRegisters(source, count, destination);
        return;
    }
#endif
    for (int i = 0; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

// Eight floats side by side. Element-wise products and sums round each
// lane exactly as the scalar operations do; the build forbids contracting
// them into fused multiply-adds.
typedef float FloatLanes __attribute__((vector_size(32)));
typedef float UnalignedFloatLanes __attribute__((vector_size(32), aligned(4), may_alias));
constexpr int lanes = 8;
constexpr int lanesPerChunk = samplesPerChunk / lanes;

// Whether the `count` bytes at `bytes` are all 0, tested 64 at a time. A
// float is +0 exactly when its bytes are; a converted sample is never -0,
// and any other bit pattern only sends its chunk down the arithmetic path.
__attribute__((always_inline)) inline bool bytesAreZero(const void* bytes, std::size_t count)
{
    const std::uint8_t* const first = static_cast<const std::uint8_t*>(bytes);
    constexpr std::size_t perTest = 64;
    std::size_t i = 0;
    for (; i + perTest <= count; i += perTest) {
        // Word by word straight from the samples: a copy into a local
        // array first would go through the stack.
        std::uint64_t any = 0;
        for (std::size_t at = 0; at < perTest; at += sizeof(std::uint64_t)) {
            std::uint64_t word;
            std::memcpy(&word, first + i + at, sizeof word);
            any |= word;
        }
        if (any != 0)
            return false;
    }
    for (; i + sizeof(std::uint64_t) <= count; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, first + i, sizeof word);
        if (word != 0)
            return false;
    }
    for (; i < count; ++i)
        if (first[i] != 0)
            return false;
    return true;
}

// How filterTapSamples learns that a chunk's tap samples are all 0. With
// `tapStride` > 0 the taps are shifts of one row (taps[t] = taps[0] + t *
// tapStride), and the chunk's samples, one contiguous window, are tested.
// Otherwise bit c of `zeroChunks` (when given) says that chunk c is 0 in
// every tap row, as found when the rows were converted.
struct ZeroChunkTest {
    int tapStride = 0;
    const std::uint64_t* zeroChunks = nullptr;
};

constexpr int chunksPerWord = 64;

__attribute__((always_inline)) inline bool tapsAllZero(const float* const* taps, int tapCount, ZeroChunkTest test,
                                                       int start, int count)
{
    if (test.tapStride > 0)
        return bytesAreZero(taps[0] + start,
                            static_cast<std::size_t>(count + (tapCount - 1) * test.tapStride) * sizeof(float));
    if (!test.zeroChunks)
        return false;
    const int chunk = start / count;
    return (test.zeroChunks[chunk / chunksPerWord] >> (chunk % chunksPerWord)) & 1U;
}

// Bit c of zeroChunks[c / 64] set when samples[64c .. 64c+63] are all 0, for
// every whole chunk of the row; count / 64 / 64 + 1 words are written. The
// samples are bytes, or floats of converted bytes (never -0).
template <typename Sample>
void findZeroChunks(const Sample* samples, int count, std::uint64_t* zeroChunks)
{
    const int chunks = count / samplesPerChunk;
    for (int word = 0; word <= chunks / chunksPerWord; ++word)
        zeroChunks[word] = 0;
    for (int chunk = 0; chunk < chunks; ++chunk)
        if (bytesAreZero(samples + static_cast<std::ptrdiff_t>(chunk) * samplesPerChunk,
                         samplesPerChunk * sizeof(Sample)))
            zeroChunks[chunk / chunksPerWord] |= std::uint64_t(1) << (chunk % chunksPerWord);
}

// The samples start <= i < count, fewer than a chunk, one at a time.
template <typename Sample>
__attribute__((always_inline)) inline void tapSamplesRest(const float* const* taps, const float* __restrict weights,
                                                          int tapCount, Divisors divisors, int start, int count,
                                                          Sample* __restrict destination)
{
    const int rest = count - start;
    if (rest <= 0)
        return;
    float sums[samplesPerChunk] = {};
    for (int t = 0; t < tapCount; ++t) {
        const float weight = weights[t];
        const float* tap = taps[t] + start;
        for (int i = 0; i < rest; ++i)
            sums[i] = sums[i] + tap[i] * weight;
    }
    storeRounded(sums, start, rest, divisors, destination);
}

// destination[i] = round(sum over t of taps[t][i] * weights[t] / divisor of
// i), starting from 0 like the plain loops. Taps beyond the slice read
// zeros, which add nothing to a sum of non-negative products (x + 0 is x for
// every x >= +0), so a pixel near a border keeps the plain sum of its taps
// inside the slice, and is divided by the sum of their weights. A chunk whose
// tap samples are all 0 (black background) is 0 without the arithmetic:
// every product is +0, so is every sum and the ratio, which rounds to 0.
template <typename Sample>
void tapSamples(const float* const* taps, const float* __restrict weights, int tapCount, ZeroChunkTest zeroTest,
                Divisors divisors, int count, Sample* __restrict destination)
{
    int start = 0;
    for (; start + samplesPerChunk <= count; start += samplesPerChunk) {
        if (tapsAllZero(taps, tapCount, zeroTest, start, samplesPerChunk)) {
            std::fill_n(destination + start, samplesPerChunk, Sample(0));
            continue;
        }
        FloatLanes accumulators[lanesPerChunk] = {};
        for (int t = 0; t < tapCount; ++t) {
            const UnalignedFloatLanes* tap = reinterpret_cast<const UnalignedFloatLanes*>(taps[t] + start);
            const float weight = weights[t];
            for (int v = 0; v < lanesPerChunk; ++v)
                accumulators[v] = accumulators[v] + tap[v] * weight;
        }
        float sums[samplesPerChunk];
        std::memcpy(sums, accumulators, sizeof sums);
        storeRounded(sums, start, samplesPerChunk, divisors, destination);
    }
    tapSamplesRest(taps, weights, tapCount, divisors, start, count, destination);
}

// The same sums with AVX2, in registers, with two changes that leave every
// byte as it was:
// - a chunk's sums start from its first tap's products rather than from 0
//   plus them. With non-negative weights and samples a product is +0 or
//   positive (or -0 for a weight of -0), and 0 + p is p except for the sign
//   of a zero; a sum differs only while every term is a zero, and a zero sum
//   rounds to 0 whatever its sign.
// - a chunk's sums are divided and rounded while the next chunk's taps are
//   summed, half of them before its second tap and half after its fifth, so
//   that the slow divisions overlap the products instead of stalling them.
// The rounding is that of sampleOfRatio: truncation of ratio + 0.5, clamped
// to 0..255 (for bytes by the saturating packs).
#ifdef TILESMOOTH_AVX2_FORMS
constexpr int samplesPerHalfChunk = samplesPerChunk / 2;

// A chunk's sums waiting for their division, and the chunk's first sample.
struct PendingSums {
    alignas(32) float sums[samplesPerChunk];
    int start = -1;  // none
};

TILESMOOTH_AVX2 inline __m256 ratioPlusHalf(const float* sums, Divisors divisors, int at)
{
    const __m256 divisor =
        divisors.perSample ? _mm256_loadu_ps(divisors.perSample + at) : _mm256_set1_ps(divisors.all);
    return _mm256_add_ps(_mm256_div_ps(_mm256_load_ps(sums), divisor), _mm256_set1_ps(0.5f));
}

TILESMOOTH_AVX2 inline void storeRoundedHalf(const float* sums, Divisors divisors, int at, std::uint8_t* destination)
{
    __m256i n[4];
    for (int k = 0; k < 4; ++k)
        n[k] = _mm256_cvttps_epi32(ratioPlusHalf(sums + k * lanes, divisors, at + k * lanes));
    // The packs work within 128-bit halves; the permutation puts the
    // samples' groups of four back in order.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(n[0], n[1]), _mm256_packs_epi32(n[2], n[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + at),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

TILESMOOTH_AVX2 inline void storeRoundedHalf(const float* sums, Divisors divisors, int at, float* destination)
{
    // ratio + 0.5 is at least 0.5: truncation toward zero is the integer
    // part, and only the upper clamp can apply.
    for (int k = 0; k < 4; ++k) {
        const __m256 whole = _mm256_round_ps(ratioPlusHalf(sums + k * lanes, divisors, at + k * lanes),
                                             _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        _mm256_storeu_ps(destination + at + k * lanes, _mm256_min_ps(whole, _mm256_set1_ps(255.0f)));
    }
}

template <typename Sample>
TILESMOOTH_AVX2 inline void storePendingHalf(const PendingSums& pending, int half, Divisors divisors,
                                             Sample* destination)
{
    storeRoundedHalf(pending.sums + half * samplesPerHalfChunk, divisors, pending.start + half * samplesPerHalfChunk,
                     destination);
}

TILESMOOTH_AVX2 inline void addTap(__m256* sums, const float* tap, const float* weight)
{
    const __m256 w = _mm256_broadcast_ss(weight);
#pragma GCC unroll 8
    for (int v = 0; v < lanesPerChunk; ++v)
        sums[v] = _mm256_add_ps(sums[v], _mm256_mul_ps(_mm256_loadu_ps(tap + v * lanes), w));
}

// The sums of the chunk from `start`, which become the pending ones once the
// pending chunk is stored.
template <typename Sample>
TILESMOOTH_AVX2 inline void sumChunk(const float* const* taps, const float* weights, int tapCount, int start,
                                     Divisors divisors, PendingSums& pending, Sample* destination)
{
    __m256 sums[lanesPerChunk];
    const __m256 firstWeight = _mm256_broadcast_ss(weights);
#pragma GCC unroll 8
    for (int v = 0; v < lanesPerChunk; ++v)
        sums[v] = _mm256_mul_ps(_mm256_loadu_ps(taps[0] + start + v * lanes), firstWeight);
    int t = 1;
    if (pending.start >= 0) {
        storePendingHalf(pending, 0, divisors, destination);
        for (; t < tapCount && t < 5; ++t)
            addTap(sums, taps[t] + start, weights + t);
        storePendingHalf(pending, 1, divisors, destination);
    }
    for (; t < tapCount; ++t)
        addTap(sums, taps[t] + start, weights + t);
#pragma GCC unroll 8
    for (int v = 0; v < lanesPerChunk; ++v)
        _mm256_store_ps(pending.sums + v * lanes, sums[v]);
    pending.start = start;
}

TILESMOOTH_AVX2 inline __m256i floatBitsAt(const float* samples, int at)
{
    return _mm256_castps_si256(_mm256_loadu_ps(samples + at));
}

// Whether `count` (at least 8) floats are all +0, 32 at a time: the
// portable test's words cost several times as many instructions. As there,
// any other bit pattern only sends its chunk down the arithmetic path.
TILESMOOTH_AVX2 inline bool floatsAreZeroInRegisters(const float* samples, int count)
{
    int i = 0;
    for (; i + 4 * lanes <= count; i += 4 * lanes) {
        const __m256i front = _mm256_or_si256(floatBitsAt(samples, i), floatBitsAt(samples, i + lanes));
        const __m256i back = _mm256_or_si256(floatBitsAt(samples, i + 2 * lanes), floatBitsAt(samples, i + 3 * lanes));
        const __m256i any = _mm256_or_si256(front, back);
        if (!_mm256_testz_si256(any, any))
            return false;
    }
    for (; i + lanes <= count; i += lanes) {
        const __m256i any = floatBitsAt(samples, i);
        if (!_mm256_testz_si256(any, any))
            return false;
    }
    if (i == count)
        return true;
    // The last vector overlaps the ones before.
    const __m256i last = floatBitsAt(samples, count - lanes);
    return _mm256_testz_si256(last, last);
}

TILESMOOTH_AVX2 inline bool tapsAllZeroInRegisters(const float* const* taps, int tapCount, ZeroChunkTest test,
                                                   int start)
{
    if (test.tapStride > 0)
        return floatsAreZeroInRegisters(taps[0] + start, samplesPerChunk + (tapCount - 1) * test.tapStride);
    return tapsAllZero(taps, tapCount, test, start, samplesPerChunk);
}

// findZeroChunks of a float row, 32 floats at a time.
TILESMOOTH_AVX2 void findZeroChunksInRegisters(const float* samples, int count, std::uint64_t* zeroChunks)
{
    const int chunks = count / samplesPerChunk;
    for (int word = 0; word <= chunks / chunksPerWord; ++word)
        zeroChunks[word] = 0;
    for (int chunk = 0; chunk < chunks; ++chunk)
        if (floatsAreZeroInRegisters(samples + static_cast<std::ptrdiff_t>(chunk) * samplesPerChunk, samplesPerChunk))
            zeroChunks[chunk / chunksPerWord] |= std::uint64_t(1) << (chunk % chunksPerWord);
}

// A chunk of zeros in full-width stores: std::fill_n of a chunk became a
// rep stos, whose start-up cost is many times that of the stores, and zero
// chunks (black background) can be most of a row.
TILESMOOTH_AVX2 inline void storeZeroChunk(float* destination)
{
#pragma GCC unroll 8
    for (int v = 0; v < lanesPerChunk; ++v)
        _mm256_storeu_ps(destination + v * lanes, _mm256_setzero_ps());
}

TILESMOOTH_AVX2 inline void storeZeroChunk(std::uint8_t* destination)
{
    constexpr int vectorBytes = sizeof(__m256i);
    static_assert(samplesPerChunk % vectorBytes == 0, "a chunk of bytes is whole vectors");
    for (int at = 0; at < samplesPerChunk; at += vectorBytes)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + at), _mm256_setzero_si256());
}

// A row of at least a chunk ends with a chunk that finishes at its last
// sample; it overlaps the chunk before and writes the same values again.
template <typename Sample>
TILESMOOTH_AVX2 void tapSamplesInRegisters(const float* const* taps, const float* weights, int tapCount,
                                           ZeroChunkTest zeroTest, Divisors divisors, int count, Sample* destination)
{
    PendingSums pending;
    int start = 0;
    for (; start + samplesPerChunk <= count; start += samplesPerChunk) {
        if (tapsAllZeroInRegisters(taps, tapCount, zeroTest, start)) {
            storeZeroChunk(destination + start);
            continue;
        }
        sumChunk(taps, weights, tapCount, start, divisors, pending, destination);
    }
    if (start < count && count >= samplesPerChunk) {
        sumChunk(taps, weights, tapCount, count - samplesPerChunk, divisors, pending, destination);
        start = count;
    }
    if (pending.start >= 0) {
        storePendingHalf(pending, 0, divisors, destination);
        storePendingHalf(pending, 1, divisors, destination);
    }
    tapSamplesRest(taps, weights, tapCount, divisors, start, count, destination);
}
#endif

void findZeroChunksOfFloatRow(const float* samples, int count, std::uint64_t* zeroChunks)
{
#ifdef TILESMOOTH_AVX2_FORMS
    if (machineHasAvx2()) {
        findZeroChunksInRegisters(samples, count, zeroChunks);
        return;
    }
#endif
    findZeroChunks(samples, count, zeroChunks);
}

template <typename Sample>
void filterTapSamples(const float* const* taps, const float* weights, int tapCount, ZeroChunkTest zeroTest,
                      Divisors divisors, int count, Sample* destination)
{
#ifdef TILESMOOTH_AVX2_FORMS
    if (machineHasAvx2()) {
        tapSamplesInRegisters(taps, weights, tapCount, zeroTest, divisors, count, destination);
        return;
    }
#endif
    tapSamples(taps, weights, tapCount, zeroTest, divisors, count, destination);
}

// True when every weight is finite and non-negative and their sum positive;
// then `weightSum` is the sum in ascending order, as a pixel with all its
// taps inside the slice forms it.
bool fastPathApplies(const BandGeometry& g, float& weightSum)
{
    float sum = 0.0f;
    for (int t = 0; t <= 2 * g.radius; ++t) {
        const float weight = g.weights[t];
        if (!(weight >= 0.0f) || !std::isfinite(weight))
            return false;
        sum += weight;
    }
    weightSum = sum;
    return sum > 0.0f && std::isfinite(sum);
}

// Float rows of the thread running a row loop, kept from call to call so that
// a loop allocates nothing once its thread has met the largest row: the x
// step uses one row, the y step 2r+1 of them as a ring of converted source
// rows, and both steps at once the ring and one x step row after it. Each
// ring row is labelled with the rows key of the loop that filled it and its
// band row: a row is reused only under the same key.
struct ThreadRows {
    struct Label {
        unsigned long long key = 0;  // 0: no row
        int row = 0;
    };

    std::unique_ptr<float[]> floats;
    std::size_t capacity = 0;
    std::unique_ptr<const float*[]> taps;  // two sets of 2r+1: y step taps, then x step taps
    std::unique_ptr<Label[]> held;          // the row each ring slot holds
    int tapCapacity = 0;
    // The zero-chunk masks: one per row, and one more for the taps of the
    // current destination row.
    std::unique_ptr<std::uint64_t[]> zeroChunks;
    std::size_t zeroChunkCapacity = 0;

    // Room for `rows` rows of `length` floats and `tapCount` taps; false
    // when it cannot be obtained.
    bool reserve(int rows, std::size_t length, int tapCount)
    {
        // New rows or masks hold nothing: their labels go too.
        bool fresh = false;
        const std::size_t needed = length * static_cast<std::size_t>(rows);
        if (needed > capacity) {
            floats.reset(new (std::nothrow) float[needed]);
            capacity = floats ? needed : 0;
            fresh = true;
        }
        const std::size_t masksNeeded = zeroChunkWords(length) * static_cast<std::size_t>(rows + 1);
        if (masksNeeded > zeroChunkCapacity) {
            zeroChunks.reset(new (std::nothrow) std::uint64_t[masksNeeded]);
            zeroChunkCapacity = zeroChunks ? masksNeeded : 0;
            fresh = true;
        }
        if (tapCount > tapCapacity) {
            taps.reset(new (std::nothrow) const float*[2 * static_cast<std::size_t>(tapCount)]);
            held.reset(new (std::nothrow) Label[static_cast<std::size_t>(tapCount)]);
            tapCapacity = taps && held ? tapCount : 0;
        } else if (fresh) {
            std::fill(held.get(), held.get() + tapCapacity, Label{});
        }
        return capacity >= needed && tapCapacity >= tapCount && zeroChunkCapacity >= masksNeeded;
    }

    float* row(int slot, std::size_t length) { return floats.get() + length * static_cast<std::size_t>(slot); }
    std::uint64_t* mask(int slot, std::size_t length)
    {
        return zeroChunks.get() + zeroChunkWords(length) * static_cast<std::size_t>(slot);
    }

    // Words of one zero-chunk mask for a row of `length` samples.
    static std::size_t zeroChunkWords(std::size_t length)
    {
        return length / samplesPerChunk / chunksPerWord + 1;
    }
};

ThreadRows& threadRows()
{
    thread_local ThreadRows rows;
    return rows;
}

// Rows keys: every y step call and every band column filtered through both
// steps at once takes a new one, so that a thread knows when its ring rows
// are stale.
std::atomic<unsigned long long> lastRowsKey{0};

// Weight sums of the `width` pixels of a destination row, one per sample:
// the weights of the taps inside the slice, in ascending order (for a pixel
// with all of them inside, the sum of all weights).
template <int C>
std::vector<float> sampleWeightSumsOfRow(const BandGeometry& g, int width)
{
    std::vector<float> sums;
    for (int x = 0; x < width; ++x) {
        float sum = 0.0f;
        for (int t = 0; t <= 2 * g.radius; ++t) {
            const int gx = g.xOff + x - g.radius + t;
            if (gx >= 0 && gx < g.W)
                sum += g.weights[t];
        }
        sums.insert(sums.end(), C, sum);
    }
    return sums;
}

// What every row of an x step loop shares. A row with border pixels, whose
// taps reach beyond the slice, divides each sample by its own weight sum.
template <int C>
struct XRowPlan {
    int tapCount = 0, width = 0;
    float weightSum = 0.0f;
    std::vector<float> sampleWeightSums;  // one per sample of a row with border pixels, else none
    // Pixels -r .. width+r-1 of the row; those beyond the slice are zeros.
    int lineBegin = 0, lineEnd = 0;
    std::size_t lineLength = 0;

    // False when the row loop must take the plain path.
    bool plan(const BandGeometry& g)
    {
        const int r = g.radius;
        tapCount = 2 * r + 1;
        width = pixelsInSlice(g);
        // Pixels first <= x < last have every tap inside the slice.
        const int first = std::max(0, r - g.xOff);
        const int last = std::min(width, g.W - g.xOff - r);
        if (last <= first || !fastPathApplies(g, weightSum))
            return false;
        if (first > 0 || last < width)
            sampleWeightSums = sampleWeightSumsOfRow<C>(g, width);
        lineBegin = std::max(-r, -g.xOff);
        lineEnd = std::min(width + r, g.W - g.xOff);
        lineLength = static_cast<std::size_t>(width + 2 * r) * C;
        return true;
    }
};

// One x step row: the source row, converted once and taken from the input
// block columns it lies in, goes into `line` (lineLength floats), and its
// filtered samples into `destination` (width x C).
template <int C, typename Sample>
void filterXRowFast(const BandGeometry& g, const XRowPlan<C>& plan, const XSourceRows& sources, float* line,
                    const float** taps, Sample* destination)
{
    const int r = g.radius;
    std::fill(line, line + static_cast<std::ptrdiff_t>(plan.lineBegin + r) * C, 0.0f);
    std::fill(line + static_cast<std::ptrdiff_t>(plan.lineEnd + r) * C, line + plan.lineLength, 0.0f);
    float* target = line + static_cast<std::ptrdiff_t>(plan.lineBegin + r) * C;
    for (int k = plan.lineBegin; k < plan.lineEnd;) {
        const int column = (k + g.bW) / g.bW;
        const int segmentEnd = std::min(plan.lineEnd, column * g.bW);
        const int count = (segmentEnd - k) * C;
        convertSamples(sources.rows[column] + static_cast<std::ptrdiff_t>(k - (column - 1) * g.bW) * C, count,
                       target);
        target += count;
        k = segmentEnd;
    }
    // Tap t of pixel x is line pixel x + t.
    for (int t = 0; t < plan.tapCount; ++t)
        taps[t] = line + static_cast<std::ptrdiff_t>(t) * C;
    const Divisors divisors{plan.weightSum, plan.sampleWeightSums.empty() ? nullptr : plan.sampleWeightSums.data()};
    filterTapSamples(taps, g.weights, plan.tapCount, ZeroChunkTest{C, nullptr}, divisors, plan.width * C,
                     destination);
}

// Asks for the few samples that a coming x row takes from the blocks left
// and right of its own. The row's own samples stream in, but these short
// pieces, one a row in each neighbour, missed the caches: in the colour
// pass they were half of the conversion's time. At the slice's borders the
// neighbour rows are not read, and asking for them costs next to nothing.
template <int C>
void prefetchNeighbourSegments(const BandGeometry& g, XSourceRows sources)
{
    const std::ptrdiff_t segment = static_cast<std::ptrdiff_t>(g.radius) * C;
    const std::uint8_t* left = sources.rows[0] + static_cast<std::ptrdiff_t>(g.bW) * C - segment;
    __builtin_prefetch(left);
    __builtin_prefetch(left + segment - 1);
    __builtin_prefetch(sources.rows[2]);
    __builtin_prefetch(sources.rows[2] + segment - 1);
}

template <int C>
void filterXFast(int yLo, int yHi, const BandGeometry& g, std::uint8_t* const* xBlocks,
                 std::uint8_t* const* const inputColumns[3])
{
    if (yLo >= yHi)
        return;
    XRowPlan<C> plan;
    if (!plan.plan(g)) {
        filterXPlain<C>(yLo, yHi, g, xBlocks, inputColumns);
        return;
    }
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = yLo; y < yHi; ++y) {
        const XSourceRows sources = xSourceRows<C>(y, g, xBlocks, inputColumns);
        ThreadRows& space = threadRows();
        if (!space.reserve(1, plan.lineLength, plan.tapCount)) {
            filterXPixelsPlain<C>(g, sources, 0, plan.width);
            continue;
        }
        filterXRowFast<C>(g, plan, sources, space.floats.get(), space.taps.get(), sources.destination);
    }
}

// The taps of y step row y that lie inside the slice, tFirst .. tLast, the
// same for all its pixels, and their weight sum, formed in ascending order
// as the plain loop forms it.
struct YRowTaps {
    int tFirst, tLast;
    float weightSum;
};

YRowTaps yRowTaps(int y, const BandGeometry& g, float allWeightsSum)
{
    const int r = g.radius;
    YRowTaps taps{std::max(0, r - (g.yOff + y)), std::min(2 * r, g.H - 1 - (g.yOff + y) + r), allWeightsSum};
    if (taps.tFirst > 0 || taps.tLast < 2 * r) {
        taps.weightSum = 0.0f;
        for (int t = taps.tFirst; t <= taps.tLast; ++t)
            taps.weightSum += g.weights[t];
    }
    return taps;
}

// The y step row y from the ring of float source rows: source row k is kept
// in ring slot k mod (2r+1), with the mask of its all-zero chunks, so that
// going down one row brings in only the one new source row. `fillRow(k,
// row, mask)` fills a slot that does not hold row k under `key`. A chunk is
// 0 in every tap row when it is in all of their masks.
template <typename FillRow>
void filterYRowFromRing(int y, const BandGeometry& g, ThreadRows& space, std::size_t rowStride, int rowSamples,
                        unsigned long long key, float allWeightsSum, std::uint8_t* destination, FillRow fillRow)
{
    const int r = g.radius;
    const int tapCount = 2 * r + 1;
    const YRowTaps rowTaps = yRowTaps(y, g, allWeightsSum);
    const float** taps = space.taps.get();
    // The masks of the ring slots follow each other at the stride's size;
    // only the words of the row's samples are filled and read.
    const std::size_t maskWords = ThreadRows::zeroChunkWords(static_cast<std::size_t>(rowSamples));
    std::uint64_t* const tapsZero = space.mask(tapCount, rowStride);
    std::fill(tapsZero, tapsZero + maskWords, ~std::uint64_t(0));
    // The slots of consecutive rows follow each other round the ring; one
    // division finds the first.
    int slot = (((y - r + rowTaps.tFirst) % tapCount) + tapCount) % tapCount;
    for (int t = rowTaps.tFirst; t <= rowTaps.tLast; ++t, slot = slot + 1 == tapCount ? 0 : slot + 1) {
        const int k = y - r + t;
        float* row = space.row(slot, rowStride);
        std::uint64_t* rowZero = space.mask(slot, rowStride);
        ThreadRows::Label& label = space.held[slot];
        if (label.key != key || label.row != k) {
            fillRow(k, row, rowZero);
            label = {key, k};
        }
        taps[t] = row;
        for (std::size_t word = 0; word < maskWords; ++word)
            tapsZero[word] &= rowZero[word];
    }
    filterTapSamples(taps + rowTaps.tFirst, g.weights + rowTaps.tFirst, rowTaps.tLast - rowTaps.tFirst + 1,
                     ZeroChunkTest{0, tapsZero}, Divisors{rowTaps.weightSum, nullptr}, rowSamples, destination);
}

template <int C>
void filterYFast(int yLo, int yHi, const BandGeometry& g, std::uint8_t* const* xyBlocks,
                 std::uint8_t* const* xBlocks)
{
    if (yLo >= yHi)
        return;
    const int tapCount = 2 * g.radius + 1;
    const int width = pixelsInSlice(g);
    float weightSum = 0.0f;
    if (width <= 0 || !fastPathApplies(g, weightSum)) {
        filterYPlain<C>(yLo, yHi, g, xyBlocks, xBlocks);
        return;
    }
    const std::size_t rowLength = static_cast<std::size_t>(width) * C;
    const unsigned long long key = ++lastRowsKey;
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = yLo; y < yHi; ++y) {
        std::uint8_t* destination = yDestinationRow<C>(y, g, xyBlocks);
        ThreadRows& space = threadRows();
        if (!space.reserve(tapCount, rowLength, tapCount)) {
            filterYPixelsPlain<C>(y, g, xBlocks, destination, 0, width);
            continue;
        }
        filterYRowFromRing(y, g, space, rowLength, width * C, key, weightSum, destination,
                           [&](int k, float* row, std::uint64_t* rowZero) {
                               const std::uint8_t* source = bandRow<C>(xBlocks, k, g);
                               convertSamples(source, width * C, row);
                               findZeroChunks(source, width * C, rowZero);
                           });
    }
}

// Pixels 0 <= x < width of xy row y straight from the input blocks, with
// every x step sample it needs formed on the spot by the plain x loop; it
// writes the destination row alone. For a thread that could not get its
// float rows.
template <int C>
void filterXYPixelsDirect(int y, const BandGeometry& g, std::uint8_t* const* xBlocks,
                          std::uint8_t* const* const inputColumns[3], std::uint8_t* destination, int width)
{
    const auto formedSamples = [&](int k, int x, std::uint8_t* room) -> const std::uint8_t* {
        filterXPixelPlain<C>(g, xSourceRows<C>(k, g, xBlocks, inputColumns), x, room);
        return room;
    };
    filterYPixels<C>(y, g, formedSamples, destination, 0, width);
}

template <int C>
void filterXYDirect(int yLo, int yHi, const BandGeometry& g, std::uint8_t* const* xyBlocks,
                    std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3])
{
    const int width = pixelsInSlice(g);
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = yLo; y < yHi; ++y)
        filterXYPixelsDirect<C>(y, g, xBlocks, inputColumns, yDestinationRow<C>(y, g, xyBlocks), width);
}

// Both steps at once: each x step row goes straight into the y step's ring
// as floats, never through an x block. The bytes are those of the x step
// into the x blocks followed by the y step, since a rounded x sample stored
// as a float is exactly the float the y step converts its byte to.
template <int C>
void filterXYFast(int yLo, int yHi, const BandGeometry& g, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3],
                  unsigned long long rowsKey)
{
    if (yLo >= yHi)
        return;
    XRowPlan<C> plan;
    if (!plan.plan(g)) {
        // The x rows these y rows read, into the x blocks, then the y rows.
        const int r = g.radius;
        filterXPlain<C>(std::max(yLo - r, -g.yOff), std::min(yHi + r, g.H - g.yOff), g, xBlocks, inputColumns);
        filterYPlain<C>(yLo, yHi, g, xyBlocks, xBlocks);
        return;
    }
    const int tapCount = plan.tapCount;
    const std::size_t rowStride = plan.lineLength;
    const int rowSamples = plan.width * C;
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int y = yLo; y < yHi; ++y) {
        std::uint8_t* destination = yDestinationRow<C>(y, g, xyBlocks);
        ThreadRows& space = threadRows();
        // The ring, then the x step's line.
        if (!space.reserve(tapCount + 1, rowStride, tapCount)) {
            filterXYPixelsDirect<C>(y, g, xBlocks, inputColumns, destination, plan.width);
            continue;
        }
        float* line = space.row(tapCount, rowStride);
        const float** lineTaps = space.taps.get() + tapCount;
        filterYRowFromRing(y, g, space, rowStride, rowSamples, rowsKey, plan.weightSum, destination,
                           [&](int k, float* row, std::uint64_t* rowZero) {
                               filterXRowFast<C>(g, plan, xSourceRows<C>(k, g, xBlocks, inputColumns), line,
                                                 lineTaps, row);
                               const int coming = k + 2;
                               if (coming < yHi + g.radius && coming < g.H - g.yOff)
                                   prefetchNeighbourSegments<C>(g, xSourceRows<C>(coming, g, xBlocks, inputColumns));
                               findZeroChunksOfFloatRow(row, rowSamples, rowZero);
                           });
    }
}

}  // namespace

namespace reference {

void filterXGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                 std::uint8_t* const* const inputColumns[3])
{
    filterXPlain<1>(yLo, yHi, geometry, xBlocks, inputColumns);
}

void filterXColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                  std::uint8_t* const* const inputColumns[3])
{
    filterXPlain<3>(yLo, yHi, geometry, xBlocks, inputColumns);
}

void filterYGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                 std::uint8_t* const* xBlocks)
{
    filterYPlain<1>(yLo, yHi, geometry, xyBlocks, xBlocks);
}

void filterYColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks)
{
    filterYPlain<3>(yLo, yHi, geometry, xyBlocks, xBlocks);
}

void filterXYDirectGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                        std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3], unsigned long long)
{
    filterXYDirect<1>(yLo, yHi, geometry, xyBlocks, xBlocks, inputColumns);
}

void filterXYDirectColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                         std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3], unsigned long long)
{
    filterXYDirect<3>(yLo, yHi, geometry, xyBlocks, xBlocks, inputColumns);
}

}  // namespace reference

void filterXGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                 std::uint8_t* const* const inputColumns[3])
{
    filterXFast<1>(yLo, yHi, geometry, xBlocks, inputColumns);
}

void filterXColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xBlocks,
                  std::uint8_t* const* const inputColumns[3])
{
    filterXFast<3>(yLo, yHi, geometry, xBlocks, inputColumns);
}

void filterYGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                 std::uint8_t* const* xBlocks)
{
    filterYFast<1>(yLo, yHi, geometry, xyBlocks, xBlocks);
}

void filterYColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks)
{
    filterYFast<3>(yLo, yHi, geometry, xyBlocks, xBlocks);
}

unsigned long long newBandColumnKey() { return ++lastRowsKey; }

void filterXYGray(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                  std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3], unsigned long long rowsKey)
{
    filterXYFast<1>(yLo, yHi, geometry, xyBlocks, xBlocks, inputColumns, rowsKey);
}

void filterXYColor(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                   std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3], unsigned long long rowsKey)
{
    filterXYFast<3>(yLo, yHi, geometry, xyBlocks, xBlocks, inputColumns, rowsKey);
}
