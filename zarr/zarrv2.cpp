// The Zarr v2 array store: metadata from ".zarray", chunk files by key.
#include "zarr/zarrv2.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "base/report.h"
#include "base/temporaries.h"
#include "zarr/codecs.h"

using nlohmann::json;

namespace {

// Keeps Zarr v2 arrays on disk, one file a chunk. openZarrArray turns ".zarray" into checked
// ArrayMetadata and createZarrArray writes such a file; both hand the metadata to a ZarrV2Array,
// which does the chunk work. Reading a chunk loads its file, decodes it and then puts the samples
// into the machine's byte order; writing runs the same steps backwards. Metadata and chunks alike
// go to disk through writeWholeFile, which renames a finished temporary into place. A missing file
// is reported to the caller, while other failures end the run.
constexpr bool machineIsBigEndian()
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return true;
#else
    return false;
#endif
}

// Reverses the bytes of each sample in place, working inwards from both ends: a 4-byte sample
// swaps bytes 0 and 3, then 1 and 2. `size` must not be 0, or size - 1 would wrap around.
void swapBytes(void* samples, std::size_t count, std::size_t size)
{
    std::uint8_t* bytes = static_cast<std::uint8_t*>(samples);
    for (std::size_t i = 0; i < count; ++i, bytes += size)
        for (std::size_t a = 0, b = size - 1; a < b; ++a, --b)
            std::swap(bytes[a], bytes[b]);
}

// Bytes that are written before they are read: no clearing on resize.
struct UninitializedByte {
    std::uint8_t value;
    // Empty but written out on purpose: with a defaulted constructor, vector's resize would set
    // each byte to zero before the file is read over it.
    UninitializedByte() {}
};
using ByteBuffer = std::vector<UninitializedByte>;

// Reads the whole file; false when it does not exist. Another failure ends
// the run.
template <typename Bytes>
bool readWholeFile(const std::string& path, Bytes& bytes, const char* what)
{
    // Never blocks: a FIFO under the name is refused below, not waited on.
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        // Just ENOENT counts as absent. A file that exists but may not be opened must not pass for
        // an absent chunk, which would read as the fill value.
        if (errno == ENOENT)
            return false;
        fatalError("[ERROR] Failed to open %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    }
    struct stat status;
    // Checks the opened descriptor, not the path, so the type and size belong to the very file
    // that is read. A folder opens without error and is refused here.
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(file);
        fatalError("[ERROR] Not a regular file: %s\n", path.c_str());
    }
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    // A single read may return fewer bytes than asked for, so it is repeated until the size from
    // fstat is reached. An empty file skips the loop and yields no bytes.
    while (done < bytes.size()) {
        const ssize_t got = read(file, reinterpret_cast<std::uint8_t*>(bytes.data()) + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Zero bytes before the expected end mean that the file became shorter meanwhile;
            // errno is not set then, so EIO stands in. The code is saved first because close may
            // change errno.
            const int error = got < 0 ? errno : EIO;
            close(file);
            fatalError("[ERROR] Failed to read %s %s: %s\n", what, path.c_str(), std::strerror(error));
        }
        done += static_cast<std::size_t>(got);
    }
    close(file);
    return true;
}

// Writes `bytes` as the file `path`, through its temporary; `makeFolders`,
// when given, is run once when the folder is missing.
void writeWholeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, const char* what,
                    const std::function<void()>& makeFolders = nullptr)
{
    int file = createTemporaryOf(path);
    // Folders are made just after a first attempt has failed for want of one, so writes into an
    // existing folder cost no extra calls. There is one retry; a second failure is reported below.
    if (file < 0 && errno == ENOENT && makeFolders) {
        makeFolders();
        file = createTemporaryOf(path);
    }
    if (file < 0)
        fatalError("[ERROR] Failed to create %s %s: %s\n", what, temporaryPathOf(path).c_str(), std::strerror(errno));
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(file, bytes + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // Saved before the clean-up calls, which may set errno themselves and so hide the
            // cause.
            const int error = put < 0 ? errno : EIO;
            close(file);
            removeTemporaryOf(path);
            fatalError("[ERROR] Failed to write %s %s: %s\n", what, path.c_str(), std::strerror(error));
        }
        done += static_cast<std::size_t>(put);
    }
    // Some file systems report a failed write no earlier than at close, so the result is checked
    // before the file gets its final name.
    if (close(file) != 0) {
        const int error = errno;
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write %s %s: %s\n", what, path.c_str(), std::strerror(error));
    }
    // Comes last, so a reader finds under `path` either what was there before or the complete new
    // contents.
    if (!renameTemporaryOver(path)) {
        const int error = errno;
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to rename %s into place: %s: %s\n", what, path.c_str(), std::strerror(error));
    }
}

