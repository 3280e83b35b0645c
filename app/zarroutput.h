// A run's OME-Zarr output: the image group level 0 is written to, tile by
// tile as the passes finish them, and the pyramid built from it.
#pragma once

#include <cstdint>
#include <memory>

#include "app/configuration.h"
#include "grid/tilegrid.h"
#include "smooth/tilesink.h"
#include "zarr/image.h"

// The image the run writes: the input's size and sample depth, `gray` or
// colour, the chunks of `--chunks` (default one slice deep and the input's
// tile across), the levels of `--levels` (default until a slice fits one
// chunk) and blosc with zstd and byte shuffle.
ZarrImageLayout zarrLayoutOf(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray);

// The tile size a Zarr input is read with: the output's chunk across when
// both are Zarr and `--chunks` is given, else 0 (the input's chunk).
void zarrInputTileSize(const RunConfiguration& configuration, int& tileWidth, int& tileHeight);

// Ends the run before anything is written when the output group is or
// contains the input (the Zarr folder, the description or a tile's folder)
// or lies inside a Zarr input, or when the chunks across differ from the
// tiles of a tile-grid input.
void checkZarrOutputIsSafe(const RunConfiguration& configuration, const ImageTileGrid3D& input);

class ZarrOutput {
public:
    // `create`: writes the group's and levels' metadata (the first process
    // of a job); otherwise only opens them for writing chunks.
    // On the one pass (`onePass`) level 1 is made from the tiles as they
    // come when levelOneFromTilesFits.
    ZarrOutput(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray, bool create,
               bool onePass);

    // Takes level 0 from the passes. Slices of a chunk deeper than one are
    // kept until the chunk is whole.
    std::shared_ptr<const TileSink> sink() const { return tileSink; }

    // Levels 1 .. N-1 for the chunks of z-chunk indices k with k mod shares =
    // share, on `workers` threads; level 0 must be complete.
    void buildPyramid(int share, int shares, int workers) const;
    // The image's metadata, the sign that it is complete.
    void finish() const { image->finish(); }

    const ZarrImageLayout& layout() const { return image->layout(); }

private:
    std::shared_ptr<ZarrImage> image;
    std::shared_ptr<const TileSink> tileSink;
    bool levelOneFromTiles = false;
};

// Whether level 1 can be made from the output tiles as the one pass writes
// them: there is a level 1, the chunks across are of even sizes, and each
// chunk of level 1 lies over tiles of one unit (one band of an even number
// of tile rows, or a single band), so that no two processes fill one.
bool levelOneFromTilesFits(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray,
                           bool onePass);

// A Zarr input whose chunks are deeper than one slice, or larger across than
// the tiles it is read as, keeps the decoded chunks of a band slice and of
// the read-ahead, so that each is decoded once, not once a slice or a tile;
// gives the bytes they take (0 for any other input).
std::uint64_t keepZarrInputChunks(const RunConfiguration& configuration, const ImageTileGrid3D& input,
                                  const PassSettings& passes);

// The memory the Zarr output adds to the one pass: the chunks deeper than
// one slice kept until whole (two chunk depths of a band, at most), and the
// pyramid's band of rows.
std::uint64_t zarrOutputMemory(const ZarrImageLayout& layout, const ImageTileGrid3D& input,
                               const PassSettings& passes);
