#include "site/page_relays.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "plugin/anchor_slot.h"
#include "plugin/holders.h"
#include "script/browser.h"
#include "script/script_values.h"

namespace tolvex {

// Engines of the WebKit family turn a by-name call's identifier back into a script name on
// every call, which costs an event as much as the rest of its delivery. A relay is a page
// function, made once per callback object and function by the engine's own evaluation, that
// makes the same by-name call from inside the page, where the engine looks the name up at
// script speed: the function is still looked up on every call, called with the callback object
// as `this` and with the same arguments. A browser that evaluates nothing, or a page whose
// policy forbids it, leaves the channel calling by name.

namespace {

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

}  // namespace

NPObject* relayFor(const PendingPageCall& call) {
    ObjectAnchor::Relay& relay = call.target->relay(static_cast<std::size_t>(call.function));
    // A relay made after its anchor gave its references back would never be given back.
    if (!relay.tried && !call.target->givenBack()) {
        relay.tried = true;
        relay.function = makeRelay(call.instance, call.target->object(), call.function);
    }
    return relay.function;
}

}  // namespace tolvex
