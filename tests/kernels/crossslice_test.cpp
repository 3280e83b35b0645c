// The cross-slice averaging kernels on one pixel of a small block, window by
// window, in the calling order of the cross-slice pass; black exclusion,
// rejection, rounding, at 8 and 16 bits and in floats; the same bytes from
// calls that run side by side on several threads, and from every form of
// the window this machine has (chunks, AVX2, AVX-512), over runs of pixels
// around the vector and chunk widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "kernels/reference/crossslice_reference.h"
#include "support/testsupport.h"

// A form by name in the tests' output.
void PrintTo(WindowForm form, std::ostream* stream);

namespace {

// The rules of a window with rejection at `zReject` (none for 0).
WindowRules rulesOf(float zReject, bool noBlack) { return WindowRules{noBlack, zReject > 0, zReject}; }

const char* nameOf(WindowForm form)
{
    return form == WindowForm::chunks ? "chunks" : form == WindowForm::avx2 ? "avx2" : "avx512";
}

// The tests of the fused window run once per form; a form this build or
// machine lacks is skipped, saying so.
class AverageKernelForms : public ::testing::TestWithParam<WindowForm> {
protected:
    void SetUp() override
    {
        if (!machineHasWindowForm(GetParam()))
            GTEST_SKIP() << "this build or machine has no " << nameOf(GetParam())
                         << " form of the window (or TILESMOOTH_NO_AVX512 is set)";
    }
};

// The fused window in `form` into a new output.
template <typename Sample>
std::vector<Sample> averageWindowIn(WindowForm form, int bW, int bH, int channels,
                                    const std::vector<std::vector<Sample>>& slices, const std::vector<float>& weights,
                                    std::size_t centre, const WindowRules& rules)
{
    std::vector<const Sample*> blocks;
    for (const auto& slice : slices)
        blocks.push_back(slice.data());
    std::vector<Sample> output(static_cast<std::size_t>(bW) * bH * channels, Sample(0x55));
    (channels == 1 ? averageWindowInForm<1, Sample> : averageWindowInForm<3, Sample>)(
        form, bW, bH, blocks.data(), weights.data(), static_cast<int>(blocks.size()), static_cast<int>(centre),
        rules, output.data());
    return output;
}

// One output slice through the separate steps, as the cross-slice pass
// computes it: the slice blocks of the window in ascending order, their
// weights, the centre's index among them.
template <typename Sample>
std::vector<Sample> averageWindow(int bW, int bH, int channels, const std::vector<std::vector<Sample>>& slices,
                                  const std::vector<float>& weights, std::size_t centre, const WindowRules& rules)
{
    reference::AverageBuffers buffers;
    EXPECT_TRUE(reference::allocateAverageBuffers(buffers, bW, bH, channels));
    std::vector<const Sample*> blocks;
    for (const auto& slice : slices)
        blocks.push_back(slice.data());
    std::vector<Sample> output(static_cast<std::size_t>(bW) * bH * channels, 0xAA);
    (channels == 1 ? reference::averageWindowInSteps<1, Sample> : reference::averageWindowInSteps<3, Sample>)(
        bW, bH, buffers, blocks.data(), weights.data(), static_cast<int>(blocks.size()), static_cast<int>(centre),
        rules, output.data());
    return output;
}

// `average` called by `threads` threads at once, each into an output of its
// own; the outputs in thread order.
template <typename Average>
auto averageOnThreads(int threads, Average average)
{
    std::vector<decltype(average())> outputs(static_cast<std::size_t>(threads));
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int thread = 0; thread < threads; ++thread)
        outputs[static_cast<std::size_t>(thread)] = average();
    return outputs;
}

struct PixelCase {
    const char* name;
    std::vector<std::vector<int>> window;  // one pixel (1 or 3 samples) per slice
    std::vector<float> weights;
    std::size_t centre;
    float zReject;  // 0: plain average
    bool noBlack;
    std::vector<int> expected;
};

