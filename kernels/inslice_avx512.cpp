// The AVX-512 form of the in-slice tap sums and of the sample conversion:
// the AVX2 form (inslice_avx2.cpp) with sixteen floats a vector instead of
// eight, every sample going through the same operations in the same order;
// chosen at run time on machines that have AVX-512. No fused multiply-adds:
// the functions enable AVX2 and the AVX-512 subsets of kernelforms.h alone.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/inslice_sums.h"

#ifdef TILESMOOTH_AVX512_FORMS

namespace inslice {

namespace {

constexpr int wideLanes = 16;  // floats in one vector of this form
constexpr int wideLanesPerChunk = samplesPerChunk / wideLanes;
static_assert(samplesPerChunk % (2 * wideLanes) == 0, "half a chunk is whole vectors");

// Every lane. The compiler's unmasked conversions, minimum and maximum start
// from an undefined vector that it then warns about; their zero-masked forms
// with every lane chosen are the same instructions without it.
constexpr __mmask16 allLanes = 0xFFFF;

}  // namespace

// Every 8-bit and 16-bit value is a float exactly: the conversion is exact
// in any width.
TILESMOOTH_AVX512 void convertSamplesInWideRegisters(const std::uint8_t* source, int count, float* destination)
{
    int i = 0;
    for (; i + 64 <= count; i += 64)
        for (int at = 0; at < 64; at += wideLanes) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + at));
            const __m512i whole = _mm512_maskz_cvtepu8_epi32(allLanes, bytes);
            _mm512_storeu_ps(destination + i + at, _mm512_maskz_cvtepi32_ps(allLanes, whole));
        }
    for (; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

TILESMOOTH_AVX512 void convertSamplesInWideRegisters(const std::uint16_t* source, int count, float* destination)
{
    int i = 0;
    for (; i + 64 <= count; i += 64)
        for (int at = 0; at < 64; at += wideLanes) {
            const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + at));
            const __m512i whole = _mm512_maskz_cvtepu16_epi32(allLanes, words);
            _mm512_storeu_ps(destination + i + at, _mm512_maskz_cvtepi32_ps(allLanes, whole));
        }
    for (; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

namespace {

// The sums of the AVX2 form, sixteen samples a vector, with its two changes
// (both leave every byte as it was; see inslice_avx2.cpp):
// - for 8-bit and 16-bit samples a chunk's sums start from its first tap's
//   products rather than from 0 plus them. Float samples may be negative, so
//   their sums start from +0 as the portable form's do, and take every
//   product in the same order: a float sample gets the portable form's
//   operations, as in the AVX2 form.
// - a chunk's sums are divided and rounded while the next chunk's taps are
//   summed, half of them before its second tap and half after its fifth.
//   Two chunks in a row that are not all zeros are summed together, in eight
//   vectors: the sums of four alone wait on each other's additions.
// The rounding is that of sampleOfRatio and of the AVX2 form: truncation of
// ratio + 0.5, clamped to the sample type's range; float samples are the
// ratios themselves.
constexpr int maxChunksAtOnce = 2;

// The sums of one or two chunks waiting for their division, their first
// sample and their vectors.
struct PendingSums {
    alignas(64) float sums[maxChunksAtOnce * samplesPerChunk];
    int start = -1;  // none
    int vectors = 0;
};

TILESMOOTH_AVX512 inline __m512 wideRatio(const float* sums, Divisors divisors, int at)
{
    const __m512 divisor =
        divisors.perSample ? _mm512_loadu_ps(divisors.perSample + at) : _mm512_set1_ps(divisors.all);
    return _mm512_div_ps(_mm512_load_ps(sums), divisor);
}

TILESMOOTH_AVX512 inline __m512 wideRatioPlusHalf(const float* sums, Divisors divisors, int at)
{
    return _mm512_add_ps(wideRatio(sums, divisors, at), _mm512_set1_ps(0.5f));
}

// The truncated ratio + 0.5 as an integer below 0 only for INT_MIN, the
// conversion's answer to a NaN or to a value beyond 32 bits, where the AVX2
// form's signed packs and the scalar clamp give 0. The down-conversions below
// saturate as unsigned numbers, which would take INT_MIN for a large value:
// the maximum with 0 first makes them the clamp to 0..largest of any value.
TILESMOOTH_AVX512 inline __m512i wideRoundedNotNegative(const float* sums, Divisors divisors, int at)
{
    const __m512i truncated = _mm512_maskz_cvttps_epi32(allLanes, wideRatioPlusHalf(sums, divisors, at));
    return _mm512_maskz_max_epi32(allLanes, truncated, _mm512_setzero_si512());
}

TILESMOOTH_AVX512 inline void storeWideRounded(const float* sums, Divisors divisors, int at, int vectors,
                                               std::uint8_t* destination)
{
    for (int vector = 0; vector < vectors; ++vector) {
        const int offset = vector * wideLanes;
        const __m512i whole = wideRoundedNotNegative(sums + offset, divisors, at + offset);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + at + offset),
                         _mm512_maskz_cvtusepi32_epi8(allLanes, whole));
    }
}

