// The volume as tile files: one slice as a regular grid of tiles
// (ImageTileGrid2D) and the stack of slices (ImageTileGrid3D), read from a
// grid description file or built from a list of names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grid/namelist.h"

struct ZarrVolume;

// A tile's size as probed ahead of the slice checks, on the workers; unknown
// when the probe failed or had something to say besides library warnings,
// so that the tile is probed again serially at its turn and its messages
// come out exactly where the serial load prints them. The library warnings
// of a known probe are kept and written at its turn.
struct TileProbe {
    int width = 0;
    int height = 0;
    int samplesPerPixel = 0;
    bool known = false;
    std::string libraryMessages;
    int bitsPerSample = 0;  // as stored
};

// Probes the named tiles on `workers` threads, each with failures captured
// (see runCapturingFailures), and gives one entry per name. With one worker,
// or when called from a worker, nothing is probed and every entry stays
// unknown.
std::vector<TileProbe> probeTilesAhead(const std::vector<std::string_view>& names, int workers);

// Tiles probed ahead at a time, per worker: enough to keep the workers busy,
// few enough that the probes of a huge slice take no memory to speak of.
constexpr int probesPerWorker = 64;

// One slice: a grid of `columns` x `rows` tile files. Every tile of row y is
// rowHeights[y] pixels high and every tile of column x columnWidths[x] wide;
// only the last row and column may be smaller than the first, so every tile
// fits a block of rowHeights[0] x columnWidths[0] pixels. Every tile is read
// with samples of the same depth, sampleBits (sampleBitsOf, imageio.h).
struct ImageTileGrid2D {
    std::vector<int> rowHeights;
    std::vector<int> columnWidths;
    int width = 0;   // pixels, sum of columnWidths
    int height = 0;  // pixels, sum of rowHeights
    bool gray = true;  // every tile has one sample per pixel
    int sampleBits = 8;      // 8, 16 or 32 (float samples)
    int firstTileBits = 0;   // bits per sample of tile (0, 0) as stored, for messages
    NameList tileNames;  // row-major: entry y * columns + x
    int columns = 0;
    int rows = 0;
    // A slice of a Zarr volume: its tiles are regions of slice `sliceIndex`
    // of the array, and each name is that of the chunk file holding the
    // tile's first pixel (for the run's checks and messages).
    std::shared_ptr<const ZarrVolume> chunks;
    int sliceIndex = 0;

    // Probes every tile once for its size and refuses irregular grids and
    // tiles whose samples are read at another depth than the first tile's
    // ("[ERROR] Mixed sample depths: ..." naming both); every failure ends
    // the process. `names` holds columns x rows names, row-major.
    // With more than one worker (and not on a worker) the tiles are probed
    // ahead on the workers, a window of probesPerWorker tiles a worker at a
    // time.
    void init(int tileColumns, int tileRows, const std::vector<std::string>& names, int workers = 1);
    void init(int tileColumns, int tileRows, NameList&& names, int workers = 1);
    // The same with the sizes probed ahead by the caller (probeTilesAhead):
    // `probes` holds one entry per name, row-major, or is null (then as
    // above). A tile whose entry is unknown is probed here at its turn. The
    // checks run in the same order either way.
    void init(int tileColumns, int tileRows, NameList&& names, int workers, const TileProbe* probes);
    void clear();

    // Reads tile (x, y) and copies it into the top-left of `block`, whose row
    // pitch is columnWidths[0] pixels of 1 (gray) or 3 samples of 8 or 16
    // bits; the rest of the block keeps its contents. Does nothing outside
    // the grid. A tile larger than the nominal tile size ends the run.
    void copyTile(std::uint8_t* block, int x, int y, bool grayBlock) const;
    void copyTile(std::uint16_t* block, int x, int y, bool grayBlock) const;
    void copyTile(float* block, int x, int y, bool grayBlock) const;
};

// Ends the run: `tile`, of `bits` bits per sample as stored, is read at
// another sample depth than the volume's first tile, `firstTile`, of
// `firstBits`.
[[noreturn]] void refuseMixedSampleDepths(const char* tile, int bits, const char* firstTile, int firstBits);

// The volume: `depth` slice grids with the same layout, whose tiles are all
// read at the same sample depth.
struct ImageTileGrid3D {
    int depth = 0;
    int width = 0;   // slice width in pixels
    int height = 0;  // slice height in pixels
    bool gray = true;  // every tile of the volume has one sample per pixel
    int sampleBits = 8;  // 8, 16 or 32 (float): the samples every tile is read with
    std::vector<ImageTileGrid2D> slices;

