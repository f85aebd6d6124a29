// What the bridge host reads from the browser: any bytes, cut into native messages as they
// arrive in pieces of any size, each read as JSON and its values as the page's. Judged by: no
// read beyond the input (the sanitizers), only json_error for a text that does not read, a
// value written and read again writes the same text, the parts of any text join back to it,
// and every record made from a page's value released again (the leak check).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "bridge/native_messages.h"
#include "bridge/page_values.h"
#include "fuzz_input.h"
#include "native/value_conversion.h"

namespace {

namespace json = tolvex::json;
namespace bridge = tolvex::bridge;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bridge messages: %s\n", what);
    std::abort();
}

void throughPageValues(const json::Value& value, int depth) {
    tolvex::NativeRecord record;
    bridge::pageToNative(value, record.get());
    (void)bridge::nativeToPage(record.get());
    if (depth > 3) return;
    if (value.isArray()) {
        for (const json::Value& item : value.asArray()) throughPageValues(item, depth + 1);
    } else if (value.isObject()) {
        for (const auto& [key, member] : value.asObject()) throughPageValues(member, depth + 1);
    }
}

void checkMessage(const std::string& text) {
    json::Value value;
    try {
        value = json::parse(text);
    } catch (const json::json_error&) {
        return;
    }
    const std::string once = json::write(value);
    const std::string twice = json::write(json::parse(once));
    if (once != twice) fail("a value changed when written and read again");
    for (char c : once) {
        if (static_cast<unsigned char>(c) >= 0x80) fail("a written text that is not ASCII");
    }
    bridge::PartJoiner joiner;
    std::optional<std::string> whole;
    for (const std::string& message : bridge::outgoingMessages(once)) {
        if (message.size() - bridge::kLengthBytes > bridge::kMaxOutgoing) fail("a message over the limit");
        whole = joiner.take(message.substr(bridge::kLengthBytes));
    }
    if (!whole || *whole != once) fail("the parts did not join to the text");
    throughPageValues(value, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bridge::installBrowserMemory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tolvex::fuzzing::Input input(data, size);
    // The first byte chooses the size of the pieces the stream arrives in.
    const std::size_t piece = 1 + input.choice(64);
    const std::string_view stream(reinterpret_cast<const char*>(data) + (size - input.left()), input.left());
    bridge::MessageDecoder decoder;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        decoder.feed(stream.substr(at, piece));
        while (std::optional<std::string> text = decoder.next()) checkMessage(*text);
        if (decoder.broken()) break;
    }
    // The same bytes as one message's text.
    checkMessage(std::string(stream));
    return 0;
}
