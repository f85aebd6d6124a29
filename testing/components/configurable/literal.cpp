/*
 * Turns value words such as i32:5 into Literal objects and carries values between Literal, printed
 * text and the host's NativeValue records. parseLiteral splits a word at its first colon and hands
 * the body to the parser for that type. storeLiteral then writes a Literal into a record, taking
 * text and blob memory from a HostHeap and referenced records from a RecordKeeper, while literalOf
 * copies a record back and renderRecord prints one. storeLiteral overwrites its record without
 * freeing anything, so a record that holds host memory has to go through releasePayload before it
 * is filled again.
 */
#include "configurable/literal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "configurable/text.h"

namespace tolvex::test_component {
namespace {

struct Prefix {
    std::string_view name;
    NativeType type;
};

// The bare words empty, null and blob have no entry because parseLiteral handles them before it
// looks for a colon. The type beside "code" is a filler: parseLiteral takes the type from the
// number in the body instead.
constexpr Prefix kPrefixes[] = {
    {"i8", NativeType::Int8},      {"u8", NativeType::UInt8},        {"i16", NativeType::Int16},
    {"u16", NativeType::UInt16},   {"i32", NativeType::Int32},       {"u32", NativeType::UInt32},
    {"int", NativeType::Int},      {"uint", NativeType::UInt},       {"f32", NativeType::Float32},
    {"f64", NativeType::Float64},  {"date", NativeType::Date},       {"bool", NativeType::Boolean},
    {"str", NativeType::String},   {"wstr", NativeType::WideString}, {"time", NativeType::Time},
    {"ref", NativeType::ValueRef}, {"code", NativeType::Empty},
};

// The whole text must be one decimal number within the bounds, which are inclusive. An empty text,
// a leading plus sign or space, trailing characters as in 12x, and a number too large for long
// long all give nullopt.
std::optional<long long> parseInteger(std::string_view text, long long lowest, long long highest) {
    long long value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value < lowest ||
        value > highest) {
        return std::nullopt;
    }
    return value;
}

// As with parseInteger, a number followed by anything else is refused. from_chars ignores the
// locale, so the decimal separator is always a point.
std::optional<double> parseReal(std::string_view text) {
    double value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Gives the shortest text that reads back as the same double. A float is widened before it gets
// here, so an f32 holding 0.1 prints as 0.10000000149011612.
std::string realText(double value) {
    char buffer[64];
    const auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return status == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Bytes of the value area that the type's layout uses; the rest must be zero in a clean record.
std::size_t layoutBytes(NativeType type) {
    switch (type) {
        case NativeType::Empty:
        case NativeType::Null:
            return 0;
        case NativeType::Int8:
        case NativeType::UInt8:
        case NativeType::Boolean:
            return 1;
        case NativeType::Int16:
        case NativeType::UInt16:
            return 2;
        case NativeType::Int32:
        case NativeType::UInt32:
        case NativeType::Int:
        case NativeType::UInt:
        case NativeType::Float32:
            return 4;
        case NativeType::Float64:
        case NativeType::Date:
            return 8;
        case NativeType::String:
            return sizeof(NativeString);
        case NativeType::WideString:
            return sizeof(NativeWideString);
        case NativeType::ValueRef:
        case NativeType::Blob:
            return sizeof(void*);
        // A type code outside the enumeration is measured like Time, so only bytes beyond that
        // layout count as stray for it.
        case NativeType::Time:
        default:
            return sizeof(NativeTime);
    }
}

bool clean(const NativeValue& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Starts at the first byte the type does not use: for an i16 record that is byte 2, and the
    // loop runs up to the type field. This relies on the value area being at the start of the
    // record.
    for (std::size_t i = layoutBytes(record.type); i < offsetof(NativeValue, type); ++i) {
        if (bytes[i] != 0) return false;
    }
    // The loop stops at the type field, so the reserved field is checked separately.
    return record.reservedTail == 0;
}

// Declared ahead because it and renderPayload call each other when a record refers to another
// record.
std::string renderRecordAt(const NativeValue& record, int depth);

// Prints the value in the notation parseLiteral reads, with some forms that only a record can
// produce, such as str:null for a null text pointer. The depth counts how many references were
// followed to reach this record.
std::string renderPayload(const NativeValue& record, int depth) {
    const NativeValuePayload& v = record.value;
    switch (record.type) {
        case NativeType::Empty:
            return "empty";
        case NativeType::Null:
            return "null";
        case NativeType::Int8:
            // to_string promotes the one-byte value to int, so it prints as a number and not as a
            // character.
            return "i8:" + std::to_string(v.int8Value);
        case NativeType::UInt8:
            return "u8:" + std::to_string(v.uint8Value);
        case NativeType::Int16:
            return "i16:" + std::to_string(v.int16Value);
        case NativeType::UInt16:
            return "u16:" + std::to_string(v.uint16Value);
        case NativeType::Int32:
            return "i32:" + std::to_string(v.int32Value);
        case NativeType::UInt32:
            return "u32:" + std::to_string(v.uint32Value);
        case NativeType::Int:
            return "int:" + std::to_string(v.int32Value);
        case NativeType::UInt:
            return "uint:" + std::to_string(v.uint32Value);
        case NativeType::Float32:
            return "f32:" + realText(v.float32Value);
        case NativeType::Float64:
            return "f64:" + realText(v.float64Value);
        case NativeType::Date:
            return "date:" + realText(v.dateValue);
        case NativeType::Boolean:
            // A byte other than 0 or 1 is shown as its number, for example bool:7, so that an
            // unusual host value stays visible.
            return v.boolValue == 0   ? "bool:false"
                   : v.boolValue == 1 ? "bool:true"
                                      : "bool:" + std::to_string(v.boolValue);
        case NativeType::Time: {
            const NativeTime& t = v.timeValue;
            const int32_t fields[] = {t.seconds, t.minutes, t.hours,     t.dayOfMonth,    t.month,
                                      t.year,    t.weekday, t.dayOfYear, t.daylightSaving};
            std::string text = "time:";
            for (std::size_t i = 0; i < std::size(fields); ++i) {
                if (i) text += ',';
                text += std::to_string(fields[i]);
            }
            return text;
        }
        case NativeType::String:
            if (!v.stringValue.data) return "str:null";
            // The stored length decides where the text ends, so a zero byte inside it does not cut
            // it short.
            return "str:" + quote(std::string_view(v.stringValue.data, v.stringValue.length));
        case NativeType::WideString: {
            if (!v.wideStringValue.data) return "wstr:null";
            const NativeChar* units = v.wideStringValue.data;
            const std::size_t length = v.wideStringValue.length;
            std::string text = "wstr:" + quote(std::u16string_view(units, length));
            // Looks at the unit just past the stored length, so a non-null buffer must hold at
            // least length + 1 units. storeLiteral allocates that extra unit and sets it to zero.
            if (units[length] != 0) text += "(unterminated)";
            return text;
        }
        case NativeType::ValueRef:
            if (!v.valueRef) return "ref:null";
            // Ends the output for records that refer to each other in a circle. The outermost
            // record has depth 0, so references at depths 0 to 8 are followed and the one at depth
            // 9 prints as ref:... instead.
            if (depth > 8) return "ref:...";
            return "ref:" + renderRecordAt(*v.valueRef, depth + 1);
        case NativeType::Blob:
            return v.blob ? "blob" : "blob:null";
        default:
            return "code:" + std::to_string(static_cast<unsigned>(record.type));
    }
}

// The mark follows the text of the record it belongs to. For a reference, the target's mark
// therefore comes first and the outer record's own mark after it.
std::string renderRecordAt(const NativeValue& record, int depth) {
    std::string text = renderPayload(record, depth);
    if (!clean(record)) text += "(dirty)";
    return text;
}

// Handles the types whose value fits directly in the payload. Failure is noticed at the end: if
// neither integer nor real was set, the body was malformed or out of range. For example, i8:200
// exceeds 127, leaves integer empty and reports a bad value.
std::optional<Literal> parseScalar(NativeType type, std::string_view body, std::string& error) {
    Literal literal;
    literal.type = type;
    NativeValuePayload& v = literal.scalar;
    constexpr long long kMin32 = std::numeric_limits<int32_t>::min();
    constexpr long long kMaxU32 = std::numeric_limits<uint32_t>::max();
    std::optional<long long> integer;
    std::optional<double> real;
    switch (type) {
        case NativeType::Int8:
            if ((integer = parseInteger(body, -128, 127)))
                v.int8Value = static_cast<int8_t>(*integer);
            break;
        case NativeType::UInt8:
            if ((integer = parseInteger(body, 0, 255)))
                v.uint8Value = static_cast<uint8_t>(*integer);
            break;
        case NativeType::Int16:
            if ((integer = parseInteger(body, -32768, 32767))) {
                v.int16Value = static_cast<int16_t>(*integer);
            }
            break;
        case NativeType::UInt16:
            if ((integer = parseInteger(body, 0, 65535)))
                v.uint16Value = static_cast<uint16_t>(*integer);
            break;
        case NativeType::Int32:
        case NativeType::Int:
            if ((integer = parseInteger(body, kMin32, std::numeric_limits<int32_t>::max()))) {
                v.int32Value = static_cast<int32_t>(*integer);
            }
            break;
        case NativeType::UInt32:
        case NativeType::UInt:
            if ((integer = parseInteger(body, 0, kMaxU32))) {
                v.uint32Value = static_cast<uint32_t>(*integer);
            }
            break;
        case NativeType::Float32:
            if ((real = parseReal(body))) v.float32Value = static_cast<float>(*real);
            break;
        case NativeType::Float64:
            if ((real = parseReal(body))) v.float64Value = *real;
            break;
        case NativeType::Date:
            if ((real = parseReal(body))) v.dateValue = *real;
            break;
        case NativeType::Boolean:
            if (body == "true") {
                integer = 1;
            } else if (body == "false") {
                integer = 0;
            } else {
                // Accepts any byte value, so a description can produce a boolean that is neither 0
                // nor 1.
                integer = parseInteger(body, 0, 255);
            }
            if (integer) v.boolValue = static_cast<NativeBool>(*integer);
            break;
        default:
            break;
    }
    if (!integer && !real) {
        error = "bad value: " + std::string(body);
        return std::nullopt;
    }
    return literal;
}

std::optional<Literal> parseTime(std::string_view body, std::string& error) {
    std::vector<int32_t> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        // The last field has no comma after it, so find returns npos and min cuts it down to the
        // body's length. start then becomes size + 1, which ends the loop.
        const std::size_t comma = std::min(body.find(',', start), body.size());
        const auto field =
            parseInteger(body.substr(start, comma - start), -2147483648LL, 2147483647LL);
        if (!field) break;
        fields.push_back(static_cast<int32_t>(*field));
        start = comma + 1;
    }
    if (fields.size() != 9) {
        error = "time needs nine integers: " + std::string(body);
        return std::nullopt;
    }
    Literal literal;
    literal.type = NativeType::Time;
    literal.scalar.timeValue = NativeTime{fields[0], fields[1], fields[2], fields[3], fields[4],
                                          fields[5], fields[6], fields[7], fields[8]};
    return literal;
}

}  // namespace

std::optional<Literal> parseLiteral(std::string_view word, std::string& error) {
    Literal literal;
    if (word == "empty") return literal;
    if (word == "null") {
        literal.type = NativeType::Null;
        return literal;
    }
    if (word == "blob") {
        literal.type = NativeType::Blob;
        return literal;
    }
    // Only the first colon separates prefix and body. In ref:i32:5 the body is i32:5, which is
    // parsed as a literal of its own.
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos) {
        error = "bad value: " + std::string(word);
        return std::nullopt;
    }
    const std::string_view name = word.substr(0, colon);
    const std::string_view body = word.substr(colon + 1);
    for (const Prefix& prefix : kPrefixes) {
        if (prefix.name != name) continue;
        if (name == "code") {
            const auto code = parseInteger(body, 0, 65535);
            // Leaves the loop and ends at the shared error below the loop.
            if (!code) break;
            // Any 16-bit number is accepted, including ones that name no known type. The payload
            // keeps its default contents.
            literal.type = static_cast<NativeType>(*code);
            return literal;
        }
        switch (prefix.type) {
            case NativeType::String:
            case NativeType::WideString: {
                // Leaves only the switch. No later prefix has the same name, so the loop runs out
                // and the shared error below reports the whole word.
                if (body.empty() || body.front() != '"') break;
                const auto text = wordText(body, error);
                if (!text) return std::nullopt;
                literal.type = prefix.type;
                if (prefix.type == NativeType::String) {
                    literal.bytes = *text;
                } else {
                    literal.units = toUtf16(*text);
                }
                return literal;
            }
            case NativeType::Time:
                return parseTime(body, error);
            case NativeType::ValueRef: {
                // An error in the target fails the whole reference, and the message set by the
                // inner call is kept.
                auto target = parseLiteral(body, error);
                if (!target) return std::nullopt;
                literal.type = NativeType::ValueRef;
                literal.target = std::make_shared<Literal>(std::move(*target));
                return literal;
            }
            default:
                return parseScalar(prefix.type, body, error);
        }
    }
    error = "bad value: " + std::string(word);
    return std::nullopt;
}

