#include "isolation/host_connection.h"

#include <new>
#include <utility>

#include "script/exceptions.h"
#include "script/strings.h"

namespace tolvex {

namespace {

// How long a host whose channel closed may take to end by itself before it is made to.
constexpr int kExitGraceMilliseconds = 1000;

bool isNotice(wire::Kind kind) {
    return static_cast<uint8_t>(kind) >= static_cast<uint8_t>(wire::Kind::ExternalEvent);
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
    // The host ends when its channel closes, and the reader thread's read returns with it; a
    // host that does not end by itself is made to.
    channel_.interrupt();
    if (!process_.waitForExit(kExitGraceMilliseconds)) process_.terminate();
    reader_.join();
    channel_.close();
}

void HostConnection::readFrames() {
    for (;;) {
        unsigned char header[wire::kLengthBytes];
        std::string frame;
        try {
            if (!channel_.read(header, sizeof header)) break;
            frame.resize(wire::frameLength(header));
            if (!channel_.read(frame.data(), frame.size())) break;
            wire::Reader reader(frame);
            if (isNotice(reader.kind())) {
                notices_(reader);
                continue;
            }
        } catch (...) {
            // A frame that does not read, or no memory for it: the host cannot be followed.
            break;
        }
        std::lock_guard guard(lock_);
        inbox_.push_back(std::move(frame));
        arrived_.notify_one();
    }
    std::lock_guard guard(lock_);
    ended_ = true;
    arrived_.notify_one();
}

bool HostConnection::ended() const {
    std::lock_guard guard(lock_);
    return ended_;
}

void HostConnection::abandon() noexcept {
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        inbox_.clear();
    }
    // Its end closes the channel, which ends the reader thread's read.
    process_.terminate();
    channel_.interrupt();
}

void HostConnection::raiseEnded() {
    abandon();
    throw lib_exception(kProcessEnded);
}

std::string HostConnection::request(const std::string& frame, const RequestHandler& serve) {
    if (ended()) raiseEnded();
    ++roundTrips_;
    if (!channel_.write(frame.data(), frame.size())) raiseEnded();
    for (;;) {
        std::string answer;
        {
            std::unique_lock guard(lock_);
            // The limit counts the host's own time: it starts again after each host request
            // the page answered.
            const bool woken = arrived_.wait_for(guard, timeLimit_,
                                                 [this] { return !inbox_.empty() || ended_; });
            if (!woken || inbox_.empty()) {
                guard.unlock();
                raiseEnded();
            }
            answer = std::move(inbox_.front());
            inbox_.pop_front();
        }
        try {
            wire::Reader reader(answer);
            switch (reader.kind()) {
                case wire::Kind::Reply:
                    return answer;
                case wire::Kind::Failure: {
                    const uint8_t fault = reader.u8();
                    bool given = false;
                    const std::u16string message = reader.text(&given);
                    reader.finish();
                    if (fault == static_cast<uint8_t>(wire::Fault::OutOfMemory)) {
                        throw std::bad_alloc();
                    }
                    if (fault != static_cast<uint8_t>(wire::Fault::Library)) {
                        throw wire::wire_error("unknown fault");
                    }
                    if (!given) throw lib_exception();
                    throw lib_exception(wideToUtf8(message));
                }
                default:
                    break;
            }
            if (static_cast<uint8_t>(reader.kind()) < static_cast<uint8_t>(wire::Kind::AddError)) {
                throw wire::wire_error("a request where an answer belongs");
            }
            std::string reply;
            try {
                reply = serve(reader);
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
