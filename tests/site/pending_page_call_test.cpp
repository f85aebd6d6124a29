// The store that calls of short texts are cut from, on its own: chunks go back once their calls
// have ended, and calls that stay pending amid ended ones pin no more chunks than its bound.
#include <gtest/gtest.h>

#include <vector>

#include "site/pending_page_call.h"

namespace tolvex {
namespace {

constexpr std::size_t kText = 16;

// Floods one after the other, each filling many chunks before its calls end and the store is
// looked over, as a delivery's end does: the store never refuses a call, so the chunks went
// back (without that it would hold its bound after a few floods).
TEST(CallStoreTest, ChunksWhoseCallsEndedGoBack) {
    constexpr std::size_t kChunksAFlood = 64;
    CallStore store;
    for (std::size_t flood = 0; flood < 3 * CallStore::kMaxChunks / kChunksAFlood; ++flood) {
        std::vector<CallPtr> pending;
        std::size_t chunks = 0;
        const CallChunk* last = nullptr;
        while (chunks <= kChunksAFlood) {
            CallPtr call(store.place(kText));
            ASSERT_NE(call, nullptr) << "flood " << flood;
            if (call->chunk != last) {
                last = call->chunk;
                ++chunks;
            }
            pending.push_back(std::move(call));
        }
        pending.clear();
        store.sweep();
    }
}

// Each chunk keeps one call pending and ends the others, as an ended instance's withdrawn calls
// leave holes around another instance's: the store refuses a call once kMaxChunks chunks are so
// pinned, and takes calls again once the pinning ones have ended.
TEST(CallStoreTest, PendingCallsAmidEndedOnesPinNoMoreThanTheBound) {
    CallStore store;
    std::vector<CallPtr> pinning;
    CallPtr call(store.place(kText));
    while (call) {
        const CallChunk* chunk = call->chunk;
        pinning.push_back(std::move(call));
        // The rest of the chunk: calls that end; the first one cut from the next chunk pins it.
        for (call.reset(store.place(kText)); call && call->chunk == chunk;
             call.reset(store.place(kText))) {
        }
        store.sweep();
    }
    EXPECT_EQ(pinning.size(), CallStore::kMaxChunks);
    pinning.clear();
    store.sweep();
    CallPtr again(store.place(kText));
    EXPECT_NE(again, nullptr) << "room again once the pinning calls ended";
}

}  // namespace
}  // namespace tolvex