const PixelCase grayCases[] = {
    {"plainAverage", {{10}, {20}, {30}}, {0.25f, 0.5f, 0.25f}, 1, 0, false, {20}},
    {"clippedWindowRenormalised", {{100}, {0}}, {0.5f, 0.25f}, 0, 0, false, {67}},
    {"halfRoundsUp", {{127}, {128}}, {0.5f, 0.5f}, 0, 0, false, {128}},
    {"averageAbove254.5Is255", {{255}, {254}}, {0.5f, 0.5f}, 0, 0, false, {255}},
    {"zeroWeightSumIsBlack", {{100}, {200}}, {0.0f, 0.0f}, 0, 0, false, {0}},
    {"zeroWeightSumIsBlackWithRejection", {{100}, {200}}, {0.0f, 0.0f}, 0, 1.0f, false, {0}},
    {"outlierNeighbourRejected", {{10}, {12}, {11}, {200}, {10}}, {1, 1, 1, 1, 1}, 2, 1.0f, false, {11}},
    {"outlierNeighbourKeptInPlainAverage", {{10}, {12}, {11}, {200}, {10}}, {1, 1, 1, 1, 1}, 2, 0, false, {49}},
    {"outlierCentrePassedThrough", {{10}, {10}, {200}, {10}, {10}}, {1, 1, 1, 1, 1}, 2, 1.0f, false, {200}},
    {"equalSamplesKept", {{77}, {77}, {77}, {77}, {77}}, {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}, 2, 2.0f, false, {77}},
    {"noBlackDropsBlackWeights", {{0}, {50}, {0}}, {0.25f, 0.5f, 0.25f}, 1, 0, true, {50}},
    {"blackCountsWithoutNoBlack", {{0}, {50}, {0}}, {0.25f, 0.5f, 0.25f}, 1, 0, false, {25}},
    {"noBlackKeepsBlackCentreBlack", {{200}, {0}, {200}}, {0.25f, 0.5f, 0.25f}, 1, 0, true, {0}},
    {"noBlackKeepsBlackCentreBlackWithRejection", {{200}, {0}, {200}}, {0.25f, 0.5f, 0.25f}, 1, 3.0f, true, {0}},
    // Black samples stay out of the mean (40) and the variance, but lie
    // within the threshold and count in the second sum: 120 / 5.
    {"noBlackThenBlackAcceptedInRejection", {{0}, {20}, {40}, {60}, {0}}, {1, 1, 1, 1, 1}, 2, 3.0f, true, {24}},
};

// Joint colour statistics, weights 1: the channel means are 106 and the total
// variance 432 (144 per channel); each off-colour sample lies at squared
// distance 648 from the mean.
const std::vector<std::vector<int>> jointWindow = {
    {100, 100, 100}, {130, 100, 100}, {100, 100, 100}, {100, 130, 100}, {100, 100, 130}};

const PixelCase colorCases[] = {
    {"plainAverage", {{10, 0, 255}, {20, 100, 255}, {30, 50, 254}}, {0.25f, 0.5f, 0.25f}, 1, 0, false,
     {20, 63, 255}},
    {"jointThresholdRejects", jointWindow, {1, 1, 1, 1, 1}, 2, 1.0f, false, {100, 100, 100}},
    // zr 1.5: threshold 972 > 648 keeps them all; channel by channel (324)
    // each off-colour sample would have been rejected.
    {"jointThresholdAccepts", jointWindow, {1, 1, 1, 1, 1}, 2, 1.5f, false, {106, 106, 106}},
    {"outlierCentrePassedThrough", {{10, 10, 10}, {10, 10, 10}, {200, 5, 90}, {10, 10, 10}}, {1, 1, 1, 1}, 2,
     1.0f, false, {200, 5, 90}},
    {"equalSamplesKept", {{3, 200, 77}, {3, 200, 77}, {3, 200, 77}}, {0.2f, 0.6f, 0.2f}, 1, 2.0f, false,
     {3, 200, 77}},
    {"partlyZeroPixelIsNotBlack", {{0, 0, 5}, {0, 10, 0}}, {1, 1}, 0, 0, true, {0, 5, 3}},
    {"noBlackDropsBlackWeights", {{0, 0, 0}, {50, 60, 70}}, {1, 1}, 1, 0, true, {50, 60, 70}},
    {"noBlackKeepsBlackCentreBlack", {{9, 9, 9}, {0, 0, 0}}, {1, 1}, 1, 0, true, {0, 0, 0}},
    {"halfRoundsUp", {{127, 0, 1}, {128, 1, 2}}, {0.5f, 0.5f}, 0, 0, false, {128, 1, 2}},
    {"zeroWeightSumIsBlack", {{100, 1, 1}}, {0.0f}, 0, 0, false, {0, 0, 0}},
};

