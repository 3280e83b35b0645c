// The chunk codings, through c-blosc, libzstd and zlib.
#include "zarr/codecs.h"

#include <blosc.h>
#include <cstring>
#include <zlib.h>
#include <zstd.h>

#include "base/report.h"

namespace {

// A zlib stream (windowBits 15) or a gzip member (windowBits 31), inflated
// into exactly `bytes` bytes; false on damage or another size.
bool inflateExactly(const std::uint8_t* coded, std::size_t codedBytes, void* samples, std::size_t bytes,
                    int windowBits)
{
    z_stream stream;
    // Zeroed fields give zlib its default allocators and an empty input; inflateInit2 reads both
    // before the real pointers are set below.
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(coded);
    stream.avail_in = static_cast<uInt>(codedBytes);
    stream.next_out = static_cast<Bytef*>(samples);
    stream.avail_out = static_cast<uInt>(bytes);
    // Both buffers are complete, so Z_FINISH asks for the whole stream in one call. A stream
    // needing more room than `bytes` does not reach Z_STREAM_END, and one that ends early leaves
    // total_out short, so the two tests together pin the size.
    const int status = inflate(&stream, Z_FINISH);
    const bool whole = status == Z_STREAM_END && stream.total_out == bytes;
    inflateEnd(&stream);
    return whole;
}

// The reverse of inflateExactly: codes the samples in a single call, in the container `windowBits`
// selects. False when zlib refuses the settings or does not finish.
bool deflateInto(const void* samples, std::size_t bytes, int level, int windowBits, std::vector<std::uint8_t>& coded)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // deflateBound depends on the level and the wrapper, so it has to follow deflateInit2. With
    // that much room a single Z_FINISH call can complete, even for data that does not shrink.
    coded.resize(deflateBound(&stream, static_cast<uLong>(bytes)) + 32);
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(samples));
    stream.avail_in = static_cast<uInt>(bytes);
    stream.next_out = coded.data();
    stream.avail_out = static_cast<uInt>(coded.size());
    const int status = deflate(&stream, Z_FINISH);
    // Cuts the buffer from the bound down to the bytes written; resize keeps the leading ones.
    coded.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END;
}

}  // namespace

const char* compressorIdOf(ChunkCompressor::Kind kind)
{
    switch (kind) {
    case ChunkCompressor::Kind::Blosc:
        return "blosc";
    case ChunkCompressor::Kind::Zstd:
        return "zstd";
    case ChunkCompressor::Kind::Zlib:
        return "zlib";
    case ChunkCompressor::Kind::Gzip:
        return "gzip";
    case ChunkCompressor::Kind::None:
        break;
    }
    return "none";
}

