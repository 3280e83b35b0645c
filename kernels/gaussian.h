// The one-dimensional Gaussian both passes smooth with: radius
// ceil(3 sigma), 2r+1 single-precision weights normalised to sum 1.
#pragma once

#include <vector>

struct GaussianKernel {
    int radius = 0;
    std::vector<float> weights;  // weight of offset i at position i + radius
};

// The radius alone, ceil(3 sigma) in single precision; 0 for sigma 0 (and,
// like gaussianKernel, for a negative or NaN sigma).
int gaussianRadius(float sigma);

// Sigma 0 means no smoothing: radius 0 and the single weight 1. The caller
// refuses negative and NaN sigmas before asking; should one arrive anyway it
// is treated like 0.
GaussianKernel gaussianKernel(float sigma);
