#include "site/callback_channel.h"

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "plugin/anchor_slot.h"

#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "script/strings.h"

namespace tolvex {

std::atomic<int32_t> pendingAsyncCalls{0};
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
// pending call carries only plain data: the function, its arguments as one wide text, and a
// copy of the holder's ObjectAnchor, which keeps the page callback object alive without a
// browser reference of its own. Identifiers, script strings and the reference's end all happen
// in deliverPageCall on the main thread.
//
// Calls reach the page in the order in which they were posted, across every instance: each
// call is numbered as it is entered, each open instance keeps its calls in that order, and a
// delivery always takes the lowest-numbered call of all instances next, invoking it with its
// own instance. The browser is asked for one asynchronous call at a time (a ticket): a
// delivery takes at most kMaxCallsPerDelivery of the calls pending when it began and, when
// calls remain, asks for the next ticket. An event storm thus costs the browser one queued
// call per batch, not thousands, and never holds its main thread for long.
//
// A ticket is asked for the instance of a pending call, which is open. At NPP_Destroy the
// instance's calls are withdrawn and freed; if the ticket asked for was the instance's, it is
// withdrawn too and a new one is asked for the instance of the oldest call still pending, so
// no call of an open instance is ever left without a delivery. A browser that runs a
// withdrawn ticket afterwards finds nothing and touches nothing.
//
// All of it is guarded by pageCallLock, the lock of the holders' anchors, so that a posting
// thread takes a holder's anchor and enters its call in one step.

namespace {

constexpr std::size_t kMaxAsyncArguments = 3;
constexpr std::array<const char*, 3> kAsyncFunctionNames = {"externalEvent", "setStatusLine",
                                                            "resetStatusLine"};

struct PendingPageCall {
    NPP instance = nullptr;
    uint64_t number = 0;  // its place in the posting order of all instances
    std::shared_ptr<const ObjectAnchor> target;
    AsyncPageFunction function = AsyncPageFunction::ExternalEvent;
    uint8_t count = 0;
    std::array<uint32_t, kMaxAsyncArguments> lengths{};
    std::u16string text;  // the arguments, one after the other
};

class PendingCalls {
  public:
    using Ticket = uintptr_t;

    // Enters the call, unless it must be dropped, and asks for a delivery if none is asked
    // for. Either the call is entered with a delivery on its way, or nothing has changed: the
    // one step that may fail (out of memory) comes before any other.
    void post(PendingPageCall&& call, const CNPObject& holder) {
        std::lock_guard guard(pageCallLock());
        auto found = instances_.find(call.instance);
        if (found == instances_.end()) return;
        if (pendingAsyncCalls.load() >= eventBufferDepth.load()) return;
        std::deque<PendingPageCall>& calls = found->second;
        call.number = lastNumber_ + 1;
        calls.push_back(std::move(call));
        // Taken under the lock and only once the call is sure to be kept, so a copy of the
        // anchor never ends on this thread: the holder's own lives until the lock is free.
        calls.back().target = holder.anchor();
        if (!calls.back().target) {
            calls.pop_back();
            return;
        }
        ++lastNumber_;
        pendingAsyncCalls.fetch_add(1);
        if (ticket_ == 0) schedule(found->first);
    }

    // Begins the delivery of a ticket: nothing for one that was withdrawn; otherwise the
    // number of the last call it may deliver, so that calls caused by the delivery wait for
    // the next one.
    std::optional<uint64_t> beginDelivery(Ticket ticket) {
        std::lock_guard guard(pageCallLock());
        if (ticket == 0 || ticket != ticket_) return std::nullopt;
        ticket_ = 0;  // calls posted from now on ask for the next delivery
        return lastNumber_;
    }

    // Takes the oldest pending call of all instances, if it was posted no later than `last`.
    // It no longer counts as pending.
    std::optional<PendingPageCall> next(uint64_t last) {
        std::lock_guard guard(pageCallLock());
        std::deque<PendingPageCall>* oldest = oldestCalls();
        if (!oldest || oldest->front().number > last) return std::nullopt;
        std::optional<PendingPageCall> call(std::move(oldest->front()));
        oldest->pop_front();
        pendingAsyncCalls.fetch_sub(1);
        return call;
    }

    // Ends a delivery: calls still pending get the next one.
    void endDelivery() {
        std::lock_guard guard(pageCallLock());
        if (ticket_ == 0) scheduleOldest();
    }

