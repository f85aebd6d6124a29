// The driver adapter: each component object is served by the component host program's own
// server (tools/component-host, ComponentServer), run on a thread of this process over an
// in-process channel, and spoken to in the wire's frames (isolation/wire.h) exactly as the
// plug-in speaks to a host process. Idle servers are kept and serve the next object.
#include "component_driver.h"

#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "component_server.h"
#include "isolation/wire.h"
#include "native/value_conversion.h"
#include "platform/process.h"
#include "script/exceptions.h"

#if defined(_WIN32)
#include <windows.h>
// The wire has a request of that name; the system's macro is not wanted here.
#undef MessageBox
#else
#include <sys/socket.h>
#endif

namespace tolvex::bridge {

namespace {

// A record code no component uses: a host service that left the record as it was.
constexpr auto kUntouched = static_cast<NativeTypeCode>(0xFFFF);

// Two connected ends of a channel inside this process.
std::pair<platform::Channel, platform::Channel> channelPair() {
#if defined(_WIN32)
    HANDLE aRead = nullptr, aWrite = nullptr, bRead = nullptr, bWrite = nullptr;
    if (!CreatePipe(&aRead, &bWrite, nullptr, 0)) throw std::bad_alloc();
    if (!CreatePipe(&bRead, &aWrite, nullptr, 0)) {
        CloseHandle(aRead);
        CloseHandle(bWrite);
        throw std::bad_alloc();
    }
    return {platform::Channel(reinterpret_cast<intptr_t>(aRead), reinterpret_cast<intptr_t>(aWrite)),
            platform::Channel(reinterpret_cast<intptr_t>(bRead), reinterpret_cast<intptr_t>(bWrite))};
#else
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::bad_alloc();
    return {platform::Channel(ends[0], ends[0]), platform::Channel(ends[1], ends[1])};
#endif
}

bool isNotice(wire::Kind kind) {
    return static_cast<uint8_t>(kind) >= static_cast<uint8_t>(wire::Kind::ExternalEvent);
}

void clearAll(std::vector<NativeValue>& records) {
    for (NativeValue& record : records) clearNativeValue(record);
    records.clear();
}

}  // namespace

MethodAnswer::~MethodAnswer() {
    clearNativeValue(result);
    clearAll(outputs);
}

// One server on a thread of its own, and our end of its channel, read by a thread of its own
// that hands notices to the host at once and every other frame to the host's main thread.
class Server {
  public:
    explicit Server(ComponentHostSide& host) : host_(host) {
        auto [ours, theirs] = channelPair();
        channel_ = std::move(ours);
        // The server's thread is its main thread: only there may a component ask its host.
        std::thread([channel = std::move(theirs)]() mutable {
            component_host::ComponentServer server(std::move(channel));
            server.run();
        }).detach();
        std::thread([this] { readFrames(); }).detach();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void attach(DrivenComponent* component) {
        std::lock_guard guard(lock_);
        component_ = component;
    }

    void send(const std::string& frame) {
        // The server ends the process when the channel breaks; so does the host.
        if (!channel_.write(frame.data(), frame.size())) std::_Exit(4);
    }

  private:
    void readFrames() {
        for (;;) {
            unsigned char header[wire::kLengthBytes];
            if (!channel_.read(header, sizeof header)) std::_Exit(4);
            std::string frame;
            try {
                frame.assign(wire::frameLength(header), '\0');
            } catch (const wire::wire_error&) {
                std::_Exit(4);
            }
            if (!channel_.read(frame.data(), frame.size())) std::_Exit(4);
            DrivenComponent* component = nullptr;
            {
                std::lock_guard guard(lock_);
                component = component_;
            }
            if (!component) continue;
            try {
                wire::Reader reader(frame);
                if (isNotice(reader.kind())) {
                    notice(*component, reader);
                } else {
                    host_.frameArrived(*component, std::move(frame));
                }
            } catch (const wire::wire_error&) {
                std::_Exit(4);
            }
        }
    }

    void notice(DrivenComponent& component, wire::Reader& r) {
        switch (r.kind()) {
            case wire::Kind::ExternalEvent: {
                const std::u16string source = r.text();
                const std::u16string message = r.text();
                const std::u16string data = r.text();
                r.finish();
                host_.externalEvent(component, source, message, data);
                return;
            }
            case wire::Kind::SetStatusLine: {
                const std::u16string text = r.text();
                r.finish();
                host_.setStatusLine(component, text);
                return;
            }
            case wire::Kind::ResetStatusLine:
                r.finish();
                host_.resetStatusLine(component);
                return;
            case wire::Kind::SetEventBufferDepth: {
                const int32_t depth = r.i32();
                r.finish();
                host_.setEventBufferDepth(depth);
                return;
            }
            default:
                throw wire::wire_error("not a notice");
        }
    }

    ComponentHostSide& host_;
    platform::Channel channel_;
    std::mutex lock_;
    DrivenComponent* component_ = nullptr;
};

struct ComponentDriver::Servers {
    std::mutex lock;
    // Servers are never ended: their threads use them as long as the process lives.
    std::vector<std::unique_ptr<Server>> all;
    std::deque<Server*> idle;

