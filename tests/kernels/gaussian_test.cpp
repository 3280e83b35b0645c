// The Gaussian weights against known values: radius rule, values,
// symmetry, and the identity for a zero sigma.
#include <gtest/gtest.h>

#include <cmath>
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

TEST(GaussianKernel, ExactWeightsOfTheDoubleFormula)
{
    // Each weight is exp(-(i*i / ((sigma*2.0)*sigma))) in double, stored as a
    // float, divided by the ascending float sum.
    for (float sigma : {0.7f, 1.3f, 2.6f}) {
        SCOPED_TRACE(sigma);
        const GaussianKernel kernel = gaussianKernel(sigma);
        const int r = static_cast<int>(std::ceil(3.0f * sigma));
        ASSERT_EQ(kernel.radius, r);
        std::vector<float> raw;
        float sum = 0.0f;
        for (int i = -r; i <= r; ++i) {
            const double d = (static_cast<double>(sigma) * 2.0) * static_cast<double>(sigma);
            raw.push_back(static_cast<float>(std::exp(-(static_cast<double>(i * i) / d))));
            sum += raw.back();
        }
        for (int i = 0; i <= 2 * r; ++i)
            EXPECT_EQ(kernel.weights[i], raw[i] / sum) << "position " << i;
    }
}

}  // namespace
