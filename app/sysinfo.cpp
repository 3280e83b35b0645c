/*
 * Gives the wall-clock time in seconds and the process's resident memory in bytes, the latter
 * parsed from the text of /proc/self/status.
 */
#include "app/sysinfo.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/report.h"

double wallClockSeconds()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const long long milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    // Whole seconds and the rest are converted apart: 12345 ms gives 12 + 0.345.
    return static_cast<double>(milliseconds / 1000) + static_cast<double>(milliseconds % 1000) / 1000.0;
}

void WorkingSetInfo(std::uint64_t& current, std::uint64_t& peak)
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    // Set only by a successful parse, so a missing line differs from a count of 0.
    bool haveCurrent = false, havePeak = false;
    unsigned long long currentKiB = 0, peakKiB = 0;
    if (status) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                haveCurrent = std::sscanf(line + 6, "%llu", &currentKiB) == 1;
            else if (std::strncmp(line, "VmHWM:", 6) == 0)
                havePeak = std::sscanf(line + 6, "%llu", &peakKiB) == 1;
        }
        std::fclose(status);
    }
    // One counter alone is not enough: the outputs change together or not at all.
    if (!haveCurrent || !havePeak) {
        warningMessage("[WARNING] WorkingSetInfo: Failed to get process memory info\n");
        return;
    }
    // The kernel's kB here are units of 1024 bytes: 2048 becomes 2097152.
    current = currentKiB * 1024;
    peak = peakKiB * 1024;
}
