// The Gaussian weights of both passes, built once per pass on the main thread.
#include "kernels/gaussian.h"

#include <cmath>

int gaussianRadius(float sigma)
{
    // Zero, negative and NaN sigmas all mean "no smoothing". The run driver
    // refuses negative and NaN values before any pass starts; treating them
    // like 0 here only keeps the function total.
    if (!(sigma > 0.0f))
        return 0;
    return static_cast<int>(std::ceil(3.0f * sigma));
}

GaussianKernel gaussianKernel(float sigma)
{
    GaussianKernel kernel;
    kernel.radius = gaussianRadius(sigma);
    const int radius = kernel.radius;
    kernel.weights.assign(static_cast<std::size_t>(2 * radius + 1), 0.0f);
    if (radius == 0) {
        // The formula would give exp(-(0/0)), not a number; the identity
        // filter is what a zero sigma asks for.
        kernel.weights[0] = 1.0f;
        return kernel;
    }

    // The denominator order (sigma * 2.0) * sigma in double is part of the
    // result: a different order can change the last bit of a weight.
    const double denominator = (static_cast<double>(sigma) * 2.0) * static_cast<double>(sigma);
    for (int i = -radius; i <= radius; ++i) {
        const int square = i * i;
        kernel.weights[static_cast<std::size_t>(i + radius)] =
            static_cast<float>(std::exp(-(static_cast<double>(square) / denominator)));
    }
    float sum = 0.0f;
    for (float weight : kernel.weights)
        sum += weight;
    for (float& weight : kernel.weights)
        weight /= sum;
    return kernel;
}
