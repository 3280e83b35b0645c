// The volume as a stack of slice grids: built from a grid description file
// or from a flat list of names, then checked slice against slice.
#include "grid/tilegrid.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "cmdline/options.h"
#include "cmdline/report.h"
#include "grid/description.h"

namespace {

// Every slice must have slice 0's layout, so that the passes may take the
// tile layout of every slice from slice 0.
void checkSlicesAgree(ImageTileGrid3D& volume)
{
    const ImageTileGrid2D& first = volume.layers[0];
    volume.width = first.width;
    volume.height = first.height;
    volume.gray = true;
    for (int z = 0; z < volume.depth; ++z) {
        const ImageTileGrid2D& slice = volume.layers[size_t(z)];
        if (!slice.gray)
            volume.gray = false;
        if (slice.width != volume.width)
            fatalError("[ERROR] ImageTileGrid3D: total width is inconsistent: %d != %d (%d)\n", volume.width,
                       slice.width, z);
        if (slice.height != volume.height)
            fatalError("[ERROR] ImageTileGrid3D: total height is inconsistent: %d != %d (%d)\n", volume.height,
                       slice.height, z);
        if (slice.columnWidths[0] != first.columnWidths[0])
            fatalError("[ERROR] ImageTileGrid3D: column widths are inconsistent: %d != %d (%d)\n",
                       first.columnWidths[0], slice.columnWidths[0], z);
        if (slice.rowHeights[0] != first.rowHeights[0])
            fatalError("[ERROR] ImageTileGrid3D: row heights are inconsistent: %d != %d (%d)\n", first.rowHeights[0],
                       slice.rowHeights[0], z);
    }
}

}  // namespace

void ImageTileGrid3D::read(const std::string& path)
{
    depth = 0;
    layers.clear();
    GridDescriptionReader description(path);
    const GridCounts counts = description.readHeader();
    depth = counts.depth;

    // Slice by slice: each slice grid is built, probing its tiles, before
    // the next slice's names are read, so only one slice's names are held.
    // The slices are added as they are built rather than allocated for the
    // header's count up front.
    for (int z = 0; z < depth; ++z) {
        if (options::progress.set)
            std::printf("Initializing Layer: %d / %d               \r", z, depth);
        std::vector<std::string> names = description.readSliceNames(z, counts.columns * counts.rows);
        layers.emplace_back();
        layers.back().init(counts.columns, counts.rows, std::move(names));
    }
    if (options::progress.set)
        std::printf("\n");
    checkSlicesAgree(*this);
}

void ImageTileGrid3D::init(const std::vector<std::string>& names, int tileColumns, int tileRows, int slices)
{
    const std::int64_t sliceTiles = std::int64_t(tileColumns) * tileRows;
    if (tileColumns < 1 || tileRows < 1 || slices < 1 || sliceTiles * slices > INT_MAX ||
        names.size() != size_t(sliceTiles) * size_t(slices))
        fatalError("[ERROR] ImageTileGrid3D: %d x %d x %d tiles need as many names, got %zu\n", tileColumns,
                   tileRows, slices, names.size());
    clear();
    depth = slices;
    layers.resize(size_t(slices));
    for (int z = 0; z < slices; ++z) {
        const auto first = names.begin() + std::ptrdiff_t(z) * sliceTiles;
        layers[size_t(z)].init(tileColumns, tileRows, std::vector<std::string>(first, first + sliceTiles));
    }
    checkSlicesAgree(*this);
}

void ImageTileGrid3D::clear()
{
    for (ImageTileGrid2D& slice : layers)
        slice.clear();
    std::vector<ImageTileGrid2D>().swap(layers);
    depth = 0;
}

void ImageTileGrid3D::removeFiles()
{
    // A tile that is already gone, or cannot be deleted, is passed over.
    for (ImageTileGrid2D& slice : layers) {
        for (const std::string& name : slice.tileNames)
            std::remove(name.c_str());
        slice.clear();
    }
    clear();
}
