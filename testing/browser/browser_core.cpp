// The browser's life: the one browser of the process, made and ended here, and the entry of
// every browser function, which finds it and counts the call. What Core keeps is in the
// core_*.cpp files, one concern each: core_books.cpp (memory and objects, their counts),
// core_references.cpp (the plug-in's references on page objects), core_instances.cpp
// (instances and their teardown), core_calls.cpp (script values and calls on objects),
// core_page.cpp (the window and the page's end), core_async.cpp (the asynchronous queue) and
// core_report.cpp (violations and the end-of-test report).
#include "browser/browser_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tolvex::testbrowser::detail {

namespace {

std::atomic<Core*> currentCore{nullptr};

// Memory still in use when a browser ends (blocks and objects the plug-in kept) stays
// allocated and reachable from here, so nothing the plug-in holds turns into a dangling
// pointer or a leak report of the process.
std::vector<void*>& keptForever() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}

}  // namespace

// ---- Life ----

Core::Core(Browser& browser, BrowserOptions options)
    : browser_(browser),
      mainThread_(std::this_thread::get_id()),
      atDestroy_(options.pendingCallsAtDestroy) {
    teardown = options.instanceTeardown;
    Core* none = nullptr;
    if (!currentCore.compare_exchange_strong(none, this)) {
        throw std::logic_error("a test browser already exists; only one may exist at a time");
    }
    window_ = createPage("window", false);
}

Core::~Core() {
    if (loadedPlugins > 0) {
        std::fprintf(stderr, "test browser: ended while %d plug-in(s) are still loaded\n",
                     loadedPlugins);
        std::abort();
    }
    closePage();
    for (auto& [memory, block] : blocks_) {
        if (block.freed) {
            giveBack(memory, std::max<std::size_t>(block.size, 1));
        } else {
            keptForever().push_back(memory);
        }
    }
    for (const Storage& storage : deadStorage_) giveBack(storage.memory, storage.size);
    for (auto& [object, record] : objects_) {
        if (record.alive) keptForever().push_back(object);
    }
    currentCore.store(nullptr);
}

Core* Core::current() {
    return currentCore.load();
}

Core* enter(const char* slot) {
    Core* core = Core::current();
    if (!core) {
        std::fprintf(stderr, "test browser: %s called while no browser exists\n", slot);
        std::abort();
    }
    if (!core->onMainThread()) {
        core->violation(slot, "called on a thread other than the browser's main thread");
        return nullptr;
    }
    core->countEntry(slot);
    return core;
}

std::map<std::string, std::uint64_t> Core::entryCounts() const {
    std::map<std::string, std::uint64_t> counts(entryCounts_.begin(), entryCounts_.end());
    if (const std::uint64_t posted = asyncCallsPosted_.load()) {
        counts["pluginthreadasynccall"] = posted;
    }
    return counts;
}

void Core::clearEntryCounts() {
    entryCounts_.clear();
    asyncCallsPosted_.store(0);
}

}  // namespace tolvex::testbrowser::detail
