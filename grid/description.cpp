// Reading and writing grid description files. Lines are read whole, whatever
// their length; a carriage return before the line feed is white space.
#include "grid/description.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "base/report.h"
#include "base/temporaries.h"
#include "grid/tilegrid.h"

namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t skipBlanks(const std::string& line, size_t at)
{
    while (at < line.size() && isBlank(line[at]))
        ++at;
    return at;
}

// Matches the line against the scanf pattern " <field> %d ": optional white
// space, the field name spelled exactly (colon included), optional white
// space, a decimal integer with an optional sign; the rest is ignored. A
// number beyond 32 bits is clamped, so hostile values stay defined and are
// then refused by the count checks.
bool matchHeaderField(const std::string& line, const std::string& field, int& value)
{
    size_t at = skipBlanks(line, 0);
    if (line.compare(at, field.size(), field) != 0)
        return false;
    at = skipBlanks(line, at + field.size());
    bool negative = false;
    if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
        negative = line[at] == '-';
        ++at;
    }
    if (at >= line.size() || !std::isdigit(static_cast<unsigned char>(line[at])))
        return false;
    std::int64_t magnitude = 0;
    for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
        magnitude = magnitude * 10 + (line[at] - '0');
        if (magnitude > std::int64_t(INT_MAX) + 1)
            magnitude = std::int64_t(INT_MAX) + 1;
    }
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    value = static_cast<int>(signedValue > INT_MAX ? INT_MAX : signedValue);
    return true;
}

// The first white-space-delimited word of the line; empty when it has none.
std::string_view firstWord(const std::string& line)
{
    const size_t start = skipBlanks(line, 0);
    size_t end = start;
    while (end < line.size() && !isBlank(line[end]))
        ++end;
    return std::string_view(line).substr(start, end - start);
}

}  // namespace

GridDescriptionReader::GridDescriptionReader(const std::string& described) : stream(described), path(described)
{
    // Said as the user would: the file named, and what is wrong with it.
    const int openError = stream.is_open() ? 0 : errno;
    if (path == "-")
        fatalError("[ERROR] --in -: the grid description is read from a file that --in names, not from standard "
                   "input\n");
    struct stat status;
    const bool found = stat(path.c_str(), &status) == 0;
    if (found && S_ISDIR(status.st_mode))
        fatalError("[ERROR] Cannot read the grid description %s: it is a folder, and no Zarr array or image\n",
                   path.c_str());
    if (!stream.is_open())
        fatalError("[ERROR] Cannot read the grid description %s: %s\n", path.c_str(),
                   openError != 0 ? std::strerror(openError) : "it cannot be opened for reading");
    if (found && S_ISREG(status.st_mode))
        fileBytes = status.st_size;
}

GridCounts GridDescriptionReader::readHeader()
{
    std::string lines[3];
    for (std::string& line : lines)
        if (!std::getline(stream, line))
            fatalError("[ERROR] The grid description %s ends before its three header lines (width:, height:, "
                       "depth:)\n",
                       path.c_str());

    // Every field is tried on every line, so the order is free and a later
    // line overrides an earlier one.
    GridCounts counts;
    for (const std::string& line : lines) {
        matchHeaderField(line, "width:", counts.columns);
        matchHeaderField(line, "height:", counts.rows);
        matchHeaderField(line, "depth:", counts.depth);
    }
    if (counts.columns <= 0 || counts.rows <= 0 || counts.depth <= 0)
        fatalError("[ERROR] The grid description %s does not give its tile columns, tile rows and slices as "
                   "numbers above 0: width %d, height %d, depth %d\n",
                   path.c_str(), counts.columns, counts.rows, counts.depth);
    const std::int64_t sliceTiles = std::int64_t(counts.columns) * counts.rows;
    if (sliceTiles > INT_MAX || sliceTiles * counts.depth > INT_MAX)
        fatalError("[ERROR] ImageTileGrid3D: Too many tiles: %d x %d x %d\n", counts.columns, counts.rows,
                   counts.depth);
    return counts;
}

NameList GridDescriptionReader::readSliceNames(int z, int count)
{
    // Room for the pointers is reserved only as far as the rest of the file
    // could hold names (each needs at least a character and a line end): a
    // hostile count ends at the end of the file, not in a huge allocation.
    NameList names;
    const std::streamoff position = stream.tellg();
    if (fileBytes > 0 && position >= 0 && position <= fileBytes)
        names.reserve(size_t(std::min<std::int64_t>(count, (fileBytes - position) / 2 + 1)));
    std::string line;
    for (int k = 0; k < count; ++k) {
        if (!std::getline(stream, line))
            fatalError("[ERROR] The grid description %s ends before the name of tile %d of slice %d\n", path.c_str(),
                       k, z);
        const std::string_view name = firstWord(line);
        if (name.empty())
            fatalError("[ERROR] The grid description %s has an empty line for the name of tile %d of slice %d\n",
                       path.c_str(), k, z);
        names.push_back(name);
    }
    names.shrinkToFit();
    return names;
}

std::string partialDescriptionPath(const std::string& path) { return temporaryPathOf(path); }

void writeGridDescription(const std::string& path, const TileNaming& naming, int tileColumns, int tileRows,
                          int slices)
{
    // The description is the sign that a run finished, so it appears whole
    // or not at all: it is written to its temporary beside its place and
    // renamed over it at the end (temporaries.h), and a killed run or a
    // failed write leaves no description. A path that is there and is no
    // regular file (a device) is written in place, never replaced.
    struct stat status;
    const bool inPlace = stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    std::FILE* file = inPlace ? std::fopen(path.c_str(), "w") : createTemporaryStreamOf(path);
    if (!file)
        fatalError("[ERROR] Failed to open file for writing: %s\n", path.c_str());

    // Every write is checked, and the close too: a full disk must not pass
    // for a written description.
    bool written = std::fprintf(file, "width: %d\nheight: %d\ndepth: %d\n", tileColumns, tileRows, slices) >= 0;
    for (int z = 0; z < slices && written; ++z)
        for (int y = 0; y < tileRows && written; ++y)
            for (int x = 0; x < tileColumns && written; ++x)
                written = std::fprintf(file, "%s\n", outputTileName(naming, z, y, x).c_str()) >= 0;
    written = written && std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    const bool placed = written && closed && (inPlace || renameTemporaryOver(path));
    if (!placed) {
        if (!inPlace)
            removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write file: %s\n", path.c_str());
    }
}
