#include "site/page_requests.h"

#include <array>
#include <cstddef>

#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "script/strings.h"
#include "site/page_call_queue.h"

namespace tolvex {

namespace {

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

}  // namespace tolvex
