#include "isolation/wire_messages.h"

#include <cstring>
#include <string>

namespace tolvex::wire {

Text textOf(const char16_t* text) {
    if (!text) return std::nullopt;
    return std::u16string(text);
}

Kind kindOf(std::string_view frame) {
    return Reader(frame).kind();
}

namespace detail {

void put(Writer& w, bool value) {
    w.u8(value ? 1 : 0);
}
void put(Writer& w, int32_t value) {
    w.i32(value);
}
void put(Writer& w, uint32_t value) {
    w.u32(value);
}
void put(Writer& w, Fault value) {
    w.u8(static_cast<uint8_t>(value));
}
void put(Writer& w, const std::u16string& text) {
    w.text(text);
}
void put(Writer& w, const Text& text) {
    // Whole, a zero unit inside included.
    if (text) {
        w.text(*text);
    } else {
        w.text(nullptr);
    }
}
void put(Writer& w, const Record& record) {
    w.record(record.value());
}
void put(Writer& w, const Records& records) {
    w.records(records.data(), records.size());
}

void get(Reader& r, bool& value) {
    value = r.flag();
}
void get(Reader& r, int32_t& value) {
    value = r.i32();
}
void get(Reader& r, uint32_t& value) {
    value = r.u32();
}
void get(Reader& r, Fault& value) {
    const uint8_t code = r.u8();
    if (code != static_cast<uint8_t>(Fault::Library) &&
        code != static_cast<uint8_t>(Fault::OutOfMemory)) {
        throw wire_error("unknown fault");
    }
    value = static_cast<Fault>(code);
}
void get(Reader& r, std::u16string& text) {
    if (!r.textInto(text)) throw wire_error("no text where one belongs");
}
void get(Reader& r, Text& text) {
    // Read in place: the optional's own string, dropped again for a null text.
    if (!r.textInto(text.emplace())) text.reset();
}
void get(Reader& r, Record& record) {
    r.record(record.owned());
}
void get(Reader& r, Records& records) {
    records = Records(r.recordCount());
    for (int32_t i = 0; i < records.size(); ++i) r.record(records.owned()[i]);
}

}  // namespace detail

void appendExternalEvent(std::string& out, uint32_t object, const char16_t* source,
                         const char16_t* message, const char16_t* data) {
    const char16_t* texts[3] = {source, message, data};
    std::size_t units[3] = {};
    // The kind, the object, and for each text its flag and count.
    uint64_t length = 1 + 4 + 3 * (1 + 4);
    for (int i = 0; i < 3; ++i) {
        if (texts[i]) units[i] = std::char_traits<char16_t>::length(texts[i]);
        length += uint64_t{units[i]} * sizeof(char16_t);
    }
    if (length > kMaxFrame) throw wire_error("frame too long");
    const std::size_t start = out.size();
    out.resize(start + kLengthBytes + static_cast<std::size_t>(length));
    char* at = out.data() + start;
    const auto putU32 = [&at](uint64_t value) {
        for (int i = 0; i < 4; ++i) *at++ = static_cast<char>(value >> (8 * i));
    };
    putU32(length);
    *at++ = static_cast<char>(Kind::ExternalEvent);
    putU32(object);
    for (int i = 0; i < 3; ++i) {
        *at++ = texts[i] ? 1 : 0;
        putU32(units[i]);
        if (units[i] > 0) std::memcpy(at, texts[i], units[i] * sizeof(char16_t));
        at += units[i] * sizeof(char16_t);
    }
}

}  // namespace tolvex::wire
