// Opening an OME-Zarr image (or a bare array) as a volume, reading regions
// of its slices, and writing an image group with its levels.
#include "zarr/image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unistd.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/report.h"
#include "zarr/zarrv2.h"

using nlohmann::json;

namespace {

// Removes the file of that name, if any; another failure ends the run.
void removeOrEnd(const std::string& path)
{
    // A file that is already absent counts as removed, hence the ENOENT exception.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        fatalError("[ERROR] Failed to remove the earlier %s: %s\n", path.c_str(), std::strerror(errno));
}

bool fileExists(const std::string& path)
{
    // True for a folder as well as a file; a stat that fails for whatever reason counts as absent.
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

[[noreturn]] void malformedImage(const std::string& path, const char* what)
{
    fatalError("[ERROR] Malformed OME-Zarr metadata (%s): %s\n", what, path.c_str());
}

// The axes of the first multiscales entry: t and c where present, z, y, x.
void readAxes(const json& axes, const std::string& path, ZarrVolume& volume, int rank)
{
    if (!axes.is_array() || axes.empty())
        malformedImage(path, "axes");
    // The positions found below index the array's shape and chunks, so both lists must have the
    // same length.
    if (static_cast<int>(axes.size()) != rank)
        malformedImage(path, "axes and the level's dimensions differ in number");
    std::vector<int> space;
    for (int a = 0; a < rank; ++a) {
        const json& axis = axes[static_cast<std::size_t>(a)];
        std::string name, type;
        // An axis is either a bare name or an object with a name and an optional type. Without a
        // type, the name decides it.
        if (axis.is_string()) {
            name = axis.get<std::string>();
        } else if (axis.is_object() && axis.contains("name") && axis["name"].is_string()) {
            name = axis["name"].get<std::string>();
            if (axis.contains("type")) {
                if (!axis["type"].is_string())
                    malformedImage(path, "axis type");
                type = axis["type"].get<std::string>();
            }
        } else {
            malformedImage(path, "axes");
        }
        // An unknown name with no type stays "" and ends in the unsupported branch below.
        if (type.empty())
            type = name == "t" ? "time" : name == "c" ? "channel" : (name == "z" || name == "y" || name == "x") ? "space" : "";
        // The conditions enforce the order: t is taken only before c and the space axes, c only
        // before the space axes, and neither twice. With c, t, z, y, x the run ends at t, because
        // cAxis is already 0.
        if (type == "time" && volume.tAxis < 0 && space.empty() && volume.cAxis < 0)
            volume.tAxis = a;
        else if (type == "channel" && volume.cAxis < 0 && space.empty())
            volume.cAxis = a;
        else if (type == "space")
            space.push_back(a);
        else
            fatalError("[ERROR] Unsupported OME-Zarr axes: %s (t, c, z, y, x in that order, t and c optional): %s\n",
                       axes.dump().c_str(), path.c_str());
    }
    if (space.size() != 3)
        fatalError("[ERROR] Unsupported OME-Zarr axes: %s (three space axes z, y, x needed): %s\n",
                   axes.dump().c_str(), path.c_str());
    // For t, c, z, y, x the positions become tAxis 0, cAxis 1 and 2, 3, 4 for the space axes; for
    // a plain z, y, x they are 0, 1, 2 and the other two stay negative, meaning absent.
    volume.zAxis = space[0];
    volume.yAxis = space[1];
    volume.xAxis = space[2];
}

// The array of level 0 of the image group `path`.
std::string levelZeroOf(const std::string& path, json& axes)
{
    const std::string groupPath = path + "/.zgroup";
    json group;
    readJsonFile(groupPath, group);
    if (!group.is_object() || !group.contains("zarr_format") || !group["zarr_format"].is_number_integer())
        malformedImage(groupPath, "zarr_format");
    if (group["zarr_format"].get<std::int64_t>() != 2)
        fatalError("[ERROR] Unsupported Zarr format %s (only 2): %s\n", group["zarr_format"].dump().c_str(),
                   groupPath.c_str());
    const std::string attributesPath = path + "/.zattrs";
    json attributes;
    if (!readJsonFile(attributesPath, attributes) || !attributes.is_object() || !attributes.contains("multiscales"))
        fatalError("[ERROR] Not an OME-Zarr image (a group without \"multiscales\"): %s\n", path.c_str());
    const json& multiscales = attributes["multiscales"];
    if (!multiscales.is_array() || multiscales.empty() || !multiscales[0].is_object())
        malformedImage(attributesPath, "multiscales");
    const json& first = multiscales[0];
    // An entry without a version is accepted; one that states a version must say 0.4.
    if (first.contains("version")) {
        if (!first["version"].is_string())
            malformedImage(attributesPath, "version");
        const std::string version = first["version"].get<std::string>();
        if (version != "0.4")
            fatalError("[ERROR] Unsupported OME-Zarr version \"%s\" (0.4): %s\n", version.c_str(),
                       attributesPath.c_str());
    }
    if (!first.contains("datasets") || !first["datasets"].is_array() || first["datasets"].empty() ||
        !first["datasets"][0].is_object() || !first["datasets"][0].contains("path") ||
        !first["datasets"][0]["path"].is_string())
        malformedImage(attributesPath, "datasets");
    const std::string level = first["datasets"][0]["path"].get<std::string>();
    // The level is joined to the group's path, so an absolute name or one containing ".." anywhere
    // is refused, even "a..b".
    if (level.empty() || level.find("..") != std::string::npos || level[0] == '/')
        malformedImage(attributesPath, "dataset path");
    // Missing or null axes fall back to z, y, x; readAxes then accepts only an array of three
    // dimensions.
    axes = first.contains("axes") ? first["axes"] : json();
    if (axes.is_null())
        axes = json::array({"z", "y", "x"});
    return path + "/" + level;
}

// The index of chunk (cz, cy, cx) of an image of `channels`: a colour
// image's arrays hold the three channels in one chunk of their first axis.
void chunkIndexOf(int channels, int cz, int cy, int cx, std::int64_t index[4])
{
    // A gray array has three axes, so index[3] is left unset here and must not be read.
    if (channels == 1) {
        index[0] = cz, index[1] = cy, index[2] = cx;
        return;
    }
    index[0] = 0, index[1] = cz, index[2] = cy, index[3] = cx;
}

// The samples of one channel of a chunk.
std::size_t samplesOf(const ZarrChunkShape& chunk)
{
    // The cast comes first so that the products are taken in size_t rather than int.
    return static_cast<std::size_t>(chunk.depth) * chunk.height * chunk.width;
}

// Narrows a size to int after checking its range, so an empty axis (0) ends the run as well as one
// too large. `what` names the axis in the message.
int intSize(std::int64_t size, const std::string& path, const char* what)
{
    if (size < 1 || size > INT_MAX)
        fatalError("[ERROR] Unsupported Zarr array: %s of %lld (1 to %d): %s\n", what, static_cast<long long>(size),
                   INT_MAX, path.c_str());
    return static_cast<int>(size);
}

}  // namespace

// The decoded chunks most recently used, by grid position; a chunk in use
// stays alive while a reader holds it, though it may leave the cache.
class ChunkCache {
public:
    using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