    Server* take(ComponentHostSide& host) {
        std::lock_guard guard(lock);
        if (!idle.empty()) {
            Server* server = idle.front();
            idle.pop_front();
            return server;
        }
        all.push_back(std::make_unique<Server>(host));
        return all.back().get();
    }
    void giveBack(Server* server) {
        server->attach(nullptr);
        std::lock_guard guard(lock);
        idle.push_back(server);
    }
};

namespace {

constexpr char kNoObject[] = "The add-in object does not exist (ended or never made)";

class ServedComponent final : public DrivenComponent {
  // The helpers first: the members below deduce their answers from ask.
    void requireObject() const {
        if (ended_) throw lib_exception(kNoObject);
    }

    wire::Writer begin(wire::Kind kind) {
        wire::Writer w(kind);
        w.i32(host_.eventBufferDepth());
        return w;
    }

    template <typename Read>
    auto ask(wire::Writer& w, Read read) {
        struct UnderWay {
            int& calls;
            explicit UnderWay(int& c) : calls(c) { ++calls; }
            ~UnderWay() { --calls; }
        } underWay(calls_);
        server_->send(w.finish());
        for (;;) {
            const std::string frame = host_.awaitFrame(*this);
            wire::Reader r(frame);
            switch (r.kind()) {
                case wire::Kind::Reply: {
                    auto answer = read(r);
                    r.finish();
                    return answer;
                }
                case wire::Kind::Failure: {
                    const auto fault = static_cast<wire::Fault>(r.u8());
                    bool present = false;
                    const std::u16string message = r.text(&present);
                    r.finish();
                    if (fault == wire::Fault::OutOfMemory) throw std::bad_alloc();
                    // The server's messages are its own texts, ASCII.
                    throw lib_exception(std::string(message.begin(), message.end()));
                }
                default:
                    server_->send(serve(r));
            }
        }
    }

    // A component's request, answered through the host side.
    std::string serve(wire::Reader& r) {
        wire::Writer w(wire::Kind::HostAnswer);
        switch (r.kind()) {
            case wire::Kind::AddError: {
                const uint32_t code = r.u32();
                const std::u16string source = r.text();
                const std::u16string description = r.text();
                const int32_t status = r.i32();
                r.finish();
                w.u8(host_.addError(*this, static_cast<uint16_t>(code), source, description, status));
                break;
            }
            case wire::Kind::ReadSetting:
            case wire::Kind::QueryBox: {
                const std::u16string text = r.text();
                r.finish();
                NativeRecord record;
                record.get().type = kUntouched;
                const bool served = r.kind() == wire::Kind::ReadSetting
                                        ? host_.readSetting(*this, text, record.get())
                                        : host_.queryBox(*this, text, record.get());
                const bool written = record.get().type != kUntouched;
                if (!written) record.get().type = NativeType::Empty;
                w.u8(served ? 1 : 0).u8(written ? 1 : 0);
                if (written) w.record(record.get());
                break;
            }
            case wire::Kind::WriteSetting: {
                const std::u16string name = r.text();
                NativeRecord record;
                r.record(record.get());
                r.finish();
                w.u8(host_.writeSetting(*this, name, record.get()) ? 1 : 0);
                break;
            }
            case wire::Kind::RegisterProfile: {
                const std::u16string name = r.text();
                r.finish();
                w.u8(host_.registerProfile(*this, name) ? 1 : 0);
                break;
            }
            case wire::Kind::MessageBox: {
                const std::u16string text = r.text();
                r.finish();
                w.u8(host_.messageBox(*this, text) ? 1 : 0);
                break;
            }
            case wire::Kind::HostInfo: {
                r.finish();
                std::u16string version;
                std::u16string userAgent;
                const bool given = host_.hostInfo(*this, version, userAgent);
                w.u8(given ? 1 : 0);
                if (given) w.text(version).text(userAgent).i32(2);
                break;
            }
            default:
                // Every input element goes with the call: the server never needs to ask.
                throw wire::wire_error("an unexpected request");
        }
        return w.finish();
    }