// Text and references live in the Literal's own members and not in its scalar payload, so they are
// printed from there. The other types borrow renderPayload through a temporary record, without the
// check that adds the dirty mark.
std::string renderLiteral(const Literal& literal) {
    switch (literal.type) {
        case NativeType::String:
            return "str:" + quote(std::string_view(literal.bytes));
        case NativeType::WideString:
            return "wstr:" + quote(std::u16string_view(literal.units));
        case NativeType::ValueRef:
            return "ref:" + (literal.target ? renderLiteral(*literal.target) : std::string("null"));
        case NativeType::Blob:
            return "blob";
        default: {
            NativeValue record{};
            record.type = literal.type;
            record.value = literal.scalar;
            return renderPayload(record, 0);
        }
    }
}

std::string renderRecord(const NativeValue& record) {
    return renderRecordAt(record, 0);
}

// Copies text and follows references, so the result does not depend on the record's buffers. A
// null text pointer becomes an empty text, and a blob keeps only its type because the record holds
// no length for it. The chain of references must end, as nothing here limits the depth.
Literal literalOf(const NativeValue& record) {
    Literal literal;
    literal.type = record.type;
    switch (record.type) {
        case NativeType::String:
            if (record.value.stringValue.data) {
                literal.bytes.assign(record.value.stringValue.data,
                                     record.value.stringValue.length);
            }
            break;
        case NativeType::WideString:
            if (record.value.wideStringValue.data) {
                literal.units.assign(record.value.wideStringValue.data,
                                     record.value.wideStringValue.length);
            }
            break;
        case NativeType::ValueRef:
            if (record.value.valueRef) {
                literal.target = std::make_shared<Literal>(literalOf(*record.value.valueRef));
            }
            break;
        case NativeType::Blob:
            break;
        default:
            literal.scalar = record.value;
            break;
    }
    return literal;
}

