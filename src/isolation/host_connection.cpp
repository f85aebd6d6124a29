#include "isolation/host_connection.h"

#include "isolation/wire_messages.h"

#include <algorithm>
#include <new>
#include <utility>

#include "script/exceptions.h"
#include "script/strings.h"

namespace tolvex {

namespace {

// How long a host whose channel closed may take to end by itself before it is made to.
constexpr std::chrono::milliseconds kExitGrace{1000};
// How often the connection's thread looks again at a host given its moment to end.
constexpr int kExitPollMilliseconds = 10;

bool isNotice(wire::Kind kind) {
    return static_cast<uint8_t>(kind) >= static_cast<uint8_t>(wire::Kind::ExternalEvent);
}

bool isHostRequest(wire::Kind kind) {
    return static_cast<uint8_t>(kind) >= static_cast<uint8_t>(wire::Kind::AddError) &&
           !isNotice(kind);
}

bool isAnswer(wire::Kind kind) {
    return kind == wire::Kind::Reply || kind == wire::Kind::Failure;
}

}  // namespace

std::unique_ptr<HostConnection> HostConnection::start(const std::u16string& program,
                                                      std::chrono::milliseconds timeLimit,
                                                      NoticeHandler notices) {
    std::optional<platform::StartedWithFrames> started =
        platform::startWithFrameChannels(program, 2);
    if (!started) return nullptr;
    return std::unique_ptr<HostConnection>(
        new HostConnection(std::move(*started), timeLimit, std::move(notices)));
}

HostConnection::HostConnection(platform::StartedWithFrames program,
                               std::chrono::milliseconds timeLimit, NoticeHandler notices)
    : process_(std::move(program.process)),
      calls_(std::move(program.channels.at(0))),
      notices_(std::move(program.channels.at(1))),
      timeLimit_(timeLimit),
      handleNotice_(std::move(notices)) {
    calls_.setMaxFrame(wire::kMaxFrame);
    notices_.setMaxFrame(wire::kMaxFrame);
    reader_ = std::thread([this] { readNotices(); });
}

HostConnection::~HostConnection() { finish(); }

void HostConnection::close() noexcept {
    {
        LockGuard<Mutex> guard(lock_);
        ended_ = true;
        if (!closedAt_) closedAt_ = std::chrono::steady_clock::now();
    }
    // The host ends when its calls' channel closes; the connection thread's receive returns.
    calls_.interrupt();
    notices_.interrupt();
}

void HostConnection::finish() noexcept {
    close();
    std::chrono::steady_clock::time_point until;
    {
        LockGuard<Mutex> guard(lock_);
        until = *closedAt_ + kExitGrace;
    }
    waitForProcess(until);
    // The process is gone, and with it the far ends of the channels: the receive has returned.
    if (reader_.joinable()) reader_.join();
}

bool HostConnection::readyToFinish() const {
    {
        LockGuard<Mutex> guard(lock_);
        if (!closedAt_) return false;
        if (std::chrono::steady_clock::now() >= *closedAt_ + kExitGrace) return true;
    }
    return readerDone_.load();
}

bool HostConnection::waitForProcess(std::chrono::steady_clock::time_point until) noexcept {
    for (;;) {
        {
            LockGuard<Mutex> guard(processLock_);
            if (process_.waitForExit(kExitPollMilliseconds)) return true;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    LockGuard<Mutex> guard(processLock_);
    process_.terminate();
    return false;
}

bool HostConnection::tell(const std::string& frame) {
    if (ended()) return false;
    return send(frame);
}

bool HostConnection::send(const std::string& frame) {
    traffic_.bytesSent += frame.size();
    // The channel puts a length of its own in front, the same as the wire's.
    return calls_.send(std::string_view(frame).substr(wire::kLengthBytes));
}

void HostConnection::readNotices() {
    // One frame's room, used again for the next: the channel hands each frame over by swap.
    std::string frame;
    for (;;) {
        if (notices_.receive(frame, platform::FrameChannel::Clock::time_point::max()) !=
            platform::Received::Frame) {
            break;
        }
        try {
            if (!isNotice(wire::kindOf(frame))) {
                // Answers and requests belong on the calls' channel: the host does not
                // follow the protocol.
                abandon();
                break;
            }
            handleNotice_(frame);
        } catch (...) {
            // A frame that does not read, or no memory for it: the host cannot be followed.
            abandon();
            break;
        }
        {
            LockGuard<Mutex> guard(lock_);
            noticesHandled_.fetch_add(1, std::memory_order_release);
        }
        noticeHandled_.notify_all();
    }
    {
        LockGuard<Mutex> guard(lock_);
        ended_ = true;
        noticesEnded_ = true;
    }
    noticeHandled_.notify_all();
    reap();
    readerDone_.store(true);
}

void HostConnection::reap() noexcept {
    // The host closed its side: it has ended or is about to, and is reaped as soon as it has,
    // not when the page next calls. One that lingers has broken the protocol and is ended.
    waitForProcess(std::chrono::steady_clock::now() + kExitGrace);
}

bool HostConnection::ended() const {
    LockGuard<Mutex> guard(lock_);
    return ended_;
}

void HostConnection::abandon() noexcept {
    {
        LockGuard<Mutex> guard(lock_);
        ended_ = true;
        if (!closedAt_) closedAt_ = std::chrono::steady_clock::now();
    }
    // Its end closes its side of the channels, which ends the receives on them.
    {
        LockGuard<Mutex> guard(processLock_);
        process_.terminate();
    }
    calls_.interrupt();
    notices_.interrupt();
}

void HostConnection::raiseEnded() {
    abandon();
    throw lib_exception(kProcessEnded);
}

std::string HostConnection::receiveAnswer() {
    std::string frame;
    // The limit counts the host's own time: it starts again after each host request the page
    // answered. A host that ended, was ended, or broke the stream answers nothing.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    if (calls_.receive(frame, deadline) != platform::Received::Frame) raiseEnded();
    if (frame.size() < wire::kLengthBytes) raiseEnded();
    traffic_.bytesReceived += wire::kLengthBytes + frame.size();
    const auto byte = [&frame](std::size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(frame[i])) << (8 * i);
    };
    const uint32_t told = byte(0) | byte(1) | byte(2) | byte(3);
    frame.erase(0, wire::kLengthBytes);
    const auto caughtUp = [this, told] {
        return static_cast<int32_t>(noticesHandled_.load(std::memory_order_acquire) - told) >= 0;
    };
    // Mostly nothing was told meanwhile, or it is handled already: no wait at all.
    if (caughtUp()) return frame;
    {
        WaitableLock guard(lock_);
        while (!caughtUp() && !noticesEnded_ &&
               noticeHandled_.wait_until(guard.forWait(), deadline) != std::cv_status::timeout) {
        }
    }
    // The notices stopped short of the count, or never came: the host cannot be followed.
    if (!caughtUp()) raiseEnded();
    return frame;
}

std::string HostConnection::request(std::string frame, const RequestHandler& serve) {
    if (ended()) raiseEnded();
    const uint32_t call = ++lastCall_;
    wire::setCallNumber(frame, call);
    ++traffic_.roundTrips;
    if (!send(frame)) raiseEnded();
    uint32_t served = 0;
    for (;;) {
        std::string answer = receiveAnswer();
        try {
            const wire::Kind kind = wire::kindOf(answer);
            if (isAnswer(kind)) {
                // An answer to another request, or to none under way: what the host sends
                // is never taken for a later request's answer.
                if (wire::Reader(answer).u32() != call) throw wire::wire_error("not this call");
                if (kind == wire::Kind::Reply) return answer;
                const wire::Failure failure = wire::decode<wire::Failure>(answer);
                if (failure.fault == wire::Fault::OutOfMemory) throw std::bad_alloc();
                if (!failure.message) throw lib_exception();
                throw lib_exception(wideToUtf8(*failure.message));
            }
            if (!isHostRequest(kind)) {
                throw wire::wire_error("a request where an answer belongs");
            }
            // A host that asks without end holds the page's call, and the browser's main
            // thread, for as long as it likes.
            if (++served > kMaxHostRequestsPerCall) throw wire::wire_error("too many requests");
            std::string reply;
            try {
                reply = serve(answer);
            } catch (const wire::wire_error&) {
                throw;
            } catch (...) {
                // The host waits for an answer that will not come: it cannot be followed.
                abandon();
                throw;
            }
            ++traffic_.roundTrips;
            if (!send(reply)) raiseEnded();
        } catch (const wire::wire_error&) {
            raiseEnded();
        }
    }
}

}  // namespace tolvex
