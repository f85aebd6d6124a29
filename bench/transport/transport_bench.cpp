// Floors of the transport between the plug-in and a component host: two processes playing
// ping-pong with frames of the size a site call sends (a 4-byte length and 96 bytes each way),
// over the system's plainest means, beside the frame channel itself doing the same. Prints one
// figure a line, "NAME VALUE GOAL" ("-" where there is none):
//
//   POSIX    a socket pair, blocking; the same with the caller spinning 50 us on a
//            non-blocking read before it blocks
//   Windows  an anonymous pipe pair read header then body, and read one ReadFile a frame;
//            shared memory with an event set for every frame, and with the waiter spinning
//            50 us before it asks for one
//   both     the frame channel's round trip and its ratio to the floor it is built like; and
//            the CPU a call costs both processes (their process times) when the far end takes
//            1 ms before it answers, the frame channel spinning (adaptive, and fixed) over the
//            same channel never spinning
//
// Each figure is the median of rounds that alternate between the variants, so a busy machine
// weighs on all alike. The far end is this program again (`--peer MODE`).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame_channel.h"
#include "socket_floor.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using tolvex::platform::FrameChannel;
using tolvex::platform::Received;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 100;  // the length's 4 bytes included
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kForever = Clock::time_point::max();

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

#ifdef _WIN32
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
#endif

// The process's CPU time so far, user and system, in microseconds.
double cpuMicroseconds() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    auto value = [](const FILETIME& time) {
        return static_cast<double>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime) /
               10.0;
    };
    return value(kernel) + value(user);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
#endif
}

// ---- The frame channel, both systems ----

// The far end: answers every frame with one of the same size, after `delay`; "cpu" is
// answered with its own CPU time so far.
int frameChannelPeer(FrameChannel& channel) {
    std::string frame;
    if (channel.receive(frame, kForever) != Received::Frame) return 3;
    const auto delay = std::chrono::microseconds(std::atoi(frame.c_str()));
    const bool spins = frame.find("spin") != std::string::npos;
    const bool fixed = frame.find("fixed") != std::string::npos;
    channel.setSpin(spins ? kSpin : std::chrono::microseconds(0), !fixed);
    for (;;) {
        if (channel.receive(frame, kForever) != Received::Frame) return 0;
        if (frame == "cpu") {
            channel.send(std::to_string(cpuMicroseconds()));
            continue;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        channel.send(frame);
    }
}

struct FramePeer {
    tolvex::platform::ChildProcess process;
    FrameChannel channel;
    // Starts the far end, far from this process's threads: a program of its own.
    static FramePeer start(const std::string& self, const std::string& mode);
    double cpu() {
        std::string answer;
        channel.send("cpu");
        channel.receive(answer, kForever);
        return std::atof(answer.c_str());
    }
};

FramePeer FramePeer::start(const std::string& self, const std::string& mode) {
    std::optional<tolvex::platform::StartedWithFrames> started =
        tolvex::platform::startWithFrameChannels(std::u16string(self.begin(), self.end()), 1);
    if (!started) {
        std::fprintf(stderr, "the far end did not start\n");
        std::exit(1);
    }
    FramePeer peer{std::move(started->process), std::move(started->channels[0])};
    peer.channel.send(mode);
    // Answered once: it runs.
    peer.cpu();
    return peer;
}

// Microseconds a round trip over `rounds` round trips.
double frameRoundTrips(FrameChannel& channel, int rounds) {
    const std::string frame(kFrameBytes - 4, 'f');
    std::string answer;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        channel.send(frame);
        if (channel.receive(answer, kForever) != Received::Frame) {
            std::fprintf(stderr, "the far end ended\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// CPU of both processes a call, microseconds, when the far end takes 1 ms.
double cpuPerSlowCall(FramePeer& peer, int calls) {
    const double farBefore = peer.cpu();
    const double nearBefore = cpuMicroseconds();
    frameRoundTrips(peer.channel, calls);
    const double nearAfter = cpuMicroseconds();
    const double farAfter = peer.cpu();
    return (nearAfter - nearBefore + farAfter - farBefore) / calls;
}

// ---- The system's plainest means ----

#ifdef _WIN32

// One raw transport's two processes: the far end is this program with `--peer MODE` and
// the handles it inherited on its command line.
struct RawPeer {
    PROCESS_INFORMATION process{};
    ~RawPeer() {
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
};

HANDLE inheritable(HANDLE handle) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

void startRaw(RawPeer& peer, const std::string& self, const std::string& mode,
              const std::vector<HANDLE>& handles) {
    std::string line = "\"" + self + "\" --peer " + mode;
    for (HANDLE handle : handles) line += " " + std::to_string(reinterpret_cast<uintptr_t>(handle));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &peer.process)) {
        std::fprintf(stderr, "the far end did not start\n");
        std::exit(1);
    }
}

bool readAll(HANDLE pipe, char* at, DWORD size) {
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, at, size, &got, nullptr) || got == 0) return false;
        at += got;
        size -= got;
    }
    return true;
}