    // Sets how many chunks are kept and drops the excess at once. The capacity starts at 0, so
    // nothing is kept until this is called, and a count of 0 empties the cache again.
    void keep(std::size_t count)
    {
        const std::lock_guard<std::mutex> hold(lock);
        capacity = count;
        trim();
    }

    // The chunk at `index`, decoded by `decode` when it is not kept.
    template <typename Decode>
    Chunk get(const std::vector<std::int64_t>& index, Decode decode)
    {
        {
            // The lock covers the lookup but not the decoding, so other threads can use the cache
            // meanwhile. The price is that two threads missing the same chunk may both decode it.
            const std::lock_guard<std::mutex> hold(lock);
            const auto found = entries.find(index);
            if (found != entries.end()) {
                // splice moves the list node without invalidating its iterator, so the one stored
                // in `entries` stays good.
                order.splice(order.begin(), order, found->second);
                return found->second->second;
            }
        }
        Chunk chunk = decode();
        const std::lock_guard<std::mutex> hold(lock);
        // Another thread may have added the same chunk while this one decoded. A second list node
        // for one key would break the pairing of list and map that trim() counts on, so this copy
        // just goes to the caller.
        if (capacity == 0 || entries.count(index))
            return chunk;
        // The new chunk enters at the front before trimming, so the oldest one leaves: with a
        // capacity of 2 and B, A kept, adding C gives C, B, A, and A is dropped.
        order.emplace_front(index, chunk);
        entries[index] = order.begin();
        trim();
        return chunk;
    }

private:
    // The caller must hold `lock`. List and map have one entry per kept chunk, so the map's size
    // also stands for the list's.
    void trim()
    {
        while (entries.size() > capacity) {
            // The map entry goes first because its key is read from the list node that pop_back
            // destroys.
            entries.erase(order.back().first);
            order.pop_back();
        }
    }

