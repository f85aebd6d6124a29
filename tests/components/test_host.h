// A host for driving components straight through the contract, as the plug-in's adapter will:
// its four interfaces built from static constant tables, QueryHostInterface answering the
// address of a table pointer plus the IInterface offset, every call recorded with its
// arguments, and a heap that counts its blocks. Freed blocks stay reserved (and scribbled
// over) until the host ends, so every block is told apart by its address and a component that
// reads a freed text shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/component_contract.h"

namespace tolvex::component_tests {

// What the host answers Read and ShowQueryBox with: a record made afresh for each call, its
// text from the host heap.
struct HostAnswer {
    NativeType type = NativeType::Empty;
    int32_t number = 0;
    std::u16string text;
};

class TestHost {
  public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // What a component receives.
    IAddInDefBase* base() { return &parts_.base.addInBase; }
    IAddInDefBaseEx* extended() { return reinterpret_cast<IAddInDefBaseEx*>(base()); }
    IMemoryManager* memory() { return &parts_.memory.memory; }
    IMsgBoxN* msgBox() { return &parts_.msgBox.msgBox; }
    IPlatformInfoN* platformInfo() { return &parts_.platform.platformInfo; }

    // Every host call so far, in order: "AddError(7, \"src\", \"desc\", 3)", ...; a call made
    // on another thread than the host's ends with " [other thread]".
    std::vector<std::string> calls() const;
    void clearCalls();

    // Run by ExternalEvent once it is recorded, on the raising thread, before it returns: what
    // a page's handler of the event reads if it runs at once. Set it before the thread starts.
    void onExternalEvent(std::function<void()> hook) { eventHook_ = std::move(hook); }

    void answerRead(HostAnswer answer) { readAnswer_ = std::move(answer); }
    void answerQueryBox(HostAnswer answer) { queryAnswer_ = std::move(answer); }
    void setHostTexts(std::u16string version, std::u16string userAgent);
    int32_t eventBufferDepth() const { return eventBufferDepth_; }

    // The heap.
    void* allocate(std::size_t bytes);
    void release(void* block);
    int64_t blocksInUse() const;
    int64_t blocksAllocated() const;
    bool isLiveBlock(const void* block) const;
    bool wasFreed(const void* block) const;
    // Frees of blocks the heap never gave out, or gave back already.
    std::vector<std::string> heapFaults() const;

    // Records as the host makes them: all zero, payloads from the host heap.
    NativeValue wideString(std::u16string_view text);
    NativeValue int32(int32_t number);
    // What the host does with a record it made once the call is over: the payload of codes 8,
    // 22 and 23 goes back to the heap, a ValueRef's target is treated alike (the target itself
    // stays). The record is left Empty.
    void dispose(NativeValue& record);
    // Copies a text the component allocated (GetExtensionName) and gives it back.
    std::u16string takeText(NativeChar* text);

    // Entry points of the tables (static, found through the table pointers).
    struct Entries;

  private:
    friend struct Entries;

    // Each interface followed by the way back to its host; the IInterface part that
    // QueryHostInterface answers is the address right after the table pointer.
    struct BasePart {
        IAddInDefBase addInBase;
        TestHost* host;
    };
    struct MemoryPart {
        IMemoryManager memory;
        TestHost* host;
    };
    struct MsgBoxPart {
        IMsgBoxN msgBox;
        TestHost* host;
    };
    struct PlatformPart {
        IPlatformInfoN platformInfo;
        TestHost* host;
    };
    struct Parts {
        BasePart base;
        MemoryPart memory;
        MsgBoxPart msgBox;
        PlatformPart platform;
    };

    void record(std::string line);
    void fill(const HostAnswer& answer, NativeValue& record);

    struct Block {
        std::size_t size = 0;
        bool freed = false;
    };

    Parts parts_;
    std::thread::id ownThread_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<const void*, Block> blocks_;
    std::vector<std::string> heapFaults_;
    int64_t allocated_ = 0;
    int64_t freed_ = 0;
    HostAnswer readAnswer_;
    HostAnswer queryAnswer_;
    std::function<void()> eventHook_;
    std::u16string version_ = u"1.0";
    std::u16string userAgent_ = u"TestBrowser";
    HostInfo hostInfo_{};
    int32_t eventBufferDepth_ = 100000;
};

// The record notation of the tests: empty, null, i32:5, bool:true, f64:2.5, wstr:"text",
// str:"bytes", code:N for the rest.
std::string describe(const NativeValue& record);
// A text in double quotes (non-ASCII units as \uXXXX), null as null.
std::string quoted(const NativeChar* text);
// A pointer as the components write it: 0x and lowercase hex digits, null as null.
std::string pointerText(const void* pointer);

}  // namespace tolvex::component_tests
