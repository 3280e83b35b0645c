// The volume as a stack of slice grids: built from a grid description file
// or from a flat list of names, then checked slice against slice.
#include "grid/tilegrid.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/workers.h"
#include "base/report.h"
#include "grid/description.h"

namespace {

// Every slice must have slice 0's layout, so that the passes may take the
// tile layout of every slice from slice 0.
void checkSlicesAgree(ImageTileGrid3D& volume)
{
    const ImageTileGrid2D& first = volume.slices[0];
    volume.width = first.width;
    volume.height = first.height;
    volume.sampleBits = first.sampleBits;
    volume.gray = true;
    for (int z = 0; z < volume.depth; ++z) {
        const ImageTileGrid2D& slice = volume.slices[size_t(z)];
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

// Slice z's tiles are read at the sample depth of slice 0's (a slice's own
// tiles agree with its first one): checked as soon as the slice is built,
// so that the first tile of the volume with another depth is the one named.
void checkSliceDepth(const ImageTileGrid3D& volume, int z)
{
    const ImageTileGrid2D& first = volume.slices[0];
    const ImageTileGrid2D& slice = volume.slices[size_t(z)];
    if (slice.sampleBits != first.sampleBits)
        refuseMixedSampleDepths(slice.tileNames.c_str(0), slice.firstTileBits, first.tileNames.c_str(0),
                                first.firstTileBits);
}

}  // namespace

namespace {

// Slices are read ahead until their tiles give every worker a few probes,
// so that the probes run side by side even when a slice has few tiles; the
// names of one batch at most are held.
constexpr int mostSlicesAhead = 64;

void printSliceProgress(bool progress, int z, int depth)
{
    if (progress)
        std::printf("Initializing Layer: %d / %d               \r", z, depth);
}

}  // namespace

void ImageTileGrid3D::read(const std::string& path, int workers, bool progress)
{
    depth = 0;
    slices.clear();
    GridDescriptionReader description(path);
    const GridCounts counts = description.readHeader();
    depth = counts.depth;
    const int sliceTiles = counts.columns * counts.rows;
    const std::int64_t tilesAhead = workers > 1 ? std::int64_t(probesPerWorker) * workers : 1;

    // Batch by batch: the names of a few slices are read, their tiles probed
    // on the workers, and then each slice grid is built in slice order, with
    // its progress line, before the next batch's names are read. The checks
    // and every message come in the serial order: a failure to read a name
    // is held until the slices before it are built, and a tile whose probe
    // failed is probed again, serially, at its turn. The slices are added as
    // they are built rather than allocated for the header's count up front.
    for (int z = 0; z < depth;) {
        std::vector<NameList> batch;
        CapturedOutcome namesRead;
        std::int64_t batchTiles = 0;
        while (z + int(batch.size()) < depth && (batch.empty() || (batchTiles < tilesAhead &&
                                                                   int(batch.size()) < mostSlicesAhead))) {
            NameList names;
            const int slice = z + int(batch.size());
            namesRead = runCapturingFailures([&] { names = description.readSliceNames(slice, sliceTiles); });
            if (namesRead.failed)
                break;
            batch.push_back(std::move(names));
            batchTiles += sliceTiles;
        }

        // A batch of one slice is probed window by window as it is built
        // (so a slice of a million tiles holds a window of probes, not a
        // million); the small slices of a longer batch are probed together.
        std::vector<TileProbe> probes;
        if (workers > 1 && batch.size() > 1) {
            std::vector<std::string_view> views;
            views.reserve(size_t(batchTiles));
            for (const NameList& names : batch)
                for (size_t i = 0; i < names.size(); ++i)
                    views.push_back(names.view(i));
            probes = probeTilesAhead(views, workers);
        }

        for (size_t k = 0; k < batch.size(); ++k, ++z) {
            printSliceProgress(progress, z, depth);
            const TileProbe* sliceProbes = probes.empty() ? nullptr : probes.data() + k * size_t(sliceTiles);
            slices.emplace_back();
            slices.back().init(counts.columns, counts.rows, std::move(batch[k]), workers, sliceProbes);
            checkSliceDepth(*this, z);
        }
        if (namesRead.failed) {
            printSliceProgress(progress, z, depth);
            fatalError("%s", namesRead.message.c_str());
        }
    }
    if (progress)
        std::printf("\n");
    checkSlicesAgree(*this);
}

void ImageTileGrid3D::init(const std::vector<std::string>& names, int tileColumns, int tileRows, int sliceCount,
                           int workers, const TileProbe* sizes)
{
    const std::int64_t sliceTiles = std::int64_t(tileColumns) * tileRows;
    if (tileColumns < 1 || tileRows < 1 || sliceCount < 1 || sliceTiles * sliceCount > INT_MAX ||
        names.size() != size_t(sliceTiles) * size_t(sliceCount))
        fatalError("[ERROR] ImageTileGrid3D: %d x %d x %d tiles need as many names, got %zu\n", tileColumns,
                   tileRows, sliceCount, names.size());
    clear();
    depth = sliceCount;
    slices.resize(size_t(sliceCount));
    for (int z = 0; z < sliceCount; ++z) {
        NameList sliceNames;
        sliceNames.reserve(size_t(sliceTiles));
        for (std::int64_t k = 0; k < sliceTiles; ++k)
            sliceNames.push_back(names[size_t(z * sliceTiles + k)]);
        sliceNames.shrinkToFit();
        const TileProbe* sliceProbes = sizes ? sizes + size_t(z) * size_t(sliceTiles) : nullptr;
        slices[size_t(z)].init(tileColumns, tileRows, std::move(sliceNames), workers, sliceProbes);
        checkSliceDepth(*this, z);
    }
    checkSlicesAgree(*this);
}

void ImageTileGrid3D::init(int tileColumns, int tileRows, int sliceCount,
                           const std::function<std::string(int z, int y, int x)>& nameOf,
                           const std::function<TileProbe(int z, int y, int x)>& sizeOf)
{
    const std::int64_t sliceTiles = std::int64_t(tileColumns) * tileRows;
    if (tileColumns < 1 || tileRows < 1 || sliceCount < 1 || sliceTiles * sliceCount > INT_MAX)
        fatalError("[ERROR] ImageTileGrid3D: %d x %d x %d tiles are too many or none\n", tileColumns, tileRows,
                   sliceCount);
    clear();
    depth = sliceCount;
    slices.resize(size_t(sliceCount));
    std::vector<TileProbe> sizes(static_cast<size_t>(sliceTiles));
    for (int z = 0; z < sliceCount; ++z) {
        NameList sliceNames;
        sliceNames.reserve(size_t(sliceTiles));
        for (int y = 0; y < tileRows; ++y)
            for (int x = 0; x < tileColumns; ++x) {
                sliceNames.push_back(nameOf(z, y, x));
                sizes[size_t(y) * size_t(tileColumns) + size_t(x)] = sizeOf(z, y, x);
            }
        sliceNames.shrinkToFit();
        slices[size_t(z)].init(tileColumns, tileRows, std::move(sliceNames), 1, sizes.data());
        checkSliceDepth(*this, z);
    }
    checkSlicesAgree(*this);
}

void ImageTileGrid3D::clear()
{
    for (ImageTileGrid2D& slice : slices)
        slice.clear();
    std::vector<ImageTileGrid2D>().swap(slices);
    depth = 0;
}

void ImageTileGrid3D::removeFiles(int workers)
{
    // A tile that is already gone, or cannot be deleted, is passed over.
    // The deletions do not depend on each other, so with several workers
    // they run side by side, slice after slice.
    for (const ImageTileGrid2D& slice : slices) {
        const NameList& names = slice.tileNames;
        runOnWorkers(workers, names.size(), [&](std::size_t i) { std::remove(names.c_str(i)); });
    }
    for (ImageTileGrid2D& slice : slices)
        slice.clear();
    clear();
}
