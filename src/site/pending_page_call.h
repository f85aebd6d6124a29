// Posted page calls as the channel keeps them: their records, the chunks that calls of short
// texts are cut from, and the list they wait in. The channel's own; every operation here runs
// under pageCallLock or on the browser's main thread, as each says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "npapi/npapi.h"
#include "plugin/holders.h"

namespace tolvex {

// The functions that travel asynchronously, and their names on the page callback object.
enum class AsyncPageFunction : uint8_t { ExternalEvent, SetStatusLine, ResetStatusLine };
inline constexpr std::array<const char*, 3> kAsyncFunctionNames = {"externalEvent", "setStatusLine",
                                                                   "resetStatusLine"};

inline constexpr std::size_t kMaxAsyncArguments = 3;

// The most bytes that pending calls may hold at once, their texts included: a post beyond it is
// dropped as one beyond the depth is. Long texts thus cannot push the browser's memory far,
// whatever the depth; calls of short texts meet the depth first.
inline constexpr uint64_t kMaxPendingCallBytes = 16u << 20;
// The bytes a pending call holds for texts of `textBytes` UTF-8 bytes in all.
std::size_t pendingCallBytes(std::size_t textBytes) noexcept;

// Texts up to this many units are converted into a call's own room, cut from the store (three
// bytes a unit always suffice); a call with a longer one is made whole, in a block of its own.
inline constexpr std::size_t kShortCallText = 128;

struct PendingPageCall;
struct PendingPageCallDeleter {
    void operator()(PendingPageCall* call) const noexcept;
};

struct CallChunk;

// A posted call: the function, its arguments in the page's UTF-8 form, and the holder's anchor.
struct PendingPageCall {
    PendingPageCall* next = nullptr;  // the next call in posting order
    NPP instance = nullptr;
    // The holder's anchor. Calls of one holder posted one after the other share one copy of
    // it: the first of such a run owns it, the others only point at it, and the copy passes
    // down the run as its calls are delivered. A copy costs two locked updates of a word that
    // the posting thread and the main thread would otherwise both write for every call.
    const ObjectAnchor* target = nullptr;
    std::shared_ptr<const ObjectAnchor> owned;
    CallChunk* chunk = nullptr;  // where its block was cut from; null for a block of its own
    AsyncPageFunction function = AsyncPageFunction::ExternalEvent;
    uint8_t count = 0;
    std::array<uint32_t, kMaxAsyncArguments> lengths{};  // bytes of each argument

    // The arguments' UTF-8 bytes, one after the other, right behind the record.
    char* text() { return reinterpret_cast<char*>(this + 1); }
    // What the block holds, as the byte bound counts it.
    std::size_t bytes() const noexcept {
        std::size_t textBytes = 0;
        for (uint8_t i = 0; i < count; ++i) textBytes += lengths[i];
        return pendingCallBytes(textBytes);
    }
};

// Room for calls of short texts, cut one after the other by the posting threads. The fields
// of the two sides lie a cache line apart: the main thread ends a chunk's calls while others
// are still being cut from it, and one line would pass between the threads for every call.
// (Made by the plain operator new, as the plug-in's other blocks are.)
struct CallChunk {
    static constexpr std::size_t kBytes = 64 * 1024;
    // Under the channel's lock, on the posting threads (and when the store looks it over).
    CallChunk* newer = nullptr;
    std::size_t used = 0;  // bytes of room cut
    uint32_t placed = 0;   // calls cut
    unsigned char apart[64];
    // On the main thread alone, where calls end.
    uint32_t ended = 0;
    unsigned char apartFromTheRoom[64];
    alignas(8) unsigned char room[kBytes - 256];

    // Empty again, once every call cut from it has ended.
    void reset() noexcept {
        newer = nullptr;
        used = 0;
        placed = 0;
        ended = 0;
    }
};
static_assert(sizeof(CallChunk) <= CallChunk::kBytes && alignof(PendingPageCall) <= 8);
// The largest call of short texts fits a chunk many times over.
static_assert(sizeof(PendingPageCall) + kMaxAsyncArguments * kShortCallText * 3 <
              sizeof(CallChunk::room) / 16);

using CallPtr = std::unique_ptr<PendingPageCall, PendingPageCallDeleter>;

// A call of its own block, with room for `textBytes` behind it. Raises std::bad_alloc.
CallPtr makeWholeCall(std::size_t textBytes);

// Where calls of short texts, what events carry, get their blocks: cut from chunks under the
// channel's lock, so that neither the posting threads nor the main thread allocate or free
// for each call, and a flood's calls lie in memory in the order they are delivered. Calls end
// on the main thread alone, delivered in posting order or withdrawn with their instance; a
// chunk no longer cut from goes back once all its calls have ended, looked for on the main
// thread (under the lock) when a delivery ends and when an instance closes.
class CallStore {
  public:
    // Withdrawn calls of an ended instance leave holes, and the chunks around them stay
    // until their other calls end: the store never holds more than twice the chunks that
    // the pending calls' byte bound fills.
    static constexpr std::size_t kMaxChunks = 2 * kMaxPendingCallBytes / CallChunk::kBytes;

