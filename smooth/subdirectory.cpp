// The per-slice folders of `--subDirs`, shared by the passes and the one pass.
#include <sys/stat.h>

#include "base/report.h"
#include "smooth/passes.h"

void sliceSubDirectory(const std::string& prefix, const char* passName)
{
    // The prefix ends in the separator; the status query wants the bare name.
    std::string directory = prefix;
    if (!directory.empty() && directory.back() == '/')
        directory.pop_back();

    struct stat status;
    if (stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return;
    // One attempt only; a slice whose directory is missing fails later, at
    // its first tile write.
    if (mkdir(prefix.c_str(), 0777) != 0)
        warningMessage("[ERROR] %s: Failed to create directory: %s\n", passName, prefix.c_str());
}

void makeSliceFolders(const TileNaming& naming, PassTiles tiles, int firstSlice, int endSlice)
{
    if (!naming.subDirs)
        return;
    const bool scratch = tiles == PassTiles::scratch;
    for (int z = firstSlice; z < endSlice; ++z)
        sliceSubDirectory(slicePrefix(scratch ? naming.scratchHeader : naming.outputHeader, z, true),
                          scratch ? "smoothXY" : "smoothZ");
}
