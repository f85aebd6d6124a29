// Processes and channels: one end of a byte-stream channel over the system's handles (a
// socket on POSIX systems, a pair of pipes on Windows), a started program that is ended and
// reaped with its object, and a file's first bytes. Programs are started with channels that
// only they inherit by startWithFrameChannels (frame_channel.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tolvex::platform {

// One end of a channel, read and written as a byte stream. Owned: closed at its end.
class Channel {
  public:
    Channel() = default;
    Channel(intptr_t readEnd, intptr_t writeEnd) : read_(readEnd), write_(writeEnd) {}
    // Moving hands the ends over; what is moved from holds none. The same on every system.
    Channel(Channel&& other) noexcept
        : read_(std::exchange(other.read_, kNone)), write_(std::exchange(other.write_, kNone)) {}
    Channel& operator=(Channel&& other) noexcept {
        if (this != &other) {
            close();
            read_ = std::exchange(other.read_, kNone);
            write_ = std::exchange(other.write_, kNone);
        }
        return *this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    explicit operator bool() const { return read_ != kNone; }

    // Writes every byte; false when the other end is gone.
    bool write(const void* bytes, std::size_t size) const;
    // Reads exactly `size` bytes; false at the other end's close or on an error.
    bool read(void* bytes, std::size_t size) const;
    // Makes a read blocked on another thread return false and every later one fail, without
    // closing: the handles stay valid until close.
    void interrupt() const noexcept;
    void close() noexcept;

    static constexpr intptr_t kNone = -1;

  private:
    intptr_t read_ = kNone;
    intptr_t write_ = kNone;
};

// A started program. Ending the object ends the process if it still runs and reaps it.
class ChildProcess {
  public:
    ChildProcess() = default;
    explicit ChildProcess(intptr_t handle) : handle_(handle) {}
    ChildProcess(ChildProcess&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            terminate();
            handle_ = std::exchange(other.handle_, kNone);
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { terminate(); }

    explicit operator bool() const { return handle_ != kNone; }

    // Waits up to `milliseconds` for the program to end by itself; true when it has.
    bool waitForExit(int milliseconds) noexcept;
    // Ends the program at once (if it still runs) and waits for it.
    void terminate() noexcept;

    static constexpr intptr_t kNone = -1;

  private:
    intptr_t handle_ = kNone;
};

// The first bytes of a file, at most `limit` of them (fewer for a shorter file), to tell what
// a program or library is built for; nullopt when it cannot be read.
std::optional<std::string> readFilePrefix(const std::u16string& path, std::size_t limit);

}  // namespace tolvex::platform
