// The channel through which components reach the page: named requests on the page callback
// object, made through a holder of it. Synchronous requests run at once on the main thread;
// "externalEvent", "setStatusLine" and "resetStatusLine" may come from any thread and always
// travel through the browser's asynchronous-call service, bounded by eventBufferDepth.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "npapi/npapi.h"
#include "plugin/holders.h"

namespace tolvex {

// Posted calls not yet delivered or withdrawn: those entered less those gone. Calls enter
// under the channel's lock, on the posting threads; they go (delivered or withdrawn) on the
// browser's main thread alone. Each side writes a word of its own with a plain store, so
// neither makes a locked update of a word the other one writes for every call.
class PendingCallCount {
  public:
    int32_t load() const noexcept {
        // Gone first: read in this order, the difference is never negative.
        const uint64_t gone = gone_.load(std::memory_order_acquire);
        return static_cast<int32_t>(entered_.load(std::memory_order_acquire) - gone);
    }
    uint64_t entered() const noexcept { return entered_.load(std::memory_order_relaxed); }
    uint64_t gone() const noexcept { return gone_.load(std::memory_order_acquire); }
    // Under the channel's lock.
    void enter() noexcept {
        entered_.store(entered_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // On the browser's main thread.
    void leave(uint64_t count) noexcept {
        gone_.store(gone_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

  private:
    // Apart, so that the two sides do not share a cache line.
    alignas(64) std::atomic<uint64_t> entered_{0};
    alignas(64) std::atomic<uint64_t> gone_{0};
};
extern PendingCallCount pendingAsyncCalls;
// The most posted calls that may be pending at once; components change it for everyone.
extern std::atomic<int32_t> eventBufferDepth;
inline constexpr int32_t kInitialEventBufferDepth = 100000;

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
// They answer nothing: a call beyond eventBufferDepth, or for an instance that the browser has
// destroyed, is dropped silently. Without memory for the call they raise std::bad_alloc.

void externalEvent(const CNPObject& holder, const char16_t* source, const char16_t* message,
                   const char16_t* data);
void setStatusLine(const CNPObject& holder, const char16_t* text);
void resetStatusLine(const CNPObject& holder);

}  // namespace page_request

// The functions that travel asynchronously.
enum class AsyncPageFunction : uint8_t { ExternalEvent, SetStatusLine, ResetStatusLine };

// Posts a call of `function` with string arguments (null texts are empty) to the page callback
// object of `holder`. Safe from any thread: no browser function but the asynchronous-call
// service is called here. Without memory for the call it raises std::bad_alloc, and then
// nothing has changed.
void postPageCall(const CNPObject& holder, AsyncPageFunction function,
                  std::initializer_list<const char16_t*> arguments);

// The most calls one delivery makes, so that a storm of events never holds the browser's main
// thread for long: the rest wait for the next delivery.
inline constexpr std::size_t kMaxCallsPerDelivery = 1000;

// The browser runs this on its main thread: it delivers, in posting order across all
// instances, up to kMaxCallsPerDelivery of the calls pending when the browser got to it, each
// with its own instance, and asks for the next delivery when calls remain. No exception
// leaves it.
void NP_CALLBACK deliverPageCall(void* ticket);

// The browser's instances, as far as posted calls go: calls may be posted for an instance
// between these two. Closing withdraws the calls still pending for it (browsers may never run
// them once the instance is destroyed), giving their references back.
void openPageCalls(NPP instance);
void closePageCalls(NPP instance);

}  // namespace tolvex
