/*
 * Turns the fields of one message into the bytes of a frame and back again. A Writer leaves room
 * for the length, puts the kind after it, appends the fields in call order and fills in the length
 * at the end; a Reader takes the frame without that length and must ask for the same fields in the
 * same order, since scalars and counts carry no tag of their own. Both sides move a read or write
 * position with each call, so a field skipped or swapped shifts every later one. Component values
 * are copied through the host heap, whose block sizes limit what is read when writing and whose
 * blocks own what is received.
 */
#include "isolation/wire.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "native/host_heap.h"

namespace tolvex::wire {

namespace {

// Scalars and times cross as the leading bytes of the value; nothing wider lives there.
constexpr std::size_t kScalarBytes = sizeof(NativeTime);
// Writer::record and Reader::record copy this many bytes from and to the start of the payload;
// were the payload smaller, both copies would run past its end.
static_assert(kScalarBytes <= sizeof(NativeValuePayload));

NativeType typeOf(const NativeValue& record) {
    return static_cast<NativeType>(record.type);
}

// How far a component's text or blob may be read: its count, but never beyond the end of a
// block of the host heap that holds it. A pointer that is no block of the heap can only be
// taken at its word, as the in-process host does.
std::size_t readableBytes(const void* data, uint64_t claimed) {
    // A claim of 10 bytes on a heap block of 4 gives 4, and a null pointer gives 0 whatever its
    // count says.
    if (!data) return 0;
    if (const std::optional<std::size_t> size = hostHeapBlockSize(data)) {
        return static_cast<std::size_t>(std::min<uint64_t>(claimed, *size));
    }
    // The cap keeps the size within the 32-bit count on the wire. A claim at or above kMaxFrame
    // comes back as kMaxFrame, which no longer fits beside the kind already in the frame, so
    // append throws before it reads from the pointer.
    return static_cast<std::size_t>(std::min<uint64_t>(claimed, kMaxFrame));
}

// Throws instead of returning null, so that Reader::record leaves before it has changed its
// target.
void* allocateOrThrow(std::size_t size) {
    void* block = hostHeapAllocate(size);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

// The kinds lie in separate ranges with gaps between them: 21 (Release) is known, 22 is not. A
// kind added in the middle of a range is accepted without a change here, but one added after the
// last of a range needs the upper bound moved, or Reader's constructor refuses its frames.
bool isKnownKind(uint8_t code) {
    return (code >= static_cast<uint8_t>(Kind::Create) &&
            code <= static_cast<uint8_t>(Kind::Release)) ||
           code == static_cast<uint8_t>(Kind::HostAnswer) ||
           code == static_cast<uint8_t>(Kind::Reply) ||
           code == static_cast<uint8_t>(Kind::Failure) ||
           (code >= static_cast<uint8_t>(Kind::AddError) &&
            code <= static_cast<uint8_t>(Kind::HostInfo)) ||
           (code >= static_cast<uint8_t>(Kind::ExternalEvent) &&
            code <= static_cast<uint8_t>(Kind::SetEventBufferDepth));
}

const char* kindName(Kind kind) {
    // Without a default label the compiler can warn when a new kind has no name here; a value that
    // is no enumerator falls through to the "?" below.
    switch (kind) {
        case Kind::Create: return "Create";
        case Kind::ApplyLocale: return "ApplyLocale";
        case Kind::GetVersion: return "GetVersion";
        case Kind::GetExtensionName: return "GetExtensionName";
        case Kind::Shutdown: return "Shutdown";
        case Kind::PropertyCount: return "PropertyCount";
        case Kind::PropertyName: return "PropertyName";
        case Kind::PropertyReadable: return "PropertyReadable";
        case Kind::PropertyWritable: return "PropertyWritable";
        case Kind::FindProperty: return "FindProperty";
        case Kind::MethodCount: return "MethodCount";
        case Kind::MethodName: return "MethodName";
        case Kind::ParameterCount: return "ParameterCount";
        case Kind::ParameterDefault: return "ParameterDefault";
        case Kind::HasReturnValue: return "HasReturnValue";
        case Kind::FindMethod: return "FindMethod";
        case Kind::GetProperty: return "GetProperty";
        case Kind::SetProperty: return "SetProperty";
        case Kind::CallMethod: return "CallMethod";
        case Kind::ClassNames: return "ClassNames";
        case Kind::Release: return "Release";
        case Kind::HostAnswer: return "HostAnswer";
        case Kind::Reply: return "Reply";
        case Kind::Failure: return "Failure";
        case Kind::AddError: return "AddError";
        case Kind::ReadSetting: return "ReadSetting";
        case Kind::WriteSetting: return "WriteSetting";
        case Kind::RegisterProfile: return "RegisterProfile";
        case Kind::QueryBox: return "QueryBox";
        case Kind::MessageBox: return "MessageBox";
        case Kind::HostInfo: return "HostInfo";
        case Kind::ExternalEvent: return "ExternalEvent";
        case Kind::SetStatusLine: return "SetStatusLine";
        case Kind::ResetStatusLine: return "ResetStatusLine";
        case Kind::SetEventBufferDepth: return "SetEventBufferDepth";
    }
    return "?";
}

// ---- Writer ----

Writer::Writer(Kind kind) {
    bytes_.reserve(64);
    // Four zero bytes hold the place of the length, which is known only in finish().
    bytes_.resize(kLengthBytes);
    bytes_ += static_cast<char>(kind);
}

void Writer::append(const void* bytes, std::size_t size) {
    // The limit counts the kind and the fields but not the length in front. It is tested before
    // the bytes are added, yet fields written earlier stay, so a Writer that threw holds an
    // incomplete message.
    if (bytes_.size() - kLengthBytes + size > kMaxFrame) throw wire_error("frame too long");
    bytes_.append(static_cast<const char*>(bytes), size);
}

Writer& Writer::u8(uint8_t value) {
    append(&value, 1);
    return *this;
}

Writer& Writer::i32(int32_t value) {
    // The bits cross unchanged: -1 travels as FF FF FF FF, and Reader::i32 casts it back.
    return u32(static_cast<uint32_t>(value));
}

Writer& Writer::u32(uint32_t value) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    append(bytes, 4);
    return *this;
}

Writer& Writer::text(const std::u16string& text) {
    u8(1);
    // The count is in UTF-16 units, not bytes: "ab" crosses as 01, then 02 00 00 00, then four
    // bytes of text.
    u32(static_cast<uint32_t>(text.size()));
    // UTF-16 units in the machine's order: both ends are little-endian x86.
    append(text.data(), text.size() * sizeof(char16_t));
    return *this;
}

Writer& Writer::text(const char16_t* text) {
    if (!text) {
        // The zero count is written even for no text, because Reader::textInto reads a count after
        // either flag. An empty text differs only in its flag of 1.
        u8(0);
        return u32(0);
    }
    // The parameter hides the member function of the same name, hence this->; the u16string built
    // here selects the other overload, where passing the pointer on would recurse.
    return this->text(std::u16string(text));
}

Writer& Writer::record(const NativeValue& record) {
    const auto code = static_cast<uint16_t>(record.type);
    append(&code, sizeof code);
    const NativeValuePayload& v = record.value;
    // Each record starts with its two-byte type code, and that code alone decides which bytes
    // follow. Reader::record switches over the same cases, so a type given a new layout here needs
    // the same one there.
    switch (typeOf(record)) {
        case NativeType::Empty:
        case NativeType::Null:
        case NativeType::ValueRef:
            // A reference names a record of the sender's; only its code crosses.
            return *this;
        case NativeType::String: {
            const std::size_t size = readableBytes(v.stringValue.data, v.stringValue.length);
            u8(v.stringValue.data ? 1 : 0);
            u32(static_cast<uint32_t>(size));
            append(v.stringValue.data, size);
            return *this;
        }
        case NativeType::WideString: {
            // The limit is worked out in bytes and divided back into units, so a block that ends
            // inside a unit loses that part: with units of two bytes, 7 readable bytes give 3
            // units. The 64-bit product keeps a large length from wrapping before it is compared.
            const std::size_t size =
                readableBytes(v.wideStringValue.data,
                              uint64_t{v.wideStringValue.length} * sizeof(NativeChar)) /
                sizeof(NativeChar);
            u8(v.wideStringValue.data ? 1 : 0);
            u32(static_cast<uint32_t>(size));
            append(v.wideStringValue.data, size * sizeof(NativeChar));
            return *this;
        }
        case NativeType::Blob: {
            // Only a block of the host heap says how long it is; any other blob crosses empty.
            const std::optional<std::size_t> size =
                v.blob ? hostHeapBlockSize(v.blob) : std::optional<std::size_t>();
            u8(v.blob ? 1 : 0);
            u32(static_cast<uint32_t>(size.value_or(0)));
            if (size) append(v.blob, *size);
            return *this;
        }
        default:
            // Types without a case of their own cross as a fixed number of payload bytes, with
            // neither flag nor count.
            append(&v, kScalarBytes);
            return *this;
    }
}

Writer& Writer::records(const NativeValue* records, int32_t count) {
    // A negative count writes no records, and Reader::recordCount refuses it, since -1 arrives as
    // 4294967295.
    i32(count);
    for (int32_t i = 0; i < count; ++i) record(records[i]);
    return *this;
}

std::string Writer::finish() {
    // The length includes the kind but not itself: a frame with no fields is 5 bytes long and says
    // 1. A length of 300 is stored as 2C 01 00 00.
    const auto length = static_cast<uint32_t>(bytes_.size() - kLengthBytes);
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        bytes_[i] = static_cast<char>(length >> (8 * i));
    }
    return std::move(bytes_);
}

// ---- Reader ----

Reader::Reader(std::string_view frame)
    : data_(reinterpret_cast<const unsigned char*>(frame.data())), left_(frame.size()) {
    // The frame is viewed, not copied, so its bytes must outlive the Reader. An empty frame
    // already throws here, in take().
    const uint8_t code = u8();
    if (!isKnownKind(code)) throw wire_error("unknown message kind");
    kind_ = static_cast<Kind>(code);
}

void Reader::broken(const char* why) {
    throw wire_error(why);
}

std::u16string Reader::text(bool* present) {
    std::u16string text;
    const bool given = textInto(text);
    if (present) *present = given;
    return text;
}

bool Reader::textInto(std::u16string& out) {
    const bool given = flag();
    const uint32_t units = u32();
    if (!given && units != 0) throw wire_error("absent text with units");
    // Compared in 64 bits and before the product is used as a size: where size_t has 32 bits,
    // 0x80000001 units would wrap to 2 bytes and pass. The check also comes before the resize, so
    // a false count allocates nothing and leaves `out` as it was.
    if (uint64_t{units} * sizeof(char16_t) > left_) throw wire_error("text beyond the frame");
    const unsigned char* bytes = take(units * sizeof(char16_t));
    out.resize(units);
    std::memcpy(out.data(), bytes, units * sizeof(char16_t));
    return given;
}

void Reader::record(NativeValue& target) {
    const unsigned char* codeBytes = take(sizeof(uint16_t));
    uint16_t code = 0;
    std::memcpy(&code, codeBytes, sizeof code);
    NativeValuePayload& v = target.value;
    switch (static_cast<NativeType>(code)) {
        case NativeType::Empty:
        case NativeType::Null:
        case NativeType::ValueRef:
            break;
        case NativeType::String:
        case NativeType::WideString:
        case NativeType::Blob: {
            const bool given = flag();
            const uint32_t count = u32();
            const std::size_t unit =
                static_cast<NativeType>(code) == NativeType::WideString ? sizeof(NativeChar) : 1;
            if (!given && count != 0) throw wire_error("absent payload with bytes");
            // The same 64-bit comparison as in textInto; once it holds, the product below fits in
            // size_t and the allocation is never much larger than the frame.
            if (uint64_t{count} * unit > left_) throw wire_error("payload beyond the frame");
            const std::size_t size = count * unit;
            const unsigned char* bytes = take(size);
            // An absent payload still gets its type code below, while its pointer and length keep
            // the zeros the record started with.
            if (!given) break;
            if (static_cast<NativeType>(code) == NativeType::WideString) {
                // The receiver's own block, with the zero unit the contract promises.
                auto* units = static_cast<NativeChar*>(allocateOrThrow(size + sizeof(NativeChar)));
                std::memcpy(units, bytes, size);
                units[count] = 0;
                v.wideStringValue.data = units;
                v.wideStringValue.length = count;
            } else {
                void* block = allocateOrThrow(size);
                std::memcpy(block, bytes, size);
                if (static_cast<NativeType>(code) == NativeType::String) {
                    v.stringValue.data = static_cast<char*>(block);
                    v.stringValue.length = count;
                } else {
                    // A blob has no length field; its size is known afterwards only from its heap
                    // block, which is where Writer::record looks for it.
                    v.blob = block;
                }
            }
            break;
        }
        default:
            // Only the leading bytes are overwritten, so the rest of the payload stays zero as the
            // caller supplied it.
            std::memcpy(&v, take(kScalarBytes), kScalarBytes);
            break;
    }
    // The code last: a record whose payload never arrived holds nothing to release.
    target.type = static_cast<NativeTypeCode>(code);
}

int32_t Reader::recordCount() {
    const uint32_t count = u32();
    // Every record takes at least its code.
    if (count > left_ / sizeof(uint16_t) || count > uint32_t{std::numeric_limits<int32_t>::max()}) {
        throw wire_error("more records than the frame holds");
    }
    return static_cast<int32_t>(count);
}

void Reader::finish() const {
    // Reading the last field does not check for leftovers, so this has to be called after it;
    // otherwise a frame longer than its message goes unnoticed.
    if (left_ != 0) throw wire_error("bytes after the last field");
}

void setCallNumber(std::string& frame, uint32_t number) {
    // Takes the whole frame with its length in front, unlike Reader. The number fills bytes 5 to
    // 8, after the length and the kind, so the frame needs at least 9 bytes. It overwrites a u32
    // that must already have been written as the first field.
    if (frame.size() < kCallNumberOffset + 4) throw wire_error("no request");
    for (int i = 0; i < 4; ++i) {
        frame[kCallNumberOffset + i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    }
}

}  // namespace tolvex::wire
