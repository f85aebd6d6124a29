// The messages of the wire, one struct per kind, each with its fields in the order they cross;
// encode() and decode() are the one way each crosses, at both ends. A decoder takes every field
// the frame must hold and nothing more, and raises wire_error for anything else.
//
// Records cross by value. A message a side sends may borrow the records it carries (they stay
// the sender's); a message decoded owns them, in blocks of the receiver's host heap, until it
// ends or hands them on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "isolation/wire.h"
#include "native/native_records.h"

namespace tolvex::wire {

// A text that may be absent (a null pointer), told apart from an empty one.
using Text = std::optional<std::u16string>;

Text textOf(const char16_t* text);
inline const char16_t* pointerOf(const Text& text) {
    return text ? text->c_str() : nullptr;
}

// One record of a message: borrowed from the sender, or owned once decoded.
class Record {
  public:
    Record() : value_{} {}
    static Record borrowing(const NativeValue& value) {
        Record record;
        record.borrowed_ = &value;
        return record;
    }
    Record(Record&& other) noexcept
        : value_(std::exchange(other.value_, NativeValue{})), borrowed_(other.borrowed_) {}
    Record& operator=(Record&& other) noexcept {
        if (this != &other) {
            clearNativeValue(value_);
            value_ = std::exchange(other.value_, NativeValue{});
            borrowed_ = other.borrowed_;
        }
        return *this;
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() { clearNativeValue(value_); }

    const NativeValue& value() const { return borrowed_ ? *borrowed_ : value_; }
    // The owned record to fill as it is decoded.
    NativeValue& owned() { return value_; }
    // Hands the owned payload over: the record is Empty afterwards.
    NativeValue release() { return std::exchange(value_, NativeValue{}); }

  private:
    NativeValue value_;
    const NativeValue* borrowed_ = nullptr;
};

// A sequence of records: borrowed from the sender, or owned once decoded.
class Records {
  public:
    Records() = default;
    static Records borrowing(const NativeValue* first, int32_t count) {
        Records records;
        records.first_ = first;
        records.count_ = count;
        return records;
    }
    // Owned, `count` records all zero; std::bad_alloc without room.
    explicit Records(int32_t count)
        : owned_(std::make_unique<ParameterSequence>(count)), first_(owned_->data()), count_(count) {}

    int32_t size() const { return count_; }
    const NativeValue* data() const { return first_; }
    // The owned records, to fill or take from.
    ParameterSequence& owned() { return *owned_; }

