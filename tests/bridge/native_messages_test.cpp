#include "bridge/native_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bridge/json.h"

namespace tolvex::bridge {
namespace {

uint32_t lengthOf(const std::string& message) {
    uint32_t length = 0;
    std::memcpy(&length, message.data(), kLengthBytes);
    return length;
}

// A JSON text of about `size` bytes whose string holds `pattern` repeated, as json::write
// writes it.
std::string textOfSize(std::size_t size, const std::string& pattern) {
    std::string inner;
    while (inner.size() < size) inner += pattern;
    inner.resize(size);
    return json::write(json::Value(json::Object{{"value", json::Value(inner)}}));
}

TEST(NativeMessages, EachMessageFitsTheBrowsersLimitAndThePartsJoinToTheText) {
    // Around the limit, and far beyond it, with the bytes that escaping doubles.
    for (const std::size_t size : {std::size_t{10}, kMaxOutgoing - 20, kMaxOutgoing - 12,
                                   kMaxOutgoing, kMaxOutgoing + 1, 2 * kMaxOutgoing + 7}) {
        for (const std::string pattern : {"a", "\\\"", "\x01"}) {
            SCOPED_TRACE(std::to_string(size) + " bytes of " + json::write(json::Value(pattern)));
            const std::string text = textOfSize(size, pattern);
            const std::vector<std::string> messages = outgoingMessages(text);
            PartJoiner joiner;
            std::optional<std::string> whole;
            for (std::size_t i = 0; i < messages.size(); ++i) {
                const std::string& message = messages[i];
                ASSERT_GE(message.size(), kLengthBytes);
                EXPECT_EQ(lengthOf(message), message.size() - kLengthBytes);
                EXPECT_LE(message.size() - kLengthBytes, kMaxOutgoing);
                const std::string body = message.substr(kLengthBytes);
                // Every message is JSON the browser can read.
                EXPECT_NO_THROW(json::parse(body));
                EXPECT_FALSE(whole.has_value()) << "a message after the whole";
                whole = joiner.take(body);
            }
            ASSERT_TRUE(whole.has_value());
            EXPECT_EQ(*whole, text);
            EXPECT_EQ(messages.size() == 1, text.size() <= kMaxOutgoing);
        }
    }
}

TEST(NativeMessages, TheDecoderCutsMessagesHoweverTheBytesArrive) {
    std::string stream;
    const std::vector<std::string> texts = {"{}", "", "[1,2,3]", std::string(70000, 'x')};
    for (const std::string& text : texts) {
        const auto length = static_cast<uint32_t>(text.size());
        stream.append(reinterpret_cast<const char*>(&length), kLengthBytes);
        stream += text;
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        MessageDecoder decoder;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.feed(std::string_view(stream).substr(at, piece));
            while (std::optional<std::string> text = decoder.next()) got.push_back(*text);
        }
        EXPECT_EQ(got, texts);
        EXPECT_FALSE(decoder.broken());
    }
}

TEST(NativeMessages, ALengthBeyondTheLimitBreaksTheStream) {
    for (const uint32_t length : {kMaxIncoming + 1, 0xFFFFFFFFu}) {
        MessageDecoder decoder;
        decoder.feed(std::string_view(reinterpret_cast<const char*>(&length), kLengthBytes));
        EXPECT_FALSE(decoder.next().has_value());
        EXPECT_TRUE(decoder.broken());
        // Nothing after it is read as a message.
        const uint32_t small = 2;
        decoder.feed(std::string_view(reinterpret_cast<const char*>(&small), kLengthBytes));
        decoder.feed("{}");
        EXPECT_FALSE(decoder.next().has_value());
    }
    MessageDecoder atLimit;
    const uint32_t limit = kMaxIncoming;
    atLimit.feed(std::string_view(reinterpret_cast<const char*>(&limit), kLengthBytes));
    EXPECT_FALSE(atLimit.next().has_value());
    EXPECT_FALSE(atLimit.broken()) << "a message of the limit's length is still awaited";
}

}  // namespace
}  // namespace tolvex::bridge
