/*
 * Makes a chosen heap request of the plug-in fail during a test while requests of the browser's
 * code pass uncounted. Replaced global allocation operators and a hook in the host heap both ask
 * failThisRequest, which weighs the armed fault against a per-thread mark of whose code is
 * running. Forwarders put into the browser's table, the script classes and the plug-in's table set
 * that mark and then call the saved original entry. An AllocationFaults object installs the
 * browser table and the hook for its lifetime; failNth arms or disarms the fault in between.
 */
#include "support/allocation_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "native/host_heap.h"
#include "script/browser.h"

namespace tolvex::testing {

namespace {

// What runs on a thread: nothing known yet, the plug-in's code, or the browser's.
enum class Code : unsigned char { Unknown, Plugin, Browser };

// Constant-initialised, so operator new may read it on any thread at any time, also before
// main and while a thread ends.
struct ThreadState {
    Code code = Code::Unknown;
    bool arming = false;  // the thread that armed the fault
};
thread_local ThreadState threadState;

// Atomics, because any thread's operator new may read these while another thread arms the fault.
// The constant initial values leave nth at 0, so requests made before main pass.
struct Armed {
    std::atomic<std::uint64_t> nth{0};  // 0: not armed
    std::atomic<std::uint64_t> seen{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<bool> fired{false};
    std::atomic<AllocationFaults::Heap> heap{AllocationFaults::Heap::OperatorNew};
    std::atomic<AllocationFaults::Mode> mode{AllocationFaults::Mode::Once};
    std::atomic<bool> everyThread{false};
};
Armed armed;

bool failThisRequest(AllocationFaults::Heap heap) {
    const std::uint64_t nth = armed.nth.load();
    if (nth == 0 || armed.heap.load() != heap) return false;
    const ThreadState& thread = threadState;
    // On the arming thread only marked plug-in code counts, so the test's own requests, still
    // Unknown, pass. On other threads Unknown counts too when everyThread is set, since a thread
    // that has crossed no forwarder carries no mark.
    const bool counts = thread.arming ? thread.code == Code::Plugin
                                      : armed.everyThread.load() && thread.code != Code::Browser;
    if (!counts) return false;
    const std::uint64_t request = armed.seen.fetch_add(1) + 1;
    // With nth 3, Once refuses request 3 and lets 4 through; the other mode refuses 3, 4 and those
    // after. The atomic increment gives concurrent requests different numbers, so two threads
    // cannot both be the third.
    const bool fail =
        armed.mode.load() == AllocationFaults::Mode::Once ? request == nth : request >= nth;
    if (!fail) return false;
    armed.fired = true;
    armed.refused.fetch_add(1);
    return true;
}

bool refuseHostHeap(std::size_t) {
    return failThisRequest(AllocationFaults::Heap::HostHeap);
}

// The table entries are plain functions with no room for an object pointer, so post finds its
// object here. This allows one AllocationFaults at a time.
AllocationFaults* current = nullptr;
NPNetscapeFuncs* browserTable = nullptr;  // the table the plug-in had before

// Each entry of the plug-in's table runs the browser's own entry as browser code.
template <typename Entry>
struct Forwarder;

template <typename R, typename... A>
struct Forwarder<R(NP_CALLBACK*)(A...)> {
    // The slot is a template argument, which gives each entry its own function of the exact
    // signature the table needs. The call goes through browserTable, since browserFuncs now leads
    // back to the forwarders.
    template <R (NP_CALLBACK* NPNetscapeFuncs::*slot)(A...)>
    static R NP_CALLBACK call(A... args) {
        CodeScope browserCode(false);
        return (browserTable->*slot)(args...);
    }
};

#define TOLVEX_FORWARD(table, slot) \
    (table).slot = &Forwarder<decltype((table).slot)>::call<&NPNetscapeFuncs::slot>

// An entry not listed keeps the pointer copied from the browser's table and so runs under its
// caller's mark.
void forwardEveryEntry(NPNetscapeFuncs& table) {
    TOLVEX_FORWARD(table, memalloc);
    TOLVEX_FORWARD(table, memfree);
    TOLVEX_FORWARD(table, getvalue);
    TOLVEX_FORWARD(table, setvalue);
    TOLVEX_FORWARD(table, uagent);
    TOLVEX_FORWARD(table, status);
    TOLVEX_FORWARD(table, getstringidentifier);
    TOLVEX_FORWARD(table, getstringidentifiers);
    TOLVEX_FORWARD(table, getintidentifier);
    TOLVEX_FORWARD(table, identifierisstring);
    TOLVEX_FORWARD(table, utf8fromidentifier);
    TOLVEX_FORWARD(table, intfromidentifier);
    TOLVEX_FORWARD(table, createobject);
    TOLVEX_FORWARD(table, retainobject);
    TOLVEX_FORWARD(table, releaseobject);
    TOLVEX_FORWARD(table, invoke);
    TOLVEX_FORWARD(table, invokeDefault);
    TOLVEX_FORWARD(table, evaluate);
    TOLVEX_FORWARD(table, getproperty);
    TOLVEX_FORWARD(table, setproperty);
    TOLVEX_FORWARD(table, removeproperty);
    TOLVEX_FORWARD(table, hasproperty);
    TOLVEX_FORWARD(table, hasmethod);
    TOLVEX_FORWARD(table, releasevariantvalue);
    TOLVEX_FORWARD(table, setexception);
    TOLVEX_FORWARD(table, enumerate);
    TOLVEX_FORWARD(table, construct);
}

#undef TOLVEX_FORWARD

// ---- The plug-in's entries as plug-in code ----

// The script classes whose entries are marked, each with its own entries. Changed only while
// no object of them exists, read by the forwarders.
std::vector<std::pair<NPClass*, NPClass>>* markedClasses = nullptr;

// Forwarders need the saved copy because the class's own slots now point at them; calling through
// those would recurse without end.
const NPClass& ownEntriesOf(const NPClass* scriptClass) {
    for (const auto& [marked, entries] : *markedClasses) {
        if (marked == scriptClass) return entries;
    }
    std::abort();  // an object of a class that was never marked
}

template <typename Entry>
struct ClassForwarder;

template <typename R, typename... A>
struct ClassForwarder<R(NP_CALLBACK*)(NPObject*, A...)> {
    template <R (NP_CALLBACK* NPClass::*slot)(NPObject*, A...)>
    static R NP_CALLBACK call(NPObject* object, A... args) {
        CodeScope pluginCode(true);
        return (ownEntriesOf(object->_class).*slot)(object, args...);
    }
};

// Written by hand because allocate takes no object to read the class from. It passes on the marked
// class, not the copy, since ownEntriesOf searches by that address.
NPObject* NP_CALLBACK allocateAsPlugin(NPP instance, NPClass* scriptClass) {
    CodeScope pluginCode(true);
    return ownEntriesOf(scriptClass).allocate(instance, scriptClass);
}

#define TOLVEX_MARK(table, slot) \
    (table).slot = &ClassForwarder<decltype((table).slot)>::call<&NPClass::slot>

void markEveryEntry(NPClass& table) {
    table.allocate = allocateAsPlugin;
    TOLVEX_MARK(table, deallocate);
    TOLVEX_MARK(table, invalidate);
    TOLVEX_MARK(table, hasMethod);
    TOLVEX_MARK(table, invoke);
    TOLVEX_MARK(table, invokeDefault);
    TOLVEX_MARK(table, hasProperty);
    TOLVEX_MARK(table, getProperty);
    TOLVEX_MARK(table, setProperty);
    TOLVEX_MARK(table, removeProperty);
    TOLVEX_MARK(table, enumerate);
    TOLVEX_MARK(table, construct);
}

#undef TOLVEX_MARK

NPPluginFuncs pluginEntries{};  // the plug-in's own, for the marked ones

template <typename Entry>
struct PluginForwarder;

template <typename R, typename... A>
struct PluginForwarder<R(NP_CALLBACK*)(A...)> {
    template <R (NP_CALLBACK* NPPluginFuncs::*slot)(A...)>
    static R NP_CALLBACK call(A... args) {
        CodeScope pluginCode(true);
        return (pluginEntries.*slot)(args...);
    }
};

// A null entry stays null, so the browser still sees it as not offered.
#define TOLVEX_MARK_ENTRY(table, slot) \
    if ((table).slot)                  \
    (table).slot = &PluginForwarder<decltype((table).slot)>::call<&NPPluginFuncs::slot>

}  // namespace

// Needs a table that still holds the plug-in's own entries: saving forwarders into pluginEntries
// would make them call themselves.
void markPluginEntries(NPPluginFuncs& funcs) {
    pluginEntries = funcs;
    TOLVEX_MARK_ENTRY(funcs, newp);
    TOLVEX_MARK_ENTRY(funcs, destroy);
    TOLVEX_MARK_ENTRY(funcs, setwindow);
    TOLVEX_MARK_ENTRY(funcs, getvalue);
    TOLVEX_MARK_ENTRY(funcs, setvalue);
}

#undef TOLVEX_MARK_ENTRY

// Returns the previous mark for leaveCode to put back, so nested crossings, plug-in to browser and
// back into the plug-in, unwind correctly.
unsigned char detail::enterCode(bool plugin) {
    const Code previous = threadState.code;
    threadState.code = plugin ? Code::Plugin : Code::Browser;
    return static_cast<unsigned char>(previous);
}

void detail::leaveCode(unsigned char previous) {
    threadState.code = static_cast<Code>(previous);
}

AllocationFaults::AllocationFaults() : original_(browserFuncs), forwarding_(*browserFuncs) {
    browserTable = original_;
    forwardEveryEntry(forwarding_);
    // Posting gets its own function because the callback runs later, outside this call, and must
    // then be marked as plug-in code.
    forwarding_.pluginthreadasynccall = &AllocationFaults::post;
    current = this;
    markedClasses = &markedClasses_;
    browserFuncs = &forwarding_;
    setHostHeapRefusal(&refuseHostHeap);
}

AllocationFaults::~AllocationFaults() {
    // Disarmed first, so that nothing is refused while the tables are put back.
    failNth(0);
    setHostHeapRefusal(nullptr);
    for (auto& [scriptClass, entries] : markedClasses_) *scriptClass = entries;
    browserFuncs = original_;
    current = nullptr;
}

void AllocationFaults::failNth(std::uint64_t nth, Heap heap, Mode mode, Threads threads) {
    // Zero disarms the fault while the other fields change, and the real nth is stored last, so a
    // thread that sees it also sees the new settings. Passing 0 just disarms and clears the
    // results.
    armed.nth = 0;
    armed.seen = 0;
    armed.refused = 0;
    armed.fired = false;
    armed.heap = heap;
    armed.mode = mode;
    armed.everyThread = threads == Threads::Every;
    threadState.arming = true;
    armed.nth = nth;
}

bool AllocationFaults::fired() const {
    return armed.fired.load();
}

std::uint64_t AllocationFaults::refused() const {
    return armed.refused.load();
}

void AllocationFaults::runAsPluginCode(NPClass& scriptClass) {
    for (const auto& [marked, entries] : markedClasses_) {
        // Marking a class twice would save the forwarders as its own entries, and they would then
        // call themselves.
        if (marked == &scriptClass) return;
    }
    markedClasses_.emplace_back(&scriptClass, scriptClass);
    markEveryEntry(scriptClass);
}

// The browser runs the plug-in's function as plug-in code, through a record of it.
void NP_CALLBACK AllocationFaults::post(NPP instance, NPN_AsyncCallFunction function, void* data) {
    // Set before the record is made, so that the record's own allocation is not counted as the
    // plug-in's.
    CodeScope browserCode(false);
    Posted* posted = nullptr;
    {
        std::lock_guard guard(current->postedLock_);
        // The browser holds this address until the call runs, so the record must stay in place as
        // posted_ grows, and the object must outlive its posted calls.
        posted = &current->posted_.emplace_back(Posted{function, data});
    }
    // Made after the lock is released, so the browser's entry never runs under it.
    current->original_->pluginthreadasynccall(instance, &AllocationFaults::runPosted, posted);
}

void NP_CALLBACK AllocationFaults::runPosted(void* posted) {
    CodeScope pluginCode(true);
    const Posted& call = *static_cast<const Posted*>(posted);
    call.function(call.data);
}

}  // namespace tolvex::testing

// ---- The process's heap requests ----

namespace {

void* allocate(std::size_t size) {
    if (tolvex::testing::failThisRequest(tolvex::testing::AllocationFaults::Heap::OperatorNew)) {
        throw std::bad_alloc();
    }
    // malloc may answer null for size 0, which would look like exhaustion here, while operator new
    // must return a real pointer.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    return block;
}

// Goes through allocate, so nothrow requests are numbered along with the throwing ones; a refusal
// comes back as null.
void* allocateOrNull(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
// Every form of new above takes its block from malloc, so each form of delete can simply free it,
// whatever the size or tag; null is a no-op.
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
