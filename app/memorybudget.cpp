/*
 * Works out a byte budget from an environment variable or, when that is unset or empty, from half
 * of the least room found in /proc, the cgroup files and the address-space limit. Each probe
 * returns an empty optional when it finds no limit or cannot read one, and a number, possibly 0,
 * when it does; the minimum is taken over the numbers alone, so a missing source never counts as
 * zero room. For cgroups, the group paths of the process are first mapped onto mounted
 * directories, then each directory is walked upwards. Nothing is cached, so every call reads the
 * files again.
 */
#include "app/memorybudget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "base/report.h"

namespace {

// Limits at or above this stand for "no limit" (cgroup v1 writes the
// largest page-aligned 64-bit value).
constexpr std::uint64_t noLimit = std::uint64_t(1) << 62;

// Text of nothing but blanks gives an empty string, which the callers then reject or read as "no
// unit".
std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last + 1 - first);
}

// False for a file that cannot be opened and for an empty one alike.
bool readFirstLine(const std::string& path, std::string& line)
{
    std::ifstream file(path);
    return static_cast<bool>(std::getline(file, line));
}

// A file holding one number, or "max" (no limit: nothing).
std::optional<std::uint64_t> readNumberFile(const std::string& path)
{
    std::string line;
    if (!readFirstLine(path, line))
        return std::nullopt;
    line = trimmed(line);
    // Checked before the conversion because strtoull would turn "max" into 0, which would read as
    // a limit of no bytes at all. A leading minus sign is refused here too.
    if (line.empty() || !std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    // strtoull sets errno on overflow but does not reset it on success, so an old error would
    // otherwise discard a good value.
    errno = 0;
    const unsigned long long value = std::strtoull(line.c_str(), nullptr, 10);
    if (errno != 0)
        return std::nullopt;
    return value;
}

// The value of "<key> <number>" (or "<key>: <number> kB" with kB scaled) in
// a file of such lines.
std::optional<std::uint64_t> readKeyedValue(const std::string& path, const std::string& key)
{
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string name, unit;
        unsigned long long value = 0;
        // Lines whose second word is no number, such as "Name: ..." in /proc/self/status, are
        // passed over.
        if (!(words >> name >> value))
            continue;
        if (!name.empty() && name.back() == ':')
            name.pop_back();
        // The whole name must match, so "inactive_file" does not pick up the "total_inactive_file"
        // line.
        if (name != key)
            continue;
        words >> unit;
        // "MemAvailable: 2048 kB" gives 2097152; a memory.stat line has no unit, so unit stays
        // empty and the number is taken as bytes.
        return unit == "kB" ? value * 1024 : value;
    }
    return std::nullopt;
}

// The kernel writes blanks and a few other characters of paths in
// /proc/self/mountinfo as backslash and three octal digits.
std::string unescapeMountPath(const std::string& text)
{
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "\040" is read in base 8 as 32, a blank, and the three digits are skipped. A backslash
        // without three characters after it is copied as it is.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            path += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

struct CgroupMount {
    std::string root;        // the part of the hierarchy the mount shows
    std::string mountPoint;
    bool version2 = false;
    bool memoryController = false;  // v1: the hierarchy of the memory controller
};

// Keeps the cgroup v2 mounts and those v1 mounts that carry the memory controller. Lines are split
// at blanks first and unescaped afterwards, since a path unescaped earlier could break into
// several fields.
std::vector<CgroupMount> cgroupMounts(const std::string& root)
{
    std::vector<CgroupMount> mounts;
    std::ifstream file(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        // The number of optional fields before the "-" varies from line to line, so the file
        // system type and the super options are found relative to it; root and mount point have
        // fixed places before it.
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || separator == fields.end() || separator + 1 == fields.end())
            continue;
        const std::string& type = *(separator + 1);
        const std::string superOptions = separator + 3 < fields.end() ? *(separator + 3) : std::string();
        CgroupMount mount;
        mount.root = unescapeMountPath(fields[3]);
        mount.mountPoint = unescapeMountPath(fields[4]);
        if (type == "cgroup2") {
            mount.version2 = true;
        } else if (type == "cgroup") {
            std::istringstream options(superOptions);
            for (std::string option; std::getline(options, option, ',');)
                mount.memoryController = mount.memoryController || option == "memory";
            if (!mount.memoryController)
                continue;
        } else {
            continue;
        }
        mounts.push_back(mount);
    }
    return mounts;
}

// The directory of a group under a mount, or nothing when the mount does
// not show it.
std::optional<std::string> groupDirectory(const CgroupMount& mount, const std::string& group)
{
    if (mount.root == "/")
        return mount.mountPoint + (group == "/" ? std::string() : group);
    if (group == mount.root)
        return mount.mountPoint;
    // With root "/a" mounted at "/m", group "/a/b" becomes "/m/b". The added slash keeps the
    // sibling "/ab" from matching.
    if (group.compare(0, mount.root.size() + 1, mount.root + "/") == 0)
        return mount.mountPoint + group.substr(mount.root.size());
    return std::nullopt;
}

