// The one rounding rule of both passes' kernels: a filtered value becomes a
// sample as floor(value + 0.5), truncated to 32 bits and clamped to the
// sample type's range, 0..255 for 8-bit samples and 0..65535 for 16-bit ones.
// A float sample is the value itself: no rounding and no clamp.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

// The largest value of a sample type: 255 or 65535.
template <typename Sample>
// Float samples are never clamped and have none (0 here, never read).
inline constexpr int largestSample = std::is_integral_v<Sample> ? int(std::numeric_limits<Sample>::max()) : 0;

template <typename Sample>
inline Sample roundToSample(float ratio)
{
    if constexpr (std::is_same_v<Sample, float>) {
        return ratio;
    } else {
        int whole = static_cast<int>(std::floor(ratio + 0.5f));
        if (whole >= largestSample<Sample>)
            whole = largestSample<Sample>;
        if (whole <= 0)
            whole = 0;
        return static_cast<Sample>(whole);
    }
}