// Being [[noreturn]], it may stand where a value would otherwise have to be returned, as at the
// end of fillValueOf.
[[noreturn]] void malformed(const std::string& path, const char* what)
{
    fatalError("[ERROR] Malformed Zarr metadata (%s): %s\n", what, path.c_str());
}

// Accepts a non-empty list of JSON integers from 1, or 0 with `zeroAllowed`, up to 2^40. A number
// written as 3.0 is a float to the parser and is refused. A missing key arrives here as null, is
// no array and so fails the first test.
std::vector<std::int64_t> positiveIntegers(const json& value, const std::string& path, const char* key,
                                           bool zeroAllowed)
{
    if (!value.is_array() || value.empty())
        malformed(path, key);
    std::vector<std::int64_t> numbers;
    for (const json& entry : value) {
        if (!entry.is_number_integer())
            malformed(path, key);
        const std::int64_t number = entry.get<std::int64_t>();
        if (number < (zeroAllowed ? 0 : 1) || number > (std::int64_t(1) << 40))
            malformed(path, key);
        numbers.push_back(number);
    }
    return numbers;
}

ChunkCompressor compressorOf(const json& value, const std::string& path)
{
    ChunkCompressor compressor;
    // A null compressor means chunks stored as they are: the default Kind::None.
    if (value.is_null())
        return compressor;
    if (!value.is_object() || !value.contains("id") || !value["id"].is_string())
        malformed(path, "compressor");
    const std::string id = value["id"].get<std::string>();
    // An absent key gives the fallback, but one that is present with the wrong type or range is an
    // error and is not clamped: a gzip level of 10 is refused, a missing one becomes 1. The test
    // with contains has to come first, since operator[] on a const json object requires the key to
    // exist.
    const auto integer = [&](const char* key, int fallback, int low, int high) {
        if (!value.contains(key))
            return fallback;
        const json& entry = value[key];
        if (!entry.is_number_integer() || entry.get<std::int64_t>() < low || entry.get<std::int64_t>() > high)
            malformed(path, key);
        return static_cast<int>(entry.get<std::int64_t>());
    };
    if (id == "blosc") {
        compressor.kind = ChunkCompressor::Kind::Blosc;
        if (!value.contains("cname") || !value["cname"].is_string())
            malformed(path, "cname");
        compressor.bloscName = value["cname"].get<std::string>();
        static const char* const names[] = {"lz4", "lz4hc", "zstd", "zlib", "blosclz"};
        bool known = false;
        for (const char* name : names)
            known = known || compressor.bloscName == name;
        // A codec name outside the list is reported as unsupported rather than malformed, for the
        // metadata itself may be valid.
        if (!known)
            fatalError("[ERROR] Unsupported Zarr compressor: blosc with cname \"%s\" (%s)\n",
                       compressor.bloscName.c_str(), path.c_str());
        compressor.level = integer("clevel", 5, 0, 9);
        compressor.shuffle = integer("shuffle", 1, -1, 2);
        if (compressor.shuffle < 0)  // numcodecs' AUTOSHUFFLE: bit for 1-byte samples, else byte
            compressor.shuffle = 1;
        return compressor;
    }
    if (id == "zstd")
        compressor.kind = ChunkCompressor::Kind::Zstd;
    else if (id == "zlib")
        compressor.kind = ChunkCompressor::Kind::Zlib;
    else if (id == "gzip")
        compressor.kind = ChunkCompressor::Kind::Gzip;
    else
        fatalError("[ERROR] Unsupported Zarr compressor: \"%s\" (%s)\n", id.c_str(), path.c_str());
    const bool zstd = compressor.kind == ChunkCompressor::Kind::Zstd;
    // The range depends on the codec: zstd also has negative levels, while zlib and gzip go from 0
    // to 9.
    compressor.level = integer("level", 1, zstd ? -131072 : 0, zstd ? 22 : 9);
    return compressor;
}

