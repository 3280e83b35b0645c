// Building a level of the pyramid from the level above, a band of chunk
// rows at a time.
#include "zarr/pyramid.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "base/report.h"
#include "base/workers.h"

namespace {

// Fills the coarser levels of an image by averaging 2 x 2 pixels, one z-chunk at a time.
// buildPyramid deals a process's z-chunks out to the workers, and for each one halveSliceChunk
// runs for the levels in ascending order, reading back the chunks it wrote a step before. It
// gathers two chunk heights of the level above into a band, lets halveRows reduce the band's rows
// in pairs, and writes the resulting chunks. The band is the one buffer kept between calls, one
// per worker.
template <int Channels, typename Sample>
void halveWholeBlocks(const Sample* upper, const Sample* lower, int blocks, Sample* out)
{
    for (int x = 0; x < blocks; ++x)
        for (int c = 0; c < Channels; ++c) {
            // Channels are interleaved, so the right neighbour in the same channel lies Channels
            // samples further on: for colour and x = 1, channel 0 averages samples 6 and 9 of both
            // rows.
            const std::size_t left = static_cast<std::size_t>(2 * x) * Channels + c, right = left + Channels;
            if constexpr (std::is_floating_point_v<Sample>)
                out[static_cast<std::size_t>(x) * Channels + c] =
                    (((upper[left] + upper[right]) + lower[left]) + lower[right]) / 4.0f;
            else
                out[static_cast<std::size_t>(x) * Channels + c] = static_cast<Sample>(
                    (std::uint32_t(upper[left]) + upper[right] + lower[left] + lower[right] + 2) / 4);
        }
}

}  // namespace

// Takes the whole blocks first, then the pixels with fewer than four samples: the last column of
// an odd width, or the entire row when `lower` is null. Width 5 gives 3 pixels, two from whole
// blocks and one from column 4 alone. `out` needs room for (width + 1) / 2 pixels, and `channels`
// must be 1 or 3, since any other count would enter the three-channel loop.
template <typename Sample>
void halveRows(const Sample* upper, const Sample* lower, int width, int channels, Sample* out)
{
    const int halved = (width + 1) / 2;
    int x = 0;
    // Whole 2 x 2 blocks: the mean of four, rounded half up, is
    // (sum + 2) / 4 for integer samples.
    if (lower) {
        const int whole = width / 2;
        if (channels == 1)
            halveWholeBlocks<1>(upper, lower, whole, out);
        else
            halveWholeBlocks<3>(upper, lower, whole, out);
        x = whole;
    }
    for (; x < halved; ++x) {
        // False just for the last pixel of an odd width: at width 5, x = 2 would need column 5,
        // which is past the row.
        const bool pair = 2 * x + 1 < width;
        for (int c = 0; c < channels; ++c) {
            const std::size_t left = static_cast<std::size_t>(2 * x) * channels + c;
            const std::size_t right = left + channels;
            using Sum = std::conditional_t<std::is_floating_point_v<Sample>, float, std::uint32_t>;
            Sum sum = upper[left], count = 1;
            if (pair)
                sum += upper[right], ++count;
            if (lower) {
                sum += lower[left], ++count;
                if (pair)
                    sum += lower[right], ++count;
            }
            // Doubling both sum and count rounds halves up in whole numbers: a sum of 5 over 2
            // samples gives (10 + 2) / 4 = 3 for a mean of 2.5.
            if constexpr (std::is_floating_point_v<Sample>)
                out[static_cast<std::size_t>(x) * channels + c] = sum / count;
            else  // floor(sum / count + 1/2)
                out[static_cast<std::size_t>(x) * channels + c] = static_cast<Sample>((2 * sum + count) / (2 * count));
        }
    }
}

// The template's body is in this .cpp, so code that sees just the header can link with the sample
// types instantiated here and no others.
template void halveRows(const std::uint8_t*, const std::uint8_t*, int, int, std::uint8_t*);
template void halveRows(const std::uint16_t*, const std::uint16_t*, int, int, std::uint16_t*);
template void halveRows(const float*, const float*, int, int, float*);

