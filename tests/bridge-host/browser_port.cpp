#include "browser_port.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tolvex::testing {

namespace {

#if defined(_WIN32)
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), units);
    return out;
}

// One argument as the C runtime's parser reads it back: in quotes, a quote escaped and the
// backslashes before it doubled.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

HANDLE handleOf(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

std::intptr_t valueOf(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}
#endif

}  // namespace

BrowserPort::BrowserPort(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& errorLog) {
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherited, 0)) return;
    if (!CreatePipe(&outRead, &outWrite, &inherited, 0)) {
        CloseHandle(inRead);
        CloseHandle(inWrite);
        return;
    }
    // Our ends stay ours: a program that inherited them would keep the pipes open.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE log = CreateFileW(wide(errorLog).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = log;
    std::wstring line;
    appendQuoted(line, wide(program));
    for (const std::string& argument : arguments) {
        line += L' ';
        appendQuoted(line, wide(argument));
    }
    PROCESS_INFORMATION info{};
    const std::wstring path = wide(program);
    const BOOL made = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     nullptr, &startup, &info);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
    if (!made) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        return;
    }
    CloseHandle(info.hThread);
    process_ = valueOf(info.hProcess);
    toProgram_ = valueOf(inWrite);
    fromProgram_ = valueOf(outRead);
#else
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (failed != 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    // A program that ended before reading must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    process_ = pid;
    toProgram_ = in[1];
    fromProgram_ = out[0];
#endif
    started_ = true;
    closed_ = false;
    reader_ = std::thread([this] { readMessages(); });
}

BrowserPort::~BrowserPort() {
    if (!started_) return;
    closeInput();
    if (!end_) {
#if defined(_WIN32)
        TerminateProcess(handleOf(process_), 1);
#else
        kill(static_cast<pid_t>(process_), SIGKILL);
#endif
        waitForEnd(120);
    }
    // The program's end closed its output: the reader has seen the end.
    reader_.join();
#if defined(_WIN32)
    CloseHandle(handleOf(fromProgram_));
    CloseHandle(handleOf(process_));
#else
    close(static_cast<int>(fromProgram_));
#endif
}

unsigned long BrowserPort::processId() const {
    if (!started_) return 0;
#if defined(_WIN32)
    return GetProcessId(handleOf(process_));
#else
    return static_cast<unsigned long>(process_);
#endif
}

bool BrowserPort::writeAll(const char* bytes, std::size_t size) {
    if (toProgram_ == -1) return false;
    while (size > 0) {
#if defined(_WIN32)
        DWORD wrote = 0;
        const DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
        if (!WriteFile(handleOf(toProgram_), bytes, chunk, &wrote, nullptr) || wrote == 0)
            return false;
#else
        const ssize_t wrote = write(static_cast<int>(toProgram_), bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
#endif
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

bool BrowserPort::send(std::string_view json) {
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame.append(json);
    return writeAll(frame.data(), frame.size());
}

bool BrowserPort::sendBytes(std::string_view bytes) {
    return writeAll(bytes.data(), bytes.size());
}

void BrowserPort::closeInput() {
    if (toProgram_ == -1) return;
#if defined(_WIN32)
    CloseHandle(handleOf(toProgram_));
#else
    close(static_cast<int>(toProgram_));
#endif
    toProgram_ = -1;
}

bool BrowserPort::readExactly(void* bytes, std::size_t size) {
    auto* at = static_cast<char*>(bytes);
    while (size > 0) {
#if defined(_WIN32)
        DWORD got = 0;
        if (!ReadFile(handleOf(fromProgram_), at, static_cast<DWORD>(size), &got, nullptr) ||
            got == 0) {
            return false;
        }
#else
        const ssize_t got = read(static_cast<int>(fromProgram_), at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
#endif
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void BrowserPort::readMessages() {
    for (;;) {
        std::uint32_t length = 0;
        if (!readExactly(&length, sizeof length)) break;
        // Beyond what any browser takes the test has seen enough: it reads no further.
        if (length > (64u << 20)) break;
        std::string text(length, '\0');
        if (!readExactly(text.data(), length)) break;
        std::lock_guard guard(lock_);
        if (length > largest_) largest_ = length;
        messages_.push_back(std::move(text));
        arrived_.notify_all();
    }
    std::lock_guard guard(lock_);
    closed_ = true;
    arrived_.notify_all();
}

std::optional<std::string> BrowserPort::receive(int seconds) {
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, std::chrono::seconds(seconds),
                      [this] { return !messages_.empty() || closed_; });
    if (messages_.empty()) return std::nullopt;
    std::string text = std::move(messages_.front());
    messages_.pop_front();
    return text;
}

bool BrowserPort::outputClosed() {
    std::lock_guard guard(lock_);
    return closed_ && messages_.empty();
}

std::uint32_t BrowserPort::largestMessage() {
    std::lock_guard guard(lock_);
    return largest_;
}

std::optional<ProgramEnd> BrowserPort::waitForEnd(int seconds) {
    if (end_ || !started_) return end_;
#if defined(_WIN32)
    if (WaitForSingleObject(handleOf(process_), static_cast<DWORD>(seconds) * 1000) !=
        WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(handleOf(process_), &code);
    end_ = ProgramEnd{true, static_cast<int>(code)};
#else
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
        if (done == static_cast<pid_t>(process_)) {
            end_ = WIFEXITED(status) ? ProgramEnd{true, WEXITSTATUS(status)}
                                     : ProgramEnd{false, WTERMSIG(status)};
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
    return end_;
}

}  // namespace tolvex::testing
