// The script engine: one Duktape heap for each load of the page, the calls into it that catch
// what the page throws, the page's time limit, and the host functions the prelude calls, each
// bound to the room that answers it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "duktape.h"

namespace tolvex::pagehost {

using Clock = std::chrono::steady_clock;

// The name the prelude's code runs under.
inline constexpr std::string_view kPreludeFileName = "prelude.js";

class ScriptEngine {
  public:
    ScriptEngine() = default;
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // A new heap for a load of the page, with the stash tables the rooms keep things in.
    void open();
    // The heap goes, and with it every script object (their finalizers run).
    void close();
    duk_context* context() const { return ctx_; }

    // Runs `body(ctx)` with whatever it throws caught and reported as the page's failure,
    // naming `where`. Answers whether it returned.
    template <typename Body>
    bool protectedCall(Body&& body, const std::string& where);
    // An exception nothing caught, at `index`: written out with the place it was thrown.
    void reportError(duk_idx_t index, const std::string& where);
    // Throws an Error with `message` into the script that called the running host function.
    [[noreturn]] void throwError(const std::string& message);

    void pushPreludeFunction(const char* name);
    void pushStashTable(const char* name);

    // Host functions: `function` becomes `name` of the object at `target`, bound to `owner`,
    // which ownerOf answers inside the call.
    void putFunction(duk_idx_t target, const char* name, duk_c_function function, duk_idx_t args,
                     void* owner);
    void pushBoundFunction(duk_c_function function, duk_idx_t args, void* owner);
    template <typename Owner>
    static Owner& ownerOf(duk_context* ctx) {
        return *static_cast<Owner*>(currentOwner(ctx));
    }

    // The page's time: once it is up, every running script is interrupted.
    void startClock(double seconds);
    Clock::time_point deadline() const { return deadline_; }
    bool interrupted();
    bool timedOut() const { return timedOut_; }

    // While the page ends, its scripts run to their end and the plug-in calls no page function.
    void setEnding(bool ending) { ending_ = ending; }
    bool ending() const { return ending_; }

    // Whether the page failed: an exception nothing caught, or a script that could not run.
    bool threw() const { return threw_; }
    void fail() { threw_ = true; }

  private:
    static void* currentOwner(duk_context* ctx);

    duk_context* ctx_ = nullptr;
    Clock::time_point deadline_;
    std::atomic<bool> timedOut_{false};
    bool ending_ = false;
    bool threw_ = false;
};

// Text crossing into and out of the engine, as standard UTF-8.
std::string stringAt(duk_context* ctx, duk_idx_t index);  // converts the value in place
void pushString(duk_context* ctx, std::string_view utf8);

template <typename Body>
bool ScriptEngine::protectedCall(Body&& body, const std::string& where) {
    if (!ctx_) return false;
    auto trampoline = [](duk_context* ctx, void* data) -> duk_ret_t {
        (*static_cast<std::remove_reference_t<Body>*>(data))(ctx);
        return 0;
    };
    const duk_int_t status = duk_safe_call(ctx_, trampoline, &body, 0, 1);
    if (status != DUK_EXEC_SUCCESS) reportError(-1, where);
    duk_pop(ctx_);
    return status == DUK_EXEC_SUCCESS;
}

}  // namespace tolvex::pagehost
