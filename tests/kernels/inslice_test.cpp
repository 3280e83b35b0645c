// The x and y steps of the in-slice pass, run band by band over blocks as the
// pass does (one after the other, or both at once), against a slow direct
// whole-slice separable sum, for 8-bit and 16-bit samples; the worked
// examples of the rounding and border rules; the fast kernels against the
// plain reference forms. The rows of a call are also split among several
// threads at once, as a pass's workers may run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/gaussian.h"
#include "kernels/inslice.h"
#include "kernels/reference/inslice_reference.h"

namespace {

template <typename Sample>
struct SampleImage {
    int width = 0, height = 0, channels = 1;
    std::vector<Sample> samples;

    SampleImage() = default;
    SampleImage(int w, int h, int c, Sample fill = 0)
        : width(w), height(h), channels(c), samples(static_cast<std::size_t>(w) * h * c, fill) {}
    Sample& at(int x, int y, int s) { return samples[(static_cast<std::size_t>(y) * width + x) * channels + s]; }
    Sample at(int x, int y, int s) const { return samples[(static_cast<std::size_t>(y) * width + x) * channels + s]; }
};

using Image = SampleImage<std::uint8_t>;
using DeepImage = SampleImage<std::uint16_t>;

constexpr int largest(std::uint8_t) { return 255; }
constexpr int largest(std::uint16_t) { return 65535; }
// Float samples have no top; blocks are filled with noise up to this.
constexpr int largest(float) { return 65535; }

// Samples over the whole range of the type, or (deep images) over the 12
// bits of a camera, up to `top`.
template <typename Sample = std::uint8_t>
SampleImage<Sample> randomImage(int w, int h, int c, unsigned seed, int top = largest(Sample()))
{
    SampleImage<Sample> image(w, h, c);
    std::mt19937 random(seed);
    for (Sample& sample : image.samples)
        sample = static_cast<Sample>(random() % (static_cast<unsigned>(top) + 1));
    return image;
}

// Noise inside an ellipse on a black background, with a few stray bright
// pixels in the black: long runs of zeros that start and end anywhere.
template <typename Sample = std::uint8_t>
SampleImage<Sample> specimenImage(int w, int h, int c, unsigned seed, int top = largest(Sample()))
{
    SampleImage<Sample> image = randomImage<Sample>(w, h, c, seed, top);
    std::mt19937 random(seed + 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double ex = (x - w / 2.0) / (w * 0.4), ey = (y - h / 2.0) / (h * 0.35);
            if (ex * ex + ey * ey > 1.0)
                for (int s = 0; s < c; ++s)
                    image.at(x, y, s) =
                        random() % 97 == 0 ? static_cast<Sample>(1 + random() % static_cast<unsigned>(top)) : 0;
        }
    return image;
}

template <typename Sample>
Sample roundAndClamp(float accumulator, float weightSum)
{
    const int n = static_cast<int>(std::floor(accumulator / weightSum + 0.5f));
    return static_cast<Sample>(std::max(0, std::min(largest(Sample()), n)));
}

// One direction of the direct sum over the whole slice: only taps inside the
// slice, divided by their weight sum, rounded to samples.
template <typename Sample>
SampleImage<Sample> directStep(const SampleImage<Sample>& in, const GaussianKernel& kernel, bool alongX)
{
    SampleImage<Sample> out(in.width, in.height, in.channels);
    const int r = kernel.radius;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int s = 0; s < in.channels; ++s) {
                float accumulator = 0.0f, weightSum = 0.0f;
                for (int i = -r; i <= r; ++i) {
                    const int tx = alongX ? x + i : x, ty = alongX ? y : y + i;
                    if (tx < 0 || tx >= in.width || ty < 0 || ty >= in.height)
                        continue;
                    const float weight = kernel.weights[i + r];
                    weightSum += weight;
                    accumulator += static_cast<float>(in.at(tx, ty, s)) * weight;
                }
                out.at(x, y, s) = roundAndClamp<Sample>(accumulator, weightSum);
            }
    return out;
}

template <typename Sample = std::uint8_t>
struct Smoothed {
    SampleImage<Sample> xStep;
    SampleImage<Sample> result;
};

template <typename Sample>
Smoothed<Sample> directSmooth(const SampleImage<Sample>& in, const GaussianKernel& kernel)
{
    Smoothed<Sample> smoothed;
    smoothed.xStep = directStep(in, kernel, true);
    smoothed.result = directStep(smoothed.xStep, kernel, false);
    return smoothed;
}

