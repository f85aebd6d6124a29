// The queue of posted page calls and its pacing: the calls components post from any thread
// wait here, in posting order across all instances, until a delivery takes them on the
// browser's main thread; the browser is asked for one delivery at a time, and after a long run
// of deliveries only once a pause has left the main thread to the page.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "npapi/npapi.h"
#include "platform/thread_safety.h"
#include "plugin/anchor_slot.h"
#include "plugin/holders.h"
#include "site/pending_page_call.h"

namespace tolvex {

// Posted calls not yet delivered or withdrawn, and the bytes their blocks hold: those entered
// less those gone. Calls enter under the channel's lock, on the posting threads; they go
// (delivered or withdrawn) on the browser's main thread alone. Each side writes words of its
// own with plain stores, so neither makes a locked update of a word the other one writes for
// every call.
class PendingCallCount {
  public:
    int32_t load() const noexcept {
        // Gone first: read in this order, the difference is never negative.
        const uint64_t gone = gone_.calls.load(std::memory_order_acquire);
        return static_cast<int32_t>(entered_.calls.load(std::memory_order_acquire) - gone);
    }
    uint64_t bytes() const noexcept {
        const uint64_t gone = gone_.bytes.load(std::memory_order_acquire);
        return entered_.bytes.load(std::memory_order_acquire) - gone;
    }
    uint64_t entered() const noexcept { return entered_.calls.load(std::memory_order_relaxed); }
    uint64_t gone() const noexcept { return gone_.calls.load(std::memory_order_acquire); }
    uint64_t enteredBytes() const noexcept {
        return entered_.bytes.load(std::memory_order_relaxed);
    }
    uint64_t goneBytes() const noexcept { return gone_.bytes.load(std::memory_order_acquire); }
    // Under the channel's lock.
    void enter(uint64_t bytes) noexcept REQUIRES(pageCallLock()) { entered_.add(1, bytes); }
    // On the browser's main thread.
    void leave(uint64_t count, uint64_t bytes) noexcept { gone_.add(count, bytes); }

  private:
    // One side's words; the other side only reads them.
    struct Side {
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> bytes{0};
        void add(uint64_t count, uint64_t size) noexcept {
            // Bytes first: a reader that sees the new count sees its bytes too.
            bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_release);
            calls.store(calls.load(std::memory_order_relaxed) + count, std::memory_order_release);
        }
    };
    // Apart, so that the two sides do not share a cache line.
    alignas(64) Side entered_;
    alignas(64) Side gone_;
};
extern PendingCallCount pendingAsyncCalls;
// The most posted calls that may be pending at once; components change it for everyone.
extern std::atomic<int32_t> eventBufferDepth;
inline constexpr int32_t kInitialEventBufferDepth = 100000;
// A call of `function` with string arguments (null texts are empty; those beyond
// kMaxAsyncArguments are left out), its texts already in the page's UTF-8 form. Making it takes
// no lock, so a component's thread converts its texts while other threads post. Without memory
// for a long text it raises std::bad_alloc.
class PreparedPageCall {
  public:
    PreparedPageCall(AsyncPageFunction function, std::initializer_list<const char16_t*> arguments);
    ~PreparedPageCall();
    PreparedPageCall(const PreparedPageCall&) = delete;
    PreparedPageCall& operator=(const PreparedPageCall&) = delete;

    // Posts the call, once, to the page callback object of `holder`. Safe from any thread: no
    // browser function but the asynchronous-call service is called here. Without memory for
    // the call it raises std::bad_alloc, and then nothing has changed.
    void post(const CNPObject& holder);
    // The same for a caller that holds pageCallLock, which keeps its holder valid meanwhile.
    void postUnderLock(const CNPObject& holder) REQUIRES(pageCallLock());

    // Texts up to this many units are converted into the call's own room here; a call with a
    // longer one is made whole, in a block of its own.
    static constexpr std::size_t kShortText = kShortCallText;

