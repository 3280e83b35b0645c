/*
 * Lets tests compare volumes with numpy and zarr in a separate python process. One path writes a
 * script file between a fixed prelude and a closing print, runs it and turns status and output
 * into an empty string or a failure text. The other assembles the tiles of a volume into one dense
 * array and writes it raw, with a text shape beside it.
 */
#include "zarrtestsupport.h"

#include <cstdint>
#include <fstream>
#include <vector>

#include "grid/tilegrid.h"
#include "imageio/imageio.h"
#include "support/testsupport.h"

namespace {

// The formula must stay equal to patternValue in the header, or both sides would expect different
// samples.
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
    // An exception or an early exit skips the final print, so even a script ending early with
    // status 0 counts as failed.
    writeFileText(path, std::string(prelude) + script + "\nprint('OK')\n");
    const CommandResult result = runShell("/usr/bin/python3 " + path + " 2>&1", folder);
    const std::string& out = result.standardOutput;
    // The size test keeps size() - 3 from wrapping below zero on short output.
    if (result.exitStatus == 0 && out.size() >= 3 && out.compare(out.size() - 3, 3, "OK\n") == 0)
        return "";
    return "python: status " + std::to_string(result.exitStatus) + "\n" + out + result.standardError;
}

bool pythonZarrAvailable()
{
    return runShell("/usr/bin/python3 -c 'import zarr, numcodecs, numpy' 2>/dev/null").exitStatus == 0;
}

namespace {

template <typename Sample>
void dumpSamples(const ImageTileGrid3D& volume, int channels, const std::string& path)
{
    std::vector<Sample> all(static_cast<std::size_t>(volume.depth) * volume.height * volume.width * channels);
    for (int z = 0; z < volume.depth; ++z) {
        const ImageTileGrid2D& slice = volume.slices[static_cast<std::size_t>(z)];
        int top = 0;
        for (int y = 0; y < slice.rows; ++y) {
            int left = 0;
            for (int x = 0; x < slice.columns; ++x) {
                int w = 0, h = 0;
                const SampleBuffer<Sample> tile =
                    readImageSamples<Sample>(slice.tileNames[static_cast<std::size_t>(y) * slice.columns + x],
                                             channels == 1, w, h);
                // Tiles land at running offsets, so smaller edge tiles fit. With a 700 x 600 gray
                // volume, z = 1, top = 256, r = 2 and left = 256, the row starts at (600 + 258) *
                // 700 + 256 = 600856.
                for (int r = 0; r < h; ++r)
                    for (int i = 0; i < w * channels; ++i)
                        all[((static_cast<std::size_t>(z) * volume.height + top + r) * volume.width + left) *
                                channels + i] = tile[static_cast<std::size_t>(r) * w * channels + i];
                left += slice.columnWidths[static_cast<std::size_t>(x)];
            }
            top += slice.rowHeights[static_cast<std::size_t>(y)];
        }
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(all.data()),
                                                static_cast<std::streamsize>(all.size() * sizeof(Sample)));
    std::ofstream(path + ".shape") << volume.depth << " " << volume.height << " " << volume.width << " "
                                   << channels << " " << sizeof(Sample) << "\n";
}

}  // namespace

void dumpTileGrid(const std::string& description)
{
    ImageTileGrid3D volume;
    volume.read(description);
    // One channel count for the whole volume keeps the sample stride equal across tiles.
    const int channels = volume.gray ? 1 : 3;
    if (volume.sampleBits == 16)
        dumpSamples<std::uint16_t>(volume, channels, description + ".raw");
    else
        dumpSamples<std::uint8_t>(volume, channels, description + ".raw");
}
