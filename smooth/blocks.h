// Tile-sized blocks for the passes' rings and work areas: allocated
// unfilled, then zero-filled all at once by the pass's workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A block left unfilled, for zeroBlocksInTeam; nullptr when there is no
// memory.
inline std::uint8_t* allocateUnfilledBlock(std::size_t bytes)
{
    return static_cast<std::uint8_t*>(std::malloc(bytes));
}

// Zero-fills `count` blocks, shared out among the threads of the enclosing
// parallel region: every thread of the team calls it, and it returns when
// all blocks are filled (alone, outside a region, it fills them all). The
// tens to hundreds of megabytes that one thread would fill (and fault in)
// page by page would hold up the start of a pass, and a parallel region of
// its own costs a wake-up of the team.
void zeroBlocksInTeam(std::uint8_t* const* blocks, int count, std::size_t bytes);

inline void freeBlock(std::uint8_t* block) { std::free(block); }
