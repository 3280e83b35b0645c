#include "app/safety.h"

#include <atomic>
#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/workers.h"
#include "base/report.h"
#include "grid/tilegrid.h"
#include "imageio/imageio.h"

namespace {

namespace fs = std::filesystem;

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

struct FileIdentityHash {
    size_t operator()(const FileIdentity& identity) const
    {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(identity.inode) * 1000003ULL ^
                                               static_cast<unsigned long long>(identity.device));
    }
};

// What the checks need to know of one path: its normalised absolute form
// and, when it exists, the file it names.
struct PathFacts {
    std::string normalised;
    FileIdentity identity{};
    bool exists = false;
};

// Whether a path is in normal form already: no empty, "." or ".." parts
// and no trailing separator (nor the "//" root, which POSIX leaves open).
bool isNormalForm(const std::string& path)
{
    if (path.empty() || path.back() == '/' || path.compare(0, 2, "//") == 0)
        return false;
    for (std::size_t start = path[0] == '/' ? 1 : 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::size_t length = end - start;
        if (length == 0 || (length <= 2 && path.compare(start, length, std::string(length, '.')) == 0))
            return false;
        start = end + 1;
    }
    return true;
}

// The normalised absolute form of a path, given the normalised working
// directory (taken once, as it does not change during the checks). Paths in
// normal form, as tile names usually are, are only joined to it.
std::string normalisedPath(const std::string& path, const std::string& workingDirectory)
{
    if (isNormalForm(path)) {
        if (path[0] == '/' || workingDirectory.empty())
            return path;
        return workingDirectory.back() == '/' ? workingDirectory + path : workingDirectory + '/' + path;
    }
    const fs::path given(path);
    const fs::path absolute =
        given.is_absolute() || workingDirectory.empty() ? given : fs::path(workingDirectory) / given;
    return absolute.lexically_normal().string();
}

void identify(const std::string& path, PathFacts& facts)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        facts.identity = FileIdentity{status.st_dev, status.st_ino};
        facts.exists = true;
    }
}

// A name with its ASCII letters in lower case: names are matched that way,
// so that on a file system that ignores case a name that differs only in
// case is still looked at.
std::string foldedCase(std::string name)
{
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return name;
}

// The names in a directory, case folded; nothing when it cannot be listed.
std::optional<std::unordered_set<std::string>> namesIn(const std::string& directory)
{
    DIR* listing = opendir(directory.c_str());
    if (!listing)
        return std::nullopt;
    std::unordered_set<std::string> names;
    while (const dirent* entry = readdir(listing))
        names.insert(foldedCase(entry->d_name));
    closedir(listing);
    return names;
}

// Whether each of paths[first..] may exist: a path whose name is not listed
// in its directory does not, and needs no stat. Each directory is listed
// once: a fresh run's thousands of output and scratch tiles then cost one
// listing rather than a failed lookup each (which, side by side, contend
// for the same directory). Paths of a directory that cannot be listed, and
// names that are not plain entries, are left to a stat.
std::vector<char> mayExist(const std::vector<std::string>& paths, size_t first)
{
    std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> listings;
    std::vector<char> result(paths.size(), 1);
    for (size_t i = first; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const size_t slash = path.find_last_of('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == "..")
            continue;
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        auto listing = listings.find(parent);
        if (listing == listings.end())
            listing = listings.emplace(parent, namesIn(parent)).first;
        result[i] = !listing->second || listing->second->count(foldedCase(name)) ? 1 : 0;
    }
    return result;
}

// The facts of many paths. paths[0..written) are the inputs, the rest the
// paths the run would write. An input's file only matters when one of those
// exists (a path that does not exist cannot be an input under another name),
// so the inputs are only looked up then. The lookups run on all workers
// when there are many of them (a rerun over earlier results).
std::vector<PathFacts> factsOf(const std::vector<std::string>& paths, size_t written,
                               const std::string& workingDirectory, int workers)
{
    const std::vector<char> candidates = mayExist(paths, written);
    std::vector<PathFacts> facts(paths.size());
    std::vector<long long> lookups;
    for (size_t i = 0; i < paths.size(); ++i) {
        facts[i].normalised = normalisedPath(paths[i], workingDirectory);
        if (i >= written && candidates[i])
            lookups.push_back(static_cast<long long>(i));
    }
    constexpr long long manyLookups = 64;
    // Looks up paths indexOf(0 .. count-1); whether any of them exists.
    auto lookUp = [&](long long count, auto indexOf) {
        std::atomic<bool> anyExists{false};
        runOnWorkers(count > manyLookups ? workers : 1, static_cast<size_t>(count), [&](size_t k) {
            const size_t i = indexOf(static_cast<long long>(k));
            identify(paths[i], facts[i]);
            if (facts[i].exists)
                anyExists = true;
        });
        return anyExists.load();
    };
    if (lookUp(static_cast<long long>(lookups.size()), [&](long long k) { return size_t(lookups[size_t(k)]); }))
        lookUp(static_cast<long long>(written), [](long long k) { return size_t(k); });
    return facts;
}

// The input files of the run, by normalised path and, where they exist, by
// the file they are on disk (which also catches links and other spellings).
class InputFiles {
public:
    void add(const std::string& path, const PathFacts& facts)
    {
        byPath.emplace(facts.normalised, path);
        if (facts.exists)
            byIdentity.emplace(facts.identity, path);
    }

    // The input that a path with these facts would overwrite, or nullptr.
    const std::string* clash(const PathFacts& facts) const
    {
        const auto samePath = byPath.find(facts.normalised);
        if (samePath != byPath.end())
            return &samePath->second;
        if (facts.exists) {
            const auto sameFile = byIdentity.find(facts.identity);
            if (sameFile != byIdentity.end())
                return &sameFile->second;
        }
        return nullptr;
    }

private:
    std::unordered_map<std::string, std::string> byPath;
    std::unordered_map<FileIdentity, std::string, FileIdentityHash> byIdentity;
};

// The names of every tile position of the volume, slice by slice, row by
// row, column by column.
template <typename NameOf>
std::vector<std::string> tileNamesOf(const ImageTileGrid3D& input, NameOf nameOf)
{
    const ImageTileGrid2D& first = input.layers.at(0);
    std::vector<std::string> names;
    names.reserve(size_t(input.depth) * size_t(first.rows) * size_t(first.columns));
    for (int z = 0; z < input.depth; ++z)
        for (int y = 0; y < first.rows; ++y)
            for (int x = 0; x < first.columns; ++x)
                names.push_back(nameOf(z, y, x));
    return names;
}

}  // namespace