// Returns the fill value as a double, which holds each uint8, uint16 and float32 value exactly.
// For integer types the number must be a JSON integer within the type's range, so 300 for uint8,
// -1 or 1.5 are refused; that makes the later casts in ZarrV2Array::fill well defined. Strings are
// accepted for float32 alone, as JSON has no number for NaN or the infinities.
double fillValueOf(const json& value, SampleType type, const std::string& path)
{
    if (value.is_null())
        return 0.0;  // undefined: absent chunks read as 0
    if (value.is_number()) {
        const double number = value.get<double>();
        // The 0.0 for Float32 is a placeholder: the test below checks the type first and does not
        // compare floats with it.
        const double high = type == SampleType::UInt8 ? 255.0 : type == SampleType::UInt16 ? 65535.0 : 0.0;
        if (type != SampleType::Float32 && (!value.is_number_integer() || number < 0 || number > high))
            malformed(path, "fill_value");
        return number;
    }
    if (value.is_string() && type == SampleType::Float32) {
        const std::string text = value.get<std::string>();
        if (text == "NaN")
            return std::numeric_limits<double>::quiet_NaN();
        if (text == "Infinity")
            return std::numeric_limits<double>::infinity();
        if (text == "-Infinity")
            return -std::numeric_limits<double>::infinity();
    }
    malformed(path, "fill_value");
}

// One-byte samples have no byte order, hence the '|' whatever bigEndian says; a big-endian UInt16
// gives ">u2".
std::string typeNameOf(const ArrayMetadata& metadata)
{
    const char order = metadata.bigEndian ? '>' : '<';
    switch (metadata.type) {
    case SampleType::UInt8:
        return "|u1";
    case SampleType::UInt16:
        return std::string(1, order) + "u2";
    case SampleType::Float32:
        return std::string(1, order) + "f4";
    }
    return "|u1";
}

// Holds no open files and no state that changes: each call builds the chunk's name, opens its file
// and closes it again. Buffers are local to the call, so threads do not share them.
class ZarrV2Array final : public ChunkStore {
public:
    ZarrV2Array(std::string arrayFolder, ArrayMetadata arrayMetadata)
        : folder(std::move(arrayFolder)), meta(std::move(arrayMetadata))
    {
    }

    const ArrayMetadata& metadata() const override { return meta; }

    // Index (0, 3, 12) in folder "a" gives "a/0.3.12" with the separator '.' and "a/0/3/12" with
    // '/'. The index is not compared with the array's shape.
    std::string chunkName(const std::int64_t* index) const override
    {
        std::string name = folder + "/";
        for (int d = 0; d < meta.rank(); ++d) {
            if (d > 0)
                name += meta.separator;
            name += std::to_string(index[d]);
        }
        return name;
    }

    bool readChunk(const std::int64_t* index, void* samples) const override
    {
        const std::string name = chunkName(index);
        const std::size_t count = meta.chunkSamples();
        ByteBuffer coded;
        // fill writes values in the machine's byte order already, so this path returns before the
        // swap below.
        if (!readWholeFile(name, coded, "Zarr chunk")) {
            fill(samples, count);
            return false;
        }
        // The decoder is told the full size of a chunk, count * sampleBytes bytes, which `samples`
        // must have room for, also at the array's edge.
        decodeChunk(meta.compressor, reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size(), samples,
                    count * meta.sampleBytes(), meta.sampleBytes(), name);
        // Follows decoding because the stored byte order is that of the uncompressed samples.
        // Single bytes have nothing to swap.
        if (meta.sampleBytes() > 1 && meta.bigEndian != machineIsBigEndian())
            swapBytes(samples, count, meta.sampleBytes());
        return true;
    }

