#include "bridge/page_values.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "native/value_conversion.h"
#include "script/browser.h"

namespace tolvex::bridge {

namespace {

void* NP_CALLBACK memAllocate(uint32_t size) {
    return std::malloc(size == 0 ? 1 : size);
}
void NP_CALLBACK memFree(void* block) {
    std::free(block);
}

json::Value tagged(const char* tag) {
    json::Object object;
    object.emplace("$", json::Value(tag));
    return json::Value(std::move(object));
}

const char* tagOf(const json::Value& value) {
    const json::Value* tag = value.find("$");
    return tag && tag->isString() ? tag->asString().c_str() : nullptr;
}

json::Value pageNumber(double n) {
    if (std::isnan(n)) return tagged("NaN");
    if (std::isinf(n)) return tagged(n > 0 ? "Infinity" : "-Infinity");
    if (n == 0 && std::signbit(n)) return tagged("-0");
    return json::Value(n);
}

}  // namespace

json::Value undefinedValue() {
    return tagged("undefined");
}

bool isUndefined(const json::Value& value) {
    const char* tag = tagOf(value);
    return tag && std::string_view(tag) == "undefined";
}

void installBrowserMemory() {
    static NPNetscapeFuncs table{};
    table.size = sizeof table;
    table.memalloc = memAllocate;
    table.memfree = memFree;
    browserFuncs = &table;
}

void pageToNative(const json::Value& value, NativeValue& record) {
    NPVariant variant{};
    variant.type = NPVariantType_Void;
    if (value.isNull()) {
        variant.type = NPVariantType_Null;
    } else if (value.isBool()) {
        variant.type = NPVariantType_Bool;
        variant.value.boolValue = value.asBool();
    } else if (value.isNumber()) {
        const double n = value.asNumber();
        // As a browser hands a page's number to a plug-in: an integer that fits as one.
        if (n == std::floor(n) && n >= std::numeric_limits<int32_t>::min() &&
            n <= std::numeric_limits<int32_t>::max()) {
            variant.type = NPVariantType_Int32;
            variant.value.intValue = static_cast<int32_t>(n);
        } else {
            variant.type = NPVariantType_Double;
            variant.value.doubleValue = n;
        }
    } else if (value.isString()) {
        const std::string& text = value.asString();
        variant.type = NPVariantType_String;
        variant.value.stringValue.UTF8Characters = text.data();
        variant.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    } else if (const char* tag = tagOf(value)) {
        const std::string_view name(tag);
        double n = 0;
        bool number = true;
        if (name == "NaN") {
            n = std::numeric_limits<double>::quiet_NaN();
        } else if (name == "Infinity") {
            n = std::numeric_limits<double>::infinity();
        } else if (name == "-Infinity") {
            n = -std::numeric_limits<double>::infinity();
        } else if (name == "-0") {
            n = -0.0;
        } else {
            number = false;
        }
        if (number) {
            variant.type = NPVariantType_Double;
            variant.value.doubleValue = n;
        }
    }
    scriptToNative(variant, record);
}

json::Value nativeToPage(const NativeValue& record) {
    NPVariant variant{};
    if (!nativeToScript(record, variant)) return undefinedValue();
    switch (variant.type) {
        case NPVariantType_Null:
            return json::Value();
        case NPVariantType_Bool:
            return json::Value(variant.value.boolValue);
        case NPVariantType_Int32:
            return json::Value(static_cast<double>(variant.value.intValue));
        case NPVariantType_Double:
            return pageNumber(variant.value.doubleValue);
        case NPVariantType_String: {
            const NPString& s = variant.value.stringValue;
            json::Value text(std::string(s.UTF8Characters, s.UTF8Length));
            browser().memfree(const_cast<char*>(s.UTF8Characters));
            return text;
        }
        default:
            return undefinedValue();
    }
}

}  // namespace tolvex::bridge
