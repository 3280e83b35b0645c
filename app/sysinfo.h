// The platform's clock and memory counters, for the verbose report.
#pragma once

#include <cstdint>

// Seconds since the epoch, with at least millisecond resolution.
double wallClockSeconds();

// The current (VmRSS) and peak (VmHWM) resident memory of the process in
// bytes. When the counters cannot be read, warns and leaves both unchanged.
void WorkingSetInfo(std::uint64_t& current, std::uint64_t& peak);