// A frame from a pipe, read as the connection reads today: the length, then the rest.
bool readHeaderThenBody(HANDLE pipe, std::string& frame) {
    uint32_t length = 0;
    if (!readAll(pipe, reinterpret_cast<char*>(&length), 4)) return false;
    frame.resize(length);
    return readAll(pipe, frame.data(), length);
}

// A frame from a pipe in one ReadFile when it came whole (a buffer of its own, kept).
bool readOneCall(HANDLE pipe, std::string& buffer, std::size_t& have, std::string& frame) {
    for (;;) {
        if (have >= 4) {
            uint32_t length = 0;
            std::memcpy(&length, buffer.data(), 4);
            if (have >= 4 + length) {
                frame.assign(buffer.data() + 4, length);
                buffer.erase(0, 4 + length);
                buffer.resize(65536);
                have -= 4 + length;
                return true;
            }
        }
        DWORD got = 0;
        if (!ReadFile(pipe, buffer.data() + have, static_cast<DWORD>(buffer.size() - have), &got,
                      nullptr) ||
            got == 0) {
            return false;
        }
        have += got;
    }
}

bool writeFrame(HANDLE pipe, const std::string& body) {
    std::string frame(4, '\0');
    const auto length = static_cast<uint32_t>(body.size());
    std::memcpy(frame.data(), &length, 4);
    frame += body;
    DWORD written = 0;
    return WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) &&
           written == frame.size();
}

// Shared memory: one slot each way, a sequence number telling a new frame, an event each way
// and, for the spinning form, a flag saying the waiter is about to block.
struct Slot {
    alignas(64) std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> waiting;
    uint32_t length;
    char bytes[kFrameBytes];
};
struct Slots {
    Slot toFar;
    Slot toNear;
};

void put(Slot& slot, HANDLE event, const std::string& body, uint32_t sequence, bool spins) {
    slot.length = static_cast<uint32_t>(body.size());
    std::memcpy(slot.bytes, body.data(), body.size());
    slot.sequence.store(sequence);
    if (!spins || slot.waiting.load()) SetEvent(event);
}

void await(Slot& slot, HANDLE event, uint32_t sequence, bool spins, std::string& body) {
    if (spins) {
        const auto until = Clock::now() + kSpin;
        while (slot.sequence.load() != sequence && Clock::now() < until) relax();
        while (slot.sequence.load() != sequence) {
            slot.waiting.store(1);
            if (slot.sequence.load() != sequence) WaitForSingleObject(event, INFINITE);
            slot.waiting.store(0);
        }
    } else {
        while (slot.sequence.load() != sequence) WaitForSingleObject(event, INFINITE);
    }
    body.assign(slot.bytes, slot.length);
}

int rawPeer(const std::string& mode, char** handles) {
    auto handle = [handles](int i) {
        return reinterpret_cast<HANDLE>(
            static_cast<uintptr_t>(std::strtoull(handles[i], nullptr, 10)));
    };
    std::string frame;
    if (mode == "pipe-header" || mode == "pipe-one") {
        HANDLE in = handle(0);
        HANDLE out = handle(1);
        std::string buffer(65536, '\0');
        std::size_t have = 0;
        for (;;) {
            const bool got = mode == "pipe-header" ? readHeaderThenBody(in, frame)
                                                   : readOneCall(in, buffer, have, frame);
            if (!got || frame.empty()) return 0;
            if (!writeFrame(out, frame)) return 0;
        }
    }
    const bool spins = mode == "shm-spin";
    auto* slots = static_cast<Slots*>(
        MapViewOfFile(handle(0), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Slots)));
    HANDLE toFar = handle(1);
    HANDLE toNear = handle(2);
    for (uint32_t sequence = 1;; ++sequence) {
        await(slots->toFar, toFar, sequence, spins, frame);
        if (frame.empty()) return 0;
        put(slots->toNear, toNear, frame, sequence, spins);
    }
}

