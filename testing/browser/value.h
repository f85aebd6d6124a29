// A script value as the page sees it, owned by the test: what page functions receive, what
// the page read back from the plug-in, what a recorded page call carried. Strings are copies
// of their UTF-8 bytes; an object is only named by its pointer, never counted, so keeping a
// Value never keeps an object alive.
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include "npapi/npapi.h"

namespace tolvex::testbrowser {

class ObjectRef;

class Value {
  public:
    enum class Type { Void, Null, Bool, Int32, Double, String, Object };

    Value() = default;  // void
    Value(std::nullptr_t) : data_(Null{}) {}
    template <typename T>
    requires std::same_as<T, bool>  // no pointer or number slips into a boolean
    Value(T b) : data_(b) {}
    Value(int32_t i) : data_(i) {}
    Value(double d) : data_(d) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(NPObject* object);  // a null pointer is the null value
    Value(const ObjectRef& ref);

    // An observation of a variant: the string bytes are copied, nothing is released.
    static Value fromVariant(const NPVariant& variant);

    Type type() const { return static_cast<Type>(data_.index()); }
    bool isVoid() const { return type() == Type::Void; }
    bool isNull() const { return type() == Type::Null; }
    bool isString() const { return type() == Type::String; }
    bool isObject() const { return type() == Type::Object; }

    // Each answers the content of that kind; asking for another kind is a test error and
    // throws std::bad_variant_access.
    bool boolean() const { return std::get<bool>(data_); }
    int32_t int32() const { return std::get<int32_t>(data_); }
    double number() const { return std::get<double>(data_); }
    const std::string& string() const { return std::get<std::string>(data_); }
    NPObject* object() const { return std::get<NPObject*>(data_); }

    // "void", "null", "true", "int32 5", "double 2.5", "string \"abc\"", "object 0x...".
    std::string describe() const;

    friend bool operator==(const Value&, const Value&) = default;

  private:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    std::variant<std::monostate, Null, bool, int32_t, double, std::string, NPObject*> data_;
};

std::ostream& operator<<(std::ostream& out, const Value& value);
void PrintTo(const Value& value, std::ostream* out);  // how GoogleTest shows a Value

const char* typeName(Value::Type type);

}  // namespace tolvex::testbrowser