// The library calls are given `bytes` as the room in `samples`, and the decoded size is compared
// with it afterwards. `typeSize` goes unused because none of the decoders called here takes it.
void decodeChunk(const ChunkCompressor& compressor, const std::uint8_t* coded, std::size_t codedBytes,
                 void* samples, std::size_t bytes, std::size_t typeSize, const std::string& name)
{
    (void)typeSize;
    const char* const id = compressorIdOf(compressor.kind);
    switch (compressor.kind) {
    case ChunkCompressor::Kind::None:
        if (codedBytes != bytes)
            fatalError("[ERROR] Zarr chunk holds %zu bytes, not the %zu of a chunk: %s\n", codedBytes, bytes,
                       name.c_str());
        std::memcpy(samples, coded, bytes);
        return;
    case ChunkCompressor::Kind::Blosc: {
        std::size_t decoded = 0;
        // The length test comes first because the validation reads the header. `decoded` then
        // holds the size the header declares.
        if (codedBytes < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(coded, codedBytes, &decoded) != 0)
            fatalError("[ERROR] Damaged Zarr chunk (%s): %s\n", id, name.c_str());
        if (decoded != bytes)
            fatalError("[ERROR] Zarr chunk decodes to %zu bytes, not the %zu of a chunk: %s\n", decoded, bytes,
                       name.c_str());
        // The _ctx call keeps no global blosc state, which lets several threads decode at once;
        // the 1 is its own thread count.
        if (blosc_decompress_ctx(coded, samples, bytes, 1) != static_cast<int>(bytes))
            fatalError("[ERROR] Damaged Zarr chunk (%s): %s\n", id, name.c_str());
        return;
    }
    case ChunkCompressor::Kind::Zstd: {
        // A zstd frame may omit its content size. Such a frame passes here and is judged by the
        // result of ZSTD_decompress; a declared size that differs is refused before any decoding.
        const unsigned long long size = ZSTD_getFrameContentSize(coded, codedBytes);
        if (size == ZSTD_CONTENTSIZE_ERROR)
            fatalError("[ERROR] Damaged Zarr chunk (%s): %s\n", id, name.c_str());
        if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != bytes)
            fatalError("[ERROR] Zarr chunk decodes to %llu bytes, not the %zu of a chunk: %s\n", size, bytes,
                       name.c_str());
        // A frame that would exceed `bytes` comes back as an error, so it is reported as damage; a
        // shorter one reaches the size test below.
        const std::size_t decoded = ZSTD_decompress(samples, bytes, coded, codedBytes);
        if (ZSTD_isError(decoded))
            fatalError("[ERROR] Damaged Zarr chunk (%s): %s\n", id, name.c_str());
        if (decoded != bytes)
            fatalError("[ERROR] Zarr chunk decodes to %zu bytes, not the %zu of a chunk: %s\n", decoded, bytes,
                       name.c_str());
        return;
    }
    case ChunkCompressor::Kind::Zlib:
    case ChunkCompressor::Kind::Gzip:
        if (!inflateExactly(coded, codedBytes, samples, bytes, compressor.kind == ChunkCompressor::Kind::Zlib ? 15 : 31))
            fatalError("[ERROR] Damaged Zarr chunk (%s), or not of %zu bytes: %s\n", id, bytes, name.c_str());
        return;
    }
}

// For the compressing kinds `coded` first grows to the worst case, then is cut to the size
// produced.
void encodeChunk(const ChunkCompressor& compressor, const void* samples, std::size_t bytes, std::size_t typeSize,
                 std::vector<std::uint8_t>& coded, const std::string& name)
{
    const char* const id = compressorIdOf(compressor.kind);
    bool done = true;
    switch (compressor.kind) {
    case ChunkCompressor::Kind::None:
        coded.assign(static_cast<const std::uint8_t*>(samples), static_cast<const std::uint8_t*>(samples) + bytes);
        break;
    case ChunkCompressor::Kind::Blosc: {
        coded.resize(bytes + BLOSC_MAX_OVERHEAD);
        // blosc shuffles by `typeSize`, so it must be the real sample size for a good ratio. The 0
        // leaves the block size to blosc and the 1 is the thread count. Zero or a negative result
        // means failure.
        const int size = blosc_compress_ctx(compressor.level, compressor.shuffle, typeSize, bytes, samples,
                                            coded.data(), coded.size(), compressor.bloscName.c_str(), 0, 1);
        done = size > 0;
        coded.resize(done ? static_cast<std::size_t>(size) : 0);
        break;
    }
    case ChunkCompressor::Kind::Zstd: {
        coded.resize(ZSTD_compressBound(bytes));
        const std::size_t size = ZSTD_compress(coded.data(), coded.size(), samples, bytes, compressor.level);
        done = !ZSTD_isError(size);
        // On failure `size` is an error code, not a length, so it must not reach resize.
        coded.resize(done ? size : 0);
        break;
    }
    case ChunkCompressor::Kind::Zlib:
    case ChunkCompressor::Kind::Gzip:
        done = deflateInto(samples, bytes, compressor.level,
                           compressor.kind == ChunkCompressor::Kind::Zlib ? 15 : 31, coded);
        break;
    }
    if (!done)
        fatalError("[ERROR] Failed to code Zarr chunk (%s): %s\n", id, name.c_str());
}