  private:
    AsyncPageFunction function_;
    uint8_t count_ = 0;
    std::size_t bytes_ = 0;  // of all texts
    bool tooLarge_ = false;  // for any call to hold: it is dropped
    std::array<uint32_t, kMaxAsyncArguments> lengths_{};
    std::array<char, kMaxAsyncArguments * kShortText * 3> shortTexts_;  // one after the other
    // The whole call, made here when a text is long.
    std::unique_ptr<PendingPageCall, PendingPageCallDeleter> whole_;
};

// PreparedPageCall(function, arguments).post(holder).
void postPageCall(const CNPObject& holder, AsyncPageFunction function,
                  std::initializer_list<const char16_t*> arguments);

// The most calls one delivery makes, so that a storm of events never holds the browser's main
// thread for long: the rest wait for the next delivery.
inline constexpr std::size_t kMaxCallsPerDelivery = 1000;
// The longest one delivery goes on making calls, and the longest a run of deliveries (those
// since the last pause) may hold the main thread before the page's own timers and input get
// their turn: the next delivery is then asked for only after a pause, which leaves the main
// thread free (browsers run asynchronous calls ahead of the page's timers, so one asked for
// at once would come first again).
inline constexpr uint64_t kDeliveryBudgetNanoseconds = 4'000'000;
inline constexpr uint64_t kDeliveryPauseNanoseconds = 500'000;
// Events of one holder that follow each other reach the page through one entry into it (a
// call of the page's relay), up to this many while the entries prove quick; the clock that
// bounds a delivery is read after each entry.
inline constexpr std::size_t kMaxEventsPerEntry = 8;
// A run pauses only once it made this many calls: a few slow calls end soon by themselves,
// and pausing them would only reorder them behind the page's timers.
inline constexpr uint64_t kCallsBeforePause = 32;

// The clock deliveries are timed by, in nanoseconds from any fixed point; null puts back the
// steady clock. Setting it begins a new run. Main thread only; for tests that decide how long
// page calls take. (Pauses are real time.)
using DeliveryClock = uint64_t (*)();
void setDeliveryClock(DeliveryClock clock);

// The browser runs this on its main thread: it delivers, in posting order across all
// instances, up to kMaxCallsPerDelivery of the calls pending when the browser got to it, each
// with its own instance, for about kDeliveryBudgetNanoseconds at most, and asks for the next
// delivery when calls remain. No exception leaves it. The delivery's own (page_delivery.cpp):
// the queue asks the browser to run it.
void NP_CALLBACK deliverPageCall(void* ticket);

// Whether the delivery asked for next is one that waited for a pause (while it waits, and
// once the pause is over until the browser runs it).
bool nextDeliveryAfterPause();

// Ends the thread that times the pauses between deliveries, if one runs, and gives back the
// room kept for later calls: at NP_Shutdown, so that no code of the library runs once the
// browser may unload it, and an unloaded library leaves nothing behind. A later pause starts
// another thread, a later post takes room again.
void shutDownPageCalls();

// The browser's instances, as far as posted calls go: calls may be posted for an instance
// between these two. Closing withdraws the calls still pending for it (browsers may never run
// them once the instance is destroyed), giving their references back.
void openPageCalls(NPP instance);
void closePageCalls(NPP instance);

// ---- The queue itself: the channel's own, for its delivery ----

using Ticket = uintptr_t;

// A thread that hands a ticket back once a pause is over, so that the next delivery is asked
// for with the browser's main thread left free in between: browsers run asynchronous calls
// ahead of the page's timers, and one asked for at once would come before them again. Started
// at its first pause, stopped by stop().
class Pacer {
  public:
    // False if no thread could be had. Under the channel's lock, which the thread never
    // holds while it holds its own.
    bool askAfter(uint64_t nanoseconds, Ticket ticket) noexcept EXCLUDES(lock_);

