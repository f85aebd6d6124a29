#include "native/host_heap.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

namespace tolvex {

namespace {

// Every block in use with its size. Components allocate and free from threads of their own, so
// the table has a lock; it is made once and never destroyed, because a component may still
// give a block back while the process ends.
struct Blocks {
    std::mutex lock;
    std::unordered_map<const void*, std::size_t> sizes;
};

Blocks& blocks() {
    static Blocks* table = new Blocks;
    return *table;
}

std::atomic<HostHeapRefusal> refusal{nullptr};

}  // namespace

void* hostHeapAllocate(std::size_t size) {
    if (const HostHeapRefusal refuse = refusal.load(std::memory_order_relaxed);
        refuse && refuse(size)) {
        return nullptr;
    }
    void* block = std::malloc(size);
    if (!block) return nullptr;
    Blocks& table = blocks();
    try {
        std::lock_guard guard(table.lock);
        // Replaces what a block at this address left behind if it went back some other way.
        table.sizes.insert_or_assign(block, size);
    } catch (...) {
        // A block the heap cannot keep track of is not handed out.
        std::free(block);
        return nullptr;
    }
    return block;
}

void hostHeapFree(void* block) {
    if (!block) return;
    Blocks& table = blocks();
    {
        std::lock_guard guard(table.lock);
        if (table.sizes.erase(block) == 0) return;
    }
    std::free(block);
}

std::optional<std::size_t> hostHeapBlockSize(const void* pointer) {
    if (!pointer) return std::nullopt;
    Blocks& table = blocks();
    std::lock_guard guard(table.lock);
    const auto found = table.sizes.find(pointer);
    if (found == table.sizes.end()) return std::nullopt;
    return found->second;
}

int64_t hostHeapBlocksInUse() {
    Blocks& table = blocks();
    std::lock_guard guard(table.lock);
    return static_cast<int64_t>(table.sizes.size());
}

void setHostHeapRefusal(HostHeapRefusal refuse) noexcept {
    refusal.store(refuse);
}

}  // namespace tolvex
