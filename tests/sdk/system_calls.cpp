// A library that calls the system, as a component with a thread of its own does: linked the
// way the guide links the sample, it needs the guide's import library.
#include <stdint.h>

extern "C" {
typedef unsigned long(__stdcall* ThreadStart)(void*);
__declspec(dllimport) void* __stdcall CreateThread(void*, uintptr_t, ThreadStart, void*,
                                                   unsigned long, unsigned long*);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void*, unsigned long);
__declspec(dllimport) int __stdcall CloseHandle(void*);
__declspec(dllimport) void __stdcall Sleep(unsigned long);
}

namespace {
unsigned long __stdcall pause(void*) {
    Sleep(1);
    return 0;
}
}  // namespace

extern "C" __declspec(dllexport) int RunThread() {
    void* thread = CreateThread(nullptr, 0, pause, nullptr, 0, nullptr);
    if (!thread) return 0;
    WaitForSingleObject(thread, 0xFFFFFFFFu);
    CloseHandle(thread);
    return 1;
}
