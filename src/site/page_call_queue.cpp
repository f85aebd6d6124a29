#include "site/page_call_queue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "plugin/anchor_slot.h"
#include "script/browser.h"
#include "script/script_values.h"

namespace tolvex {

PendingCallCount pendingAsyncCalls;
std::atomic<int32_t> eventBufferDepth{kInitialEventBufferDepth};

// A posting thread may not call the browser (but for its asynchronous-call service), so a
// pending call carries only plain data: the function, its arguments already in the page's
// UTF-8 form, and a copy of the holder's ObjectAnchor, which keeps the page callback object
// alive without a browser reference of its own. The identifier and the reference's end happen
// in deliverPageCall on the main thread, which hands the record's own bytes to the page call:
// arguments of a call stay the caller's, so no browser memory is needed for them.
//
// Each call is one block, its texts right behind its fields (cut from the store's chunks, or of
// its own for a long text; see pending_page_call.h), linked into one queue of all instances in
// posting order. A delivery always takes the oldest calls first, each with its own instance;
// events of one holder that follow each other may share one entry into the page, made by the
// page's relay. The browser is asked for one asynchronous call at a time (a ticket), and for
// none while a delivery is under way: a delivery takes at most kMaxCallsPerDelivery of the
// calls pending when it began, in one step, and at its end, when calls remain (those it left
// and those posted meanwhile), asks for the next ticket. An event storm thus costs the
// browser one queued call per batch, not thousands, never holds its main thread for long, and
// costs the posting threads one short hold of the lock per call.
//
// The batch a delivery has taken belongs to the main thread, which alone delivers and closes
// instances. A ticket is asked for the instance of a pending call, which is open. At
// NPP_Destroy the instance's calls are withdrawn and freed, from the queue and from the batch
// under way; if the ticket asked for was the instance's, it is withdrawn too and a new one is
// asked for the instance of the oldest call still pending, so no call of an open instance is
// ever left without a delivery. A browser that runs a withdrawn ticket afterwards finds
// nothing and touches nothing.
//
// The queue is guarded by pageCallLock, the lock of the holders' anchors, so that a posting
// thread takes a holder's anchor and enters its call in one step.

namespace {

void pauseEnded(Ticket ticket) {
    pendingCalls().pauseEnded(ticket);
}

}  // namespace

bool Pacer::askAfter(uint64_t nanoseconds, Ticket ticket) noexcept {
    try {
        LockGuard guard(lock_);
        if (!thread_.joinable()) {
            stopping_ = false;
            thread_ = std::thread([this] { run(); });
        }
        ticket_ = ticket;
        due_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
        wake_.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

void Pacer::stop() {
    {
        LockGuard guard(lock_);
        if (!thread_.joinable()) return;
        stopping_ = true;
        wake_.notify_one();
    }
    thread_.join();
    thread_ = std::thread();
}

void Pacer::run() {
    WaitableLock guard(lock_);
    while (!stopping_) {
        if (ticket_ == 0) {
            wake_.wait(guard.forWait());
            continue;
        }
        if (wake_.wait_until(guard.forWait(), due_) != std::cv_status::timeout) continue;
        const Ticket ticket = std::exchange(ticket_, 0);
        guard.unlock();
        pauseEnded(ticket);
        guard.lock();
    }
}

inline void PendingCalls::post(CallPtr& call, const CNPObject& holder) {
    const std::size_t bytes = call->bytes();
    const ObjectAnchor* target = admit(holder, bytes);
    if (!target) return;
    enter(call.release(), holder, target, bytes);
}

inline void PendingCalls::post(const CNPObject& holder, AsyncPageFunction function, uint8_t count,
                               const std::array<uint32_t, kMaxAsyncArguments>& lengths,
                               const char* texts, std::size_t textBytes) {
    const std::size_t bytes = pendingCallBytes(textBytes);
    const ObjectAnchor* target = admit(holder, bytes);
    if (!target) return;
    PendingPageCall* call = store_.place(textBytes);
    if (!call) return;
    call->function = function;
    call->count = count;
    call->lengths = lengths;
    std::memcpy(call->text(), texts, textBytes);
    enter(call, holder, target, bytes);
}

void PendingCalls::pauseEnded(Ticket ticket) {
    LockGuard guard(pageCallLock());
    if (ticket == 0 || ticket != ticket_ || !pausing_) return;
    pausing_ = false;
    askedAfterPause_ = ticket;
    browser().pluginthreadasynccall(ticketInstance_, deliverPageCall,
                                    reinterpret_cast<void*>(ticket));
}

void PendingCalls::shutDown() {
    pacer_.stop();
    LockGuard guard(pageCallLock());
    store_.release();
}

bool PendingCalls::nextDeliveryAfterPause() {
    LockGuard guard(pageCallLock());
    return ticket_ != 0 && (pausing_ || ticket_ == askedAfterPause_);
}

void PendingCalls::setClock(DeliveryClock clock) {
    LockGuard guard(pageCallLock());
    clock_ = clock ? clock : steadyNanoseconds;
    newRun();
}

void PendingCalls::open(NPP instance) {
    LockGuard guard(pageCallLock());
    if (!isOpen(instance)) openInstances_.push_back(instance);
}

void PendingCalls::close(NPP npp) {
    // The instance ended inside an entry of several of its events: the entry's relay
    // makes none of the rest.
    if (entryRelay_ && entryInstance_ == npp) {
        ScriptValue answer;
        browser().invokeDefault(npp, std::exchange(entryRelay_, nullptr), nullptr, 0,
                                &answer.get());
    }
    // Ends after the lock is free: ending an anchor gives a reference back to the browser,
    // and whatever that ends may post or close in turn. The chunks the calls leave are
    // looked over then.
    CallList withdrawn;
    struct Free {
        PendingCalls& calls;
        CallList& withdrawn;
        ~Free() {
            withdrawn.freeAll();
            LockGuard guard(pageCallLock());
            calls.store_.sweep();
        }
    } free{*this, withdrawn};
    LockGuard guard(pageCallLock());
    const auto found = std::find(openInstances_.begin(), openInstances_.end(), npp);
    if (found == openInstances_.end()) return;
    openInstances_.erase(found);
    uint64_t bytes = 0;
    const std::size_t count =
        queue_.extract(npp, withdrawn, bytes) + batch_.extract(npp, withdrawn, bytes);
    pendingAsyncCalls.leave(count, bytes);
    if (ticket_ != 0 && ticketInstance_ == npp) {
        ticket_ = 0;
        pausing_ = false;  // the pacer's ticket is no longer wanted
        scheduleOldest();
    }
}

inline const ObjectAnchor* PendingCalls::admit(const CNPObject& holder, std::size_t bytes) {
    if (!isOpen(holder.instance()) || full(bytes)) return nullptr;
    return holder.anchorUnderLock();
}

inline void PendingCalls::enter(PendingPageCall* call, const CNPObject& holder,
                                const ObjectAnchor* target, std::size_t bytes) noexcept {
    call->instance = holder.instance();
    call->target = target;
    if (queue_.empty() || queue_.tail->target != target) call->owned = holder.anchor();
    queue_.pushBack(call);
    pendingAsyncCalls.enter(bytes);
    // While a delivery is under way, its end asks for the next one.
    if (ticket_ == 0 && deliveries_ == 0) schedule(call->instance);
}

inline bool PendingCalls::full(uint64_t bytes) {
    if (fits(bytes)) return false;
    goneSeen_ = pendingAsyncCalls.gone();
    goneBytesSeen_ = pendingAsyncCalls.goneBytes();
    return !fits(bytes);
}

inline bool PendingCalls::fits(uint64_t bytes) const {
    const int64_t depth = eventBufferDepth.load();
    const uint64_t pending = pendingAsyncCalls.entered() - goneSeen_;
    const uint64_t pendingBytes = pendingAsyncCalls.enteredBytes() - goneBytesSeen_;
    return static_cast<int64_t>(pending) < depth && pendingBytes + bytes <= kMaxPendingCallBytes;
}

uint64_t PendingCalls::steadyNanoseconds() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void PendingCalls::askAfterPause(NPP instance) {
    if (++lastTicket_ == 0) ++lastTicket_;
    ticket_ = lastTicket_;
    ticketInstance_ = instance;
    pausing_ = pacer_.askAfter(kDeliveryPauseNanoseconds, ticket_);
    if (!pausing_) schedule(instance);
}

inline bool PendingCalls::isOpen(NPP instance) const {
    return std::find(openInstances_.begin(), openInstances_.end(), instance) !=
           openInstances_.end();
}

void PendingCalls::scheduleOldest() {
    if (!queue_.empty()) schedule(queue_.head->instance);
}

void PendingCalls::schedule(NPP instance) {
    if (++lastTicket_ == 0) ++lastTicket_;  // 0 is never a ticket
    ticket_ = lastTicket_;
    ticketInstance_ = instance;
    browser().pluginthreadasynccall(instance, deliverPageCall, reinterpret_cast<void*>(ticket_));
}

PreparedPageCall::PreparedPageCall(AsyncPageFunction function,
                                   std::initializer_list<const char16_t*> arguments)
    : function_(function) {
    // Short texts go one after the other into shortTexts_; long ones are measured first and
    // converted once the call's block is made.
    std::array<std::u16string_view, kMaxAsyncArguments> longTexts{};
    bool anyLong = false;
    std::size_t shortBytes = 0;
    for (const char16_t* argument : arguments) {
        if (count_ == kMaxAsyncArguments) break;
        const uint8_t index = count_++;
        if (!argument) continue;
        // ASCII, what events mostly carry, is copied as it is measured.
        char* target = shortTexts_.data() + shortBytes;
        std::size_t units = 0;
        for (char16_t unit; units < kShortText && (unit = argument[units]) != 0 && unit < 0x80;
             ++units) {
            target[units] = static_cast<char>(unit);
        }
        int length = static_cast<int>(units);
        if (argument[units] != 0) {
            std::u16string_view text(argument);
            // The converter counts in an int; a text beyond it (never met) is cut where it
            // still fits.
            if (text.size() > static_cast<std::size_t>(INT_MAX / 3)) {
                text = text.substr(0, INT_MAX / 3);
            }
            const int size = static_cast<int>(text.size());
            if (text.size() <= kShortText) {
                length = platform::utf16ToUtf8(text.data(), size, target, size * 3);
            } else {
                length = platform::utf16ToUtf8(text.data(), size, nullptr, 0);
                longTexts[index] = text;
                anyLong = true;
            }
        }
        lengths_[index] = length > 0 ? static_cast<uint32_t>(length) : 0;
        bytes_ += lengths_[index];
        if (longTexts[index].empty()) shortBytes += lengths_[index];
    }
    if (!anyLong) return;
    // A call that could never fit is dropped before its block is made: a component's
    // oversized text costs the process no memory.
    if (pendingCallBytes(bytes_) > kMaxPendingCallBytes) {
        tooLarge_ = true;
        return;
    }
    whole_ = makeWholeCall(bytes_);
    whole_->function = function_;
    whole_->count = count_;
    whole_->lengths = lengths_;
    char* text = whole_->text();
    const char* shortText = shortTexts_.data();
    for (uint8_t i = 0; i < count_; ++i) {
        if (lengths_[i] == 0) continue;
        if (longTexts[i].empty()) {
            std::memcpy(text, shortText, lengths_[i]);
            shortText += lengths_[i];
        } else {
            platform::utf16ToUtf8(longTexts[i].data(), static_cast<int>(longTexts[i].size()), text,
                                  static_cast<int>(lengths_[i]));
        }
        text += lengths_[i];
    }
}

PreparedPageCall::~PreparedPageCall() = default;

void PreparedPageCall::post(const CNPObject& holder) {
    LockGuard guard(pageCallLock());
    postUnderLock(holder);
}

void PreparedPageCall::postUnderLock(const CNPObject& holder) {
    if (tooLarge_) return;
    if (whole_) {
        CallPtr call = std::move(whole_);
        pendingCalls().post(call, holder);
    } else {
        pendingCalls().post(holder, function_, count_, lengths_, shortTexts_.data(), bytes_);
    }
}

void postPageCall(const CNPObject& holder, AsyncPageFunction function,
                  std::initializer_list<const char16_t*> arguments) {
    PreparedPageCall(function, arguments).post(holder);
}

void setDeliveryClock(DeliveryClock clock) {
    pendingCalls().setClock(clock);
}

bool nextDeliveryAfterPause() {
    return pendingCalls().nextDeliveryAfterPause();
}

void shutDownPageCalls() {
    pendingCalls().shutDown();
}

void openPageCalls(NPP instance) {
    pendingCalls().open(instance);
}

void closePageCalls(NPP instance) {
    pendingCalls().close(instance);
}

}  // namespace tolvex
