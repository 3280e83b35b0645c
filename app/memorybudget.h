// How much memory the one-pass path may take: the value of an environment
// variable, or half of the memory available to the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The environment variable that sets the budget in bytes.
constexpr const char* memoryBudgetVariable = "TILESMOOTH_MEMORY_BUDGET";

// A count of bytes written as digits with an optional unit K, M, G or T
// (powers of 1024, either letter case, optionally followed by "B" or "iB"),
// blanks around it allowed: "512M", "2 GiB", "1048576". Nothing when the text
// is no such count or the count does not fit in 64 bits.
std::optional<std::uint64_t> parseByteCount(const std::string& text);

// The memory this process can still take, in bytes: the least of
// - MemAvailable of /proc/meminfo (memory the system can give without
//   swapping: free memory and page cache it can drop);
// - for every cgroup memory limit of the process, from its own group up to
//   the hierarchy's root, the limit less the group's working set (its use
//   without the inactive file cache, which the system drops first): cgroup
//   v2 memory.max and memory.current, v1 memory.limit_in_bytes and
//   memory.usage_in_bytes, each less inactive_file (v1 total_inactive_file)
//   of memory.stat; the groups are found through /proc/self/cgroup and
//   /proc/self/mountinfo;
// - the address-space limit (RLIMIT_AS) less what the process has mapped
//   (VmSize of /proc/self/status).
// Nothing when none of these can be read. Every path is read under `root`,
// which is empty except in tests.
std::optional<std::uint64_t> availableMemoryBytes(const std::string& root = std::string());

struct MemoryBudget {
    std::uint64_t bytes = 0;
    bool fromEnvironment = false;  // set by memoryBudgetVariable
};

// The variable's value when it is set and not empty, else half of
// availableMemoryBytes() (0 when nothing can be read, so that the two-pass
// path runs). A value that is no byte count ends the run with
// "[ERROR] TILESMOOTH_MEMORY_BUDGET is not a byte count: ...".
MemoryBudget memoryBudget();
