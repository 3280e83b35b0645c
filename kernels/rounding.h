// The one rounding rule of both passes' kernels: a filtered value becomes a
// sample as floor(value + 0.5), truncated to 32 bits and clamped to 0..255.
#pragma once

#include <cmath>
#include <cstdint>

inline std::uint8_t roundToSample(float ratio)
{
    int whole = static_cast<int>(std::floor(ratio + 0.5f));
    if (whole >= 255)
        whole = 255;
    if (whole <= 0)
        whole = 0;
    return static_cast<std::uint8_t>(whole);
}
