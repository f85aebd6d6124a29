// Delivery: on the browser's main thread, the calls a delivery took from the queue reach the
// page, oldest first, each with its own instance; events of one holder that follow each other
// share one entry into the page through its relay.
#include <algorithm>
#include <array>
#include <cstddef>

#include "site/page_call_queue.h"
#include "site/page_relays.h"
#include "site/pending_page_call.h"

#include "script/browser.h"
#include "script/script_values.h"

namespace tolvex {

namespace {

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

void NP_CALLBACK deliverPageCall(void* ticket) {
    // Nothing may leave here into the browser; beyond the lock nothing can fail, and then
    // there is nothing left to do.
    try {
        PendingCalls& calls = pendingCalls();
        if (calls.beginDelivery(reinterpret_cast<Ticket>(ticket))) deliverBatch(calls);
    } catch (...) {
    }
}

}  // namespace tolvex
