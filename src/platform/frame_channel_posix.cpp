// POSIX half of the frame channel: one Unix stream socket, never blocking, waited on with poll.
// A receive reads as much as has come into a buffer of its own and takes the frames from
// there, so frames that came together cost one read.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/frame_channel.h"
#include "platform/platform.h"

extern char** environ;

namespace tolvex::platform {

namespace {

constexpr char kChannelsArgument[] = "--frame-channels";
// Where the child finds its ends: the first of them, the rest following it.
constexpr int kFirstChildDescriptor = 3;
// What one read takes at most.
constexpr std::size_t kReadStep = 64 * 1024;

std::string narrow(const std::u16string& wide) {
    const int bytes = utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (bytes > 0) utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), out.data(), bytes);
    return out;
}

// Milliseconds to wait in poll before the deadline; -1 for none.
int pollTimeout(FrameChannel::Clock::time_point deadline) {
    if (deadline == FrameChannel::Clock::time_point::max()) return -1;
    const auto left = deadline - FrameChannel::Clock::now();
    if (left <= FrameChannel::Clock::duration::zero()) return 0;
    // Rounded up, so that a wait never ends just short of its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct FrameChannel::End {
    explicit End(int descriptor) : socket(descriptor), assembler(kDefaultMaxFrame) {}
    ~End() { ::close(socket); }

    int socket;
    std::atomic<bool> interrupted{false};
    // Senders take turns for whole frames; a failed send ends this end's output for good.
    std::mutex sending;
    bool sendFailed = false;
    // The receiver's own: bytes read and not yet taken, and the frame under way.
    std::string input = std::string(kReadStep, '\0');
    std::size_t inputStart = 0;
    std::size_t inputEnd = 0;
    FrameAssembler assembler;
    bool peerClosed = false;
};

FrameChannel::FrameChannel() = default;
FrameChannel::FrameChannel(std::unique_ptr<End> end) : end_(std::move(end)) {}
FrameChannel::FrameChannel(FrameChannel&& other) noexcept = default;
FrameChannel& FrameChannel::operator=(FrameChannel&& other) noexcept = default;
FrameChannel::~FrameChannel() = default;

std::optional<std::pair<FrameChannel, FrameChannel>> FrameChannel::makePair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return std::nullopt;
    }
    return std::pair<FrameChannel, FrameChannel>(FrameChannel(std::make_unique<End>(ends[0])),
                                                 FrameChannel(std::make_unique<End>(ends[1])));
}

void FrameChannel::setMaxFrame(std::size_t maxFrame) {
    if (end_) end_->assembler.setMaxFrame(maxFrame);
}

