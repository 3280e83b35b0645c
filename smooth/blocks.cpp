#include "smooth/blocks.h"

#include <cstring>

#include "cmdline/options.h"

void zeroBlocks(std::uint8_t* const* blocks, int count, std::size_t bytes)
{
#pragma omp parallel for schedule(static) num_threads(workerCount())
    for (int i = 0; i < count; ++i)
        std::memset(blocks[i], 0, bytes);
}
