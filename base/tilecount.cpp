/*
 * Keeps one atomic tally for the process, raised and read without a mutex.
 */
#include "base/tilecount.h"

#include <atomic>

namespace {

std::atomic<long long> written{0};

}  // namespace

// Relaxed order loses no increment, but seeing the count orders no other memory.
void countWrittenTile() { written.fetch_add(1, std::memory_order_relaxed); }

long long writtenTiles() { return written.load(std::memory_order_relaxed); }
