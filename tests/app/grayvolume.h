// A gray 8-bit volume of TIFF tiles for the tests of the run's lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "support/testsupport.h"

// The tile grid of a test volume: `columns` x `rows` tiles a slice of
// tileWidth x tileHeight pixels, the last column lastWidth and the last row
// lastHeight pixels across, over `slices` slices.
struct GrayVolumeGrid {
    int columns, rows, slices;
    int tileWidth, tileHeight, lastWidth, lastHeight;
};

// Writes the tiles t_z<z>_y<y>_x<x>.tif of position-dependent samples into
// the directory, and their description in.txt, which names them by their
// paths when `fullPaths`, else as they stand in the directory.
inline void writeEdgedGrayVolume(const TempDir& directory, const GrayVolumeGrid& grid, bool fullPaths)
{
    std::string text = "width: " + std::to_string(grid.columns) + "\nheight: " + std::to_string(grid.rows) +
                       "\ndepth: " + std::to_string(grid.slices) + "\n";
    for (int z = 0; z < grid.slices; ++z)
        for (int y = 0; y < grid.rows; ++y)
            for (int x = 0; x < grid.columns; ++x) {
                const int w = x == grid.columns - 1 ? grid.lastWidth : grid.tileWidth;
                const int h = y == grid.rows - 1 ? grid.lastHeight : grid.tileHeight;
                std::vector<std::uint8_t> pixels(std::size_t(w) * h);
                for (std::size_t i = 0; i < pixels.size(); ++i)
                    pixels[i] = static_cast<std::uint8_t>((i * 31 + z * 17 + x * 5 + y * 3) % 256);
                const std::string name = "t_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                         std::to_string(x) + ".tif";
                writeImageGray(directory.file(name), pixels.data(), w, h);
                text += (fullPaths ? directory.file(name) : name) + "\n";
            }
    writeFileText(directory.file("in.txt"), text);
}
