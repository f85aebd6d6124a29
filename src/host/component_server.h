// The host program's side of the channels: it serves the plug-in's requests on its main thread
// by driving the objects of one component library through the component driver, each with
// tables of its own whose requests travel to the plug-in (remote_host.h). All objects of the
// library live here, as they would in the plug-in's process: they share its statics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/notice_writer.h"
#include "host/remote_host.h"
#include "isolation/wire.h"
#include "isolation/wire_messages.h"
#include "native/component_driver.h"
#include "platform/frame_channel.h"

namespace tolvex::component_host {

class ComponentServer {
  public:
    // `calls` carries the plug-in's requests, their answers and the host requests; `notices`
    // what any thread tells.
    ComponentServer(platform::FrameChannel calls, platform::FrameChannel notices);
    ComponentServer(const ComponentServer&) = delete;
    ComponentServer& operator=(const ComponentServer&) = delete;

    // Serves until the plug-in closes the channel; then the process ends.
    [[noreturn]] void run();

    // From any thread: one whole notice (an encoded frame, its length in front).
    void tell(const std::string& frame);
    // From any thread: an ExternalEvent, encoded straight into the notices' queue.
    void tellExternalEvent(uint32_t object, const NativeChar* source, const NativeChar* message,
                           const NativeChar* data);
    // Main thread: sends a host request and answers the plug-in's HostAnswer, serving the
    // plug-in's requests that come before it.
    std::string ask(const std::string& frame);
    bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
    // The plug-in's event buffer depth as its last request gave it.
    int32_t eventBufferDepth() const { return depth_.load(); }
    void setEventBufferDepth(int32_t depth) { depth_.store(depth); }

  private:
    // One object the plug-in made: its id, its tables, its driver.
    struct Object {
        Object(ComponentServer& server, uint32_t id) : host(server, id) {}
        RemoteHost host;
        ComponentDriver driver;
    };

    // The next frame (without its length); the process ends when the channel closes.
    std::string receive();
    // On the main thread: an encoded frame on the calls' channel.
    void send(std::string frame);
    // Answers one request of the plug-in.
    void serve(std::string_view frame);
    // The answer to a request about an object of the driver's.
    std::string answer(wire::Kind kind, std::string_view frame, uint32_t call,
                       ComponentDriver& driver);
    std::string classNames(const wire::ClassNames& request);
    // The object a request is about; a request about one never made breaks the protocol.
    Object& objectFor(uint32_t id);
    void release(uint32_t id);
    std::string callMethod(wire::CallMethod request, ComponentDriver& driver);

    platform::FrameChannel calls_;
    NoticeWriter notices_;
    std::thread::id mainThread_;
    std::atomic<int32_t> depth_{0};

    std::unordered_map<uint32_t, std::unique_ptr<Object>> objects_;
    // Objects let go of whose component was never ended: it may call its tables for as long
    // as it lives, so they stay.
    std::vector<std::unique_ptr<Object>> kept_;
    // Objects let go of after their component ended: a careless one may have left a thread
    // behind that still calls, so the last few stay a while.
    std::deque<std::unique_ptr<Object>> retired_;
};

}  // namespace tolvex::component_host
