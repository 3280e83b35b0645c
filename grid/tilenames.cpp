// The names of the scratch and output tiles, and the per-slice directory
// prefix that `--subDirs` puts in front of them.
#include "grid/tilegrid.h"

#include "cmdline/options.h"

namespace {

std::string headerOf(const cmdLineString& option) { return option.set ? option.value : std::string(); }

std::string tileName(const std::string& prefix, const char* kind, int z, int y, int x)
{
    return prefix + kind + "_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" + std::to_string(x) +
           "." + tileExtension();
}

}  // namespace

std::string slicePrefix(const std::string& headerValue, int z)
{
    // Each slice gets its own directory "<header>_<z>"; '/' is this
    // platform's directory separator.
    if (options::subDirs.set)
        return headerValue + "_" + std::to_string(z) + "/";
    return headerValue;
}

std::string scratchTileName(int z, int y, int x)
{
    return tileName(slicePrefix(headerOf(options::scratchHeader), z), "_xyscratch", z, y, x);
}

std::string outputTileName(int z, int y, int x)
{
    return tileName(slicePrefix(headerOf(options::header), z), "", z, y, x);
}
