// The channel through which components reach the page: named requests on the page callback
// object, made through a holder of it. Synchronous requests run at once on the main thread;
// "externalEvent", "setStatusLine" and "resetStatusLine" may come from any thread and always
// travel through the browser's asynchronous-call service, bounded by eventBufferDepth.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "npapi/npapi.h"
#include "plugin/holders.h"

namespace tolvex {

// Posted calls not yet delivered or withdrawn, and the bytes their blocks hold: those entered
// less those gone. Calls enter under the channel's lock, on the posting threads; they go
// (delivered or withdrawn) on the browser's main thread alone. Each side writes words of its
// own with plain stores, so neither makes a locked update of a word the other one writes for
// every call.
class PendingCallCount {
  public:
    int32_t load() const noexcept {
        // Gone first: read in this order, the difference is never negative.
        const uint64_t gone = gone_.calls.load(std::memory_order_acquire);
        return static_cast<int32_t>(entered_.calls.load(std::memory_order_acquire) - gone);
    }
    uint64_t bytes() const noexcept {
        const uint64_t gone = gone_.bytes.load(std::memory_order_acquire);
        return entered_.bytes.load(std::memory_order_acquire) - gone;
    }
    uint64_t entered() const noexcept { return entered_.calls.load(std::memory_order_relaxed); }
    uint64_t gone() const noexcept { return gone_.calls.load(std::memory_order_acquire); }
    uint64_t enteredBytes() const noexcept {
        return entered_.bytes.load(std::memory_order_relaxed);
    }
    uint64_t goneBytes() const noexcept { return gone_.bytes.load(std::memory_order_acquire); }
    // Under the channel's lock.
    void enter(uint64_t bytes) noexcept { entered_.add(1, bytes); }
    // On the browser's main thread.
    void leave(uint64_t count, uint64_t bytes) noexcept { gone_.add(count, bytes); }

  private:
    // One side's words; the other side only reads them.
    struct Side {
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> bytes{0};
        void add(uint64_t count, uint64_t size) noexcept {
            // Bytes first: a reader that sees the new count sees its bytes too.
            bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_release);
            calls.store(calls.load(std::memory_order_relaxed) + count, std::memory_order_release);
        }
    };
    // Apart, so that the two sides do not share a cache line.
    alignas(64) Side entered_;
    alignas(64) Side gone_;
};
extern PendingCallCount pendingAsyncCalls;
// The most posted calls that may be pending at once; components change it for everyone.
extern std::atomic<int32_t> eventBufferDepth;
inline constexpr int32_t kInitialEventBufferDepth = 100000;
// The most bytes that pending calls may hold at once, their texts included: a post beyond it is
// dropped as one beyond the depth is. Long texts thus cannot push the browser's memory far,
// whatever the depth; calls of short texts meet the depth first.
inline constexpr uint64_t kMaxPendingCallBytes = 16u << 20;
// The bytes a pending call holds for texts of `textBytes` UTF-8 bytes in all.
std::size_t pendingCallBytes(std::size_t textBytes) noexcept;

// ---- Synchronous requests (browser's main thread only) ----
// The page's answer stays in the holder's answer slot until the holder's next call. A request
// from another thread is refused with lib_exception before anything is touched.

namespace page_request {

void addError(CNPObject& holder, uint16_t code, const char16_t* source, const char16_t* description,
              int32_t status);
const NPVariant& readValue(CNPObject& holder, const char16_t* name);
// `value` stays the caller's.
void writeValue(CNPObject& holder, const char16_t* name, const NPVariant& value);
void registerProfileAs(CNPObject& holder, const char16_t* name);
const NPVariant& queryBox(CNPObject& holder, const char16_t* text);
void messageBox(CNPObject& holder, const char16_t* text);
// The page's answer as text; an answer that is not a string raises conversion_error.
void getUserAgent(CNPObject& holder, std::u16string& target);
void getVersion(CNPObject& holder, std::u16string& target);
void registerClassName(CNPObject& holder, const std::u16string& qualifiedName);

// ---- Asynchronous requests (any thread) ----
// They answer nothing: a call beyond eventBufferDepth or kMaxPendingCallBytes, or for an
// instance that the browser has destroyed, is dropped silently. Without memory for the call
// they raise std::bad_alloc.

void externalEvent(const CNPObject& holder, const char16_t* source, const char16_t* message,
                   const char16_t* data);
void setStatusLine(const CNPObject& holder, const char16_t* text);
void resetStatusLine(const CNPObject& holder);

}  // namespace page_request

// The functions that travel asynchronously.
enum class AsyncPageFunction : uint8_t { ExternalEvent, SetStatusLine, ResetStatusLine };