    // Not under the channel's lock: the thread may be waiting for it.
    void stop() EXCLUDES(lock_);

  private:
    void run() EXCLUDES(lock_);

    Mutex lock_;
    std::condition_variable wake_;
    // Started by askAfter and joined by stop, both on the main thread (deliveries ask for
    // pauses, NP_Shutdown stops): stop joins it without the lock, which the thread needs to end.
    std::thread thread_;
    Ticket ticket_ GUARDED_BY(lock_) = 0;  // handed back when due_ has come
    std::chrono::steady_clock::time_point due_ GUARDED_BY(lock_);
    bool stopping_ GUARDED_BY(lock_) = false;
};

class PendingCalls {
  public:
    // Enters a call of its own block, unless it must be dropped, and asks for a delivery if
    // none is asked for; under the lock. Nothing here can fail: a dropped call is freed by the
    // caller's pointer, and it has no anchor yet, so its end calls nothing.
    inline void post(CallPtr& call, const CNPObject& holder) REQUIRES(pageCallLock());

    // The same for a call of short texts, whose block is cut from the store here: `texts`
    // holds its arguments' `textBytes` one after the other. Raises std::bad_alloc without
    // memory for the store, and then nothing has changed.
    inline void post(const CNPObject& holder, AsyncPageFunction function, uint8_t count,
                     const std::array<uint32_t, kMaxAsyncArguments>& lengths, const char* texts,
                     std::size_t textBytes) REQUIRES(pageCallLock());

    // Begins the delivery of a ticket: false for one that was withdrawn, and for one that
    // comes while the page is owed its turn, which is asked for again after a pause.
    // Otherwise the calls it may deliver move to the batch under way, so that calls caused
    // by the delivery wait for the next one.
    bool beginDelivery(Ticket ticket);

    // The pause is over: asks the browser for the ticket, unless it was withdrawn meanwhile.
    void pauseEnded(Ticket ticket);

    // The pacer's thread ends, and the store gives back what no call holds.
    void shutDown();

    bool nextDeliveryAfterPause();

    // Whether the delivery under way has used its time, asked after each entry into the page
    // (main thread only). Entries that prove quick let the next one make twice as many
    // events, up to kMaxEventsPerEntry; a slow one brings it back to one.
    bool deliveryTimeUsed() {
        const uint64_t now = clock_();
        eventsPerEntry_ = now - lastReading_ < kQuickEntryNanoseconds
                              ? std::min(eventsPerEntry_ * 2, kMaxEventsPerEntry)
                              : 1;
        lastReading_ = now;
        return now - deliveryStart_ >= kDeliveryBudgetNanoseconds;
    }

    // The events the next entry into the page may make, at most (main thread only).
    std::size_t eventsPerEntry() const { return eventsPerEntry_; }

    // Whether the oldest call of the batch under way may share an entry with `first`: the
    // same function for the same holder's object, and so for the same instance (main thread
    // only).
    bool nextJoins(const PendingPageCall& first) const {
        const PendingPageCall* following = batch_.head;
        return following && following->function == first.function &&
               following->target == first.target;
    }

    // The relay an entry of several events goes through while it is under way, so that an
    // end of its instance inside it ends the relay too (main thread only).
    void enterPage(NPP instance, NPObject* relay) noexcept {
        entryInstance_ = instance;
        entryRelay_ = relay;
    }
    void leavePage() noexcept { enterPage(nullptr, nullptr); }

    void setClock(DeliveryClock clock);

    // The oldest call of the batch under way (main thread only). It no longer counts as
    // pending.
    CallPtr next() {
        PendingPageCall* call = batch_.popFront();
        if (!call) return nullptr;
        // The call after it was written by another thread, long ago: fetched while this one
        // is delivered, its record and the start of its texts are at hand when its turn comes.
        if (const PendingPageCall* following = batch_.head) {
            __builtin_prefetch(following);
            __builtin_prefetch(reinterpret_cast<const char*>(following) + 64);
        }
        pendingAsyncCalls.leave(1, call->bytes());
        ++runCalls_;
        return CallPtr(call);
    }