    // Guards the three fields below.
    std::mutex lock;
    std::size_t capacity = 0;
    std::list<std::pair<std::vector<std::int64_t>, Chunk>> order;  // most recent first
    // Leads from a grid position to its list node, so a hit needs no walk through the list.
    std::map<std::vector<std::int64_t>, decltype(order)::iterator> entries;
};

// Const because it changes the cache behind the pointer, not the volume. Copies of the volume
// share that cache, so the count applies to them too.
void ZarrVolume::keepChunks(std::size_t count) const
{
    if (cache)
        cache->keep(count);
}

// The decoded size of a whole chunk over all its axes, t and c included; readRegionAsStored sizes
// its cached buffers by it.
std::size_t ZarrVolume::chunkBytes() const
{
    return store->metadata().chunkSamples() * store->metadata().sampleBytes();
}

bool isZarrFolder(const std::string& path)
{
    return fileExists(path + "/.zarray") || fileExists(path + "/.zgroup");
}

// Settles which array to read, opens it, and then maps its axes onto the volume's fields. The
// array is opened before the axes are read because readAxes needs its rank. An unsupported layout
// ends the run here, so the reading code can rely on one time point and 1 or 3 channels.
ZarrVolume openZarrVolume(const std::string& path)
{
    ZarrVolume volume;
    json axes;
    // .zarray is looked for first, so a folder holding both files is read as a bare array.
    const bool bareArray = fileExists(path + "/.zarray");
    if (bareArray) {
        volume.arrayPath = path;
        axes = json::array({"z", "y", "x"});
    } else if (fileExists(path + "/.zgroup")) {
        volume.arrayPath = levelZeroOf(path, axes);
    } else {
        fatalError("[ERROR] Not a Zarr array or group (no .zarray or .zgroup): %s\n", path.c_str());
    }
    volume.store = openZarrArray(volume.arrayPath);
    const ArrayMetadata& metadata = volume.store->metadata();
    const std::string arrayFile = volume.arrayPath + "/.zarray";
    // A bare array has no metadata to tell t or c from the space axes, so it must have exactly
    // three dimensions.
    if (metadata.rank() < 3 || metadata.rank() > 5 || (bareArray && metadata.rank() != 3))
        fatalError("[ERROR] Unsupported Zarr array: %d dimensions (z, y, x; t and c only in an OME-Zarr image): %s\n",
                   metadata.rank(), arrayFile.c_str());
    readAxes(axes, bareArray ? arrayFile : path + "/.zattrs", volume, metadata.rank());
    const auto sizeOf = [&](int axis) { return metadata.shape[static_cast<std::size_t>(axis)]; };
    const auto chunkOf = [&](int axis) { return metadata.chunks[static_cast<std::size_t>(axis)]; };
    // With a single time point the t entry of a chunk index can stay 0 in readRegionAsStored.
    if (volume.tAxis >= 0 && sizeOf(volume.tAxis) != 1)
        fatalError("[ERROR] Unsupported OME-Zarr image: %lld time points (only 1): %s\n",
                   static_cast<long long>(sizeOf(volume.tAxis)), arrayFile.c_str());
    if (volume.cAxis >= 0) {
        const std::int64_t channels = sizeOf(volume.cAxis);
        if (channels != 1 && channels != 3)
            fatalError("[ERROR] Unsupported OME-Zarr image: %lld channels (1 gray or 3 colour): %s\n",
                       static_cast<long long>(channels), arrayFile.c_str());
        volume.channels = static_cast<int>(channels);
    }
    volume.depth = intSize(sizeOf(volume.zAxis), arrayFile, "depth");
    volume.height = intSize(sizeOf(volume.yAxis), arrayFile, "height");
    volume.width = intSize(sizeOf(volume.xAxis), arrayFile, "width");
    // Three samples are counted even for a gray volume, since it can be read as colour. This keeps
    // the samples of a slice within int: 26754 x 26754 pixels give 2147329548 and pass, 26755 x
    // 26755 give 2147490075 and do not.
    if (static_cast<std::int64_t>(volume.width) * volume.height * 3 > INT_MAX)
        fatalError("[ERROR] Unsupported Zarr array: slices of %d x %d pixels: %s\n", volume.width, volume.height,
                   arrayFile.c_str());
    // A chunk may be larger than the image, so its size is clamped rather than refused. The
    // image's sizes fit an int, so a clamped chunk still covers its whole axis; the strides in
    // readRegionAsStored use the unclamped sizes.
    volume.chunkDepth = static_cast<int>(std::min<std::int64_t>(chunkOf(volume.zAxis), INT_MAX));
    volume.chunkHeight = static_cast<int>(std::min<std::int64_t>(chunkOf(volume.yAxis), INT_MAX));
    volume.chunkWidth = static_cast<int>(std::min<std::int64_t>(chunkOf(volume.xAxis), INT_MAX));
    volume.type = metadata.type;
    volume.cache = std::make_shared<ChunkCache>();
    return volume;
}

namespace {

// Ends the run at a NaN or infinite sample of a float region, as for float
// tiles: such a sample would spread through every sum it enters. Named by
// its place in the array.
template <typename Sample>
void checkFiniteRegion(const Sample* rows, std::size_t pitch, int z, int x0, int y0, int w, int h, int channels,
                       const std::string& arrayPath)
{
    if constexpr (std::is_floating_point_v<Sample>) {
        for (int y = 0; y < h; ++y) {
            const Sample* row = rows + static_cast<std::size_t>(y) * pitch;
            // `i` counts samples, so the message divides by the channels to get a column: with x0
            // = 100 and 3 channels, i = 7 is column 102.
            for (int i = 0; i < w * channels; ++i)
                if (!std::isfinite(row[i]))
                    fatalError("[ERROR] Not a finite sample (NaN or infinity) at slice %d, row %d, column %d of a "
                               "32-bit float Zarr array (an absent chunk reads as its fill_value): %s\n",
                               z, y0 + y, x0 + i / channels, arrayPath.c_str());
        }
    } else {
        (void)rows, (void)pitch, (void)z, (void)x0, (void)y0, (void)w, (void)h, (void)channels, (void)arrayPath;
    }
}

}  // namespace

// The checked form of readRegionAsStored. Checking after the conversion to gray still finds a bad
// channel, since a mean that includes a NaN or an infinity is not finite either. `pitch` counts
// samples, not bytes.
template <typename Sample>
void ZarrVolume::readRegion(int z, int x0, int y0, int w, int h, bool gray, Sample* rows, std::size_t pitch) const
{
    readRegionAsStored(z, x0, y0, w, h, gray, rows, pitch);
    checkFiniteRegion(rows, pitch, z, x0, y0, w, h, gray ? 1 : 3, arrayPath);
}

// Visits the chunks the region touches and copies the overlap of each through per-axis strides.
// Gray output has one sample per pixel, colour output three interleaved ones; a gray volume read
// as colour repeats its sample. NaN and infinity pass through. `Sample` has to be the array's own
// sample type, as cached bytes are reinterpreted, not converted.
template <typename Sample>
void ZarrVolume::readRegionAsStored(int z, int x0, int y0, int w, int h, bool gray, Sample* rows,
                                    std::size_t pitch) const
{
    const ArrayMetadata& metadata = store->metadata();
    const int rank = metadata.rank();
    const bool colourAsGray = gray && channels == 3;
    const int targetChannels = gray ? 1 : 3;
    // A colour volume read as gray goes through a colour copy of the region.
    std::vector<Sample> colour;
    Sample* target = rows;
    std::size_t targetPitch = pitch;
    if (colourAsGray) {
        colour.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        target = colour.data();
        targetPitch = static_cast<std::size_t>(w) * 3;
    }
    // The samples per pixel in `target`, which is the colour copy when a colour volume is read as
    // gray, and so 3 there although `rows` takes 1.
    const int pixelSamples = colourAsGray ? 3 : targetChannels;

    // Row-major strides within a chunk, in samples: chunks of 3 x 16 x 64 x 64 give 65536, 4096,
    // 64, 1.
    std::vector<std::int64_t> strides(static_cast<std::size_t>(rank), 1);
    for (int d = rank - 2; d >= 0; --d)
        strides[static_cast<std::size_t>(d)] =
            strides[static_cast<std::size_t>(d + 1)] * metadata.chunks[static_cast<std::size_t>(d + 1)];
    // An absent axis gets stride 0, so its term drops out of the offsets below.
    const auto stride = [&](int axis) { return axis >= 0 ? strides[static_cast<std::size_t>(axis)] : 0; };
    const std::int64_t channelChunk = cAxis >= 0 ? metadata.chunks[static_cast<std::size_t>(cAxis)] : 1;

    // Starts at zero and the t entry is left so; the other entries are set per chunk.
    std::vector<std::int64_t> index(static_cast<std::size_t>(rank), 0);
    index[static_cast<std::size_t>(zAxis)] = z / chunkDepth;
    // A gray region that is one whole chunk of one slice, at the chunk's
    // pitch, is decoded in place.
    if (channels == 1 && gray && metadata.chunkSamples() == static_cast<std::size_t>(chunkHeight) * chunkWidth &&
        x0 % chunkWidth == 0 && y0 % chunkHeight == 0 && w == chunkWidth && h == chunkHeight &&
        pitch == static_cast<std::size_t>(chunkWidth) && xAxis == rank - 1 && yAxis == rank - 2) {
        index[static_cast<std::size_t>(yAxis)] = y0 / chunkHeight;
        index[static_cast<std::size_t>(xAxis)] = x0 / chunkWidth;
        // This path goes around the cache: nothing is looked up and nothing is kept. The test on
        // chunkSamples() rules out chunks that hold more than one slice or channel.
        store->readChunk(index.data(), rows);
        return;
    }
    // Used when the volume has no cache: allocated at the first chunk and reused for the later
    // ones.
    std::unique_ptr<Sample[]> decoded;
    // Declared outside the loops so that it owns the chunk while `chunk` points into it, even if
    // another thread pushes that chunk out of the cache.
    ChunkCache::Chunk kept;
    const Sample* chunk = nullptr;
    // The slice's place within its chunk: with a chunkDepth of 16, slice 37 is in chunk 2 at an
    // offset of 5 slices.
    const std::int64_t zOffset = static_cast<std::int64_t>(z % chunkDepth) * stride(zAxis);
    // The bound uses the region's last row, not the one after it, so a region ending on a chunk
    // border does not touch the next chunk. With chunks of 64, y0 = 60 and h = 10 visit chunks 0
    // and 1; h = 4 visits just chunk 0.
    for (int cy = y0 / chunkHeight; cy <= (y0 + h - 1) / chunkHeight; ++cy) {
        for (int cx = x0 / chunkWidth; cx <= (x0 + w - 1) / chunkWidth; ++cx) {
            // Chunks may split the channels in different ways: three channels in chunks of 1 take
            // three passes, in chunks of 2 two, in chunks of 3 one. Without a channel axis there
            // is a single pass.
            for (std::int64_t cc = 0; cc * channelChunk < channels; ++cc) {
                index[static_cast<std::size_t>(yAxis)] = cy;
                index[static_cast<std::size_t>(xAxis)] = cx;
                if (cAxis >= 0)
                    index[static_cast<std::size_t>(cAxis)] = cc;
                if (cache) {
                    // The lambda runs on a miss, without the cache's lock. It may capture `index`
                    // by reference because get() calls it before returning.
                    kept = cache->get(index, [&] {
                        auto bytes = std::make_shared<std::vector<std::uint8_t>>(chunkBytes());
                        store->readChunk(index.data(), bytes->data());
                        return ChunkCache::Chunk(std::move(bytes));
                    });
                    chunk = reinterpret_cast<const Sample*>(kept->data());
                } else {
                    if (!decoded)
                        decoded.reset(new Sample[metadata.chunkSamples()]);
                    store->readChunk(index.data(), decoded.get());
                    chunk = decoded.get();
                }
                // Clips the region to this chunk, ends exclusive: for rows 60 to 69 and chunks of
                // 64, chunk 0 gives 60 to 64 and chunk 1 gives 64 to 70.
                const int yFirst = std::max(y0, cy * chunkHeight), yEnd = std::min(y0 + h, (cy + 1) * chunkHeight);
                const int xFirst = std::max(x0, cx * chunkWidth), xEnd = std::min(x0 + w, (cx + 1) * chunkWidth);
                const int cFirst = static_cast<int>(cc * channelChunk);
                const int cEnd = static_cast<int>(std::min<std::int64_t>(channels, (cc + 1) * channelChunk));
                for (int c = cFirst; c < cEnd; ++c) {
                    // Counted from the chunk's own first channel, since `c` numbers the channels
                    // of the whole image.
                    const std::int64_t cOffset = (c - cFirst) * stride(cAxis) + zOffset;
                    for (int y = yFirst; y < yEnd; ++y) {
                        // Source positions count from the chunk's corner, target positions from
                        // the region's, so both subtract their own origin.
                        const Sample* from = chunk + cOffset + (y - cy * chunkHeight) * stride(yAxis) +
                                             (xFirst - cx * chunkWidth) * stride(xAxis);
                        Sample* to = target + static_cast<std::size_t>(y - y0) * targetPitch +
                                     static_cast<std::size_t>(xFirst - x0) * pixelSamples;
                        const std::int64_t step = stride(xAxis);
                        if (pixelSamples == 1) {
                            for (int x = xFirst; x < xEnd; ++x, from += step)
                                *to++ = *from;
                        } else if (channels == 3) {
                            // One channel is written at a time, into every third sample starting
                            // at `c`; the passes for the other channels fill the gaps.
                            to += c;
                            for (int x = xFirst; x < xEnd; ++x, from += step, to += 3)
                                *to = *from;
                        } else {
                            for (int x = xFirst; x < xEnd; ++x, from += step, to += 3)
                                to[0] = to[1] = to[2] = *from;
                        }
                    }
                }
            }
        }
    }
    if (!colourAsGray)
        return;
    // Averages the colour copy into `rows`, which has its own pitch.
    for (int y = 0; y < h; ++y) {
        const Sample* from = colour.data() + static_cast<std::size_t>(y) * w * 3;
        Sample* to = rows + static_cast<std::size_t>(y) * pitch;
        for (int x = 0; x < w; ++x, from += 3) {
            if constexpr (std::is_floating_point_v<Sample>)
                to[x] = (from[0] + from[1] + from[2]) / 3.0f;
            else
                to[x] = static_cast<Sample>((std::uint32_t(from[0]) + from[1] + from[2] + 1) / 3);
        }
    }
}

// The template's body is in this source file, so other sources can link just the sample types
// listed here; a new one needs its own line.
template void ZarrVolume::readRegion(int, int, int, int, int, bool, std::uint8_t*, std::size_t) const;
template void ZarrVolume::readRegion(int, int, int, int, int, bool, std::uint16_t*, std::size_t) const;
template void ZarrVolume::readRegion(int, int, int, int, int, bool, float*, std::size_t) const;

// Halves `level` times, rounding up, so an odd last row or column keeps a pixel and a size of 1
// stays 1: 5 gives 3, 2, 1.
int levelSize(int size, int level)
{
    for (int l = 0; l < level; ++l)
        size = (size + 1) / 2;
    return size;
}

// Describes the levels, creates or opens their arrays and composes the image's metadata as text.
// That text is not written here, so a created image is unfinished until finish() is called.
ZarrImage::ZarrImage(const std::string& path, const ZarrImageLayout& layout, bool create)
    : shape(layout), folder(path)
{
    if (create) {
        makeFolder(path);
        writeJsonFile(path + "/.zgroup", json{{"zarr_format", 2}});
    }
    json datasets = json::array();
    for (int l = 0; l < layout.levels; ++l) {
        ArrayMetadata metadata;
        // Height and width shrink with the level; the depth stays that of level 0.
        const std::int64_t height = levelSize(layout.height, l), width = levelSize(layout.width, l);
        // Chunks are clipped to the level, so a level smaller than a chunk is one chunk of its own
        // size: a height of 100 with chunks of 256 gives 100.
        const std::int64_t chunkHeight = std::min<std::int64_t>(layout.chunkHeight, height);
        const std::int64_t chunkWidth = std::min<std::int64_t>(layout.chunkWidth, width);
        metadata.shape = {layout.depth, height, width};
        metadata.chunks = {std::min(layout.chunkDepth, layout.depth), chunkHeight, chunkWidth};
        // The channels become the first axis, with all three in one chunk. chunkIndexOf,
        // chunkShape and the plane copies in writeChunk and readChunk depend on this layout.
        if (layout.channels == 3) {
            metadata.shape.insert(metadata.shape.begin(), 3);
            metadata.chunks.insert(metadata.chunks.begin(), 3);
        }
        metadata.type = layout.type;
        metadata.compressor = layout.compressor;
        metadata.separator = '/';
        levels.push_back(createZarrArray(path + "/" + std::to_string(l), metadata, create));
        // The pixel size relative to level 0: 1, 2, 4 for levels 0, 1, 2. The z entry stays 1
        // because slices are kept.
        const double scale = static_cast<double>(std::int64_t(1) << l);
        json scales = json::array({1.0, scale, scale});
        // The scale needs one entry per axis, in the order of the axes, so the channel's goes in
        // front.
        if (layout.channels == 3)
            scales.insert(scales.begin(), 1.0);
        datasets.push_back({{"path", std::to_string(l)},
                            {"coordinateTransformations", json::array({{{"type", "scale"}, {"scale", scales}}})}});
    }
    // nlohmann reads a braced list of string-keyed pairs as an object, so json::array marks the
    // lists that must stay arrays.
    json axes = json::array({{{"name", "z"}, {"type", "space"}}, {{"name", "y"}, {"type", "space"}},
                             {{"name", "x"}, {"type", "space"}}});
    if (layout.channels == 3)
        axes.insert(axes.begin(), json{{"name", "c"}, {"type", "channel"}});
    json multiscale = {{"version", "0.4"},
                       {"name", layout.name},
                       {"axes", axes},
                       {"datasets", datasets},
                       {"type", "mean"},
                       {"metadata", {{"description", "each level the mean of 2 x 2 pixels of the one above, "
                                                     "rounded half up; slices kept"}}}};
    attributes = json{{"multiscales", json::array({multiscale})}}.dump();
    // The image's metadata is the sign that it is complete: written by
    // finish(); an earlier one goes now.
    if (create)
        removeOrEnd(attributesPath());
}

std::string ZarrImage::attributesPath() const { return folder + "/.zattrs"; }

// Call it after the last writeChunk. levelZeroOf refuses a group without "multiscales" in its
// attributes, so an image whose writing stopped early does not open as a complete one.
void ZarrImage::finish() const { writeJsonFile(attributesPath(), json::parse(attributes)); }

// The shape without the channel axis. It comes from the level's own metadata, so on small levels
// it can be less than the layout asked for.
ZarrChunkShape ZarrImage::chunkShape(int l) const
{
    const ArrayMetadata& metadata = level(l).metadata();
    const std::size_t first = shape.channels == 3 ? 1 : 0;
    return {static_cast<int>(metadata.chunks[first]), static_cast<int>(metadata.chunks[first + 1]),
            static_cast<int>(metadata.chunks[first + 2])};
}

// `pixels` holds a whole chunk of the size chunkShape(l) gives, also at the image's edge, with the
// channels of a pixel side by side. A gray chunk goes to the store as it is; a colour one is first
// split into planes, the order of the array's axes.
template <typename Sample>
void ZarrImage::writeChunk(int l, int cz, int cy, int cx, const Sample* pixels) const
{
    const ChunkStore& store = level(l);
    std::int64_t index[4];
    chunkIndexOf(shape.channels, cz, cy, cx, index);
    if (shape.channels == 1) {
        store.writeChunk(index, pixels);
        return;
    }
    const std::size_t planeSamples = samplesOf(chunkShape(l));
    std::vector<Sample> planes(planeSamples * 3);
    // With planes of 4096 samples, channel 1 of pixel 10 moves from pixels[31] to planes[4106].
    for (std::size_t i = 0; i < planeSamples; ++i)
        for (std::size_t c = 0; c < 3; ++c)
            planes[c * planeSamples + i] = pixels[i * 3 + c];
    store.writeChunk(index, planes.data());
}

// The reverse of writeChunk: `pixels` needs room for a whole chunk, times three for colour, and
// receives the channels interleaved.
template <typename Sample>
void ZarrImage::readChunk(int l, int cz, int cy, int cx, Sample* pixels) const
{
    const ChunkStore& store = level(l);
    std::int64_t index[4];
    chunkIndexOf(shape.channels, cz, cy, cx, index);
    if (shape.channels == 1) {
        store.readChunk(index, pixels);
        return;
    }
    const std::size_t planeSamples = samplesOf(chunkShape(l));
    std::vector<Sample> planes(planeSamples * 3);
    store.readChunk(index, planes.data());
    // The same index mapping as in writeChunk with the sides swapped; the two must change together
    // or colours get mixed up.
    for (std::size_t i = 0; i < planeSamples; ++i)
        for (std::size_t c = 0; c < 3; ++c)
            pixels[i * 3 + c] = planes[c * planeSamples + i];
}

// As for readRegion, the sample types that other sources can link are the ones listed here.
template void ZarrImage::writeChunk(int, int, int, int, const std::uint8_t*) const;
template void ZarrImage::writeChunk(int, int, int, int, const std::uint16_t*) const;
template void ZarrImage::writeChunk(int, int, int, int, const float*) const;
template void ZarrImage::readChunk(int, int, int, int, std::uint8_t*) const;
template void ZarrImage::readChunk(int, int, int, int, std::uint16_t*) const;
template void ZarrImage::readChunk(int, int, int, int, float*) const;