// The x and y steps one after the other, or both at once (xy set).
template <typename Sample = std::uint8_t>
struct Kernels {
    using FilterX = void (*)(int, int, const BandGeometry&, Sample* const*, Sample* const* const[3],
                             InSliceScratch&);
    using FilterY = void (*)(int, int, const BandGeometry&, Sample* const*, Sample* const*, InSliceScratch&);
    using FilterXY = void (*)(int, int, const BandGeometry&, Sample* const*, Sample* const*, Sample* const* const[3],
                              InSliceScratch&);
    FilterX x = nullptr;
    FilterY y = nullptr;
    FilterXY xy = nullptr;
    InSliceForm vectors = InSliceForm::machine;  // of the scratches the calls get
};

template <typename Sample = std::uint8_t>
Kernels<Sample> fastKernels(int channels)
{
    return channels == 1 ? Kernels<Sample>{filterX<1, Sample>, filterY<1, Sample>}
                         : Kernels<Sample>{filterX<3, Sample>, filterY<3, Sample>};
}

// The plain and direct forms in the shape of the fast ones; they need no
// scratch.
template <int Channels, typename Sample>
void plainX(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xBlocks,
            Sample* const* const inputColumns[3], InSliceScratch&)
{
    inslice::PlainForm<Channels, Sample>::xRows(yBegin, yEnd, geometry, xBlocks, inputColumns);
}

template <int Channels, typename Sample>
void plainY(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
            InSliceScratch&)
{
    inslice::PlainForm<Channels, Sample>::yRows(yBegin, yEnd, geometry, xyBlocks, xBlocks);
}

template <int Channels, typename Sample>
void directXY(int yBegin, int yEnd, const BandGeometry& geometry, Sample* const* xyBlocks, Sample* const* xBlocks,
              Sample* const* const inputColumns[3], InSliceScratch&)
{
    reference::filterXYDirect<Channels, Sample>(yBegin, yEnd, geometry, xyBlocks, xBlocks, inputColumns);
}

template <typename Sample = std::uint8_t>
Kernels<Sample> referenceKernels(int channels)
{
    return channels == 1 ? Kernels<Sample>{plainX<1, Sample>, plainY<1, Sample>}
                         : Kernels<Sample>{plainX<3, Sample>, plainY<3, Sample>};
}

template <typename Sample = std::uint8_t>
Kernels<Sample> bothStepsKernels(int channels)
{
    return Kernels<Sample>{nullptr, nullptr, channels == 1 ? filterXY<1, Sample> : filterXY<3, Sample>};
}

template <typename Sample = std::uint8_t>
Kernels<Sample> directKernels(int channels)
{
    return Kernels<Sample>{nullptr, nullptr, channels == 1 ? directXY<1, Sample> : directXY<3, Sample>};
}

enum class Form { fast, reference, bothSteps, direct };

const Form allForms[] = {Form::fast, Form::reference, Form::bothSteps, Form::direct};

const char* formName(Form form)
{
    switch (form) {
    case Form::fast: return "fast";
    case Form::reference: return "reference";
    case Form::bothSteps: return "both steps";
    case Form::direct: return "direct";
    }
    return "";
}

template <typename Sample = std::uint8_t>
Kernels<Sample> kernelsOf(Form form, int channels)
{
    switch (form) {
    case Form::fast: return fastKernels<Sample>(channels);
    case Form::reference: return referenceKernels<Sample>(channels);
    case Form::bothSteps: return bothStepsKernels<Sample>(channels);
    case Form::direct: return directKernels<Sample>(channels);
    }
    return {};
}

// Runs rows yBegin .. yEnd - 1 of a kernel call as one contiguous part per
// scratch, all at once, each part on a thread of its own with its scratch.
template <typename Kernel, typename... Arguments>
void splitAmongThreads(std::vector<InSliceScratch>& scratches, Kernel kernel, int yBegin, int yEnd,
                       Arguments... arguments)
{
    const int threads = static_cast<int>(scratches.size());
    const int rows = yEnd - yBegin;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int part = 0; part < threads; ++part)
        kernel(yBegin + rows * part / threads, yBegin + rows * (part + 1) / threads, arguments...,
               scratches[static_cast<std::size_t>(part)]);
}

