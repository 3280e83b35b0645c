// The per-pixel loops of the cross-slice pass: for one tile position and one
// output slice they turn the window's slice blocks into the output block.
// All blocks are blockWidth x blockHeight pixels of `Channels` samples of
// 8 bits (std::uint8_t), 16 bits (std::uint16_t) or 32-bit floats; all go
// through the same float operations and differ only in the rounding's clamp
// (float samples take the ratio as it is, and 0 where it is black).
// Every call runs on the calling thread; callers may run calls side by side
// on threads of their own, each with its own output block.
#pragma once

#include <cstdint>

// How the samples of a window count.
struct WindowRules {
    bool noBlack = false;  // black samples carry no weight, and a black centre pixel stays black
    bool reject = false;   // only samples within zReject standard deviations of the window's mean count
    float zReject = 0.0f;  // zr; read only with `reject`
};

// One output slice in one pass over the pixels. `slices` are the window's
// blocks that lie in the volume, in ascending slice order, with their
// weights; slices[centre] is the output slice's own. Every pixel goes
// through the float operations of the separate steps in
// kernels/reference/crossslice_reference.h, in their calling order: the
// weighted sums over the window; then either the plain average, or the
// window's mean and threshold, the outlier centre kept, and the sums of the
// samples within the threshold; the rounded ratio, or black. So the samples
// are those of the separate steps; only the sums live in small per-chunk
// arrays (or registers) instead of whole-block buffers.
template <int Channels, typename Sample = std::uint8_t>
void averageWindow(int blockWidth, int blockHeight, const Sample* const* slices, const float* weights, int count,
                   int centre, const WindowRules& rules, Sample* output);
inline constexpr auto& averageWindowGray = averageWindow<1>;
inline constexpr auto& averageWindowColor = averageWindow<3>;

// The forms a window's pixels can go through, all with the same samples:
// chunks of the compiler's vectors, AVX2 registers, AVX-512 registers (the
// register forms for samples of no sign; float samples always take the
// chunks). averageWindow takes the widest the machine has; tests and
// benchmarks name one.
enum class WindowForm { chunks, avx2, avx512 };

// Whether this build and machine have `form` (the chunks always).
bool machineHasWindowForm(WindowForm form);

// averageWindow in `form`, or in the chunk form where the machine lacks it.
template <int Channels, typename Sample = std::uint8_t>
void averageWindowInForm(WindowForm form, int blockWidth, int blockHeight, const Sample* const* slices,
                         const float* weights, int count, int centre, const WindowRules& rules, Sample* output);

// Copies the top-left cropWidth x cropHeight pixels of a block `blockWidth`
// pixels wide into a compact buffer.
template <int Channels, typename Sample = std::uint8_t>
void cropBlock(int blockWidth, const Sample* output, int cropWidth, int cropHeight, Sample* destination);
inline constexpr auto& cropBlockGray = cropBlock<1>;
inline constexpr auto& cropBlockColor = cropBlock<3>;