// Microseconds a round trip for each raw transport, `rounds` round trips a measurement.
double pipeRoundTrips(const std::string& self, bool oneRead, int rounds) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    HANDLE toFarRead, toFarWrite, toNearRead, toNearWrite;
    CreatePipe(&toFarRead, &toFarWrite, &security, 0);
    CreatePipe(&toNearRead, &toNearWrite, &security, 0);
    RawPeer peer;
    startRaw(peer, self, oneRead ? "pipe-one" : "pipe-header",
             {inheritable(toFarRead), inheritable(toNearWrite)});
    CloseHandle(toFarRead);
    CloseHandle(toNearWrite);
    const std::string body(kFrameBytes - 4, 'p');
    std::string frame;
    std::string buffer(65536, '\0');
    std::size_t have = 0;
    // The far end's start is no part of a round trip: the clock starts once it answered.
    writeFrame(toFarWrite, body);
    if (oneRead)
        readOneCall(toNearRead, buffer, have, frame);
    else
        readHeaderThenBody(toNearRead, frame);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        writeFrame(toFarWrite, body);
        if (oneRead)
            readOneCall(toNearRead, buffer, have, frame);
        else
            readHeaderThenBody(toNearRead, frame);
    }
    const double each =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    writeFrame(toFarWrite, "");
    CloseHandle(toFarWrite);
    CloseHandle(toNearRead);
    return each;
}

double sharedMemoryRoundTrips(const std::string& self, bool spins, int rounds) {
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(Slots), nullptr);
    HANDLE toFar = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE toNear = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto* slots = static_cast<Slots*>(
        MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Slots)));
    RawPeer peer;
    startRaw(peer, self, spins ? "shm-spin" : "shm-event",
             {inheritable(section), inheritable(toFar), inheritable(toNear)});
    const std::string body(kFrameBytes - 4, 's');
    std::string frame;
    uint32_t sequence = 1;
    put(slots->toFar, toFar, body, sequence, spins);
    await(slots->toNear, toNear, sequence++, spins, frame);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i, ++sequence) {
        put(slots->toFar, toFar, body, sequence, spins);
        await(slots->toNear, toNear, sequence, spins, frame);
    }
    const double each =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    put(slots->toFar, toFar, "", sequence, spins);
    WaitForSingleObject(peer.process.hProcess, 10000);
    UnmapViewOfFile(slots);
    CloseHandle(section);
    CloseHandle(toFar);
    CloseHandle(toNear);
    return each;
}

#else

// A socket pair between this process and a forked far end that echoes every frame; both ends
// block in recv, or first spin on a non-blocking one, as both ends of the frame channel do.
double socketRoundTrips(bool spins, int rounds, int farCpu) {
    return tolvex::bench::socketRoundTripMicroseconds(spins ? kSpin : std::chrono::microseconds(0),
                                                      rounds, kFrameBytes, kFrameBytes, farCpu);
}

#endif

// Each system's figures under names of their own, so one table holds both.
void print(const char* name, double value, const char* goal) {
#ifdef _WIN32
    const char* system = "windows";
#else
    const char* system = "linux";
#endif
    std::printf("transport.%s.%s %.2f %s\n", system, name, value, goal);
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
#ifdef _WIN32
    {
        char path[MAX_PATH];
        if (GetModuleFileNameA(nullptr, path, MAX_PATH)) self = path;
    }
#else
    {
        char path[4096];
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length > 0) self.assign(path, static_cast<std::size_t>(length));
    }
#endif
#ifdef _WIN32
    if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) return rawPeer(argv[2], argv + 3);
#endif
    {
        std::vector<FrameChannel> inherited = tolvex::platform::inheritedFrameChannels(argc, argv);
        if (!inherited.empty()) return frameChannelPeer(inherited[0]);
    }
    int rounds = 9;
    int calls = 2000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    }

    // Quick round trips: every variant once a round, the order alternating.
    FramePeer spinning = FramePeer::start(self, "0 spin");
    spinning.channel.setSpin(kSpin);
