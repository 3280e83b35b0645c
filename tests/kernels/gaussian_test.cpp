// The Gaussian weights against known values: radius rule, values,
// symmetry, and the identity for a zero sigma.
#include <gtest/gtest.h>

#include <cmath>
#include <ios>
#include <vector>

#include "kernels/gaussian.h"

namespace {

struct KernelCase {
    const char* name;
    float sigma;
    int radius;
    // Leading weights (offset -r upwards) to six significant digits; the rest
    // follow by symmetry.
    std::vector<float> leadingWeights;
};

const KernelCase kernelCases[] = {
    {"sigma1", 1.0f, 3, {0.00443305f, 0.0540056f, 0.242036f, 0.399050f}},
    {"sigmaHalf", 0.5f, 2, {0.000263865f, 0.106451f, 0.786571f}},
    {"sigma2", 2.0f, 6, {0.00221820f}},
    {"sigma0.3", 0.3f, 1, {}},
    {"sigmaTenth", 0.1f, 1, {}},
    {"sigma0", 0.0f, 0, {1.0f}},
    {"negativeSigmaLikeZero", -2.0f, 0, {1.0f}},
};

TEST(GaussianKernel, MatchesTable)
{
    for (const KernelCase& c : kernelCases) {
        SCOPED_TRACE(c.name);
        const GaussianKernel kernel = gaussianKernel(c.sigma);
        EXPECT_EQ(kernel.radius, c.radius);
        EXPECT_EQ(gaussianRadius(c.sigma), c.radius);
        ASSERT_EQ(kernel.weights.size(), static_cast<std::size_t>(2 * c.radius + 1));
        for (std::size_t i = 0; i < c.leadingWeights.size(); ++i)
            EXPECT_NEAR(kernel.weights[i], c.leadingWeights[i], 5e-6 * c.leadingWeights[i]) << "position " << i;
        float sum = 0.0f;
        for (int i = 0; i <= 2 * c.radius; ++i) {
            EXPECT_EQ(kernel.weights[i], kernel.weights[2 * c.radius - i]) << "position " << i;
            EXPECT_LE(kernel.weights[i], kernel.weights[c.radius]);
            EXPECT_TRUE(std::isfinite(kernel.weights[i]));
            sum += kernel.weights[i];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
    }
}

TEST(GaussianKernel, CentreAndSumOfWiderKernels)
{
    const GaussianKernel two = gaussianKernel(2.0f);
    EXPECT_NEAR(two.weights[6], 0.199676f, 5e-6f * 0.199676f);
    // The centre weight before normalisation is exactly 1, so its inverse is
    // the single-precision sum of the unnormalised weights.
    const GaussianKernel one = gaussianKernel(1.0f);
    EXPECT_NEAR(1.0f / one.weights[3], 2.50595f, 5e-6f * 2.50595f);
    // A tiny sigma keeps a radius of 1 but leaves the centre weight at 1.
    const GaussianKernel tenth = gaussianKernel(0.1f);
    EXPECT_EQ(tenth.weights[1], 1.0f);
    EXPECT_NEAR(tenth.weights[0], 1.9e-22f, 0.1e-22f);
}

// Exact weights of the double formula, offsets -r .. 0 (the rest follow by
// symmetry): exp(-(i*i / ((sigma*2.0)*sigma))) in double, rounded to
// single precision, divided by their ascending single-precision sum. Worked
// out apart from this code, in double precision with each single-precision
// rounding made explicit; a different order of the denominator or of the sum
// changes last bits here.
struct ExactCase {
    float sigma;
    int radius;
    std::vector<float> leadingWeights;
};

const ExactCase exactCases[] = {
    {0.7f, 3, {0x1.eaf0a2p-15f, 0x1.3b316ep-7f, 0x1.a4a89p-3f, 0x1.23c2d4p-1f}},
    {1.3f, 4, {0x1.61d8a4p-9f, 0x1.5edfbap-6f, 0x1.8111aep-4f, 0x1.d3b5e4p-3f, 0x1.3a5de6p-2f}},
    {2.6f, 8, {0x1.621036p-10f, 0x1.0c721ep-8f, 0x1.5f16d4p-7f, 0x1.8c08f6p-6f, 0x1.814e28p-5f, 0x1.4351bcp-4f,
               0x1.d3ff58p-4f, 0x1.24220cp-3f, 0x1.3a8f44p-3f}},
};

TEST(GaussianKernel, ExactWeightsOfTheDoubleFormula)
{
    for (const ExactCase& c : exactCases) {
        SCOPED_TRACE(c.sigma);
        const GaussianKernel kernel = gaussianKernel(c.sigma);
        ASSERT_EQ(kernel.radius, c.radius);
        ASSERT_EQ(kernel.weights.size(), static_cast<std::size_t>(2 * c.radius + 1));
        for (int i = 0; i <= c.radius; ++i) {
            EXPECT_EQ(kernel.weights[i], c.leadingWeights[i])
                << "offset " << i - c.radius << ": " << std::hexfloat << kernel.weights[i];
            EXPECT_EQ(kernel.weights[2 * c.radius - i], c.leadingWeights[i])
                << "offset " << c.radius - i << ": " << std::hexfloat << kernel.weights[2 * c.radius - i];
        }
    }
}

}  // namespace
