// The host heap's books: every block it handed out is known with its size until it goes back,
// whatever the order blocks come and go in and however many are in use at once; nothing else
// is ever taken for one of its blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "native/host_heap.h"

namespace tolvex {
namespace {

struct Block {
    unsigned char* start;
    std::size_t size;
};

// Each block of its own size, so a size found under the wrong block shows.
std::vector<Block> allocateBlocks(std::size_t count, std::size_t firstSize) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = firstSize + i;
        auto* start = static_cast<unsigned char*>(hostHeapAllocate(size));
        if (!start) break;
        blocks.push_back({start, size});
    }
    return blocks;
}

// How blocks go back: the order decides which runs of the table's slots close up behind them.
enum class Order { AsTaken, Reversed, Shuffled, EveryOtherFirst };

struct BooksCase {
    const char* name;
    std::size_t blocks;
    Order order;
};

void PrintTo(const BooksCase& c, std::ostream* out) {
    *out << c.name;
}

class HostHeapBooks : public ::testing::TestWithParam<BooksCase> {};

std::vector<std::size_t> freeingOrder(std::size_t count, Order order) {
    std::vector<std::size_t> indices(count);
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    switch (order) {
        case Order::AsTaken:
            break;
        case Order::Reversed:
            std::reverse(indices.begin(), indices.end());
            break;
        case Order::Shuffled:
            std::shuffle(indices.begin(), indices.end(), std::mt19937(27));
            break;
        case Order::EveryOtherFirst:
            std::stable_partition(indices.begin(), indices.end(),
                                  [](std::size_t i) { return i % 2 == 0; });
            break;
    }
    return indices;
}

TEST_P(HostHeapBooks, KnowEveryBlockInUseWithItsSizeAndNothingElse) {
    const BooksCase& c = GetParam();
    const int64_t before = hostHeapBlocksInUse();
    const std::vector<Block> blocks = allocateBlocks(c.blocks, 1);
    ASSERT_EQ(blocks.size(), c.blocks);
    EXPECT_EQ(hostHeapBlocksInUse(), before + static_cast<int64_t>(c.blocks));

    const std::vector<std::size_t> order = freeingOrder(c.blocks, c.order);
    std::vector<bool> freed(c.blocks, false);
    for (std::size_t step = 0; step < order.size(); ++step) {
        const Block& going = blocks[order[step]];
        hostHeapFree(going.start);
        freed[order[step]] = true;
        ASSERT_EQ(hostHeapBlockSize(going.start), std::nullopt) << "block " << order[step];
        // After each quarter, every block still in use is found with its own size, and no
        // pointer into one is taken for a block.
        if ((step + 1) % (c.blocks / 4 + 1) != 0) continue;
        for (std::size_t i = 0; i < c.blocks; ++i) {
            if (freed[i]) continue;
            ASSERT_EQ(hostHeapBlockSize(blocks[i].start), blocks[i].size)
                << "block " << i << " after " << step + 1 << " went back";
            ASSERT_EQ(hostHeapBlockSize(blocks[i].start + 1), std::nullopt) << "block " << i;
        }
        ASSERT_EQ(hostHeapBlocksInUse(),
                  before + static_cast<int64_t>(c.blocks) - static_cast<int64_t>(step + 1));
    }
    EXPECT_EQ(hostHeapBlocksInUse(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostHeapBooks,
                         ::testing::Values(BooksCase{"one", 1, Order::AsTaken},
                                           BooksCase{"fewInOrder", 40, Order::AsTaken},
                                           BooksCase{"manyInOrder", 3000, Order::AsTaken},
                                           BooksCase{"manyReversed", 3000, Order::Reversed},
                                           BooksCase{"manyShuffled", 3000, Order::Shuffled},
                                           BooksCase{"manyInterleaved", 3000,
                                                     Order::EveryOtherFirst}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(HostHeap, ABlockGivenBackTwiceAmongOthersGoesBackOnce) {
    const int64_t before = hostHeapBlocksInUse();
    std::vector<Block> blocks = allocateBlocks(200, 8);
    ASSERT_EQ(blocks.size(), 200u);
    for (std::size_t i = 0; i < blocks.size(); i += 3) hostHeapFree(blocks[i].start);
    // Given back again, now that other blocks may have moved into the slots they left.
    for (std::size_t i = 0; i < blocks.size(); i += 3) hostHeapFree(blocks[i].start);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::optional<std::size_t> expected =
            i % 3 == 0 ? std::nullopt : std::optional<std::size_t>(blocks[i].size);
        EXPECT_EQ(hostHeapBlockSize(blocks[i].start), expected) << "block " << i;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 3 != 0) hostHeapFree(blocks[i].start);
    }
    EXPECT_EQ(hostHeapBlocksInUse(), before);
}

// Components take and give back blocks on threads of their own, also blocks another thread
// took: the books stay whole.
TEST(HostHeap, ThreadsTakingAndGivingBackKeepTheBooks) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    const int64_t before = hostHeapBlocksInUse();
    std::vector<std::vector<Block>> kept(kThreads);
    std::vector<int> wrongSizes(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::size_t size = 16 + static_cast<std::size_t>(t * kRounds + round) % 97;
                auto* block = static_cast<unsigned char*>(hostHeapAllocate(size));
                if (!block) continue;
                if (hostHeapBlockSize(block) != size) ++wrongSizes[t];
                // Every fourth block stays, for the next thread to give back.
                if (round % 4 == 0) {
                    kept[t].push_back({block, size});
                } else {
                    hostHeapFree(block);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrongSizes[t], 0) << "thread " << t;
    EXPECT_EQ(hostHeapBlocksInUse(), before + kThreads * kRounds / 4);

    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (const Block& block : kept[(t + 1) % kThreads]) {
                if (hostHeapBlockSize(block.start) != block.size) ++wrongSizes[t];
                hostHeapFree(block.start);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrongSizes[t], 0) << "thread " << t;
    EXPECT_EQ(hostHeapBlocksInUse(), before);
}

}  // namespace
}  // namespace tolvex