// Runs the two steps band by band and tile column by tile column over blocks
// of bW x bH pixels, as the in-slice pass lays them out: the x step over the
// band's x rows and then the y step, or both steps at once tile row by tile
// row as one band column of each thread's scratch, each call's rows split
// among `threads` threads. Every block is refilled with noise before use, so a read outside
// the slice or beyond an edge tile shows up as a difference. The x step
// image is left empty when both steps run at once: the x blocks then hold no
// x rows.
template <typename Sample>
Smoothed<Sample> smoothInBands(const SampleImage<Sample>& in, int bW, int bH, int bandRows,
                               const GaussianKernel& kernel, Kernels<Sample> kernels, int threads = 1)
{
    const int c = in.channels;
    const int columns = (in.width + bW - 1) / bW, rows = (in.height + bH - 1) / bH;
    const std::size_t blockSamples = static_cast<std::size_t>(bW) * bH * c;
    const int entries = bandRows + 2;
    std::mt19937 noise(12345);
    auto fillNoise = [&](std::vector<Sample>& block) {
        for (Sample& sample : block)
            sample = static_cast<Sample>(noise() % (static_cast<unsigned>(largest(Sample())) + 1));
    };

    std::vector<std::vector<Sample>> storage(3 * entries + entries + bandRows, std::vector<Sample>(blockSamples));
    std::vector<Sample*> columnPointers[3];
    std::vector<Sample*> xBlocks, xyBlocks;
    std::size_t next = 0;
    for (auto& column : columnPointers)
        for (int e = 0; e < entries; ++e)
            column.push_back(storage[next++].data());
    for (int e = 0; e < entries; ++e)
        xBlocks.push_back(storage[next++].data());
    for (int k = 0; k < bandRows; ++k)
        xyBlocks.push_back(storage[next++].data());
    Sample* const* const inputColumns[3] = {columnPointers[0].data(), columnPointers[1].data(),
                                            columnPointers[2].data()};

    Smoothed<Sample> out{SampleImage<Sample>(in.width, in.height, c), SampleImage<Sample>(in.width, in.height, c)};
    std::vector<InSliceScratch> scratches;
    for (int thread = 0; thread < threads; ++thread)
        scratches.emplace_back(kernels.vectors);
    const int bands = (rows + bandRows - 1) / bandRows;
    for (int t = 0; t < bands; ++t)
        for (int j = 0; j < columns; ++j) {
            for (auto& block : storage)
                fillNoise(block);
            for (int i = 0; i < 3; ++i)
                for (int e = 0; e < entries; ++e) {
                    const int tileColumn = j - 1 + i, tileRow = t * bandRows - 1 + e;
                    if (tileColumn < 0 || tileColumn >= columns || tileRow < 0 || tileRow >= rows)
                        continue;
                    const int tileWidth = std::min(bW, in.width - tileColumn * bW);
                    const int tileHeight = std::min(bH, in.height - tileRow * bH);
                    for (int y = 0; y < tileHeight; ++y)
                        for (int x = 0; x < tileWidth; ++x)
                            for (int s = 0; s < c; ++s)
                                columnPointers[i][e][(static_cast<std::size_t>(y) * bW + x) * c + s] =
                                    in.at(tileColumn * bW + x, tileRow * bH + y, s);
                }

            BandGeometry geometry;
            geometry.blockWidth = bW;
            geometry.blockHeight = bH;
            geometry.sliceWidth = in.width;
            geometry.sliceHeight = in.height;
            geometry.xOffset = j * bW;
            geometry.yOffset = t * bandRows * bH;
            geometry.weights = kernel.weights.data();
            geometry.radius = kernel.radius;
            const int r = kernel.radius;
            const int yHi = std::min(bandRows * bH, in.height - geometry.yOffset);
            if (kernels.xy) {
                for (InSliceScratch& scratch : scratches)
                    scratch.startBandColumn();
                for (int k = 0; k * bH < yHi; ++k)
                    splitAmongThreads(scratches, kernels.xy, k * bH, std::min((k + 1) * bH, yHi), geometry,
                                      xyBlocks.data(), xBlocks.data(), inputColumns);
            } else {
                splitAmongThreads(scratches, kernels.x, std::max(-geometry.yOffset, -r),
                                  std::min(bandRows * bH + r, in.height - geometry.yOffset), geometry, xBlocks.data(),
                                  inputColumns);
                splitAmongThreads(scratches, kernels.y, 0, yHi, geometry, xyBlocks.data(), xBlocks.data());
            }

            const int tileWidth = std::min(bW, in.width - geometry.xOffset);
            for (int k = 0; k < bandRows; ++k) {
                const int tileRow = t * bandRows + k;
                if (tileRow >= rows)
                    continue;
                const int tileHeight = std::min(bH, in.height - tileRow * bH);
                for (int y = 0; y < tileHeight; ++y)
                    for (int x = 0; x < tileWidth; ++x)
                        for (int s = 0; s < c; ++s) {
                            const std::size_t offset = (static_cast<std::size_t>(y) * bW + x) * c + s;
                            if (!kernels.xy)
                                out.xStep.at(geometry.xOffset + x, tileRow * bH + y, s) = xBlocks[k + 1][offset];
                            out.result.at(geometry.xOffset + x, tileRow * bH + y, s) = xyBlocks[k][offset];
                        }
            }
        }
    return out;
}

