// The holders' anchors and the page calls posted from any thread share one process-wide lock:
// a posting thread copies a holder's anchor and enters its call in one step, while the main
// thread may replace the holder's object at the same time.
#pragma once

#include <memory>

#include "platform/thread_safety.h"

namespace tolvex {

class ObjectAnchor;

// Recursive: a browser may run an asynchronous call at once, on the thread that asks for it
// while holding the lock, and that call replaces and ends holders of its own.
RecursiveMutex& pageCallLock();

// A holder's anchor, read and replaced under pageCallLock. A replaced anchor ends only after
// the lock has been given back: its end gives a reference back to the browser, and what that
// ends may take the lock again.
class AnchorSlot {
  public:
    AnchorSlot() = default;
    AnchorSlot(const AnchorSlot&) = delete;
    AnchorSlot& operator=(const AnchorSlot&) = delete;

    std::shared_ptr<const ObjectAnchor> load() const {
        LockGuard guard(pageCallLock());
        return anchor_;
    }
    // Answers the previous anchor, for the caller to end.
    std::shared_ptr<const ObjectAnchor> exchange(std::shared_ptr<const ObjectAnchor> anchor) {
        LockGuard guard(pageCallLock());
        anchor_.swap(anchor);
        return anchor;
    }
    // The previous anchor ends here, once the lock is free again.
    void store(std::shared_ptr<const ObjectAnchor> anchor) { exchange(std::move(anchor)); }
    // The anchor itself, for a caller that holds pageCallLock: it stays while the lock is held.
    const ObjectAnchor* peek() const REQUIRES(pageCallLock()) { return anchor_.get(); }

  private:
    std::shared_ptr<const ObjectAnchor> anchor_ GUARDED_BY(pageCallLock());
};

}  // namespace tolvex
