// The plug-in's host part of one component: the host tables (host_tables.h) whose requests it
// serves from the page, through the callback holder of the site it is attached to.
//
// A component keeps the pointers it was given for as long as it lives, and may call the
// asynchronous services and the memory manager from threads of its own at any time, also after
// the page went away. So this part is an object of its own, apart from the adapter: it lives
// as long as the component may call it, and the adapter detaches it when it lets go of its
// site. Detached, every service answers as without a site; Allocate and Free keep working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "native/component_contract.h"
#include "native/host_tables.h"
#include "plugin/anchor_slot.h"

namespace tolvex {

class AddInSite;
class PreparedPageCall;

class ComponentHost final : private HostRequests {
  public:
    ComponentHost();
    ~ComponentHost();
    ComponentHost(const ComponentHost&) = delete;
    ComponentHost& operator=(const ComponentHost&) = delete;

    // What the component receives in Initialize and in AttachMemoryManager.
    IAddInDefBase* addInBase();
    IMemoryManager* memoryManager();
    HostTables& tables() { return tables_; }

    // Main thread only. Attaching makes the services forward to the site's callback holder;
    // detaching waits for a request of another thread that is being posted, and from then on
    // the site is never touched again.
    void attach(AddInSite* site) noexcept;
    void detach() noexcept;

    // A component that was never ended may still call its host: the part is kept, detached,
    // until the process ends.
    static void keepForProcess(std::unique_ptr<ComponentHost> host) noexcept;
    // The part of a component that was ended (DestroyObject). A careless one may have left a
    // thread behind that still calls: the part is kept, detached, until kRetiredParts more
    // have been ended after it, so such calls are refused instead of reaching freed memory,
    // and memory stays bounded however many components a page makes and ends. Main thread.
    static void retire(std::unique_ptr<ComponentHost> host) noexcept;
    static constexpr std::size_t kRetiredParts = 64;

  private:
    bool addError(uint16_t code, const NativeChar* source, const NativeChar* description,
                  int32_t status) override;
    bool readSetting(const NativeChar* name, NativeValue& value) override;
    bool writeSetting(const NativeChar* name, const NativeValue& value) override;
    bool registerProfile(const NativeChar* profile) override;
    bool queryBox(const NativeChar* question, NativeValue& answer) override;
    bool messageBox(const NativeChar* text) override;
    bool hostInfo(HostDescription& description) override;
    bool externalEvent(const NativeChar* source, const NativeChar* message,
                       const NativeChar* data) override;
    bool setStatusLine(const NativeChar* text) override;
    void resetStatusLine() override;
    bool setEventBufferDepth(int32_t depth) override;
    int32_t eventBufferDepth() override;

    // The attached site when the caller is on the browser's main thread, where synchronous
    // services may reach the browser; null otherwise.
    AddInSite* siteOnMainThread();
    bool postThroughSite(PreparedPageCall& call);

    HostTables tables_{*this};
    // Changed, and read by the asynchronous services while they post through it, under
    // pageCallLock: the one lock a post takes.
    AddInSite* site_ GUARDED_BY(pageCallLock()) = nullptr;
    // The next part kept for the process.
    ComponentHost* keptNext_ = nullptr;
};

}  // namespace tolvex
