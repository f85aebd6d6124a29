#include "site/pending_page_call.h"

namespace tolvex {

void PendingPageCallDeleter::operator()(PendingPageCall* call) const noexcept {
    CallChunk* chunk = call->chunk;
    call->~PendingPageCall();
    if (chunk) {
        ++chunk->ended;
    } else {
        ::operator delete(static_cast<void*>(call));
    }
}

// A call of its own block, with room for `textBytes` behind it. Raises std::bad_alloc.
CallPtr makeWholeCall(std::size_t textBytes) {
    void* block = ::operator new(sizeof(PendingPageCall) + textBytes);
    return CallPtr(new (block) PendingPageCall);
}

std::size_t pendingCallBytes(std::size_t textBytes) noexcept {
    return sizeof(PendingPageCall) + textBytes;
}

}  // namespace tolvex
