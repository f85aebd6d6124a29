/*
 * Runs the page's turns, each either the plug-in's pending calls or one due timer, until the page
 * is done or the engine is interrupted. A timer lives in two places under one id: timers_ holds
 * when it is due, and the engine's "timers" stash table holds its script function, so setting,
 * ending and clearing a timer must change both.
 */
#include "event_loop.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

namespace tolvex::pagehost {

void EventLoop::bind(duk_idx_t host) {
    engine_.putFunction(host, "setTimer", hostSetTimer, 3, this);
    engine_.putFunction(host, "clearTimer", hostClearTimer, 1, this);
}

// Calls posted during a turn wait for the next. The page ends after the turn in which it
// wrote its done line, or at its time limit.
void EventLoop::run(const std::function<bool()>& done, const std::function<void()>& endTurn) {
    while (!done()) {
        if (engine_.interrupted()) return;
        if (browser_.pendingCalls() > 0) {
            browser_.runPendingCalls();
            endTurn();
            continue;
        }
        const Timer* next = nullptr;
        for (const auto& [id, timer] : timers_) {
            (void)id;
            if (!next || timer.due < next->due ||
                (timer.due == next->due && timer.order < next->order)) {
                next = &timer;
            }
        }
        const Clock::time_point now = Clock::now();
        if (next && next->due <= now) {
            runTimer(next->id);
            endTurn();
            continue;
        }
        // Nothing due: the plug-in's threads may still post; look again shortly.
        Clock::time_point wake = now + std::chrono::milliseconds(1);
        if (next) wake = std::min(wake, next->due);
        // Sleeping past the deadline would hold up the interrupted check above.
        wake = std::min(wake, engine_.deadline());
        std::this_thread::sleep_until(wake);
    }
}

// Rearms or removes the timer before its function runs, so a clearTimer made inside that function
// holds.
void EventLoop::runTimer(uint64_t id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    const bool repeat = found->second.repeat;
    if (repeat) {
        // Counted from now, so late turns are not made up: a 10 ms interval due at 100 but run at
        // 135 is next due at 145.
        found->second.due = Clock::now() + found->second.interval;
        found->second.order = timerOrder_++;
    } else {
        timers_.erase(found);
    }
    engine_.protectedCall(
        [&](duk_context* ctx) {
            engine_.pushStashTable("timers");
            const std::string key = std::to_string(id);
            duk_get_prop_string(ctx, -1, key.c_str());
            if (!repeat) duk_del_prop_string(ctx, -2, key.c_str());
            if (duk_is_callable(ctx, -1)) duk_call(ctx, 0);
        },
        "in a timer");
}

duk_ret_t EventLoop::hostSetTimer(duk_context* ctx) {
    EventLoop& loop = ScriptEngine::ownerOf<EventLoop>(ctx);
    double delay = duk_to_number(ctx, 1);
    const bool repeat = duk_to_boolean(ctx, 2) != 0;
    // NaN, infinite and negative delays become 0, and long ones stop at 2147483647 ms. A fraction
    // is cut off below, so 1.9 waits 1 ms.
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    // An interval of 0 would never let the page's other turns come.
    if (repeat && delay < 1) delay = 1;
    delay = std::min(delay, 2147483647.0);
    const uint64_t id = loop.nextTimer_++;
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(delay));
    loop.timers_[id] = Timer{id, Clock::now() + interval, interval, repeat, loop.timerOrder_++};
    loop.engine_.pushStashTable("timers");
    duk_dup(ctx, 0);
    duk_put_prop_string(ctx, -2, std::to_string(id).c_str());
    duk_pop(ctx);
    duk_push_number(ctx, static_cast<double>(id));
    return 1;
}

duk_ret_t EventLoop::hostClearTimer(duk_context* ctx) {
    EventLoop& loop = ScriptEngine::ownerOf<EventLoop>(ctx);
    // NaN and negative numbers become 0 here; ids start at 1, so neither clears anything.
    const auto id = static_cast<uint64_t>(std::max(0.0, duk_to_number(ctx, 0)));
    if (loop.timers_.erase(id) == 0) return 0;
    loop.engine_.pushStashTable("timers");
    duk_del_prop_string(ctx, -1, std::to_string(id).c_str());
    duk_pop(ctx);
    return 0;
}

}  // namespace tolvex::pagehost