std::uint64_t pyramidMemoryEstimate(const ZarrImageLayout& layout, int workers)
{
    if (layout.levels < 2)
        return 0;
    // Per worker: the band of the level above level 1 (level 0's slice
    // width), and a chunk of each level being decoded or coded.
    const std::uint64_t sampleBytes = sampleBytesOf(layout.type) * static_cast<std::uint64_t>(layout.channels);
    const std::uint64_t depth = static_cast<std::uint64_t>(std::min(layout.chunkDepth, layout.depth));
    const std::uint64_t band = depth * 2 * static_cast<std::uint64_t>(std::min(layout.chunkHeight, layout.height)) *
                               static_cast<std::uint64_t>(layout.width) * sampleBytes;
    const std::uint64_t chunk = depth * static_cast<std::uint64_t>(layout.chunkHeight) *
                                static_cast<std::uint64_t>(layout.chunkWidth) * sampleBytes;
    // For 16-bit gray, 64 x 64 x 64 chunks and a width of 1000, the band takes 64 * 2 * 64 * 1000
    // * 2 = 16,384,000 bytes and a chunk 524,288, which makes 18,481,152 bytes a worker.
    return static_cast<std::uint64_t>(workers) * (band + 4 * chunk);
}

namespace {

// Level `level` of the slices of z-chunk cz from level - 1, chunk row by
// chunk row, on the calling thread, with `band` as its buffer.
template <typename Sample>
void halveSliceChunk(const ZarrImage& image, int level, int cz, std::vector<Sample>& band)
{
    const ZarrImageLayout& layout = image.layout();
    const int channels = layout.channels;
    // Chunk shapes are cut to their level's size, so the two may differ: with a chunk height of
    // 64, levels of 100 and 50 rows have chunks of 64 and 50 rows. The band's 100 rows then span
    // two chunk rows above, which is why row ranges are intersected below.
    const ZarrChunkShape above = image.chunkShape(level - 1), chunk = image.chunkShape(level);
    const int aboveWidth = levelSize(layout.width, level - 1), aboveHeight = levelSize(layout.height, level - 1);
    const int width = levelSize(layout.width, level), height = levelSize(layout.height, level);
    const int chunkRows = (height + chunk.height - 1) / chunk.height;
    const int chunkColumns = (width + chunk.width - 1) / chunk.width;
    const int aboveColumns = (aboveWidth + above.width - 1) / above.width;
    const std::size_t pixel = static_cast<std::size_t>(channels);
    const std::size_t aboveChunkSamples = static_cast<std::size_t>(above.depth) * above.height * above.width * pixel;
    const std::size_t chunkSamples = static_cast<std::size_t>(chunk.depth) * chunk.height * chunk.width * pixel;
    // The last z-chunk may hold fewer slices: of 100 slices in chunks of 64, cz = 1 has 36.
    const int slices = std::min(chunk.depth, layout.depth - cz * chunk.depth);

    // Rows [2 * cy * chunk.height, ...) of the level above, the chunk's
    // slices, across its width.
    const std::size_t bandRows = static_cast<std::size_t>(2) * chunk.height;
    // Old contents need no clearing: the rows before `end` are overwritten for each chunk row, and
    // no later ones are read.
    band.resize(static_cast<std::size_t>(chunk.depth) * bandRows * aboveWidth * pixel);
    const auto bandRow = [&](int slice, int row) {
        return band.data() + (static_cast<std::size_t>(slice) * bandRows + row) * aboveWidth * pixel;
    };
    std::vector<Sample> abovePixels(aboveChunkSamples), pixels(chunkSamples), row(static_cast<std::size_t>(width) * pixel);
    for (int cy = 0; cy < chunkRows; ++cy) {
        const int first = 2 * cy * chunk.height;
        const int end = std::min(aboveHeight, first + static_cast<int>(bandRows));
        for (int ay = first / above.height; ay <= (end - 1) / above.height; ++ay)
            for (int ax = 0; ax < aboveColumns; ++ax) {
                image.readChunk(level - 1, cz, ay, ax, abovePixels.data());
                const int rowFirst = std::max(first, ay * above.height);
                const int rowEnd = std::min(end, (ay + 1) * above.height);
                const int columns = std::min(above.width, aboveWidth - ax * above.width);
                for (int s = 0; s < slices; ++s)
                    for (int y = rowFirst; y < rowEnd; ++y)
                        std::copy_n(abovePixels.data() +
                                        ((static_cast<std::size_t>(s) * above.height + (y - ay * above.height)) *
                                         above.width) * pixel,
                                    static_cast<std::size_t>(columns) * pixel,
                                    bandRow(s, y - first) + static_cast<std::size_t>(ax) * above.width * pixel);
            }
        for (int cx = 0; cx < chunkColumns; ++cx) {
            // Edge chunks are stored whole, so without this the part beyond the level would keep
            // samples of the chunk written before.
            std::fill(pixels.begin(), pixels.end(), Sample(0));
            const int rows = std::min(chunk.height, height - cy * chunk.height);
            const int columns = std::min(chunk.width, width - cx * chunk.width);
            const int aboveFirst = 2 * cx * chunk.width;
            // The last chunk may end on an odd column. With 101 columns above, 51 here and chunks
            // 32 wide, cx = 1 has 19 columns and starts at 64 above: min(37, 38) = 37 columns,
            // which halveRows turns into 19.
            const int aboveCount = std::min(aboveWidth - aboveFirst, 2 * columns);
            for (int s = 0; s < slices; ++s)
                for (int y = 0; y < rows; ++y) {
                    // False for the last row of a level above with an odd height, which is then
                    // averaged along x alone.
                    const bool lower = first + 2 * y + 1 < aboveHeight;
                    halveRows(bandRow(s, 2 * y) + static_cast<std::size_t>(aboveFirst) * pixel,
                              lower ? bandRow(s, 2 * y + 1) + static_cast<std::size_t>(aboveFirst) * pixel : nullptr,
                              aboveCount, channels, row.data());
                    std::copy_n(row.data(), static_cast<std::size_t>(columns) * pixel,
                                pixels.data() + ((static_cast<std::size_t>(s) * chunk.height + y) * chunk.width) * pixel);
                }
            image.writeChunk(level, cz, cy, cx, pixels.data());
        }
    }
}

}  // namespace