void checkRunIsSafe(const ImageTileGrid3D& input, const RunConfiguration& configuration)
{
    const TileNaming& naming = configuration.passes.naming;
    checkWritableExtension(scratchTileName(naming, 0, 0, 0));

    std::error_code error;
    const fs::path currentDirectory = fs::current_path(error);
    const std::string workingDirectory = error ? std::string() : currentDirectory.lexically_normal().string();

    // Every path the checks look at: the inputs, then the output
    // description and its partial file, the output tiles and the scratch
    // tiles; their facts are gathered in one sweep.
    std::vector<std::string> paths{configuration.input};
    for (const ImageTileGrid2D& layer : input.layers)
        paths.insert(paths.end(), layer.tileNames.begin(), layer.tileNames.end());
    const size_t firstWritten = paths.size();
    if (configuration.writeDescription) {
        paths.push_back(configuration.outputDescription);
        // The description is first written beside its place, then renamed.
        paths.push_back(partialDescriptionPath(configuration.outputDescription));
    }
    const size_t firstOutput = paths.size();
    const std::vector<std::string> outputNames = tileNamesOf(input, [&](int z, int y, int x) { return outputTileName(naming, z, y, x); });
    paths.insert(paths.end(), outputNames.begin(), outputNames.end());
    const size_t firstScratch = paths.size();
    const std::vector<std::string> scratchNames = tileNamesOf(input, [&](int z, int y, int x) { return scratchTileName(naming, z, y, x); });
    paths.insert(paths.end(), scratchNames.begin(), scratchNames.end());
    const std::vector<PathFacts> facts = factsOf(paths, firstWritten, workingDirectory, configuration.passes.workers);

    InputFiles inputs;
    for (size_t i = 0; i < firstWritten; ++i)
        inputs.add(paths[i], facts[i]);

    for (size_t i = firstWritten; i < firstOutput; ++i) {
        if (const std::string* original = inputs.clash(facts[i]))
            fatalError("[ERROR] The output description %s is the same file as the input %s\n", paths[i].c_str(),
                       original->c_str());
    }

    std::unordered_map<std::string, const std::string*> outputByPath;
    for (size_t i = 0; i < outputNames.size(); ++i) {
        const PathFacts& output = facts[firstOutput + i];
        if (const std::string* original = inputs.clash(output))
            fatalError("[ERROR] The output tile %s is the same file as the input %s\n", outputNames[i].c_str(),
                       original->c_str());
        outputByPath.emplace(output.normalised, &outputNames[i]);
    }
    for (size_t i = 0; i < scratchNames.size(); ++i) {
        const PathFacts& scratch = facts[firstScratch + i];
        if (const std::string* original = inputs.clash(scratch))
            fatalError("[ERROR] The scratch tile %s is the same file as the input %s\n", scratchNames[i].c_str(),
                       original->c_str());
        const auto sameOutput = outputByPath.find(scratch.normalised);
        if (sameOutput != outputByPath.end())
            fatalError("[ERROR] The scratch tile %s is the same file as the output tile %s\n",
                       scratchNames[i].c_str(), sameOutput->second->c_str());
    }
}
