/*
 * Supplies a pass with zeroed blocks of one size and writes blocks out as image tiles. The arena's
 * constructor tries to reserve one mapping for the expected number of blocks; allocate() steps
 * through it and turns to calloc once it is used up or was never obtained. release() gives back
 * both kinds, so no block pointer may be used after it. The counters are not locked, so calls on
 * one arena must not overlap. writeBlockAsTile works on any block and crops it first when the tile
 * is smaller.
 */
#include "smooth/blocks.h"

#include "base/tilecount.h"
#include "imageio/imageio.h"
#include "kernels/crossslice.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <sys/mman.h>

namespace {

constexpr std::size_t largePage = std::size_t(2) << 20;
constexpr std::size_t cacheLine = 64;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool separateBlocks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool separateBlocks = true;
#else
constexpr bool separateBlocks = false;
#endif
#else
constexpr bool separateBlocks = false;
#endif

}  // namespace

BlockArena::BlockArena(std::size_t bytes, int blockCount) : blockBytes(bytes)
{
    if (separateBlocks || blockCount <= 0 || bytes == 0)
        return;
    // Rounds up to whole cache lines so that neighbouring blocks never share one: 100 bytes give a
    // stride of 128.
    stride = (bytes + cacheLine - 1) / cacheLine * cacheLine;
    const std::size_t total = stride * static_cast<std::size_t>(blockCount);
    // The division gives back blockCount only if the product did not wrap around.
    if (total / stride != static_cast<std::size_t>(blockCount))
        return;
    // One large page more than needed, so that the blocks can start on a
    // large-page boundary.
    mappingBytes = (total + largePage - 1) / largePage * largePage + largePage;
    void* memory = mmap(nullptr, mappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        mappingBytes = 0;
        return;
    }
    mapping = memory;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory);
    // Rounds up to the next 2 MiB boundary: a mapping at 5 MiB puts the first block at 6 MiB. Less
    // than one large page is skipped, which the extra page covers.
    first = reinterpret_cast<std::uint8_t*>((start + largePage - 1) & ~(largePage - 1));
#ifdef MADV_HUGEPAGE
    // Advice only: without large pages the blocks use small ones.
    madvise(first, mappingBytes - largePage, MADV_HUGEPAGE);
#endif
    // Set last, so every early return above leaves it at 0 and allocate() serves all blocks from
    // calloc.
    capacity = blockCount;
}

BlockArena::~BlockArena() { release(); }

std::uint8_t* BlockArena::allocate()
{
    if (used < capacity)
        return first + stride * static_cast<std::size_t>(used++);
    std::uint8_t* block = static_cast<std::uint8_t*>(std::calloc(blockBytes, 1));
    if (block)
        separate.push_back(block);
    return block;
}

void BlockArena::release()
{
    // Unmapping takes the address mmap returned, not `first`, which may lie further in.
    if (mapping)
        munmap(mapping, mappingBytes);
    // Clearing the fields makes a second release, such as the destructor's after an explicit call,
    // do nothing.
    mapping = nullptr;
    first = nullptr;
    capacity = 0;
    used = 0;
    for (std::uint8_t* block : separate)
        std::free(block);
    separate.clear();
}

template <int Channels, typename Sample>
void writeBlockAsTile(const std::string& name, const Sample* block, int blockWidth, int blockHeight, int tileWidth,
                      int tileHeight, PassTiles tiles)
{
    // A tile that fills its block is written straight from it, without a copy.
    const Sample* pixels = block;
    std::unique_ptr<Sample[]> cropped;
    if (tileWidth < blockWidth || tileHeight < blockHeight) {
        cropped.reset(new (std::nothrow) Sample[static_cast<std::size_t>(tileWidth) *
                                                static_cast<std::size_t>(tileHeight) * Channels]);
        if (!cropped && tiles == PassTiles::scratch)
            fatalError("[ERROR] Failed to allocate tile buffer: %d x %d\n", tileWidth, tileHeight);
        if (!cropped)
            fatalError("[ERROR] smoothZ: Failed to allocate tile buffer: %d x %d\n", tileWidth, tileHeight);
        cropBlock<Channels>(blockWidth, block, tileWidth, tileHeight, cropped.get());
        pixels = cropped.get();
    }
    if constexpr (Channels == 1)
        writeImageGray(name, pixels, tileWidth, tileHeight);
    else
        writeImageColor(name, pixels, tileWidth, tileHeight);
    countWrittenTile();
}

template void writeBlockAsTile<1>(const std::string&, const std::uint8_t*, int, int, int, int, PassTiles);
template void writeBlockAsTile<3>(const std::string&, const std::uint8_t*, int, int, int, int, PassTiles);
template void writeBlockAsTile<1>(const std::string&, const std::uint16_t*, int, int, int, int, PassTiles);
template void writeBlockAsTile<3>(const std::string&, const std::uint16_t*, int, int, int, int, PassTiles);
template void writeBlockAsTile<1>(const std::string&, const float*, int, int, int, int, PassTiles);
template void writeBlockAsTile<3>(const std::string&, const float*, int, int, int, int, PassTiles);
