// The memory budget of the one-pass path: byte counts as a user writes
// them, the memory available under the system's and the cgroups' limits
// (read from a made-up /proc and /sys tree), and the environment variable.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/memorybudget.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

TEST(ByteCount, DigitsWithAnOptionalBinaryUnit)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"0", 0},
        {"1", 1},
        {"1048576", 1048576},
        {" 12 ", 12},
        {"4k", 4096},
        {"4K", 4096},
        {"512M", 512ull << 20},
        {"2 GiB", 2ull << 30},
        {"3gb", 3ull << 30},
        {"1T", 1ull << 40},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"16777216T", std::nullopt},
        {"", std::nullopt},
        {"M", std::nullopt},
        {"-1", std::nullopt},
        {"1.5G", std::nullopt},
        {"12x", std::nullopt},
        {"5 MBytes", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseByteCount(c.text), c.bytes) << '"' << c.text << '"';
}

// A made-up root with /proc/meminfo and, when given, the process's cgroup
// files.
class FakeSystem {
public:
    explicit FakeSystem(unsigned long long availableKiB)
    {
        write("proc/meminfo", "MemTotal:       32000000 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
                                  std::to_string(availableKiB) + " kB\n");
        write("proc/self/cgroup", "");
        write("proc/self/mountinfo", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    }
    void write(const std::string& name, const std::string& text)
    {
        const fs::path path = fs::path(root.path()) / name;
        fs::create_directories(path.parent_path());
        writeFileText(path.string(), text);
    }
    // One cgroup directory's files: limit (or "max"), use and inactive file cache.
    void group(const std::string& directory, bool version2, const std::string& limit, std::uint64_t used,
               std::uint64_t inactive)
    {
        write(directory + (version2 ? "/memory.max" : "/memory.limit_in_bytes"), limit + "\n");
        write(directory + (version2 ? "/memory.current" : "/memory.usage_in_bytes"), std::to_string(used) + "\n");
        write(directory + "/memory.stat", std::string("anon 1\n") + (version2 ? "inactive_file " : "total_inactive_file ") +
                                              std::to_string(inactive) + "\nactive_file 99\n");
    }
    std::uint64_t available() const { return availableMemoryBytes(root.path()).value_or(0); }

private:
    TempDir root;
};

constexpr std::uint64_t GiB = 1ull << 30;

TEST(AvailableMemory, MemAvailableWithoutCgroupLimits)
{
    FakeSystem system(8 * 1024 * 1024);
    EXPECT_EQ(system.available(), 8 * GiB);
    // Nothing to read at all (the address-space limit is read from the
    // process itself).
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(availableMemoryBytes(fs::temp_directory_path().string() + "/no-such-root-here"), std::nullopt);
    }
}

TEST(AvailableMemory, CgroupV2LimitsOfTheGroupAndItsAncestors)
{
    FakeSystem system(8 * 1024 * 1024);
    system.write("proc/self/cgroup", "0::/jobs/job7\n");
    system.write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                        "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
    // The job: 3 GiB limit, 2 GiB used of which 512 MiB inactive file cache.
    system.group("sys/fs/cgroup/jobs/job7", true, std::to_string(3 * GiB), 2 * GiB, GiB / 2);
    system.group("sys/fs/cgroup/jobs", true, "max", 5 * GiB, 0);
    EXPECT_EQ(system.available(), 3 * GiB - (2 * GiB - GiB / 2));
    // A tighter limit above it wins.
    system.group("sys/fs/cgroup/jobs", true, std::to_string(6 * GiB), 5 * GiB + GiB / 2, 0);
    EXPECT_EQ(system.available(), GiB / 2);
    // And a system with less left than every limit.
    FakeSystem small(256 * 1024);
    small.write("proc/self/cgroup", "0::/\n");
    small.write("proc/self/mountinfo", "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    small.group("sys/fs/cgroup", true, std::to_string(3 * GiB), 0, 0);
    EXPECT_EQ(small.available(), 256ull << 20);
}

TEST(AvailableMemory, CgroupV1MemoryHierarchyInAContainer)
{
    FakeSystem system(16 * 1024 * 1024);
    // Hybrid: the memory controller on v1, the v2 tree without it; the
    // container's mount shows its part of the hierarchy only.
    system.write("proc/self/cgroup", "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n0::/docker/abc\n");
    system.write("proc/self/mountinfo",
                 "22 1 8:1 / / rw - overlay overlay rw\n"
                 "40 36 0:36 /docker/abc /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                 "41 36 0:37 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
                 "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
    system.group("sys/fs/cgroup/memory", false, std::to_string(4 * GiB), GiB, GiB / 4);
    // The cpu hierarchy's files say nothing about memory.
    system.group("sys/fs/cgroup/cpu,cpuacct", false, "1", 0, 0);
    EXPECT_EQ(system.available(), 4 * GiB - (GiB - GiB / 4));
    // No limit: the page-rounded largest value of v1.
    system.group("sys/fs/cgroup/memory", false, "9223372036854771712", GiB, 0);
    EXPECT_EQ(system.available(), 16 * GiB);
}

TEST(MemoryBudgetVariable, SetsTheBudgetOrDefaultsToHalfTheAvailableMemory)
{
    {
        ScopedEnvironmentVariable set(memoryBudgetVariable, "3M");
        const MemoryBudget budget = memoryBudget();
        EXPECT_TRUE(budget.fromEnvironment);
        EXPECT_EQ(budget.bytes, 3ull << 20);
    }
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnvironmentVariable cleared(memoryBudgetVariable, unset);
        const MemoryBudget budget = memoryBudget();
        EXPECT_FALSE(budget.fromEnvironment);
        // The available memory moves while other processes run: half of it
        // within a tenth.
        const double half = static_cast<double>(availableMemoryBytes().value_or(0)) / 2.0;
        EXPECT_GT(budget.bytes, 0u) << "this machine's available memory could not be read";
        EXPECT_NEAR(static_cast<double>(budget.bytes), half, half / 10.0);
    }
}

TEST(MemoryBudgetVariableDeathTest, ANonCountEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnvironmentVariable set(memoryBudgetVariable, "lots");
    EXPECT_EXIT(memoryBudget(), ::testing::ExitedWithCode(1),
                "^\\[ERROR\\] TILESMOOTH_MEMORY_BUDGET is not a byte count: lots\n$");
}

}  // namespace
