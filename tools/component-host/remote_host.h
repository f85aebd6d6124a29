// The host as a component in the host process sees it: the four tables of the contract, laid
// out as it fixes them, whose services travel to the plug-in. Synchronous ones ask the
// plug-in and wait for its answer, serving the plug-in's requests that come meanwhile (the
// page, called, may call the component again); the asynchronous ones are told from whatever
// thread calls them. The memory manager is this process's own host heap.
#pragma once

#include <cstddef>
#include <string>

#include "native/component_contract.h"

namespace tolvex::component_host {

class ComponentServer;

class RemoteHost {
  public:
    explicit RemoteHost(ComponentServer& server);
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    IAddInDefBase* addInBase();
    IMemoryManager* memoryManager();

    struct Entries;

  private:
    friend struct Entries;

    // As in the plug-in: each interface a table pointer, the two small ones followed by their
    // IInterface part, and the way back to this object.
    struct Interfaces {
        IAddInDefBaseEx addInBase;
        IMemoryManager memory;
        IPlatformInfoN platformInfo;
        void* platformInfoPart;
        IMsgBoxN msgBox;
        void* msgBoxPart;
        RemoteHost* owner;
    };

    Interfaces interfaces_;
    ComponentServer& server_;
    // The block GetHostInfo answers, valid until its next call.
    std::u16string versionText_;
    std::u16string userAgentText_;
    HostInfo hostInfo_;
};

}  // namespace tolvex::component_host