TILESMOOTH_AVX512 inline void storeWideRounded(const float* sums, Divisors divisors, int at, int vectors,
                                               std::uint16_t* destination)
{
    for (int vector = 0; vector < vectors; ++vector) {
        const int offset = vector * wideLanes;
        const __m512i whole = wideRoundedNotNegative(sums + offset, divisors, at + offset);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + at + offset),
                            _mm512_maskz_cvtusepi32_epi16(allLanes, whole));
    }
}

// Floats for the y step's rows: as in the AVX2 form, the samples as
// integers clamped to Sample's range, then converted (exactly); float
// samples are the ratios.
template <typename Sample>
TILESMOOTH_AVX512 inline void storeWideRoundedAsFloats(const float* sums, Divisors divisors, int at, int vectors,
                                                       float* destination)
{
    for (int vector = 0; vector < vectors; ++vector) {
        const int offset = vector * wideLanes;
        if constexpr (std::is_same_v<Sample, float>) {
            _mm512_storeu_ps(destination + at + offset, wideRatio(sums + offset, divisors, at + offset));
        } else {
            const __m512i largest = _mm512_set1_epi32(largestSample<Sample>);
            const __m512i whole = _mm512_maskz_min_epi32(
                allLanes, wideRoundedNotNegative(sums + offset, divisors, at + offset), largest);
            _mm512_storeu_ps(destination + at + offset, _mm512_maskz_cvtepi32_ps(allLanes, whole));
        }
    }
}

// Half of the pending sums: the first or the second half of their vectors.
template <typename Sample, typename Destination>
TILESMOOTH_AVX512 inline void storeWidePendingHalf(const PendingSums& pending, int half, Divisors divisors,
                                                   Destination* destination)
{
    const int vectors = pending.vectors / 2;
    const float* sums = pending.sums + half * vectors * wideLanes;
    const int at = pending.start + half * vectors * wideLanes;
    if constexpr (std::is_same_v<Destination, float>)
        storeWideRoundedAsFloats<Sample>(sums, divisors, at, vectors, destination);
    else
        storeWideRounded(sums, divisors, at, vectors, destination);
}

template <int Vectors>
TILESMOOTH_AVX512 inline void addWideTap(__m512* sums, const float* samples, const float* weight)
{
    const __m512 weights = _mm512_set1_ps(*weight);
#pragma GCC unroll 8
    for (int vector = 0; vector < Vectors; ++vector)
        sums[vector] =
            _mm512_add_ps(sums[vector], _mm512_mul_ps(_mm512_loadu_ps(samples + vector * wideLanes), weights));
}

