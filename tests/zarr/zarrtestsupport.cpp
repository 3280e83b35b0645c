#include "zarrtestsupport.h"

#include "support/testsupport.h"

namespace {

const char* const prelude = R"(import sys, json, os
import numpy as np
import zarr, numcodecs
from numcodecs import Blosc, Zstd, Zlib, GZip
def value(z, y, x, c, mod):
    return (z * 7 + y * 13 + x * 3 + c * 50 + 1) % mod
)";

}  // namespace

std::string runZarrPython(const std::string& folder, const std::string& script)
{
    const std::string path = folder + "/script.py";
    writeFileText(path, std::string(prelude) + script + "\nprint('OK')\n");
    const CommandResult result = runShell("/usr/bin/python3 " + path + " 2>&1", folder);
    const std::string& out = result.standardOutput;
    if (result.exitStatus == 0 && out.size() >= 3 && out.compare(out.size() - 3, 3, "OK\n") == 0)
        return "";
    return "python: status " + std::to_string(result.exitStatus) + "\n" + out + result.standardError;
}

bool pythonZarrAvailable()
{
    return runShell("/usr/bin/python3 -c 'import zarr, numcodecs, numpy' 2>/dev/null").exitStatus == 0;
}
