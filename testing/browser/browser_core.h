// The browser's inside, shared by its parts (function table, page objects, plug-in host,
// page-side calls); tests use the Browser face in test_browser.h.
//
// Threads: everything here belongs to the main thread, except violation recording and the
// asynchronous queue (with the set of live instances it needs), which any thread may reach
// and which are guarded. The table's entries refuse every other call made off the main
// thread before it reaches this state.
//
// Core's member functions are defined by concern: browser_core.cpp (its life, the entry of
// every browser function) and the core_*.cpp files beside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "browser/test_browser.h"

namespace tolvex::testbrowser::detail {

class PageObject;

struct BlockRecord {
    std::size_t size;
    std::uint64_t allocation;
    bool freed;
};

enum class ObjectOrigin {
    PluginAllocate,  // made by its class's allocate; its deallocate frees it
    BrowserHeader,   // a plain header from the browser, for a class without allocate
    Page,            // a page object
};

// References the plug-in holds on a page object for one instance (null: for none).
struct PluginHold {
    NPP instance;
    uint32_t references;
};

struct ObjectRecord {
    NPClass* npClass;
    ObjectOrigin origin;
    std::string label;  // a page object's; kept here so a dead object is never read
    std::uint64_t serial;
    bool alive;
    bool expectedAlive;
    NPP instance = nullptr;               // a plug-in object's: the handle it was created with
    bool forceDeallocated = false;        // ended by an instance's teardown
    std::vector<PluginHold> pluginHolds;  // a page object's, in the order first taken
    std::vector<NPP> givenBack;           // a page object's: teardowns that released one of them
};

// Counts requests from the moment it is armed and says which ones to refuse.
class FaultPlan {
  public:
    void arm(std::uint64_t nth, FaultMode mode);
    void clear();
    bool refuseNext();  // counts one request
    std::uint64_t refused() const { return refused_; }

  private:
    std::uint64_t nth_ = 0;  // 0: not armed
    FaultMode mode_ = FaultMode::Once;
    std::uint64_t seen_ = 0;
    std::uint64_t refused_ = 0;
};

class Core {
  public:
    Core(Browser& browser, BrowserOptions options);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The browser that exists now, or null.
    static Core* current();
    Browser& browser() const { return browser_; }
    bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

    // ---- Records (violations: any thread) ----
    void violation(std::string slot, std::string what);
    std::vector<Violation> violations() const;
    std::string describe(NPObject* object) const;  // class name or page label
    std::vector<RecordedException> exceptions;
    // How many of them a page call has thrown: an exception the plug-in set inside a call the
    // page made from within another (a page function the plug-in called calling it again) is
    // thrown in that inner call's script, as engines do, and never again in the outer one.
    std::size_t exceptionsThrown = 0;
    std::vector<PageCall> pageCalls;
    std::unordered_map<const NPClass*, std::string> classNames;

    // ---- Memory ----
    // A block for the plug-in through NPN_MemAlloc: the fault plan may refuse it.
    void* pluginAllocate(uint32_t size);
    // A block the browser itself hands to the plug-in (strings, lists); never refused by the
    // fault plan. Null only when the process is out of memory.
    void* allocate(std::size_t size);
    void free(void* block, const char* slot);
    std::size_t liveBlocks() const;
    FaultPlan allocationFaults;
    FaultPlan creationFaults;
    std::size_t expectedAliveBlocks = 0;

    // ---- Objects ----
    NPObject* createObject(NPP npp, NPClass* npClass, const char* slot);
    // The browser's own and the page's counting. A release of an object whose instance was
    // torn down by force is ignored: the teardown ended it, or is about to.
    NPObject* retain(NPObject* object, const char* slot);
    void release(NPObject* object, const char* slot);
    // The plug-in's counting, through the function table: checked against the teardowns, and
    // kept in the books of references the plug-in holds on page objects.
    NPObject* pluginRetain(NPObject* object, const char* slot);
    void pluginRelease(NPObject* object, const char* slot);
    // Whether the plug-in may still reach the object; otherwise a violation.
    bool pluginMayUse(NPObject* object, const char* slot);
    // After the plug-in's call on `callee` answered `result`: an object a page object handed
    // over is now the plug-in's reference, held for `npp` (or as attributed).
    void pluginReceived(NPP npp, NPObject* callee, const NPVariant& result);
    // The plug-in handed its reference on `object` to the page (a call's answer).
    void pluginHandedOver(NPObject* object, NPP hint);
    // A new reference of the plug-in on a page object, held for `npp` (or as attributed).
    void pluginGained(NPObject* object, NPP npp);
    // The record of a live object; otherwise a violation naming what was attempted, and null.
    ObjectRecord* live(NPObject* object, const char* slot);
    const ObjectRecord* find(NPObject* object) const;
    std::size_t liveObjectCount() const;
    PageObject* createPage(std::string label, bool isArray);  // count 1, for the caller
    void discardPageStorage(PageObject* page);  // after its end; freed with the browser