// The sums of the `Chunks` chunks from `start`, which become the pending
// ones once the pending chunks are stored.
template <int Chunks, typename Sample, typename Destination>
TILESMOOTH_AVX512 inline void sumWideChunks(const float* const* taps, const float* weights, int tapCount, int start,
                                            Divisors divisors, PendingSums& pending, Destination* destination)
{
    constexpr int vectors = Chunks * wideLanesPerChunk;
    __m512 sums[vectors];
    int tap = 0;
    if constexpr (std::is_same_v<Sample, float>) {
#pragma GCC unroll 8
        for (int vector = 0; vector < vectors; ++vector)
            sums[vector] = _mm512_setzero_ps();
    } else {
        const __m512 firstWeight = _mm512_set1_ps(weights[0]);
#pragma GCC unroll 8
        for (int vector = 0; vector < vectors; ++vector)
            sums[vector] = _mm512_mul_ps(_mm512_loadu_ps(taps[0] + start + vector * wideLanes), firstWeight);
        tap = 1;
    }
    if (pending.start >= 0) {
        // The float form's first add (tap 0) stands where the others' first
        // products do: the pending halves go before the second tap and after
        // the fifth for every form.
        if constexpr (std::is_same_v<Sample, float>)
            addWideTap<vectors>(sums, taps[0] + start, weights);
        tap = 1;
        storeWidePendingHalf<Sample>(pending, 0, divisors, destination);
        for (; tap < tapCount && tap < 5; ++tap)
            addWideTap<vectors>(sums, taps[tap] + start, weights + tap);
        storeWidePendingHalf<Sample>(pending, 1, divisors, destination);
    }
    for (; tap < tapCount; ++tap)
        addWideTap<vectors>(sums, taps[tap] + start, weights + tap);
#pragma GCC unroll 8
    for (int vector = 0; vector < vectors; ++vector)
        _mm512_store_ps(pending.sums + vector * wideLanes, sums[vector]);
    pending.start = start;
    pending.vectors = vectors;
}

TILESMOOTH_AVX512 inline __m512i wideFloatBitsAt(const float* samples, int at)
{
    return _mm512_castps_si512(_mm512_loadu_ps(samples + at));
}

TILESMOOTH_AVX512 inline bool noBitSet(__m512i bits) { return _mm512_test_epi32_mask(bits, bits) == 0; }

// Whether `count` (at least 16) floats are all +0, 64 at a time; as in the
// other forms, any other bit pattern only sends its chunk down the
// arithmetic path.
TILESMOOTH_AVX512 inline bool floatsAreZeroInWideRegisters(const float* samples, int count)
{
    int i = 0;
    for (; i + 4 * wideLanes <= count; i += 4 * wideLanes) {
        const __m512i front = _mm512_or_si512(wideFloatBitsAt(samples, i), wideFloatBitsAt(samples, i + wideLanes));
        const __m512i back =
            _mm512_or_si512(wideFloatBitsAt(samples, i + 2 * wideLanes), wideFloatBitsAt(samples, i + 3 * wideLanes));
        if (!noBitSet(_mm512_or_si512(front, back)))
            return false;
    }
    for (; i + wideLanes <= count; i += wideLanes)
        if (!noBitSet(wideFloatBitsAt(samples, i)))
            return false;
    if (i == count)
        return true;
    // The last vector overlaps the ones before.
    return noBitSet(wideFloatBitsAt(samples, count - wideLanes));
}

TILESMOOTH_AVX512 inline bool tapsAllZeroInWideRegisters(const float* const* taps, int tapCount, ZeroChunkTest test,
                                                         int start)
{
    if (test.tapStride > 0)
        return floatsAreZeroInWideRegisters(taps[0] + start, samplesPerChunk + (tapCount - 1) * test.tapStride);
    return tapsAllZero(taps, tapCount, test, start, samplesPerChunk);
}

// A chunk of zeros in full-width stores (std::fill_n became a rep stos).
TILESMOOTH_AVX512 inline void storeWideZeroChunk(float* destination)
{
#pragma GCC unroll 4
    for (int vector = 0; vector < wideLanesPerChunk; ++vector)
        _mm512_storeu_ps(destination + vector * wideLanes, _mm512_setzero_ps());
}

