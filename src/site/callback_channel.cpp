#include "site/callback_channel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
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
#include "site/pending_page_call.h"

#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "script/strings.h"

namespace tolvex {

PendingCallCount pendingAsyncCalls;
std::atomic<int32_t> eventBufferDepth{kInitialEventBufferDepth};

namespace {

// ---- Synchronous requests ----

// Script values built for one request, released when it has been made.
template <std::size_t N>
struct RequestArguments {
    std::array<NPVariant, N> values;
    RequestArguments() { values.fill(voidValue()); }
    RequestArguments(const RequestArguments&) = delete;
    RequestArguments& operator=(const RequestArguments&) = delete;
    ~RequestArguments() {
        for (NPVariant& value : values) releaseValue(value);
    }
};

NPVariant integerValue(int32_t number) {
    NPVariant value = voidValue();
    value.type = NPVariantType_Int32;
    value.value.intValue = number;
    return value;
}

// Synchronous requests reach the browser at once, which only its main thread may do: one from
// a component's own thread is refused before any argument is built.
void requireMainThread() {
    if (!onMainThread()) throw lib_exception("Page calls are made on the browser's main thread");
}

const NPVariant& callWithText(CNPObject& holder, const char* function, const char16_t* text) {
    requireMainThread();
    RequestArguments<1> args;
    args.values[0] = makeStringValue(text);
    return holder.callPage(function, args.values.data(), 1);
}

}  // namespace

namespace page_request {

void addError(CNPObject& holder, uint16_t code, const char16_t* source, const char16_t* description,
              int32_t status) {
    requireMainThread();
    RequestArguments<4> args;
    // The component's code is unsigned 16-bit: it reaches the page as 0-65535.
    args.values[0] = integerValue(static_cast<int32_t>(code));
    args.values[1] = makeStringValue(source);
    args.values[2] = makeStringValue(description);
    args.values[3] = integerValue(status);
    holder.callPage("addError", args.values.data(), 4);
}

const NPVariant& readValue(CNPObject& holder, const char16_t* name) {
    return callWithText(holder, "readValue", name);
}

void writeValue(CNPObject& holder, const char16_t* name, const NPVariant& value) {
    requireMainThread();
    RequestArguments<2> args;
    args.values[0] = makeStringValue(name);
    copyValue(args.values[1], value);
    holder.callPage("writeValue", args.values.data(), 2);
}

void registerProfileAs(CNPObject& holder, const char16_t* name) {
    callWithText(holder, "registerProfileAs", name);
}

const NPVariant& queryBox(CNPObject& holder, const char16_t* text) {
    return callWithText(holder, "queryBox", text);
}

void messageBox(CNPObject& holder, const char16_t* text) {
    callWithText(holder, "messageBox", text);
}

void getUserAgent(CNPObject& holder, std::u16string& target) {
    target = valueToWide(holder.callPage("getUserAgent", nullptr, 0));
}

void getVersion(CNPObject& holder, std::u16string& target) {
    target = valueToWide(holder.callPage("getVersion", nullptr, 0));
}

void registerClassName(CNPObject& holder, const std::u16string& qualifiedName) {
    requireMainThread();
    RequestArguments<1> args;
    wideToUtf8Value(qualifiedName.data(), static_cast<int32_t>(qualifiedName.size()),
                    args.values[0]);
    holder.callPage("registerClassName", args.values.data(), 1);
}

void externalEvent(const CNPObject& holder, const char16_t* source, const char16_t* message,
                   const char16_t* data) {
    postPageCall(holder, AsyncPageFunction::ExternalEvent, {source, message, data});
}

void setStatusLine(const CNPObject& holder, const char16_t* text) {
    postPageCall(holder, AsyncPageFunction::SetStatusLine, {text});
}

void resetStatusLine(const CNPObject& holder) {
    postPageCall(holder, AsyncPageFunction::ResetStatusLine, {});
}

}  // namespace page_request

// ---- Asynchronous requests ----
//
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

constexpr std::array<const char*, 3> kAsyncFunctionNames = {"externalEvent", "setStatusLine",
                                                            "resetStatusLine"};

using Ticket = uintptr_t;
void pauseEnded(Ticket ticket);

// A thread that hands a ticket back once a pause is over, so that the next delivery is asked
// for with the browser's main thread left free in between: browsers run asynchronous calls
// ahead of the page's timers, and one asked for at once would come before them again. Started
// at its first pause, stopped by stop().
class Pacer {
  public:
    // False if no thread could be had. Under the channel's lock, which the thread never
    // holds while it holds its own.
    bool askAfter(uint64_t nanoseconds, Ticket ticket) noexcept {
        try {
            std::lock_guard guard(lock_);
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

    // Not under the channel's lock: the thread may be waiting for it.
    void stop() {
        {
            std::lock_guard guard(lock_);
            if (!thread_.joinable()) return;
            stopping_ = true;
            wake_.notify_one();
        }
        thread_.join();
        thread_ = std::thread();
    }

  private:
    void run() {
        std::unique_lock guard(lock_);
        while (!stopping_) {
            if (ticket_ == 0) {
                wake_.wait(guard);
                continue;
            }
            if (wake_.wait_until(guard, due_) != std::cv_status::timeout) continue;
            const Ticket ticket = std::exchange(ticket_, 0);
            guard.unlock();
            pauseEnded(ticket);
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    Ticket ticket_ = 0;  // handed back when due_ has come
    std::chrono::steady_clock::time_point due_;
    bool stopping_ = false;
};

class PendingCalls {
  public:
    // Enters a call of its own block, unless it must be dropped, and asks for a delivery if
    // none is asked for; under the lock. Nothing here can fail: a dropped call is freed by the
    // caller's pointer, and it has no anchor yet, so its end calls nothing.
    void post(CallPtr& call, const CNPObject& holder) {
        const std::size_t bytes = call->bytes();
        const ObjectAnchor* target = admit(holder, bytes);
        if (!target) return;
        enter(call.release(), holder, target, bytes);
    }

    // The same for a call of short texts, whose block is cut from the store here: `texts`
    // holds its arguments' `textBytes` one after the other. Raises std::bad_alloc without
    // memory for the store, and then nothing has changed.
    void post(const CNPObject& holder, AsyncPageFunction function, uint8_t count,
              const std::array<uint32_t, kMaxAsyncArguments>& lengths, const char* texts,
              std::size_t textBytes) {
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

    // Begins the delivery of a ticket: false for one that was withdrawn, and for one that
    // comes while the page is owed its turn, which is asked for again after a pause.
    // Otherwise the calls it may deliver move to the batch under way, so that calls caused
    // by the delivery wait for the next one.
    bool beginDelivery(Ticket ticket) {
        std::lock_guard guard(pageCallLock());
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

    // The pause is over: asks the browser for the ticket, unless it was withdrawn meanwhile.
    void pauseEnded(Ticket ticket) {
        std::lock_guard guard(pageCallLock());
        if (ticket == 0 || ticket != ticket_ || !pausing_) return;
        pausing_ = false;
        askedAfterPause_ = ticket;
        browser().pluginthreadasynccall(ticketInstance_, deliverPageCall,
                                        reinterpret_cast<void*>(ticket));
    }

    // The pacer's thread ends, and the store gives back what no call holds.
    void shutDown() {
        pacer_.stop();
        std::lock_guard guard(pageCallLock());
        store_.release();
    }

    bool nextDeliveryAfterPause() {
        std::lock_guard guard(pageCallLock());
        return ticket_ != 0 && (pausing_ || ticket_ == askedAfterPause_);
    }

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

    void setClock(DeliveryClock clock) {
        std::lock_guard guard(pageCallLock());
        clock_ = clock ? clock : steadyNanoseconds;
        newRun();
    }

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
    void endDelivery() noexcept {
        std::lock_guard guard(pageCallLock());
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

    void open(NPP instance) {
        std::lock_guard guard(pageCallLock());
        if (!isOpen(instance)) openInstances_.push_back(instance);
    }

    // Withdraws the instance's calls, and the ticket if it was asked for this instance. Called
    // on the main thread, where the calls' anchors may end.
    void close(NPP npp) {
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
                std::lock_guard guard(pageCallLock());
                calls.store_.sweep();
            }
        } free{*this, withdrawn};
        std::lock_guard guard(pageCallLock());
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

  private:
    // The holder's anchor for a call of `bytes` that may be entered; null when it must be
    // dropped: its instance is not open, it does not fit, or the holder has no object. Taken
    // under the lock, so a copy of the anchor never ends on a posting thread: the holder's
    // own lives until the lock is free.
    const ObjectAnchor* admit(const CNPObject& holder, std::size_t bytes) {
        if (!isOpen(holder.instance()) || full(bytes)) return nullptr;
        return holder.anchorUnderLock();
    }

    // Links an admitted call into the queue. The last call pending before it, of the same
    // anchor, keeps the run's copy alive.
    void enter(PendingPageCall* call, const CNPObject& holder, const ObjectAnchor* target,
               std::size_t bytes) noexcept {
        call->instance = holder.instance();
        call->target = target;
        if (queue_.empty() || queue_.tail->target != target) call->owned = holder.anchor();
        queue_.pushBack(call);
        pendingAsyncCalls.enter(bytes);
        // While a delivery is under way, its end asks for the next one.
        if (ticket_ == 0 && deliveries_ == 0) schedule(call->instance);
    }

    // Whether eventBufferDepth calls are pending, or a call of `bytes` would take the pending
    // calls' bytes beyond kMaxPendingCallBytes. What has gone, as last read, is what has gone
    // or less: a post that fits with it fits for sure, and only one that does not reads it
    // afresh. Under the lock.
    bool full(uint64_t bytes) {
        if (fits(bytes)) return false;
        goneSeen_ = pendingAsyncCalls.gone();
        goneBytesSeen_ = pendingAsyncCalls.goneBytes();
        return !fits(bytes);
    }
    bool fits(uint64_t bytes) const {
        const int64_t depth = eventBufferDepth.load();
        const uint64_t pending = pendingAsyncCalls.entered() - goneSeen_;
        const uint64_t pendingBytes = pendingAsyncCalls.enteredBytes() - goneBytesSeen_;
        return static_cast<int64_t>(pending) < depth &&
               pendingBytes + bytes <= kMaxPendingCallBytes;
    }

    static uint64_t steadyNanoseconds() {
        using namespace std::chrono;
        return static_cast<uint64_t>(
            duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
    }

    void newRun() {
        runHeld_ = 0;
        runCalls_ = 0;
    }

    // Takes every pending call into the batch (under the lock): the delivery makes at most
    // kMaxCallsPerDelivery of them and endDelivery puts the rest back in front. Cutting the
    // batch here instead would walk a thousand calls that no thread has touched since they
    // were posted, one cache miss after the other, under the lock.
    void start(uint64_t now) {
        ticket_ = 0;  // calls posted from now on wait for the next delivery
        ++deliveries_;
        deliveryStart_ = now;
        lastReading_ = now;
        eventsPerEntry_ = 1;
        batch_.append(queue_);
    }

    // Whether the run of deliveries has held the main thread for its time, so that the next
    // one waits until the page's own timers and input have run. Only the deliveries' own time
    // counts: while the main thread waits for posts, the run holds nothing up.
    bool pageIsOwedItsTurn() const {
        return runHeld_ >= kDeliveryBudgetNanoseconds && runCalls_ >= kCallsBeforePause;
    }

    // Asks for a delivery for `instance`, which is open, once the pause is over: until then
    // nothing is asked of the browser (posts included: the ticket is out), so the main
    // thread is free for the page. Without a pacer the delivery is asked for at once.
    void askAfterPause(NPP instance) {
        if (++lastTicket_ == 0) ++lastTicket_;
        ticket_ = lastTicket_;
        ticketInstance_ = instance;
        pausing_ = pacer_.askAfter(kDeliveryPauseNanoseconds, ticket_);
        if (!pausing_) schedule(instance);
    }

    bool isOpen(NPP instance) const {
        return std::find(openInstances_.begin(), openInstances_.end(), instance) !=
               openInstances_.end();
    }

    void scheduleOldest() {
        if (!queue_.empty()) schedule(queue_.head->instance);
    }

    // Asks the browser for a delivery for `instance`, which is open. Under the lock, so that
    // the instance cannot be closed in between; the lock is recursive because a browser may
    // run the call at once.
    void schedule(NPP instance) {
        if (++lastTicket_ == 0) ++lastTicket_;  // 0 is never a ticket
        ticket_ = lastTicket_;
        ticketInstance_ = instance;
        browser().pluginthreadasynccall(instance, deliverPageCall,
                                        reinterpret_cast<void*>(ticket_));
    }

    // What the posting threads use, under the lock.
    std::vector<NPP> openInstances_;  // a page has few; looked through on every post
    CallList queue_;                  // pending calls of every open instance, in posting order
    Ticket lastTicket_ = 0;
    Ticket ticket_ = 0;  // the delivery asked of the browser, if any
    NPP ticketInstance_ = nullptr;
    bool pausing_ = false;  // the ticket is the pacer's until the pause is over
    Ticket askedAfterPause_ = 0;
    int deliveries_ = 0;          // begun and not yet ended
    uint64_t goneSeen_ = 0;       // pendingAsyncCalls.gone() when last read
    uint64_t goneBytesSeen_ = 0;  // pendingAsyncCalls.goneBytes() then
    // The main thread's alone, apart from the rest: delivering a call writes here, and a
    // cache line shared with the queue's end would pass between the threads for every call.
    alignas(64) CallList batch_;
    CallStore store_;  // under the lock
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

// Never destroyed: pending calls must not end after the browser has gone at process exit.
PendingCalls& pendingCalls() {
    static PendingCalls* calls = new PendingCalls;
    return *calls;
}

void pauseEnded(Ticket ticket) {
    pendingCalls().pauseEnded(ticket);
}

// ---- Relays ----
//
// Engines of the WebKit family turn a by-name call's identifier back into a script name on
// every call, which costs an event as much as the rest of its delivery. A relay is a page
// function, made once per callback object and function by the engine's own evaluation, that
// makes the same by-name call from inside the page, where the engine looks the name up at
// script speed: the function is still looked up on every call, called with the callback object
// as `this` and with the same arguments. A browser that evaluates nothing, or a page whose
// policy forbids it, leaves the channel calling by name.

static_assert(kAsyncFunctionNames.size() <= ObjectAnchor::kRelaySlots);
// A missing function is passed over quietly, as a by-name call of one fails quietly (the name
// is read twice for it: to see that it is a function, then to call it); calling it as the
// object's method keeps `this`, and no function of the page's own (call, apply) is used, so
// that a page that replaced those changes nothing.
//
// The events' relay makes every event of an entry, three arguments each, as calls of their
// own: one that fails leaves the others made, and the entry fails as the first failure did.
// Called without arguments it makes no more, ever: the instance ended inside the entry.
constexpr std::array<std::string_view, kAsyncFunctionNames.size()> kRelaySources = {
    "(function (o) { var ended = false; return function () {"
    " if (arguments.length === 0) { ended = true; return; }"
    " var failed = false, failure;"
    " for (var i = 0; i + 2 < arguments.length && !ended; i += 3) {"
    " try { if (typeof o.externalEvent === \"function\")"
    " o.externalEvent(arguments[i], arguments[i + 1], arguments[i + 2]); }"
    " catch (e) { if (!failed) { failed = true; failure = e; } } }"
    " if (failed) throw failure; }; })",
    "(function (o) { return function (a) {"
    " if (typeof o.setStatusLine === \"function\") o.setStatusLine(a); }; })",
    "(function (o) { return function () {"
    " if (typeof o.resetStatusLine === \"function\") o.resetStatusLine(); }; })",
};

// The relay's function, or null when the page cannot make one (it is asked only once).
// Nothing leaves here: without memory for the window's holder there is no relay.
NPObject* makeRelay(NPP instance, NPObject* target, AsyncPageFunction function) noexcept try {
    if (!browser().evaluate) return nullptr;
    CWindowObject window(instance);
    if (!window.holdsObject()) return nullptr;
    const std::string_view source = kRelaySources[static_cast<std::size_t>(function)];
    NPString script{source.data(), static_cast<uint32_t>(source.size())};
    ScriptValue maker;
    if (!browser().evaluate(instance, window.object(), &script, &maker.get()) ||
        maker.get().type != NPVariantType_Object) {
        return nullptr;
    }
    NPVariant argument = voidValue();
    argument.type = NPVariantType_Object;
    argument.value.objectValue = target;
    ScriptValue relay;
    if (!browser().invokeDefault(instance, maker.get().value.objectValue, &argument, 1,
                                 &relay.get()) ||
        relay.get().type != NPVariantType_Object) {
        return nullptr;
    }
    return browser().retainobject(relay.get().value.objectValue);
} catch (...) {
    return nullptr;
}

NPObject* relayFor(const PendingPageCall& call) {
    ObjectAnchor::Relay& relay = call.target->relay(static_cast<std::size_t>(call.function));
    // A relay made after its anchor gave its references back would never be given back.
    if (!relay.tried && !call.target->givenBack()) {
        relay.tried = true;
        relay.function = makeRelay(call.instance, call.target->object(), call.function);
    }
    return relay.function;
}

// Identifiers of the asynchronous functions, looked up on the main thread at first delivery.
NPIdentifier asyncFunctionIdentifier(AsyncPageFunction function) {
    static std::array<NPIdentifier, kAsyncFunctionNames.size()> identifiers{};
    const auto index = static_cast<std::size_t>(function);
    if (!identifiers[index]) {
        identifiers[index] = browser().getstringidentifier(kAsyncFunctionNames[index]);
    }
    return identifiers[index];
}

// One entry into the page: the `count` calls of `entry`, all of one holder (several only for
// events through their relay), with the records' own bytes as their string arguments.
void deliver(const std::array<CallPtr, kMaxEventsPerEntry>& entry, std::size_t count,
             NPObject* relay) {
    std::array<NPVariant, kMaxEventsPerEntry * kMaxAsyncArguments> args;
    uint32_t arguments = 0;
    for (std::size_t k = 0; k < count; ++k) {
        PendingPageCall& call = *entry[k];
        const char* text = call.text();
        for (uint8_t i = 0; i < call.count; ++i) {
            args[arguments].type = NPVariantType_String;
            args[arguments].value.stringValue = {text, call.lengths[i]};
            text += call.lengths[i];
            ++arguments;
        }
    }
    const PendingPageCall& first = *entry[0];
    ScriptValue answer;
    if (relay) {
        browser().invokeDefault(first.instance, relay, args.data(), arguments, &answer.get());
    } else {
        browser().invoke(first.instance, first.target->object(),
                         asyncFunctionIdentifier(first.function), args.data(), arguments,
                         &answer.get());
    }
}

}  // namespace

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
    std::lock_guard guard(pageCallLock());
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

namespace {

// The batch of a delivery that has begun. Whatever happens, the delivery ends: calls left
// wait for the next one.
void deliverBatch(PendingCalls& calls) {
    struct End {
        PendingCalls& calls;
        ~End() { calls.endDelivery(); }
    } end{calls};
    std::array<CallPtr, kMaxEventsPerEntry> entry;
    for (std::size_t delivered = 0; delivered < kMaxCallsPerDelivery;) {
        entry[0] = calls.next();
        if (!entry[0]) break;
        const PendingPageCall& first = *entry[0];
        NPObject* relay = relayFor(first);
        std::size_t count = 1;
        if (relay && first.function == AsyncPageFunction::ExternalEvent) {
            const std::size_t most =
                std::min(calls.eventsPerEntry(), kMaxCallsPerDelivery - delivered);
            while (count < most && calls.nextJoins(first)) entry[count++] = calls.next();
        }
        {
            // Whatever the page does, the entry's calls then hand their anchor on and end.
            struct Leave {
                PendingCalls& calls;
                std::array<CallPtr, kMaxEventsPerEntry>& entry;
                std::size_t count;
                ~Leave() {
                    calls.leavePage();
                    calls.handOver(entry, count);
                }
            } leave{calls, entry, count};
            if (count > 1) calls.enterPage(first.instance, relay);
            deliver(entry, count, relay);
        }
        delivered += count;
        if (calls.deliveryTimeUsed()) break;
    }
}

}  // namespace

void setDeliveryClock(DeliveryClock clock) {
    pendingCalls().setClock(clock);
}

void NP_CALLBACK deliverPageCall(void* ticket) {
    // Nothing may leave here into the browser; beyond the lock nothing can fail, and then
    // there is nothing left to do.
    try {
        PendingCalls& calls = pendingCalls();
        if (calls.beginDelivery(reinterpret_cast<Ticket>(ticket))) deliverBatch(calls);
    } catch (...) {
    }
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
