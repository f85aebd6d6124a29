// Out of memory on demand in the plug-in's own heap requests (operator new: containers,
// strings, shared records), so that every such failure path can be walked in turn.
//
// A request counts only on the thread that armed the fault, and only while plug-in code runs
// there: inside asPlugin, or in an asynchronous call that the browser runs for the plug-in.
// While the plug-in is inside a browser function nothing counts: a real browser is no C++
// code that could raise into the plug-in, so the test browser's own requests never fail.
//
//   AllocationFaults faults;  // from now on the plug-in reaches the browser through it
//   for (uint64_t nth = 1;; ++nth) {
//       faults.failNth(nth);
//       try { faults.asPlugin([&] { ... }); } catch (const std::bad_alloc&) {}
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

#include "npapi/npapi.h"

namespace tolvex::testing {

namespace detail {
// Sets whether plug-in code runs on this thread; answers the previous setting.
bool setPluginCode(bool running);
}  // namespace detail

// Plug-in code, or browser code, runs on this thread for the scope.
class CodeScope {
  public:
    explicit CodeScope(bool plugin) : previous_(detail::setPluginCode(plugin)) {}
    ~CodeScope() { detail::setPluginCode(previous_); }
    CodeScope(const CodeScope&) = delete;
    CodeScope& operator=(const CodeScope&) = delete;

  private:
    bool previous_;
};

class AllocationFaults {
  public:
    // Gives the plug-in a copy of the browser's table whose entries are forwarders that mark
    // the browser's code; one at a time.
    AllocationFaults();
    // Gives the plug-in its table back and disarms.
    ~AllocationFaults();
    AllocationFaults(const AllocationFaults&) = delete;
    AllocationFaults& operator=(const AllocationFaults&) = delete;

    // The nth counted request on this thread from now on fails with std::bad_alloc, once;
    // 0 disarms.
    void failNth(std::uint64_t nth);
    // Whether the armed request was made (and failed).
    bool fired() const;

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
};

}  // namespace tolvex::testing
