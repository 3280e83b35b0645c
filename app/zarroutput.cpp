/*
 * Writes the run's output tiles as chunks of a multi-level Zarr image, and settles that image's
 * layout, checks and memory estimates. Tiles reach a sink that writes level 0 and, when
 * levelOneFromTilesFits allows it, fills level 1 on the way; buildPyramid makes the remaining
 * levels and has to run after the tiles are in. The output's constructor and the fit test both
 * take chunk sizes and level count from zarrLayoutOf, so they agree. Chunks that need several
 * tiles wait in memory, in maps that the writing threads share under one lock.
 */
#include "app/zarroutput.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/pathidentity.h"
#include "base/report.h"
#include "base/tilecount.h"
#include "zarr/pyramid.h"

namespace {

// Level 0's chunks from the output tiles: a tile that is a whole chunk one
// slice deep is written at once; others are copied into their chunk, which
// is written when its last slice came. With `levelOne`, each tile is also
// halved into its part of a chunk of level 1, which is written once every
// tile under it has come: level 1 then needs no reading back of level 0.
class ZarrTileSink final : public TileSink {
public:
    ZarrTileSink(std::shared_ptr<ZarrImage> output, int sliceDepth, bool levelOne, int tileRows, int tileColumns)
        : image(std::move(output)), depth(sliceDepth), halving(levelOne)
    {
        // Without halving the two count tables stay empty and level 1 is not asked for its shape,
        // as the image may have a single level.
        if (!halving)
            return;
        // The tiles under each chunk row and column of level 1.
        const ZarrChunkShape above = image->chunkShape(0), chunk = image->chunkShape(1);
        // A tile row starts at half its level 0 offset in level 1. With chunks 256 high on both
        // levels, rows 0 to 4 start at 0, 128, 256, 384 and 512, so rowsUnder becomes {2, 2, 1};
        // the last chunk expects fewer tiles.
        for (int r = 0; r < tileRows; ++r) {
            const std::size_t at = static_cast<std::size_t>(r * (above.height / 2) / chunk.height);
            rowsUnder.resize(std::max(rowsUnder.size(), at + 1));
            ++rowsUnder[at];
        }
        for (int c = 0; c < tileColumns; ++c) {
            const std::size_t at = static_cast<std::size_t>(c * (above.width / 2) / chunk.width);
            columnsUnder.resize(std::max(columnsUnder.size(), at + 1));
            ++columnsUnder[at];
        }
    }

    // A virtual method cannot be a template, so there is one overload for each sample type, all
    // passing to the same put.
    void writeTile(int z, int row, int column, const std::uint8_t* block, int blockWidth, int tileWidth,
                   int tileHeight) const override
    {
        put(z, row, column, block, blockWidth, tileWidth, tileHeight);
    }
    void writeTile(int z, int row, int column, const std::uint16_t* block, int blockWidth, int tileWidth,
                   int tileHeight) const override
    {
        put(z, row, column, block, blockWidth, tileWidth, tileHeight);
    }
    void writeTile(int z, int row, int column, const float* block, int blockWidth, int tileWidth,
                   int tileHeight) const override
    {
        put(z, row, column, block, blockWidth, tileWidth, tileHeight);
    }
    std::string fileOf(int z, int row, int column) const override
    {
        // Every slice of a deep chunk gives the same name: with chunks 4 slices deep, slices 4 to
        // 7 all map to index 1. Three-channel images take one more leading index, 0 here.
        const ZarrChunkShape chunk = image->chunkShape(0);
        const std::int64_t plain[] = {z / chunk.depth, row, column};
        const std::int64_t colour[] = {0, z / chunk.depth, row, column};
        return image->level(0).chunkName(image->layout().channels == 3 ? colour : plain);
    }