// Float samples are equal only bit for bit (-0 is not +0).
template <typename Sample>
bool sameBits(Sample a, Sample b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Empty when equal; otherwise the first differing sample and the count.
template <typename Sample>
std::string firstDifference(const SampleImage<Sample>& actual, const SampleImage<Sample>& expected)
{
    int differences = 0;
    std::string first;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            for (int s = 0; s < expected.channels; ++s)
                if (!sameBits(actual.at(x, y, s), expected.at(x, y, s)) && differences++ == 0)
                    first = "x " + std::to_string(x) + " y " + std::to_string(y) + " channel " +
                            std::to_string(s) + ": " + std::to_string(actual.at(x, y, s)) + " instead of " +
                            std::to_string(expected.at(x, y, s));
    return differences == 0 ? std::string() : first + " (" + std::to_string(differences) + " samples differ)";
}

struct SliceCase {
    const char* name;
    int width, height, channels;
    int bW, bH, bandRows;
    float sigma;
    bool specimen = false;  // black background around noise, else noise everywhere
};

const SliceCase sliceCases[] = {
    {"grayOneTile", 13, 11, 1, 13, 11, 4, 1.0f},
    {"grayEdgeTiles", 37, 29, 1, 8, 7, 2, 1.0f},
    {"grayRadiusFillsBlock", 29, 23, 1, 7, 7, 3, 2.0f},
    {"grayOneRowBands", 30, 30, 1, 10, 9, 1, 0.5f},
    {"grayWideBlocks", 211, 157, 1, 96, 64, 2, 2.0f},
    {"grayOddSigma", 150, 97, 1, 70, 40, 4, 3.3f},
    {"grayIdentity", 23, 19, 1, 8, 6, 2, 0.0f},
    {"colorOneTile", 13, 11, 3, 13, 11, 4, 1.0f},
    {"colorEdgeTiles", 37, 29, 3, 8, 7, 3, 1.0f},
    {"colorRadiusFillsBlock", 29, 23, 3, 7, 7, 2, 2.0f},
    {"colorWideBlocks", 211, 157, 3, 96, 64, 2, 2.0f},
    {"colorIdentity", 23, 19, 3, 8, 6, 2, 0.0f},
    {"graySpecimen", 333, 250, 1, 150, 100, 2, 2.0f, true},
    {"colorSpecimen", 333, 250, 3, 150, 100, 2, 2.0f, true},
};

// Every form, band by band, against the direct sum; deep images take
// samples of the whole 16-bit range, and for the specimens of 12 bits.
template <typename Sample>
void checkBandsAgainstDirectSum()
{
    unsigned seed = 1;
    for (const SliceCase& c : sliceCases) {
        const int top = sizeof(Sample) > 1 && c.specimen ? 4095 : largest(Sample());
        const SampleImage<Sample> in = c.specimen ? specimenImage<Sample>(c.width, c.height, c.channels, seed++, top)
                                                  : randomImage<Sample>(c.width, c.height, c.channels, seed++, top);
        const GaussianKernel kernel = gaussianKernel(c.sigma);
        const Smoothed<Sample> expected = directSmooth(in, kernel);
        if (kernel.radius == 0) {
            EXPECT_EQ(firstDifference(expected.result, in), "") << c.name;
        }
        for (int threads : {1, 2, 3, 8})
            for (Form form : allForms) {
                SCOPED_TRACE(std::string(c.name) + " " + formName(form) + " threads " + std::to_string(threads));
                const Kernels<Sample> kernels = kernelsOf<Sample>(form, c.channels);
                const Smoothed<Sample> actual = smoothInBands(in, c.bW, c.bH, c.bandRows, kernel, kernels, threads);
                if (!kernels.xy) {
                    EXPECT_EQ(firstDifference(actual.xStep, expected.xStep), "") << "x step";
                }
                EXPECT_EQ(firstDifference(actual.result, expected.result), "") << "y step";
            }
    }
}

TEST(FilterKernels, BandsMatchDirectSliceSumAtEveryThreadCount) { checkBandsAgainstDirectSum<std::uint8_t>(); }

TEST(FilterKernels, DeepBandsMatchDirectSliceSumAtEveryThreadCount) { checkBandsAgainstDirectSum<std::uint16_t>(); }

// Gray 77 or 65535 (the top of 16 bits), colour channels of their own, in
// blocks bW wide.
template <typename Sample>
void checkConstantSlice(int gray, int colourStep, int width, int bW, InSliceForm vectors = InSliceForm::machine)
{
    for (int channels : {1, 3}) {
        SampleImage<Sample> in(width, 33, channels);
        for (std::size_t i = 0; i < in.samples.size(); ++i)
            in.samples[i] = static_cast<Sample>(channels == 1 ? gray : colourStep * (i % 3 + 1));
        for (Form form : allForms) {
            SCOPED_TRACE(std::to_string(channels) + " " + formName(form));
            Kernels<Sample> kernels = kernelsOf<Sample>(form, channels);
            kernels.vectors = vectors;
            const Smoothed<Sample> out = smoothInBands(in, bW, 8, 2, gaussianKernel(1.5f), kernels);
            EXPECT_EQ(firstDifference(out.result, in), "");
        }
    }
}

TEST(FilterKernels, ConstantSliceStaysConstant)
{
    checkConstantSlice<std::uint8_t>(77, 10, 41, 9);
    // Blocks wide enough for the vector chunks of the fast form.
    checkConstantSlice<std::uint16_t>(65535, 21845, 150, 70);
}

// The kernel of the worked examples: r = 1, weights 0.25, 0.5, 0.25.
GaussianKernel quarterHalfQuarter()
{
    GaussianKernel kernel;
    kernel.radius = 1;
    kernel.weights = {0.25f, 0.5f, 0.25f};
    return kernel;
}

struct RowCase {
    const char* name;
    std::vector<int> row;       // the middle row of a three-row gray slice
    std::vector<int> expected;  // that row after the x step
};

const RowCase rowCases[] = {
    {"pulseInTheMiddle", {0, 0, 0, 100, 0, 0, 0}, {0, 0, 25, 50, 25, 0, 0}},
    {"pulseInFirstColumn", {100, 0, 0, 0}, {67, 25, 0, 0}},
    {"pulseInLastColumn", {0, 0, 0, 100}, {0, 0, 25, 67}},
    {"halfRoundsUp", {0, 0, 255, 0, 0}, {0, 64, 128, 64, 0}},
    {"quarterRoundsDown", {0, 255, 0, 254, 0}, {85, 128, 127, 127, 85}},
    {"clampsAtTop", {255, 255, 255}, {255, 255, 255}},
};

// At 16 bits: the same rules over the wider range.
const RowCase deepRowCases[] = {
    {"pulseInTheMiddle", {0, 0, 0, 4000, 0, 0, 0}, {0, 0, 1000, 2000, 1000, 0, 0}},
    {"pulseInFirstColumn", {4000, 0, 0, 0}, {2667, 1000, 0, 0}},
    {"halfRoundsUp", {0, 0, 65535, 0, 0}, {0, 16384, 32768, 16384, 0}},
    {"quarterRoundsDown", {0, 65535, 0, 65534, 0}, {21845, 32768, 32767, 32767, 21845}},
    {"aboveAByte", {256, 300, 1000}, {271, 464, 767}},
    {"clampsAtTop", {65535, 65535, 65535}, {65535, 65535, 65535}},
};

// Long rows, whose samples go through the vector chunks of the fast form:
// a pattern repeated, whose every copy filters to the expected pattern.
const RowCase deepLongRowCases[] = {
    {"halfRoundsUp", {0, 0, 65535, 0, 0}, {0, 16384, 32768, 16384, 0}},
    {"stepsAboveAByte", {0, 0, 3001, 3001, 0, 0}, {0, 750, 2251, 2251, 750, 0}},
    {"clampsAtTop", {65535}, {65535}},
};

template <typename Sample>
void checkWorkedRows(const RowCase* cases, std::size_t count, int copies, InSliceForm vectors = InSliceForm::machine)
{
    for (std::size_t i = 0; i < count; ++i)
        for (bool fast : {true, false}) {
            const RowCase& c = cases[i];
            SCOPED_TRACE(std::string(c.name) + (fast ? " fast" : " reference"));
            const int period = static_cast<int>(c.row.size()), width = period * copies;
            SampleImage<Sample> in(width, 3, 1);
            for (int x = 0; x < width; ++x)
                in.at(x, 1, 0) = static_cast<Sample>(c.row[x % period]);
            Kernels<Sample> kernels = fast ? fastKernels<Sample>(1) : referenceKernels<Sample>(1);
            kernels.vectors = vectors;
            const Smoothed<Sample> out = smoothInBands(in, width, 3, 1, quarterHalfQuarter(), kernels);
            for (int x = 0; x < width; ++x)
                EXPECT_EQ(out.xStep.at(x, 1, 0), c.expected[x % period]) << "x " << x;
        }
}

TEST(FilterKernels, XStepWorkedRows)
{
    checkWorkedRows<std::uint8_t>(rowCases, std::size(rowCases), 1);
    checkWorkedRows<std::uint16_t>(deepRowCases, std::size(deepRowCases), 1);
    checkWorkedRows<std::uint16_t>(deepLongRowCases, std::size(deepLongRowCases), 60);
}

TEST(FilterKernels, YStepFiltersRoundedXStepSamples)
{
    // A single 1: the x step leaves 0.25 -> 0, 0.5 -> 1, 0.25 -> 0, so the y
    // step sees one 1 again and the centre stays 1. A two-dimensional sum
    // without the intermediate rounding would give 0.25 -> 0 there.
    for (int channels : {1, 3})
        for (Form form : allForms) {
            Image in(5, 5, channels);
            for (int s = 0; s < channels; ++s)
                in.at(2, 2, s) = 1;
            const Smoothed out = smoothInBands(in, 5, 5, 1, quarterHalfQuarter(), kernelsOf(form, channels));
            EXPECT_EQ(firstDifference(out.result, in), "") << channels << " " << formName(form);
        }
}

TEST(FilterKernels, FastFormFollowsReferenceWithNegativeWeights)
{
    // The fast row code is only valid for non-negative weights; other
    // weights must still give the reference bytes.
    // At 16 bits the results overshoot both ends of the range too.
    GaussianKernel kernel;
    kernel.radius = 2;
    kernel.weights = {-0.2f, 0.1f, 1.4f, 0.1f, -0.2f};
    for (int channels : {1, 3}) {
        const Image in = randomImage(53, 41, channels, 99);
        const Smoothed plain = smoothInBands(in, 20, 16, 2, kernel, referenceKernels(channels));
        EXPECT_EQ(firstDifference(plain.result, directSmooth(in, kernel).result), "") << channels;
        const DeepImage deepIn = randomImage<std::uint16_t>(53, 41, channels, 99);
        const Smoothed<std::uint16_t> deepPlain =
            smoothInBands(deepIn, 20, 16, 2, kernel, referenceKernels<std::uint16_t>(channels));
        EXPECT_EQ(firstDifference(deepPlain.result, directSmooth(deepIn, kernel).result), "") << channels;
        for (Form form : {Form::fast, Form::bothSteps}) {
            const Smoothed fast = smoothInBands(in, 20, 16, 2, kernel, kernelsOf(form, channels));
            EXPECT_EQ(firstDifference(fast.result, plain.result), "") << channels << " " << formName(form);
            const Smoothed<std::uint16_t> deepFast =
                smoothInBands(deepIn, 20, 16, 2, kernel, kernelsOf<std::uint16_t>(form, channels));
            EXPECT_EQ(firstDifference(deepFast.result, deepPlain.result), "") << channels << " " << formName(form);
        }
    }
}

// Both steps at once, after an x step of a wider slice in the same scratch:
// every call finds the scratch's float rows grown since the band column's
// previous tile row, so rows kept for the band column must not be taken
// again.
void bothStepsAfterWiderRows(int yLo, int yHi, const BandGeometry& geometry, std::uint8_t* const* xyBlocks,
                             std::uint8_t* const* xBlocks, std::uint8_t* const* const inputColumns[3],
                             InSliceScratch& scratch)
{
    static int width = 1000;
    width += 500;
    const GaussianKernel kernel = gaussianKernel(1.0f);
    std::vector<std::vector<std::uint8_t>> blocks(12,
                                                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 2, 7));
    std::vector<std::uint8_t*> columns[3], wideXBlocks;
    for (int c = 0; c < 3; ++c)
        for (int e = 0; e < 3; ++e)
            columns[c].push_back(blocks[c * 3 + e].data());
    for (int e = 0; e < 3; ++e)
        wideXBlocks.push_back(blocks[9 + e].data());
    std::uint8_t* const* const wideInputs[3] = {columns[0].data(), columns[1].data(), columns[2].data()};
    BandGeometry wide;
    wide.blockWidth = wide.sliceWidth = width;
    wide.blockHeight = wide.sliceHeight = 2;
    wide.weights = kernel.weights.data();
    wide.radius = kernel.radius;
    filterXGray(0, 1, wide, wideXBlocks.data(), wideInputs, scratch);
    filterXYGray(yLo, yHi, geometry, xyBlocks, xBlocks, inputColumns, scratch);
}