void* HostHeap::allocate(std::size_t bytes) const {
    if (!memory_) return nullptr;
    void* block = nullptr;
    // A refused allocation is reported as nullptr, the same as having no host memory at all, so
    // callers need a single check.
    if (!memory_->table->Allocate(memory_, &block, static_cast<uint32_t>(bytes))) return nullptr;
    return block;
}

void HostHeap::release(void* block) const {
    // Free receives the address of the local parameter, so the caller's own pointer is unchanged.
    // The caller has to clear it, as releasePayload does.
    if (memory_ && block) memory_->table->Free(memory_, &block);
}

bool storeLiteral(const Literal& literal, NativeValue& record, const HostHeap& heap,
                  RecordKeeper& keeper) {
    // Zeroes the bytes the new value will not use, which keeps the record free of the dirty mark.
    // If an allocation fails later, the record stays in this blank state.
    record = NativeValue{};
    switch (literal.type) {
        case NativeType::String: {
            // One spare byte keeps the block non-empty for an empty text.
            auto* block = static_cast<char*>(heap.allocate(literal.bytes.size() + 1));
            if (!block) return false;
            std::memcpy(block, literal.bytes.data(), literal.bytes.size());
            block[literal.bytes.size()] = '\0';
            // The length leaves out the terminator: a text of three bytes takes a block of four
            // and stores length 3.
            record.value.stringValue = {block, static_cast<uint32_t>(literal.bytes.size())};
            break;
        }
        case NativeType::WideString: {
            const std::size_t units = literal.units.size();
            auto* block = static_cast<NativeChar*>(heap.allocate((units + 1) * sizeof(NativeChar)));
            if (!block) return false;
            std::memcpy(block, literal.units.data(), units * sizeof(NativeChar));
            block[units] = 0;
            record.value.wideStringValue = {block, static_cast<uint32_t>(units)};
            break;
        }
        case NativeType::Blob: {
            void* block = heap.allocate(4);
            if (!block) return false;
            std::memset(block, 0, 4);
            record.value.blob = block;
            break;
        }
        case NativeType::ValueRef: {
            // The target belongs to the keeper, which must outlive the record pointing at it. A
            // nested reference asks for further records while this one is in use, so newRecord
            // must not move earlier ones.
            NativeValue& target = keeper.newRecord();
            if (literal.target && !storeLiteral(*literal.target, target, heap, keeper))
                return false;
            record.value.valueRef = &target;
            break;
        }
        default:
            record.value = literal.scalar;
            break;
    }
    // Set last, so a failed store does not leave a type whose payload is missing.
    record.type = literal.type;
    return true;
}

