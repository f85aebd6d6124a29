#include "support/allocation_faults.h"

#include <cstdlib>
#include <new>

#include "script/browser.h"

namespace tolvex::testing {

namespace {

// Constant-initialised, so operator new may read it on any thread at any time, also before
// main and while a thread ends.
struct FaultState {
    std::uint64_t nth = 0;  // 0: not armed
    std::uint64_t seen = 0;
    bool fired = false;
    bool pluginCode = false;
};
thread_local FaultState faultState;

bool failThisRequest() {
    FaultState& state = faultState;
    if (state.nth == 0 || !state.pluginCode) return false;
    if (++state.seen != state.nth) return false;
    state.nth = 0;
    state.fired = true;
    return true;
}

AllocationFaults* current = nullptr;
NPNetscapeFuncs* browserTable = nullptr;  // the table the plug-in had before

// Each entry of the plug-in's table runs the browser's own entry as browser code.
template <typename Entry>
struct Forwarder;

template <typename R, typename... A>
struct Forwarder<R(NP_CALLBACK*)(A...)> {
    template <R (NP_CALLBACK* NPNetscapeFuncs::*slot)(A...)>
    static R NP_CALLBACK call(A... args) {
        CodeScope browserCode(false);
        return (browserTable->*slot)(args...);
    }
};

#define TOLVEX_FORWARD(table, slot) \
    (table).slot = &Forwarder<decltype((table).slot)>::call<&NPNetscapeFuncs::slot>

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

}  // namespace

bool detail::setPluginCode(bool running) {
    const bool previous = faultState.pluginCode;
    faultState.pluginCode = running;
    return previous;
}

AllocationFaults::AllocationFaults() : original_(browserFuncs), forwarding_(*browserFuncs) {
    browserTable = original_;
    forwardEveryEntry(forwarding_);
    forwarding_.pluginthreadasynccall = &AllocationFaults::post;
    current = this;
    browserFuncs = &forwarding_;
}

AllocationFaults::~AllocationFaults() {
    failNth(0);
    browserFuncs = original_;
    current = nullptr;
}

void AllocationFaults::failNth(std::uint64_t nth) {
    faultState.nth = nth;
    faultState.seen = 0;
    faultState.fired = false;
}

bool AllocationFaults::fired() const {
    return faultState.fired;
}

// The browser runs the plug-in's function as plug-in code, through a record of it.
void NP_CALLBACK AllocationFaults::post(NPP instance, NPN_AsyncCallFunction function, void* data) {
    CodeScope browserCode(false);
    Posted* posted = nullptr;
    {
        std::lock_guard guard(current->postedLock_);
        posted = &current->posted_.emplace_back(Posted{function, data});
    }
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
    if (tolvex::testing::failThisRequest()) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    return block;
}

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