TEST(FilterKernels, BothStepsRefillRowsKeptBeforeTheirThreadsRowsGrew)
{
    const Image in = randomImage(90, 70, 1, 5);
    const GaussianKernel kernel = gaussianKernel(2.0f);
    const Smoothed expected = directSmooth(in, kernel);
    const Smoothed actual = smoothInBands(in, 45, 20, 3, kernel, Kernels<>{nullptr, nullptr, bothStepsAfterWiderRows});
    EXPECT_EQ(firstDifference(actual.result, expected.result), "");
}

// ---- Every vector form the machine has -----------------------------------
//
// The fast loops in each vector form (portable, AVX2, AVX-512), named by the
// scratches they get, against the direct sum and the plain forms. A form the
// machine or the build lacks is skipped, saying so.
class InSliceVectorForm : public ::testing::TestWithParam<InSliceForm> {
protected:
    void SetUp() override
    {
        if (!inSliceFormAvailable(GetParam()))
            GTEST_SKIP() << "no " << inSliceFormName(GetParam())
                         << " in-slice form here (the machine, the build or TILESMOOTH_NO_AVX512 rule it out)";
    }
};

// The fast steps (Form::fast, one after the other, or Form::bothSteps) in
// one vector form.
template <typename Sample>
Kernels<Sample> inVectorForm(Form form, int channels, InSliceForm vectors)
{
    Kernels<Sample> kernels = form == Form::fast ? fastKernels<Sample>(channels) : bothStepsKernels<Sample>(channels);
    kernels.vectors = vectors;
    return kernels;
}