    // The chunk of level 1 that the unit of this tile fills from its
    // tiles, named by the first tile under it.
    void addFilesAlsoWritten(int z, int row, int column, std::vector<std::string>& names) const override
    {
        if (!halving)
            return;
        const ZarrChunkShape above = image->chunkShape(0), chunk = image->chunkShape(1);
        const auto chunkRow = [&](int r) { return r * (above.height / 2) / chunk.height; };
        const auto chunkColumn = [&](int c) { return c * (above.width / 2) / chunk.width; };
        const int cy = chunkRow(row), cx = chunkColumn(column);
        // Just one tile under each chunk passes: the one in the chunk's first slice whose
        // neighbours above and to the left fall in other chunks. With equal chunk sizes on both
        // levels, row 2 names chunk row 1 and row 3 does not, so no name is added twice.
        if (z % chunk.depth != 0 || (row > 0 && chunkRow(row - 1) == cy) ||
            (column > 0 && chunkColumn(column - 1) == cx))
            return;
        const std::int64_t plain[] = {z / chunk.depth, cy, cx};
        const std::int64_t colour[] = {0, z / chunk.depth, cy, cx};
        names.push_back(image->level(1).chunkName(image->layout().channels == 3 ? colour : plain));
    }

private:
    // A chunk being filled. Empty bytes mean that no tile has claimed it yet; arrived counts the
    // tiles whose samples are completely copied in, not those that have merely started.
    struct Pending {
        std::vector<std::uint8_t> bytes;
        int arrived = 0;
    };

    // Takes one tile into level 0, and into level 1 when halving. The halving comes before the
    // whole-chunk shortcut because that path returns early. Otherwise the tile is copied into a
    // buffer keyed by its chunk, and the call that brings the last slice writes the chunk.
    template <typename Sample>
    void put(int z, int row, int column, const Sample* block, int blockWidth, int tileWidth, int tileHeight) const
    {
        countWrittenTile();
        if (halving)
            halve(z, row, column, block, blockWidth, tileWidth, tileHeight);
        const ZarrChunkShape chunk = image->chunkShape(0);
        const int channels = image->layout().channels;
        // writeChunk gets only a pointer, so the block's rows must follow each other without a gap
        // and fill the chunk: hence the test on blockWidth too. Smaller tiles at the right or
        // bottom edge take the buffered path, which pads them.
        if (chunk.depth == 1 && tileWidth == chunk.width && tileHeight == chunk.height && blockWidth == chunk.width) {
            image->writeChunk(0, z, row, column, block);
            return;
        }
        const std::size_t sliceSamples = static_cast<std::size_t>(chunk.height) * chunk.width * channels;
        const int cz = z / chunk.depth;
        // The last chunk in z may be cut short: with 10 slices and chunks 4 deep, chunk 2 waits
        // for min(4, 10 - 8) = 2 slices. Waiting for 4 would leave it unwritten.
        const int slices = std::min(chunk.depth, depth - cz * chunk.depth);
        const auto key = std::make_tuple(cz, row, column);
        Sample* pixels = nullptr;
        {
            const std::lock_guard<std::mutex> hold(lock);
            Pending& entry = pending[key];
            // The first tile to come allocates the whole chunk as zeros, so places beyond the
            // image's edge or its last slice hold zeros in the file.
            if (entry.bytes.empty())
                entry.bytes.assign(sliceSamples * chunk.depth * sizeof(Sample), 0);
            // The pointer stays valid after the lock is released: inserting into a std::map does
            // not move other entries, the buffer is not resized again, and the entry is erased
            // only after its last tile has been counted.
            pixels = reinterpret_cast<Sample*>(entry.bytes.data());
        }
        Sample* slice = pixels + static_cast<std::size_t>(z - cz * chunk.depth) * sliceSamples;
        // The copy runs without the lock, as each slice of the chunk has its own range of the
        // buffer. Source and target rows have different strides, so it goes row by row.
        for (int y = 0; y < tileHeight; ++y)
            std::memcpy(slice + static_cast<std::size_t>(y) * chunk.width * channels,
                        block + static_cast<std::size_t>(y) * blockWidth * channels,
                        static_cast<std::size_t>(tileWidth) * channels * sizeof(Sample));
        std::vector<std::uint8_t> whole;
        {
            // The tile is counted only after its copy. Taking the same lock also makes the other
            // threads' copies visible to the thread that finds the chunk complete.
            const std::lock_guard<std::mutex> hold(lock);
            Pending& entry = pending[key];
            if (++entry.arrived < slices)
                return;
            // The buffer is taken out of the map under the lock so that the slow coding and
            // writing below hold up no other thread.
            whole.swap(entry.bytes);
            pending.erase(key);
        }
        image->writeChunk(0, cz, row, column, reinterpret_cast<const Sample*>(whole.data()));
    }

