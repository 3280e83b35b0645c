// The names of the scratch and output tiles, the per-slice directory
// prefix that one directory per slice puts in front of them, and the
// reading of a name's last part back into its tile.
#include <cctype>
#include <cstdint>

#include "grid/tilegrid.h"

namespace {

char folded(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool takeText(std::string_view text, std::size_t& at, std::string_view expected, bool foldCase)
{
    if (text.size() - at < expected.size())
        return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char have = text[at + i], want = expected[i];
        if (foldCase ? folded(have) != folded(want) : have != want)
            return false;
    }
    at += expected.size();
    return true;
}

// A number as std::to_string writes it (digits, no leading zero), below
// `limit`.
bool takeIndex(std::string_view text, std::size_t& at, int limit, int& value)
{
    const std::size_t first = at;
    std::int64_t number = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        number = number * 10 + (text[at] - '0');
        if (number >= limit)
            return false;
        ++at;
    }
    if (at == first || (text[first] == '0' && at - first > 1))
        return false;
    value = int(number);
    return true;
}

std::string tileName(const std::string& prefix, const char* kind, int z, int y, int x, const std::string& extension)
{
    return prefix + kind + "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) + "." +
           extension;
}

}  // namespace

std::string slicePrefix(const std::string& header, int z, bool subDirs)
{
    // Each slice gets its own directory "<header>_<z>"; '/' is this
    // platform's directory separator.
    if (subDirs)
        return header + "_" + std::to_string(z) + "/";
    return header;
}

std::string scratchTileName(const TileNaming& naming, int z, int y, int x)
{
    return tileName(slicePrefix(naming.scratchHeader, z, naming.subDirs), "_xyscratch", z, y, x, naming.extension);
}

std::string outputTileName(const TileNaming& naming, int z, int y, int x)
{
    return tileName(slicePrefix(naming.outputHeader, z, naming.subDirs), "", z, y, x, naming.extension);
}

std::optional<TilePosition> tilePositionOfLeaf(std::string_view leaf, std::string_view lead,
                                               std::string_view extension, int depth, int rows, int columns,
                                               bool foldCase)
{
    TilePosition at;
    std::size_t i = 0;
    if (takeText(leaf, i, lead, foldCase) && takeText(leaf, i, "_z", foldCase) && takeIndex(leaf, i, depth, at.z) &&
        takeText(leaf, i, "_y", foldCase) && takeIndex(leaf, i, rows, at.y) && takeText(leaf, i, "_x", foldCase) &&
        takeIndex(leaf, i, columns, at.x) && takeText(leaf, i, ".", false) &&
        takeText(leaf, i, extension, foldCase) && i == leaf.size())
        return at;
    return std::nullopt;
}
