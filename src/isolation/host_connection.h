// The plug-in's end of one component host process: it starts the program, sends requests and
// waits for their answers, serving the requests the host makes meanwhile, and hands what the
// host tells from its own threads to a handler on a thread of its own.
//
// Two channels lead to the host. On the calls' channel the thread that asks reads its own
// answer (no other thread stands between the host and the caller, so a quick answer costs no
// wake-up). What the host tells comes on the notices' channel, read by the connection's
// thread; every frame of the host's on the calls' channel carries in place of its length the
// count of notices the host had sent before it, and is taken only once that many have been
// handled, so that what a call told reaches the page before the call returns, as in process.
//
// A host that crashes, exits, sends a frame that does not read or that answers no request
// under way, takes longer than the time limit for one answer, or asks more than
// kMaxHostRequestsPerCall questions within one request has ended: the process is made to end
// and reaped, and every request from then on raises lib_exception with kProcessEnded. The
// connection's own thread reaps the process as soon as it ends, also while nothing is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "isolation/wire.h"
#include "platform/frame_channel.h"
#include "platform/process.h"
#include "platform/thread_safety.h"

namespace tolvex {

inline constexpr char kProcessEnded[] = "The add-in process ended";

// The most host requests one request of the plug-in serves before the host counts as hung:
// each may be answered at once by the page, so the time limit alone never ends a host that
// keeps asking, on the browser's main thread. A count, not a total time: a question the page
// puts to its user (a query box) may rightly take minutes.
inline constexpr uint32_t kMaxHostRequestsPerCall = 10000;

class HostConnection {
  public:
    // Runs on the connection's own thread for every notice (ExternalEvent ... ) in the order
    // the host sent them. A wire_error it raises ends the host.
    using NoticeHandler = std::function<void(std::string_view notice)>;
    // Runs on the caller's thread for every host request that comes while a request waits;
    // it answers with the frame it returns.
    using RequestHandler = std::function<std::string(std::string_view request)>;

    // Starts the program; null when it cannot be started.
    static std::unique_ptr<HostConnection> start(const std::u16string& program,
                                                 std::chrono::milliseconds timeLimit,
                                                 NoticeHandler notices);
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;
    // Closes the channel and waits for the connection's thread, which lets the host end by
    // itself for a moment, then ends it.
    ~HostConnection();

    // Sends the request `frame` (an encoded request, its call number left 0) with a call number
    // of its own and answers the Reply that ends it. A Failure raises lib_exception with its
    // message, or std::bad_alloc; an ended host raises lib_exception(kProcessEnded).
    std::string request(std::string frame, const RequestHandler& serve);

    // Sends a frame that is not answered (Release); false when the host has ended.
    bool tell(const std::string& frame);

    bool ended() const;
    // Marks the host ended and makes its process end: an answer that did not read.
    void abandon() noexcept;
    // Starts the end without waiting for it: the channels close, and the host's moment to end
    // by itself begins.
    void close() noexcept;
    // Closes, waits for the host until its moment is over, ends it then, and waits for the
    // connection's thread. Connections closed together end side by side: each moment counts
    // from its own close.
    void finish() noexcept;
    // Closed, and either ended or past its moment: finish() waits no longer than it takes to
    // end the process.
    bool readyToFinish() const;
    // What went over the calls' channel so far: round trips (one per request and one per
    // host request answered) and the bytes of the frames each way, their lengths included.
    struct Traffic {
        uint64_t roundTrips = 0;
        uint64_t bytesSent = 0;
        uint64_t bytesReceived = 0;
    };
    const Traffic& traffic() const { return traffic_; }

  private:
    HostConnection(platform::StartedWithFrames program, std::chrono::milliseconds timeLimit,
                   NoticeHandler notices);
    // The connection's thread: the notices of the host's own threads, until that channel ends.
    void readNotices();
    // An encoded frame on the calls' channel; false when the host has gone.
    bool send(const std::string& frame);
    // The next frame of the host's on the calls' channel, taken once the notices it counts
    // have been handled; raises as request() does when none comes within the time limit.
    std::string receiveAnswer();
    // On the connection's thread, once the host ended its side: the process is reaped as soon
    // as it has ended, ended if it lingers.
    void reap() noexcept;
    // Waits up to `until` for the process to end by itself; true when it has. Then ends it.
    bool waitForProcess(std::chrono::steady_clock::time_point until) noexcept;
    [[noreturn]] void raiseEnded();

    // Used by both threads under its lock, held only for short waits.
    mutable Mutex processLock_;
    platform::ChildProcess process_ GUARDED_BY(processLock_);
    // Read by the asking thread only; sent on by it, and by tell().
    platform::FrameChannel calls_;
    // Read by the connection's thread only.
    platform::FrameChannel notices_;
    std::chrono::milliseconds timeLimit_;
    NoticeHandler handleNotice_;
    // The asking thread's: the number of the last request sent.
    uint32_t lastCall_ = 0;

    mutable Mutex lock_;
    bool ended_ GUARDED_BY(lock_) = false;
    // The notices handled so far (wrapping), and whether the connection's thread reads no more.
    std::atomic<uint32_t> noticesHandled_{0};
    bool noticesEnded_ GUARDED_BY(lock_) = false;
    std::condition_variable noticeHandled_;
    // When close() began the host's moment to end.
    std::optional<std::chrono::steady_clock::time_point> closedAt_ GUARDED_BY(lock_);
    std::atomic<bool> readerDone_{false};
    // The asking thread's.
    Traffic traffic_;
    std::thread reader_;
};

}  // namespace tolvex
