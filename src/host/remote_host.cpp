#include "host/remote_host.h"

#include "host/component_server.h"
#include "isolation/wire.h"

namespace tolvex::component_host {

namespace {

// The plug-in's answer to a host request, read to its end by whoever takes its fields.
struct Answer {
    explicit Answer(std::string frame) : bytes(std::move(frame)), reader(bytes) {}
    std::string bytes;
    wire::Reader reader;
};

// A record the plug-in filled in goes over the component's, as the in-process host writes it:
// the value and the code, nothing cleared first. One the page left alone stays as it was.
void writeOver(wire::Reader& answer, NativeValue& target) {
    if (!answer.flag()) return;
    NativeValue arrived{};
    answer.record(arrived);
    target.value = arrived.value;
    target.type = arrived.type;
}

}  // namespace

struct RemoteHost::Frame {
    static wire::Writer of(const RemoteHost& host, wire::Kind kind) {
        wire::Writer w(kind);
        w.u32(host.object_);
        return w;
    }
    // Sends a synchronous request whose answer is one flag.
    static bool flagAnswer(RemoteHost& host, wire::Writer& w) {
        Answer answer(host.server_.ask(w.finish()));
        const bool result = answer.reader.flag();
        answer.reader.finish();
        return result;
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
    wire::Writer w = Frame::of(*this, wire::Kind::AddError);
    w.u32(code).text(source).text(description).i32(status);
    return Frame::flagAnswer(*this, w);
}

bool RemoteHost::readSetting(const NativeChar* name, NativeValue& value) {
    if (!mayAsk()) return false;
    wire::Writer w = Frame::of(*this, wire::Kind::ReadSetting);
    w.text(name);
    Answer answer(server_.ask(w.finish()));
    const bool result = answer.reader.flag();
    writeOver(answer.reader, value);
    answer.reader.finish();
    return result;
}

bool RemoteHost::writeSetting(const NativeChar* name, const NativeValue& value) {
    if (!mayAsk()) return false;
    wire::Writer w = Frame::of(*this, wire::Kind::WriteSetting);
    w.text(name).record(value);
    return Frame::flagAnswer(*this, w);
}

bool RemoteHost::registerProfile(const NativeChar* profile) {
    if (!mayAsk()) return false;
    wire::Writer w = Frame::of(*this, wire::Kind::RegisterProfile);
    w.text(profile);
    return Frame::flagAnswer(*this, w);
}

bool RemoteHost::queryBox(const NativeChar* question, NativeValue& answer) {
    if (!mayAsk()) return false;
    wire::Writer w = Frame::of(*this, wire::Kind::QueryBox);
    w.text(question);
    Answer reply(server_.ask(w.finish()));
    const bool result = reply.reader.flag();
    writeOver(reply.reader, answer);
    reply.reader.finish();
    return result;
}

bool RemoteHost::messageBox(const NativeChar* text) {
    if (!mayAsk()) return false;
    wire::Writer w = Frame::of(*this, wire::Kind::MessageBox);
    w.text(text);
    return Frame::flagAnswer(*this, w);
}

bool RemoteHost::hostInfo(HostDescription& description) {
    if (!mayAsk()) return false;
    wire::Writer w = Frame::of(*this, wire::Kind::HostInfo);
    Answer answer(server_.ask(w.finish()));
    if (!answer.reader.flag()) {
        answer.reader.finish();
        return false;
    }
    description.version = answer.reader.text();
    description.userAgent = answer.reader.text();
    description.applicationKind = answer.reader.i32();
    answer.reader.finish();
    return true;
}

// From any thread: the plug-in posts them in the order they arrive.
bool RemoteHost::externalEvent(const NativeChar* source, const NativeChar* message,
                               const NativeChar* data) {
    wire::Writer w = Frame::of(*this, wire::Kind::ExternalEvent);
    w.text(source).text(message).text(data);
    server_.tell(w.finish());
    return true;
}

bool RemoteHost::setStatusLine(const NativeChar* text) {
    wire::Writer w = Frame::of(*this, wire::Kind::SetStatusLine);
    w.text(text);
    server_.tell(w.finish());
    return true;
}

void RemoteHost::resetStatusLine() {
    server_.tell(Frame::of(*this, wire::Kind::ResetStatusLine).finish());
}

// The depth is the plug-in's, one for all components: told to it, and kept here for
// GetEventBufferDepth until the plug-in's next request brings its value.
bool RemoteHost::setEventBufferDepth(int32_t depth) {
    server_.setEventBufferDepth(depth);
    wire::Writer w = Frame::of(*this, wire::Kind::SetEventBufferDepth);
    w.i32(depth);
    server_.tell(w.finish());
    return true;
}

int32_t RemoteHost::eventBufferDepth() {
    return server_.eventBufferDepth();
}

}  // namespace tolvex::component_host
