// Windows half of the process layer: a started program as its process handle.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/process.h"

namespace tolvex::platform {

namespace {

HANDLE handleOf(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

// ---- ChildProcess ----

bool ChildProcess::waitForExit(int milliseconds) noexcept {
    if (handle_ == kNone) return true;
    // A timeout leaves the handle open and kept, so the caller can wait again or call terminate().
    if (WaitForSingleObject(handleOf(handle_), static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) {
        return false;
    }
    // Clearing the member as the handle is closed keeps the destructor's terminate() from using or
    // closing it again.
    CloseHandle(handleOf(std::exchange(handle_, kNone)));
    return true;
}

void ChildProcess::terminate() noexcept {
    if (handle_ == kNone) return;
    TerminateProcess(handleOf(handle_), 1);
    // TerminateProcess only starts the ending; the wait makes sure that the process is gone on
    // return. For one that has already ended, it returns at once.
    WaitForSingleObject(handleOf(handle_), INFINITE);
    CloseHandle(handleOf(std::exchange(handle_, kNone)));
}

// ---- Files ----

std::optional<std::string> readFilePrefix(const std::u16string& path, std::size_t limit) {
    // Sharing all three kinds of access lets the open succeed while others hold the file open for
    // writing or deletion.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes(limit, '\0');
    DWORD got = 0;
    const BOOL read = ReadFile(file, bytes.data(), static_cast<DWORD>(limit), &got, nullptr);
    CloseHandle(file);
    if (!read) return std::nullopt;
    // Cuts off the unused zeros: with a limit of 64, a 10-byte file gives 10 bytes, and an empty
    // file an empty string, not nullopt.
    bytes.resize(got);
    return bytes;
}

}  // namespace tolvex::platform
