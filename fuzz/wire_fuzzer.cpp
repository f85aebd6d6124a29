// The frames one end of a component host's channel reads from the other: any bytes, read field
// by field in any order a message could take, and decoded as every message of the wire. Judged
// by: no read beyond the frame (the sanitizers), only wire_error for what does not read, every
// record decoded into the host heap released again, a record that did read crosses again
// unchanged, and a message that did decode encodes to the very bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "isolation/wire.h"
#include "isolation/wire_messages.h"
#include "native/host_heap.h"
#include "native/value_conversion.h"

namespace {

using tolvex::NativeRecord;

namespace wire = tolvex::wire;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wire: %s\n", what);
    std::abort();
}

// A record read back from its own encoding encodes to the same bytes.
void checkRoundTrip(const NativeValue& record) {
    const std::string once = wire::Writer(wire::Kind::Reply).record(record).finish();
    const std::string fields = once.substr(wire::kLengthBytes);
    wire::Reader again(fields);
    NativeRecord copy;
    again.record(copy.get());
    again.finish();
    const std::string twice = wire::Writer(wire::Kind::Reply).record(copy.get()).finish();
    if (once != twice) fail("a record changed on its way across");
}

// Decodes the frame as the message; one that reads must encode to the same bytes.
template <typename Message>
void checkMessage(std::string_view frame) {
    try {
        const Message message = wire::decode<Message>(frame);
        const std::string again = wire::encode(message).substr(wire::kLengthBytes);
        if (again != frame) fail("a message encoded to other bytes than it was read from");
    } catch (const wire::wire_error&) {
    }
}

// An event that reads, appended from its texts as the host's components give them
// (zero-terminated, so only texts without a zero unit), makes the same bytes again.
void checkAppendedEvent(std::string_view frame) {
    try {
        const wire::ExternalEvent event = wire::decode<wire::ExternalEvent>(frame);
        for (const wire::Text* text : {&event.source, &event.message, &event.data}) {
            if (*text && text->value().find(u'\0') != std::u16string::npos) return;
        }
        std::string appended;
        wire::appendExternalEvent(appended, event.object, wire::pointerOf(event.source),
                                  wire::pointerOf(event.message), wire::pointerOf(event.data));
        if (appended.substr(wire::kLengthBytes) != frame) {
            fail("an event appended to other bytes than it was read from");
        }
    } catch (const wire::wire_error&) {
    }
}

template <typename... Messages>
void checkMessages(std::string_view frame) {
    (checkMessage<Messages>(frame), ...);
}

void checkEveryMessage(std::string_view frame) {
    namespace w = wire;
    checkMessages<w::Create, w::ApplyLocale, w::GetVersion, w::GetExtensionName, w::Shutdown,
                  w::PropertyCount, w::MethodCount, w::Release, w::PropertyReadable,
                  w::PropertyWritable, w::HasReturnValue, w::ParameterCount, w::PropertyName,
                  w::MethodName, w::ParameterDefault, w::FindProperty, w::FindMethod,
                  w::GetProperty, w::SetProperty, w::CallMethod, w::ClassNames>(frame);
    checkMessages<w::FlagReply, w::NumberReply, w::TextReply, w::EmptyReply, w::RecordReply,
                  w::ClassNamesReply, w::CallReply, w::Failure>(frame);
    checkMessages<w::AddError, w::ReadSetting, w::RegisterProfile, w::QueryBox, w::MessageBox,
                  w::SetStatusLine, w::WriteSetting, w::HostInfo, w::ResetStatusLine,
                  w::ExternalEvent, w::SetEventBufferDepth>(frame);
    checkMessages<w::FlagAnswer, w::RecordAnswer, w::HostInfoAnswer>(frame);
    checkAppendedEvent(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the order of the reads; the rest is the frame.
    uint8_t program = data[0];
    const std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
    const int64_t blocks = tolvex::hostHeapBlocksInUse();
    try {
        wire::Reader reader(frame);
        for (int step = 0; step < 64; ++step) {
            switch ((program >> (2 * (step % 4))) & 3) {
                case 0:
                    reader.i32();
                    break;
                case 1: {
                    bool present = false;
                    const std::u16string text = reader.text(&present);
                    if (!present && !text.empty()) fail("an absent text with units");
                    break;
                }
                case 2: {
                    NativeRecord record;
                    reader.record(record.get());
                    checkRoundTrip(record.get());
                    break;
                }
                case 3: {
                    const int32_t count = reader.recordCount();
                    if (count < 0) fail("a negative count");
                    for (int32_t i = 0; i < count; ++i) {
                        NativeRecord record;
                        reader.record(record.get());
                    }
                    break;
                }
            }
            if (step % 4 == 3) program = static_cast<uint8_t>(program * 37 + 11);
        }
        reader.finish();
    } catch (const wire::wire_error&) {
    }
    checkEveryMessage(frame);
    if (tolvex::hostHeapBlocksInUse() != blocks) fail("a block of the host heap was left behind");
    return 0;
}
