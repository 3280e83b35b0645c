// The portable form of the in-slice tap sums: a chunk of a row's samples at
// a time in the compiler's vectors, each sample's products and sums in the
// plain order; and the entry points, which take the AVX2 or AVX-512 form
// instead where the build has it and the call's form names it (a scratch
// names a form only where the machine runs it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/inslice_sums.h"

namespace inslice {

namespace {

// Eight floats side by side. Element-wise products and sums round each
// lane exactly as the scalar operations do; the build forbids contracting
// them into fused multiply-adds.
typedef float FloatLanes __attribute__((vector_size(32)));
// The weaker alignment lets a vector be read at any float address: taps[tap] + start need not fall
// on a multiple of 32 bytes, and a read through FloatLanes would let the compiler assume that it
// does. The aliasing attribute permits the float rows to be read as vectors.
typedef float UnalignedFloatLanes __attribute__((vector_size(32), aligned(4), may_alias));
static_assert(sizeof(FloatLanes) == lanes * sizeof(float), "a vector holds `lanes` floats");

// Takes whole chunks in vectors and leaves the tail to tapSamplesRest. Because destination is
// __restrict, it must not overlap the weights or the tap rows.
template <typename Sample, typename Destination>
void tapSamples(const float* const* taps, const float* __restrict weights, int tapCount, ZeroChunkTest zeroTest,
                Divisors divisors, int count, Destination* __restrict destination)
{
    int start = 0;
    // With count at two chunks and 5 samples, the loop runs at 0 and samplesPerChunk, then leaves
    // the last 5 samples to the rest. A count below one chunk skips it entirely.
    for (; start + samplesPerChunk <= count; start += samplesPerChunk) {
        // With finite weights and a nonzero divisor, zero taps sum to 0 and round to 0, so the
        // fill stores what the arithmetic would.
        if (tapsAllZero(taps, tapCount, zeroTest, start, samplesPerChunk)) {
            std::fill_n(destination + start, samplesPerChunk, Destination(0));
            continue;
        }
        FloatLanes accumulators[lanesPerChunk] = {};
        // Float addition is not associative, so the taps must stay in ascending order: products 1,
        // 1e8 and -1e8 sum to 0 this way, but to 1 if the 1 came last. The vector loop inside only
        // moves across samples and leaves each sample's own order alone.
        for (int tap = 0; tap < tapCount; ++tap) {
            const UnalignedFloatLanes* samples = reinterpret_cast<const UnalignedFloatLanes*>(taps[tap] + start);
            const float weight = weights[tap];
            for (int vector = 0; vector < lanesPerChunk; ++vector)
                accumulators[vector] = accumulators[vector] + samples[vector] * weight;
        }
        float sums[samplesPerChunk];
        std::memcpy(sums, accumulators, sizeof sums);
        // The sums count from 0 within the chunk, while per-sample divisors and the destination
        // count from the row's beginning, so start is passed along.
        storeRounded<Sample>(sums, start, samplesPerChunk, divisors, destination);
    }
    tapSamplesRest<Sample>(taps, weights, tapCount, divisors, start, count, destination);
}

template <typename Sample>
void findZeroChunks(const Sample* samples, int count, std::uint64_t* zeroChunks)
{
    // Samples after the last whole chunk are not examined and get no bit.
    const int chunks = count / samplesPerChunk;
    // This clears chunks / chunksPerWord + 1 words, and the caller's array must hold them all.
    // With exactly 2 * chunksPerWord chunks, three words are written and the third carries no
    // chunk; a count of 0 still writes one.
    for (int word = 0; word <= chunks / chunksPerWord; ++word)
        zeroChunks[word] = 0;
    // The 1 is made 64 bits wide before shifting, since shifting an int by its width or more is
    // undefined.
    for (int chunk = 0; chunk < chunks; ++chunk)
        if (bytesAreZero(samples + static_cast<std::ptrdiff_t>(chunk) * samplesPerChunk,
                         samplesPerChunk * sizeof(Sample)))
            zeroChunks[chunk / chunksPerWord] |= std::uint64_t(1) << (chunk % chunksPerWord);
}

}  // namespace

// A form the build lacks falls through to the portable loop. Sample has to be named by the caller:
// no parameter carries it, and a float destination may hold rounded 8-bit or 16-bit values.
template <typename Sample, typename Destination>
void filterTapSamples([[maybe_unused]] VectorForm form, const float* const* taps, const float* weights, int tapCount,
                      ZeroChunkTest zeroTest, Divisors divisors, int count, Destination* destination)
{
#ifdef TILESMOOTH_AVX512_FORMS
    if (form == VectorForm::wideRegisters) {
        tapSamplesInWideRegisters<Sample>(taps, weights, tapCount, zeroTest, divisors, count, destination);
        return;
    }
#endif
#ifdef TILESMOOTH_AVX2_FORMS
    if (form == VectorForm::registers) {
        tapSamplesInRegisters<Sample>(taps, weights, tapCount, zeroTest, divisors, count, destination);
        return;
    }
#endif
    tapSamples<Sample>(taps, weights, tapCount, zeroTest, divisors, count, destination);
}

// The template's body is in this source file, so callers elsewhere can link only to the pairs
// instantiated here: each sample type to itself, and the integer types also to float.
template void filterTapSamples<std::uint8_t, std::uint8_t>(VectorForm, const float* const*, const float*, int,
                                                           ZeroChunkTest, Divisors, int, std::uint8_t*);
template void filterTapSamples<std::uint8_t, float>(VectorForm, const float* const*, const float*, int, ZeroChunkTest,
                                                    Divisors, int, float*);
template void filterTapSamples<std::uint16_t, std::uint16_t>(VectorForm, const float* const*, const float*, int,
                                                             ZeroChunkTest, Divisors, int, std::uint16_t*);
template void filterTapSamples<std::uint16_t, float>(VectorForm, const float* const*, const float*, int, ZeroChunkTest,
                                                     Divisors, int, float*);
template void filterTapSamples<float, float>(VectorForm, const float* const*, const float*, int, ZeroChunkTest,
                                             Divisors, int, float*);

namespace {

template <typename Sample>
void convertSamplesOneByOne(const Sample* __restrict source, int count, float* __restrict destination)
{
    for (int i = 0; i < count; ++i)
        destination[i] = static_cast<float>(source[i]);
}

// The register form the call names, else one by one.
template <typename Sample>
void convertSamplesOfEitherForm([[maybe_unused]] VectorForm form, const Sample* source, int count, float* destination)
{
#ifdef TILESMOOTH_AVX512_FORMS
    if (form == VectorForm::wideRegisters) {
        convertSamplesInWideRegisters(source, count, destination);
        return;
    }
#endif
#ifdef TILESMOOTH_AVX2_FORMS
    if (form == VectorForm::registers) {
        convertSamplesInRegisters(source, count, destination);
        return;
    }
#endif
    convertSamplesOneByOne(source, count, destination);
}

}  // namespace

void convertSamples(VectorForm form, const std::uint8_t* source, int count, float* destination)
{
    convertSamplesOfEitherForm(form, source, count, destination);
}

void convertSamples(VectorForm form, const std::uint16_t* source, int count, float* destination)
{
    convertSamplesOfEitherForm(form, source, count, destination);
}

// Floats need no conversion, so the form is ignored and the bits are copied, -0 and NaN included.
// The rows must not overlap, and a negative count would become a huge size.
void convertSamples(VectorForm, const float* source, int count, float* destination)
{
    std::memcpy(destination, source, static_cast<std::size_t>(count) * sizeof(float));
}

// A chunk counts as 0 only when its bits are: -0 goes the arithmetic way.
void findZeroChunksOfSamples(const float* samples, int count, std::uint64_t* zeroChunks)
{
    findZeroChunks(samples, count, zeroChunks);
}

// For integer samples zero bytes and the value 0 are the same thing, so no zero chunk is missed.
void findZeroChunksOfSamples(const std::uint8_t* samples, int count, std::uint64_t* zeroChunks)
{
    findZeroChunks(samples, count, zeroChunks);
}

void findZeroChunksOfSamples(const std::uint16_t* samples, int count, std::uint64_t* zeroChunks)
{
    findZeroChunks(samples, count, zeroChunks);
}

void findZeroChunksOfFloats([[maybe_unused]] VectorForm form, const float* samples, int count,
                            std::uint64_t* zeroChunks)
{
#ifdef TILESMOOTH_AVX512_FORMS
    if (form == VectorForm::wideRegisters) {
        findZeroChunksInWideRegisters(samples, count, zeroChunks);
        return;
    }
#endif
#ifdef TILESMOOTH_AVX2_FORMS
    if (form == VectorForm::registers) {
        findZeroChunksInRegisters(samples, count, zeroChunks);
        return;
    }
#endif
    findZeroChunks(samples, count, zeroChunks);
}

}  // namespace inslice
