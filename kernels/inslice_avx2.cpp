// The AVX2 form of the in-slice tap sums and of the sample conversion, in
// registers; chosen at run time on machines that have AVX2. No fused
// multiply-adds: the functions enable AVX2 alone.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/inslice_sums.h"

#ifdef TILESMOOTH_AVX2_FORMS

namespace inslice {

TILESMOOTH_AVX2 void convertSamplesInRegisters(const std::uint8_t* source, int count, float* destination)
{
    int i = 0;
    for (; i + 32 <= count; i += 32)
        for (int at = 0; at < 32; at += 8) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i + at));
            _mm256_storeu_ps(destination + i + at, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
        }
    for (; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

TILESMOOTH_AVX2 void convertSamplesInRegisters(const std::uint16_t* source, int count, float* destination)
{
    int i = 0;
    for (; i + 32 <= count; i += 32)
        for (int at = 0; at < 32; at += 8) {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + at));
            _mm256_storeu_ps(destination + i + at, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(words)));
        }
    for (; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

namespace {

// The sums of the portable form (inslice_portable.cpp) in AVX2 registers,
// with two changes that leave every byte as it was:
// - for 8-bit and 16-bit samples a chunk's sums start from its first tap's
//   products rather than from 0 plus them. With non-negative weights and
//   samples a product is +0 or positive (or -0 for a weight of -0), and
//   0 + p is p except for the sign of a zero; a sum differs only while every
//   term is a zero, and a zero sum rounds to 0 whatever its sign. Float
//   samples may be negative, so their sums start from +0 as the portable
//   form's do and take every product in the same order.
// - a chunk's sums are divided and rounded while the next chunk's taps are
//   summed, half of them before its second tap and half after its fifth, so
//   that the slow divisions overlap the products instead of stalling them.
// The rounding is that of sampleOfRatio: truncation of ratio + 0.5, clamped
// to the sample type's range (for samples by the saturating packs).
constexpr int samplesPerHalfChunk = samplesPerChunk / 2;

// A chunk's sums waiting for their division, and the chunk's first sample.
struct PendingSums {
    alignas(32) float sums[samplesPerChunk];
    int start = -1;  // none
};

TILESMOOTH_AVX2 inline __m256 ratioOf(const float* sums, Divisors divisors, int at)
{
    const __m256 divisor =
        divisors.perSample ? _mm256_loadu_ps(divisors.perSample + at) : _mm256_set1_ps(divisors.all);
    return _mm256_div_ps(_mm256_load_ps(sums), divisor);
}

TILESMOOTH_AVX2 inline __m256 ratioPlusHalf(const float* sums, Divisors divisors, int at)
{
    return _mm256_add_ps(ratioOf(sums, divisors, at), _mm256_set1_ps(0.5f));
}

TILESMOOTH_AVX2 inline void storeRoundedHalf(const float* sums, Divisors divisors, int at, std::uint8_t* destination)
{
    // Signed saturation to 16 bits, then unsigned to 8: together the clamp
    // to 0..255 of any value.
    __m256i rounded[4];
    for (int quarter = 0; quarter < 4; ++quarter)
        rounded[quarter] = _mm256_cvttps_epi32(ratioPlusHalf(sums + quarter * lanes, divisors, at + quarter * lanes));
    // The packs work within 128-bit halves; the permutation puts the
    // samples' groups of four back in order.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(rounded[0], rounded[1]),
                                              _mm256_packs_epi32(rounded[2], rounded[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + at),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

TILESMOOTH_AVX2 inline void storeRoundedHalf(const float* sums, Divisors divisors, int at, std::uint16_t* destination)
{
    // Unsigned saturation from 32 to 16 bits is the clamp to 0..65535 of any
    // value. The packs work within 128-bit halves; the permutation puts the
    // samples' groups of four back in order.
    for (int pair = 0; pair < 2; ++pair) {
        const int first = 2 * pair * lanes, second = (2 * pair + 1) * lanes;
        const __m256i low = _mm256_cvttps_epi32(ratioPlusHalf(sums + first, divisors, at + first));
        const __m256i high = _mm256_cvttps_epi32(ratioPlusHalf(sums + second, divisors, at + second));
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + at + 2 * pair * lanes), words);
    }
}

// Floats for the y step's rows: the samples as integers, clamped to Sample's
// range as sampleOfRatio clamps them, then converted (exactly). The integer
// conversion's answer to a NaN or to a value beyond 32 bits, INT_MIN, thus
// becomes 0 as in the samples, where a clamp of the floats would take the top.
template <typename Sample>
TILESMOOTH_AVX2 inline void storeRoundedHalfAsFloats(const float* sums, Divisors divisors, int at, float* destination)
{
    if constexpr (std::is_same_v<Sample, float>) {
        // Float samples are the ratios themselves.
        for (int quarter = 0; quarter < 4; ++quarter)
            _mm256_storeu_ps(destination + at + quarter * lanes,
                             ratioOf(sums + quarter * lanes, divisors, at + quarter * lanes));
    } else {
        const __m256i largest = _mm256_set1_epi32(largestSample<Sample>);
        for (int quarter = 0; quarter < 4; ++quarter) {
            const __m256i whole =
                _mm256_cvttps_epi32(ratioPlusHalf(sums + quarter * lanes, divisors, at + quarter * lanes));
            const __m256i clamped = _mm256_max_epi32(_mm256_min_epi32(whole, largest), _mm256_setzero_si256());
            _mm256_storeu_ps(destination + at + quarter * lanes, _mm256_cvtepi32_ps(clamped));
        }
    }
}

template <typename Sample, typename Destination>
TILESMOOTH_AVX2 inline void storePendingHalf(const PendingSums& pending, int half, Divisors divisors,
                                             Destination* destination)
{
    const float* sums = pending.sums + half * samplesPerHalfChunk;
    const int at = pending.start + half * samplesPerHalfChunk;
    if constexpr (std::is_same_v<Destination, float>)
        storeRoundedHalfAsFloats<Sample>(sums, divisors, at, destination);
    else
        storeRoundedHalf(sums, divisors, at, destination);
}

TILESMOOTH_AVX2 inline void addTap(__m256* sums, const float* samples, const float* weight)
{
    const __m256 weights = _mm256_broadcast_ss(weight);
#pragma GCC unroll 8
    for (int vector = 0; vector < lanesPerChunk; ++vector)
        sums[vector] = _mm256_add_ps(sums[vector], _mm256_mul_ps(_mm256_loadu_ps(samples + vector * lanes), weights));
}

// The sums of the chunk from `start`, which become the pending ones once the
// pending chunk is stored.
template <typename Sample, typename Destination>
TILESMOOTH_AVX2 inline void sumChunk(const float* const* taps, const float* weights, int tapCount, int start,
                                     Divisors divisors, PendingSums& pending, Destination* destination)
{
    __m256 sums[lanesPerChunk];
    int tap = 0;
    if constexpr (std::is_same_v<Sample, float>) {
#pragma GCC unroll 8
        for (int vector = 0; vector < lanesPerChunk; ++vector)
            sums[vector] = _mm256_setzero_ps();
    } else {
        const __m256 firstWeight = _mm256_broadcast_ss(weights);
#pragma GCC unroll 8
        for (int vector = 0; vector < lanesPerChunk; ++vector)
            sums[vector] = _mm256_mul_ps(_mm256_loadu_ps(taps[0] + start + vector * lanes), firstWeight);
        tap = 1;
    }
    if (pending.start >= 0) {
        // The float sums' first add (tap 0) stands where the others' first
        // products do.
        if constexpr (std::is_same_v<Sample, float>)
            addTap(sums, taps[0] + start, weights);
        tap = 1;
        storePendingHalf<Sample>(pending, 0, divisors, destination);
        for (; tap < tapCount && tap < 5; ++tap)
            addTap(sums, taps[tap] + start, weights + tap);
        storePendingHalf<Sample>(pending, 1, divisors, destination);
    }
    for (; tap < tapCount; ++tap)
        addTap(sums, taps[tap] + start, weights + tap);
#pragma GCC unroll 8
    for (int vector = 0; vector < lanesPerChunk; ++vector)
        _mm256_store_ps(pending.sums + vector * lanes, sums[vector]);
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

// A chunk of zeros in full-width stores: std::fill_n of a chunk became a
// rep stos, whose start-up cost is many times that of the stores, and zero
// chunks (black background) can be most of a row.
TILESMOOTH_AVX2 inline void storeZeroChunk(float* destination)
{
#pragma GCC unroll 8
    for (int vector = 0; vector < lanesPerChunk; ++vector)
        _mm256_storeu_ps(destination + vector * lanes, _mm256_setzero_ps());
}

template <typename Sample>
TILESMOOTH_AVX2 inline void storeZeroChunk(Sample* destination)
{
    constexpr int samplesPerVector = sizeof(__m256i) / sizeof(Sample);
    static_assert(samplesPerChunk % samplesPerVector == 0, "a chunk of samples is whole vectors");
    for (int at = 0; at < samplesPerChunk; at += samplesPerVector)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + at), _mm256_setzero_si256());
}

}  // namespace

