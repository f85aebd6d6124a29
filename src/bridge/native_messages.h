// Native messaging, the browser's way to a program it starts: each message a 4-byte length in
// the machine's own byte order, then that many bytes of UTF-8 JSON, on the program's standard
// input and output.
//
// A browser takes at most 1 MiB in one message from the program (beyond it the port closes and
// the program ends), so a longer message goes as parts: {"part": TEXT} for each piece of its
// JSON text in order, the last one {"part": TEXT, "last": true}; the extension joins the pieces
// and reads the whole. The pieces are cut from ASCII text (json::write writes nothing else), so
// no cut falls inside a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::bridge {

inline constexpr std::size_t kLengthBytes = 4;
// The most a browser takes in one message from the program.
inline constexpr std::size_t kMaxOutgoing = 1024 * 1024;
// The most the program takes in one message from the browser; a longer one ends the program.
inline constexpr uint32_t kMaxIncoming = 64u << 20;
// The most of a message's text one part carries: escaped, each byte may double.
inline constexpr std::size_t kPartBytes = 256 * 1024;

// The messages, length first, that carry one JSON text to the browser: the text itself when
// it fits in one, its parts otherwise.
std::vector<std::string> outgoingMessages(const std::string& text);

// Cuts messages from a byte stream as they arrive: feed it what was read, take the texts of
// the messages that are whole. A length beyond kMaxIncoming makes the stream broken.
class MessageDecoder {
  public:
    void feed(std::string_view bytes);
    // The next whole message's text, if one is there.
    std::optional<std::string> next();
    bool broken() const { return broken_; }

  private:
    std::string buffer_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

// Joins parts into the message they carry, as the extension does (for the tests and the
// fuzzer: it must invert outgoingMessages). Answers the whole text once the last part came;
// a text that is no part is passed through as it is.
class PartJoiner {
  public:
    std::optional<std::string> take(const std::string& text);

  private:
    std::string pending_;
};

}  // namespace tolvex::bridge