// At 16 bits: the same rules over the wider range.
const PixelCase deepGrayCases[] = {
    {"plainAverage", {{1000}, {2000}, {3000}}, {0.25f, 0.5f, 0.25f}, 1, 0, false, {2000}},
    {"aboveAByte", {{256}, {300}, {1000}}, {0.25f, 0.5f, 0.25f}, 1, 0, false, {464}},
    {"halfRoundsUp", {{32767}, {32768}}, {0.5f, 0.5f}, 0, 0, false, {32768}},
    {"averageAbove65534.5Is65535", {{65535}, {65534}}, {0.5f, 0.5f}, 0, 0, false, {65535}},
    {"zeroWeightSumIsBlack", {{1000}, {60000}}, {0.0f, 0.0f}, 0, 1.0f, false, {0}},
    {"outlierNeighbourRejected", {{1000}, {1200}, {1100}, {20000}, {1000}}, {1, 1, 1, 1, 1}, 2, 1.0f, false, {1075}},
    {"outlierCentrePassedThrough", {{1000}, {1000}, {50000}, {1000}, {1000}}, {1, 1, 1, 1, 1}, 2, 1.0f, false,
     {50000}},
    {"noBlackDropsBlackWeights", {{0}, {5000}, {0}}, {0.25f, 0.5f, 0.25f}, 1, 0, true, {5000}},
    {"noBlackKeepsBlackCentreBlack", {{60000}, {0}, {60000}}, {0.25f, 0.5f, 0.25f}, 1, 3.0f, true, {0}},
};

const PixelCase deepColorCases[] = {
    {"plainAverage", {{1000, 0, 65535}, {2000, 10000, 65535}, {3000, 5000, 65534}}, {0.25f, 0.5f, 0.25f}, 1, 0,
     false, {2000, 6250, 65535}},
    // The joint window above, a hundred times brighter.
    {"jointThresholdRejects",
     {{10000, 10000, 10000}, {13000, 10000, 10000}, {10000, 10000, 10000}, {10000, 13000, 10000},
      {10000, 10000, 13000}},
     {1, 1, 1, 1, 1}, 2, 1.0f, false, {10000, 10000, 10000}},
    {"outlierCentrePassedThrough", {{1000, 1000, 1000}, {1000, 1000, 1000}, {60000, 500, 9000}, {1000, 1000, 1000}},
     {1, 1, 1, 1}, 2, 1.0f, false, {60000, 500, 9000}},
    {"halfRoundsUp", {{32767, 0, 1}, {32768, 1, 2}}, {0.5f, 0.5f}, 0, 0, false, {32768, 1, 2}},
    {"partlyZeroPixelIsNotBlack", {{0, 0, 5000}, {0, 10000, 0}}, {1, 1}, 0, 0, true, {0, 5000, 2500}},
    {"noBlackKeepsBlackCentreBlack", {{9, 9, 9}, {0, 0, 0}}, {1, 1}, 1, 0, true, {0, 0, 0}},
};

// Each case through the separate steps and through the fused window. The
// case pixel sits at (1, 1) of a 3 x 2 block whose other pixels hold noise,
// so a kernel that mixes pixels or channels up shows.
template <typename Sample>
void checkPixelCases(WindowForm form, int channels, const PixelCase* cases, std::size_t count)
{
    const int bW = 3, bH = 2;
    const std::size_t pixel = 4;
    std::mt19937 noise(7);
    for (std::size_t i = 0; i < count; ++i) {
        const PixelCase& c = cases[i];
        SCOPED_TRACE(std::string(channels == 1 ? "gray " : "color ") + std::to_string(8 * sizeof(Sample)) +
                     "-bit " + c.name);
        std::vector<std::vector<Sample>> slices;
        std::vector<const Sample*> blocks;
        for (const std::vector<int>& samples : c.window) {
            std::vector<Sample> block(static_cast<std::size_t>(bW) * bH * channels);
            for (Sample& sample : block)
                sample = static_cast<Sample>(noise());
            for (int s = 0; s < channels; ++s)
                block[pixel * channels + s] = static_cast<Sample>(samples[s]);
            slices.push_back(block);
        }
        for (const auto& slice : slices)
            blocks.push_back(slice.data());
        const WindowRules rules = rulesOf(c.zReject, c.noBlack);
        const std::vector<Sample> output = averageWindow(bW, bH, channels, slices, c.weights, c.centre, rules);
        std::vector<Sample> fused(output.size());
        (channels == 1 ? averageWindowInForm<1, Sample> : averageWindowInForm<3, Sample>)(
            form, bW, bH, blocks.data(), c.weights.data(), static_cast<int>(blocks.size()),
            static_cast<int>(c.centre), rules, fused.data());
        for (int s = 0; s < channels; ++s) {
            EXPECT_EQ(output[pixel * channels + s], c.expected[s]) << "channel " << s;
            EXPECT_EQ(fused[pixel * channels + s], c.expected[s]) << "fused, channel " << s;
        }
    }
}

