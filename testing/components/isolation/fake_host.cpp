// A host program that breaks the protocol on purpose, for the tests of the plug-in's end of the
// channel. It answers every request as a well-behaved host of one component would (Create
// makes an object, GetVersion answers 1, GetExtensionName "Fake", the property "Pid" reads as
// its process number, every other property as 5, every method succeeds with nothing), except
// for what TOLVEX_FAKE_HOST names:
//   unsolicited   after its answer to a call, replies that answer nothing: well-formed answers
//                 to a property read, each a 1 MiB text, one after the other
//   ask-forever   a call asks the plug-in for its host information over and over (20,000
//                 times, then answers)
//   ignore-end    once the plug-in closes the channel, it lives on for 30 seconds
//   overcount     every frame it sends claims five notices sent before it, and it sends none
//   misplaced     before its answer to a call, sends an answer on the notices' channel, where
//                 only notices belong: one whose call number names no object, so that it
//                 would pass for a notice of an object gone
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "isolation/wire.h"
#include "isolation/wire_messages.h"
#include "native/host_heap.h"
#include "platform/frame_channel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

namespace wire = tolvex::wire;

using tolvex::platform::FrameChannel;

// The calls' channel, then the notices' channel.
std::vector<FrameChannel> channels;

int32_t processNumber() {
#if defined(_WIN32)
    return static_cast<int32_t>(GetCurrentProcessId());
#else
    return static_cast<int32_t>(getpid());
#endif
}

std::string mode() {
    const char* value = std::getenv("TOLVEX_FAKE_HOST");
    return value ? value : "";
}

[[noreturn]] void channelEnded() {
    if (mode() == "ignore-end") std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
}

std::string receive() {
    std::string frame;
    if (channels[0].receive(frame, FrameChannel::Clock::time_point::max()) !=
        tolvex::platform::Received::Frame) {
        channelEnded();
    }
    return frame;
}

// An encoded frame; the channel puts its own length in front, and in the wire's place goes
// the count of notices sent before it: none here, unless the mode claims some.
void send(std::string frame) {
    const char claimed = mode() == "overcount" ? 5 : 0;
    for (std::size_t i = 0; i < wire::kLengthBytes; ++i) frame[i] = i == 0 ? claimed : 0;
    if (!channels[0].send(frame)) channelEnded();
}

// A property read's answer holding a text of `units` units.
std::string textAnswer(uint32_t call, uint32_t units) {
    wire::RecordReply reply{call, wire::Record()};
    auto* text = static_cast<NativeChar*>(tolvex::hostHeapAllocate((units + 1) * sizeof(NativeChar)));
    for (uint32_t i = 0; i < units; ++i) text[i] = u'x';
    text[units] = 0;
    NativeValue& record = reply.value.owned();
    record.type = NativeType::WideString;
    record.value.wideStringValue.data = text;
    record.value.wideStringValue.length = units;
    return wire::encode(reply);
}

void callMethod(uint32_t call, uint32_t object) {
    if (mode() == "misplaced") {
        const std::string misplaced = wire::encode(wire::EmptyReply{object + 1000});
        if (!channels[1].send(std::string_view(misplaced).substr(wire::kLengthBytes))) {
            channelEnded();
        }
    }
    if (mode() == "ask-forever") {
        for (int i = 0; i < 20000; ++i) {
            send(wire::encode(wire::HostInfo{object}));
            if (wire::kindOf(receive()) != wire::Kind::HostAnswer) std::_Exit(3);
        }
    }
    // Called, no parameters, no result, no outputs, success.
    wire::CallReply reply;
    reply.call = call;
    reply.called = true;
    reply.ok = true;
    send(wire::encode(reply));
    if (mode() == "unsolicited") {
        for (int i = 0; i < 64; ++i) send(textAnswer(call, 512 * 1024));
    }
}

}  // namespace

int main(int argc, char** argv) {
    channels = tolvex::platform::inheritedFrameChannels(argc, argv);
    if (channels.size() != 2) return 2;
    for (;;) {
        const std::string frame = receive();
        wire::RequestHead head;
        wire::Reader reader(frame);
        wire::detail::get(reader, head);
        const uint32_t call = head.call;
        switch (reader.kind()) {
            case wire::Kind::Create:
                send(wire::encode(wire::FlagReply{call, true}));
                break;
            case wire::Kind::GetVersion:
                send(wire::encode(wire::NumberReply{call, 1}));
                break;
            case wire::Kind::GetExtensionName:
                send(wire::encode(wire::TextReply{call, u"Fake"}));
                break;
            case wire::Kind::GetProperty: {
                const wire::GetProperty request = wire::decode<wire::GetProperty>(frame);
                wire::RecordReply reply{call, wire::Record()};
                reply.value.owned().type = NativeType::Int32;
                reply.value.owned().value.int32Value =
                    request.name == u"Pid" ? processNumber() : 5;
                send(wire::encode(reply));
                break;
            }
            case wire::Kind::CallMethod:
                callMethod(call, head.object);
                break;
            case wire::Kind::Release:
                break;
            default:
                send(wire::encode(wire::EmptyReply{call}));
        }
    }
}
