#include "app/safety.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

#include "cmdline/options.h"
#include "cmdline/report.h"
#include "grid/tilegrid.h"
#include "imageio/imageio.h"

namespace {

namespace fs = std::filesystem;

std::string normalisedPath(const std::string& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error)
        absolute = fs::path(path);
    return absolute.lexically_normal().string();
}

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

bool existingFile(const std::string& path, FileIdentity& identity)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity = FileIdentity{status.st_dev, status.st_ino};
    return true;
}

// The input files of the run, by normalised path and, where they exist, by
// the file they are on disk (which also catches links and other spellings).
class InputFiles {
public:
    void add(const std::string& path)
    {
        byPath.emplace(normalisedPath(path), path);
        FileIdentity identity;
        if (existingFile(path, identity))
            byIdentity.emplace(identity, path);
    }

    // The input that `path` would overwrite, or nullptr.
    const std::string* clash(const std::string& path) const
    {
        const auto samePath = byPath.find(normalisedPath(path));
        if (samePath != byPath.end())
            return &samePath->second;
        FileIdentity identity;
        if (existingFile(path, identity)) {
            const auto sameFile = byIdentity.find(identity);
            if (sameFile != byIdentity.end())
                return &sameFile->second;
        }
        return nullptr;
    }

private:
    std::unordered_map<std::string, std::string> byPath;
    std::unordered_map<FileIdentity, std::string, FileIdentityHash> byIdentity;
};

}  // namespace

void checkRunIsSafe(const ImageTileGrid3D& input)
{
    checkWritableExtension(scratchTileName(0, 0, 0));

    InputFiles inputs;
    inputs.add(options::in.value);
    for (const ImageTileGrid2D& layer : input.layers)
        for (const std::string& name : layer.tileNames)
            inputs.add(name);

    if (options::out.set) {
        if (const std::string* original = inputs.clash(options::out.value))
            fatalError("[ERROR] The output description %s is the same file as the input %s\n",
                       options::out.value.c_str(), original->c_str());
        // The description is first written beside its place, then renamed.
        const std::string partial = partialDescriptionPath(options::out.value);
        if (const std::string* original = inputs.clash(partial))
            fatalError("[ERROR] The output description %s is the same file as the input %s\n", partial.c_str(),
                       original->c_str());
    }

    const ImageTileGrid2D& first = input.layers.at(0);
    std::unordered_map<std::string, std::string> outputNames;
    for (int z = 0; z < input.depth; ++z)
        for (int y = 0; y < first.rows; ++y)
            for (int x = 0; x < first.columns; ++x) {
                const std::string name = outputTileName(z, y, x);
                if (const std::string* original = inputs.clash(name))
                    fatalError("[ERROR] The output tile %s is the same file as the input %s\n", name.c_str(),
                               original->c_str());
                outputNames.emplace(normalisedPath(name), name);
            }
    for (int z = 0; z < input.depth; ++z)
        for (int y = 0; y < first.rows; ++y)
            for (int x = 0; x < first.columns; ++x) {
                const std::string name = scratchTileName(z, y, x);
                if (const std::string* original = inputs.clash(name))
                    fatalError("[ERROR] The scratch tile %s is the same file as the input %s\n", name.c_str(),
                               original->c_str());
                const auto sameOutput = outputNames.find(normalisedPath(name));
                if (sameOutput != outputNames.end())
                    fatalError("[ERROR] The scratch tile %s is the same file as the output tile %s\n",
                               name.c_str(), sameOutput->second.c_str());
            }
}
