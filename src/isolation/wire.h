// The messages between the plug-in and a component host process: one frame a message, a
// little-endian length and a kind, then the fields in the order each side writes them.
//
// Neither side trusts the other: the reader checks every length against what is left of the
// frame and every code against the ones it knows, and answers a broken frame with wire_error,
// never with a read past its end or an allocation the frame cannot back. Records cross by
// value: the bytes of a text or a blob are copied into a block of the receiver's own host heap,
// never shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "native/component_contract.h"

namespace tolvex::wire {

// The most a frame may carry (its kind included); a longer one is broken.
inline constexpr uint32_t kMaxFrame = 64u << 20;
// The bytes before a frame's kind: its length.
inline constexpr std::size_t kLengthBytes = 4;

class wire_error : public std::runtime_error {
  public:
    explicit wire_error(const char* what) : std::runtime_error(what) {}
};

// The messages themselves are in wire_messages.h. Every request of the plug-in begins with its
// call number (u32, set by the connection as it sends it), the event buffer depth (i32) and the object it is about
// (u32: the id the plug-in gave it at Create, 0 for none); the Reply or Failure that answers it
// begins with the same call number, so that a frame answering no call under way is told apart.
// Every host request and notice begins with the object it comes from.
enum class Kind : uint8_t {
    // ---- The plug-in asks, the host answers with Reply or Failure ----
    Create = 1,  // class name, library path -> object id (0: none made)
    ApplyLocale,
    GetVersion,
    GetExtensionName,  // -> given, name
    Shutdown,
    PropertyCount,
    PropertyName,  // property, selector -> name
    PropertyReadable,
    PropertyWritable,
    FindProperty,
    MethodCount,
    MethodName,
    ParameterCount,
    ParameterDefault,  // method, parameter -> record
    HasReturnValue,
    FindMethod,
    GetProperty,  // name -> record
    SetProperty,  // name, record
    // name, the parameter count the plug-in knows, input kind and values, wants output ->
    // called: parameter count, result, outputs, ok; or not called: the method's parameter
    // count, which the plug-in did not know, so that it sends the call again with every value
    CallMethod,
    ClassNames,  // library path -> loaded, exported, class list
    Release,     // the plug-in lets go of the object: its entry ends; not answered
    // The answer to a host request.
    HostAnswer = 40,

    // ---- The host answers ----
    Reply = 64,
    Failure,  // Fault, message

    // ---- The host asks, synchronously: the plug-in answers with HostAnswer ----
    AddError = 80,  // code, source, description, status
    ReadSetting,    // name -> answered, record
    WriteSetting,   // name, record
    RegisterProfile,
    QueryBox,    // text -> answered, record
    MessageBox,  // text
    HostInfo,    // -> answered, version, user agent, kind

    // ---- The host tells, from any of its threads; nothing is answered ----
    ExternalEvent = 100,  // source, message, data
    SetStatusLine,
    ResetStatusLine,
    SetEventBufferDepth,
};

bool isKnownKind(uint8_t code);

// What a Failure reports.
enum class Fault : uint8_t { Library = 1, OutOfMemory = 2 };

// The text of a frame's kind, for messages.
const char* kindName(Kind kind);

// Builds one frame. A null text crosses as "no text", apart from an empty one.
class Writer {
  public:
    explicit Writer(Kind kind);

    Writer& u8(uint8_t value);
    Writer& i32(int32_t value);
    Writer& u32(uint32_t value);
    Writer& text(const std::u16string& text);
    Writer& text(const char16_t* text);
    // The record's value: scalars as their bytes, texts and blobs as copies of their bytes
    // (as far as the host heap says the block reaches), a ValueRef as no more than its code.
    Writer& record(const NativeValue& record);
    Writer& records(const NativeValue* records, int32_t count);

    // The frame with its length in front; wire_error when it would exceed kMaxFrame.
    // Handed over, not copied: the writer is spent.
    std::string finish();

  private:
    void append(const void* bytes, std::size_t size);
    std::string bytes_;
};

// Where a request's call number lies in its frame, the length in front included.
inline constexpr std::size_t kCallNumberOffset = kLengthBytes + 1;
// Writes the call number into a request's frame.
void setCallNumber(std::string& frame, uint32_t number);

// Reads the fields of one frame (without its length), in order.
class Reader {
  public:
    // The kind is checked against the known ones at once.
    explicit Reader(std::string_view frame);

    Kind kind() const { return kind_; }
    // The fixed fields are inline: every frame is mostly made of them.
    uint8_t u8() { return *take(1); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint32_t u32() {
        const unsigned char* b = take(4);
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    bool flag() {
        const uint8_t value = u8();
        if (value > 1) broken("flag neither 0 nor 1");
        return value == 1;
    }
    // A text as written; a null text reads as empty, `present` tells them apart.
    std::u16string text(bool* present = nullptr);
    // The same into `out`, whose room is used again; answers whether the text was present.
    bool textInto(std::u16string& out);
    // Fills a record that starts all zero; its payload comes from the host heap and is the
    // caller's to clear, also when a later field turns out broken.
    void record(NativeValue& target);
    // A count of records that the rest of the frame can back; the records follow.
    int32_t recordCount();
    // Wire_error unless every byte has been read.
    void finish() const;

  private:
    const unsigned char* take(std::size_t size) {
        if (size > left_) broken("field beyond the frame");
        const unsigned char* at = data_;
        data_ += size;
        left_ -= size;
        return at;
    }
    // wire_error(why): out of line, so the inline fields stay small.
    [[noreturn]] static void broken(const char* why);
    const unsigned char* data_;
    std::size_t left_;
    Kind kind_;
};

}  // namespace tolvex::wire
