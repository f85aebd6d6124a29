// The event loop and timers: the page's turns after it loaded. Asynchronous calls the plug-in
// posted come first, all that are pending, in posting order; then the earliest timer that is
// due, timers due at once in the order they were set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "browser/test_browser.h"
#include "script_engine.h"

namespace tolvex::pagehost {

class EventLoop {
  public:
    EventLoop(ScriptEngine& engine, testbrowser::Browser& browser)
        : engine_(engine), browser_(browser) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // setTimer and clearTimer, onto the host object at `host`.
    void bind(duk_idx_t host);
    // Turns until `done` says the page is over or its time is up; `endTurn` after each.
    void run(const std::function<bool()>& done, const std::function<void()>& endTurn);
    // The page's timers go with its script engine.
    void clear() { timers_.clear(); }
    // Whether the page has a timer still to run.
    bool hasTimers() const { return !timers_.empty(); }

  private:
    struct Timer {
        uint64_t id;
        Clock::time_point due;
        std::chrono::milliseconds interval;
        bool repeat;
        uint64_t order;  // timers due at once run in the order they were set
    };

    void runTimer(uint64_t id);
    static duk_ret_t hostSetTimer(duk_context* ctx);
    static duk_ret_t hostClearTimer(duk_context* ctx);

    ScriptEngine& engine_;
    testbrowser::Browser& browser_;
    std::map<uint64_t, Timer> timers_;
    uint64_t nextTimer_ = 1;
    uint64_t timerOrder_ = 0;
};

}  // namespace tolvex::pagehost
