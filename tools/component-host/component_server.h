// The host process's side of the channel: it serves the plug-in's requests on its main thread
// by driving one component, in the order and with the memory rules of the in-process adapter,
// and carries the component's own requests to the plug-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "isolation/wire.h"
#include "native/component_contract.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "remote_host.h"

namespace tolvex::component_host {

class ComponentServer {
  public:
    explicit ComponentServer(platform::Channel channel);
    ComponentServer(const ComponentServer&) = delete;
    ComponentServer& operator=(const ComponentServer&) = delete;

    // Serves until the plug-in closes the channel; then the process ends.
    [[noreturn]] void run();

    // From any thread: one whole frame.
    void tell(const std::string& frame);
    // Main thread: sends a host request and answers the plug-in's HostAnswer, serving the
    // plug-in's requests that come before it.
    std::string ask(const std::string& frame);
    bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
    // The plug-in's event buffer depth as its last request gave it.
    int32_t eventBufferDepth() const { return depth_.load(); }
    void setEventBufferDepth(int32_t depth) { depth_.store(depth); }

  private:
    // The next frame; the process ends when the channel closes.
    std::string receive();
    // Answers one request of the plug-in.
    void serve(wire::Reader& request);
    void answer(wire::Reader& request, wire::Writer& reply);

    // The component's operations, as the in-process adapter makes them.
    bool createObject(const std::u16string& className, const std::u16string& libraryPath);
    void shutdownObject();
    IComponentMembers& members();
    void callMethod(wire::Reader& request, wire::Writer& reply);

    // One operation of the component under way: a "done" that comes from within waits for
    // the outermost one to return.
    class ComponentCall;

    platform::Channel channel_;
    std::mutex sending_;
    std::thread::id mainThread_;
    std::atomic<int32_t> depth_{0};

    RemoteHost host_;
    platform::LibraryHandle library_ = nullptr;
    std::u16string className_;
    ComponentObject* component_ = nullptr;
    int32_t componentCalls_ = 0;
    bool endAsked_ = false;
};

}  // namespace tolvex::component_host