// findZeroChunksOfFloats 32 floats at a time.
TILESMOOTH_AVX2 void findZeroChunksInRegisters(const float* samples, int count, std::uint64_t* zeroChunks)
{
    const int chunks = count / samplesPerChunk;
    for (int word = 0; word <= chunks / chunksPerWord; ++word)
        zeroChunks[word] = 0;
    for (int chunk = 0; chunk < chunks; ++chunk)
        if (floatsAreZeroInRegisters(samples + static_cast<std::ptrdiff_t>(chunk) * samplesPerChunk, samplesPerChunk))
            zeroChunks[chunk / chunksPerWord] |= std::uint64_t(1) << (chunk % chunksPerWord);
}

// A row of at least a chunk ends with a chunk that finishes at its last
// sample; it overlaps the chunk before and writes the same values again.
template <typename Sample, typename Destination>
TILESMOOTH_AVX2 void tapSamplesInRegisters(const float* const* taps, const float* weights, int tapCount,
                                           ZeroChunkTest zeroTest, Divisors divisors, int count,
                                           Destination* destination)
{
    PendingSums pending;
    int start = 0;
    for (; start + samplesPerChunk <= count; start += samplesPerChunk) {
        if (tapsAllZeroInRegisters(taps, tapCount, zeroTest, start)) {
            storeZeroChunk(destination + start);
            continue;
        }
        sumChunk<Sample>(taps, weights, tapCount, start, divisors, pending, destination);
    }
    if (start < count && count >= samplesPerChunk) {
        sumChunk<Sample>(taps, weights, tapCount, count - samplesPerChunk, divisors, pending, destination);
        start = count;
    }
    if (pending.start >= 0) {
        storePendingHalf<Sample>(pending, 0, divisors, destination);
        storePendingHalf<Sample>(pending, 1, divisors, destination);
    }
    tapSamplesRest<Sample>(taps, weights, tapCount, divisors, start, count, destination);
}

template void tapSamplesInRegisters<std::uint8_t, std::uint8_t>(const float* const*, const float*, int,
                                                                ZeroChunkTest, Divisors, int, std::uint8_t*);
template void tapSamplesInRegisters<std::uint8_t, float>(const float* const*, const float*, int, ZeroChunkTest,
                                                         Divisors, int, float*);
template void tapSamplesInRegisters<std::uint16_t, std::uint16_t>(const float* const*, const float*, int,
                                                                  ZeroChunkTest, Divisors, int, std::uint16_t*);
template void tapSamplesInRegisters<std::uint16_t, float>(const float* const*, const float*, int, ZeroChunkTest,
                                                          Divisors, int, float*);
template void tapSamplesInRegisters<float, float>(const float* const*, const float*, int, ZeroChunkTest, Divisors,
                                                  int, float*);

}  // namespace inslice

#endif
