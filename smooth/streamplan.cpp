// The one-pass path's plan, and the memory it takes.
#include "smooth/streamplan.h"

#include <algorithm>
#include <cstdint>

#include "kernels/gaussian.h"

StreamPlan streamPlanOf(const ImageTileGrid3D& input, int channels, const PassSettings& settings)
{
    StreamPlan plan;
    static_cast<TileLayout&>(plan) = tileLayoutOf(input);
    plan.channels = channels;
    plan.sampleBytes = input.sampleBits / 8;
    plan.bandRows = bandRowsIn(settings.bandRows, plan.rows);
    plan.bands = (plan.rows + plan.bandRows - 1) / plan.bandRows;
    plan.haloRows = plan.bands > 1;
    plan.xyRadius = gaussianRadius(settings.xySigma);
    plan.zRadius = std::min(gaussianRadius(settings.zSigma), plan.depth - 1);
    plan.workers = std::max(1, settings.workers);
    plan.tokensInFlight = plan.workers > 1 ? 2 * plan.workers : 1;
    // Column set c is read by its token and filtered by the next two at the
    // latest, and live tokens are consecutive: tokensInFlight + 2 slots are
    // never reused too early (as in the in-slice pass).
    plan.inputSlots = plan.tokensInFlight + 2;
    // Band slice s is filtered by its own tokens and last read by the
    // averages of token (t, z + 2R, columns-1); a token that fills slot
    // s + slots lies at least (slots - 2R - 1) * columns + 1 tokens later,
    // which must be at least tokensInFlight.
    plan.filteredSlots = 2 * plan.zRadius + 1 + (plan.tokensInFlight - 1 + plan.columns - 1) / plan.columns;
    plan.blockBytes = static_cast<std::size_t>(plan.blockWidth) * static_cast<std::size_t>(plan.blockHeight) *
                      static_cast<std::size_t>(channels) * static_cast<std::size_t>(plan.sampleBytes);
    return plan;
}

std::uint64_t streamMemoryEstimate(const ImageTileGrid3D& input, bool gray, const PassSettings& settings)
{
    const StreamPlan plan = streamPlanOf(input, gray ? 1 : 3, settings);
    const std::uint64_t block = plan.blockBytes;
    // The blocks (each rounded to a cache line, the mapping to a large
    // page), and per worker: a tile being decoded or cropped and one being
    // coded in memory, and the filter's float rows (2r+2 rows of a block's
    // width and the x step's margins).
    const std::uint64_t blocks = static_cast<std::uint64_t>(plan.blockCount()) * ((block + 63) / 64 * 64) + (2u << 20);
    const std::uint64_t codec = 2 * block;
    const std::uint64_t floatRows = static_cast<std::uint64_t>(2 * plan.xyRadius + 2) *
                                    static_cast<std::uint64_t>(plan.blockWidth + 2 * plan.xyRadius) *
                                    static_cast<std::uint64_t>(plan.channels) * sizeof(float);
    return blocks + static_cast<std::uint64_t>(plan.workers) * (codec + floatRows);
}