template <typename Sample>
void checkVectorFormAgainstDirectSum(InSliceForm vectors)
{
    unsigned seed = 1;
    for (const SliceCase& c : sliceCases) {
        const int top = sizeof(Sample) > 1 && c.specimen ? 4095 : largest(Sample());
        const SampleImage<Sample> in = c.specimen ? specimenImage<Sample>(c.width, c.height, c.channels, seed++, top)
                                                  : randomImage<Sample>(c.width, c.height, c.channels, seed++, top);
        const GaussianKernel kernel = gaussianKernel(c.sigma);
        const Smoothed<Sample> expected = directSmooth(in, kernel);
        for (int threads : {1, 3})
            for (Form form : {Form::fast, Form::bothSteps}) {
                SCOPED_TRACE(std::string(c.name) + " " + formName(form) + " threads " + std::to_string(threads));
                const Kernels<Sample> kernels = inVectorForm<Sample>(form, c.channels, vectors);
                const Smoothed<Sample> actual = smoothInBands(in, c.bW, c.bH, c.bandRows, kernel, kernels, threads);
                if (!kernels.xy) {
                    EXPECT_EQ(firstDifference(actual.xStep, expected.xStep), "") << "x step";
                }
                EXPECT_EQ(firstDifference(actual.result, expected.result), "") << "y step";
            }
    }
}

