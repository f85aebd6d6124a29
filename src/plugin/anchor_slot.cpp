#include "plugin/anchor_slot.h"

namespace tolvex {

std::recursive_mutex& pageCallLock() {
    // Never destroyed: component threads may still post while the process ends.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

}  // namespace tolvex
