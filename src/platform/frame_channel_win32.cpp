// Windows half of the frame channel: a section of memory shared by the two processes, a ring of
// bytes for each direction, and four auto-reset events: for each ring one its reader waits on
// for bytes and one its writer waits on for room. A side sets the other's event only when the
// other said it is about to wait, so a frame that is taken while the receiver spins costs no
// call into the system at all (under Wine every such call is a round trip to its server).
//
// Neither process trusts the other's numbers: each side keeps its own count of the bytes it
// wrote or took and only publishes it, and a count of the peer's that claims more than the
// ring holds breaks the channel instead of reading past it.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/frame_channel.h"

namespace tolvex::platform {

namespace {

constexpr char kChannelsArgument[] = "--frame-channels";
// A power of two, so that the counts may wrap.
constexpr uint32_t kRingBytes = 64 * 1024;

struct alignas(64) Ring {
    // Bytes put in by the writer and taken out by the reader since the start, each a count of
    // its own side's that wraps.
    alignas(64) std::atomic<uint32_t> written;
    alignas(64) std::atomic<uint32_t> taken;
    // Set by the side that is about to block, read by the other before it sets the event.
    alignas(64) std::atomic<uint32_t> readerWaiting;
    std::atomic<uint32_t> writerWaiting;
    alignas(64) unsigned char bytes[kRingBytes];
};

// rings[s] carries what side s sends; closed[s] says side s will send nothing more.
struct Shared {
    std::atomic<uint32_t> closed[2];
    Ring rings[2];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the counts are shared between processes");
// A 64-bit plug-in and a 32-bit host program share one section: the same layout in both builds.
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(offsetof(Ring, taken) == 64 && offsetof(Ring, readerWaiting) == 128 &&
              offsetof(Ring, writerWaiting) == 132 && offsetof(Ring, bytes) == 192);
static_assert(sizeof(Ring) == 192 + kRingBytes);
static_assert(offsetof(Shared, rings) == 64 && sizeof(Shared) == 64 + 2 * sizeof(Ring));

// The handles one channel's two processes share, in the order the command line names them.
constexpr int kSharedHandles = 5;  // section, bytes for 0, bytes for 1, room for 0, room for 1

DWORD waitMilliseconds(FrameChannel::Clock::time_point deadline) {
    if (deadline == FrameChannel::Clock::time_point::max()) return INFINITE;
    const auto left = deadline - FrameChannel::Clock::now();
    if (left <= FrameChannel::Clock::duration::zero()) return 0;
    // Rounded up, so that a wait never ends just short of its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<DWORD>(ms);
}

HANDLE duplicate(HANDLE from, DWORD access, bool inheritable, DWORD options = 0) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), from, GetCurrentProcess(), &copy, access,
                         inheritable ? TRUE : FALSE, options)) {
        return nullptr;
    }
    return copy;
}

// The starts of programs with channels, one at a time: the copies a start hands over are
// inheritable only while its CreateProcess runs, so that no other start of this process's
// takes them along (a system that does not keep to the handle list would hand them over).
std::mutex& startLock() {
    static std::mutex lock;
    return lock;
}

void setInheritable(const std::vector<HANDLE>& handles, bool inheritable) {
    for (HANDLE handle : handles) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0);
    }
}

}  // namespace

struct FrameChannel::End {
    End() = default;
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() {
        if (shared) {
            // Ending the object closes this side, as a closed socket does.
            shared->closed[side].store(1);
            wakeAll();
            UnmapViewOfFile(shared);
        }
        for (HANDLE handle : handles) {
            if (handle) CloseHandle(handle);
        }
        if (peerProcess) CloseHandle(peerProcess);
    }

