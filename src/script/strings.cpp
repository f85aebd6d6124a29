#include "script/strings.h"

#include <cstring>
#include <limits>
#include <new>

#include "platform/platform.h"
#include "script/browser.h"

namespace tolvex {

namespace {

// Texts up to this many units are converted once, into room on the stack that always
// suffices (three bytes a unit), and copied out; longer ones are measured first.
constexpr int32_t kShortText = 256;

}  // namespace

void wideToUtf8Value(const char16_t* text, int32_t units, NPVariant& value) {
    if (units <= 0) {
        value.type = NPVariantType_String;
        value.value.stringValue = {nullptr, 0};
        return;
    }
    if (units <= kShortText) {
        char converted[kShortText * 3];
        const int bytes = platform::utf16ToUtf8(text, units, converted, units * 3);
        auto* buffer = static_cast<char*>(browser().memalloc(static_cast<uint32_t>(bytes)));
        if (!buffer) throw std::bad_alloc();
        std::memcpy(buffer, converted, static_cast<std::size_t>(bytes));
        value.type = NPVariantType_String;
        value.value.stringValue = {buffer, static_cast<uint32_t>(bytes)};
        return;
    }
    const int bytes = platform::utf16ToUtf8(text, units, nullptr, 0);
    auto* buffer = static_cast<char*>(browser().memalloc(static_cast<uint32_t>(bytes)));
    if (!buffer) throw std::bad_alloc();
    platform::utf16ToUtf8(text, units, buffer, bytes);
    value.type = NPVariantType_String;
    value.value.stringValue = {buffer, static_cast<uint32_t>(bytes)};
}

void wideToUtf8(const char16_t* text, int32_t units, std::string& target) {
    if (units <= 0) {
        target.clear();
        return;
    }
    const int bytes = platform::utf16ToUtf8(text, units, nullptr, 0);
    std::string converted(static_cast<std::size_t>(bytes), '\0');
    platform::utf16ToUtf8(text, units, converted.data(), bytes);
    target = std::move(converted);
}

bool isAscii(const char* bytes, int32_t length) {
    // A word at a time: any byte with its top bit set shows in the mask. A text of a word or
    // more ends with the word that finishes it, overlapping the one before.
    constexpr uint64_t kTopBits = 0x8080808080808080u;
    uint64_t word;
    if (length >= 8) {
        for (int32_t i = 0; length - i > 8; i += 8) {
            std::memcpy(&word, bytes + i, sizeof word);
            if (word & kTopBits) return false;
        }
        std::memcpy(&word, bytes + length - 8, sizeof word);
        return (word & kTopBits) == 0;
    }
    for (int32_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
    }
    return true;
}

void widenAscii(const char* bytes, int32_t length, char16_t* target) {
    for (int32_t i = 0; i < length; ++i) target[i] = static_cast<unsigned char>(bytes[i]);
}

void utf8ToWide(const char* bytes, int32_t length, std::u16string& target) {
    if (length <= 0) {
        target.clear();
        return;
    }
    if (isAscii(bytes, length)) {
        target.resize(static_cast<std::size_t>(length));
        widenAscii(bytes, length, target.data());
        return;
    }
    if (length <= kShortText) {
        // One conversion: a text has no more UTF-16 units than UTF-8 bytes.
        char16_t converted[kShortText];
        const int units = platform::utf8ToUtf16(bytes, length, converted, length);
        target.assign(converted, static_cast<std::size_t>(units));
        return;
    }
    const int units = platform::utf8ToUtf16(bytes, length, nullptr, 0);
    // The converted text must stay addressable with 32-bit byte counts.
    if (static_cast<uint64_t>(units) * sizeof(char16_t) > std::numeric_limits<uint32_t>::max()) {
        throw std::bad_alloc();
    }
    std::u16string converted(static_cast<std::size_t>(units), u'\0');
    platform::utf8ToUtf16(bytes, length, converted.data(), units);
    target = std::move(converted);
}

}  // namespace tolvex
