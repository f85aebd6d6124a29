// A duplex channel between two processes that carries whole frames. The thread that waits for
// an answer reads it itself: it spins a bounded moment on the channel, then blocks until the
// frame comes, the peer ends or its deadline passes. An answer that comes within the spin
// costs no wake-up of any thread, and no reader thread stands between the channel and the
// caller.
//
// On the channel a frame is a 4-byte little-endian length, then that many bytes; send adds
// the length and receive takes it off. POSIX: one Unix stream socket, read in large steps so
// that frames that came together are taken from one read. Windows: a section of memory shared
// by the two processes, a ring for each direction, and an event for each side of each ring
// that is set only while that side waits; the peer's process is waited on beside the event,
// so a peer that dies ends the wait at once.
//
// No name of the channel exists anywhere: the far end reaches the other process only by
// inheritance, as startWithFrameChannels hands it over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tolvex::platform {

// What one receive ended with.
enum class Received {
    Frame,     // a whole frame, in the caller's string
    TimedOut,  // the deadline passed first; a frame begun is kept for the next receive
    Closed,    // the peer closed its end or ended, or this end was interrupted or closed
    Broken,    // a length beyond the channel's limit: the stream cannot be followed
};

// Takes a byte stream apart into frames, one frame at a time, growing each frame's room as
// its bytes arrive (never by what its length merely claims). Both systems' channels feed it.
class FrameAssembler {
  public:
    explicit FrameAssembler(std::size_t maxFrame) : maxFrame_(maxFrame) {}

    // Takes bytes up to the end of the frame under way at most; answers how many it took.
    std::size_t feed(const unsigned char* bytes, std::size_t size) {
        std::size_t used = 0;
        if (!haveLength_) {
            while (headerBytes_ < sizeof header_ && used < size)
                header_[headerBytes_++] = bytes[used++];
            if (headerBytes_ < sizeof header_) return used;
            length_ = std::size_t{header_[0]} | std::size_t{header_[1]} << 8 |
                      std::size_t{header_[2]} << 16 | std::size_t{header_[3]} << 24;
            if (length_ > maxFrame_) {
                broken_ = true;
                return used;
            }
            haveLength_ = true;
        }
        const std::size_t wanted = length_ - frame_.size();
        const std::size_t step = wanted < size - used ? wanted : size - used;
        frame_.append(reinterpret_cast<const char*>(bytes + used), step);
        return used + step;
    }
    bool complete() const { return haveLength_ && frame_.size() == length_; }
    bool broken() const { return broken_; }
    // Hands the complete frame over and starts the next.
    void take(std::string& frame) {
        frame.swap(frame_);
        frame_.clear();
        headerBytes_ = 0;
        haveLength_ = false;
        length_ = 0;
    }
    void setMaxFrame(std::size_t maxFrame) { maxFrame_ = maxFrame; }

  private:
    std::size_t maxFrame_;
    unsigned char header_[4] = {};
    std::size_t headerBytes_ = 0;
    bool haveLength_ = false;
    bool broken_ = false;
    std::size_t length_ = 0;
    std::string frame_;
};

struct StartedWithFrames;

class FrameChannel {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a receive spins on the channel before it blocks, unless set otherwise: about
    // what a quick answer from the peer takes.
    static constexpr std::chrono::microseconds kDefaultSpin{50};
    // The longest frame a receive takes unless set otherwise.
    static constexpr std::size_t kDefaultMaxFrame = std::size_t{64} << 20;

    // Both ends of a new channel in this process (the far one is then handed to a program, or
    // used by another thread); nullopt when the system refuses one.
    static std::optional<std::pair<FrameChannel, FrameChannel>> makePair();

    FrameChannel();
    FrameChannel(FrameChannel&& other) noexcept;
    FrameChannel& operator=(FrameChannel&& other) noexcept;
    FrameChannel(const FrameChannel&) = delete;
    FrameChannel& operator=(const FrameChannel&) = delete;
    ~FrameChannel();

    explicit operator bool() const { return end_ != nullptr; }

    // Sends one frame whole; threads that send at once each send theirs whole, one after the
    // other. False when the peer is gone, this end was closed, or the deadline passed while
    // the peer took no bytes; after a false one this end sends nothing more.
    bool send(std::string_view frame, Clock::time_point deadline = Clock::time_point::max());
    // Sends bytes that are whole frames already, each with its length in front, in one write
    // where the system allows: frames gathered while the last write went out cost one more.
    bool sendFrames(std::string_view frames,
                    Clock::time_point deadline = Clock::time_point::max());
    // Waits for the next frame until the deadline, spinning first; one thread at a time.
    // Frames the peer sent before it closed are all received before Closed.
    Received receive(std::string& frame, Clock::time_point deadline);

    // The longest spin of a receive. Adaptive (the default): each receive spins for as long
    // as answers lately took, up to the whole spin: halved after an answer that took more
    // than twice the spin (spinning for a peer that takes its time costs CPU and gains
    // nothing), whole again once one comes within twice the spin. Fixed: always the whole spin.
    void setSpin(std::chrono::microseconds spin, bool adaptive = true) {
        spin_ = nextSpin_ = spin;
        adaptive_ = adaptive;
    }
    void setMaxFrame(std::size_t maxFrame);

    // From any thread: a receive blocked on this end returns Closed, and so does every later
    // one; sends fail; the peer's receive sees Closed after the frames already sent. The
    // system's handles stay valid until the end of the object.
    void interrupt() noexcept;

    // One end, as the system holds it (a socket, or a section with its events), with what
    // its senders and its receiver keep; only the system's half of the layer makes one.
    struct End;
    explicit FrameChannel(std::unique_ptr<End> end);

  private:
    // Writes the parts one after the other, whole, under this end's sending lock; the
    // system's half of the layer.
    bool writeParts(const std::string_view* parts, std::size_t count, Clock::time_point deadline);

    friend std::optional<StartedWithFrames> startWithFrameChannels(const std::u16string& path,
                                                                   int count);
    // What the answer a receive returned took, from its start: the next receive's spin.
    void learn(Clock::duration waited) {
        if (!adaptive_) return;
        if (waited <= 2 * spin_)
            nextSpin_ = spin_;
        else
            nextSpin_ /= 2;
    }

    std::unique_ptr<End> end_;
    std::chrono::microseconds spin_ = kDefaultSpin;
    std::chrono::microseconds nextSpin_ = kDefaultSpin;
    bool adaptive_ = true;
};

inline bool FrameChannel::send(std::string_view frame, Clock::time_point deadline) {
    if (frame.size() > 0xFFFFFFFFu) return false;
    const auto length = static_cast<uint32_t>(frame.size());
    const char header[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                            static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
    const std::string_view parts[2] = {std::string_view(header, sizeof header), frame};
    return writeParts(parts, 2, deadline);
}

inline bool FrameChannel::sendFrames(std::string_view frames, Clock::time_point deadline) {
    return writeParts(&frames, 1, deadline);
}

struct StartedWithFrames {
    ChildProcess process;
    std::vector<FrameChannel> channels;
};

// Starts the program at `path` (a full path; no search path, no current folder) with the far
// ends of `count` new channels, which only it inherits, and nothing else of this process;
// nullopt when it cannot be started.
std::optional<StartedWithFrames> startWithFrameChannels(const std::u16string& path, int count);

// In the started program: the channels it inherited, in the order they were made, as its
// arguments name them; none when they name none. Nothing it starts inherits them.
std::vector<FrameChannel> inheritedFrameChannels(int argc, char** argv);

}  // namespace tolvex::platform
