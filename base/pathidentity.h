// Paths by the file they resolve to: a path is its folder, known by device
// and inode whatever the spelling (links, "..", other names of a mount),
// and its last part.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A path as its folder, spelled as in the path ("." when it has none), and
// its last part.
struct PathParts {
    std::string_view folder;
    std::string_view leaf;
};
PathParts splitPath(std::string_view path);

// A folder as the kernel finds it: the device and inode of the folder or,
// when it does not exist yet, of its nearest existing ancestor, with the
// parts below that ancestor ("" for an existing folder). The missing parts
// are taken as written, with "." and ".." applied to them as words.
struct FolderKey {
    dev_t device = 0;
    ino_t inode = 0;
    std::string missing;
    bool operator==(const FolderKey& other) const
    {
        return device == other.device && inode == other.inode && missing == other.missing;
    }
};
FolderKey resolveFolder(std::string_view spelling);

// Folder ids: every spelling of one folder gets the same id. Each spelling
// is resolved once; the last one asked for is remembered, as names in a row
// usually share their folder.
class Folders {
public:
    int idOf(std::string_view spelling);
    bool exists(int id) const { return keys[std::size_t(id)].missing.empty(); }
    const std::string& spelling(int id) const { return spellings[std::size_t(id)]; }

private:
    struct KeyHash {
        std::size_t operator()(const FolderKey& key) const;
    };
    std::unordered_map<std::string, int> bySpelling;
    std::unordered_map<FolderKey, int, KeyHash> byKey;
    std::vector<FolderKey> keys;         // by id
    std::vector<std::string> spellings;  // by id: the first spelling met
    std::string lastSpelling;
    int lastId = -1;
};
