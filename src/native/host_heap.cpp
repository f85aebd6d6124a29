#include "native/host_heap.h"

#include <atomic>
#include <cstdlib>

namespace tolvex {

namespace {
std::atomic<int64_t> blocksInUse{0};
}  // namespace

void* hostHeapAllocate(std::size_t size) {
    void* block = std::malloc(size);
    if (block) blocksInUse.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void hostHeapFree(void* block) {
    if (!block) return;
    blocksInUse.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

int64_t hostHeapBlocksInUse() {
    return blocksInUse.load(std::memory_order_relaxed);
}

}  // namespace tolvex
