#include "smooth/blocks.h"

#include <cstring>


void zeroBlocksInTeam(std::uint8_t* const* blocks, int count, std::size_t bytes)
{
#pragma omp for schedule(static)
    for (int i = 0; i < count; ++i)
        std::memset(blocks[i], 0, bytes);
}