    // The tile's 2 x 2 means into its place in the chunk of level 1 above it.
    template <typename Sample>
    void halve(int z, int row, int column, const Sample* block, int blockWidth, int tileWidth, int tileHeight) const
    {
        // Only rows and columns are halved; z keeps its slice number. With chunks 256 high, tile
        // row 3 starts at top = 384, which is chunk row 1, 128 rows down. Level 0's chunk height
        // and width must be even, or neighbouring halves would not meet exactly.
        const ZarrChunkShape above = image->chunkShape(0), chunk = image->chunkShape(1);
        const int channels = image->layout().channels;
        const int top = row * (above.height / 2), left = column * (above.width / 2);
        const int cz = z / chunk.depth, cy = top / chunk.height, cx = left / chunk.width;
        const std::size_t sliceSamples = static_cast<std::size_t>(chunk.height) * chunk.width * channels;
        const auto key = std::make_tuple(cz, cy, cx);
        Sample* pixels = nullptr;
        {
            const std::lock_guard<std::mutex> hold(lock);
            Pending& entry = halved[key];
            if (entry.bytes.empty())
                entry.bytes.assign(sliceSamples * chunk.depth * sizeof(Sample), 0);
            pixels = reinterpret_cast<Sample*>(entry.bytes.data());
        }
        Sample* slice = pixels + static_cast<std::size_t>(z - cz * chunk.depth) * sliceSamples;
        // An odd height rounds up: 101 rows give 51, and the last one has no lower partner, which
        // halveRows is told by a null pointer.
        for (int y = 0; 2 * y < tileHeight; ++y) {
            const Sample* upper = block + static_cast<std::size_t>(2 * y) * blockWidth * channels;
            const Sample* lower = 2 * y + 1 < tileHeight ? upper + static_cast<std::size_t>(blockWidth) * channels : nullptr;
            halveRows(upper, lower, tileWidth, channels,
                      slice + (static_cast<std::size_t>(top - cy * chunk.height + y) * chunk.width +
                               static_cast<std::size_t>(left - cx * chunk.width)) * channels);
        }
        const int slices = std::min(chunk.depth, depth - cz * chunk.depth);
        // A full chunk one slice deep with two tile rows and two columns under it waits for 1 * 2
        // * 2 = 4 tiles; one at the bottom edge with a single row under it waits for 2.
        const int expected = slices * rowsUnder[static_cast<std::size_t>(cy)] * columnsUnder[static_cast<std::size_t>(cx)];
        std::vector<std::uint8_t> whole;
        {
            // The same hand-over as in put: count after the copy, take the buffer out under the
            // lock, write outside it.
            const std::lock_guard<std::mutex> hold(lock);
            Pending& entry = halved[key];
            if (++entry.arrived < expected)
                return;
            whole.swap(entry.bytes);
            halved.erase(key);
        }
        image->writeChunk(1, cz, cy, cx, reinterpret_cast<const Sample*>(whole.data()));
    }

    std::shared_ptr<ZarrImage> image;
    const int depth;
    const bool halving;
    std::vector<int> rowsUnder, columnsUnder;
    // Guards both maps, and is mutable with them because the writing methods are const. The maps
    // are separate since a level 0 chunk and a level 1 chunk can have the same key.
    mutable std::mutex lock;
    mutable std::map<std::tuple<int, int, int>, Pending> pending;
    mutable std::map<std::tuple<int, int, int>, Pending> halved;
};

// The path as the file system resolves it; a missing last part is taken as
// named inside its resolved folder.
std::string resolvedPath(const std::string& path)
{
    // Given a null buffer, realpath allocates the result, which the caller has to free. It fails
    // when the path does not exist, the usual case for an output still to be created.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        std::string text(resolved);
        std::free(resolved);
        return text;
    }
    const PathParts parts = splitPath(path);
    const std::string folder(parts.folder), leaf(parts.leaf);
    if (char* resolved = realpath(folder.c_str(), nullptr)) {
        std::string text(resolved);
        std::free(resolved);
        // The root already ends in a slash; adding another would give "//name", which would not
        // match the same path resolved in full.
        return text == "/" ? "/" + leaf : text + "/" + leaf;
    }
    // When the folder cannot be resolved either, the path is compared as it was spelled.
    return path;
}