    // After an entry into the page, the copy of the anchor its calls hold passes to the next
    // call of the run, if that one is still pending; then the calls end (main thread only).
    void handOver(std::array<CallPtr, kMaxEventsPerEntry>& entry, std::size_t count) noexcept {
        std::shared_ptr<const ObjectAnchor> copy;
        for (std::size_t i = 0; i < count; ++i) {
            if (entry[i]->owned) copy = std::move(entry[i]->owned);
        }
        PendingPageCall* next = batch_.head;
        if (copy && next && !next->owned && next->target == entry[0]->target) {
            next->owned = std::move(copy);
        }
        for (std::size_t i = 0; i < count; ++i) entry[i].reset();
    }

    // Ends a delivery: what is left of the batch goes back in front of the queue, older than
    // all of it, and calls still pending get the next delivery.
    void endDelivery() noexcept;

    void open(NPP instance);

    // Withdraws the instance's calls, and the ticket if it was asked for this instance. Called
    // on the main thread, where the calls' anchors may end.
    void close(NPP npp);

  private:
    // The holder's anchor for a call of `bytes` that may be entered; null when it must be
    // dropped: its instance is not open, it does not fit, or the holder has no object. Taken
    // under the lock, so a copy of the anchor never ends on a posting thread: the holder's
    // own lives until the lock is free.
    inline const ObjectAnchor* admit(const CNPObject& holder, std::size_t bytes)
        REQUIRES(pageCallLock());

    // Links an admitted call into the queue. The last call pending before it, of the same
    // anchor, keeps the run's copy alive.
    inline void enter(PendingPageCall* call, const CNPObject& holder, const ObjectAnchor* target,
                      std::size_t bytes) noexcept REQUIRES(pageCallLock());

    // Whether eventBufferDepth calls are pending, or a call of `bytes` would take the pending
    // calls' bytes beyond kMaxPendingCallBytes. What has gone, as last read, is what has gone
    // or less: a post that fits with it fits for sure, and only one that does not reads it
    // afresh. Under the lock.
    inline bool full(uint64_t bytes) REQUIRES(pageCallLock());
    inline bool fits(uint64_t bytes) const REQUIRES(pageCallLock());

    static uint64_t steadyNanoseconds();

    void newRun();

    // Takes every pending call into the batch (under the lock): the delivery makes at most
    // kMaxCallsPerDelivery of them and endDelivery puts the rest back in front. Cutting the
    // batch here instead would walk a thousand calls that no thread has touched since they
    // were posted, one cache miss after the other, under the lock.
    void start(uint64_t now) REQUIRES(pageCallLock());

    // Whether the run of deliveries has held the main thread for its time, so that the next
    // one waits until the page's own timers and input have run. Only the deliveries' own time
    // counts: while the main thread waits for posts, the run holds nothing up.
    bool pageIsOwedItsTurn() const;

    // Asks for a delivery for `instance`, which is open, once the pause is over: until then
    // nothing is asked of the browser (posts included: the ticket is out), so the main
    // thread is free for the page. Without a pacer the delivery is asked for at once.
    void askAfterPause(NPP instance) REQUIRES(pageCallLock());

    inline bool isOpen(NPP instance) const REQUIRES(pageCallLock());

    void scheduleOldest() REQUIRES(pageCallLock());

    // Asks the browser for a delivery for `instance`, which is open. Under the lock, so that
    // the instance cannot be closed in between; the lock is recursive because a browser may
    // run the call at once.
    void schedule(NPP instance) REQUIRES(pageCallLock());

