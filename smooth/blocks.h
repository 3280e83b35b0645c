// Tile-sized blocks for the passes' rings and work areas: allocated
// unfilled, then zero-filled all at once on every worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A block left unfilled, for zeroBlocks; nullptr when there is no memory.
inline std::uint8_t* allocateUnfilledBlock(std::size_t bytes)
{
    return static_cast<std::uint8_t*>(std::malloc(bytes));
}

// Zero-fills `count` blocks on all workers: the tens to hundreds of
// megabytes that one thread would fill (and fault in) page by page would
// hold up the start of a pass.
void zeroBlocks(std::uint8_t* const* blocks, int count, std::size_t bytes);

inline void freeBlock(std::uint8_t* block) { std::free(block); }
