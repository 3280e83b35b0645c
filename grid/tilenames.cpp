// The names of the scratch and output tiles, and the per-slice directory
// prefix that one directory per slice puts in front of them.
#include "grid/tilegrid.h"

namespace {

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