template <typename Sample>
TILESMOOTH_AVX512 inline void storeWideZeroChunk(Sample* destination)
{
    constexpr int samplesPerVector = sizeof(__m512i) / sizeof(Sample);
    static_assert(samplesPerChunk % samplesPerVector == 0, "a chunk of samples is whole vectors");
    for (int at = 0; at < samplesPerChunk; at += samplesPerVector)
        _mm512_storeu_si512(destination + at, _mm512_setzero_si512());
}

}  // namespace

// findZeroChunksOfFloats 64 floats at a time.
TILESMOOTH_AVX512 void findZeroChunksInWideRegisters(const float* samples, int count, std::uint64_t* zeroChunks)
{
    const int chunks = count / samplesPerChunk;
    for (int word = 0; word <= chunks / chunksPerWord; ++word)
        zeroChunks[word] = 0;
    for (int chunk = 0; chunk < chunks; ++chunk)
        if (floatsAreZeroInWideRegisters(samples + static_cast<std::ptrdiff_t>(chunk) * samplesPerChunk,
                                         samplesPerChunk))
            zeroChunks[chunk / chunksPerWord] |= std::uint64_t(1) << (chunk % chunksPerWord);
}

// As in the AVX2 form, a row of at least a chunk ends with a chunk that
// finishes at its last sample; it overlaps the chunk before and writes the
// same values again. A shorter row goes one sample at a time.
template <typename Sample, typename Destination>
TILESMOOTH_AVX512 void tapSamplesInWideRegisters(const float* const* taps, const float* weights, int tapCount,
                                                 ZeroChunkTest zeroTest, Divisors divisors, int count,
                                                 Destination* destination)
{
    PendingSums pending;
    int start = 0;
    while (start + samplesPerChunk <= count) {
        if (tapsAllZeroInWideRegisters(taps, tapCount, zeroTest, start)) {
            storeWideZeroChunk(destination + start);
            start += samplesPerChunk;
        } else if (start + 2 * samplesPerChunk <= count &&
                   !tapsAllZeroInWideRegisters(taps, tapCount, zeroTest, start + samplesPerChunk)) {
            sumWideChunks<2, Sample>(taps, weights, tapCount, start, divisors, pending, destination);
            start += 2 * samplesPerChunk;
        } else {
            // The next chunk, if whole, is zeros: it is tested again.
            sumWideChunks<1, Sample>(taps, weights, tapCount, start, divisors, pending, destination);
            start += samplesPerChunk;
        }
    }
    if (start < count && count >= samplesPerChunk) {
        sumWideChunks<1, Sample>(taps, weights, tapCount, count - samplesPerChunk, divisors, pending, destination);
        start = count;
    }
    if (pending.start >= 0) {
        storeWidePendingHalf<Sample>(pending, 0, divisors, destination);
        storeWidePendingHalf<Sample>(pending, 1, divisors, destination);
    }
    tapSamplesRest<Sample>(taps, weights, tapCount, divisors, start, count, destination);
}

template void tapSamplesInWideRegisters<std::uint8_t, std::uint8_t>(const float* const*, const float*, int,
                                                                    ZeroChunkTest, Divisors, int, std::uint8_t*);
template void tapSamplesInWideRegisters<std::uint8_t, float>(const float* const*, const float*, int, ZeroChunkTest,
                                                             Divisors, int, float*);
template void tapSamplesInWideRegisters<std::uint16_t, std::uint16_t>(const float* const*, const float*, int,
                                                                      ZeroChunkTest, Divisors, int, std::uint16_t*);
template void tapSamplesInWideRegisters<std::uint16_t, float>(const float* const*, const float*, int, ZeroChunkTest,
                                                              Divisors, int, float*);
template void tapSamplesInWideRegisters<float, float>(const float* const*, const float*, int, ZeroChunkTest,
                                                      Divisors, int, float*);

}  // namespace inslice

#endif
