// Script values as the plug-in owns them: a string owns its browser-allocated bytes, an object
// one counted reference. Every slot the plug-in owns starts void and is released before it is
// written again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "npapi/npapi.h"

namespace tolvex {

inline NPVariant voidValue() {
    NPVariant value{};
    value.type = NPVariantType_Void;
    return value;
}

// A script string of the zero-terminated text; none gives an empty string value.
NPVariant makeStringValue(const char16_t* text);
// The text of a string value; anything else raises conversion_error.
std::u16string valueToWide(const NPVariant& value);
// Gives back what the slot owns and leaves it void.
void releaseValue(NPVariant& value);
// Releases `destination`, then makes it an independent copy of `source`.
void copyValue(NPVariant& destination, const NPVariant& source);

// Owns one script value for a scope.
class ScriptValue {
  public:
    ScriptValue() : value_(voidValue()) {}
    explicit ScriptValue(const NPVariant& adopted) : value_(adopted) {}
    ScriptValue(const ScriptValue&) = delete;
    ScriptValue& operator=(const ScriptValue&) = delete;
    // Only a string or an object has anything to give back: the rest, the usual numbers of a
    // page's arrays, end without the call.
    ~ScriptValue() {
        if (value_.type == NPVariantType_String || value_.type == NPVariantType_Object) {
            releaseValue(value_);
        }
    }

    NPVariant& get() { return value_; }
    const NPVariant& get() const { return value_; }

  private:
    NPVariant value_;
};

struct OptionalString {
    bool present = false;
    std::u16string value;
};

struct OptionalObject {
    bool present = false;
    NPObject* object = nullptr;  // borrowed from the argument array
};

namespace detail {
[[noreturn]] void raiseInvalidArgument();

// Read on every call of a script method: inline.
inline const NPVariant* presentArgument(const NPVariant* args, uint32_t count, int32_t index,
                                        NPVariantType wanted) {
    if (index >= static_cast<int32_t>(count) || index < 0) return nullptr;
    const NPVariant& argument = args[index];
    if (argument.type == NPVariantType_Void) return nullptr;
    if (argument.type != wanted) raiseInvalidArgument();
    return &argument;
}
}  // namespace detail

// An argument is present when it exists and is not void; a present argument of another kind
// than asked for (null included) raises invalid_args.
OptionalString getStringArgument(const NPVariant* args, uint32_t count, int32_t index);
// The same string argument as the page's own UTF-8 bytes, borrowed from the argument array and
// not converted; null when it is not present.
inline const NPString* getUtf8StringArgument(const NPVariant* args, uint32_t count, int32_t index) {
    const NPVariant* argument = detail::presentArgument(args, count, index, NPVariantType_String);
    return argument ? &argument->value.stringValue : nullptr;
}
inline OptionalObject getObjectArgument(const NPVariant* args, uint32_t count, int32_t index) {
    const NPVariant* argument = detail::presentArgument(args, count, index, NPVariantType_Object);
    return argument ? OptionalObject{true, argument->value.objectValue} : OptionalObject{};
}

// The browser's integer identifier for array element `index`; the first ones are looked up
// once per process. Main thread only.
namespace detail {
// Identifiers live as long as the process, and arrays of parameters are short: the first
// elements' are kept here once asked for, and found without a call.
inline std::array<NPIdentifier, 32> elementIdentifiers{};
NPIdentifier askElementIdentifier(int32_t index);
}  // namespace detail

inline NPIdentifier elementIdentifier(int32_t index) {
    using detail::elementIdentifiers;
    const auto slot = static_cast<std::size_t>(index);
    if (index >= 0 && slot < elementIdentifiers.size() && elementIdentifiers[slot]) {
        return elementIdentifiers[slot];
    }
    return detail::askElementIdentifier(index);
}

// A script object used as an array: "length" is the count, element i is the property named by
// the integer identifier i. The view holds one counted reference while it lives, unless it
// borrows the object.
class ScriptArray {
  public:
    ScriptArray(NPP instance, NPObject* object);
    // A view that takes no reference, of an object its owner keeps alive for as long as the
    // view lives: an argument of the call under way, which the caller holds until it returns.
    struct Borrowed {};
    ScriptArray(NPP instance, NPObject* object, Borrowed)
        : instance_(instance), object_(object), owned_(false) {}
    ScriptArray(const ScriptArray&) = delete;
    ScriptArray& operator=(const ScriptArray&) = delete;
    ~ScriptArray() {
        if (owned_) release();
    }

    NPP instance() const { return instance_; }
    NPObject* object() const { return object_; }
    // The "length" property as a signed count, a double truncated toward zero; a length that
    // is not a number raises conversion_error.
    int32_t length() const;

  private:
    void release() const;

    NPP instance_;
    NPObject* object_;
    bool owned_ = true;
};

}  // namespace tolvex
