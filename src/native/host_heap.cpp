#include "native/host_heap.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/thread_safety.h"

namespace tolvex {

namespace {

// Every block in use with its size, in an open-addressing table of block addresses: a page
// operation takes a block and gives it back on every call, so each costs a hash and a short
// probe, with no node to allocate as a chained table would. The slots are kept at most half
// full, so probes stay short; a block that goes back shifts the slots after it down into its
// place (no tombstones), so lookups never wade through the dead.
//
// Components allocate and free from threads of their own, so the table has a lock.
class BlockTable {
  public:
    // Records a new block; false when the table cannot grow to hold it.
    bool insert(const void* block, std::size_t size) {
        const LockGuard guard(lock_);
        if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
        std::size_t i = home(block);
        // A block at this address that went back some other way leaves its slot to the new one.
        while (slots_[i].block && slots_[i].block != block) i = next(i);
        if (!slots_[i].block) ++count_;
        slots_[i] = {block, size};
        return true;
    }

    // Forgets the block; false when it is not one in use.
    bool erase(const void* block) {
        const LockGuard guard(lock_);
        const std::size_t found = find(block);
        if (found == kNotFound) return false;
        removeAt(found);
        --count_;
        return true;
    }

    std::optional<std::size_t> size(const void* block) {
        const LockGuard guard(lock_);
        const std::size_t found = find(block);
        if (found == kNotFound) return std::nullopt;
        return slots_[found].size;
    }

    int64_t count() {
        const LockGuard guard(lock_);
        return static_cast<int64_t>(count_);
    }

  private:
    struct Slot {
        const void* block;  // null: free
        std::size_t size;
    };
    static constexpr std::size_t kNotFound = ~std::size_t{0};
    static constexpr std::size_t kFirstCapacity = 64;

    std::size_t home(const void* block) const REQUIRES(lock_) {
        // Fibonacci hashing: the top bits of the product mix every bit of the address, also
        // the low ones that the allocator's alignment keeps at zero.
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block));
        return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15u) >> shift_);
    }
    std::size_t next(std::size_t i) const REQUIRES(lock_) { return (i + 1) & (capacity_ - 1); }

    std::size_t find(const void* block) const REQUIRES(lock_) {
        if (!block || count_ == 0) return kNotFound;
        for (std::size_t i = home(block);; i = next(i)) {
            if (slots_[i].block == block) return i;
            if (!slots_[i].block) return kNotFound;
        }
    }

    // Empties slot `hole`, moving each later slot of the run whose home does not lie after the
    // hole back into it, so that every entry stays reachable from its home without a gap.
    void removeAt(std::size_t hole) REQUIRES(lock_) {
        for (std::size_t i = next(hole); slots_[i].block; i = next(i)) {
            const std::size_t want = home(slots_[i].block);
            // Distances forward from each slot's home, modulo the capacity: the entry may
            // fill the hole when the hole lies no further from its home than it does.
            const std::size_t fromHomeToHole = (hole - want) & (capacity_ - 1);
            const std::size_t fromHomeToHere = (i - want) & (capacity_ - 1);
            if (fromHomeToHole < fromHomeToHere) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = {nullptr, 0};
    }

    bool grow() REQUIRES(lock_) {
        const std::size_t capacity = capacity_ ? capacity_ * 2 : kFirstCapacity;
        std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]());
        if (!slots) return false;
        std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(slots));
        const std::size_t oldCapacity = std::exchange(capacity_, capacity);
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
        for (std::size_t i = 0; i < oldCapacity; ++i) {
            if (!old[i].block) continue;
            std::size_t j = home(old[i].block);
            while (slots_[j].block) j = next(j);
            slots_[j] = old[i];
        }
        return true;
    }

    Mutex lock_;
    std::unique_ptr<Slot[]> slots_ GUARDED_BY(lock_);
    std::size_t capacity_ GUARDED_BY(lock_) = 0;  // a power of two, or 0 before the first block
    std::size_t count_ GUARDED_BY(lock_) = 0;
    unsigned shift_ GUARDED_BY(lock_) = 64;  // 64 less log2 of the capacity
};

// Made once and never destroyed: a component may still give a block back while the process
// ends.
BlockTable& blocks() {
    static BlockTable* table = new BlockTable;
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
    if (!blocks().insert(block, size)) {
        // A block the heap cannot keep track of is not handed out.
        std::free(block);
        return nullptr;
    }
    return block;
}

void hostHeapFree(void* block) {
    if (!block || !blocks().erase(block)) return;
    std::free(block);
}

std::optional<std::size_t> hostHeapBlockSize(const void* pointer) {
    return blocks().size(pointer);
}

int64_t hostHeapBlocksInUse() {
    return blocks().count();
}

void setHostHeapRefusal(HostHeapRefusal refuse) noexcept {
    refusal.store(refuse);
}

}  // namespace tolvex
