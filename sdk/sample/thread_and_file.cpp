// A thread of the library's own that reads a file, with nothing but windows_calls.h and the
// import library of kernel32.def: what a component with a worker thread does. The thread is
// started, waited for and closed before the call returns; a component keeps its thread for
// longer, and stops and waits for it in Shutdown (see the guide's "Threads").
//
//   int32_t ReadInThread(const wchar_t* path, char* buffer, uint32_t size)
//     the bytes read (at most size), or -1 when no thread starts, -2 when the file does not open
#include "windows_calls.h"

namespace {

struct Job {
    const wchar_t* path;
    char* buffer;
    uint32_t size;
    int32_t result;
};

WinDword __stdcall readFile(void* argument) {
    Job& job = *static_cast<Job*>(argument);
    WinHandle file = CreateFileW(job.path, WIN_GENERIC_READ, WIN_FILE_SHARE_READ, nullptr,
                                 WIN_OPEN_EXISTING, WIN_FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == WIN_INVALID_HANDLE_VALUE) {
        job.result = -2;
        return 0;
    }
    WinDword read = 0;
    job.result =
        ReadFile(file, job.buffer, job.size, &read, nullptr) ? static_cast<int32_t>(read) : -2;
    CloseHandle(file);
    return 0;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t
    ReadInThread(const wchar_t* path, char* buffer, uint32_t size) {
    Job job{path, buffer, size, -1};
    WinHandle thread = CreateThread(nullptr, 0, readFile, &job, 0, nullptr);
    if (!thread) return -1;
    WaitForSingleObject(thread, WIN_INFINITE);
    CloseHandle(thread);
    return job.result;
}
