#include "native/host_services.h"

#include <cstddef>
#include <deque>
#include <type_traits>
#include <utility>

#include "native/host_heap.h"
#include "native/value_conversion.h"
#include "plugin/anchor_slot.h"
#include "script/browser.h"
#include "script/script_values.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"

namespace tolvex {

namespace {

// The parts kept for the process, reachable from here until it ends. Changed on the main
// thread only.
ComponentHost* keptHosts = nullptr;

// The parts of ended components, oldest first, at most kRetiredParts of them. Never destroyed:
// a late call may come while the process ends. Main thread only.
std::deque<std::unique_ptr<ComponentHost>>& retiredHosts() {
    static auto* parts = new std::deque<std::unique_ptr<ComponentHost>>;
    return *parts;
}

}  // namespace

ComponentHost::ComponentHost() = default;

ComponentHost::~ComponentHost() = default;

IAddInDefBase* ComponentHost::addInBase() {
    return tables_.addInBase();
}

IMemoryManager* ComponentHost::memoryManager() {
    return tables_.memoryManager();
}

// ---- Synchronous requests: on the browser's main thread, through the attached site ----

bool ComponentHost::addError(uint16_t code, const NativeChar* source,
                             const NativeChar* description, int32_t status) {
    AddInSite* site = siteOnMainThread();
    if (!site) return false;
    page_request::addError(site->callbackHolder, code, source, description, status);
    return true;
}

bool ComponentHost::readSetting(const NativeChar* name, NativeValue& value) {
    AddInSite* site = siteOnMainThread();
    if (!site) return false;
    // The answer stays the holder's; the record is written over, not cleared: what it held
    // before is the component's affair.
    const NPVariant& answer = page_request::readValue(site->callbackHolder, name);
    scriptToNative(answer, value);
    return true;
}

bool ComponentHost::writeSetting(const NativeChar* name, const NativeValue& value) {
    AddInSite* site = siteOnMainThread();
    if (!site) return false;
    // A record without a script counterpart goes to the page as void; the component's record
    // itself is neither changed nor cleared.
    ScriptValue script;
    nativeToScript(value, script.get());
    page_request::writeValue(site->callbackHolder, name, script.get());
    return true;
}

bool ComponentHost::registerProfile(const NativeChar* profile) {
    AddInSite* site = siteOnMainThread();
    if (!site) return false;
    page_request::registerProfileAs(site->callbackHolder, profile);
    return true;
}

bool ComponentHost::queryBox(const NativeChar* question, NativeValue& answer) {
    AddInSite* site = siteOnMainThread();
    if (!site) return false;
    ScriptValue copy;
    copyValue(copy.get(), page_request::queryBox(site->callbackHolder, question));
    // Written over as Read does; a text in it is the component's from now on.
    scriptToNative(copy.get(), answer);
    return true;
}

bool ComponentHost::messageBox(const NativeChar* text) {
    AddInSite* site = siteOnMainThread();
    if (!site) return false;
    page_request::messageBox(site->callbackHolder, text);
    return true;
}

bool ComponentHost::hostInfo(HostDescription& description) {
    AddInSite* site = siteOnMainThread();
    if (!site) return false;
    page_request::getUserAgent(site->callbackHolder, description.userAgent);
    page_request::getVersion(site->callbackHolder, description.version);
    return true;
}

// ---- From any thread ----

// The depth is the channel's, one for every component; any value is taken, 0 or less stopping
// every asynchronous request. No browser call, so any thread may ask.
bool ComponentHost::setEventBufferDepth(int32_t depth) {
    LockGuard guard(pageCallLock());
    if (!site_) return false;
    ::tolvex::eventBufferDepth.store(depth);
    return true;
}

int32_t ComponentHost::eventBufferDepth() {
    LockGuard guard(pageCallLock());
    return site_ ? ::tolvex::eventBufferDepth.load() : 0;
}

// The call's texts are made ready first, with no lock held; the lock then keeps the site
// attached while the call is posted, and the channel calls nothing of the browser but its
// asynchronous-call service. A call beyond the depth is dropped and still answers true.
bool ComponentHost::postThroughSite(PreparedPageCall& call) {
    LockGuard guard(pageCallLock());
    if (!site_) return false;
    call.postUnderLock(site_->callbackHolder);
    return true;
}

bool ComponentHost::externalEvent(const NativeChar* source, const NativeChar* message,
                                  const NativeChar* data) {
    PreparedPageCall call(AsyncPageFunction::ExternalEvent, {source, message, data});
    return postThroughSite(call);
}

bool ComponentHost::setStatusLine(const NativeChar* text) {
    PreparedPageCall call(AsyncPageFunction::SetStatusLine, {text});
    return postThroughSite(call);
}

void ComponentHost::resetStatusLine() {
    PreparedPageCall call(AsyncPageFunction::ResetStatusLine, {});
    postThroughSite(call);
}

void ComponentHost::attach(AddInSite* site) noexcept {
    LockGuard guard(pageCallLock());
    site_ = site;
}

void ComponentHost::detach() noexcept {
    LockGuard guard(pageCallLock());
    site_ = nullptr;
}

AddInSite* ComponentHost::siteOnMainThread() {
    // Synchronous services reach the browser at once, which only its main thread may do;
    // elsewhere they answer as without a site and call nothing. The site only changes on the
    // main thread, so once there it stays as read for the whole request.
    if (!onMainThread()) return nullptr;
    LockGuard guard(pageCallLock());
    return site_;
}

void ComponentHost::retire(std::unique_ptr<ComponentHost> host) noexcept {
    if (!host) return;
    host->detach();
    std::deque<std::unique_ptr<ComponentHost>>& parts = retiredHosts();
    try {
        parts.push_back(std::move(host));
    } catch (...) {
        // Without room in the line it is kept for good, which needs none.
        keepForProcess(std::move(host));
        return;
    }
    if (parts.size() > kRetiredParts) parts.pop_front();
}

void ComponentHost::keepForProcess(std::unique_ptr<ComponentHost> host) noexcept {
    if (!host) return;
    host->detach();
    ComponentHost* kept = host.release();
    kept->keptNext_ = keptHosts;
    keptHosts = kept;
}

}  // namespace tolvex