// The least room left under the limits of the group's directory and of its
// ancestors up to the mount point.
std::optional<std::uint64_t> roomUnderGroupLimits(const std::string& root, const CgroupMount& mount,
                                                  std::string directory)
{
    const char* const limitFile = mount.version2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* const usageFile = mount.version2 ? "/memory.current" : "/memory.usage_in_bytes";
    const char* const inactiveKey = mount.version2 ? "inactive_file" : "total_inactive_file";
    std::optional<std::uint64_t> least;
    for (;;) {
        const std::string here = root + directory;
        const std::optional<std::uint64_t> limit = readNumberFile(here + limitFile);
        if (limit && *limit < noLimit) {
            // An unreadable use counts as 0, which leaves the whole limit as room.
            std::uint64_t used = readNumberFile(here + usageFile).value_or(0);
            const std::uint64_t inactive = readKeyedValue(here + "/memory.stat", inactiveKey).value_or(0);
            // Both subtractions stop at 0, as the files are read one after another and may not
            // agree. Limit 1000, use 700 and inactive 200 give a working set of 500 and room for
            // 500.
            used = used > inactive ? used - inactive : 0;
            const std::uint64_t room = *limit > used ? *limit - used : 0;
            least = least ? std::min(*least, room) : room;
        }
        // The mount point itself is examined before the walk ends: "/m/a/b", "/m/a", "/m". Each
        // round shortens the path, so the loop terminates.
        if (directory.size() <= mount.mountPoint.size())
            break;
        const std::size_t slash = directory.find_last_of('/');
        if (slash == std::string::npos || slash < mount.mountPoint.size())
            directory = mount.mountPoint;
        else
            directory.erase(slash);
    }
    return least;
}

// Matches each usable line of /proc/self/cgroup with the mounts of the same version. Where v1 and
// v2 are mounted side by side, both contribute and the smaller room wins.
std::optional<std::uint64_t> roomUnderCgroupLimits(const std::string& root)
{
    const std::vector<CgroupMount> mounts = cgroupMounts(root);
    std::optional<std::uint64_t> least;
    std::ifstream file(root + "/proc/self/cgroup");
    for (std::string line; std::getline(file, line);) {
        // "<hierarchy>:<controllers>:<group>"; v2 has no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Everything after the second colon is the group, so a colon within its name is kept.
        const std::string group = line.substr(second + 1);
        bool memory = false;
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            memory = memory || name == "memory";
        const bool version2 = controllers.empty();
        if (!version2 && !memory)
            continue;
        for (const CgroupMount& mount : mounts) {
            if (mount.version2 != version2)
                continue;
            const std::optional<std::string> directory = groupDirectory(mount, group);
            if (!directory)
                continue;
            const std::optional<std::uint64_t> room = roomUnderGroupLimits(root, mount, *directory);
            if (room)
                least = least ? std::min(*least, *room) : *room;
        }
    }
    return least;
}

std::optional<std::uint64_t> roomUnderAddressSpaceLimit(const std::string& root)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    // Without VmSize the full limit counts as room.
    const std::uint64_t mapped = readKeyedValue(root + "/proc/self/status", "VmSize").value_or(0);
    const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
    return cap > mapped ? cap - mapped : 0;
}

}  // namespace

std::optional<std::uint64_t> parseByteCount(const std::string& given)
{
    const std::string text = trimmed(given);
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits == 0)
        return std::nullopt;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying whether count * 10 + digit still fits, as unsigned arithmetic
        // would wrap silently.
        if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        count = count * 10 + digit;
    }
    std::string unit = trimmed(text.substr(digits));
    for (char& c : unit)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int shift = 0;
    if (!unit.empty()) {
        const std::string prefixes = "KMGT";
        const std::size_t prefix = prefixes.find(unit[0]);
        const std::string rest = unit.substr(1);
        if (prefix == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB"))
            return std::nullopt;
        // K shifts by 10, M by 20, G by 30 and T by 40, so "2 GiB" is 2 << 30 = 2147483648. A bare
        // "B" is no prefix and was refused above.
        shift = 10 * static_cast<int>(prefix + 1);
    }
    // For T the largest count is 16777215; 16777216 would need a 65th bit.
    if (shift > 0 && count > (std::numeric_limits<std::uint64_t>::max() >> shift))
        return std::nullopt;
    return count << shift;
}

std::optional<std::uint64_t> availableMemoryBytes(const std::string& root)
{
    std::optional<std::uint64_t> least = readKeyedValue(root + "/proc/meminfo", "MemAvailable");
    // The address-space limit is that of the running process whatever `root` is; only its VmSize
    // is read under `root`.
    for (const std::optional<std::uint64_t>& room : {roomUnderCgroupLimits(root), roomUnderAddressSpaceLimit(root)})
        if (room)
            least = least ? std::min(*least, *room) : *room;
    return least;
}

MemoryBudget memoryBudget()
{
    MemoryBudget budget;
    const char* const value = std::getenv(memoryBudgetVariable);
    if (value && *value != '\0') {
        const std::optional<std::uint64_t> bytes = parseByteCount(value);
        if (!bytes)
            fatalError("[ERROR] %s is not a byte count: %s\n", memoryBudgetVariable, value);
        // Taken whole, neither halved nor compared with the memory available; "0" is a valid
        // budget.
        budget.bytes = *bytes;
        budget.fromEnvironment = true;
        return budget;
    }
    budget.bytes = availableMemoryBytes().value_or(0) / 2;
    return budget;
}
