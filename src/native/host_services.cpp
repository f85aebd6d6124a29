#include "native/host_services.h"

#include <cstddef>
#include <deque>
#include <mutex>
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

// Nothing may travel into a component's code: every entry runs its service through this, and
// anything raised inside (no memory, a page answer of the wrong kind, a request refused off
// the main thread) becomes the entry's failure answer.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void guardedVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

struct ComponentHost::Entries {
    // ---- From an entry's first argument back to the host part ----

    template <typename Interface>
    static ComponentHost& owner(Interface* self, std::size_t offset) {
        auto* interfaces =
            reinterpret_cast<Interfaces*>(reinterpret_cast<unsigned char*>(self) - offset);
        return *interfaces->owner;
    }
    static ComponentHost& of(IAddInDefBase* self) {
        return owner(self, offsetof(Interfaces, addInBase));
    }
    static ComponentHost& of(IAddInDefBaseEx* self) {
        return owner(self, offsetof(Interfaces, addInBase));
    }
    static ComponentHost& of(IPlatformInfoN* self) {
        return owner(self, offsetof(Interfaces, platformInfo));
    }
    static ComponentHost& of(IMsgBoxN* self) { return owner(self, offsetof(Interfaces, msgBox)); }

    // The destructor slots: the host's own, never called by a component.
    static void TOLVEX_STDCALL placeholder(void*) {}

    // ---- IAddInDefBase ----

