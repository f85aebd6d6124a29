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
    std::optional<platform::StartedProgram> started = platform::startWithChannel(program);
    if (!started) return nullptr;
    return std::unique_ptr<HostConnection>(
        new HostConnection(std::move(*started), timeLimit, std::move(notices)));
}

HostConnection::HostConnection(platform::StartedProgram program,
                               std::chrono::milliseconds timeLimit, NoticeHandler notices)
    : process_(std::move(program.process)),
      channel_(std::move(program.channel)),
      timeLimit_(timeLimit),
      notices_(std::move(notices)) {
    reader_ = std::thread([this] { readFrames(); });
}

HostConnection::~HostConnection() {
    finish();
    channel_.close();
}

void HostConnection::close() noexcept {
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        if (!closedAt_) closedAt_ = std::chrono::steady_clock::now();
        arrived_.notify_all();
    }
    // The host ends when its channel closes, and the connection thread's read returns.
    channel_.interrupt();
}

void HostConnection::finish() noexcept {
    close();
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard guard(lock_);
        until = *closedAt_ + kExitGrace;
    }
    waitForProcess(until);
    // The process is gone, and with it the other end of the channel: the read has returned.
    if (reader_.joinable()) reader_.join();
}

bool HostConnection::readyToFinish() const {
    {
        std::lock_guard guard(lock_);
        if (!closedAt_) return false;
        if (std::chrono::steady_clock::now() >= *closedAt_ + kExitGrace) return true;
    }
    return readerDone_.load();
}

bool HostConnection::waitForProcess(std::chrono::steady_clock::time_point until) noexcept {
    for (;;) {
        {
            std::lock_guard guard(processLock_);
            if (process_.waitForExit(kExitPollMilliseconds)) return true;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    std::lock_guard guard(processLock_);
    process_.terminate();
    return false;
}

bool HostConnection::tell(const std::string& frame) {
    if (ended()) return false;
    return channel_.write(frame.data(), frame.size());
}

void HostConnection::readFrames() {
    for (;;) {
        std::optional<std::string> frame;
        try {
            frame = wire::readFrame(
                [this](void* bytes, std::size_t size) { return channel_.read(bytes, size); });
            if (!frame) break;
            wire::Reader reader(*frame);
            if (isNotice(reader.kind())) {
                notices_(*frame);
                continue;
            }
            const uint32_t call = isAnswer(reader.kind()) ? reader.u32() : 0;
            std::lock_guard guard(lock_);
            // A frame that answers no request under way, or not the innermost one, or a second
            // frame before the first was taken: the host does not follow the protocol, and
            // what it sends is never kept for later.
            if (waiting_.empty() || answer_) break;
            if (isAnswer(reader.kind()) && call != waiting_.back()) break;
            answer_ = std::move(*frame);
            arrived_.notify_all();
        } catch (...) {
            // A frame that does not read, or no memory for it: the host cannot be followed.
            break;
        }
    }
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        answer_.reset();
        arrived_.notify_all();
    }
    reap();
    readerDone_.store(true);
}

void HostConnection::reap() noexcept {
    // The host closed its side: it has ended or is about to, and is reaped as soon as it has,
    // not when the page next calls. One that lingers has broken the protocol and is ended.
    waitForProcess(std::chrono::steady_clock::now() + kExitGrace);
}

bool HostConnection::ended() const {
    std::lock_guard guard(lock_);
    return ended_;
}

void HostConnection::abandon() noexcept {
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        if (!closedAt_) closedAt_ = std::chrono::steady_clock::now();
        answer_.reset();
        arrived_.notify_all();
    }
    // Its end closes its side of the channel, which ends the connection thread's read.
    {
        std::lock_guard guard(processLock_);
        process_.terminate();
    }
    channel_.interrupt();
}

void HostConnection::raiseEnded() {
    abandon();
    throw lib_exception(kProcessEnded);
}

std::string HostConnection::request(std::string frame, const RequestHandler& serve) {
    if (ended()) raiseEnded();
    // Counted as waiting before the frame goes: its answer may come at once.
    class Waiting {
      public:
        explicit Waiting(HostConnection& connection) : connection_(connection) {
            std::lock_guard guard(connection_.lock_);
            call_ = ++connection_.lastCall_;
            connection_.waiting_.push_back(call_);
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() {
            std::lock_guard guard(connection_.lock_);
            connection_.waiting_.pop_back();
        }
        uint32_t call() const { return call_; }

      private:
        HostConnection& connection_;
        uint32_t call_ = 0;
    };
    const Waiting waiting(*this);
    wire::setCallNumber(frame, waiting.call());
    ++roundTrips_;
    if (!channel_.write(frame.data(), frame.size())) raiseEnded();
    uint32_t served = 0;
    for (;;) {
        std::string answer;
        {
            std::unique_lock guard(lock_);
            // The limit counts the host's own time: it starts again after each host request
            // the page answered.
            const bool woken = arrived_.wait_for(guard, timeLimit_,
                                                 [this] { return answer_.has_value() || ended_; });
            if (!woken || !answer_) {
                guard.unlock();
                raiseEnded();
            }
            answer = std::move(*answer_);
            answer_.reset();
        }
        try {
            const wire::Kind kind = wire::kindOf(answer);
            if (kind == wire::Kind::Reply) return answer;
            if (kind == wire::Kind::Failure) {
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
            ++roundTrips_;
            if (!channel_.write(reply.data(), reply.size())) raiseEnded();
        } catch (const wire::wire_error&) {
            raiseEnded();
        }
    }
}

}  // namespace tolvex