    // Maps the section; false when the system refuses.
    bool map() {
        shared = static_cast<Shared*>(
            MapViewOfFile(handles[0], FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
        return shared != nullptr;
    }
    HANDLE bytesEvent(int ofSide) const { return handles[1 + ofSide]; }
    HANDLE roomEvent(int ofSide) const { return handles[3 + ofSide]; }
    Ring& out() { return shared->rings[side]; }
    Ring& in() { return shared->rings[1 - side]; }
    bool peerClosed() const { return shared->closed[1 - side].load() != 0; }
    void wakeAll() {
        for (int i = 1; i < kSharedHandles; ++i) SetEvent(handles[i]);
    }
    // Waits for `event`, or the peer's end; false when the deadline passed.
    bool wait(HANDLE event, Clock::time_point deadline) {
        HANDLE waits[2] = {event, peerProcess};
        const DWORD count = peerProcess ? 2 : 1;
        const DWORD woken = WaitForMultipleObjects(count, waits, FALSE, waitMilliseconds(deadline));
        if (woken == WAIT_OBJECT_0 + 1) peerGone = true;
        if (woken == WAIT_FAILED) peerGone = true;
        return woken != WAIT_TIMEOUT;
    }

    HANDLE handles[kSharedHandles] = {};
    // The peer's process, whose end is the channel's end where no close was said; none for a
    // pair in one process.
    HANDLE peerProcess = nullptr;
    Shared* shared = nullptr;
    int side = 0;
    std::atomic<bool> interrupted{false};
    // Senders take turns for whole frames; a failed send ends this end's output for good.
    std::mutex sending;
    bool sendFailed = false;
    uint32_t written = 0;  // this side's own count for its ring out
    // The receiver's own.
    uint32_t taken = 0;  // this side's own count for the ring in
    // Set by whichever thread's wait saw the peer's process end.
    std::atomic<bool> peerGone{false};
    bool broken = false;
    FrameAssembler assembler{kDefaultMaxFrame};
};

FrameChannel::FrameChannel() = default;
FrameChannel::FrameChannel(std::unique_ptr<End> end) : end_(std::move(end)) {}
FrameChannel::FrameChannel(FrameChannel&& other) noexcept = default;
FrameChannel& FrameChannel::operator=(FrameChannel&& other) noexcept = default;
FrameChannel::~FrameChannel() = default;

namespace {

// Side 0 of a new channel: its section and events, none inheritable.
std::unique_ptr<FrameChannel::End> makeFirstSide() {
    auto end = std::make_unique<FrameChannel::End>();
    end->handles[0] = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         sizeof(Shared), nullptr);
    if (!end->handles[0]) return nullptr;
    for (int i = 1; i < kSharedHandles; ++i) {
        end->handles[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!end->handles[i]) return nullptr;
    }
    // A new section reads all zero: both rings empty, both sides open.
    if (!end->map()) return nullptr;
    return end;
}

}  // namespace

std::optional<std::pair<FrameChannel, FrameChannel>> FrameChannel::makePair() {
    std::unique_ptr<End> first = makeFirstSide();
    if (!first) return std::nullopt;
    auto second = std::make_unique<End>();
    second->side = 1;
    for (int i = 0; i < kSharedHandles; ++i) {
        second->handles[i] = duplicate(first->handles[i], 0, false, DUPLICATE_SAME_ACCESS);
        if (!second->handles[i]) return std::nullopt;
    }
    if (!second->map()) return std::nullopt;
    return std::pair<FrameChannel, FrameChannel>(FrameChannel(std::move(first)),
                                                 FrameChannel(std::move(second)));
}

void FrameChannel::setMaxFrame(std::size_t maxFrame) {
    if (end_) end_->assembler.setMaxFrame(maxFrame);
}

bool FrameChannel::writeParts(const std::string_view* parts, std::size_t count,
                              Clock::time_point deadline) {
    if (!end_) return false;
    End& end = *end_;
    std::lock_guard guard(end.sending);
    if (end.sendFailed || end.interrupted.load()) return false;
    Ring& ring = end.out();
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view part = parts[i];
        while (!part.empty()) {
            if (end.interrupted.load() || end.peerClosed() || end.peerGone) {
                end.sendFailed = true;
                return false;
            }
            const uint32_t used = end.written - ring.taken.load();
            if (used > kRingBytes) {
                // The peer's count is not one the ring can have.
                end.sendFailed = true;
                return false;
            }
            uint32_t room = kRingBytes - used;
            if (room == 0) {
                ring.writerWaiting.store(1);
                if (end.written - ring.taken.load() == kRingBytes && !end.peerClosed() &&
                    !end.wait(end.roomEvent(end.side), deadline)) {
                    ring.writerWaiting.store(0);
                    end.sendFailed = true;
                    return false;
                }
                ring.writerWaiting.store(0);
                continue;
            }
            if (room > part.size()) room = static_cast<uint32_t>(part.size());
            const uint32_t at = end.written & (kRingBytes - 1);
            const uint32_t first = room < kRingBytes - at ? room : kRingBytes - at;
            std::memcpy(ring.bytes + at, part.data(), first);
            std::memcpy(ring.bytes, part.data() + first, room - first);
            end.written += room;
            ring.written.store(end.written);
            if (ring.readerWaiting.load()) SetEvent(end.bytesEvent(end.side));
            part.remove_prefix(room);
        }
    }
    return true;
}


Received FrameChannel::receive(std::string& frame, Clock::time_point deadline) {
    if (!end_) return Received::Closed;
    End& end = *end_;
    if (end.broken) return Received::Broken;
    Ring& ring = end.in();
    const Clock::time_point start = Clock::now();
    const Clock::time_point spinUntil = start + nextSpin_;
    for (;;) {
        if (end.interrupted.load()) return Received::Closed;
        // Read before the count, so that a close seen here comes after every byte sent before.
        const bool closedBefore = end.peerClosed() || end.peerGone;
        const uint32_t available = ring.written.load() - end.taken;
        if (available > kRingBytes) {
            end.broken = true;
            return Received::Broken;
        }
        if (available > 0) {
            const uint32_t at = end.taken & (kRingBytes - 1);
            const uint32_t span = available < kRingBytes - at ? available : kRingBytes - at;
            const std::size_t used = end.assembler.feed(ring.bytes + at, span);
            end.taken += static_cast<uint32_t>(used);
            ring.taken.store(end.taken);
            if (ring.writerWaiting.load()) SetEvent(end.roomEvent(1 - end.side));
            if (end.assembler.broken()) {
                end.broken = true;
                return Received::Broken;
            }
            if (end.assembler.complete()) {
                end.assembler.take(frame);
                learn(Clock::now() - start);
                return Received::Frame;
            }
            continue;
        }
        if (closedBefore) return Received::Closed;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Received::TimedOut;
        if (now < spinUntil) {
            YieldProcessor();
            continue;
        }
        ring.readerWaiting.store(1);
        if (ring.written.load() == end.taken && !end.peerClosed() && !end.interrupted.load()) {
            const bool woken = end.wait(end.bytesEvent(1 - end.side), deadline);
            ring.readerWaiting.store(0);
            if (!woken) {
                // Bytes that came as the wait ended are taken on the next turn.
                if (ring.written.load() == end.taken) return Received::TimedOut;
            }
            continue;
        }
        ring.readerWaiting.store(0);
    }
}