    // Reads the grid description file and builds every slice grid, each as
    // soon as its names are read, probing the tiles on `workers` threads;
    // with `progress` a self-overwriting line per slice. The first tile
    // whose sample depth differs from the first slice's ends the run as a
    // slice grid does. Every failure ends the process.
    void read(const std::string& path, int workers = 1, bool progress = false);
    // Builds the volume of a Zarr array or OME-Zarr image (zarr/image.h) as
    // tiles of tileWidth x tileHeight pixels (0: the array's chunk across,
    // each at most the slice); nothing is probed, the sizes come from the
    // metadata.
    void readZarr(const std::string& path, int tileWidth = 0, int tileHeight = 0);
    // Reopens the Zarr volume of a volume built by readZarr elsewhere (by
    // the first process of a job) and sent here.
    void attachZarr(const std::string& path);
    // The metadata file of the Zarr array read (its ".zarray"), or "" for a
    // volume of tile files.
    std::string zarrMetadataFile() const;
    // Builds from a slice-major flat list: tile (x, y) of slice z is entry
    // (z * tileRows + y) * tileColumns + x.
    // The tiles are probed on `workers` threads, unless every tile's size is
    // known: `sizes`, when given, holds one entry per name in the same order
    // (probeTilesAhead's form) and nothing is probed -- the in-slice pass
    // builds its scratch volume from the sizes it wrote.
    void init(const std::vector<std::string>& names, int tileColumns, int tileRows, int sliceCount, int workers = 1,
              const TileProbe* sizes = nullptr);
    // The same from names and sizes formed slice by slice as they are
    // needed, nothing being probed: tile (x, y) of slice z is nameOf(z, y,
    // x), of size sizeOf(z, y, x). Beside the grid it holds one slice's
    // sizes at a time.
    void init(int tileColumns, int tileRows, int sliceCount,
              const std::function<std::string(int z, int y, int x)>& nameOf,
              const std::function<TileProbe(int z, int y, int x)>& sizeOf);
    void clear();
    // Deletes every tile file (missing ones are passed over) and clears;
    // the files are deleted on `workers` threads.
    void removeFiles(int workers = 1);
};

// How a run names the tiles it writes.
struct TileNaming {
    std::string outputHeader;   // prefix of the output tiles (`--header`)
    std::string scratchHeader;  // prefix of the scratch tiles (`--scratchHeader`)
    std::string extension = "tiff";  // of both, and so their format
    bool subDirs = false;  // one directory per slice for each kind
};

// Writes the grid description of the output volume to `path`: the counts,
// then the output tile name of every slice, row and column (outputTileName).
// The description appears whole or not at all: it is written to
// partialDescriptionPath(path) first and renamed over `path` at the end.
void writeGridDescription(const std::string& path, const TileNaming& naming, int tileColumns, int tileRows,
                          int slices);
// "<path>.partial": where the description is written before it is complete.
std::string partialDescriptionPath(const std::string& path);

// The directory prefix of slice z for a header: "<header>_<z>/" with
// one directory per slice, else the header itself.
std::string slicePrefix(const std::string& header, int z, bool subDirs);
// "<prefix>_xyscratch_z<z>_y<y>_x<x>.<ext>" with the scratch header's slice prefix.
std::string scratchTileName(const TileNaming& naming, int z, int y, int x);
// "<prefix>_z<z>_y<y>_x<x>.<ext>" with the output header's slice prefix.
std::string outputTileName(const TileNaming& naming, int z, int y, int x);

// A tile's place in the volume: slice z, tile row y, tile column x.
struct TilePosition {
    int z = 0, y = 0, x = 0;
};
// Reads the last part of a tile's name back into its place: "<lead>_z<z>_y<y>
// _x<x>.<extension>", the lead being the part before "_z" that every slice
// shares (the header's last part, with "_xyscratch" for a scratch tile),
// each number written as the names write them (digits, no leading zero)
// and below its count. With `foldCase` letters match in either case, as on
// a file system that ignores case. None when the part is no such name.
std::optional<TilePosition> tilePositionOfLeaf(std::string_view leaf, std::string_view lead,
                                               std::string_view extension, int depth, int rows, int columns,
                                               bool foldCase);
