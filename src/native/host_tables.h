// The host as a component sees it: the four tables it calls back through (IAddInDefBaseEx,
// IMemoryManager, IPlatformInfoN, IMsgBoxN), laid out by hand as the contract fixes them. What
// the component asks through them goes, as values, to a HostRequests of whoever drives the
// component: the plug-in serves them from its page, a host program carries them to the
// plug-in, another program answers them as it likes. The memory manager is this process's host
// heap, from any thread, whoever serves the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "native/component_contract.h"

namespace tolvex {

// The texts of the block GetHostInfo answers.
struct HostDescription {
    std::u16string version;
    std::u16string userAgent;
    int32_t applicationKind = 2;
};

// What a component asks of its host. Texts are the component's, valid for the call only, and
// may be null. Every answer false is the component's failure answer; nothing raised here
// reaches the component (the tables turn it into that answer).
//
// The first group is synchronous: the component waits for the answer. An implementation
// decides which threads may ask them (the plug-in: the browser's main thread only). The second
// group may come from any thread of the component at any time.
class HostRequests {
  public:
    virtual bool addError(uint16_t code, const NativeChar* source, const NativeChar* description,
                          int32_t status) = 0;
    // Writes the answer over `value` (its code and value, nothing cleared first); leaves it
    // alone when there is none.
    virtual bool readSetting(const NativeChar* name, NativeValue& value) = 0;
    virtual bool writeSetting(const NativeChar* name, const NativeValue& value) = 0;
    virtual bool registerProfile(const NativeChar* profile) = 0;
    // Writes the answer over `answer` as readSetting does.
    virtual bool queryBox(const NativeChar* question, NativeValue& answer) = 0;
    virtual bool messageBox(const NativeChar* text) = 0;
    virtual bool hostInfo(HostDescription& description) = 0;

    virtual bool externalEvent(const NativeChar* source, const NativeChar* message,
                               const NativeChar* data) = 0;
    virtual bool setStatusLine(const NativeChar* text) = 0;
    virtual void resetStatusLine() = 0;
    virtual bool setEventBufferDepth(int32_t depth) = 0;
    virtual int32_t eventBufferDepth() = 0;

  protected:
    ~HostRequests() = default;
};

// The tables of one component: each of its objects gets tables of its own, as it may keep the
// pointers for as long as it lives. The requests go to `requests`, which outlives the tables.
class HostTables {
  public:
    explicit HostTables(HostRequests& requests);
    HostTables(const HostTables&) = delete;
    HostTables& operator=(const HostTables&) = delete;

    // What the component receives in Initialize and in AttachMemoryManager.
    IAddInDefBase* addInBase();
    IMemoryManager* memoryManager();

    // The table entries, defined with the tables.
    struct Entries;

  private:
    friend struct Entries;

    // The interface objects: each a table pointer at a fixed place. The word after each of
    // the two small interfaces' table pointers is their IInterface part, which
    // QueryHostInterface answers; it is reserved and stays zero. The owner pointer leads from
    // an entry's first argument back to this object.
    struct Interfaces {
        IAddInDefBaseEx addInBase;
        IMemoryManager memory;
        IPlatformInfoN platformInfo;
        void* platformInfoPart;
        IMsgBoxN msgBox;
        void* msgBoxPart;
        HostTables* owner;
    };

    Interfaces interfaces_;
    HostRequests& requests_;
    // The block GetHostInfo answers and its texts, valid until its next call.
    HostDescription description_;
    HostInfo hostInfo_;
};

}  // namespace tolvex