void FrameChannel::interrupt() noexcept {
    if (!end_ || !end_->shared) return;
    end_->interrupted.store(true);
    end_->shared->closed[end_->side].store(1);
    // Wakes a wait on either side, here and in the peer.
    end_->wakeAll();
}

std::optional<StartedWithFrames> startWithFrameChannels(const std::u16string& path, int count) {
    if (count < 1) return std::nullopt;
    std::vector<FrameChannel> ours;
    // Copies of what the program is to have, made for its start and closed after.
    struct Inheritable {
        std::vector<HANDLE> handles;
        ~Inheritable() {
            for (HANDLE handle : handles) CloseHandle(handle);
        }
    } given;
    // The program watches this process with its own copy of it, which can only be waited on.
    HANDLE self = duplicate(GetCurrentProcess(), SYNCHRONIZE, false);
    if (!self) return std::nullopt;
    given.handles.push_back(self);
    std::wstring arguments = L" --frame-channels " + std::to_wstring(count) + L" " +
                             std::to_wstring(reinterpret_cast<uintptr_t>(self));
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<FrameChannel::End> end = makeFirstSide();
        if (!end) return std::nullopt;
        for (HANDLE handle : end->handles) {
            HANDLE copy = duplicate(handle, 0, false, DUPLICATE_SAME_ACCESS);
            if (!copy) return std::nullopt;
            given.handles.push_back(copy);
            arguments += L" " + std::to_wstring(reinterpret_cast<uintptr_t>(copy));
        }
        ours.emplace_back(std::move(end));
    }

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributeBytes(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
    // Only these: nothing else of this process reaches the program.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   given.handles.data(), given.handles.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        return std::nullopt;
    }
    const std::wstring program(reinterpret_cast<const wchar_t*>(path.c_str()));
    std::wstring commandLine = L"\"" + program + L"\"" + arguments;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    BOOL created = FALSE;
    {
        // The handle list takes only inheritable handles: the copies are, while the program
        // is being made.
        const std::lock_guard guard(startLock());
        setInheritable(given.handles, true);
        // The program's own full path: the system searches nothing for it.
        created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup.StartupInfo, &started);
        setInheritable(given.handles, false);
    }
    DeleteProcThreadAttributeList(attributes);
    if (!created) return std::nullopt;
    CloseHandle(started.hThread);
    ChildProcess process(reinterpret_cast<intptr_t>(started.hProcess));
    for (FrameChannel& channel : ours) {
        channel.end_->peerProcess = duplicate(started.hProcess, SYNCHRONIZE, false);
        if (!channel.end_->peerProcess) return std::nullopt;
    }
    return StartedWithFrames{std::move(process), std::move(ours)};
}

std::vector<FrameChannel> inheritedFrameChannels(int argc, char** argv) {
    auto handleAt = [argv](int i) {
        char* stop = nullptr;
        const unsigned long long value = std::strtoull(argv[i], &stop, 10);
        return (!stop || *stop) ? nullptr : reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    };
    for (int i = 1; i + 2 < argc; ++i) {
        if (std::strcmp(argv[i], kChannelsArgument) != 0) continue;
        char* stop = nullptr;
        const long count = std::strtol(argv[i + 1], &stop, 10);
        if (!stop || *stop || count < 1 || count > 64) return {};
        if (i + 3 + count * kSharedHandles > argc) return {};
        HANDLE parent = handleAt(i + 2);
        if (!parent) return {};
        std::vector<FrameChannel> channels;
        int at = i + 3;
        for (long k = 0; k < count; ++k) {
            auto end = std::make_unique<FrameChannel::End>();
            end->side = 1;
            for (HANDLE& handle : end->handles) {
                handle = handleAt(at++);
                // Not inherited by anything the program itself starts.
                if (!handle || !SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) return {};
            }
            end->peerProcess = duplicate(parent, 0, false, DUPLICATE_SAME_ACCESS);
            if (!end->peerProcess || !end->map()) return {};
            channels.emplace_back(std::move(end));
        }
        SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
        CloseHandle(parent);
        return channels;
    }
    return {};
}

}  // namespace tolvex::platform
