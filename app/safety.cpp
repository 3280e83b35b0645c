#include "app/safety.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "cmdline/options.h"
#include "cmdline/report.h"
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

// The working directory is taken once: it does not change during the checks.
PathFacts factsOf(const std::string& path, const fs::path& workingDirectory)
{
    PathFacts facts;
    const fs::path given(path);
    const fs::path absolute = given.is_absolute() || workingDirectory.empty() ? given : workingDirectory / given;
    facts.normalised = absolute.lexically_normal().string();
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        facts.identity = FileIdentity{status.st_dev, status.st_ino};
        facts.exists = true;
    }
    return facts;
}

// The facts of many paths, gathered on all workers: thousands of tiles
// each need a stat.
std::vector<PathFacts> factsOf(const std::vector<std::string>& paths, const fs::path& workingDirectory)
{
    std::vector<PathFacts> facts(paths.size());
    const long long count = static_cast<long long>(paths.size());
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (long long i = 0; i < count; ++i)
        facts[size_t(i)] = factsOf(paths[size_t(i)], workingDirectory);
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

void checkRunIsSafe(const ImageTileGrid3D& input)
{
    checkWritableExtension(scratchTileName(0, 0, 0));

    std::error_code error;
    const fs::path workingDirectory = fs::current_path(error);

    // Every path the checks look at, inputs first, then the output tiles,
    // then the scratch tiles; their facts are gathered in one sweep.
    std::vector<std::string> paths{options::in.value};
    for (const ImageTileGrid2D& layer : input.layers)
        paths.insert(paths.end(), layer.tileNames.begin(), layer.tileNames.end());
    const size_t firstOutput = paths.size();
    const std::vector<std::string> outputNames = tileNamesOf(input, outputTileName);
    paths.insert(paths.end(), outputNames.begin(), outputNames.end());
    const size_t firstScratch = paths.size();
    const std::vector<std::string> scratchNames = tileNamesOf(input, scratchTileName);
    paths.insert(paths.end(), scratchNames.begin(), scratchNames.end());
    const std::vector<PathFacts> facts = factsOf(paths, workingDirectory);

    InputFiles inputs;
    for (size_t i = 0; i < firstOutput; ++i)
        inputs.add(paths[i], facts[i]);

    if (options::out.set) {
        if (const std::string* original = inputs.clash(factsOf(options::out.value, workingDirectory)))
            fatalError("[ERROR] The output description %s is the same file as the input %s\n",
                       options::out.value.c_str(), original->c_str());
        // The description is first written beside its place, then renamed.
        const std::string partial = partialDescriptionPath(options::out.value);
        if (const std::string* original = inputs.clash(factsOf(partial, workingDirectory)))
            fatalError("[ERROR] The output description %s is the same file as the input %s\n", partial.c_str(),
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
