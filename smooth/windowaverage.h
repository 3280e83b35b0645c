// The cross-slice average of one output tile over its window of slices,
// shared by the cross-slice pass and the one pass so that both write the same
// bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kernels/crossslice.h"
#include "kernels/gaussian.h"
#include "smooth/blocks.h"
#include "smooth/passes.h"
#include "smooth/tilelayout.h"

// What one worker averages with: its output block (owned by the pass's
// arena) and the window's slice list and weights, sized once for the whole
// window of 2r + 1 slices.
template <typename Sample>
struct WindowWork {
    Sample* output = nullptr;
    std::vector<const Sample*> slices;
    std::vector<float> weights;

    void reserve(int windowRadius)
    {
        slices.reserve(static_cast<std::size_t>(2 * windowRadius + 1));
        weights.reserve(static_cast<std::size_t>(2 * windowRadius + 1));
    }
};

// Averages output slice z into work.output over the slices of its window
// that lie in the volume (radius `windowRadius`, at most depth - 1), in
// ascending order with the weights of the real kernel whatever the window's
// span. sliceBlock(s) is the block of slice s at the tile.
template <int Channels, typename Sample, typename SliceBlock>
void averageTileWindow(int z, int windowRadius, const GaussianKernel& kernel, const TileLayout& layout,
                       const WindowRules& rules, SliceBlock sliceBlock, WindowWork<Sample>& work)
{
    const int low = std::max(z - windowRadius, 0), high = std::min(z + windowRadius, layout.depth - 1);
    const int count = high - low + 1;
    work.slices.resize(static_cast<std::size_t>(count));
    work.weights.resize(static_cast<std::size_t>(count));
    for (int s = low; s <= high; ++s) {
        const std::size_t at = static_cast<std::size_t>(s - low);
        work.slices[at] = sliceBlock(s);
        work.weights[at] = kernel.weights[static_cast<std::size_t>(s - z + kernel.radius)];
    }
    averageWindow<Channels>(layout.blockWidth, layout.blockHeight, work.slices.data(), work.weights.data(), count,
                            z - low, rules, work.output);
}

// Averages output slice z at tile (column, row) and writes the output tile,
// cropped at the slice's edges (to the output sink when the settings name
// one).
template <int Channels, typename Sample, typename SliceBlock>
void averageOutputTile(int z, int row, int column, int windowRadius, const GaussianKernel& kernel,
                       const TileLayout& layout, const PassSettings& settings, SliceBlock sliceBlock,
                       WindowWork<Sample>& work)
{
    averageTileWindow<Channels>(z, windowRadius, kernel, layout, settings.window, sliceBlock, work);
    const int bW = layout.blockWidth, bH = layout.blockHeight;
    if (settings.outputSink)
        settings.outputSink->writeTile(z, row, column, work.output, bW, layout.tileWidth(column),
                                       layout.tileHeight(row));
    else
        writeBlockAsTile<Channels>(outputTileName(settings.naming, z, row, column), work.output, bW, bH,
                                   layout.tileWidth(column), layout.tileHeight(row), PassTiles::output);
}
