// The tap sums of the fast in-slice forms, many samples of a row at a time:
// the pieces the portable form (inslice_portable.cpp), the AVX2 form
// (inslice_avx2.cpp) and the AVX-512 form (inslice_avx512.cpp) share, and the
// entry points that choose between them.
// `Sample` is the sample type (std::uint8_t or std::uint16_t, whose range
// the rounding clamps to, or float, which takes the ratio as it is);
// `Destination` is where a result goes: a sample of that type, or the float
// it converts to.
//
// With non-negative weights and a positive sum every ratio is at least 0,
// so ratio + 0.5 is at least 0.5 and truncation equals the floor: the
// vector code truncates. Other weights never come here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/kernelforms.h"
#include "kernels/rounding.h"

namespace inslice {

constexpr int samplesPerChunk = 64;
constexpr int lanes = 8;  // floats in one vector of the portable and AVX2 forms
constexpr int lanesPerChunk = samplesPerChunk / lanes;
constexpr int chunksPerWord = 64;

// A non-negative ratio as a sample: truncation of ratio + 0.5, clamped.
template <typename Sample>
__attribute__((always_inline)) inline int sampleOfRatio(float ratio)
{
    int whole = static_cast<int>(ratio + 0.5f);
    whole = whole < largestSample<Sample> ? whole : largestSample<Sample>;
    whole = whole > 0 ? whole : 0;
    return whole;
}

// What the sums of a row are divided by: the sum of all weights, or, for a
// row with pixels near the slice's left or right border, one weight sum per
// sample (that of its taps inside the slice), from the row's first sample.
struct Divisors {
    float all = 0.0f;
    const float* perSample = nullptr;
};

// Samples start <= i < start + count from their sums, sums[i - start]. A
// sample goes to an x or xy block as a sample, or straight into the float
// rows of the y step as the float that sample converts to.
template <typename Sample, typename Destination>
__attribute__((always_inline)) inline void storeRounded(const float* sums, int start, int count, Divisors divisors,
                                                        Destination* destination)
{
    if constexpr (std::is_same_v<Sample, float>) {
        // Float samples are the ratios themselves.
        for (int i = 0; i < count; ++i)
            destination[start + i] = sums[i] / (divisors.perSample ? divisors.perSample[start + i] : divisors.all);
        return;
    }
    if (divisors.perSample) {
        for (int i = 0; i < count; ++i)
            destination[start + i] =
                static_cast<Destination>(sampleOfRatio<Sample>(sums[i] / divisors.perSample[start + i]));
        return;
    }
    for (int i = 0; i < count; ++i)
        destination[start + i] = static_cast<Destination>(sampleOfRatio<Sample>(sums[i] / divisors.all));
}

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
// `tapStride` > 0 the taps are shifts of one row (taps[tap] = taps[0] + tap *
// tapStride), and the chunk's samples, one contiguous window, are tested.
// Otherwise bit c of `zeroChunks` (when given) says that chunk c is 0 in
// every tap row, as found when the rows were converted.
struct ZeroChunkTest {
    int tapStride = 0;
    const std::uint64_t* zeroChunks = nullptr;
};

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

// The samples start <= i < count, fewer than a chunk, one at a time.
template <typename Sample, typename Destination>
__attribute__((always_inline)) inline void tapSamplesRest(const float* const* taps, const float* __restrict weights,
                                                          int tapCount, Divisors divisors, int start, int count,
                                                          Destination* __restrict destination)
{
    const int rest = count - start;
    if (rest <= 0)
        return;
    float sums[samplesPerChunk] = {};
    for (int tap = 0; tap < tapCount; ++tap) {
        const float weight = weights[tap];
        const float* samples = taps[tap] + start;
        for (int i = 0; i < rest; ++i)
            sums[i] = sums[i] + samples[i] * weight;
    }
    storeRounded<Sample>(sums, start, rest, divisors, destination);
}

// ---- Entry points: the portable form, the AVX2 one or the AVX-512 one -----

// Which form the entry points run: the portable vectors, the AVX2 registers
// or the AVX-512 ones (each only on a machine that has them). A scratch
// holds the form of the calls that use it (the machine's widest unless made
// for another); a call runs every row with that form, and all give the same
// bytes.
enum class VectorForm { portable, registers, wideRegisters };

inline VectorForm machineVectorForm()
{
#ifdef TILESMOOTH_AVX2_FORMS
    if (machineHasAvx512())
        return VectorForm::wideRegisters;
    return machineHasAvx2() ? VectorForm::registers : VectorForm::portable;
#else
    return VectorForm::portable;
#endif
}

// destination[i] = round(sum over the taps of taps[tap][i] * weights[tap]
// / divisor of i), from 0 like the plain loops. Taps beyond the slice read
// zeros, which add nothing to a sum of non-negative products (x + 0 is x for
// every x >= +0), so a pixel near a border keeps the plain sum of its taps
// inside the slice, and is divided by the sum of their weights. A chunk whose
// tap samples are all 0 (black background) is 0 without the arithmetic:
// every product is +0, so is every sum and the ratio, which rounds to 0.
// Results are clamped to Sample's range and stored as Sample or as float
// (the y step's rows); Destination is one of the two.
template <typename Sample, typename Destination>
void filterTapSamples(VectorForm form, const float* const* taps, const float* weights, int tapCount,
                      ZeroChunkTest zeroTest, Divisors divisors, int count, Destination* destination);

// `count` samples as floats.
void convertSamples(VectorForm form, const std::uint8_t* source, int count, float* destination);
void convertSamples(VectorForm form, const std::uint16_t* source, int count, float* destination);
void convertSamples(VectorForm form, const float* source, int count, float* destination);

// Bit c of zeroChunks[c / 64] set when samples[64c .. 64c+63] are all 0, for
// every whole chunk of the row; count / 64 / 64 + 1 words are written. The
// floats are converted samples (never -0).
void findZeroChunksOfSamples(const std::uint8_t* samples, int count, std::uint64_t* zeroChunks);
void findZeroChunksOfSamples(const std::uint16_t* samples, int count, std::uint64_t* zeroChunks);
void findZeroChunksOfSamples(const float* samples, int count, std::uint64_t* zeroChunks);
void findZeroChunksOfFloats(VectorForm form, const float* samples, int count, std::uint64_t* zeroChunks);

#ifdef TILESMOOTH_AVX2_FORMS
// The AVX2 forms (inslice_avx2.cpp), for a machine with AVX2 only.
template <typename Sample, typename Destination>
TILESMOOTH_AVX2 void tapSamplesInRegisters(const float* const* taps, const float* weights, int tapCount,
                                           ZeroChunkTest zeroTest, Divisors divisors, int count,
                                           Destination* destination);
TILESMOOTH_AVX2 void convertSamplesInRegisters(const std::uint8_t* source, int count, float* destination);
TILESMOOTH_AVX2 void convertSamplesInRegisters(const std::uint16_t* source, int count, float* destination);
TILESMOOTH_AVX2 void findZeroChunksInRegisters(const float* samples, int count, std::uint64_t* zeroChunks);
#endif

#ifdef TILESMOOTH_AVX512_FORMS
// The AVX-512 forms (inslice_avx512.cpp), for a machine with AVX-512 only;
// unlike the AVX2 form they take float samples too.
template <typename Sample, typename Destination>
TILESMOOTH_AVX512 void tapSamplesInWideRegisters(const float* const* taps, const float* weights, int tapCount,
                                                 ZeroChunkTest zeroTest, Divisors divisors, int count,
                                                 Destination* destination);
TILESMOOTH_AVX512 void convertSamplesInWideRegisters(const std::uint8_t* source, int count, float* destination);
TILESMOOTH_AVX512 void convertSamplesInWideRegisters(const std::uint16_t* source, int count, float* destination);
TILESMOOTH_AVX512 void findZeroChunksInWideRegisters(const float* samples, int count, std::uint64_t* zeroChunks);
#endif

}  // namespace inslice
