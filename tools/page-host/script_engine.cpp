#include "script_engine.h"

#include <cstdlib>

#include "books.h"
#include "script_text.h"

namespace tolvex::pagehost {
namespace {

// Where a host function keeps the room it is bound to: a key no script can name.
constexpr const char* kOwnerKey = DUK_HIDDEN_SYMBOL("tolvexOwner");

void fatal(void*, const char* message) {
    note(std::string("the script engine failed: ") + (message ? message : "no reason given"));
    std::abort();
}

}  // namespace

ScriptEngine::~ScriptEngine() {
    close();
}

void ScriptEngine::open() {
    ctx_ = duk_create_heap(nullptr, nullptr, nullptr, this, fatal);
    if (!ctx_) {
        note("the script engine could not start");
        std::abort();
    }
    duk_push_heap_stash(ctx_);
    for (const char* table : {"timers", "mirrors"}) {
        duk_push_object(ctx_);
        duk_put_prop_string(ctx_, -2, table);
    }
    duk_pop(ctx_);
}

void ScriptEngine::close() {
    if (!ctx_) return;
    duk_destroy_heap(ctx_);
    ctx_ = nullptr;
}

// An exception nothing caught: written to standard error with where it happened; the page
// has failed, unless it ran out of time (which is reported on its own).
void ScriptEngine::reportError(duk_idx_t index, const std::string& where) {
    if (timedOut_) return;
    threw_ = true;
    index = duk_normalize_index(ctx_, index);
    duk_dup(ctx_, index);  // converted in place: the error itself stays for its place
    std::string text = engineToUtf8(duk_safe_to_string(ctx_, -1));
    duk_pop(ctx_);
    if (duk_is_object(ctx_, index)) {
        duk_get_prop_string(ctx_, index, "fileName");
        duk_get_prop_string(ctx_, index, "lineNumber");
        if (duk_is_string(ctx_, -2) && duk_is_number(ctx_, -1)) {
            text += " (" + engineToUtf8(duk_get_string(ctx_, -2)) + ":" +
                    std::to_string(duk_get_int(ctx_, -1)) + ")";
        }
        duk_pop_2(ctx_);
    }
    note("uncaught exception" + (where.empty() ? std::string() : " " + where) + ": " + text);
}

// The error names the page's own place: the innermost call of a page's script on the stack,
// past the host function and the prelude that forwarded the call.
void ScriptEngine::throwError(const std::string& message) {
    const std::string text = utf8ToEngine(message);
    const duk_idx_t error =
        duk_push_error_object_raw(ctx_, DUK_ERR_ERROR, nullptr, 0, "%s", text.c_str());
    for (duk_int_t level = -1;; --level) {
        duk_inspect_callstack_entry(ctx_, level);
        if (!duk_is_object(ctx_, -1)) {
            duk_pop(ctx_);  // the bottom of the stack: the error keeps no place
            break;
        }
        duk_get_prop_string(ctx_, -1, "function");
        duk_get_prop_string(ctx_, -1, "fileName");
        duk_get_prop_string(ctx_, -3, "lineNumber");
        const bool page = duk_is_string(ctx_, -2) &&
                          std::string_view(duk_get_string(ctx_, -2)) != kPreludeFileName;
        if (page) {
            duk_put_prop_string(ctx_, error, "lineNumber");
            duk_put_prop_string(ctx_, error, "fileName");
            duk_pop_2(ctx_);
            break;
        }
        duk_pop_n(ctx_, 4);
    }
    duk_throw_raw(ctx_);
    std::abort();  // not reached: the engine unwinds to the script that called
}

void ScriptEngine::pushPreludeFunction(const char* name) {
    duk_push_heap_stash(ctx_);
    duk_get_prop_string(ctx_, -1, "prelude");
    duk_get_prop_string(ctx_, -1, name);
    duk_remove(ctx_, -2);
    duk_remove(ctx_, -2);
}

void ScriptEngine::pushStashTable(const char* name) {
    duk_push_heap_stash(ctx_);
    duk_get_prop_string(ctx_, -1, name);
    duk_remove(ctx_, -2);
}

void ScriptEngine::pushBoundFunction(duk_c_function function, duk_idx_t args, void* owner) {
    duk_push_c_function(ctx_, function, args);
    duk_push_pointer(ctx_, owner);
    duk_put_prop_string(ctx_, -2, kOwnerKey);
}

void ScriptEngine::putFunction(duk_idx_t target, const char* name, duk_c_function function,
                               duk_idx_t args, void* owner) {
    target = duk_normalize_index(ctx_, target);
    pushBoundFunction(function, args, owner);
    duk_put_prop_string(ctx_, target, name);
}

void* ScriptEngine::currentOwner(duk_context* ctx) {
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kOwnerKey);
    void* owner = duk_get_pointer(ctx, -1);
    duk_pop_2(ctx);
    return owner;
}

void ScriptEngine::startClock(double seconds) {
    deadline_ = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

bool ScriptEngine::interrupted() {
    if (ending_ || !ctx_) return false;
    if (!timedOut_ && Clock::now() >= deadline_) timedOut_ = true;
    return timedOut_;
}

std::string stringAt(duk_context* ctx, duk_idx_t index) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, index, &length);
    return engineToUtf8(std::string_view(text, length));
}

void pushString(duk_context* ctx, std::string_view utf8) {
    const std::string text = utf8ToEngine(utf8);
    duk_push_lstring(ctx, text.data(), text.size());
}

}  // namespace tolvex::pagehost

// The engine asks now and then whether the running script must stop: once the page's time is
// up, every script is interrupted.
int tolvexPageInterrupted(void* engine) {
    return engine && static_cast<tolvex::pagehost::ScriptEngine*>(engine)->interrupted() ? 1 : 0;
}
