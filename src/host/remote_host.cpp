#include "host/remote_host.h"

#include "host/component_server.h"
#include "isolation/wire_messages.h"

namespace tolvex::component_host {

namespace {

// A record the plug-in filled in goes over the component's, as the in-process host writes it:
// the value and the code, nothing cleared first. One the page left alone stays as it was.
bool writeOver(wire::RecordAnswer answer, NativeValue& target) {
    if (answer.written) {
        const NativeValue arrived = answer.written->release();
        target.value = arrived.value;
        target.type = arrived.type;
    }
    return answer.answered;
}

}  // namespace

struct RemoteHost::Frame {
    // Sends a synchronous request whose answer is one flag.
    template <typename Request>
    static bool flagAnswer(RemoteHost& host, const Request& request) {
        return wire::decode<wire::FlagAnswer>(host.server_.ask(wire::encode(request))).value;
    }
};

RemoteHost::RemoteHost(ComponentServer& server, uint32_t object)
    : server_(server), object_(object) {}

bool RemoteHost::mayAsk() const {
    return server_.onMainThread();
}

bool RemoteHost::addError(uint16_t code, const NativeChar* source, const NativeChar* description,
                          int32_t status) {
    if (!mayAsk()) return false;
    return Frame::flagAnswer(*this, wire::AddError{object_, code, wire::textOf(source),
                                                   wire::textOf(description), status});
}

bool RemoteHost::readSetting(const NativeChar* name, NativeValue& value) {
    if (!mayAsk()) return false;
    const std::string answer =
        server_.ask(wire::encode(wire::ReadSetting{object_, wire::textOf(name)}));
    return writeOver(wire::decode<wire::RecordAnswer>(answer), value);
}

bool RemoteHost::writeSetting(const NativeChar* name, const NativeValue& value) {
    if (!mayAsk()) return false;
    return Frame::flagAnswer(
        *this, wire::WriteSetting{object_, wire::textOf(name), wire::Record::borrowing(value)});
}

bool RemoteHost::registerProfile(const NativeChar* profile) {
    if (!mayAsk()) return false;
    return Frame::flagAnswer(*this, wire::RegisterProfile{object_, wire::textOf(profile)});
}

bool RemoteHost::queryBox(const NativeChar* question, NativeValue& answer) {
    if (!mayAsk()) return false;
    const std::string reply =
        server_.ask(wire::encode(wire::QueryBox{object_, wire::textOf(question)}));
    return writeOver(wire::decode<wire::RecordAnswer>(reply), answer);
}

bool RemoteHost::messageBox(const NativeChar* text) {
    if (!mayAsk()) return false;
    return Frame::flagAnswer(*this, wire::MessageBox{object_, wire::textOf(text)});
}

bool RemoteHost::hostInfo(HostDescription& description) {
    if (!mayAsk()) return false;
    wire::HostInfoAnswer answer = wire::decode<wire::HostInfoAnswer>(
        server_.ask(wire::encode(wire::HostInfo{object_})));
    if (!answer.description) return false;
    description.version = std::move(answer.description->version);
    description.userAgent = std::move(answer.description->userAgent);
    description.applicationKind = answer.description->applicationKind;
    return true;
}

// From any thread: the plug-in posts them in the order they arrive.
bool RemoteHost::externalEvent(const NativeChar* source, const NativeChar* message,
                               const NativeChar* data) {
    server_.tellExternalEvent(object_, source, message, data);
    return true;
}

bool RemoteHost::setStatusLine(const NativeChar* text) {
    server_.tell(wire::encode(wire::SetStatusLine{object_, wire::textOf(text)}));
    return true;
}

void RemoteHost::resetStatusLine() {
    server_.tell(wire::encode(wire::ResetStatusLine{object_}));
}

// The depth is the plug-in's, one for all components: told to it, and kept here for
// GetEventBufferDepth until the plug-in's next request brings its value.
bool RemoteHost::setEventBufferDepth(int32_t depth) {
    server_.setEventBufferDepth(depth);
    server_.tell(wire::encode(wire::SetEventBufferDepth{object_, depth}));
    return true;
}

int32_t RemoteHost::eventBufferDepth() {
    return server_.eventBufferDepth();
}

}  // namespace tolvex::component_host