  public:
  public:
    ServedComponent(ComponentHostSide& host, ComponentDriver::Servers& servers)
        : host_(host), servers_(servers), server_(servers.take(host)) {
        server_->attach(this);
    }
    ~ServedComponent() override {
        try {
            if (made_ && !ended_) shutdown();
        } catch (...) {
            // The object stays with its server, which is then not used again.
            return;
        }
        servers_.giveBack(server_);
    }

    bool create(const std::u16string& className, const std::u16string& libraryPath) override {
        wire::Writer w = begin(wire::Kind::Create);
        w.text(className).text(libraryPath);
        made_ = true;
        return ask(w, [](wire::Reader& r) { return r.u8() != 0; });
    }

    void applyLocale(const std::u16string& locale) override {
        wire::Writer w = begin(wire::Kind::ApplyLocale);
        w.text(locale);
        ask(w, [](wire::Reader&) { return 0; });
    }

    int32_t version() override {
        wire::Writer w = begin(wire::Kind::GetVersion);
        return ask(w, [](wire::Reader& r) { return r.i32(); });
    }

    std::u16string extensionName() override {
        wire::Writer w = begin(wire::Kind::GetExtensionName);
        return ask(w, [](wire::Reader& r) { return r.text(); });
    }

    bool busy() const override { return calls_ > 0; }

    void shutdown() override {
        if (!server_ || !made_) return;
        wire::Writer w = begin(wire::Kind::Shutdown);
        ask(w, [](wire::Reader&) { return 0; });
        ended_ = true;
    }

    void getProperty(const std::u16string& name, NativeValue& result) override {
        requireObject();
        wire::Writer w = begin(wire::Kind::GetProperty);
        w.text(name);
        ask(w, [&](wire::Reader& r) {
            r.record(result);
            return 0;
        });
    }

    void setProperty(const std::u16string& name, NativeValue& value) override {
        requireObject();
        wire::Writer w = begin(wire::Kind::SetProperty);
        w.text(name).record(value);
        clearNativeValue(value);
        value = NativeValue{};
        ask(w, [](wire::Reader&) { return 0; });
    }

    void callMethod(const std::u16string& name, MethodInput& input, bool wantsOutput,
                    MethodAnswer& answer) override {
        requireObject();
        wire::Writer w = begin(wire::Kind::CallMethod);
        w.text(name);
        switch (input.kind) {
            case MethodInput::Kind::None:
                w.u8(0);
                break;
            case MethodInput::Kind::One:
                w.u8(1).record(input.values.at(0));
                break;
            case MethodInput::Kind::Array:
                w.u8(2).i32(input.length).records(input.values.data(),
                                                  static_cast<int32_t>(input.values.size()));
                break;
        }
        w.u8(wantsOutput ? 1 : 0);
        clearAll(input.values);
        ask(w, [&](wire::Reader& r) {
            r.i32();  // the parameter count
            answer.hasResult = r.u8() != 0;
            if (answer.hasResult) r.record(answer.result);
            const int32_t outputs = r.recordCount();
            answer.outputs.reserve(static_cast<std::size_t>(outputs));
            for (int32_t i = 0; i < outputs; ++i) {
                answer.outputs.emplace_back();
                r.record(answer.outputs.back());
            }
            answer.ok = r.u8() != 0;
            return 0;
        });
    }

    // The class list, asked of this object's server.
    ClassList readClassList(const std::u16string& path) {
        wire::Writer w = begin(wire::Kind::ClassNames);
        w.text(path);
        return ask(w, [](wire::Reader& r) {
            ClassList list;
            list.loaded = r.u8() != 0;
            list.exported = r.u8() != 0;
            bool present = false;
            std::u16string names = r.text(&present);
            if (present) list.names = std::move(names);
            return list;
        });
    }

  private:
    ComponentHostSide& host_;
    ComponentDriver::Servers& servers_;
    Server* server_;
    bool made_ = false;
    bool ended_ = false;
    int calls_ = 0;
};

}  // namespace

ComponentDriver::ComponentDriver(ComponentHostSide& host)
    : host_(host), servers_(std::make_unique<Servers>()) {}

ComponentDriver::~ComponentDriver() = default;

std::unique_ptr<DrivenComponent> ComponentDriver::make() {
    return std::make_unique<ServedComponent>(host_, *servers_);
}

ClassList ComponentDriver::readClassList(const std::u16string& libraryPath) {
    ServedComponent reader(host_, *servers_);
    return reader.readClassList(libraryPath);
}

}  // namespace tolvex::bridge
