/*
 * Converts text between UTF-8 and UTF-16 and between its raw form and a quoted, escaped form.
 * splitWords cuts a line into words but leaves quotes and escapes untouched; wordText later strips
 * and decodes them for a piece that begins with its quote. Code points become UTF-8 through
 * appendUtf8, which accepts surrogates, so a lone one survives the way from an escape to UTF-16
 * and back. The conversions never fail, while the two parsing functions return nullopt and set
 * error only then. Nothing is kept between calls.
 */
#include "configurable/text.h"

#include <cstdio>

namespace tolvex::test_component {
namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool isSurrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// Encodes whatever it is given, surrogates included: 0xD83D comes out as the bytes ED A0 BD.
// Callers that want real pairs joined must combine them first.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// The mask keeps the output at two digits, so the four characters and the terminator fit the
// buffer.
std::string hexByte(unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", value & 0xFF);
    return buffer;
}

std::string hexUnit(unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", value & 0xFFFF);
    return buffer;
}

// Answers -1 for a character that is no hex digit, which wordText takes as a bad escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The sequence length follows from the lead byte alone. 0 marks bytes that cannot start a
        // sequence: continuation bytes, C0 and C1 (which could only start overlong forms) and F5
        // upwards.
        std::size_t length = lead < 0x80                   ? 1
                             : lead >= 0xF0 && lead < 0xF5 ? 4
                             : lead >= 0xE0 && lead < 0xF0 ? 3
                             : lead >= 0xC2 && lead < 0xE0 ? 2
                                                           : 0;
        // A sequence cut off by the end of the text is handled like a bad lead byte, which also
        // keeps the loop below from reading past the end.
        if (length == 0 || i + length > utf8.size()) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        std::uint32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
        bool wellFormed = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) wellFormed = false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. Anything below it is an
        // overlong form, such as E0 80 80 for zero, and is refused.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!wellFormed || codePoint < smallest[length] || codePoint > 0x10FFFF) {
            out += kReplacement;
            // Only the lead byte is skipped, so a valid character inside the broken sequence is
            // kept: E2 82 41 gives two replacement units and then "A".
            ++i;
            continue;
        }
        // Splits the 20 bits above 0x10000 over two units: 0x1F600 leaves 0xF600, which gives
        // 0xD83D and 0xDE00.
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            out += static_cast<char16_t>(codePoint);
        }
        i += length;
    }
    return out;
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const std::uint32_t unit = utf16[i];
        // Only a high unit directly followed by a low one is joined. A unit left without its
        // partner goes to the other branch and is encoded by itself.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::string quote(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\0') {
            // The short form is unambiguous even before a digit, since wordText reads exactly one
            // character after the backslash here.
            out += "\\0";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += hexByte(byte);
        } else {
            // Bytes from 0x80 up pass unchanged, so UTF-8 stays readable and ill-formed bytes are
            // not marked.
            out += c;
        }
    }
    return out + "\"";
}

std::string quote(std::u16string_view units) {
    std::string out = "\"";
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t unit = units[i];
        // Pairs are tested before the escapes, so that the surrogate test further down sees lone
        // units only.
        const bool pairs = unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() &&
                           units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
        if (pairs) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit == '\n') {
            out += "\\n";
        } else if (unit == '\t') {
            out += "\\t";
        } else if (unit == 0) {
            out += "\\0";
        } else if (unit < 0x20 || unit == 0x7F || isSurrogate(unit)) {
            out += hexUnit(unit);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out + "\"";
}

std::string pointerText(const void* pointer) {
    if (!pointer) return "null";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return buffer;
}

std::optional<std::vector<std::string>> splitWords(std::string_view line, std::string& error) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        // A comment starts only where a word would begin; in a#b the sign is part of the word.
        if (line[i] == '#') break;
        std::string word;
        bool inQuote = false;
        while (i < line.size() &&
               (inQuote || (line[i] != ' ' && line[i] != '\t' && line[i] != '\r'))) {
            const char c = line[i++];
            word += c;
            // Takes the escaped character along unseen, so that \" does not close the quote.
            // Outside quotes a backslash is an ordinary character.
            if (inQuote && c == '\\' && i < line.size()) {
                word += line[i++];
            } else if (c == '"') {
                inQuote = !inQuote;
            }
        }
        if (inQuote) {
            error = "unterminated quote";
            return std::nullopt;
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<std::string> wordText(std::string_view word, std::string& error) {
    // A bare word is not unescaped: its backslashes stay as they are, and an empty word gives an
    // empty text.
    if (word.empty() || word.front() != '"') return std::string(word);
    if (word.size() < 2 || word.back() != '"') {
        error = "text after a closing quote: " + std::string(word);
        return std::nullopt;
    }
    std::string out;
    // Runs from after the opening quote to before the closing one, so a quote met here unescaped
    // means that the quoted part ended early, as in "a"b".
    for (std::size_t i = 1; i + 1 < word.size(); ++i) {
        const char c = word[i];
        if (c == '"') {
            error = "text after a closing quote: " + std::string(word);
            return std::nullopt;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // The character after the backslash would be the final quote, which belongs to the word
        // and not to the escape.
        if (i + 2 >= word.size()) {
            error = "lone backslash in " + std::string(word);
            return std::nullopt;
        }
        const char escape = word[++i];
        switch (escape) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '0':
                out += '\0';
                break;
            case 'x':
            case 'u': {
                const std::size_t digits = escape == 'x' ? 2 : 4;
                std::uint32_t value = 0;
                for (std::size_t k = 0; k < digits; ++k) {
                    // The bound leaves out the closing quote, so "\x4" fails for want of a second
                    // digit.
                    const int digit = i + 1 < word.size() - 1 ? hexDigit(word[i + 1]) : -1;
                    if (digit < 0) {
                        error = "bad escape in " + std::string(word);
                        return std::nullopt;
                    }
                    value = value * 16 + static_cast<std::uint32_t>(digit);
                    ++i;
                }
                if (escape == 'x') {
                    out += static_cast<char>(value);
                } else {
                    appendUtf8(out, value);
                }
                break;
            }
            default:
                error = "bad escape in " + std::string(word);
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace tolvex::test_component