    void writeChunk(const std::int64_t* index, const void* samples) const override
    {
        const std::string name = chunkName(index);
        const std::size_t bytes = meta.chunkSamples() * meta.sampleBytes();
        const void* stored = samples;
        std::vector<std::uint8_t> swapped;
        // Swaps a copy, since `samples` is the caller's and const; with matching byte orders no
        // copy is made. It has to come before encodeChunk, so that the compressed data holds the
        // order named in the metadata.
        if (meta.sampleBytes() > 1 && meta.bigEndian != machineIsBigEndian()) {
            swapped.assign(static_cast<const std::uint8_t*>(samples), static_cast<const std::uint8_t*>(samples) + bytes);
            swapBytes(swapped.data(), meta.chunkSamples(), meta.sampleBytes());
            stored = swapped.data();
        }
        std::vector<std::uint8_t> coded;
        encodeChunk(meta.compressor, stored, bytes, meta.sampleBytes(), coded, name);
        // Nested keys: the folders of the first indices, made when missing.
        const auto makeFolders = [&] {
            // Goes from the outermost folder inwards, as makeFolder makes one level at a time, and
            // leaves out the last index, which is the file's name. For (0, 3, 12) it makes "a/0"
            // and then "a/0/3".
            for (int d = 0; d + 1 < meta.rank(); ++d)
                makeFolder(chunkFolder(index, d + 1));
        };
        // With '.' the chunks lie directly in the array's folder, so there is nothing to make and
        // a missing folder is an error.
        writeWholeFile(name, coded.data(), coded.size(), "Zarr chunk",
                       meta.separator == '/' ? std::function<void()>(makeFolders) : nullptr);
    }

private:
    // The nested folder of a chunk's first `depth` indices.
    std::string chunkFolder(const std::int64_t* index, int depth) const
    {
        // Must build the same path as chunkName does with '/', or the folders made would not be
        // those the chunk is written to: index (0, 3, 12) at depth 2 gives "a/0/3".
        std::string name = folder;
        for (int d = 0; d < depth; ++d)
            name += "/" + std::to_string(index[d]);
        return name;
    }

    // `count` is in samples, not bytes. memset serves for UInt8 because there the two are the
    // same.
    void fill(void* samples, std::size_t count) const
    {
        switch (meta.type) {
        case SampleType::UInt8:
            std::memset(samples, static_cast<int>(meta.fillValue), count);
            return;
        case SampleType::UInt16:
            std::fill_n(static_cast<std::uint16_t*>(samples), count, static_cast<std::uint16_t>(meta.fillValue));
            return;
        case SampleType::Float32:
            std::fill_n(static_cast<float*>(samples), count, static_cast<float>(meta.fillValue));
            return;
        }
    }

    // Both are set by the constructor and const from then on, so concurrent calls read them
    // without a lock.
    const std::string folder;
    const ArrayMetadata meta;
};

// A chunk key of `rank` indices joined by '.', or (nested) the folder of a
// first index.
bool isFlatKey(const char* name, int rank)
{
    // Each round takes a run of digits and one optional dot, so "0.3.12" counts 3 indices, while
    // ".zarray" and "0..1" stop at a character that is no digit. A trailing dot, as in "0.3.",
    // gets through the loop and is caught by the last test. With a rank of at least 1 an empty
    // name fails on the count, before its last character is looked at.
    int indices = 0;
    for (const char* c = name; *c != '\0'; ++indices) {
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
        while (std::isdigit(static_cast<unsigned char>(*c)))
            ++c;
        if (*c == '.')
            ++c;
        else if (*c != '\0')
            return false;
    }
    return indices == rank && name[std::strlen(name) - 1] != '.';
}

