// Zero-filled tile-sized blocks for the passes' rings and work areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Memory fresh from the system is already zero, and calloc hands it out
// without writing it: each page is faulted in by the worker that first fills
// it, side by side with the others, and the pages of blocks that are never
// filled (tile rows beyond the grid) are never faulted in at all. Reused
// memory is cleared, on the calling thread. nullptr when there is no memory.
inline std::uint8_t* allocateZeroedBlock(std::size_t bytes)
{
    return static_cast<std::uint8_t*>(std::calloc(bytes, 1));
}

// A block left unfilled, for zeroBlocks; nullptr when there is no memory.
inline std::uint8_t* allocateUnfilledBlock(std::size_t bytes)
{
    return static_cast<std::uint8_t*>(std::malloc(bytes));
}

// Zero-fills `count` blocks on all workers: memory that an earlier pass
// freed is reused, and one thread would clear it all.
void zeroBlocks(std::uint8_t* const* blocks, int count, std::size_t bytes);

inline void freeBlock(std::uint8_t* block) { std::free(block); }
