#include "plugin/anchor_slot.h"

namespace tolvex {

RecursiveMutex& pageCallLock() {
    // Never destroyed: component threads may still post while the process ends.
    static auto* lock = new RecursiveMutex;
    return *lock;
}

}  // namespace tolvex
