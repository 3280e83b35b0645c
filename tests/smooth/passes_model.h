// A whole-volume model of both passes for the pass tests, and the generated
// tile volumes they run on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/tilegrid.h"

// Every slice in memory, row-major, `channels` interleaved samples per pixel
// of `bits` bits: 8 (0..255) or 16 (0..65535).
struct VolumeImage {
    int depth = 0, width = 0, height = 0, channels = 1, bits = 8;
    std::vector<std::vector<std::uint16_t>> slices;

    std::uint16_t& at(int z, int x, int y, int s) { return slices[z][(std::size_t(y) * width + x) * channels + s]; }
    std::uint16_t at(int z, int x, int y, int s) const
    {
        return slices[z][(std::size_t(y) * width + x) * channels + s];
    }
};

// The tile layout of a generated volume: every tile column but the last is
// tileWidth wide, the last lastWidth; the same for rows.
struct GeneratedLayout {
    int columns = 1, rows = 1;
    int tileWidth = 1, tileHeight = 1;
    int lastWidth = 1, lastHeight = 1;
    int depth = 1;

    int widthOf(int x) const { return x == columns - 1 ? lastWidth : tileWidth; }
    int heightOf(int y) const { return y == rows - 1 ? lastHeight : tileHeight; }
    int width() const { return (columns - 1) * tileWidth + lastWidth; }
    int height() const { return (rows - 1) * tileHeight + lastHeight; }
};

// The x step then the y step, each with border renormalisation and rounding
// to samples of the volume's bits, over every slice.
VolumeImage modelSmoothXY(const VolumeImage& input, float sigma);

// The cross-slice weighted average of every pixel, optionally with outlier
// rejection at `zReject` standard deviations and black exclusion.
VolumeImage modelSmoothZ(const VolumeImage& input, float sigma, bool reject, float zReject, bool noBlack);

// Writes a volume of pseudo-random 8-bit tiles (with some black pixels)
// under `directory`; tile (x, y) of slice z gets extensions[(x + y + z) %
// size]. Returns the names, slice-major.
std::vector<std::string> writeInputVolume(const std::string& directory, const GeneratedLayout& layout, bool grayTiles,
                                          const std::vector<std::string>& extensions, unsigned seed);

// A kind of 16-bit tile file: its extension and, for TIFF, whether it is
// big-endian (the tool's writers write the machine's byte order).
struct DeepTileKind {
    std::string extension;
    bool bigEndian = false;
};

// The same with 16-bit tiles, their samples over the whole range, of the
// kinds taken in turn as above.
std::vector<std::string> writeDeepInputVolume(const std::string& directory, const GeneratedLayout& layout,
                                              bool grayTiles, const std::vector<DeepTileKind>& kinds, unsigned seed);

// Assembles the tiles named slice-major in `names` into whole slices, read
// as gray (channels 1) or colour (3) through the tile readers, with samples
// of `bits` bits. A tile whose size differs from the layout is reported as a
// test failure.
VolumeImage readVolume(const std::vector<std::string>& names, const GeneratedLayout& layout, int channels,
                       int bits = 8);

// The names of all tiles of a volume grid, slice-major.
std::vector<std::string> gridTileNames(const ImageTileGrid3D& grid);

// An empty string, or "slice z, x, y, channel s: a != b" at the first
// difference of two volumes of the same shape (or the shape difference).
std::string firstDifference(const VolumeImage& actual, const VolumeImage& expected);
