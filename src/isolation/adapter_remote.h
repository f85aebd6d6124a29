// The adapter for components that run in a host process of their own: the same operations as
// the native adapter, each carried across the channel to the host, which drives the component
// there. What the component asks of its host comes back across the channel and is served here
// by a host part of the plug-in's own, as if the component had called it in this process; the
// page's values are converted here, the component's records cross by value.
//
// The objects of one library share one host process (library_host.h), as they share the
// library in process: a crash takes all of them with it, and each of their sites then answers
// as one whose component no longer exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "isolation/library_host.h"
#include "isolation/wire_messages.h"
#include "npapi/npapi.h"
#include "plugin/holders.h"
#include "site/adapter_context.h"

namespace tolvex {

class AddInSite;
class ComponentHost;

class AdapterRemote final : public IAdapterContext, private RemoteObject {
  public:
    // `program` is the file name of the host program to start, which lies in the folder of
    // the component library (the plug-in's own). The time limit is the installed one unless
    // given.
    AdapterRemote(NPP instance, std::u16string program,
                  std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

    void attachSite(const CNPObject& site) override;
    void createObject(const std::u16string& className, const std::u16string& libraryPath) override;
    bool hasObject() override;
    void applyLocale(const std::u16string& locale) override;
    int32_t getObjectVersion() override;
    void getExtensionName(std::u16string& name) override;
    void shutdownObject() override;
    bool lostWithItsProcess() const override { return library_ && library_->ended(); }
    void destroy() override;

    int32_t getPropertyCount() override;
    void getPropertyName(int32_t property, int32_t selector, std::u16string& name) override;
    bool isPropertyReadable(int32_t property) override;
    bool isPropertyWritable(int32_t property) override;
    int32_t findProperty(const char16_t* name) override;
    int32_t getMethodCount() override;
    void getMethodName(int32_t method, int32_t selector, std::u16string& name) override;
    int32_t getParameterCount(int32_t method) override;
    bool reservedQueryTrue(int32_t first, int32_t second) override;
    bool reservedQueryFalse(int32_t first, int32_t second) override;
    bool getParameterDefault(int32_t method, int32_t parameter, NPVariant& value) override;
    bool hasReturnValue(int32_t method) override;
    int32_t findMethod(const char16_t* name) override;

    void getProperty(const MemberName& name, NPVariant& result) override;
    void setProperty(const MemberName& name, const NPVariant& value) override;
    void callMethod(const MemberName& name, const NPVariant& input, NPObject* output,
                    NPVariant& result) override;

    void detachSite(ReleaseBin* bin) noexcept override;

    // What went to the host and back so far, for the benchmarks.
    HostConnection::Traffic traffic() const {
        return library_ ? library_->traffic() : HostConnection::Traffic{};
    }

  private:
    ~AdapterRemote();

    // Sends the request, its Reply answered; raises as HostConnection does, and after the
    // host ended the adapter has no object any more.
    std::string request(const std::string& frame);
    // The request, its Reply decoded as `Reply`: one that does not read ends the host.
    template <typename Reply, typename Request>
    Reply ask(const Request& message) {
        const std::string reply = request(wire::encode(message));
        try {
            return wire::decode<Reply>(reply);
        } catch (const wire::wire_error&) {
            brokenAnswer();
        }
    }
    [[noreturn]] void brokenAnswer();
    wire::RequestHead head() const;
    // The host is there and has the component: otherwise description reads answer "none".
    bool live() const;
    // Access by name without the component raises as the native adapter does.
    void requireLive() const;
    // Answers a host request of the component with the frame to send back.
    std::string serveHostRequest(std::string_view request) override;
    void notice(std::string_view notice) override;
    ComponentHost& host();
    // Lets go of the object's entry in its library's host.
    void leaveLibrary() noexcept;

    NPP instance_;
    std::u16string program_;
    std::optional<std::chrono::milliseconds> timeLimit_;
    std::unique_ptr<ObjectPtr<AddInSite>> site_;
    // The host part first, so that it outlives the object's entry, whose notices reach it.
    std::unique_ptr<ComponentHost> host_;
    std::shared_ptr<LibraryHost> library_;
    uint32_t id_ = 0;
    bool hasObject_ = false;
    // The site let go of the adapter: its instance ended, perhaps from within a call.
    bool siteLetGo_ = false;
    // The parameter count the host last reported for a method: that many elements of an input
    // array go with the call, so that the host has every value in one frame.
    std::unordered_map<std::u16string, int32_t> parameterCounts_;
};

enum class Architecture;

// An adapter whose component runs in the host program for `architecture` beside the plug-in;
// null when there is no memory for one.
IAdapterContext* makeIsolatedAdapter(NPP instance, Architecture architecture);

}  // namespace tolvex
