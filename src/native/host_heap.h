// The one heap that the host and its components share: every payload the host puts into a
// native value record, and every block of the components' memory manager, comes from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

// The runtime's heap allocation; null when exhausted.
void* hostHeapAllocate(std::size_t size);
// The runtime's heap release; null is ignored.
void hostHeapFree(void* block);
// Blocks handed out and not yet given back, for tests of who frees what.
int64_t hostHeapBlocksInUse();

}  // namespace tolvex