TEST_P(AverageKernelForms, PixelCases)
{
    checkPixelCases<std::uint8_t>(GetParam(), 1, grayCases, std::size(grayCases));
    checkPixelCases<std::uint8_t>(GetParam(), 3, colorCases, std::size(colorCases));
    checkPixelCases<std::uint16_t>(GetParam(), 1, deepGrayCases, std::size(deepGrayCases));
    checkPixelCases<std::uint16_t>(GetParam(), 3, deepColorCases, std::size(deepColorCases));
}

TEST(AverageKernels, SameBytesForEveryThreadCount)
{
    const int bW = 37, bH = 23, slicesInWindow = 7;
    const GaussianKernel kernel = gaussianKernel(1.0f);
    for (int channels : {1, 3})
        for (bool rejection : {false, true})
            for (bool noBlack : {false, true}) {
                SCOPED_TRACE(std::to_string(channels) + (rejection ? " rejection" : " plain") +
                             (noBlack ? " noBlack" : ""));
                std::mt19937 random(channels * 10 + rejection * 2 + noBlack);
                std::vector<std::vector<std::uint8_t>> slices(
                    slicesInWindow, std::vector<std::uint8_t>(static_cast<std::size_t>(bW) * bH * channels));
                for (auto& slice : slices)
                    for (std::size_t p = 0; p < slice.size(); p += channels) {
                        // A quarter of the pixels black, the rest spread or near-equal.
                        const unsigned pick = random() % 4;
                        for (int s = 0; s < channels; ++s)
                            slice[p + s] = pick == 0 ? 0
                                           : pick == 1 ? static_cast<std::uint8_t>(100 + random() % 3)
                                                       : static_cast<std::uint8_t>(random() & 0xFF);
                    }
                const WindowRules rules{noBlack, rejection, 1.5f};
                std::vector<std::vector<std::uint8_t>> outputs;
                for (int threads : {1, 2, 3, 8}) {
                    const std::vector<std::vector<std::uint8_t>> side = averageOnThreads(
                        threads, [&] { return averageWindow(bW, bH, channels, slices, kernel.weights, 3, rules); });
                    outputs.insert(outputs.end(), side.begin(), side.end());
                }
                for (std::size_t i = 1; i < outputs.size(); ++i)
                    EXPECT_EQ(outputs[i], outputs[0]) << "call " << i;
            }
}

// A sample of the kinds the fused window test mixes: black, near-equal,
// partly zero, extreme and spread. At 16 bits the near-equal ones lie above
// a byte's range.
template <typename Sample>
Sample mixedSample(unsigned pick, int channel, std::mt19937& random)
{
    const int top = sizeof(Sample) == 1 ? 255 : 65535;
    const int nearEqual = sizeof(Sample) == 1 ? 100 : 30000;
    return pick == 0   ? 0
           : pick == 1 ? static_cast<Sample>(nearEqual + random() % 3)
           : pick == 2 ? static_cast<Sample>(channel == 0 ? 0 : 9)
           : pick == 3 ? static_cast<Sample>(random() % 2 * top)
                       : static_cast<Sample>(random() % (static_cast<unsigned>(top) + 1));
}

