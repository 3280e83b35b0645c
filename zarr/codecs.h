// The codings of a chunk's bytes: raw, blosc, zstd, zlib and gzip, each
// through its library. Safe from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zarr/store.h"

// Decodes `coded` (`codedBytes` bytes) into exactly `bytes` bytes at
// `samples`; `typeSize` is the bytes of a sample. Any damage, and a result
// of another size, ends the run with one line naming `name`, the chunk's
// file.
void decodeChunk(const ChunkCompressor& compressor, const std::uint8_t* coded, std::size_t codedBytes,
                 void* samples, std::size_t bytes, std::size_t typeSize, const std::string& name);

// Codes `bytes` bytes of samples into `coded` (resized to fit).
void encodeChunk(const ChunkCompressor& compressor, const void* samples, std::size_t bytes, std::size_t typeSize,
                 std::vector<std::uint8_t>& coded, const std::string& name);

// The name the metadata gives the compressor ("blosc", "zstd", ... or
// "none").
const char* compressorIdOf(ChunkCompressor::Kind kind);
