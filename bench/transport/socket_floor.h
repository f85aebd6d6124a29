// The floor of a call between two processes on POSIX: a round trip over a Unix socket pair,
// `requestBytes` one way and `answerBytes` back, each side reading either blocking at once or
// spinning `spin` on non-blocking reads before it blocks (as the frame channel does). The far
// end is a fork of this process, made before the clock starts and ended after it stops; it
// touches nothing but its socket, so a process with threads may fork it. With `farCpu` set the
// far end runs on that processor alone (see PinnedPair).
#pragma once

#if !defined(_WIN32)

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tolvex::bench {

namespace socket_floor_detail {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Reads `size` bytes; false when the peer closed.
inline bool readWhole(int socket, char* at, std::size_t size, std::chrono::microseconds spin) {
    std::size_t have = 0;
    const auto until = std::chrono::steady_clock::now() + spin;
    while (have < size) {
        const bool spinning = spin.count() > 0 && std::chrono::steady_clock::now() < until;
        const ssize_t got = recv(socket, at + have, size - have, spinning ? MSG_DONTWAIT : 0);
        if (got > 0)
            have += static_cast<std::size_t>(got);
        else if (got == 0)
            return false;
        else
            relax();
    }
    return true;
}

inline bool writeWhole(int socket, const char* at, std::size_t size) {
    return send(socket, at, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace socket_floor_detail

// Microseconds a round trip over `rounds` round trips.
inline double socketRoundTripMicroseconds(std::chrono::microseconds spin, int rounds,
                                          std::size_t requestBytes, std::size_t answerBytes,
                                          int farCpu = -1) {
    using namespace socket_floor_detail;
    std::vector<char> buffer(std::max(requestBytes, answerBytes), 'f');
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::exit(1);
    const pid_t far = fork();
    if (far < 0) std::exit(1);
    if (far == 0) {
        if (farCpu >= 0) {
            cpu_set_t only;
            CPU_ZERO(&only);
            CPU_SET(farCpu, &only);
            sched_setaffinity(0, sizeof only, &only);
        }
        close(ends[0]);
        while (readWhole(ends[1], buffer.data(), requestBytes, spin) &&
               writeWhole(ends[1], buffer.data(), answerBytes)) {
        }
        _exit(0);
    }
    close(ends[1]);
    // The far end's start is no part of a round trip: the clock starts once it answered.
    if (!writeWhole(ends[0], buffer.data(), requestBytes) ||
        !readWhole(ends[0], buffer.data(), answerBytes, std::chrono::microseconds(0))) {
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!writeWhole(ends[0], buffer.data(), requestBytes) ||
            !readWhole(ends[0], buffer.data(), answerBytes, spin)) {
            std::exit(1);
        }
    }
    const double each =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        rounds;
    close(ends[0]);
    waitpid(far, nullptr, 0);
    return each;
}

// Two processors for a round trip between two processes: how long one takes depends on which
// two processors the ends run on (on a shared virtual machine 2.3 us between some pairs and
// 3.4 us between others), so a floor and the call set against it are measured across the same
// pair. Made, it pins the calling thread to the near processor; `far()` is the other, for the
// far end's main thread (pinFar, or socketRoundTripMicroseconds' farCpu). Ended, the thread may
// run anywhere it could before. Without two processors to choose from it pins nothing.
class PinnedPair {
  public:
    PinnedPair() {
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &allowed_)) cpus.push_back(cpu);
        }
        if (cpus.size() < 2) return;
        cpu_set_t near;
        CPU_ZERO(&near);
        CPU_SET(cpus[0], &near);
        if (sched_setaffinity(0, sizeof near, &near) != 0) return;
        far_ = cpus[1];
    }
    ~PinnedPair() {
        if (far_ >= 0) sched_setaffinity(0, sizeof allowed_, &allowed_);
    }
    PinnedPair(const PinnedPair&) = delete;
    PinnedPair& operator=(const PinnedPair&) = delete;

    // The far processor, or -1 when nothing was pinned.
    int far() const { return far_; }
    // Pins the thread `thread` (a process id names its main thread) to the far processor, or
    // lets it run anywhere again.
    void pinFar(pid_t thread) const {
        if (far_ < 0) return;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(far_, &only);
        sched_setaffinity(thread, sizeof only, &only);
    }
    void release(pid_t thread) const {
        if (far_ >= 0) sched_setaffinity(thread, sizeof allowed_, &allowed_);
    }

  private:
    cpu_set_t allowed_{};
    int far_ = -1;
};

// The programs this thread started that still run, by process id (Linux: the thread's children
// as /proc lists them).
inline std::vector<pid_t> childrenOfThisThread() {
    std::ifstream list("/proc/self/task/" + std::to_string(gettid()) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) children.push_back(child);
    return children;
}

}  // namespace tolvex::bench

#endif