template <typename Sample>
void buildPyramid(const ZarrImage& image, int share, int shares, int workers, int firstLevel)
{
    // `firstLevel` must be at least 1, because building a level reads the one before it.
    if (firstLevel >= image.layout().levels)
        return;
    const ZarrImageLayout& layout = image.layout();
    const int chunkDepth = image.chunkShape(0).depth;
    const int zChunks = (layout.depth + chunkDepth - 1) / chunkDepth;
    // Counts the indices share, share + shares, ... below zChunks: with 10 z-chunks and 4 shares,
    // share 1 gets (10 - 1 + 3) / 4 = 3 of them, namely 1, 5 and 9. A share past the last z-chunk
    // gets none.
    const int mine = zChunks > share ? (zChunks - share + shares - 1) / shares : 0;
    // Each z-chunk on its own worker, every level in turn: a level needs
    // only the slices of the same chunk in the level above.
    std::vector<std::vector<Sample>> bands(static_cast<std::size_t>(std::max(1, workers)));
    runOnWorkers(workers, static_cast<std::size_t>(mine), [&](std::size_t item) {
        const int cz = share + static_cast<int>(item) * shares;
        std::vector<Sample>& band = bands[static_cast<std::size_t>(currentWorkerIndex())];
        // Ascending order matters: each step reads chunks that the step before has just written on
        // this same thread, so workers need not wait for each other.
        for (int level = firstLevel; level < layout.levels; ++level)
            halveSliceChunk(image, level, cz, band);
    });
}

template void buildPyramid<std::uint8_t>(const ZarrImage&, int, int, int, int);
template void buildPyramid<std::uint16_t>(const ZarrImage&, int, int, int, int);
template void buildPyramid<float>(const ZarrImage&, int, int, int, int);