    // ---- Script values ----
    // A variant's value, after checking it is well formed (a string with its bytes, a live
    // object); otherwise a violation and nullopt.
    std::optional<Value> read(const NPVariant& variant, const char* slot);
    bool readAll(const NPVariant* args, uint32_t count, const char* slot,
                 std::vector<Value>& values);
    // Writes a value for a receiver that will own it: a string in a browser block, an object
    // with a new reference.
    void write(const Value& value, NPVariant& out);
    void releaseVariant(NPVariant& variant, const char* slot);
    bool validIdentifier(NPIdentifier identifier, const char* slot);

    // ---- Dispatch to an object's class: shared by NPN_* and the page's own calls ----
    bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                NPVariant* result, const char* slot);
    bool invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result,
                       const char* slot);
    bool construct(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result,
                   const char* slot);
    bool hasMethod(NPObject* object, NPIdentifier name, const char* slot);
    bool hasProperty(NPObject* object, NPIdentifier name, const char* slot);
    bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result, const char* slot);
    bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value, const char* slot);
    bool removeProperty(NPObject* object, NPIdentifier name, const char* slot);
    bool enumerate(NPObject* object, NPIdentifier** names, uint32_t* count, const char* slot);
    void setException(NPObject* object, const NPUTF8* message);

    // ---- Instances ----
    NPP newInstanceHandle();      // a fresh NPP, live from now
    void instanceEnded(NPP npp);  // its handle is dead: a failed NPP_New
    // NPP_Destroy returned: the handle is dead, then the teardown behaviour runs.
    void instanceDestroyed(NPP npp);
    bool isLiveInstance(NPP npp) const;
    // A handle the plug-in passed: null, or one this browser made and that is still live;
    // anything else is a violation.
    bool plausibleInstance(NPP npp, const char* slot);
    int loadedPlugins = 0;
    // What NPN_SetValue(NPPVpluginWindowBool) said per instance: true for a window.
    std::unordered_map<NPP, bool> wantsWindow;

    // ---- Teardown ----
    InstanceTeardown teardown = InstanceTeardown::PageReleases;
    std::vector<TeardownStep> teardownSteps;
    // While the browser calls the plug-in for an instance (or, null, for none in particular).
    class CallingFor {
      public:
        CallingFor(Core& core, NPP npp) : core_(core) { core_.callingFor_.push_back(npp); }
        ~CallingFor() { core_.callingFor_.pop_back(); }
        CallingFor(const CallingFor&) = delete;
        CallingFor& operator=(const CallingFor&) = delete;

      private:
        Core& core_;
    };
    NPP instanceOf(NPObject* object) const;          // a plug-in object's handle, otherwise null
    std::uint64_t serialOf(NPObject* object) const;  // 0 for an object never made here
    bool endedByTeardown(std::uint64_t serial) const;
    uint32_t pluginReferences(const ObjectRecord& record, std::optional<NPP> instance) const;

    // ---- The window ----
    NPError windowObject(NPP npp, NPObject** out);
    PageObject* window() const { return window_; }
    void closePage();
    // The document's origin (NPNVdocumentOrigin), as browsers of the Firefox family answer
    // it: the origin of the window's "location" "href" ("scheme://host[:port]", "file://" for
    // files, "null" for an address without one), in a block the plug-in frees. An error when
    // refused, as QtWebKit answers, or when the window has no location text.
    // An answer given instead, when set.
    NPError documentOrigin(NPP npp, char** out);
    bool refusesDocumentOrigin = false;
    std::optional<std::string> givenDocumentOrigin;

    // ---- Script evaluation (NPN_Evaluate) ----
    // The page's engine, if the embedding has one; without it every script is refused, as a
    // page whose policy forbids evaluation refuses it.
    PageEvaluator evaluator;
    bool evaluate(const NPString* script, NPVariant* result);
    // Text in a block of the browser's that the plug-in frees.
    NPError answerText(const std::string& text, char** out);

    // ---- Asynchronous calls (posting: any thread) ----
    void post(NPP npp, NPN_AsyncCallFunction function, void* data);
    std::size_t runPending();
    std::size_t pendingCount() const;
    std::size_t discardPending();
    std::vector<AsyncEvent> asyncEvents() const;
    void setPendingCallsAtDestroy(PendingCallsAtDestroy behaviour);

    // ---- Accounting ----
    void expectAlive(NPObject* object);
    Report report();

    // ---- Entry counts: every function-table entry made on the main thread, by slot, and
    // every asynchronous call posted (any thread) ----
    void countEntry(const char* slot) { ++entryCounts_[slot]; }
    std::map<std::string, std::uint64_t> entryCounts() const;
    void clearEntryCounts();

  private:
    struct PendingCall {
        NPN_AsyncCallFunction function;
        void* data;
        NPP instance;
    };

    Browser& browser_;
    const std::thread::id mainThread_;

    mutable std::mutex violationsMutex_;
    std::vector<Violation> violations_;

    std::unordered_map<void*, BlockRecord> blocks_;  // freed blocks stay, and stay allocated
    std::uint64_t allocations_ = 0;

    std::unordered_map<NPObject*, ObjectRecord> objects_;  // dead objects stay recorded
    struct Storage {
        void* memory;
        std::size_t size;
    };
    std::vector<Storage> deadStorage_;  // browser-made objects, kept until the browser ends
    std::uint64_t objectSerial_ = 0;
    void decrement(NPObject* object, ObjectRecord& record, const char* slot);
    void end(NPObject* object, ObjectRecord& record);
    void dispose(NPObject* object, NPClass* npClass);  // its deallocate, or retires the header
    void track(NPObject* object, NPClass* npClass, ObjectOrigin origin, std::string label);

    std::deque<NPP_t> instanceHandles_;  // never reused while the browser lives
    std::unordered_set<NPP> madeInstances_;

    // ---- Teardown ----
    std::vector<NPP> callingFor_;
    std::unordered_set<NPP> forcedTeardowns_;  // instances torn down by force
    std::unordered_set<std::uint64_t> forceDeallocatedSerials_;
    NPP forceDeallocating_ = nullptr;  // whose objects are being deallocated now
    bool tornDownByForce(NPP npp) const { return npp && forcedTeardowns_.contains(npp); }
    void forceTeardown(NPP npp);
    NPP attribute(NPP npp) const;
    // The hold a release by the plug-in gives back: one for the instance it is attributed to,
    // else one for any other, a hold for an instance torn down by force last; null if none.
    PluginHold* holdToGiveBack(ObjectRecord& record, NPP hint);
    void step(TeardownStep::Kind kind, NPP npp, NPObject* object);

    PageObject* window_ = nullptr;

    std::unordered_map<std::string_view, std::uint64_t> entryCounts_;  // slots are literals
    std::atomic<std::uint64_t> asyncCallsPosted_{0};

    mutable std::mutex asyncMutex_;
    std::deque<PendingCall> pending_;
    std::unordered_set<NPP> liveInstances_;
    std::vector<AsyncEvent> asyncEvents_;
    PendingCallsAtDestroy atDestroy_;
};

// Memory the books retired (core_books.cpp): filled and unreadable until the browser ends,
// when it is given back to the process.
void retire(void* memory, std::size_t size);
void giveBack(void* memory, std::size_t size);
// A size as messages say it: "1 byte", "12 bytes".
std::string bytes(std::size_t size);

// Entry of every browser function: the browser that exists now, if the call is made on its
// main thread; otherwise the call is recorded as a violation and refused (null).
Core* enter(const char* slot);

// The page's own class, whose entries give page objects their behaviour.
NPClass* pageClass();

// The one function table of the process.
NPNetscapeFuncs& functionTable();

}  // namespace tolvex::testbrowser::detail
