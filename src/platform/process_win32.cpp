// Windows half of component host processes: two anonymous pipes, whose child ends are the only
// handles the program inherits (an explicit handle list), their values on its command line.
//
// No end is ever inheritable for longer than the program's own start: the pipes are made
// without inheritance, the child's ends may be inherited only while CreateProcess runs (under
// a lock, so that two starts of the plug-in's never meet), and the program takes inheritance
// off its ends as it finds them, so that a component that starts a program of its own with
// inheritance on hands it nothing of the channel.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>

#include "platform/process.h"

namespace tolvex::platform {

namespace {

constexpr char kChannelArgument[] = "--channel";

HANDLE handleOf(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

intptr_t valueOf(HANDLE handle) {
    return reinterpret_cast<intptr_t>(handle);
}

void closeValue(intptr_t& value) {
    if (value != Channel::kNone) CloseHandle(handleOf(value));
    value = Channel::kNone;
}

// A pipe, neither end inheritable; false when the system refuses one.
bool makePipe(HANDLE& read, HANDLE& write) {
    return CreatePipe(&read, &write, nullptr, 0) != 0;
}

void setInheritable(HANDLE handle, bool inheritable) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0);
}

// The starts of host programs, one at a time.
std::mutex& startLock() {
    static std::mutex lock;
    return lock;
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

// ---- Starting ----

std::optional<StartedProgram> startWithChannel(const std::u16string& path) {
    HANDLE toChildRead = nullptr;
    HANDLE toChildWrite = nullptr;
    HANDLE fromChildRead = nullptr;
    HANDLE fromChildWrite = nullptr;
    if (!makePipe(toChildRead, toChildWrite)) return std::nullopt;
    if (!makePipe(fromChildRead, fromChildWrite)) {
        CloseHandle(toChildRead);
        CloseHandle(toChildWrite);
        return std::nullopt;
    }
    // Owned from here on, closed on every way out.
    Channel ours(valueOf(fromChildRead), valueOf(toChildWrite));
    Channel theirs(valueOf(toChildRead), valueOf(fromChildWrite));

    HANDLE inherited[2] = {toChildRead, fromChildWrite};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributeBytes(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
    // Only the two child ends: nothing else of the browser's reaches the helper.
    const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);
    if (!listed) {
        DeleteProcThreadAttributeList(attributes);
        return std::nullopt;
    }

    const std::wstring program(reinterpret_cast<const wchar_t*>(path.c_str()));
    std::wstring commandLine = L"\"" + program + L"\" --channel " +
                               std::to_wstring(valueOf(toChildRead)) + L" " +
                               std::to_wstring(valueOf(fromChildWrite));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    BOOL created = FALSE;
    {
        // The handle list takes only inheritable handles: the child's ends are, for as long as
        // the program is being made.
        const std::lock_guard guard(startLock());
        setInheritable(toChildRead, true);
        setInheritable(fromChildWrite, true);
        // The program's own full path: the system searches nothing for it.
        created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup.StartupInfo, &started);
        setInheritable(toChildRead, false);
        setInheritable(fromChildWrite, false);
    }
    DeleteProcThreadAttributeList(attributes);
    if (!created) return std::nullopt;
    CloseHandle(started.hThread);
    // The child's ends are the child's now.
    theirs.close();
    return StartedProgram{ChildProcess(valueOf(started.hProcess)), std::move(ours)};
}

Channel inheritedChannel(int argc, char** argv) {
    for (int i = 1; i + 2 < argc; ++i) {
        if (std::string(argv[i]) != kChannelArgument) continue;
        char* end = nullptr;
        const long long read = std::strtoll(argv[i + 1], &end, 10);
        if (!end || *end) return {};
        const long long write = std::strtoll(argv[i + 2], &end, 10);
        if (!end || *end) return {};
        // Inherited once, by this program alone: none of the programs it starts gets them.
        setInheritable(handleOf(static_cast<intptr_t>(read)), false);
        setInheritable(handleOf(static_cast<intptr_t>(write)), false);
        return Channel(static_cast<intptr_t>(read), static_cast<intptr_t>(write));
    }
    return {};
}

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