bool FrameChannel::writeParts(const std::string_view* parts, std::size_t count,
                              Clock::time_point deadline) {
    if (!end_) return false;
    End& end = *end_;
    std::lock_guard guard(end.sending);
    if (end.sendFailed || end.interrupted.load()) return false;
    iovec vectors[2];
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    std::size_t partIndex = 0;
    while (partIndex < count) {
        msghdr message{};
        message.msg_iov = vectors + partIndex;
        message.msg_iovlen = count - partIndex;
        // A peer that is gone answers EPIPE instead of a signal that would end the process.
        const ssize_t sent = ::sendmsg(end.socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiting{end.socket, POLLOUT, 0};
            const int ready = ::poll(&waiting, 1, pollTimeout(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0 && !end.interrupted.load()) continue;
            end.sendFailed = true;
            return false;
        }
        if (sent <= 0) {
            end.sendFailed = true;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (partIndex < count && left >= vectors[partIndex].iov_len) {
            left -= vectors[partIndex].iov_len;
            ++partIndex;
        }
        if (partIndex < count) {
            vectors[partIndex].iov_base = static_cast<char*>(vectors[partIndex].iov_base) + left;
            vectors[partIndex].iov_len -= left;
        }
    }
    return true;
}

Received FrameChannel::receive(std::string& frame, Clock::time_point deadline) {
    if (!end_) return Received::Closed;
    End& end = *end_;
    if (end.assembler.broken()) return Received::Broken;
    const Clock::time_point start = Clock::now();
    const Clock::time_point spinUntil = start + nextSpin_;
    for (;;) {
        if (end.interrupted.load()) return Received::Closed;
        // Frames already read come first, also those the peer sent before it closed.
        while (end.inputStart < end.inputEnd && !end.assembler.complete()) {
            end.inputStart += end.assembler.feed(
                reinterpret_cast<const unsigned char*>(end.input.data()) + end.inputStart,
                end.inputEnd - end.inputStart);
            if (end.assembler.broken()) return Received::Broken;
        }
        if (end.assembler.complete()) {
            end.assembler.take(frame);
            learn(Clock::now() - start);
            return Received::Frame;
        }
        if (end.peerClosed) return Received::Closed;
        end.inputStart = end.inputEnd = 0;
        const ssize_t got = ::recv(end.socket, end.input.data(), end.input.size(), MSG_DONTWAIT);
        if (got > 0) {
            end.inputEnd = static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            end.peerClosed = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            end.peerClosed = true;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now < spinUntil && now < deadline) {
            relax();
            continue;
        }
        if (now >= deadline) return Received::TimedOut;
        pollfd waiting{end.socket, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, pollTimeout(deadline));
        if (ready < 0 && errno != EINTR) end.peerClosed = true;
    }
}

void FrameChannel::interrupt() noexcept {
    if (!end_) return;
    end_->interrupted.store(true);
    // Wakes a poll on either side of the socket, here and in the peer, and says end of input
    // to the peer once it has read what came before.
    ::shutdown(end_->socket, SHUT_RDWR);
}

std::optional<StartedWithFrames> startWithFrameChannels(const std::u16string& path, int count) {
    if (count < 1) return std::nullopt;
    std::vector<FrameChannel> ours;
    std::vector<FrameChannel> theirs;
    for (int i = 0; i < count; ++i) {
        std::optional<std::pair<FrameChannel, FrameChannel>> pair = FrameChannel::makePair();
        if (!pair) return std::nullopt;
        ours.push_back(std::move(pair->first));
        theirs.push_back(std::move(pair->second));
    }

    const std::string program = narrow(path);
    std::string name = program;
    std::string argument = kChannelsArgument;
    std::string countText = std::to_string(count);
    char* argv[] = {name.data(), argument.data(), countText.data(), nullptr};

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    // Every child end is first moved above the numbers it will take, so that no dup2 onto
    // 3, 4, ... overwrites an end still to be placed; dup2 onto another number also clears
    // close-on-exec for the child.
    const int above = kFirstChildDescriptor + count;
    std::vector<int> moved;
    bool failed = false;
    for (int i = 0; i < count && !failed; ++i) {
        const int copy =
            ::fcntl(theirs[static_cast<std::size_t>(i)].end_->socket, F_DUPFD_CLOEXEC, above);
        if (copy < 0)
            failed = true;
        else
            moved.push_back(copy);
    }
    for (int i = 0; i < count && !failed; ++i) {
        posix_spawn_file_actions_adddup2(&actions, moved[static_cast<std::size_t>(i)],
                                         kFirstChildDescriptor + i);
    }
    // Nothing else of this process reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, above);
    pid_t pid = 0;
    if (!failed)
        failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0;
    posix_spawn_file_actions_destroy(&actions);
    for (const int copy : moved) ::close(copy);
    if (failed) return std::nullopt;
    return StartedWithFrames{ChildProcess(pid), std::move(ours)};
}

std::vector<FrameChannel> inheritedFrameChannels(int argc, char** argv) {
    std::vector<FrameChannel> channels;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], kChannelsArgument) != 0) continue;
        char* stop = nullptr;
        const long count = std::strtol(argv[i + 1], &stop, 10);
        if (!stop || *stop || count < 1 || count > 64) return channels;
        for (int k = 0; k < count; ++k) {
            const int descriptor = kFirstChildDescriptor + k;
            // Not inherited by anything the program itself starts.
            if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) return {};
            const int flags = ::fcntl(descriptor, F_GETFL);
            ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
            channels.emplace_back(std::make_unique<FrameChannel::End>(descriptor));
        }
        return channels;
    }
    return channels;
}

}  // namespace tolvex::platform