// Whether `inner` is `outer` or lies inside it.
bool within(const std::string& inner, const std::string& outer)
{
    // The character after the common part must be a slash, so that /data/out2 does not count as
    // inside /data/out.
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              inner[outer.size()] == '/');
}

}  // namespace

void zarrInputTileSize(const RunConfiguration& configuration, int& tileWidth, int& tileHeight)
{
    // Both sizes are 0 when the output is not a Zarr group, so no tile size is asked for on its
    // account.
    tileWidth = configuration.zarr.output ? configuration.zarr.chunkWidth : 0;
    tileHeight = configuration.zarr.output ? configuration.zarr.chunkHeight : 0;
}

// Derives the whole layout from the settings and the first slice, so the input must have at least
// one slice. The same arguments give the same layout, which lets callers compute it again instead
// of passing it round.
ZarrImageLayout zarrLayoutOf(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray)
{
    const ImageTileGrid2D& first = input.slices[0];
    ZarrImageLayout layout;
    layout.depth = input.depth;
    layout.height = input.height;
    layout.width = input.width;
    layout.channels = gray ? 1 : 3;
    layout.type = input.sampleBits == 32   ? SampleType::Float32
                  : input.sampleBits == 16 ? SampleType::UInt16
                                           : SampleType::UInt8;
    // Kept between 1 and the number of slices: a setting of 0 gives 1, and 64 for a volume of 10
    // slices gives 10.
    layout.chunkDepth = std::min(std::max(1, configuration.zarr.chunkDepth), input.depth);
    // Chunks across are the size of the first tile, so that a full tile can be written as a chunk
    // without being gathered.
    layout.chunkHeight = first.rowHeights[0];
    layout.chunkWidth = first.columnWidths[0];
    // Blosc's level 2 of zstd codes the smoothed chunks of the benchmark ten
    // times as fast as its level 5, for 8% more bytes; zlib at level 1 as the
    // TIFF tiles' deflate.
    layout.compressor.kind = ChunkCompressor::Kind::Blosc;
    layout.compressor.bloscName = "zstd";
    layout.compressor.level = 2;
    layout.compressor.shuffle = 1;
    if (configuration.zarr.coding == ZarrSettings::zlib) {
        layout.compressor.kind = ChunkCompressor::Kind::Zlib;
        layout.compressor.level = 1;
    } else if (configuration.zarr.coding == ZarrSettings::raw) {
        layout.compressor.kind = ChunkCompressor::Kind::None;
    }
    layout.levels = configuration.zarr.levels;
    // A setting of 0 means as many levels as it takes for the last to fit in one chunk across. For
    // 1024 x 1024 with chunks of 256 the sizes 1024, 512 and 256 give 3 levels. The depth plays no
    // part.
    if (layout.levels == 0) {
        layout.levels = 1;
        while (levelSize(layout.height, layout.levels - 1) > layout.chunkHeight ||
               levelSize(layout.width, layout.levels - 1) > layout.chunkWidth)
            ++layout.levels;
    }
    // The group's name without its ".zarr".
    const std::string_view leaf = splitPath(configuration.outputDescription).leaf;
    // The five characters are cut without being looked at, so the name must already be known to
    // have that ending.
    layout.name = std::string(leaf.substr(0, leaf.size() - 5));
    return layout;
}

