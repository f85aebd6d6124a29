// Text at the border with the browser: inside the plug-in every text is UTF-16, the browser
// and the page speak UTF-8. Lengths are explicit: zero units and bytes are text like any other.
#pragma once

#include <cstdint>
#include <string>

#include "npapi/npapi.h"

namespace tolvex {

// Makes `value` a script string of the text, in a buffer from the browser's allocator.
// An empty text gives a string of length 0 that owns no buffer (nothing is asked of the
// allocator for it). Out of memory raises std::bad_alloc and leaves `value` untouched.
void wideToUtf8Value(const char16_t* text, int32_t units, NPVariant& value);

// Replaces `target` with the UTF-8 form of the text; a length of 0 or less empties it.
void wideToUtf8(const char16_t* text, int32_t units, std::string& target);

// Replaces `target` with the UTF-16 form of the bytes; a length of 0 or less empties it.
void utf8ToWide(const char* bytes, int32_t length, std::u16string& target);

// Whether every byte is below 0x80. Such a text, as member names and most values are, is its
// own UTF-16 form byte for byte (widenAscii writes it into room for `length` units), so it
// needs no decoder.
bool isAscii(const char* bytes, int32_t length);
void widenAscii(const char* bytes, int32_t length, char16_t* target);

inline std::u16string utf8ToWide(const std::string& bytes) {
    std::u16string wide;
    utf8ToWide(bytes.data(), static_cast<int32_t>(bytes.size()), wide);
    return wide;
}

inline std::string wideToUtf8(const std::u16string& text) {
    std::string bytes;
    wideToUtf8(text.data(), static_cast<int32_t>(text.size()), bytes);
    return bytes;
}

}  // namespace tolvex