// An array written with the other separator than its metadata names (as
// arrays of nested stores written before dimension_separator existed) would
// read as its fill value everywhere: refused when the folder holds chunks of
// the other naming and none of its own. The listing stops at the first
// chunk of its own naming, which is usually among the first entries.
void refuseChunksOfTheOtherSeparator(const std::string& folder, const ArrayMetadata& metadata,
                                     const std::string& path)
{
    // A folder that cannot be listed is let through: this check just adds a clearer message and is
    // not needed for reading.
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return;
    bool own = false, other = false;
    while (const dirent* entry = readdir(listing)) {
        const bool flat = isFlatKey(entry->d_name, metadata.rank());
        bool nested = false;
        // A name of digits alone is a first index if it is a folder, which takes a stat to find
        // out. Testing the name first spares the other entries that call.
        if (!flat && isFlatKey(entry->d_name, 1)) {
            struct stat status;
            nested = stat((folder + "/" + entry->d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        }
        if ((metadata.separator == '.' && flat) || (metadata.separator == '/' && nested)) {
            own = true;
            break;
        }
        // Remembered without stopping, because a chunk of the array's own naming may still follow,
        // and one of those is enough to accept the folder.
        other = other || flat || nested;
    }
    closedir(listing);
    // A folder with no chunks at all passes too: a new array reads as its fill value.
    if (!own && other) {
        const char ownSeparator[] = {metadata.separator, '\0'};
        const char otherSeparator[] = {metadata.separator == '.' ? '/' : '.', '\0'};
        fatalError("[ERROR] Zarr chunks stored with the separator \"%s\", not the \"%s\" of the metadata "
                   "(dimension_separator): %s\n",
                   otherSeparator, ownSeparator, path.c_str());
    }
}

}  // namespace

std::size_t sampleBytesOf(SampleType type)
{
    return type == SampleType::UInt8 ? 1 : type == SampleType::UInt16 ? 2 : 4;
}

// For an array opened from disk the product cannot overflow, as openZarrArray has limited it to
// 2^32. The chunk shape (64, 64, 64) gives 262,144.
std::size_t ArrayMetadata::chunkSamples() const
{
    std::size_t count = 1;
    for (const std::int64_t size : chunks)
        count *= static_cast<std::size_t>(size);
    return count;
}

// Returns false just when the file is absent, leaving `value` untouched, so the caller can word
// its own message. The last argument of parse turns exceptions off: bad input comes back as a
// discarded value, tested right after.
bool readJsonFile(const std::string& path, json& value)
{
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(path, bytes, "Zarr metadata"))
        return false;
    value = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded())
        fatalError("[ERROR] Malformed JSON: %s\n", path.c_str());
    return true;
}

void writeJsonFile(const std::string& path, const json& value)
{
    const std::string text = value.dump(4) + "\n";
    writeWholeFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), "Zarr metadata");
}

// Makes one level, so the parent must exist. An existing folder is a success, which lets several
// threads or processes make the same one at once.
void makeFolder(const std::string& path)
{
    // EEXIST says just that the name is taken, so stat tells a folder, or a link to one, from a
    // file.
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return;
        fatalError("[ERROR] Not a folder: %s\n", path.c_str());
    }
    fatalError("[ERROR] Failed to create folder %s: %s\n", path.c_str(), std::strerror(errno));
}