void checkZarrOutputIsSafe(const RunConfiguration& configuration, const ImageTileGrid3D& input)
{
    const ZarrSettings& zarr = configuration.zarr;
    if (!zarr.output)
        return;
    const ImageTileGrid2D& first = input.slices[0];
    // A chunk height of 0 means that none was given. A Zarr input is left out because its tile
    // size can follow the chunks asked for, while the tiles of a grid are fixed.
    if (!zarr.input && zarr.chunkHeight != 0 &&
        (zarr.chunkHeight != first.rowHeights[0] || zarr.chunkWidth != first.columnWidths[0]))
        fatalError("[ERROR] --chunks %d,%d,%d: with a tile-grid input the chunks across are the tiles, %d x %d "
                   "(Y,X = %d,%d)\n",
                   zarr.chunkDepth, zarr.chunkHeight, zarr.chunkWidth, first.columnWidths[0], first.rowHeights[0],
                   first.rowHeights[0], first.columnWidths[0]);
    const std::string out = resolvedPath(configuration.outputDescription);
    const auto refuse = [&](const std::string& inputPath) {
        const std::string resolved = resolvedPath(inputPath);
        if (within(resolved, out))
            fatalError("[ERROR] The output group %s is or contains the input %s\n",
                       configuration.outputDescription.c_str(), inputPath.c_str());
    };
    // For a tile grid this is the description file; its tiles may lie elsewhere, so their folders
    // are compared below.
    refuse(configuration.input);
    if (zarr.input) {
        // For a Zarr input the opposite nesting is refused too, as the output's files would land
        // among those being read.
        if (within(out, resolvedPath(configuration.input)))
            fatalError("[ERROR] The output group %s lies inside the input %s\n",
                       configuration.outputDescription.c_str(), configuration.input.c_str());
        return;
    }
    // The folders of the tiles, each once as it comes.
    std::string last = "\n";
    // Successive tiles mostly share a folder, and resolving a path asks the file system, so a
    // folder equal to the one before is skipped. One that returns later is merely checked again.
    for (const ImageTileGrid2D& slice : input.slices)
        for (std::size_t i = 0; i < slice.tileNames.size(); ++i) {
            const std::string_view name = slice.tileNames.view(i);
            const std::size_t slash = name.find_last_of('/');
            const std::string folder = slash == std::string_view::npos ? "." : std::string(name.substr(0, slash));
            if (folder == last)
                continue;
            last = folder;
            // Only this direction is refused: an output /data/out.zarr beside tiles in /data is
            // accepted, while tiles in /data/out.zarr/raw are not.
            if (within(resolvedPath(folder), out))
                fatalError("[ERROR] The output group %s is or contains the input %s\n",
                           configuration.outputDescription.c_str(), std::string(name).c_str());
        }
}

ZarrOutput::ZarrOutput(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray, bool create,
                       bool onePass)
{
    image = std::make_shared<ZarrImage>(configuration.outputDescription, zarrLayoutOf(configuration, input, gray),
                                        create);
    // Decided before the sink is made, and kept because buildPyramid must start at the level that
    // the sink leaves undone.
    levelOneFromTiles = levelOneFromTilesFits(configuration, input, gray, onePass);
    tileSink = std::make_shared<ZarrTileSink>(image, input.depth, levelOneFromTiles, input.slices[0].rows,
                                              input.slices[0].columns);
}

bool levelOneFromTilesFits(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray,
                           bool onePass)
{
    const ZarrImageLayout layout = zarrLayoutOf(configuration, input, gray);
    // With an odd chunk size the rounded halves of neighbouring tiles would not line up in level
    // 1, and with a single level there is nothing to fill.
    if (!onePass || layout.levels < 2 || layout.chunkHeight % 2 != 0 || layout.chunkWidth % 2 != 0)
        return false;
    // A chunk row of level 1 lies over tile rows 2k and 2k+1 (or over all
    // of them when level 1 is one chunk high): they must be one unit's.
    const ImageTileGrid2D& first = input.slices[0];
    const int bandRows = bandRowsIn(configuration.filter.bandRows, first.rows);
    if (bandRows == first.rows)
        return true;
    // An even band keeps each pair of rows together: bands of 4 hold rows 0 to 3, that is two
    // chunk rows. Bands of 3 would put rows 2 and 3, which share a chunk, into different units.
    return bandRows % 2 == 0 && levelSize(layout.height, 1) >= layout.chunkHeight;
}

