// Building a level of the pyramid from the level above, a band of chunk
// rows at a time.
#include "zarr/pyramid.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "base/report.h"
#include "base/workers.h"

template <typename Sample>
void halveRows(const Sample* upper, const Sample* lower, int width, int channels, Sample* out)
{
    const int halved = (width + 1) / 2;
    for (int x = 0; x < halved; ++x) {
        const bool pair = 2 * x + 1 < width;
        for (int c = 0; c < channels; ++c) {
            const std::size_t left = static_cast<std::size_t>(2 * x) * channels + c;
            const std::size_t right = left + channels;
            if constexpr (std::is_floating_point_v<Sample>) {
                float sum = upper[left];
                int count = 1;
                if (pair)
                    sum += upper[right], ++count;
                if (lower) {
                    sum += lower[left], ++count;
                    if (pair)
                        sum += lower[right], ++count;
                }
                out[static_cast<std::size_t>(x) * channels + c] = sum / static_cast<float>(count);
            } else {
                std::uint32_t sum = upper[left];
                std::uint32_t count = 1;
                if (pair)
                    sum += upper[right], ++count;
                if (lower) {
                    sum += lower[left], ++count;
                    if (pair)
                        sum += lower[right], ++count;
                }
                // floor(sum / count + 1/2)
                out[static_cast<std::size_t>(x) * channels + c] = static_cast<Sample>((2 * sum + count) / (2 * count));
            }
        }
    }
}

template void halveRows(const std::uint8_t*, const std::uint8_t*, int, int, std::uint8_t*);
template void halveRows(const std::uint16_t*, const std::uint16_t*, int, int, std::uint16_t*);
template void halveRows(const float*, const float*, int, int, float*);

std::uint64_t pyramidMemoryEstimate(const ZarrImageLayout& layout, int workers)
{
    if (layout.levels < 2)
        return 0;
    // The band of the level above level 1 (level 0's slice width), and per
    // worker a chunk of each level being decoded or coded.
    const std::uint64_t sampleBytes = sampleBytesOf(layout.type) * static_cast<std::uint64_t>(layout.channels);
    const std::uint64_t depth = static_cast<std::uint64_t>(std::min(layout.chunkDepth, layout.depth));
    const std::uint64_t band = depth * 2 * static_cast<std::uint64_t>(std::min(layout.chunkHeight, layout.height)) *
                               static_cast<std::uint64_t>(layout.width) * sampleBytes;
    const std::uint64_t chunk = depth * static_cast<std::uint64_t>(layout.chunkHeight) *
                                static_cast<std::uint64_t>(layout.chunkWidth) * sampleBytes;
    return band + static_cast<std::uint64_t>(workers) * 4 * chunk;
}

template <typename Sample>
void buildPyramidLevel(const ZarrImage& image, int level, int share, int shares, int workers)
{
    const ZarrImageLayout& layout = image.layout();
    const int channels = layout.channels;
    const ZarrChunkShape above = image.chunkShape(level - 1), chunk = image.chunkShape(level);
    const int aboveWidth = levelSize(layout.width, level - 1), aboveHeight = levelSize(layout.height, level - 1);
    const int width = levelSize(layout.width, level), height = levelSize(layout.height, level);
    const int chunkRows = (height + chunk.height - 1) / chunk.height;
    const int chunkColumns = (width + chunk.width - 1) / chunk.width;
    const int aboveColumns = (aboveWidth + above.width - 1) / above.width;
    const int zChunks = (layout.depth + chunk.depth - 1) / chunk.depth;
    const std::size_t pixel = static_cast<std::size_t>(channels);
    const std::size_t aboveChunkSamples = static_cast<std::size_t>(above.depth) * above.height * above.width * pixel;
    const std::size_t chunkSamples = static_cast<std::size_t>(chunk.depth) * chunk.height * chunk.width * pixel;

    // Rows [2 * cy * chunk.height, ...) of the level above, chunk.depth
    // slices, across its width.
    const std::size_t bandRows = static_cast<std::size_t>(2) * chunk.height;
    std::vector<Sample> band(static_cast<std::size_t>(chunk.depth) * bandRows * aboveWidth * pixel);
    const auto bandRow = [&](int slice, int row) {
        return band.data() + (static_cast<std::size_t>(slice) * bandRows + row) * aboveWidth * pixel;
    };
    for (int cz = share; cz < zChunks; cz += shares) {
        const int slices = std::min(chunk.depth, layout.depth - cz * chunk.depth);
        for (int cy = 0; cy < chunkRows; ++cy) {
            const int first = 2 * cy * chunk.height;
            const int end = std::min(aboveHeight, first + static_cast<int>(bandRows));
            const int firstChunkRow = first / above.height, lastChunkRow = (end - 1) / above.height;
            const int pieces = (lastChunkRow - firstChunkRow + 1) * aboveColumns;
            runOnWorkers(workers, static_cast<std::size_t>(pieces), [&](std::size_t item) {
                const int ay = firstChunkRow + static_cast<int>(item) / aboveColumns;
                const int ax = static_cast<int>(item) % aboveColumns;
                std::vector<Sample> pixels(aboveChunkSamples);
                image.readChunk(level - 1, cz, ay, ax, pixels.data());
                const int rowFirst = std::max(first, ay * above.height);
                const int rowEnd = std::min(end, (ay + 1) * above.height);
                const int columns = std::min(above.width, aboveWidth - ax * above.width);
                for (int s = 0; s < slices; ++s)
                    for (int y = rowFirst; y < rowEnd; ++y)
                        std::copy_n(pixels.data() +
                                        ((static_cast<std::size_t>(s) * above.height + (y - ay * above.height)) *
                                         above.width) * pixel,
                                    static_cast<std::size_t>(columns) * pixel,
                                    bandRow(s, y - first) + static_cast<std::size_t>(ax) * above.width * pixel);
            });
            runOnWorkers(workers, static_cast<std::size_t>(chunkColumns), [&](std::size_t item) {
                const int cx = static_cast<int>(item);
                std::vector<Sample> pixels(chunkSamples, Sample(0));
                std::vector<Sample> row(static_cast<std::size_t>(width) * pixel);
                const int rows = std::min(chunk.height, height - cy * chunk.height);
                const int columns = std::min(chunk.width, width - cx * chunk.width);
                for (int s = 0; s < slices; ++s)
                    for (int y = 0; y < rows; ++y) {
                        const int upper = 2 * y;
                        const bool lower = first + upper + 1 < aboveHeight;
                        // The pixels of this chunk's columns only.
                        const int aboveFirst = 2 * cx * chunk.width;
                        const int aboveCount = std::min(aboveWidth - aboveFirst, 2 * columns);
                        halveRows(bandRow(s, upper) + static_cast<std::size_t>(aboveFirst) * pixel,
                                  lower ? bandRow(s, upper + 1) + static_cast<std::size_t>(aboveFirst) * pixel
                                        : nullptr,
                                  aboveCount, channels, row.data());
                        std::copy_n(row.data(), static_cast<std::size_t>(columns) * pixel,
                                    pixels.data() +
                                        ((static_cast<std::size_t>(s) * chunk.height + y) * chunk.width) * pixel);
                    }
                image.writeChunk(level, cz, cy, cx, pixels.data());
            });
        }
    }
}

template void buildPyramidLevel<std::uint8_t>(const ZarrImage&, int, int, int, int);
template void buildPyramidLevel<std::uint16_t>(const ZarrImage&, int, int, int, int);
template void buildPyramidLevel<float>(const ZarrImage&, int, int, int, int);