#ifndef _WIN32
    // Every Linux variant crosses the same two processors (see PinnedPair): a round trip's
    // time follows the pair, and the floors and the frame channel would otherwise each land
    // on a pair of their own.
    std::optional<tolvex::bench::PinnedPair> pinned(std::in_place);
    for (const pid_t peer : tolvex::bench::childrenOfThisThread()) pinned->pinFar(peer);
#endif
    std::vector<std::function<double()>> variants;
    std::vector<std::vector<double>> figures;
#ifdef _WIN32
    variants.push_back([&] { return pipeRoundTrips(self, false, calls / 4); });
    variants.push_back([&] { return pipeRoundTrips(self, true, calls / 4); });
    variants.push_back([&] { return sharedMemoryRoundTrips(self, false, calls); });
    variants.push_back([&] { return sharedMemoryRoundTrips(self, true, calls); });
#else
    variants.push_back([&] { return socketRoundTrips(false, calls, pinned->far()); });
    variants.push_back([&] { return socketRoundTrips(true, calls, pinned->far()); });
#endif
    variants.push_back([&] { return frameRoundTrips(spinning.channel, calls); });
    figures.resize(variants.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < variants.size(); ++k) {
            const std::size_t v = round % 2 ? variants.size() - 1 - k : k;
            figures[v].push_back(variants[v]());
        }
    }
    std::vector<double> us;
    for (auto& figure : figures) us.push_back(median(figure));
    const double frameChannel = us.back();
#ifdef _WIN32
    print("pipe.header_then_body.round_trip_us", us[0], "-");
    print("pipe.one_read.round_trip_us", us[1], "-");
    print("shared_memory.event.round_trip_us", us[2], "-");
    print("shared_memory.spin.round_trip_us", us[3], "-");
    print("frame_channel.round_trip_us", frameChannel, "-");
    // The choice for Windows: a pipe read a frame at a time over shared memory and an event.
    print("pipe.one_read.over_shared_memory_event", us[1] / us[2], "-");
    // The host connection's goal under Wine: within 2 times a shared memory and event floor.
    print("frame_channel.over_shared_memory_event", frameChannel / us[2], "2");
    print("frame_channel.over_shared_memory_spin", frameChannel / us[3], "-");
#else
    print("socketpair.blocking.round_trip_us", us[0], "-");
    print("socketpair.spin.round_trip_us", us[1], "-");
    print("frame_channel.round_trip_us", frameChannel, "-");
    print("socketpair.spin.over_blocking", us[1] / us[0], "-");
    // The host connection's goal on Linux: within 1.5 times the floor of the same transport.
    print("frame_channel.over_socketpair_spin", frameChannel / us[1], "1.5");
#endif
    spinning.channel.interrupt();
    spinning.process.waitForExit(10000);
#ifndef _WIN32
    pinned.reset();
#endif

    // The far end takes 1 ms: what spinning costs in CPU, both processes, over never spinning.
    FramePeer blocking = FramePeer::start(self, "1000 block");
    FramePeer adaptive = FramePeer::start(self, "1000 spin");
    FramePeer fixed = FramePeer::start(self, "1000 spin fixed");
    blocking.channel.setSpin(std::chrono::microseconds(0));
    adaptive.channel.setSpin(kSpin, true);
    fixed.channel.setSpin(kSpin, false);
#ifdef _WIN32
    // Windows counts process time in ticks of 10 ms (Wine as the system): enough calls that a
    // tick is a few microseconds a call.
    const int slowCalls = std::max(50, calls);
#else
    const int slowCalls = std::max(50, calls / 4);
#endif
    std::vector<double> adaptiveRatio;
    std::vector<double> fixedRatio;
    for (int round = 0; round < std::max(3, rounds / 2); ++round) {
        const double block = cpuPerSlowCall(blocking, slowCalls);
        const double spin = cpuPerSlowCall(adaptive, slowCalls);
        const double always = cpuPerSlowCall(fixed, slowCalls);
        if (block > 0) {
            adaptiveRatio.push_back(spin / block);
            fixedRatio.push_back(always / block);
        }
    }
    print("cpu_1ms.spin_over_blocking", median(adaptiveRatio), "1.5");
    print("cpu_1ms.fixed_spin_over_blocking", median(fixedRatio), "-");
    for (FramePeer* peer : {&blocking, &adaptive, &fixed}) {
        peer->channel.interrupt();
        peer->process.waitForExit(10000);
    }
    return 0;
}
