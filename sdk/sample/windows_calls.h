// The system functions of kernel32.def, declared for a library built for Microsoft's ABI
// without Microsoft's SDK: clang's Microsoft target has no windows.h of its own, and
// mingw-w64's does not compile for that target. The types are the system's, spelled out:
// a HANDLE is a pointer, a DWORD 32 bits, a BOOL an int. The same declarations serve both
// widths (x86-64 ignores __stdcall), and the import library of kernel32.def (32-bit) or
// kernel32_64.def (64-bit) resolves them. Add any other function the same way, in all three.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef void* WinHandle;
typedef uint32_t WinDword;
typedef int WinBool;
typedef WinDword(__stdcall* WinThreadStart)(void* argument);

#define WIN_INFINITE 0xFFFFFFFFu
#define WIN_WAIT_OBJECT_0 0u
#define WIN_GENERIC_READ 0x80000000u
#define WIN_FILE_SHARE_READ 0x00000001u
#define WIN_OPEN_EXISTING 3u
#define WIN_FILE_ATTRIBUTE_NORMAL 0x80u
#define WIN_INVALID_HANDLE_VALUE (reinterpret_cast<WinHandle>(static_cast<intptr_t>(-1)))

__declspec(dllimport) WinHandle __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(WinHandle heap, WinDword flags, size_t bytes);
__declspec(dllimport) WinBool __stdcall HeapFree(WinHandle heap, WinDword flags, void* block);

__declspec(dllimport) WinHandle
    __stdcall CreateThread(void* security, size_t stackSize, WinThreadStart start, void* argument,
                           WinDword flags, WinDword* threadId);
__declspec(dllimport) WinDword __stdcall WaitForSingleObject(WinHandle handle, WinDword millis);
__declspec(dllimport) WinBool __stdcall CloseHandle(WinHandle handle);
__declspec(dllimport) void __stdcall Sleep(WinDword millis);

__declspec(dllimport) WinHandle __stdcall CreateEventW(void* security, WinBool manualReset,
                                                       WinBool initialState, const wchar_t* name);
__declspec(dllimport) WinBool __stdcall SetEvent(WinHandle event);
__declspec(dllimport) WinBool __stdcall ResetEvent(WinHandle event);

__declspec(dllimport) WinHandle
    __stdcall CreateFileW(const wchar_t* path, WinDword access, WinDword share, void* security,
                          WinDword disposition, WinDword flags, WinHandle templateFile);
__declspec(dllimport) WinBool __stdcall ReadFile(WinHandle file, void* buffer, WinDword bytes,
                                                 WinDword* read, void* overlapped);
}
