// The one rounding rule of both passes' kernels: a filtered value becomes a
// sample as floor(value + 0.5), truncated to 32 bits and clamped to the
// sample type's range, 0..255 for 8-bit samples and 0..65535 for 16-bit ones.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// The largest value of a sample type: 255 or 65535.
template <typename Sample>
inline constexpr int largestSample = std::numeric_limits<Sample>::max();

template <typename Sample>
inline Sample roundToSample(float ratio)
{
    int whole = static_cast<int>(std::floor(ratio + 0.5f));
    if (whole >= largestSample<Sample>)
        whole = largestSample<Sample>;
    if (whole <= 0)
        whole = 0;
    return static_cast<Sample>(whole);
}
