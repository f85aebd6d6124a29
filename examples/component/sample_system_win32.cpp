// Windows half of the sample's system layer: the process heap, threads and an event from the
// system library. The functions are declared here rather than taken from the system headers,
// so the same file builds with mingw and, without any runtime or SDK, for Microsoft's ABI.
#include "sample_system.h"

extern "C" {
typedef void* Handle;
// The calling convention is part of the type: on 32-bit x86 a thread function without __stdcall
// would leave the stack unbalanced.
typedef unsigned long(__stdcall* ThreadStart)(void* parameter);
__declspec(dllimport) Handle __stdcall GetProcessHeap(void);
__declspec(dllimport) void* __stdcall HeapAlloc(Handle heap, unsigned long flags, size_t bytes);
__declspec(dllimport) int __stdcall HeapFree(Handle heap, unsigned long flags, void* block);
__declspec(dllimport) Handle
    __stdcall CreateThread(void* security, size_t stack, ThreadStart start, void* parameter,
                           unsigned long flags, unsigned long* id);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(Handle object,
                                                                  unsigned long milliseconds);
__declspec(dllimport) int __stdcall CloseHandle(Handle object);
__declspec(dllimport) Handle
    __stdcall CreateEventW(void* security, int manualReset, int initialState, const wchar_t* name);
__declspec(dllimport) int __stdcall SetEvent(Handle event);
__declspec(dllimport) int __stdcall ResetEvent(Handle event);
}

namespace sample_system {
namespace {
constexpr unsigned long kZeroMemory = 0x00000008;
constexpr unsigned long kInfinite = 0xFFFFFFFF;
constexpr unsigned long kWaitObject0 = 0;
}  // namespace

// Without a flag asking for exceptions, HeapAlloc reports failure by returning null, which the
// callers below test for.
void* allocate(size_t bytes) {
    return HeapAlloc(GetProcessHeap(), kZeroMemory, bytes);
}

void release(void* block) {
    // Null is skipped here, so release accepts it just as free does in the POSIX half.
    if (block) HeapFree(GetProcessHeap(), 0, block);
}

// Shared with the running thread, so it has to stay allocated until that thread has ended.
struct Thread {
    Handle handle;
    void (*run)(void*);
    void* argument;
};

namespace {
unsigned long __stdcall threadMain(void* data) {
    Thread* thread = static_cast<Thread*>(data);
    thread->run(thread->argument);
    return 0;
}
}  // namespace

Thread* startThread(void (*run)(void*), void* argument) {
    Thread* thread = static_cast<Thread*>(allocate(sizeof(Thread)));
    if (!thread) return nullptr;
    thread->run = run;
    thread->argument = argument;
    // A stack size of 0 takes the default, and flags of 0 let the thread run immediately, which is
    // why run and argument are set first. The handle is stored only after the call returns, so
    // threadMain must not rely on it.
    thread->handle = CreateThread(nullptr, 0, threadMain, thread, 0, nullptr);
    if (!thread->handle) {
        release(thread);
        return nullptr;
    }
    return thread;
}

void joinThread(Thread* thread) {
    if (!thread) return;
    // Closing the handle would not stop the thread, so the wait has to come first; otherwise the
    // record could be freed while threadMain still reads it.
    WaitForSingleObject(thread->handle, kInfinite);
    CloseHandle(thread->handle);
    release(thread);
}

// The event keeps the raised state inside the system, so no lock or flag is needed beside it.
struct Signal {
    Handle event;
};

Signal* createSignal() {
    Signal* signal = static_cast<Signal*>(allocate(sizeof(Signal)));
    if (!signal) return nullptr;
    signal->event = CreateEventW(nullptr, 1, 0, nullptr);  // manual reset: stays raised
    // CreateEventW signals failure with null; the half-built record is then freed, so a caller
    // gets either a usable signal or null.
    if (!signal->event) {
        release(signal);
        return nullptr;
    }
    return signal;
}

// No thread may still be waiting on the signal or about to raise it, since both the event and the
// record go away.
void destroySignal(Signal* signal) {
    if (!signal) return;
    CloseHandle(signal->event);
    release(signal);
}

void raiseSignal(Signal* signal) {
    SetEvent(signal->event);
}

void clearSignal(Signal* signal) {
    ResetEvent(signal->event);
}

// A wait that succeeds leaves the manual-reset event raised, so later waits return true at once
// until clearSignal. Zero milliseconds merely polls the state. A timeout and a failed wait both
// come back as false. The value 0xFFFFFFFF means no time limit here, whereas the POSIX half counts
// it as about 49.7 days.
bool waitForSignal(Signal* signal, uint32_t milliseconds) {
    return WaitForSingleObject(signal->event, milliseconds) == kWaitObject0;
}

}  // namespace sample_system
