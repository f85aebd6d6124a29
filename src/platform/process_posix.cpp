// POSIX half of the process layer: a started program as its process id.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"

namespace tolvex::platform {

namespace {

// Converts in two passes: the first call only counts the bytes, the second fills a string of
// exactly that size. Empty text counts as 0 and skips the second.
std::string narrow(const std::u16string& wide) {
    const int bytes = utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (bytes > 0) utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), out.data(), bytes);
    return out;
}

}  // namespace

// ---- ChildProcess ----

bool ChildProcess::waitForExit(int milliseconds) noexcept {
    if (handle_ == kNone) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid answers 0 while the program runs and its id once it has been
        // reaped. An error other than EINTR, such as ECHILD, also counts as ended, since nothing
        // is left to wait for.
        const pid_t done = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (done == static_cast<pid_t>(handle_) || (done < 0 && errno != EINTR)) {
            // The id may be reused once reaped, so it is forgotten here; otherwise a later
            // terminate() could kill a stranger.
            handle_ = kNone;
            return true;
        }
        // Checked after the poll, so a wait of 0 ms still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ChildProcess::terminate() noexcept {
    if (handle_ == kNone) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, but the process stays a zombie until reaped; a signal interrupting
    // the wait only restarts it.
    while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
    }
    handle_ = kNone;
}

// ---- Files ----

std::optional<std::string> readFilePrefix(const std::u16string& path, std::size_t limit) {
    const int file = ::open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        // One read may deliver less than asked, so reading goes on behind what is there until the
        // limit or the file's end.
        const ssize_t n = ::read(file, bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(file);
    bytes.resize(got);
    return bytes;
}

}  // namespace tolvex::platform