    CallStore() = default;
    CallStore(const CallStore&) = delete;
    CallStore& operator=(const CallStore&) = delete;
    // Once none of its calls is pending.
    ~CallStore() {
        delete spare_;
        while (oldest_) delete std::exchange(oldest_, oldest_->newer);
    }

    // A block for a call of `textBytes`, under the lock; null when the store holds all it may.
    // Raises std::bad_alloc, and then nothing has changed.
    PendingPageCall* place(std::size_t textBytes) {
        const std::size_t size =
            (sizeof(PendingPageCall) + textBytes + alignof(PendingPageCall) - 1) &
            ~(alignof(PendingPageCall) - 1);
        if (!current_ || current_->used + size > sizeof(current_->room)) {
            if (chunks_ == kMaxChunks) return nullptr;
            CallChunk* chunk = spare_ ? std::exchange(spare_, nullptr) : new CallChunk;
            (current_ ? current_->newer : oldest_) = chunk;
            current_ = chunk;
            ++chunks_;
        }
        CallChunk& chunk = *current_;
        auto* call = new (chunk.room + chunk.used) PendingPageCall;
        chunk.used += size;
        ++chunk.placed;
        call->chunk = &chunk;
        return call;
    }

    // Gives back the chunks all of whose calls have ended; the one calls are cut from starts
    // afresh. Main thread, under the lock.
    void sweep() noexcept {
        while (oldest_ != current_ && oldest_->ended == oldest_->placed) {
            CallChunk* chunk = std::exchange(oldest_, oldest_->newer);
            --chunks_;
            if (spare_) {
                delete chunk;
            } else {
                chunk->reset();
                spare_ = chunk;
            }
        }
        if (current_ && current_->ended == current_->placed) current_->reset();
    }

    // Gives back every chunk with no call left, those kept for later calls included: when the
    // library may be unloaded. Main thread, under the lock.
    void release() noexcept {
        sweep();
        delete std::exchange(spare_, nullptr);
        if (current_ && current_ == oldest_ && current_->placed == 0) {
            delete std::exchange(current_, nullptr);
            oldest_ = nullptr;
            chunks_ = 0;
        }
    }

  private:
    CallChunk* oldest_ = nullptr;   // the chunks in use, oldest first, linked by newer
    CallChunk* current_ = nullptr;  // the newest, the one calls are cut from
    CallChunk* spare_ = nullptr;    // one given back, kept for the next
    std::size_t chunks_ = 0;        // in use
};

// Calls linked in posting order.
struct CallList {
    PendingPageCall* head = nullptr;
    PendingPageCall* tail = nullptr;
    std::size_t size = 0;

    bool empty() const { return head == nullptr; }
    void pushBack(PendingPageCall* call) noexcept {
        call->next = nullptr;
        (tail ? tail->next : head) = call;
        tail = call;
        ++size;
    }
    PendingPageCall* popFront() noexcept {
        PendingPageCall* call = head;
        if (!call) return nullptr;
        head = call->next;
        if (!head) tail = nullptr;
        call->next = nullptr;
        --size;
        return call;
    }
    // Moves every call of `other` to the end of this list.
    void append(CallList& other) noexcept {
        if (other.empty()) return;
        (tail ? tail->next : head) = other.head;
        tail = other.tail;
        size += other.size;
        other = CallList{};
    }
    // Moves every call of `instance` to the end of `target`, the others keeping their order;
    // adds the bytes they hold to `bytes`.
    std::size_t extract(NPP instance, CallList& target, uint64_t& bytes) noexcept {
        std::size_t moved = 0;
        PendingPageCall** link = &head;
        tail = nullptr;
        while (PendingPageCall* call = *link) {
            if (call->instance == instance) {
                *link = call->next;
                bytes += call->bytes();
                target.pushBack(call);
                ++moved;
            } else {
                tail = call;
                link = &call->next;
            }
        }
        size -= moved;
        return moved;
    }
    // Frees every call; their anchors end, on the thread that frees them.
    void freeAll() noexcept {
        while (PendingPageCall* call = popFront()) PendingPageCallDeleter()(call);
    }
};

}  // namespace tolvex