  private:
    std::unique_ptr<ParameterSequence> owned_;
    const NativeValue* first_ = nullptr;
    int32_t count_ = 0;
};

#define TOLVEX_WIRE_FIELDS(...)                                    \
    auto fields() { return std::tie(__VA_ARGS__); }               \
    auto fields() const { return std::tie(__VA_ARGS__); }

// ---- The plug-in's requests: each begins with its head ----

struct RequestHead {
    uint32_t call = 0;  // set by the connection as it sends the request
    int32_t depth = 0;
    uint32_t object = 0;
    TOLVEX_WIRE_FIELDS(call, depth, object)
};

// A request with nothing but its head.
template <Kind K>
struct Plain {
    static constexpr Kind kind = K;
    RequestHead head;
    TOLVEX_WIRE_FIELDS(head)
};
using GetVersion = Plain<Kind::GetVersion>;
using GetExtensionName = Plain<Kind::GetExtensionName>;
using Shutdown = Plain<Kind::Shutdown>;
using PropertyCount = Plain<Kind::PropertyCount>;
using MethodCount = Plain<Kind::MethodCount>;
using Release = Plain<Kind::Release>;

struct Create {
    static constexpr Kind kind = Kind::Create;
    RequestHead head;
    std::u16string className;
    std::u16string libraryPath;
    TOLVEX_WIRE_FIELDS(head, className, libraryPath)
};

struct ApplyLocale {
    static constexpr Kind kind = Kind::ApplyLocale;
    RequestHead head;
    std::u16string locale;
    TOLVEX_WIRE_FIELDS(head, locale)
};

template <Kind K>
struct ByIndex {
    static constexpr Kind kind = K;
    RequestHead head;
    int32_t index = 0;
    TOLVEX_WIRE_FIELDS(head, index)
};
using PropertyReadable = ByIndex<Kind::PropertyReadable>;
using PropertyWritable = ByIndex<Kind::PropertyWritable>;
using HasReturnValue = ByIndex<Kind::HasReturnValue>;
using ParameterCount = ByIndex<Kind::ParameterCount>;

// Two numbers: a member and a selector (names), or a method and a parameter (defaults).
template <Kind K>
struct ByTwo {
    static constexpr Kind kind = K;
    RequestHead head;
    int32_t first = 0;
    int32_t second = 0;
    TOLVEX_WIRE_FIELDS(head, first, second)
};
using PropertyName = ByTwo<Kind::PropertyName>;
using MethodName = ByTwo<Kind::MethodName>;
using ParameterDefault = ByTwo<Kind::ParameterDefault>;

template <Kind K>
struct ByName {
    static constexpr Kind kind = K;
    RequestHead head;
    Text name;
    TOLVEX_WIRE_FIELDS(head, name)
};
using FindProperty = ByName<Kind::FindProperty>;
using FindMethod = ByName<Kind::FindMethod>;

struct GetProperty {
    static constexpr Kind kind = Kind::GetProperty;
    RequestHead head;
    std::u16string name;
    TOLVEX_WIRE_FIELDS(head, name)
};

struct SetProperty {
    static constexpr Kind kind = Kind::SetProperty;
    RequestHead head;
    std::u16string name;
    Record value;
    TOLVEX_WIRE_FIELDS(head, name, value)
};

// An input array: its length and as many of its leading elements as the method takes.
struct ArrayInput {
    int32_t length = 0;
    Records leading;
    TOLVEX_WIRE_FIELDS(length, leading)
};

// A call's input is an array, one value, or nothing (never both).
struct CallMethod {
    static constexpr Kind kind = Kind::CallMethod;
    RequestHead head;
    std::u16string name;
    std::optional<ArrayInput> array;
    std::optional<Record> single;
    bool wantsOutput = false;
    TOLVEX_WIRE_FIELDS(head, name, array, single, wantsOutput)
};

struct ClassNames {
    static constexpr Kind kind = Kind::ClassNames;
    RequestHead head;
    std::u16string libraryPath;
    TOLVEX_WIRE_FIELDS(head, libraryPath)
};

// ---- The host's answers: each begins with the call number of the request it answers ----

template <typename Value>
struct ReplyOf {
    static constexpr Kind kind = Kind::Reply;
    uint32_t call = 0;
    Value value{};
    TOLVEX_WIRE_FIELDS(call, value)
};
using FlagReply = ReplyOf<bool>;
using NumberReply = ReplyOf<int32_t>;
using TextReply = ReplyOf<Text>;

struct EmptyReply {
    static constexpr Kind kind = Kind::Reply;
    uint32_t call = 0;
    TOLVEX_WIRE_FIELDS(call)
};

struct RecordReply {
    static constexpr Kind kind = Kind::Reply;
    uint32_t call = 0;
    Record value;
    TOLVEX_WIRE_FIELDS(call, value)
};

struct ClassNamesReply {
    static constexpr Kind kind = Kind::Reply;
    uint32_t call = 0;
    bool loaded = false;
    bool exported = false;
    Text names;
    TOLVEX_WIRE_FIELDS(call, loaded, exported, names)
};

// Not called: the method takes more values than the plug-in sent (parameterCount says how
// many), and the call goes again. Called: its result, its parameters as written back when the
// plug-in wants them, and whether it succeeded.
struct CallReply {
    static constexpr Kind kind = Kind::Reply;
    uint32_t call = 0;
    bool called = false;
    int32_t parameterCount = 0;
    std::optional<Record> result;
    Records outputs;
    bool ok = false;
    TOLVEX_WIRE_FIELDS(call, called, parameterCount, result, outputs, ok)
};

struct Failure {
    static constexpr Kind kind = Kind::Failure;
    uint32_t call = 0;
    Fault fault = Fault::Library;
    Text message;
    TOLVEX_WIRE_FIELDS(call, fault, message)
};

// ---- The host's requests and notices: each begins with the object it comes from ----

struct AddError {
    static constexpr Kind kind = Kind::AddError;
    uint32_t object = 0;
    uint32_t code = 0;
    Text source;
    Text description;
    int32_t status = 0;
    TOLVEX_WIRE_FIELDS(object, code, source, description, status)
};

template <Kind K>
struct ObjectText {
    static constexpr Kind kind = K;
    uint32_t object = 0;
    Text text;
    TOLVEX_WIRE_FIELDS(object, text)
};
using ReadSetting = ObjectText<Kind::ReadSetting>;
using RegisterProfile = ObjectText<Kind::RegisterProfile>;
using QueryBox = ObjectText<Kind::QueryBox>;
using MessageBox = ObjectText<Kind::MessageBox>;
using SetStatusLine = ObjectText<Kind::SetStatusLine>;

struct WriteSetting {
    static constexpr Kind kind = Kind::WriteSetting;
    uint32_t object = 0;
    Text name;
    Record value;
    TOLVEX_WIRE_FIELDS(object, name, value)
};

template <Kind K>
struct ObjectOnly {
    static constexpr Kind kind = K;
    uint32_t object = 0;
    TOLVEX_WIRE_FIELDS(object)
};
using HostInfo = ObjectOnly<Kind::HostInfo>;
using ResetStatusLine = ObjectOnly<Kind::ResetStatusLine>;

struct ExternalEvent {
    static constexpr Kind kind = Kind::ExternalEvent;
    uint32_t object = 0;
    Text source;
    Text message;
    Text data;
    TOLVEX_WIRE_FIELDS(object, source, message, data)
};

// Appends to `out` the frame of an ExternalEvent, its length in front: the very bytes
// encode(ExternalEvent{object, textOf(source), ...}) makes, without copying the texts first.
// Events are the host's busiest frames, and a component's thread raises them by the thousand.
// wire_error, with nothing appended, when the frame would exceed kMaxFrame.
void appendExternalEvent(std::string& out, uint32_t object, const char16_t* source,
                         const char16_t* message, const char16_t* data);

struct SetEventBufferDepth {
    static constexpr Kind kind = Kind::SetEventBufferDepth;
    uint32_t object = 0;
    int32_t depth = 0;
    TOLVEX_WIRE_FIELDS(object, depth)
};

// ---- The plug-in's answers to them ----

struct FlagAnswer {
    static constexpr Kind kind = Kind::HostAnswer;
    bool value = false;
    TOLVEX_WIRE_FIELDS(value)
};

// Whether the page answered, and the record it wrote (none when it left it alone).
struct RecordAnswer {
    static constexpr Kind kind = Kind::HostAnswer;
    bool answered = false;
    std::optional<Record> written;
    TOLVEX_WIRE_FIELDS(answered, written)
};

struct HostDescriptionFields {
    std::u16string version;
    std::u16string userAgent;
    int32_t applicationKind = 0;
    TOLVEX_WIRE_FIELDS(version, userAgent, applicationKind)
};

struct HostInfoAnswer {
    static constexpr Kind kind = Kind::HostAnswer;
    std::optional<HostDescriptionFields> description;
    TOLVEX_WIRE_FIELDS(description)
};

#undef TOLVEX_WIRE_FIELDS

// ---- Encoding and decoding ----

namespace detail {

void put(Writer& w, bool value);
void put(Writer& w, int32_t value);
void put(Writer& w, uint32_t value);
void put(Writer& w, Fault value);
void put(Writer& w, const std::u16string& text);
void put(Writer& w, const Text& text);
void put(Writer& w, const Record& record);
void put(Writer& w, const Records& records);

void get(Reader& r, bool& value);
void get(Reader& r, int32_t& value);
void get(Reader& r, uint32_t& value);
void get(Reader& r, Fault& value);
void get(Reader& r, std::u16string& text);
void get(Reader& r, Text& text);
void get(Reader& r, Record& record);
void get(Reader& r, Records& records);

template <typename T>
concept HasFields = requires(T t) { t.fields(); };

template <HasFields T>
void put(Writer& w, const T& value);
template <HasFields T>
void get(Reader& r, T& value);

// A present flag, then the value.
template <typename T>
void put(Writer& w, const std::optional<T>& value) {
    put(w, value.has_value());
    if (value) put(w, *value);
}
template <typename T>
void get(Reader& r, std::optional<T>& value) {
    bool present = false;
    get(r, present);
    if (!present) return;
    value.emplace();
    get(r, *value);
}

template <HasFields T>
void put(Writer& w, const T& value) {
    std::apply([&](const auto&... field) { (put(w, field), ...); }, value.fields());
}
template <HasFields T>
void get(Reader& r, T& value) {
    std::apply([&](auto&... field) { (get(r, field), ...); }, value.fields());
}

}  // namespace detail

template <typename Message>
std::string encode(const Message& message) {
    Writer w(Message::kind);
    detail::put(w, message);
    return w.finish();
}

// The message of the frame (without its length); wire_error when the frame is of another kind
// or does not read as the message, every field and nothing after.
template <typename Message>
Message decode(std::string_view frame) {
    Reader r(frame);
    if (r.kind() != Message::kind) throw wire_error("a frame of another kind");
    Message message;
    detail::get(r, message);
    r.finish();
    return message;
}

// The kind of a frame (without its length); wire_error for one that is no frame.
Kind kindOf(std::string_view frame);

}  // namespace tolvex::wire