TEST_P(InSliceVectorForm, BandsMatchDirectSliceSum)
{
    checkVectorFormAgainstDirectSum<std::uint8_t>(GetParam());
    checkVectorFormAgainstDirectSum<std::uint16_t>(GetParam());
}

TEST_P(InSliceVectorForm, ConstantSlicesAndWorkedRows)
{
    checkConstantSlice<std::uint8_t>(77, 10, 41, 9, GetParam());
    checkConstantSlice<std::uint16_t>(65535, 21845, 150, 70, GetParam());
    checkWorkedRows<std::uint8_t>(rowCases, std::size(rowCases), 1, GetParam());
    checkWorkedRows<std::uint16_t>(deepRowCases, std::size(deepRowCases), 1, GetParam());
    checkWorkedRows<std::uint16_t>(deepLongRowCases, std::size(deepLongRowCases), 60, GetParam());
}

// Float samples of both signs, with fractions; the black of a specimen is
// +0 with some -0 in it, which goes the arithmetic way.
SampleImage<float> floatImage(int w, int h, int c, unsigned seed, bool specimen)
{
    const SampleImage<std::uint16_t> pattern =
        specimen ? specimenImage<std::uint16_t>(w, h, c, seed, 4095) : randomImage<std::uint16_t>(w, h, c, seed, 4095);
    SampleImage<float> image(w, h, c);
    std::mt19937 random(seed + 2);
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        const int value = pattern.samples[i];
        image.samples[i] = value != 0 ? static_cast<float>(value - 2048) / 16.0f : random() % 7 == 0 ? -0.0f : 0.0f;
    }
    return image;
}

