// Out of memory on demand in the plug-in's own heap requests, so that every such failure path
// can be walked in turn: operator new (containers, strings, shared records) and the host heap
// that the plug-in shares with its components (every payload of a native value record, every
// block of a component's memory manager).
//
// A request counts only while plug-in code runs: inside asPlugin, in an asynchronous call that
// the browser runs for the plug-in, in an entry of a script class or of the plug-in's function
// table marked with runAsPluginCode / markPluginEntries. While the plug-in is inside a browser
// function nothing counts: a real browser is no C++ code that could raise into the plug-in, so
// the test browser's own requests never fail. A component's own requests do not count either:
// the heap is the plug-in's to walk, so tests that count operator new use a component with a
// runtime of its own (the isolated one), whose heap requests never reach the replacement here;
// what a component asks of the host heap counts, and it meets the refusal as its own failure.
//
// Requests count on the thread that armed the fault; with Threads::Every also on every other
// thread that is not inside a browser function (a component's own threads calling their host).
//
//   AllocationFaults faults;  // from now on the plug-in reaches the browser through it
//   for (uint64_t nth = 1;; ++nth) {
//       faults.failNth(nth);
//       try { faults.asPlugin([&] { ... }); } catch (const std::bad_alloc&) {}
//       faults.failNth(0);
//       ... check the state ...
//       if (!faults.fired()) break;  // fewer than nth requests: every one has been walked
//   }
//
// Test executables that use it link allocation_faults.cpp, which replaces the global
// operator new and delete.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "npapi/npapi.h"

namespace tolvex::testing {

namespace detail {
// Marks what runs on this thread from now on, plug-in code or browser code; answers what was
// marked before (nothing, at first), for leaveCode to put back.
unsigned char enterCode(bool plugin);
void leaveCode(unsigned char previous);
}  // namespace detail

// Plug-in code, or browser code, runs on this thread for the scope.
class CodeScope {
  public:
    explicit CodeScope(bool plugin) : previous_(detail::enterCode(plugin)) {}
    ~CodeScope() { detail::leaveCode(previous_); }
    CodeScope(const CodeScope&) = delete;
    CodeScope& operator=(const CodeScope&) = delete;

  private:
    unsigned char previous_;
};

// Makes the entries of the plug-in's function table run as plug-in code; for a browser's
// NP_GetEntryPoints that hands the table on. Entries it does not know stay as they are.
void markPluginEntries(NPPluginFuncs& funcs);

class AllocationFaults {
  public:
    enum class Heap {
        OperatorNew,  // the plug-in's own containers, strings and records
        HostHeap,     // the heap shared with components (hostHeapAllocate)
    };
    enum class Mode {
        Once,        // only the nth request fails
        FromThenOn,  // the nth and every later one fail, until disarmed
    };
    enum class Threads {
        Arming,  // only the thread that armed the fault counts
        Every,   // also every other thread outside the browser's functions
    };

    // Gives the plug-in a copy of the browser's table whose entries are forwarders that mark
    // the browser's code; one at a time.
    AllocationFaults();
    // Gives the plug-in its table back, unmarks the script classes and disarms.
    ~AllocationFaults();
    AllocationFaults(const AllocationFaults&) = delete;
    AllocationFaults& operator=(const AllocationFaults&) = delete;

    // The nth counted request from now on fails (with std::bad_alloc for operator new, with a
    // null block for the host heap); 0 disarms.
    void failNth(std::uint64_t nth, Heap heap = Heap::OperatorNew, Mode mode = Mode::Once,
                 Threads threads = Threads::Arming);
    // Whether the armed request was made (and failed).
    bool fired() const;
    // Requests refused since the last arming.
    std::uint64_t refused() const;

    // Every entry of the script class's table runs as plug-in code, as the browser calls it,
    // until this ends. Call before any object of the class exists.
    void runAsPluginCode(NPClass& scriptClass);

    template <class F>
    decltype(auto) asPlugin(F&& f) {
        CodeScope plugin(true);
        return std::forward<F>(f)();
    }

  private:
    struct Posted {
        NPN_AsyncCallFunction function;
        void* data;
    };
    static void NP_CALLBACK post(NPP instance, NPN_AsyncCallFunction function, void* data);
    static void NP_CALLBACK runPosted(void* posted);

    NPNetscapeFuncs* original_;
    NPNetscapeFuncs forwarding_;
    std::mutex postedLock_;
    std::deque<Posted> posted_;  // kept until the end: a browser may drop a call unrun
    std::vector<std::pair<NPClass*, NPClass>> markedClasses_;  // each with its own entries
};

}  // namespace tolvex::testing
