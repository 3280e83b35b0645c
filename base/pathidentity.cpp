// Path identity: folders by device and inode, and names as folder plus
// last part.
#include "base/pathidentity.h"

#include <sys/stat.h>

#include <functional>

PathParts splitPath(std::string_view path)
{
    // The views point into `path`, so they last only as long as its characters do. "/x" gives "/"
    // and "x"; a path ending in a slash has an empty leaf.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return {".", path};
    return {slash == 0 ? std::string_view("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::size_t Folders::KeyHash::operator()(const FolderKey& key) const
{
    return std::hash<std::string>()(key.missing) ^
           std::hash<unsigned long long>()(static_cast<unsigned long long>(key.inode) * 1000003ULL ^
                                           static_cast<unsigned long long>(key.device));
}

FolderKey resolveFolder(std::string_view spelling)
{
    // Climbs from the full path to the nearest ancestor that stat finds, gathering the parts it
    // passes in `below`.
    std::string existing(spelling);
    std::vector<std::string> below;  // the missing parts, the innermost first
    struct stat status;
    for (;;) {
        // A trailing slash would make splitPath return an empty leaf; "/" itself stays.
        while (existing.size() > 1 && existing.back() == '/')
            existing.pop_back();
        if (stat(existing.c_str(), &status) == 0)
            break;
        // Splitting "." or "/" gives the same folder again, so the climb has to end here.
        if (existing == "." || existing == "/" || existing.empty()) {
            FolderKey unknown;
            unknown.missing = existing;
            for (auto part = below.rbegin(); part != below.rend(); ++part)
                unknown.missing += "/" + *part;
            return unknown;
        }
        const PathParts parts = splitPath(existing);
        below.emplace_back(parts.leaf);
        existing = std::string(parts.folder);
    }
    std::vector<std::string> kept;
    for (auto part = below.rbegin(); part != below.rend(); ++part) {
        if (part->empty() || *part == ".")
            continue;
        if (*part != "..") {
            kept.push_back(*part);
        } else if (!kept.empty()) {
            kept.pop_back();
        } else {
            // No missing part is left to cancel, so ".." climbs from the existing folder, through
            // the kernel: with only /data existing, /data/new/../../x drops "new", then moves to
            // /data/.. and keeps "/x".
            struct stat parent;
            if (stat((existing + "/..").c_str(), &parent) == 0) {
                existing += "/..";
                status = parent;
            } else {
                kept.push_back(*part);
            }
        }
    }
    FolderKey key{status.st_dev, status.st_ino, std::string()};
    for (const std::string& part : kept)
        key.missing += "/" + part;
    return key;
}

int Folders::idOf(std::string_view spelling)
{
    // The id check keeps an empty spelling from matching the initial empty `lastSpelling`.
    if (lastId >= 0 && spelling == lastSpelling)
        return lastId;
    lastSpelling = std::string(spelling);
    auto known = bySpelling.find(lastSpelling);
    if (known == bySpelling.end()) {
        FolderKey resolved = resolveFolder(spelling);
        auto folder = byKey.find(resolved);
        if (folder == byKey.end()) {
            // The id is the index that the next two pushes fill, so the three must stay together.
            folder = byKey.emplace(resolved, int(keys.size())).first;
            keys.push_back(std::move(resolved));
            spellings.push_back(lastSpelling);
        }
        // The answer is kept for good: a folder created later keeps its id and its missing parts.
        known = bySpelling.emplace(lastSpelling, folder->second).first;
    }
    lastId = known->second;
    return lastId;
}
