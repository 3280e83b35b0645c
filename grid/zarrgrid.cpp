// A Zarr volume as a grid of tiles: regular tiles of a chosen size across
// every slice, read as regions of the array.
#include <algorithm>
#include <climits>

#include "base/report.h"
#include "grid/tilegrid.h"
#include "zarr/image.h"

// Lays a tile grid over a Zarr volume without reading pixels here: readZarr fills one 2D slice per
// z with tile sizes and names. The slices share ownership of a single opened volume, and each
// keeps its own z as sliceIndex. attachZarr only replaces that volume and index, so depth and
// slices must already agree with each other.
void ImageTileGrid3D::readZarr(const std::string& path, int tileWidth, int tileHeight)
{
    clear();
    auto volume = std::make_shared<ZarrVolume>(openZarrVolume(path));
    // A size of zero or less selects the chunk's size, and a tile is never wider than the volume.
    const int bW = std::min(tileWidth > 0 ? tileWidth : volume->chunkWidth, volume->width);
    const int bH = std::min(tileHeight > 0 ? tileHeight : volume->chunkHeight, volume->height);
    const int columns = (volume->width + bW - 1) / bW, rows = (volume->height + bH - 1) / bH;
    // The product is widened to 64 bits first, so the comparison itself does not wrap.
    if (std::int64_t(columns) * rows * volume->depth > INT_MAX)
        fatalError("[ERROR] ImageTileGrid3D: Too many tiles: %d x %d x %d\n", columns, rows, volume->depth);
    depth = volume->depth;
    width = volume->width;
    height = volume->height;
    gray = volume->channels == 1;
    sampleBits = volume->type == SampleType::Float32 ? 32 : volume->type == SampleType::UInt16 ? 16 : 8;
    const ArrayMetadata& metadata = volume->store->metadata();
    // Axes other than z, y and x stay at index 0 in every chunk name.
    std::vector<std::int64_t> index(static_cast<std::size_t>(metadata.rank()), 0);
    slices.resize(static_cast<std::size_t>(depth));
    for (int z = 0; z < depth; ++z) {
        ImageTileGrid2D& slice = slices[static_cast<std::size_t>(z)];
        slice.columns = columns;
        slice.rows = rows;
        slice.width = width;
        slice.height = height;
        slice.gray = gray;
        slice.sampleBits = sampleBits;
        slice.firstTileBits = sampleBits;
        slice.chunks = volume;
        slice.sliceIndex = z;
        slice.rowHeights.assign(static_cast<std::size_t>(rows), bH);
        // The last row takes the remainder: height 1000 with bH 300 gives 4 rows, the last 1000 -
        // 900 = 100 high.
        slice.rowHeights.back() = height - (rows - 1) * bH;
        slice.columnWidths.assign(static_cast<std::size_t>(columns), bW);
        slice.columnWidths.back() = width - (columns - 1) * bW;
        slice.tileNames.reserve(static_cast<std::size_t>(columns) * rows);
        index[static_cast<std::size_t>(volume->zAxis)] = z / volume->chunkDepth;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                // A tile is named after the chunk holding its top-left pixel: y = 3, bH = 100 and
                // chunkHeight 256 give 300 / 256 = 1. Several tiles can therefore share a name.
                index[static_cast<std::size_t>(volume->yAxis)] = std::int64_t(y) * bH / volume->chunkHeight;
                index[static_cast<std::size_t>(volume->xAxis)] = std::int64_t(x) * bW / volume->chunkWidth;
                slice.tileNames.push_back(volume->store->chunkName(index.data()));
            }
        slice.tileNames.shrinkToFit();
    }
}

void ImageTileGrid3D::attachZarr(const std::string& path)
{
    auto volume = std::make_shared<ZarrVolume>(openZarrVolume(path));
    for (int z = 0; z < depth; ++z) {
        slices[static_cast<std::size_t>(z)].chunks = volume;
        slices[static_cast<std::size_t>(z)].sliceIndex = z;
    }
}

std::string ImageTileGrid3D::zarrMetadataFile() const
{
    // Slice 0 can answer for the grid because all slices share one volume; without one the result
    // is empty.
    if (slices.empty() || !slices[0].chunks)
        return std::string();
    return slices[0].chunks->arrayPath + "/.zarray";
}
