// Processes: a started program that is ended and reaped with its object, and a file's first
// bytes. Programs are started with channels that only they inherit by startWithFrameChannels
// (frame_channel.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tolvex::platform {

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