std::unique_ptr<ChunkStore> openZarrArray(const std::string& folder)
{
    const std::string path = folder + "/.zarray";
    json value;
    if (!readJsonFile(path, value))
        fatalError("[ERROR] Not a Zarr array (no .zarray): %s\n", folder.c_str());
    // Has to precede the lookups below, which work on objects alone: value() throws for other JSON
    // types.
    if (!value.is_object())
        malformed(path, "not an object");
    if (!value.contains("zarr_format") || !value["zarr_format"].is_number_integer())
        malformed(path, "zarr_format");
    // Checked before the remaining keys, so an array of another format is reported as such and not
    // as malformed for a key it lacks.
    if (value["zarr_format"].get<std::int64_t>() != 2)
        fatalError("[ERROR] Unsupported Zarr format %s (only 2): %s\n", value["zarr_format"].dump().c_str(),
                   path.c_str());
    ArrayMetadata metadata;
    // A missing key becomes null, which positiveIntegers refuses. Zero is allowed in a shape, for
    // an empty array, but not in chunks, whose sizes are divided by below and in chunkCount.
    metadata.shape = positiveIntegers(value.value("shape", json()), path, "shape", true);
    metadata.chunks = positiveIntegers(value.value("chunks", json()), path, "chunks", false);
    if (metadata.shape.size() != metadata.chunks.size())
        malformed(path, "shape and chunks of different lengths");
    std::size_t chunkSamples = 1;
    for (const std::int64_t size : metadata.chunks) {
        // Dividing the limit instead of multiplying first keeps the product from overflowing.
        // Chunks of 65536 x 65536 reach exactly 2^32 and pass; a further dimension of 2 fails, as
        // 2^32 > 2^31.
        if (chunkSamples > (std::size_t(1) << 32) / static_cast<std::size_t>(size))
            fatalError("[ERROR] Unsupported Zarr chunk shape: more than 2^32 samples (%s)\n", path.c_str());
        chunkSamples *= static_cast<std::size_t>(size);
    }

    if (!value.contains("dtype") || !value["dtype"].is_string())
        malformed(path, "dtype");
    const std::string type = value["dtype"].get<std::string>();
    if (type == "|u1" || type == "<u1" || type == ">u1")
        metadata.type = SampleType::UInt8;
    else if (type == "<u2" || type == ">u2")
        metadata.type = SampleType::UInt16;
    else if (type == "<f4" || type == ">f4")
        metadata.type = SampleType::Float32;
    else
        fatalError("[ERROR] Unsupported Zarr data type \"%s\" (uint8, uint16 or float32): %s\n", type.c_str(),
                   path.c_str());
    // Also true for ">u1", without effect: the swaps are made for samples of more than one byte.
    metadata.bigEndian = type[0] == '>';

    if (!value.contains("order") || !value["order"].is_string())
        malformed(path, "order");
    const std::string order = value["order"].get<std::string>();
    // "F" is a valid order that is not supported, so its message differs from the one for any
    // other text.
    if (order == "F")
        fatalError("[ERROR] Unsupported Zarr order \"F\" (only \"C\"): %s\n", path.c_str());
    if (order != "C")
        malformed(path, "order");
    // An absent key, null and an empty list all mean no filters. Anything in the list would change
    // the decoded bytes, so it is refused rather than ignored.
    if (value.contains("filters") && !value["filters"].is_null()) {
        if (!value["filters"].is_array())
            malformed(path, "filters");
        if (!value["filters"].empty())
            fatalError("[ERROR] Unsupported Zarr filters %s: %s\n", value["filters"].dump().c_str(), path.c_str());
    }
    // The key itself is required, although its value may be null: a missing entry is not taken to
    // mean uncompressed.
    if (!value.contains("compressor"))
        malformed(path, "compressor");
    metadata.compressor = compressorOf(value["compressor"], path);
    // Needs the data type found above, which sets the permitted range. A missing fill_value is
    // treated like null and gives 0.
    metadata.fillValue = fillValueOf(value.value("fill_value", json()), metadata.type, path);
    // Without the key the separator stays at '.', the default in ArrayMetadata.
    if (value.contains("dimension_separator")) {
        const json& separator = value["dimension_separator"];
        if (separator == ".")
            metadata.separator = '.';
        else if (separator == "/")
            metadata.separator = '/';
        else
            malformed(path, "dimension_separator");
    }
    // Runs last because it needs both the rank and the separator in their final form.
    refuseChunksOfTheOtherSeparator(folder, metadata, path);
    return std::make_unique<ZarrV2Array>(folder, std::move(metadata));
}

std::unique_ptr<ChunkStore> createZarrArray(const std::string& folder, const ArrayMetadata& metadata,
                                            bool writeMetadata)
{
    ArrayMetadata written = metadata;
    // The file below always gets a fill_value of 0, so the returned store must use 0 as well,
    // whatever the caller's metadata holds; otherwise absent chunks would read differently here
    // and after reopening.
    written.fillValue = 0.0;
    // Nothing on disk is touched or checked on this path, so the caller answers for the folder and
    // its ".zarray" matching `metadata`.
    if (!writeMetadata)
        return std::make_unique<ZarrV2Array>(folder, std::move(written));
    makeFolder(folder);
    json value;
    value["zarr_format"] = 2;
    value["shape"] = metadata.shape;
    value["chunks"] = metadata.chunks;
    value["dtype"] = typeNameOf(metadata);
    value["order"] = "C";
    value["filters"] = nullptr;
    value["fill_value"] = 0;
    // Wrapped in a string because the JSON library would store a bare char as a number.
    value["dimension_separator"] = std::string(1, metadata.separator);
    const ChunkCompressor& compressor = metadata.compressor;
    if (compressor.kind == ChunkCompressor::Kind::None) {
        value["compressor"] = nullptr;
    } else if (compressor.kind == ChunkCompressor::Kind::Blosc) {
        // A blocksize of 0 leaves the choice of block size to blosc.
        value["compressor"] = {{"id", "blosc"},
                               {"cname", compressor.bloscName},
                               {"clevel", compressor.level},
                               {"shuffle", compressor.shuffle},
                               {"blocksize", 0}};
    } else {
        value["compressor"] = {{"id", compressorIdOf(compressor.kind)}, {"level", compressor.level}};
    }
    writeJsonFile(folder + "/.zarray", value);
    return std::make_unique<ZarrV2Array>(folder, std::move(written));
}