void ZarrOutput::buildPyramid(int share, int shares, int workers) const
{
    // Level 1 is skipped when the sink has already written it from the tiles.
    const int first = levelOneFromTiles ? 2 : 1;
    switch (image->layout().type) {
    case SampleType::UInt8:
        ::buildPyramid<std::uint8_t>(*image, share, shares, workers, first);
        return;
    case SampleType::UInt16:
        ::buildPyramid<std::uint16_t>(*image, share, shares, workers, first);
        return;
    case SampleType::Float32:
        ::buildPyramid<float>(*image, share, shares, workers, first);
        return;
    }
}

// Sets how many decoded input chunks the volume keeps for reuse, and returns the bytes they may
// take, or 0 when none need keeping.
std::uint64_t keepZarrInputChunks(const RunConfiguration& configuration, const ImageTileGrid3D& input,
                                  const PassSettings& passes)
{
    if (!configuration.zarr.input || input.slices.empty() || !input.slices[0].chunks)
        return 0;
    const ZarrVolume& volume = *input.slices[0].chunks;
    const ImageTileGrid2D& first = input.slices[0];
    // Chunks one slice deep and no larger than a tile are not kept.
    if (volume.chunkDepth <= 1 && volume.chunkWidth <= first.columnWidths[0] && volume.chunkHeight <= first.rowHeights[0])
        return 0;
    // A band slice's tiles with the rows above and below, and the column
    // sets read ahead; a tile across chunk borders touches up to four.
    const bool aligned = first.columnWidths[0] == volume.chunkWidth && first.rowHeights[0] == volume.chunkHeight;
    const int bandRows = bandRowsIn(passes.bandRows, first.rows);
    const std::size_t rows = static_cast<std::size_t>(bandRows + (bandRows < first.rows ? 2 : 0));
    const std::size_t columns = static_cast<std::size_t>(first.columns + 2 * std::max(1, passes.workers) + 2);
    // For 10 columns, 4 workers and bands of 3 rows out of 8, this is 5 rows by 10 + 8 + 2 = 20
    // columns: 100 chunks when tiles and chunks coincide, 400 when not. It triples when the three
    // channels lie along an axis of their own.
    const std::size_t count = rows * columns * (aligned ? 1 : 4) *
                              static_cast<std::size_t>(volume.channels == 3 && volume.cAxis >= 0 ? 3 : 1);
    volume.keepChunks(count);
    return static_cast<std::uint64_t>(count) * volume.chunkBytes();
}

std::uint64_t zarrOutputMemory(const ZarrImageLayout& layout, const ImageTileGrid3D& input,
                               const PassSettings& passes)
{
    const ImageTileGrid2D& first = input.slices[0];
    // The first factor is widened to 64 bits so that the whole product is computed in 64 bits.
    const std::uint64_t chunkBytes = static_cast<std::uint64_t>(layout.chunkDepth) * layout.chunkHeight *
                                     layout.chunkWidth * layout.channels * sampleBytesOf(layout.type);
    const int bandRows = bandRowsIn(passes.bandRows, first.rows);
    // Chunks deeper than one slice are held for two bands' worth of tiles. At 2 MiB a chunk, 10
    // columns and bands of 4 rows, that is 2 * 2 * 10 * 4 = 160 MiB.
    const std::uint64_t held = layout.chunkDepth > 1 ? 2 * chunkBytes * first.columns * bandRows : 0;
    // The chunks of level 1 being filled from the tiles: a band's, twice.
    const std::uint64_t halved = layout.levels > 1 ? 2 * chunkBytes * static_cast<std::uint64_t>((first.columns + 1) / 2) *
                                                         static_cast<std::uint64_t>((bandRows + 1) / 2)
                                                   : 0;
    // The level 1 share is counted whenever there is a second level, even if the sink does not
    // fill it, so the estimate leans high in that case.
    return held + halved + pyramidMemoryEstimate(layout, std::max(1, passes.workers));
}
