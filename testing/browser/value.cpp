/*
 * Turns browser variants into values the test owns and renders those values as text. fromVariant
 * copies what it reads and leaves the variant untouched, so its owner still has to release it.
 * describe picks the form by type, and the stream operator and PrintTo both go through it, so a
 * value reads the same everywhere.
 */
#include "browser/value.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

namespace tolvex::testbrowser {

// Null becomes the null value here, so type() answers Null for it and object() throws.
Value::Value(NPObject* object) {
    if (object) {
        data_ = object;
    } else {
        data_ = Null{};
    }
}

Value Value::fromVariant(const NPVariant& variant) {
    switch (variant.type) {
        case NPVariantType_Void:
            return Value();
        case NPVariantType_Null:
            return Value(nullptr);
        case NPVariantType_Bool: {
            // The byte as it is: a plug-in may carry any byte a component gave it.
            unsigned char byte = 0;
            // Reading a bool whose byte is neither 0 nor 1 is undefined, so the byte is copied out
            // first; 2 gives true.
            std::memcpy(&byte, &variant.value.boolValue, 1);
            return Value(byte != 0);
        }
        case NPVariantType_Int32:
            return Value(variant.value.intValue);
        case NPVariantType_Double:
            return Value(variant.value.doubleValue);
        case NPVariantType_String: {
            const NPString& s = variant.value.stringValue;
            // The character pointer may be null at length zero, so it is not read.
            if (s.UTF8Length == 0) return Value(std::string());
            return Value(std::string(s.UTF8Characters, s.UTF8Length));
        }
        case NPVariantType_Object:
            return Value(variant.value.objectValue);
    }
    // A type outside the enumeration reads as void.
    return Value();
}

const char* typeName(Value::Type type) {
    switch (type) {
        case Value::Type::Void:
            return "void";
        case Value::Type::Null:
            return "null";
        case Value::Type::Bool:
            return "bool";
        case Value::Type::Int32:
            return "int32";
        case Value::Type::Double:
            return "double";
        case Value::Type::String:
            return "string";
        case Value::Type::Object:
            return "object";
    }
    return "?";
}

std::string Value::describe() const {
    std::ostringstream out;
    switch (type()) {
        case Type::Void:
        case Type::Null:
            out << typeName(type());
            break;
        case Type::Bool:
            out << (boolean() ? "true" : "false");
            break;
        case Type::Int32:
            out << "int32 " << int32();
            break;
        case Type::Double:
            // The stream keeps six significant digits, so unequal doubles can print alike:
            // 0.1234567 gives 0.123457.
            out << "double " << number();
            break;
        case Type::String: {
            out << "string \"";
            // Unsigned, so bytes from 0x80 up stay positive and escape to two digits: C3 A9 prints
            // as \xc3\xa9.
            for (unsigned char c : string()) {
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    out << escaped;
                } else {
                    out << static_cast<char>(c);
                }
            }
            out << '"';
            break;
        }
        case Type::Object:
            // Only the address is printed, so an ended object can still be described.
            out << "object " << static_cast<const void*>(object());
            break;
    }
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
    return out << value.describe();
}

void PrintTo(const Value& value, std::ostream* out) {
    *out << value.describe();
}

}  // namespace tolvex::testbrowser
