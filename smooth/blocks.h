// The tile-sized blocks of one pass: its rings and work areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/report.h"
#include "smooth/passes.h"

// Hands out zero-filled blocks of one size, side by side in one fresh
// mapping of the system's memory, which is zero already and which the
// system is asked to back with large (2 MiB) pages where it can: a pass's
// blocks are tens to hundreds of megabytes, and page by page they would be
// faulted in, filled and torn down tens of thousands of times. Each page is
// filled by the worker that first writes it, side by side with the others.
// All blocks are returned at once, by release() or by the destructor. Where
// no such mapping can be had (and in sanitizer builds, so that every block
// keeps its own guard zones) each block is allocated and cleared on its own.
class BlockArena {
public:
    BlockArena(std::size_t blockBytes, int blockCount);
    ~BlockArena();

    BlockArena(const BlockArena&) = delete;
    BlockArena& operator=(const BlockArena&) = delete;

    // The next zero-filled block; nullptr when there is no memory.
    std::uint8_t* allocate();

    // Returns every block handed out to the system.
    void release();

private:
    const std::size_t blockBytes;
    std::size_t stride = 0;        // bytes from one block to the next in the mapping
    int capacity = 0;              // blocks the mapping holds
    int used = 0;
    void* mapping = nullptr;       // the whole mapping, for unmapping
    std::size_t mappingBytes = 0;
    std::uint8_t* first = nullptr; // the first block, on a large-page boundary
    std::vector<std::uint8_t*> separate;  // blocks allocated on their own
};

// The arena's next block, as samples of the given type (the arena's blocks
// start on cache-line boundaries); when there is no memory, `noMemory()` is
// called, which ends the run with its message (a literal format at the call
// site, where the reader sees it).
template <typename Sample = std::uint8_t, typename NoMemory>
Sample* takeBlock(BlockArena& arena, NoMemory noMemory)
{
    std::uint8_t* block = arena.allocate();
    if (!block)
        noMemory();
    return reinterpret_cast<Sample*>(block);
}

// Writes the top-left tileWidth x tileHeight pixels of a block of
// blockWidth x blockHeight pixels as one tile of `Channels` samples a pixel,
// 8-bit or 16-bit; an edge tile smaller than the block goes through a
// compact copy. When that copy cannot be allocated the run ends with the
// message of the pass that writes such tiles.
template <int Channels, typename Sample>
void writeBlockAsTile(const std::string& name, const Sample* block, int blockWidth, int blockHeight, int tileWidth,
                      int tileHeight, PassTiles tiles);