    static NativeBool TOLVEX_STDCALL addError(IAddInDefBase* self, uint16_t code,
                                              const NativeChar* source,
                                              const NativeChar* description, int32_t status) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            AddInSite* site = of(self).siteOnMainThread();
            if (!site) return 0;
            page_request::addError(site->callbackHolder, code, source, description, status);
            return 1;
        });
    }

    static NativeBool TOLVEX_STDCALL readSetting(IAddInDefBase* self, const NativeChar* name,
                                                 NativeValue* value, int32_t* errorCode,
                                                 NativeChar**) {
        // The error code is set before anything else, also when the request is refused.
        if (errorCode) *errorCode = 0;
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            AddInSite* site = of(self).siteOnMainThread();
            if (!site || !value) return 0;
            // The answer stays the holder's; the record is written over, not cleared: what it
            // held before is the component's affair.
            const NPVariant& answer = page_request::readValue(site->callbackHolder, name);
            scriptToNative(answer, *value);
            return 1;
        });
    }

    static NativeBool TOLVEX_STDCALL writeSetting(IAddInDefBase* self, const NativeChar* name,
                                                  NativeValue* value) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            AddInSite* site = of(self).siteOnMainThread();
            if (!site || !value) return 0;
            // A record without a script counterpart goes to the page as void; the component's
            // record itself is neither changed nor cleared.
            ScriptValue script;
            nativeToScript(*value, script.get());
            page_request::writeValue(site->callbackHolder, name, script.get());
            return 1;
        });
    }

    static NativeBool TOLVEX_STDCALL registerProfileAs(IAddInDefBase* self,
                                                       const NativeChar* profile) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            AddInSite* site = of(self).siteOnMainThread();
            if (!site) return 0;
            page_request::registerProfileAs(site->callbackHolder, profile);
            return 1;
        });
    }

    // The depth is the channel's, one for every component; any value is taken, 0 or less
    // stopping every asynchronous request. No browser call, so any thread may ask.
    static NativeBool TOLVEX_STDCALL setEventBufferDepth(IAddInDefBase* self, int32_t depth) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            ComponentHost& host = of(self);
            LockGuard guard(pageCallLock());
            if (!host.site_) return 0;
            eventBufferDepth.store(depth);
            return 1;
        });
    }

    static int32_t TOLVEX_STDCALL getEventBufferDepth(IAddInDefBase* self) {
        return guarded<int32_t>(0, [&]() -> int32_t {
            ComponentHost& host = of(self);
            LockGuard guard(pageCallLock());
            return host.site_ ? eventBufferDepth.load() : 0;
        });
    }

    // The asynchronous services may come from any thread. The call's texts are made ready
    // first, with no lock held; the lock then keeps the site attached while the call is
    // posted, and the channel calls nothing of the browser but its asynchronous-call service.
    // A call beyond the depth is dropped and still answers true.
    static NativeBool postThroughSite(IAddInDefBase* self, PreparedPageCall& call) {
        ComponentHost& host = of(self);
        LockGuard guard(pageCallLock());
        if (!host.site_) return 0;
        call.postUnderLock(host.site_->callbackHolder);
        return 1;
    }

    static NativeBool TOLVEX_STDCALL externalEvent(IAddInDefBase* self, const NativeChar* source,
                                                   const NativeChar* message,
                                                   const NativeChar* data) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            PreparedPageCall call(AsyncPageFunction::ExternalEvent, {source, message, data});
            return postThroughSite(self, call);
        });
    }

    // Pending calls are not withdrawn.
    static void TOLVEX_STDCALL cleanEventBuffer(IAddInDefBase*) {}

    static NativeBool TOLVEX_STDCALL setStatusLine(IAddInDefBase* self, const NativeChar* text) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            PreparedPageCall call(AsyncPageFunction::SetStatusLine, {text});
            return postThroughSite(self, call);
        });
    }

    static void TOLVEX_STDCALL resetStatusLine(IAddInDefBase* self) {
        guardedVoid([&] {
            PreparedPageCall call(AsyncPageFunction::ResetStatusLine, {});
            postThroughSite(self, call);
        });
    }

    // ---- IAddInDefBaseEx ----

    // The IInterface part of the interface asked for: its table pointer's address plus one
    // pointer. No site needed.
    static IInterface* TOLVEX_STDCALL queryHostInterface(IAddInDefBaseEx* self, int32_t id) {
        Interfaces& interfaces = of(self).interfaces_;
        switch (id) {
            case TOLVEX_HOST_INTERFACE_MSGBOX:
                return InterfacePartOf(&interfaces.msgBox);
            case TOLVEX_HOST_INTERFACE_PLATFORM_INFO:
                return InterfacePartOf(&interfaces.platformInfo);
            default:
                return nullptr;
        }
    }

    // ---- IMemoryManager: the shared heap, from any thread, with or without a site ----

    static NativeBool TOLVEX_STDCALL allocate(IMemoryManager*, void** block, uint32_t size) {
        if (!block) return 0;
        *block = hostHeapAllocate(size);
        return *block ? 1 : 0;
    }

    // The caller's pointer is left as it was.
    static void TOLVEX_STDCALL freeBlock(IMemoryManager*, void** block) {
        if (block) hostHeapFree(*block);
    }

    // ---- IPlatformInfoN ----

    static const HostInfo* TOLVEX_STDCALL getHostInfo(IPlatformInfoN* self) {
        return guarded<const HostInfo*>(nullptr, [&]() -> const HostInfo* {
            ComponentHost& host = of(self);
            AddInSite* site = host.siteOnMainThread();
            if (!site) return nullptr;
            // Both answers are taken before the block changes: a page that answers with
            // something other than a string leaves the last block as it was.
            std::u16string userAgent;
            std::u16string version;
            page_request::getUserAgent(site->callbackHolder, userAgent);
            page_request::getVersion(site->callbackHolder, version);
            host.userAgentText_.swap(userAgent);
            host.versionText_.swap(version);
            host.hostInfo_.userAgent = host.userAgentText_.c_str();
            host.hostInfo_.version = host.versionText_.c_str();
            return &host.hostInfo_;
        });
    }

    // ---- IMsgBoxN ----

    static NativeBool TOLVEX_STDCALL showQueryBox(IMsgBoxN* self, const NativeChar* question,
                                                  NativeValue* answer) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            AddInSite* site = of(self).siteOnMainThread();
            if (!site || !answer) return 0;
            ScriptValue copy;
            copyValue(copy.get(), page_request::queryBox(site->callbackHolder, question));
            // Written over as Read does; a text in it is the component's from now on.
            scriptToNative(copy.get(), *answer);
            return 1;
        });
    }

    static NativeBool TOLVEX_STDCALL showMessageBox(IMsgBoxN* self, const NativeChar* message) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            AddInSite* site = of(self).siteOnMainThread();
            if (!site) return 0;
            page_request::messageBox(site->callbackHolder, message);
            return 1;
        });
    }

    // ---- The tables ----

    static constexpr IAddInDefBaseExTable kAddInBase = {
        {
            placeholder,
            addError,
            readSetting,
            writeSetting,
            registerProfileAs,
            setEventBufferDepth,
            getEventBufferDepth,
            externalEvent,
            cleanEventBuffer,
            setStatusLine,
            resetStatusLine,
        },
        queryHostInterface,
    };
    static constexpr IMemoryManagerTable kMemory = {placeholder, allocate, freeBlock};
    static constexpr IPlatformInfoNTable kPlatformInfo = {getHostInfo};
    static constexpr IMsgBoxNTable kMsgBox = {showQueryBox, showMessageBox};

    // The layout the entries rely on: plain data, each reserved word right after its
    // interface's table pointer, where QueryHostInterface's answer points.
    static_assert(std::is_standard_layout_v<Interfaces>);
    static_assert(offsetof(Interfaces, platformInfoPart) ==
                  offsetof(Interfaces, platformInfo) + TOLVEX_INTERFACE_PART_OFFSET);
    static_assert(offsetof(Interfaces, msgBoxPart) ==
                  offsetof(Interfaces, msgBox) + TOLVEX_INTERFACE_PART_OFFSET);
};

ComponentHost::ComponentHost()
    : interfaces_{{&Entries::kAddInBase},
                  {&Entries::kMemory},
                  {&Entries::kPlatformInfo},
                  nullptr,
                  {&Entries::kMsgBox},
                  nullptr,
                  this},
      hostInfo_{nullptr, nullptr, 2} {
    hostInfo_.version = versionText_.c_str();
    hostInfo_.userAgent = userAgentText_.c_str();
}

ComponentHost::~ComponentHost() = default;

IAddInDefBase* ComponentHost::addInBase() {
    // IAddInDefBaseEx begins with IAddInDefBase's table: the same object serves as both.
    return reinterpret_cast<IAddInDefBase*>(&interfaces_.addInBase);
}

IMemoryManager* ComponentHost::memoryManager() {
    return &interfaces_.memory;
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
