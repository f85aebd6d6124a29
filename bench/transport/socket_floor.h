// The floor of a call between two processes on POSIX: a round trip over a Unix socket pair,
// `requestBytes` one way and `answerBytes` back, each side reading either blocking at once or
// spinning `spin` on non-blocking reads before it blocks (as the frame channel does). The far
// end is a fork of this process, made before the clock starts and ended after it stops; it
// touches nothing but its socket, so a process with threads may fork it.
#pragma once

#if !defined(_WIN32)

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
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
                                          std::size_t requestBytes, std::size_t answerBytes) {
    using namespace socket_floor_detail;
    std::vector<char> buffer(std::max(requestBytes, answerBytes), 'f');
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::exit(1);
    const pid_t far = fork();
    if (far < 0) std::exit(1);
    if (far == 0) {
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

}  // namespace tolvex::bench

#endif
