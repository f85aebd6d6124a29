// The asynchronous-call queue: the one entry any thread may call posts here under its lock,
// and the calls run only when the test pumps the main thread, each for its instance, dropped
// or run for an ended instance as the browser's behaviour at NPP_Destroy says.
#include "browser/browser_core.h"

namespace tolvex::testbrowser::detail {

// ---- Asynchronous calls ----

void Core::post(NPP npp, NPN_AsyncCallFunction function, void* data) {
    asyncCallsPosted_.fetch_add(1);
    if (!function) {
        violation("pluginthreadasynccall", "posts no function");
        return;
    }
    std::lock_guard lock(asyncMutex_);
    if (atDestroy_ == PendingCallsAtDestroy::Drop && !liveInstances_.contains(npp)) {
        asyncEvents_.push_back(AsyncEvent{AsyncEvent::Kind::IgnoredForDeadInstance, npp});
        return;
    }
    pending_.push_back(PendingCall{function, data, npp});
}

std::size_t Core::runPending() {
    std::deque<PendingCall> batch;
    {
        std::lock_guard lock(asyncMutex_);
        batch.swap(pending_);
    }
    // Only the calls pending now: those posted while these run wait for the next pump.
    std::size_t ran = 0;
    for (const PendingCall& call : batch) {
        CallingFor calling(*this, call.instance);
        {
            std::lock_guard lock(asyncMutex_);
            const bool instanceLive = liveInstances_.contains(call.instance);
            if (!instanceLive && atDestroy_ == PendingCallsAtDestroy::Drop) {
                // Its instance ended while this batch ran.
                asyncEvents_.push_back(
                    AsyncEvent{AsyncEvent::Kind::DroppedAtDestroy, call.instance});
                continue;
            }
            asyncEvents_.push_back(AsyncEvent{
                instanceLive ? AsyncEvent::Kind::Ran : AsyncEvent::Kind::RanForDeadInstance,
                call.instance});
        }
        call.function(call.data);
        ++ran;
    }
    return ran;
}

std::size_t Core::pendingCount() const {
    std::lock_guard lock(asyncMutex_);
    return pending_.size();
}

std::size_t Core::discardPending() {
    std::lock_guard lock(asyncMutex_);
    for (const PendingCall& call : pending_) {
        asyncEvents_.push_back(AsyncEvent{AsyncEvent::Kind::Discarded, call.instance});
    }
    const std::size_t discarded = pending_.size();
    pending_.clear();
    return discarded;
}

std::vector<AsyncEvent> Core::asyncEvents() const {
    std::lock_guard lock(asyncMutex_);
    return asyncEvents_;
}

void Core::setPendingCallsAtDestroy(PendingCallsAtDestroy behaviour) {
    std::lock_guard lock(asyncMutex_);
    atDestroy_ = behaviour;
}

}  // namespace tolvex::testbrowser::detail
