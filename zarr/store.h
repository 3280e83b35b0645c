// A chunked array of samples behind four calls: open it, its metadata, read
// a chunk, write a chunk. Zarr v2 is one implementation (zarrv2.h); another
// layout of chunks on disk would be one more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class SampleType { UInt8, UInt16, Float32 };

// Bytes of one sample of the type.
std::size_t sampleBytesOf(SampleType type);

// How a chunk's bytes are coded on disk.
struct ChunkCompressor {
    enum class Kind { None, Blosc, Zstd, Zlib, Gzip };
    Kind kind = Kind::None;
    std::string bloscName = "zstd";  // blosc's inner codec: lz4, lz4hc, zstd, zlib, blosclz
    int level = 5;
    int shuffle = 1;  // blosc: 0 none, 1 byte, 2 bit
};

// An array's shape and chunking, C order (the last dimension varies
// fastest), as the array stores them.
struct ArrayMetadata {
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> chunks;
    SampleType type = SampleType::UInt8;
    bool bigEndian = false;  // the byte order of stored samples of more than one byte
    double fillValue = 0.0;  // what an absent chunk holds
    ChunkCompressor compressor;
    char separator = '.';  // between a chunk key's indices: '.' or '/' (nested folders)

    int rank() const { return static_cast<int>(shape.size()); }
    std::size_t sampleBytes() const { return sampleBytesOf(type); }
    // Samples in one chunk (edge chunks are stored whole too).
    std::size_t chunkSamples() const;
    // Chunks along dimension d.
    std::int64_t chunkCount(int d) const { return (shape[static_cast<std::size_t>(d)] + chunks[static_cast<std::size_t>(d)] - 1) / chunks[static_cast<std::size_t>(d)]; }
};

// One array. Reading and writing chunks is safe from several threads at
// once; every failure ends the run with one line naming the file.
class ChunkStore {
public:
    virtual ~ChunkStore() = default;

    virtual const ArrayMetadata& metadata() const = 0;

    // Decodes the chunk at grid position `index` (rank() entries) into
    // `samples` (chunkSamples() samples, in the machine's byte order). An
    // absent chunk reads as the fill value everywhere; false then.
    virtual bool readChunk(const std::int64_t* index, void* samples) const = 0;

    // Codes and writes the chunk at `index` from `samples` (chunkSamples()
    // samples, the machine's byte order). The chunk appears whole under its
    // name or not at all: it is written to a temporary name and renamed.
    virtual void writeChunk(const std::int64_t* index, const void* samples) const = 0;

    // Where the chunk at `index` lives, for messages.
    virtual std::string chunkName(const std::int64_t* index) const = 0;
};