template <typename Sample>
SampleImage<Sample> imageForWidths(int w, int h, int c, unsigned seed, bool specimen)
{
    if constexpr (std::is_same_v<Sample, float>)
        return floatImage(w, h, c, seed, specimen);
    else
        return specimen ? specimenImage<Sample>(w, h, c, seed) : randomImage<Sample>(w, h, c, seed);
}

GaussianKernel kernelOfWeights(std::vector<float> weights)
{
    GaussianKernel kernel;
    kernel.radius = static_cast<int>(weights.size()) / 2;
    kernel.weights = std::move(weights);
    return kernel;
}

// Kernels of non-negative weights: Gaussians, weights of either zero sign,
// weights so large that 16-bit products go beyond the floats (the infinite
// ratio becomes 0 as in the plain forms, in the samples and in the float rows
// of both steps at once alike), and weights whose taps inside the slice weigh
// nothing for the first pixels and rows (0 / 0, which the fast forms leave to
// the plain ones: for float samples a chunk of zeros there is NaN, not 0).
struct WeightsCase {
    const char* name;
    GaussianKernel kernel;
};

const WeightsCase weightsCases[] = {
    {"sigma1", gaussianKernel(1.0f)},
    {"sigma2", gaussianKernel(2.0f)},
    {"signedZeroWeights", kernelOfWeights({0.0f, -0.0f, 0.25f, 0.5f, 0.25f, -0.0f, 0.0f})},
    {"productsBeyondFloats", kernelOfWeights({1e35f, 2e35f, 1e35f})},
    {"nothingInsideAtTheLeft", kernelOfWeights({0.5f, 0.5f, 0.0f, 0.0f, 0.0f})},
};

// Rows of samples around multiples of the vectors (8 and 16 floats) and of
// the chunk (64 samples), so that each form's last vectors, the chunk that
// ends at a row's last sample and the samples one at a time all run: a slice
// three tile columns wide, the middle column with every tap inside the slice
// (one weight sum for all its pixels), the outer ones with the border pixels,
// the last column 2 pixels narrower.
template <typename Sample>
void checkRowsAroundVectorWidths(InSliceForm vectors)
{
    unsigned seed = 100;
    for (int channels : {1, 3})
        for (int bW : {7, 8, 9, 15, 16, 17, 21, 22, 23, 31, 32, 33, 43, 63, 64, 65, 127, 128, 129})
            for (bool specimen : {false, true})
                for (const WeightsCase& weights : weightsCases) {
                    const int width = 3 * bW - 2;
                    if (weights.kernel.radius > bW - 2)
                        continue;
                    const SampleImage<Sample> in = imageForWidths<Sample>(width, 21, channels, seed++, specimen);
                    const Smoothed<Sample> expected =
                        smoothInBands(in, bW, 8, 2, weights.kernel, referenceKernels<Sample>(channels));
                    for (Form form : {Form::fast, Form::bothSteps}) {
                        SCOPED_TRACE(std::to_string(channels) + " channels, blocks " + std::to_string(bW) +
                                     (specimen ? " wide, specimen, " : " wide, noise, ") + weights.name + ", " +
                                     formName(form));
                        const Smoothed<Sample> actual =
                            smoothInBands(in, bW, 8, 2, weights.kernel, inVectorForm<Sample>(form, channels, vectors));
                        if (form == Form::fast) {
                            EXPECT_EQ(firstDifference(actual.xStep, expected.xStep), "") << "x step";
                        }
                        EXPECT_EQ(firstDifference(actual.result, expected.result), "") << "y step";
                    }
                }
}

TEST_P(InSliceVectorForm, RowsAroundVectorAndChunkWidthsMatchPlainForms)
{
    checkRowsAroundVectorWidths<std::uint8_t>(GetParam());
    checkRowsAroundVectorWidths<std::uint16_t>(GetParam());
    checkRowsAroundVectorWidths<float>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Forms, InSliceVectorForm,
                         ::testing::Values(InSliceForm::portable, InSliceForm::avx2, InSliceForm::avx512),
                         [](const ::testing::TestParamInfo<InSliceForm>& form) {
                             switch (form.param) {
                             case InSliceForm::portable: return std::string("portable");
                             case InSliceForm::avx2: return std::string("avx2");
                             case InSliceForm::avx512: return std::string("avx512");
                             case InSliceForm::machine: break;
                             }
                             return std::string("machine");
                         });

}  // namespace