// The fused window against the separate kernels, sample for sample: plain
// and rejection, with and without black exclusion, gray and colour, whole
// and clipped windows, block sizes that leave partial chunks, calls side by
// side on several threads.
template <typename Sample>
void checkFusedAgainstSeparate(WindowForm form)
{
    struct Shape {
        int bW, bH;
    };
    const Shape shapes[] = {{37, 23}, {16, 16}, {1, 1}, {300, 3}};
    struct Window {
        int count, centre;
        float sigma;
    };
    // Whole window of radius 3, windows clipped at the first and last
    // slices, a single slice, and the not-a-number weight of sigma 0.
    const Window windows[] = {{7, 3, 1.0f}, {4, 0, 1.0f}, {5, 4, 1.0f}, {1, 0, 1.0f}, {3, 1, 0.3f}, {1, 0, 0.0f}};
    for (int channels : {1, 3})
        for (const Shape& shape : shapes)
            for (const Window& window : windows)
                for (bool rejection : {false, true})
                    for (bool noBlack : {false, true})
                        for (int threads : {1, 3, 8})
                            for (bool background : {false, true}) {
                                SCOPED_TRACE(std::to_string(channels) + " channels " + std::to_string(shape.bW) + "x" +
                                             std::to_string(shape.bH) + " count " + std::to_string(window.count) +
                                             " centre " + std::to_string(window.centre) +
                                             (rejection ? " rejection" : " plain") + (noBlack ? " noBlack" : "") +
                                             " threads " + std::to_string(threads) + (background ? " background" : ""));
                                std::mt19937 random(channels * 1000 + shape.bW * 10 + window.count + rejection * 2 +
                                                    noBlack);
                                const std::size_t samples = static_cast<std::size_t>(shape.bW) * shape.bH * channels;
                                std::vector<std::vector<Sample>> slices(window.count, std::vector<Sample>(samples));
                                for (auto& slice : slices)
                                    for (std::size_t p = 0; p < slice.size(); p += channels) {
                                        const unsigned pick = random() % 6;
                                        for (int s = 0; s < channels; ++s)
                                            slice[p + s] = mixedSample<Sample>(pick, s, random);
                                    }
                                if (background) {
                                    // Runs of 74 pixels black in every slice, between runs of 37 that are not;
                                    // one stray sample lies in the black of one slice other than the centre.
                                    for (auto& slice : slices)
                                        for (std::size_t p = 0; p < slice.size(); ++p)
                                            if (p / channels / 37 % 3 != 0)
                                                slice[p] = 0;
                                    const int strayIn = (window.centre + 1) % window.count;
                                    if (strayIn != window.centre && samples > 101 * std::size_t(channels))
                                        slices[strayIn][100 * std::size_t(channels) + channels - 1] = 7;
                                }
                                const GaussianKernel kernel = gaussianKernel(window.sigma);
                                std::vector<float> weights;
                                for (int i = 0; i < window.count; ++i)
                                    weights.push_back(
                                        kernel.weights[static_cast<std::size_t>(i) % kernel.weights.size()]);
                                std::vector<const Sample*> blocks;
                                for (const auto& slice : slices)
                                    blocks.push_back(slice.data());

                                const WindowRules rules{noBlack, rejection, 1.2f};
                                const std::vector<Sample> separate = averageWindow(
                                    shape.bW, shape.bH, channels, slices, weights, window.centre, rules);
                                const auto fusedWindow = [&] {
                                    std::vector<Sample> fused(samples, 0x55);
                                    (channels == 1 ? averageWindowInForm<1, Sample> : averageWindowInForm<3, Sample>)(
                                        form, shape.bW, shape.bH, blocks.data(), weights.data(), window.count,
                                        window.centre, rules, fused.data());
                                    return fused;
                                };
                                for (const std::vector<Sample>& fused : averageOnThreads(threads, fusedWindow))
                                    ASSERT_EQ(firstSampleDifference(fused, separate), "");
                            }
}

TEST_P(AverageKernelForms, FusedWindowMatchesTheSeparateKernels)
{
    checkFusedAgainstSeparate<std::uint8_t>(GetParam());
}

TEST_P(AverageKernelForms, DeepFusedWindowMatchesTheSeparateKernels)
{
    checkFusedAgainstSeparate<std::uint16_t>(GetParam());
}

