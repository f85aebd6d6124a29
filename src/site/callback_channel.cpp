#include "site/callback_channel.h"

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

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
// Each instance keeps its pending calls in posting order. The browser is asked for one
// asynchronous call per batch: when a call arrives at an instance with nothing scheduled, a
// delivery is scheduled under a ticket number, and that delivery takes the calls pending then,
// one by one. An event storm thus costs the browser one queued call, not thousands. At
// NPP_Destroy the instance's calls and its ticket are withdrawn and freed, and a browser that
// runs a withdrawn ticket afterwards finds nothing and touches nothing.

namespace {

constexpr std::size_t kMaxAsyncArguments = 3;
constexpr std::array<const char*, 3> kAsyncFunctionNames = {"externalEvent", "setStatusLine",
                                                            "resetStatusLine"};

struct PendingPageCall {
    NPP instance = nullptr;
    std::shared_ptr<const ObjectAnchor> target;
    AsyncPageFunction function = AsyncPageFunction::ExternalEvent;
    uint8_t count = 0;
    std::array<uint32_t, kMaxAsyncArguments> lengths{};
    std::u16string text;  // the arguments, one after the other
};

class PendingCalls {
  public:
    using Ticket = uintptr_t;

    // Enters the call, unless it must be dropped, and schedules a delivery if none is.
    void post(PendingPageCall&& call, const CNPObject& holder) {
        std::lock_guard guard(lock_);
        auto found = instances_.find(call.instance);
        if (found == instances_.end()) return;
        if (pendingAsyncCalls.load() >= eventBufferDepth.load()) return;
        // Taken under the lock and only once the call is sure to be kept, so a copy of the
        // anchor never ends on this thread.
        call.target = holder.anchor();
        if (!call.target) return;
        InstanceCalls& instance = found->second;
        instance.calls.push_back(std::move(call));
        pendingAsyncCalls.fetch_add(1);
        if (instance.scheduled != 0) return;
        instance.scheduled = nextTicket();
        scheduled_.emplace(instance.scheduled, found->first);
        // Under the lock, so that the instance cannot be destroyed in between. The lock is
        // recursive: a browser that runs a call made on its main thread at once re-enters.
        browser().pluginthreadasynccall(found->first, deliverPageCall,
                                        reinterpret_cast<void*>(instance.scheduled));
    }

    struct Delivery {
        NPP instance = nullptr;
        std::deque<PendingPageCall> calls;  // none for a withdrawn ticket
    };

    // Takes the calls a ticket delivers: those of its instance pending now. They still count
    // as pending until each is delivered.
    Delivery beginDelivery(Ticket ticket) {
        std::lock_guard guard(lock_);
        auto found = scheduled_.find(ticket);
        if (found == scheduled_.end()) return {};
        InstanceCalls& instance = instances_.at(found->second);
        Delivery delivery{found->second, std::exchange(instance.calls, {})};
        scheduled_.erase(found);
        instance.scheduled = 0;  // calls posted from now on schedule the next delivery
        return delivery;
    }

    // How many instances were closed so far: a delivery that sees this change asks whether its
    // own instance is still open (the page may destroy it from within a call).
    uint64_t closes() const { return closes_.load(); }
    bool isOpen(NPP npp) {
        std::lock_guard guard(lock_);
        return instances_.contains(npp);
    }

    void open(NPP instance) {
        std::lock_guard guard(lock_);
        instances_.try_emplace(instance);
    }

    // Withdraws the instance's calls and its ticket. Called on the main thread, where the
    // calls' anchors may end.
    void close(NPP npp) {
        std::lock_guard guard(lock_);
        auto found = instances_.find(npp);
        if (found == instances_.end()) return;
        pendingAsyncCalls.fetch_sub(static_cast<int32_t>(found->second.calls.size()));
        if (found->second.scheduled != 0) scheduled_.erase(found->second.scheduled);
        instances_.erase(found);
        closes_.fetch_add(1);
    }

  private:
    struct InstanceCalls {
        std::deque<PendingPageCall> calls;  // in posting order
        Ticket scheduled = 0;               // the delivery asked of the browser, if any
    };

    Ticket nextTicket() {
        if (++lastTicket_ == 0) ++lastTicket_;  // 0 is never a ticket
        return lastTicket_;
    }

    std::recursive_mutex lock_;
    std::unordered_map<NPP, InstanceCalls> instances_;  // the open instances
    std::unordered_map<Ticket, NPP> scheduled_;
    Ticket lastTicket_ = 0;
    std::atomic<uint64_t> closes_{0};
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
    PendingCalls& calls = pendingCalls();
    // Only the calls pending now: those the page's functions cause wait for the next delivery.
    PendingCalls::Delivery delivery =
        calls.beginDelivery(reinterpret_cast<PendingCalls::Ticket>(ticket));
    uint64_t closesSeen = calls.closes();
    while (!delivery.calls.empty()) {
        if (calls.closes() != closesSeen) {
            closesSeen = calls.closes();
            if (!calls.isOpen(delivery.instance)) {
                // Destroyed from within a call: the rest is dropped, here on the main thread.
                pendingAsyncCalls.fetch_sub(static_cast<int32_t>(delivery.calls.size()));
                return;
            }
        }
        const PendingPageCall call = std::move(delivery.calls.front());
        delivery.calls.pop_front();
        pendingAsyncCalls.fetch_sub(1);
        try {
            deliver(call);
        } catch (...) {
            // Out of memory while building the arguments: the event is lost, the browser is
            // not disturbed.
        }
    }
}

void openPageCalls(NPP instance) {
    pendingCalls().open(instance);
}

void closePageCalls(NPP instance) {
    pendingCalls().close(instance);
}

}  // namespace tolvex
