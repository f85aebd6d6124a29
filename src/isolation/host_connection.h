// The plug-in's end of one component host process: it starts the program, sends the site's
// requests and waits for their answers, serving the requests the host makes meanwhile, and
// hands what the host tells from its own threads to a handler on a thread of its own.
//
// A host that crashes, exits, sends a frame that does not read, or takes longer than the time
// limit for one answer has ended: the process is made to end and reaped, and every request
// from then on raises lib_exception with kProcessEnded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "isolation/wire.h"
#include "platform/process.h"

namespace tolvex {

inline constexpr char kProcessEnded[] = "The add-in process ended";

class HostConnection {
  public:
    // Runs on the connection's own thread for every notice (ExternalEvent ... ) in the order
    // the host sent them. A wire_error it raises ends the host.
    using NoticeHandler = std::function<void(wire::Reader& notice)>;
    // Runs on the caller's thread for every host request that comes while a request waits;
    // it answers with the frame it returns.
    using RequestHandler = std::function<std::string(wire::Reader& request)>;

    // Starts the program; null when it cannot be started.
    static std::unique_ptr<HostConnection> start(const std::u16string& program,
                                                 std::chrono::milliseconds timeLimit,
                                                 NoticeHandler notices);
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;
    // Closes the channel, lets the host end by itself for a moment, then ends it.
    ~HostConnection();

    // Sends `frame` and answers the Reply that ends it. A Failure raises lib_exception with
    // its message, or std::bad_alloc; an ended host raises lib_exception(kProcessEnded).
    std::string request(const std::string& frame, const RequestHandler& serve);

    bool ended() const;
    // Marks the host ended and makes its process end: an answer that did not read.
    void abandon() noexcept;
    // Round trips made so far (one per request and one per host request answered).
    uint64_t roundTrips() const { return roundTrips_; }

  private:
    HostConnection(platform::StartedProgram program, std::chrono::milliseconds timeLimit,
                   NoticeHandler notices);
    void readFrames();
    [[noreturn]] void raiseEnded();

    platform::ChildProcess process_;
    platform::Channel channel_;
    std::chrono::milliseconds timeLimit_;
    NoticeHandler notices_;

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::string> inbox_;
    bool ended_ = false;
    uint64_t roundTrips_ = 0;
    std::thread reader_;
};

}  // namespace tolvex