// Frees only what storeLiteral took from the heap. A referenced record is left alone because the
// keeper holds it. Blanking the record afterwards makes a second call harmless, since release
// ignores null pointers.
void releasePayload(NativeValue& record, const HostHeap& heap) {
    switch (record.type) {
        case NativeType::String:
            heap.release(record.value.stringValue.data);
            break;
        case NativeType::WideString:
            heap.release(record.value.wideStringValue.data);
            break;
        case NativeType::Blob:
            heap.release(record.value.blob);
            break;
        default:
            break;
    }
    record = NativeValue{};
}

// Returns false and leaves the record untouched for types that have no doubling, such as Boolean,
// Date and ValueRef.
bool doubleRecord(NativeValue& record, const HostHeap& heap) {
    NativeValuePayload& v = record.value;
    switch (record.type) {
        case NativeType::Int8:
            // The product is computed as int and then cut back to eight bits, so 100 becomes 200
            // and is stored as -56.
            v.int8Value = static_cast<int8_t>(v.int8Value * 2);
            return true;
        case NativeType::UInt8:
            v.uint8Value = static_cast<uint8_t>(v.uint8Value * 2);
            return true;
        case NativeType::Int16:
            v.int16Value = static_cast<int16_t>(v.int16Value * 2);
            return true;
        case NativeType::UInt16:
            v.uint16Value = static_cast<uint16_t>(v.uint16Value * 2);
            return true;
        case NativeType::Int32:
        case NativeType::Int:
            // Multiplies as unsigned because signed overflow is undefined. 2000000000 doubles to
            // 4000000000, which is stored as -294967296.
            v.int32Value = static_cast<int32_t>(static_cast<uint32_t>(v.int32Value) * 2u);
            return true;
        case NativeType::UInt32:
        case NativeType::UInt:
            v.uint32Value *= 2u;
            return true;
        case NativeType::Float32:
            v.float32Value *= 2;
            return true;
        case NativeType::Float64:
            v.float64Value *= 2;
            return true;
        case NativeType::String:
        case NativeType::WideString: {
            // The text must be copied out before the buffer is released below. Only one of bytes
            // and units is filled, so doubling both is correct for either text type.
            Literal twice = literalOf(record);
            twice.bytes += twice.bytes;
            twice.units += twice.units;
            // The old buffer was the host's: it goes back before the new one is taken.
            releasePayload(record, heap);
            // Storing text asks for no extra records, so this keeper stays empty and may be
            // destroyed on return. If the allocation fails, the result is false and the record is
            // blank, with the old text already released.
            RecordKeeper unused;
            return storeLiteral(twice, record, heap, unused);
        }
        default:
            return false;
    }
}

}  // namespace tolvex::test_component