// Float samples have no reference in steps: one pixel at a time, the
// calling sequence written out directly, every sum in the order of the
// window's steps (new term plus old value, slices ascending).
std::vector<float> averageFloatsDirectly(int pixels, int channels, const std::vector<std::vector<float>>& slices,
                                         const std::vector<float>& weights, std::size_t centre,
                                         const WindowRules& rules)
{
    std::vector<float> output(static_cast<std::size_t>(pixels) * channels);
    for (int p = 0; p < pixels; ++p) {
        const auto sample = [&](std::size_t slice, int s) { return slices[slice][std::size_t(p) * channels + s]; };
        const auto black = [&](std::size_t slice) {
            bool all = true;
            for (int s = 0; s < channels; ++s)
                all = all && sample(slice, s) == 0.0f;
            return all;
        };
        const auto distance = [&](std::size_t slice, const float* mean) {
            float square = 0.0f;
            for (int s = 0; s < channels; ++s) {
                const float d = sample(slice, s) - mean[s];
                square = s == 0 ? d * d : square + d * d;
            }
            return square;
        };
        float sum[3] = {}, result[3] = {}, weightSum = 0.0f, squareSum = 0.0f;
        for (std::size_t slice = 0; slice < slices.size(); ++slice) {
            float square = 0.0f;
            for (int s = 0; s < channels; ++s) {
                sum[s] = sample(slice, s) * weights[slice] + sum[s];
                square = s == 0 ? sample(slice, s) * sample(slice, s) : square + sample(slice, s) * sample(slice, s);
            }
            squareSum = square * weights[slice] + squareSum;
            if (!(rules.noBlack && black(slice)))
                weightSum = weights[slice] + weightSum;
        }
        if (rules.reject) {
            float squareOfMean = 0.0f;
            for (int s = 0; s < channels; ++s) {
                sum[s] = weightSum != 0.0f ? sum[s] / weightSum : 0.0f;
                squareOfMean = s == 0 ? sum[s] * sum[s] : squareOfMean + sum[s] * sum[s];
            }
            const float meanSquare = weightSum != 0.0f ? squareSum / weightSum : 0.0f;
            float threshold = (rules.zReject * rules.zReject) * (meanSquare - squareOfMean);
            if (distance(centre, sum) > threshold) {
                for (int s = 0; s < channels; ++s)
                    sum[s] = sample(centre, s);
                threshold = 0.0f;
            }
            weightSum = 0.0f;
            for (std::size_t slice = 0; slice < slices.size(); ++slice)
                if (distance(slice, sum) <= threshold) {
                    weightSum = weights[slice] + weightSum;
                    for (int s = 0; s < channels; ++s)
                        result[s] = sample(slice, s) * weights[slice] + result[s];
                }
        } else {
            for (int s = 0; s < channels; ++s)
                result[s] = sum[s];
        }
        const bool blackOutput = (rules.noBlack && black(centre)) || weightSum == 0.0f;
        for (int s = 0; s < channels; ++s)
            output[std::size_t(p) * channels + s] = blackOutput ? 0.0f : result[s] / weightSum;
    }
    return output;
}

// The first sample where two float outputs differ in their bits, or "".
std::string firstFloatDifference(const std::vector<float>& actual, const std::vector<float>& expected)
{
    if (actual.size() != expected.size())
        return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0)
            return "sample " + std::to_string(i) + ": " + std::to_string(actual[i]) + " instead of " +
                   std::to_string(expected[i]);
    return "";
}

