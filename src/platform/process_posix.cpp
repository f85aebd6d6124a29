// POSIX half of component host processes: a Unix socket pair, the child's end placed at
// descriptor 3 and every other descriptor of ours closed in the child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/process.h"

extern char** environ;

namespace tolvex::platform {

namespace {

// Where the child finds its end; the argument that says so travels with it.
constexpr int kChildDescriptor = 3;
constexpr char kChannelArgument[] = "--channel";

std::string narrow(const std::u16string& wide) {
    const int bytes = utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (bytes > 0) utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), out.data(), bytes);
    return out;
}

}  // namespace

// ---- Channel ----

bool Channel::write(const void* bytes, std::size_t size) const {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        // A peer that is gone answers EPIPE instead of a signal that would end the browser.
        const ssize_t sent = ::send(static_cast<int>(write_), at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool Channel::read(void* bytes, std::size_t size) const {
    auto* at = static_cast<char*>(bytes);
    while (size > 0) {
        const ssize_t got = ::recv(static_cast<int>(read_), at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void Channel::interrupt() const noexcept {
    if (read_ != kNone) ::shutdown(static_cast<int>(read_), SHUT_RDWR);
}

void Channel::close() noexcept {
    // One socket serves both directions.
    if (read_ != kNone) ::close(static_cast<int>(read_));
    read_ = write_ = kNone;
}

// ---- ChildProcess ----

bool ChildProcess::waitForExit(int milliseconds) noexcept {
    if (handle_ == kNone) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (done == static_cast<pid_t>(handle_) || (done < 0 && errno != EINTR)) {
            handle_ = kNone;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ChildProcess::terminate() noexcept {
    if (handle_ == kNone) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
    }
    handle_ = kNone;
}

// ---- Starting ----

std::optional<StartedProgram> startWithChannel(const std::u16string& path) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    Channel ours(ends[0], ends[0]);
    Channel theirs(ends[1], ends[1]);

    const std::string program = narrow(path);
    std::string name = program;
    std::string channelArgument = kChannelArgument;
    std::string descriptor = std::to_string(kChildDescriptor);
    char* argv[] = {name.data(), channelArgument.data(), descriptor.data(), nullptr};

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    // dup2 onto another number clears close-on-exec for the child; an end that already is 3
    // is moved away first, since dup2 onto itself would keep the flag.
    int childEnd = ends[1];
    int moved = -1;
    if (childEnd == kChildDescriptor) {
        moved = ::fcntl(childEnd, F_DUPFD_CLOEXEC, kChildDescriptor + 1);
        if (moved < 0) {
            posix_spawn_file_actions_destroy(&actions);
            return std::nullopt;
        }
        childEnd = moved;
    }
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChildDescriptor);
    // Nothing else of the browser's reaches the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildDescriptor + 1);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (moved >= 0) ::close(moved);
    if (failed != 0) return std::nullopt;
    return StartedProgram{ChildProcess(pid), std::move(ours)};
}

Channel inheritedChannel(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], kChannelArgument) != 0) continue;
        if (std::to_string(kChildDescriptor) != argv[i + 1]) return {};
        // Not inherited by anything the helper itself starts.
        ::fcntl(kChildDescriptor, F_SETFD, FD_CLOEXEC);
        return Channel(kChildDescriptor, kChildDescriptor);
    }
    return {};
}

std::optional<std::string> readFilePrefix(const std::u16string& path, std::size_t limit) {
    const int file = ::open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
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
