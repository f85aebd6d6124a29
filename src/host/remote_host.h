// The requests a component in the host program makes of its host, carried to the plug-in:
// synchronous ones ask it and wait for its answer, serving the plug-in's requests that come
// meanwhile (the page, called, may call the component again); the others are told from
// whatever thread makes them. Each carries the id of the object whose tables were called.
#pragma once

#include <cstdint>

#include "native/host_tables.h"

namespace tolvex::component_host {

class ComponentServer;

class RemoteHost final : private HostRequests {
  public:
    RemoteHost(ComponentServer& server, uint32_t object);
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    HostTables& tables() { return tables_; }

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

    // A synchronous request: only the main thread may make one, as in the plug-in, where the
    // browser is reached at once. Elsewhere it answers as without a site.
    bool mayAsk() const;
    // The frame of a request or notice of this object.
    struct Frame;

    ComponentServer& server_;
    uint32_t object_;
    HostTables tables_{*this};
};

}  // namespace tolvex::component_host
