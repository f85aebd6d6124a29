// The messages between the browser's extension and the bridge host are JSON texts. This is
// the small part of JSON they need, read and written here: null, booleans, numbers, strings,
// arrays and objects. Strings are kept as UTF-8; what is written is plain ASCII (every other
// character escaped), so a text the browser reads is valid UTF-8 whatever a component answered.
//
// The reader trusts nothing: any bytes either read as one value or raise json_error, never
// reading past the text, and nesting deeper than kMaxDepth is refused rather than recursed.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::json {

class json_error : public std::runtime_error {
  public:
    explicit json_error(const char* what) : std::runtime_error(what) {}
};

// Arrays and objects nested deeper than this are refused.
inline constexpr int kMaxDepth = 64;

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
  public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(double n) : data_(n) {}
    Value(int n) : data_(static_cast<double>(n)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(data_); }
    bool isBool() const { return std::holds_alternative<bool>(data_); }
    bool isNumber() const { return std::holds_alternative<double>(data_); }
    bool isString() const { return std::holds_alternative<std::string>(data_); }
    bool isArray() const { return std::holds_alternative<Array>(data_); }
    bool isObject() const { return std::holds_alternative<Object>(data_); }

    // Each of these raises json_error when the value is of another kind.
    bool asBool() const { return get<bool>(); }
    double asNumber() const { return get<double>(); }
    const std::string& asString() const { return get<std::string>(); }
    const Array& asArray() const { return get<Array>(); }
    Array& asArray() { return get<Array>(); }
    const Object& asObject() const { return get<Object>(); }
    Object& asObject() { return get<Object>(); }

    // An object's member, or null when the value is no object or has no such member.
    const Value* find(std::string_view key) const;

    bool operator==(const Value&) const = default;

  private:
    template <typename T>
    const T& get() const {
        if (const T* v = std::get_if<T>(&data_)) return *v;
        throw json_error("a value of another kind");
    }
    template <typename T>
    T& get() {
        if (T* v = std::get_if<T>(&data_)) return *v;
        throw json_error("a value of another kind");
    }
    std::variant<std::monostate, bool, double, std::string, Array, Object> data_;
};

// One value and nothing but white space around it. A \u escape of a lone surrogate reads as
// U+FFFD, as a browser hands such a string to a plug-in; the text itself must be UTF-8.
Value parse(std::string_view text);

// The text of a value, ASCII only. Numbers that are not finite cannot be written in JSON and
// are written as null; callers that need them encode them first.
std::string write(const Value& value);
// Appends a string's JSON form, quotes included, to `out`. Bytes that are not UTF-8 are
// written as U+FFFD.
void appendString(std::string& out, std::string_view utf8);

}  // namespace tolvex::json
