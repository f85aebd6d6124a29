// Text helpers of the configurable component: UTF-8 and UTF-16 without any platform help (the
// component stands on the contract header alone), and the quoted form in which texts appear in
// descriptions and in the call record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::test_component {

// UTF-8 to UTF-16. Three-byte encodings of surrogates become those single units, so a
// description can carry a lone surrogate; ill-formed bytes become U+FFFD.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate is encoded in three bytes (the inverse of toUtf16).
std::string toUtf8(std::u16string_view utf16);

// The quoted form: "text" with \" \\ \n \t \0 and \xNN (other control bytes) escaped.
std::string quote(std::string_view bytes);
// The quoted form of UTF-16 text: as quote(), with \uXXXX for lone surrogates and controls.
std::string quote(std::u16string_view units);
// A pointer as 0x followed by lowercase hex digits, null as "null".
std::string pointerText(const void* pointer);

// Splits one line of a description into words at white space; a double quote opens a quoted
// section that runs to its closing quote, spaces included (so str:"a b" is one word), and "#"
// outside quotes starts a comment. Words keep their quotes; nullopt (with error) for an
// unterminated quote.
std::optional<std::vector<std::string>> splitWords(std::string_view line, std::string& error);
// The text a word stands for: a quoted word unescaped (\" \\ \n \t \0 \xNN as a byte, \uXXXX as
// UTF-8, surrogates included), a bare word as it is.
std::optional<std::string> wordText(std::string_view word, std::string& error);

}  // namespace tolvex::test_component