inline constexpr std::size_t kMaxAsyncArguments = 3;

struct PendingPageCall;
struct PendingPageCallDeleter {
    void operator()(PendingPageCall* call) const noexcept;
};

// A call of `function` with string arguments (null texts are empty; those beyond
// kMaxAsyncArguments are left out), its texts already in the page's UTF-8 form. Making it takes
// no lock, so a component's thread converts its texts while other threads post. Without memory
// for a long text it raises std::bad_alloc.
class PreparedPageCall {
  public:
    PreparedPageCall(AsyncPageFunction function, std::initializer_list<const char16_t*> arguments);
    ~PreparedPageCall();
    PreparedPageCall(const PreparedPageCall&) = delete;
    PreparedPageCall& operator=(const PreparedPageCall&) = delete;

    // Posts the call, once, to the page callback object of `holder`. Safe from any thread: no
    // browser function but the asynchronous-call service is called here. Without memory for
    // the call it raises std::bad_alloc, and then nothing has changed.
    void post(const CNPObject& holder);
    // The same for a caller that holds pageCallLock, which keeps its holder valid meanwhile.
    void postUnderLock(const CNPObject& holder);

    // Texts up to this many units are converted into the call's own room here (three bytes a
    // unit always suffice); a call with a longer one is made whole, in a block of its own.
    static constexpr std::size_t kShortText = 128;

  private:
    AsyncPageFunction function_;
    uint8_t count_ = 0;
    std::size_t bytes_ = 0;  // of all texts
    bool tooLarge_ = false;  // for any call to hold: it is dropped
    std::array<uint32_t, kMaxAsyncArguments> lengths_{};
    std::array<char, kMaxAsyncArguments * kShortText * 3> shortTexts_;  // one after the other
    // The whole call, made here when a text is long.
    std::unique_ptr<PendingPageCall, PendingPageCallDeleter> whole_;
};

// PreparedPageCall(function, arguments).post(holder).
void postPageCall(const CNPObject& holder, AsyncPageFunction function,
                  std::initializer_list<const char16_t*> arguments);

// The most calls one delivery makes, so that a storm of events never holds the browser's main
// thread for long: the rest wait for the next delivery.
inline constexpr std::size_t kMaxCallsPerDelivery = 1000;
// The longest one delivery goes on making calls, and the longest a run of deliveries (those
// since the last pause) may hold the main thread before the page's own timers and input get
// their turn: the next delivery is then asked for only after a pause, which leaves the main
// thread free (browsers run asynchronous calls ahead of the page's timers, so one asked for
// at once would come first again).
inline constexpr uint64_t kDeliveryBudgetNanoseconds = 4'000'000;
inline constexpr uint64_t kDeliveryPauseNanoseconds = 500'000;
// Events of one holder that follow each other reach the page through one entry into it (a
// call of the page's relay), up to this many while the entries prove quick; the clock that
// bounds a delivery is read after each entry.
inline constexpr std::size_t kMaxEventsPerEntry = 8;
// A run pauses only once it made this many calls: a few slow calls end soon by themselves,
// and pausing them would only reorder them behind the page's timers.
inline constexpr uint64_t kCallsBeforePause = 32;

// The clock deliveries are timed by, in nanoseconds from any fixed point; null puts back the
// steady clock. Setting it begins a new run. Main thread only; for tests that decide how long
// page calls take. (Pauses are real time.)
using DeliveryClock = uint64_t (*)();
void setDeliveryClock(DeliveryClock clock);

// The browser runs this on its main thread: it delivers, in posting order across all
// instances, up to kMaxCallsPerDelivery of the calls pending when the browser got to it, each
// with its own instance, for about kDeliveryBudgetNanoseconds at most, and asks for the next
// delivery when calls remain. No exception leaves it.
void NP_CALLBACK deliverPageCall(void* ticket);

// Whether the delivery asked for next is one that waited for a pause (while it waits, and
// once the pause is over until the browser runs it).
bool nextDeliveryAfterPause();

// Ends the thread that times the pauses between deliveries, if one runs, and gives back the
// room kept for later calls: at NP_Shutdown, so that no code of the library runs once the
// browser may unload it, and an unloaded library leaves nothing behind. A later pause starts
// another thread, a later post takes room again.
void shutDownPageCalls();

// The browser's instances, as far as posted calls go: calls may be posted for an instance
// between these two. Closing withdraws the calls still pending for it (browsers may never run
// them once the instance is destroyed), giving their references back.
void openPageCalls(NPP instance);
void closePageCalls(NPP instance);

}  // namespace tolvex
