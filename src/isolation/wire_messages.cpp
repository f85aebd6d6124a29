#include "isolation/wire_messages.h"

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
    bool present = false;
    text = r.text(&present);
    if (!present) throw wire_error("no text where one belongs");
}
void get(Reader& r, Text& text) {
    bool present = false;
    std::u16string read = r.text(&present);
    if (present) text = std::move(read);
}
void get(Reader& r, Record& record) {
    r.record(record.owned());
}
void get(Reader& r, Records& records) {
    records = Records(r.recordCount());
    for (int32_t i = 0; i < records.size(); ++i) r.record(records.owned()[i]);
}

}  // namespace detail

}  // namespace tolvex::wire