    void open(NPP instance) {
        std::lock_guard guard(pageCallLock());
        instances_.try_emplace(instance);
    }

    // Withdraws the instance's calls, and the ticket if it was asked for this instance. Called
    // on the main thread, where the calls' anchors may end.
    void close(NPP npp) {
        // Ends after the lock is free: ending an anchor gives a reference back to the browser,
        // and whatever that ends may post or close in turn.
        Instances::node_type withdrawn;
        std::lock_guard guard(pageCallLock());
        withdrawn = instances_.extract(npp);
        if (withdrawn.empty()) return;
        pendingAsyncCalls.fetch_sub(static_cast<int32_t>(withdrawn.mapped().size()));
        if (ticket_ != 0 && ticketInstance_ == npp) {
            ticket_ = 0;
            scheduleOldest();
        }
    }

  private:
    using Instances = std::unordered_map<NPP, std::deque<PendingPageCall>>;

    // The calls of the instance whose first pending call is the oldest of all; null when
    // nothing is pending.
    std::deque<PendingPageCall>* oldestCalls() {
        std::deque<PendingPageCall>* oldest = nullptr;
        for (auto& [instance, calls] : instances_) {
            if (calls.empty()) continue;
            if (!oldest || calls.front().number < oldest->front().number) oldest = &calls;
        }
        return oldest;
    }

    void scheduleOldest() {
        if (std::deque<PendingPageCall>* oldest = oldestCalls()) {
            schedule(oldest->front().instance);
        }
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

    Instances instances_;  // the open instances, each with its calls in posting order
    uint64_t lastNumber_ = 0;
    Ticket lastTicket_ = 0;
    Ticket ticket_ = 0;  // the delivery asked of the browser, if any
    NPP ticketInstance_ = nullptr;
};

// Never destroyed: pending calls must not end after the browser has gone at process exit.
PendingCalls& pendingCalls() {
    static PendingCalls* calls = new PendingCalls;
    return *calls;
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

void deliver(const PendingPageCall& call) {
    std::array<NPVariant, kMaxAsyncArguments> args;
    args.fill(voidValue());
    struct Release {
        std::array<NPVariant, kMaxAsyncArguments>& values;
        ~Release() {
            for (NPVariant& value : values) releaseValue(value);
        }
    } release{args};
    std::size_t offset = 0;
    for (uint8_t i = 0; i < call.count; ++i) {
        wideToUtf8Value(call.text.data() + offset, static_cast<int32_t>(call.lengths[i]), args[i]);
        offset += call.lengths[i];
    }
    ScriptValue answer;
    browser().invoke(call.instance, call.target->object(), asyncFunctionIdentifier(call.function),
                     args.data(), call.count, &answer.get());
}

}  // namespace

void postPageCall(const CNPObject& holder, AsyncPageFunction function,
                  std::initializer_list<const char16_t*> arguments) {
    PendingPageCall call;
    call.instance = holder.instance();
    call.function = function;
    for (const char16_t* argument : arguments) {
        if (call.count == kMaxAsyncArguments) break;
        const std::u16string_view text = argument ? std::u16string_view(argument) : u"";
        call.lengths[call.count++] = static_cast<uint32_t>(text.size());
        call.text.append(text);
    }
    pendingCalls().post(std::move(call), holder);
}

void NP_CALLBACK deliverPageCall(void* ticket) {
    // Nothing may leave here into the browser. A call that cannot be delivered (out of memory
    // while its arguments are built) is lost and the others still are delivered; beyond that
    // only the lock could fail, and then there is nothing left to do.
    try {
        PendingCalls& calls = pendingCalls();
        const std::optional<uint64_t> last =
            calls.beginDelivery(reinterpret_cast<PendingCalls::Ticket>(ticket));
        if (!last) return;
        for (std::size_t delivered = 0; delivered < kMaxCallsPerDelivery; ++delivered) {
            std::optional<PendingPageCall> call = calls.next(*last);
            if (!call) break;
            try {
                deliver(*call);
            } catch (...) {
                // This event is lost; the browser is not disturbed.
            }
        }
        calls.endDelivery();
    } catch (...) {
    }
}

void openPageCalls(NPP instance) {
    pendingCalls().open(instance);
}

void closePageCalls(NPP instance) {
    pendingCalls().close(instance);
}

}  // namespace tolvex
