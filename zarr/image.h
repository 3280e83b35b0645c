// A volume as an OME-Zarr image: a group whose "multiscales" metadata names
// its levels, finest first, each an array of the group. Read: a group's
// level 0, or a bare 3-D array (z, y, x); written: a group of NGFF 0.4
// levels, gray as (z, y, x) and colour as (c, z, y, x).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarr/store.h"

// Whether `path` is a folder holding a Zarr array (".zarray") or group
// (".zgroup").
bool isZarrFolder(const std::string& path);

class ChunkCache;

// The array of a volume and where its axes lie. Reading is safe from
// several threads at once.
struct ZarrVolume {
    std::string arrayPath;  // the folder of the array read
    std::shared_ptr<const ChunkStore> store;
    int tAxis = -1, cAxis = -1;  // absent: -1
    int zAxis = 0, yAxis = 1, xAxis = 2;
    int depth = 0, height = 0, width = 0;
    int channels = 1;  // 1 gray, 3 colour
    int chunkDepth = 1, chunkHeight = 1, chunkWidth = 1;
    SampleType type = SampleType::UInt8;

    // The samples of slice z, columns x0 .. x0 + w - 1 and rows y0 ..
    // y0 + h - 1, into `rows` (row r at rows + r * pitch samples) as 1 (gray)
    // or 3 interleaved (colour) samples a pixel: a colour volume read as gray
    // gives the rounded mean (r + g + b + 1) / 3, a gray one read as colour
    // its sample three times. Sample is the volume's type. A float sample
    // that is not finite ends the run, naming its place.
    template <typename Sample>
    void readRegion(int z, int x0, int y0, int w, int h, bool gray, Sample* rows, std::size_t pitch) const;

    // Keeps up to `count` decoded chunks (the most recently used) for the
    // reads that follow: when a chunk is deeper than one slice, or larger
    // across than the regions read, a pass that reads slice after slice and
    // region after region then decodes each chunk once, not once a slice or
    // a region. 0 (the start): none kept.
    void keepChunks(std::size_t count) const;
    // The bytes of one decoded chunk.
    std::size_t chunkBytes() const;

    std::shared_ptr<ChunkCache> cache;

private:
    // readRegion without the check of float samples.
    template <typename Sample>
    void readRegionAsStored(int z, int x0, int y0, int w, int h, bool gray, Sample* rows, std::size_t pitch) const;
};

// Opens `path`: an array folder (3-D, read as z, y, x) or an image group
// (level 0 of its first multiscales entry; axes z, y, x, optionally after
// c and t). Anything else -- other axes, t above 1, c other than 1 or 3, an
// unsupported array -- ends the run with one line naming what is not
// supported; malformed or contradictory metadata with one naming the file.
ZarrVolume openZarrVolume(const std::string& path);

// What an image group written by createZarrImage holds.
struct ZarrImageLayout {
    int depth = 0, height = 0, width = 0;
    int channels = 1;
    SampleType type = SampleType::UInt8;
    int chunkDepth = 1, chunkHeight = 1, chunkWidth = 1;  // of every level
    int levels = 1;  // level l halves y and x l times (rounded up), z kept
    ChunkCompressor compressor;
    std::string name;  // the image's name in the metadata
};

// Level l's slice width or height: size halved l times, rounded up.
int levelSize(int size, int level);

// The chunk of a level, in pixels.
struct ZarrChunkShape {
    int depth, height, width;
};

// An image group being written: its level arrays.
class ZarrImage {
public:
    // Writes the group's ".zgroup" and every level's ".zarray", making the
    // folders, and removes an earlier ".zattrs": until finish() the group is
    // no image a viewer opens.
    // Without `create` the metadata is taken as written (by another
    // process of a job) and nothing is written.
    ZarrImage(const std::string& path, const ZarrImageLayout& layout, bool create = true);

    // Writes ".zattrs" with the NGFF 0.4 multiscales metadata: the sign
    // that every chunk is written.
    void finish() const;

    const ZarrImageLayout& layout() const { return shape; }
    const ChunkStore& level(int l) const { return *levels[static_cast<std::size_t>(l)]; }
    // Level l's chunk: the layout's, cut to the level's size.
    ZarrChunkShape chunkShape(int l) const;

    // Writes chunk (cz, cy, cx) of level l from `pixels`: the level's chunk
    // shape (chunkShape), rows of its width in pixels of
    // `channels` interleaved samples, slice after slice. The samples beyond
    // the level's volume (in edge chunks) are stored as given: 0 by
    // convention, the fill value.
    template <typename Sample>
    void writeChunk(int l, int cz, int cy, int cx, const Sample* pixels) const;

    // Reads chunk (cz, cy, cx) of level l in the same form.
    template <typename Sample>
    void readChunk(int l, int cz, int cy, int cx, Sample* pixels) const;

private:
    std::string attributesPath() const;

    ZarrImageLayout shape;
    std::string folder;
    std::string attributes;  // the text finish() writes
    std::vector<std::unique_ptr<ChunkStore>> levels;
};
