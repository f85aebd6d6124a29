// The one heap that the host and its components share: every payload the host puts into a
// native value record, and every block of the components' memory manager, comes from here.
//
// The heap knows its blocks. A component may hand the host a pointer that never came from
// here, give a block back twice, or claim a count larger than its block: the host gives back
// only blocks of its own, once, and reads a block of its own no further than its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvex {

// The runtime's heap allocation; null when exhausted.
void* hostHeapAllocate(std::size_t size);
// The runtime's heap release of a block handed out here; null, and any pointer that is not
// the start of such a block still in use, are ignored.
void hostHeapFree(void* block);
// The size of the block that starts at `pointer`, if it is one handed out here and still in
// use; nullopt for any other pointer, which is never read to find out.
std::optional<std::size_t> hostHeapBlockSize(const void* pointer);
// Blocks handed out and not yet given back, for tests of who frees what.
int64_t hostHeapBlocksInUse();

// For tests that walk every way the heap can run out: consulted before each allocation, a
// refusal that answers true makes it fail as an exhausted heap does. None in the product.
using HostHeapRefusal = bool (*)(std::size_t size);
void setHostHeapRefusal(HostHeapRefusal refusal) noexcept;

}  // namespace tolvex
