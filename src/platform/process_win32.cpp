// Windows half of the process layer: a channel over a pair of handles (pipes), a started
// program as its process handle.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/process.h"

namespace tolvex::platform {

namespace {

HANDLE handleOf(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

void closeValue(intptr_t& value) {
    if (value != Channel::kNone) CloseHandle(handleOf(value));
    value = Channel::kNone;
}

}  // namespace

// ---- Channel ----

bool Channel::write(const void* bytes, std::size_t size) const {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        if (write_ == kNone || !WriteFile(handleOf(write_), at, chunk, &written, nullptr) ||
            written == 0) {
            return false;
        }
        at += written;
        size -= written;
    }
    return true;
}

bool Channel::read(void* bytes, std::size_t size) const {
    auto* at = static_cast<char*>(bytes);
    while (size > 0) {
        DWORD got = 0;
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        if (read_ == kNone || !ReadFile(handleOf(read_), at, chunk, &got, nullptr) || got == 0) {
            return false;
        }
        at += got;
        size -= got;
    }
    return true;
}

void Channel::interrupt() const noexcept {
    // The other end reads the end of its input and ends, which closes the pipe a blocked
    // read here waits on; a program that does not is ended by its owner.
    auto* self = const_cast<Channel*>(this);
    closeValue(self->write_);
}

void Channel::close() noexcept {
    closeValue(read_);
    closeValue(write_);
}

// ---- ChildProcess ----

bool ChildProcess::waitForExit(int milliseconds) noexcept {
    if (handle_ == kNone) return true;
    if (WaitForSingleObject(handleOf(handle_), static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) {
        return false;
    }
    CloseHandle(handleOf(std::exchange(handle_, kNone)));
    return true;
}

void ChildProcess::terminate() noexcept {
    if (handle_ == kNone) return;
    TerminateProcess(handleOf(handle_), 1);
    WaitForSingleObject(handleOf(handle_), INFINITE);
    CloseHandle(handleOf(std::exchange(handle_, kNone)));
}

// ---- Files ----

std::optional<std::string> readFilePrefix(const std::u16string& path, std::size_t limit) {
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes(limit, '\0');
    DWORD got = 0;
    const BOOL read = ReadFile(file, bytes.data(), static_cast<DWORD>(limit), &got, nullptr);
    CloseHandle(file);
    if (!read) return std::nullopt;
    bytes.resize(got);
    return bytes;
}

}  // namespace tolvex::platform