    // What the posting threads use, under the lock.
    // The open instances: a page has few; looked through on every post.
    std::vector<NPP> openInstances_ GUARDED_BY(pageCallLock());
    // Pending calls of every open instance, in posting order.
    CallList queue_ GUARDED_BY(pageCallLock());
    Ticket lastTicket_ GUARDED_BY(pageCallLock()) = 0;
    Ticket ticket_ GUARDED_BY(pageCallLock()) = 0;  // the delivery asked of the browser, if any
    NPP ticketInstance_ GUARDED_BY(pageCallLock()) = nullptr;
    // The ticket is the pacer's until the pause is over.
    bool pausing_ GUARDED_BY(pageCallLock()) = false;
    Ticket askedAfterPause_ GUARDED_BY(pageCallLock()) = 0;
    int deliveries_ GUARDED_BY(pageCallLock()) = 0;     // begun and not yet ended
    uint64_t goneSeen_ GUARDED_BY(pageCallLock()) = 0;  // pendingAsyncCalls.gone() when last read
    uint64_t goneBytesSeen_ GUARDED_BY(pageCallLock()) = 0;  // pendingAsyncCalls.goneBytes() then
    // The main thread's alone, apart from the rest: delivering a call writes here, and a
    // cache line shared with the queue's end would pass between the threads for every call.
    alignas(64) CallList batch_;
    CallStore store_ GUARDED_BY(pageCallLock());
    // Timing, on the main thread (under the lock but for the delivery's own reads).
    DeliveryClock clock_ = steadyNanoseconds;
    uint64_t deliveryStart_ = 0;  // of the delivery under way
    // Its entries into the page: one quicker than this lets the next make more events.
    static constexpr uint64_t kQuickEntryNanoseconds = 50'000;
    uint64_t lastReading_ = 0;  // when the last entry ended
    std::size_t eventsPerEntry_ = 1;
    NPP entryInstance_ = nullptr;  // of the entry under way whose relay close() ends
    NPObject* entryRelay_ = nullptr;
    uint64_t runHeld_ = 0;   // what the deliveries of the run took, those ended
    uint64_t runCalls_ = 0;  // made in that run
    Pacer pacer_;
};

// A delivery's begin and end, inline: the delivery makes them part of its own code.
inline bool PendingCalls::beginDelivery(Ticket ticket) {
    LockGuard guard(pageCallLock());
    if (ticket == 0 || ticket != ticket_ || pausing_) return false;
    const uint64_t now = clock_();
    if (ticket == askedAfterPause_) {
        newRun();  // the page has had its turn
    } else if (pageIsOwedItsTurn()) {
        askAfterPause(ticketInstance_);
        return false;
    }
    start(now);
    return true;
}

inline void PendingCalls::endDelivery() noexcept {
    LockGuard guard(pageCallLock());
    --deliveries_;
    runHeld_ += clock_() - deliveryStart_;
    if (!batch_.empty()) {
        batch_.append(queue_);
        queue_.append(batch_);
    }
    store_.sweep();
    if (ticket_ != 0 || deliveries_ != 0 || queue_.empty()) return;
    if (pageIsOwedItsTurn()) {
        askAfterPause(queue_.head->instance);
    } else {
        schedule(queue_.head->instance);
    }
}

inline void PendingCalls::start(uint64_t now) {
    ticket_ = 0;  // calls posted from now on wait for the next delivery
    ++deliveries_;
    deliveryStart_ = now;
    lastReading_ = now;
    eventsPerEntry_ = 1;
    batch_.append(queue_);
}

inline void PendingCalls::newRun() {
    runHeld_ = 0;
    runCalls_ = 0;
}

inline bool PendingCalls::pageIsOwedItsTurn() const {
    return runHeld_ >= kDeliveryBudgetNanoseconds && runCalls_ >= kCallsBeforePause;
}

// The one queue of the process. Never destroyed: pending calls must not end after the browser
// has gone at process exit.
inline PendingCalls& pendingCalls() {
    static PendingCalls* calls = new PendingCalls;
    return *calls;
}

}  // namespace tolvex
