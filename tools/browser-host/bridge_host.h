// The bridge host: one page's service and sites, as the plug-in keeps them, behind the
// browser's native-messaging port. The extension carries the page's calls here as JSON
// messages and the answers, the component's requests to the page's callback object and its
// events back. What the messages look like is written down in docs/page-api.md (current
// browsers) and extension/README.md.
//
// One thread, the main one, serves the page's calls and drives the components, which run in
// this process; the browser's messages are read on a thread of their own. While a call is
// served, a component's request to the page is asked and its answer awaited; calls the
// page makes meanwhile are served inside, as the plug-in serves a page that calls it again
// from a callback. Events and status lines that arrive while a call is under way go to the
// page after its answer, in the order they were raised, as the plug-in delivers them once
// the page's call returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "component_driver.h"

namespace tolvex::bridge {

class BridgeHost final : public ComponentHostSide {
  public:
    // Reads the browser's messages from `in`, writes its own to `out`.
    BridgeHost(std::FILE* in, std::FILE* out);
    BridgeHost(const BridgeHost&) = delete;
    BridgeHost& operator=(const BridgeHost&) = delete;

    // Serves the page until the browser closes the port; the process then ends.
    [[noreturn]] void run();

    // ComponentHostSide
    bool addError(int32_t callback, uint16_t code, const std::u16string& source,
                  const std::u16string& description, int32_t status) override;
    bool readSetting(int32_t callback, const std::u16string& name, NativeValue& answer) override;
    bool writeSetting(int32_t callback, const std::u16string& name,
                      const NativeValue& value) override;
    bool registerProfile(int32_t callback, const std::u16string& name) override;
    bool queryBox(int32_t callback, const std::u16string& text, NativeValue& answer) override;
    bool messageBox(int32_t callback, const std::u16string& text) override;
    bool hostInfo(int32_t callback, std::u16string& version, std::u16string& userAgent) override;
    void externalEvent(int32_t callback, const std::u16string& source,
                       const std::u16string& message, const std::u16string& data) override;
    void setStatusLine(int32_t callback, const std::u16string& text) override;
    void resetStatusLine(int32_t callback) override;
    void setEventBufferDepth(int32_t depth) override;
    int32_t eventBufferDepth() override;

  private:
    struct ClassEntry {
        int32_t version = -1;
        std::u16string className;
        int32_t registeredSite = -1;  // the site made while loading, until createInstance took it
        std::vector<int32_t> instances;
    };
    struct Service {
        int32_t callback = -1;
        std::u16string locale;
        std::set<std::u16string> loadedNames;
        std::map<std::u16string, ClassEntry> registry;
    };
    struct Site {
        // None once the object ended and was let go of.
        std::unique_ptr<DrivenComponent> component;
        int32_t callback = -1;
        int32_t version = -1;
        std::u16string extensionName;
    };
    void readBrowser();
    // The browser's messages for the main thread, in the order they came.
    void push(json::Value message);
    json::Value pop();
    void handleMessage(const json::Value& message);

    void serveCall(const json::Value& call);
    void answerCall(const json::Value& call, json::Object& reply);
    void answerServiceCall(const std::string& op, const json::Value& call, json::Object& reply);
    void answerSiteCall(const std::string& op, const json::Value& call, json::Object& reply);

    void loadAddIn(Service& service, const std::u16string& name);
    int32_t createAttachedSite(const Service& service, const std::u16string& className,
                               bool readVersion);
    Site& siteFor(const json::Value& call);

    // Asks the page's callback object and answers what its function answered (undefined for
    // a function it lacks or one that failed).
    json::Value askPage(int32_t callback, const char* function, json::Array args);
    void send(const json::Value& message);
    // Under outLock_; `flush` false leaves the bytes in the buffer for a later flush.
    void sendLocked(const std::string& text, bool flush = true);
    // A later call of the page (an event, a status line) for the callback object.
    void post(int32_t callback, const char* function, json::Array args);
    void flushPosted();

    // The page's origin as the browser reported it in the port's first message; until then,
    // and for an origin not on the installed list, every service method answers "Access
    // denied".
    void admit(const json::Value& hello);
    void requireAllowed() const;

    std::FILE* in_;
    std::FILE* out_;
    bool greeted_ = false;
    bool allowed_ = false;
    std::string refusal_ = "the browser named no page";
    std::u16string libraryPath_;
    ComponentDriver driver_;

    std::map<int32_t, Service> services_;
    std::map<int32_t, Site> sites_;
    int32_t nextSite_ = 1;
    int32_t nextAsk_ = 1;
    std::map<int32_t, json::Value> answers_;
    int32_t callDepth_ = 0;

    std::mutex inboxLock_;
    std::condition_variable inboxArrived_;
    std::deque<json::Value> inbox_;
    // The items in the inbox, read without its lock by the main thread before it sleeps.
    std::atomic<int32_t> waiting_{0};

    std::mutex outLock_;
    // Under outLock_: the later calls held back while a call of the page is under way.
    bool holdPosted_ = false;
    std::vector<std::string> posted_;
    std::atomic<int32_t> depth_;
};

}  // namespace tolvex::bridge
