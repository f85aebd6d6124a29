#include "script/script_values.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "script/browser.h"
#include "script/exceptions.h"
#include "script/strings.h"

namespace tolvex {

NPVariant makeStringValue(const char16_t* text) {
    int32_t units = 0;
    if (text) {
        while (text[units] != u'\0') ++units;
    }
    NPVariant value = voidValue();
    wideToUtf8Value(text, units, value);
    return value;
}

std::u16string valueToWide(const NPVariant& value) {
    if (value.type != NPVariantType_String) throw conversion_error();
    std::u16string text;
    utf8ToWide(value.value.stringValue.UTF8Characters,
               static_cast<int32_t>(value.value.stringValue.UTF8Length), text);
    return text;
}

void releaseValue(NPVariant& value) {
    if (value.type == NPVariantType_String) {
        // Browsers hand out a buffer for every string, the empty one included; the plug-in's
        // own empty strings have none.
        if (const NPUTF8* characters = value.value.stringValue.UTF8Characters) {
            browser().memfree(const_cast<NPUTF8*>(characters));
        }
    } else if (value.type == NPVariantType_Object) {
        browser().releaseobject(value.value.objectValue);
    }
    value = voidValue();
}

void copyValue(NPVariant& destination, const NPVariant& source) {
    // A slot copied onto itself already holds its copy; releasing it first would free what is
    // about to be read.
    if (&destination == &source) return;
    releaseValue(destination);
    switch (source.type) {
        // A boolean goes to the browser as 0 or 1 whatever byte the source held (a browser's
        // engine takes any other byte for an invalid value); a double goes as its bits, since
        // one read as a number on the x87 unit turns a signalling NaN into a quiet one.
        case NPVariantType_Bool: {
            unsigned char byte = 0;
            std::memcpy(&byte, &source.value.boolValue, 1);
            destination.value.boolValue = byte != 0;
            break;
        }
        case NPVariantType_Int32:
            destination.value.intValue = source.value.intValue;
            break;
        case NPVariantType_Double:
            std::memcpy(&destination.value.doubleValue, &source.value.doubleValue, sizeof(double));
            break;
        case NPVariantType_String: {
            const uint32_t length = source.value.stringValue.UTF8Length;
            char* buffer = nullptr;
            if (length != 0) {
                buffer = static_cast<char*>(browser().memalloc(length));
                if (!buffer) throw std::bad_alloc();
                std::memcpy(buffer, source.value.stringValue.UTF8Characters, length);
            }
            destination.value.stringValue = {buffer, length};
            break;
        }
        case NPVariantType_Object:
            destination.value.objectValue = source.value.objectValue;
            browser().retainobject(source.value.objectValue);
            break;
        default:
            break;
    }
    destination.type = source.type;
}

void detail::raiseInvalidArgument() {
    throw invalid_args();
}

namespace {

// Truncation toward zero; a double with no 32-bit counterpart (NaN, out of range) gives the
// processor's "integer indefinite" value, as the x86 conversion instruction does, instead of
// undefined behaviour.
int32_t truncateToInt32(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

OptionalString getStringArgument(const NPVariant* args, uint32_t count, int32_t index) {
    OptionalString result;
    if (const NPString* bytes = getUtf8StringArgument(args, count, index)) {
        result.present = true;
        utf8ToWide(bytes->UTF8Characters, static_cast<int32_t>(bytes->UTF8Length), result.value);
    }
    return result;
}

ScriptArray::ScriptArray(NPP instance, NPObject* object) : instance_(instance), object_(object) {
    browser().retainobject(object_);
}

void ScriptArray::release() const {
    browser().releaseobject(object_);
}

NPIdentifier detail::askElementIdentifier(int32_t index) {
    const NPIdentifier identifier = browser().getintidentifier(index);
    if (index >= 0 && static_cast<std::size_t>(index) < elementIdentifiers.size()) {
        elementIdentifiers[static_cast<std::size_t>(index)] = identifier;
    }
    return identifier;
}

int32_t ScriptArray::length() const {
    // Identifiers live as long as the process: asked of the browser once.
    static NPIdentifier lengthName = nullptr;
    if (!lengthName) lengthName = browser().getstringidentifier("length");
    ScriptValue length;
    // A failed read leaves the value void, which is refused below.
    browser().getproperty(instance_, object_, lengthName, &length.get());
    switch (length.get().type) {
        case NPVariantType_Int32:
            return length.get().value.intValue;
        case NPVariantType_Double:
            return truncateToInt32(length.get().value.doubleValue);
        default:
            throw conversion_error();
    }
}

}  // namespace tolvex
