// Calls on objects, shared by the NPN_* entries and the page's own calls: each value they
// carry is checked as a browser would read it (a boolean of 0 or 1, a string with its bytes,
// a live object, a known identifier) before the call reaches the object's class, and the
// browser's values are written as real browsers write them.
#include <cstring>

#include "browser/browser_core.h"
#include "browser/identifiers.h"

namespace tolvex::testbrowser::detail {

// ---- Script values ----

std::optional<Value> Core::read(const NPVariant& variant, const char* slot) {
    // The switch has no default: each listed type returns by itself, so only a type value outside
    // the enumeration reaches the violation after it. Every nullopt leaves a violation behind,
    // recorded here or by live().
    switch (variant.type) {
        case NPVariantType_Bool: {
            // A browser reads the byte as a C++ bool: any other byte than 0 or 1 is an invalid
            // value in a JavaScript engine, which crashes on it.
            unsigned char byte = 0;
            // The byte is copied out instead of loaded as a bool, because loading a bool whose
            // byte is, say, 2 is undefined behaviour and the compiler could then drop the range
            // check below.
            std::memcpy(&byte, &variant.value.boolValue, 1);
            if (byte > 1) {
                violation(slot, "passes a boolean whose byte is " + std::to_string(byte) +
                                    " (a browser takes only 0 or 1)");
                return std::nullopt;
            }
            return Value::fromVariant(variant);
        }
        case NPVariantType_Void:
        case NPVariantType_Null:
        case NPVariantType_Int32:
        case NPVariantType_Double:
            return Value::fromVariant(variant);
        case NPVariantType_String:
            // A null pointer is accepted with length 0, as an empty string; with length 5 it is
            // reported as "a string of 5 bytes without characters".
            if (variant.value.stringValue.UTF8Length > 0 &&
                !variant.value.stringValue.UTF8Characters) {
                violation(slot, "passes a string of " +
                                    bytes(variant.value.stringValue.UTF8Length) +
                                    " without characters");
                return std::nullopt;
            }
            return Value::fromVariant(variant);
        case NPVariantType_Object:
            // live() records the violation for a null, unknown or ended object itself, so none is
            // added here.
            if (!live(variant.value.objectValue, slot)) return std::nullopt;
            return Value(variant.value.objectValue);
    }
    violation(slot,
              "passes a variant of unknown type " + std::to_string(static_cast<int>(variant.type)));
    return std::nullopt;
}

// Goes on after a malformed argument, so each bad one gets its own violation, and puts an empty
// Value in its place to keep positions aligned. Three arguments with a bad second one give three
// values and the answer false. A null array is fine when count is 0.
bool Core::readAll(const NPVariant* args, uint32_t count, const char* slot,
                   std::vector<Value>& values) {
    values.clear();
    if (count > 0 && !args) {
        violation(slot, "passes " + std::to_string(count) + " arguments without an array");
        return false;
    }
    bool wellFormed = true;
    for (uint32_t i = 0; i < count; ++i) {
        // The read stands in its own statement, ahead of the && below; inside that expression it
        // would be skipped once wellFormed is false.
        std::optional<Value> value = read(args[i], slot);
        wellFormed = wellFormed && value.has_value();
        values.push_back(value.value_or(Value()));
    }
    return wellFormed;
}

// Overwrites the variant without releasing what it held, so a caller must release an earlier value
// first.
void Core::write(const Value& value, NPVariant& out) {
    // Void comes first and the real type is set only once its value is secured: when a string's
    // block can't be allocated or an object can't be retained, the receiver still gets a variant
    // it can release.
    out.type = NPVariantType_Void;
    switch (value.type()) {
        case Value::Type::Void:
            break;
        case Value::Type::Null:
            out.type = NPVariantType_Null;
            break;
        case Value::Type::Bool:
            out.type = NPVariantType_Bool;
            out.value.boolValue = value.boolean();
            break;
        case Value::Type::Int32:
            out.type = NPVariantType_Int32;
            out.value.intValue = value.int32();
            break;
        case Value::Type::Double:
            out.type = NPVariantType_Double;
            out.value.doubleValue = value.number();
            break;
        case Value::Type::String: {
            // As real browsers do: a block of the length and a terminating zero, also for an
            // empty string, so a receiver that gives back only non-empty strings leaks.
            const std::string& text = value.string();
            // Uses allocate, not pluginAllocate, so an armed fault plan neither refuses nor counts
            // this block. "abc" takes a block of 4 bytes and reports a length of 3.
            auto* characters = static_cast<char*>(allocate(text.size() + 1));
            if (!characters) return;
            std::memcpy(characters, text.data(), text.size());
            characters[text.size()] = '\0';
            out.type = NPVariantType_String;
            out.value.stringValue.UTF8Characters = characters;
            out.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
            break;
        }
        case Value::Type::Object:
            // The new reference belongs to the receiver. A null object or one that has ended fails
            // to be retained and is written as Void.
            if (retain(value.object(), "passing an object")) {
                out.type = NPVariantType_Object;
                out.value.objectValue = value.object();
            }
            break;
    }
}

void Core::releaseVariant(NPVariant& variant, const char* slot) {
    switch (variant.type) {
        case NPVariantType_String: {
            const NPUTF8* characters = variant.value.stringValue.UTF8Characters;
            if (characters) free(const_cast<NPUTF8*>(characters), slot);
            break;
        }
        case NPVariantType_Object:
            // This is the browser's own counting: the books of references the plug-in holds on
            // page objects are not touched here, unlike in pluginRelease.
            release(variant.value.objectValue, slot);
            break;
        case NPVariantType_Void:
        case NPVariantType_Null:
        case NPVariantType_Bool:
        case NPVariantType_Int32:
        case NPVariantType_Double:
            break;
        default:
            violation(slot, "releases a variant of unknown type " +
                                std::to_string(static_cast<int>(variant.type)));
            break;
    }
    // Whatever the type was, the variant ends as Void, so releasing it again does nothing instead
    // of freeing its string or dropping its object twice.
    variant.type = NPVariantType_Void;
}

bool Core::validIdentifier(NPIdentifier identifier, const char* slot) {
    if (findIdentifier(identifier)) return true;
    violation(slot, "uses a value that is no identifier");
    return false;
}

// ---- Dispatch ----

namespace {

// Void is written before the class is called, so a function that refuses or leaves the result
// alone still hands back a variant that holds nothing. An earlier value in the slot is
// overwritten, not released.
bool voidResult(Core& core, NPVariant* result, const char* slot) {
    if (!result) {
        core.violation(slot, "gives no result slot");
        return false;
    }
    result->type = NPVariantType_Void;
    return true;
}

}  // namespace

// The checks stop at the first kind that fails, and the result slot comes last: when the object,
// name or arguments are bad, the result is left as the caller passed it. The values read serve
// only the check; the class receives the original variants.
bool Core::invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                  NPVariant* result, const char* slot) {
    ObjectRecord* record = live(object, slot);
    std::vector<Value> values;
    if (!record || !validIdentifier(name, slot) || !readAll(args, count, slot, values) ||
        !voidResult(*this, result, slot)) {
        return false;
    }
    // The class comes from the books, not from the object's header, so a header the plug-in has
    // overwritten can't redirect the call.
    NPClass* npClass = record->npClass;
    // Names the instance the call is made for until this function returns; a call made from inside
    // it stacks its own entry on top. For a page object the instance is null.
    CallingFor calling(*this, record->instance);
    // A class without this entry answers false, which is a plain refusal and no violation.
    return npClass->invoke && npClass->invoke(object, name, args, count, result);
}

