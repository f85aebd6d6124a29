#include "script_text.h"

#include <cstdint>

namespace tolvex::pagehost {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One character of a byte sequence at `at`, which moves past it. `strict`: standard UTF-8
// (no surrogates, shortest form, at most U+10FFFF); otherwise the engine's form, which also
// holds surrogates. Answers nothing for an ill-formed sequence, of which one byte is skipped.
bool next(std::string_view bytes, std::size_t& at, bool strict, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        c = lead;
        ++at;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        ++at;
        return false;
    }
    if (at + length > bytes.size()) {
        ++at;
        return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return false;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (value < smallest || value > 0x10FFFF || (strict && surrogate)) {
        ++at;
        return false;
    }
    at += length;
    c = value;
    return true;
}

bool isHigh(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::string engineToUtf8(std::string_view engineBytes) {
    std::string out;
    out.reserve(engineBytes.size());
    std::size_t at = 0;
    while (at < engineBytes.size()) {
        char32_t c = 0;
        if (!next(engineBytes, at, false, c)) {
            append(out, kReplacement);
            continue;
        }
        if (isHigh(c)) {
            std::size_t after = at;
            char32_t low = 0;
            if (after < engineBytes.size() && next(engineBytes, after, false, low) && isLow(low)) {
                at = after;
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            } else {
                c = kReplacement;
            }
        } else if (isLow(c)) {
            c = kReplacement;
        }
        append(out, c);
    }
    return out;
}

std::string utf8ToEngine(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t at = 0;
    while (at < utf8.size()) {
        char32_t c = 0;
        if (!next(utf8, at, true, c)) c = kReplacement;
        if (c >= 0x10000) {
            // The engine holds such a character as its two halves, as its own string literals
            // do, so the page's text and the plug-in's compare equal.
            append(out, 0xD800 + ((c - 0x10000) >> 10));
            append(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            append(out, c);
        }
    }
    return out;
}

}  // namespace tolvex::pagehost