// Runs of pixels around the widths of the forms: the AVX-512 groups take 32,
// 64 or 128 pixels at once (colour plain averages as gray samples, three a
// pixel), the AVX2 ones 8 to 64, the chunks 256; whatever a wider form leaves
// over goes through a narrower one. Every rule, gray and colour, 8 and
// 16 bits and floats, Gaussian weights and weights with negative ones
// (which the register forms take as they are), samples of mixed kinds or
// long black runs (background, skipped whole where every slice is black)
// with a stray sample in one of them.
template <typename Sample>
void checkRunsOfPixels(WindowForm form)
{
    const int runs[] = {1,   7,   8,   9,   15,  16,  17,  31,  32,  33,  47,  48,  49,  63,  64,
                        65,  95,  96,  97,  127, 128, 129, 255, 256, 257, 383, 384, 385, 511, 513};
    const std::vector<float> gaussian = gaussianKernel(1.0f).weights;
    const std::vector<float> negative = {0.125f, -0.0625f, 0.3f, 0.5f, 0.3f, -0.0625f, 0.2f};
    const std::size_t centre = 3;
    for (int channels : {1, 3})
        for (int pixels : runs)
            for (bool rejection : {false, true})
                for (bool noBlack : {false, true})
                    for (bool negativeWeights : {false, true})
                        for (bool background : {false, true}) {
                            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(pixels) +
                                         " pixels" + (rejection ? ", rejection" : "") + (noBlack ? ", noBlack" : "") +
                                         (negativeWeights ? ", negative weights" : "") +
                                         (background ? ", background" : ""));
                            const std::vector<float>& weights = negativeWeights ? negative : gaussian;
                            std::mt19937 random(static_cast<unsigned>(pixels * 16 + channels * 8 + rejection * 4 +
                                                                      noBlack * 2 + background));
                            const std::size_t samples = static_cast<std::size_t>(pixels) * channels;
                            std::vector<std::vector<Sample>> slices(weights.size(), std::vector<Sample>(samples));
                            for (auto& slice : slices)
                                for (std::size_t p = 0; p < samples; p += channels) {
                                    const unsigned pick = random() % 6;
                                    const bool backgroundPixel = background && p / channels / 300 % 2 == 0;
                                    for (int s = 0; s < channels; ++s) {
                                        if (backgroundPixel)
                                            slice[p + s] = Sample(0);
                                        else if constexpr (std::is_same_v<Sample, float>)
                                            slice[p + s] = mixedSample<std::uint16_t>(pick, s, random) / 256.0f;
                                        else
                                            slice[p + s] = mixedSample<Sample>(pick, s, random);
                                    }
                                }
                            if (background && pixels > 200)
                                slices[centre + 1][200 * std::size_t(channels) + channels - 1] = Sample(9);
                            const WindowRules rules{noBlack, rejection, 1.2f};
                            const std::vector<Sample> fused =
                                averageWindowIn(form, pixels, 1, channels, slices, weights, centre, rules);
                            if constexpr (std::is_same_v<Sample, float>)
                                ASSERT_EQ(firstFloatDifference(fused, averageFloatsDirectly(pixels, channels, slices,
                                                                                           weights, centre, rules)),
                                          "");
                            else
                                ASSERT_EQ(firstSampleDifference(fused, averageWindow(pixels, 1, channels, slices,
                                                                                     weights, centre, rules)),
                                          "");
                        }
}

TEST_P(AverageKernelForms, RunsOfPixelsAroundTheVectorAndChunkWidths)
{
    checkRunsOfPixels<std::uint8_t>(GetParam());
    checkRunsOfPixels<std::uint16_t>(GetParam());
    checkRunsOfPixels<float>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Forms, AverageKernelForms,
                         ::testing::Values(WindowForm::chunks, WindowForm::avx2, WindowForm::avx512),
                         [](const ::testing::TestParamInfo<WindowForm>& tested) { return nameOf(tested.param); });

template <typename Sample>
void checkCrop()
{
    const int bW = 5, bH = 4, cropWidth = 3, cropHeight = 2;
    for (int channels : {1, 3}) {
        std::vector<Sample> block(static_cast<std::size_t>(bW) * bH * channels);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<Sample>(i * 257);
        std::vector<Sample> cropped(static_cast<std::size_t>(cropWidth) * cropHeight * channels, 0xEE);
        (channels == 1 ? cropBlock<1, Sample> : cropBlock<3, Sample>)(bW, block.data(), cropWidth, cropHeight,
                                                                     cropped.data());
        for (int y = 0; y < cropHeight; ++y)
            for (int x = 0; x < cropWidth * channels; ++x)
                EXPECT_EQ(cropped[static_cast<std::size_t>(y) * cropWidth * channels + x],
                          block[static_cast<std::size_t>(y) * bW * channels + x])
                    << channels << " x " << x << " y " << y;
    }
}

TEST(AverageKernels, CropBlockCopiesTopLeftCorner)
{
    checkCrop<std::uint8_t>();
    checkCrop<std::uint16_t>();
}

}  // namespace

void PrintTo(WindowForm form, std::ostream* stream) { *stream << nameOf(form); }