bool Core::invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result,
                         const char* slot) {
    ObjectRecord* record = live(object, slot);
    std::vector<Value> values;
    if (!record || !readAll(args, count, slot, values) || !voidResult(*this, result, slot)) {
        return false;
    }
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->invokeDefault && npClass->invokeDefault(object, args, count, result);
}

bool Core::construct(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result,
                     const char* slot) {
    ObjectRecord* record = live(object, slot);
    std::vector<Value> values;
    if (!record || !readAll(args, count, slot, values) || !voidResult(*this, result, slot)) {
        return false;
    }
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    // The version is tested before the field is read, because the structure of an older class may
    // end before construct.
    return npClass->structVersion >= NP_CLASS_STRUCT_VERSION_CTOR && npClass->construct &&
           npClass->construct(object, args, count, result);
}

bool Core::hasMethod(NPObject* object, NPIdentifier name, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->hasMethod && npClass->hasMethod(object, name);
}

bool Core::hasProperty(NPObject* object, NPIdentifier name, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->hasProperty && npClass->hasProperty(object, name);
}

// On success the value in the result is the caller's to release.
bool Core::getProperty(NPObject* object, NPIdentifier name, NPVariant* result, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot) || !voidResult(*this, result, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->getProperty && npClass->getProperty(object, name, result);
}

bool Core::setProperty(NPObject* object, NPIdentifier name, const NPVariant* value,
                       const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    if (!value) {
        violation(slot, "gives no value");
        return false;
    }
    // Read only for its check; the class gets the caller's own variant.
    if (!read(*value, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->setProperty && npClass->setProperty(object, name, value);
}

bool Core::removeProperty(NPObject* object, NPIdentifier name, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->removeProperty && npClass->removeProperty(object, name);
}

// Once both places are given, they are set to null and 0 before the class is asked, so a class
// that can't enumerate leaves an empty list and not stale values.
bool Core::enumerate(NPObject* object, NPIdentifier** names, uint32_t* count, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record) return false;
    if (!names || !count) {
        violation(slot, "gives no place for the list");
        return false;
    }
    *names = nullptr;
    *count = 0;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->structVersion >= NP_CLASS_STRUCT_VERSION_ENUM && npClass->enumerate &&
           npClass->enumerate(object, names, count);
}

// Recorded even when a check fails: an ended object or a missing message adds a violation, and the
// exception is still kept, with an empty text if there was no message. A null object is accepted
// without a violation.
void Core::setException(NPObject* object, const NPUTF8* message) {
    if (object) live(object, "setexception");
    if (!message) violation("setexception", "gives no message");
    exceptions.push_back(RecordedException{object, describe(object), message ? message : ""});
}

}  // namespace tolvex::testbrowser::detail
