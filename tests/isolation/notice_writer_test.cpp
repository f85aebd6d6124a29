// The host program's notice writer: what any thread posts reaches the far end of the notices'
// channel whole and in each thread's order, however the writes gathered it, and a flush
// answers a count that takes in everything posted before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/notice_writer.h"

namespace tolvex::component_host {
namespace {

using platform::FrameChannel;
using platform::Received;

FrameChannel::Clock::time_point generously() {
    return FrameChannel::Clock::now() + std::chrono::seconds(60);
}

std::atomic<int> endedCalls{0};
void countEnded() {
    ++endedCalls;
}

std::pair<FrameChannel, FrameChannel> channelPair() {
    auto pair = FrameChannel::makePair();
    if (!pair) throw std::runtime_error("no channel pair");
    return std::move(*pair);
}

// A writer on one end of a channel, the plug-in's end of the notices' channel the other.
class NoticeWriterTest : public ::testing::Test {
  protected:
    NoticeWriterTest() : NoticeWriterTest(channelPair()) {}

    FrameChannel far;
    NoticeWriter writer;

  private:
    explicit NoticeWriterTest(std::pair<FrameChannel, FrameChannel> pair)
        : far(std::move(pair.second)), writer(std::move(pair.first), countEnded) {
        endedCalls = 0;
    }
};

TEST_F(NoticeWriterTest, NoticesOfManyThreadsArriveWholeInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kNotices = 3000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([this, t] {
            for (int n = 0; n < kNotices; ++n) {
                // Now and then one long enough to go out in parts.
                const std::string tail(n % 500 == 0 ? 100000 : n % 7, 'x');
                writer.post(std::to_string(t) + ":" + std::to_string(n) + ":" + tail);
            }
        });
    }
    // The main thread flushes meanwhile, as the host does before each answer.
    std::atomic<bool> posting{true};
    std::thread flusher([&] {
        uint32_t last = 0;
        while (posting.load()) {
            const uint32_t now = writer.flush();
            EXPECT_GE(now, last) << "the count went back";
            last = now;
        }
    });
    int next[kThreads] = {};
    for (int received = 0; received < kThreads * kNotices; ++received) {
        std::string frame;
        ASSERT_EQ(far.receive(frame, generously()), Received::Frame);
        const std::size_t colon = frame.find(':');
        const std::size_t second = frame.find(':', colon + 1);
        ASSERT_NE(second, std::string::npos) << frame.substr(0, 40);
        const int t = std::stoi(frame.substr(0, colon));
        const int n = std::stoi(frame.substr(colon + 1, second - colon - 1));
        ASSERT_EQ(n, next[t]) << "thread " << t << " out of order";
        ++next[t];
        EXPECT_EQ(frame.size() - second - 1,
                  static_cast<std::size_t>(n % 500 == 0 ? 100000 : n % 7));
    }
    for (auto& poster : posters) poster.join();
    posting.store(false);
    flusher.join();
    EXPECT_EQ(writer.flush(), static_cast<uint32_t>(kThreads * kNotices));
    EXPECT_EQ(endedCalls.load(), 0);
}

// What the main thread posted and flushed is on the channel when flush returns: the answer it
// sends next never waits for the writer's thread.
TEST_F(NoticeWriterTest, AFlushWritesWhatWasPostedBeforeIt) {
    for (uint32_t round = 1; round <= 200; ++round) {
        writer.post("event " + std::to_string(round));
        EXPECT_EQ(writer.flush(), round);
        std::string frame;
        ASSERT_EQ(far.receive(frame, generously()), Received::Frame);
        EXPECT_EQ(frame, "event " + std::to_string(round));
    }
}

// A plug-in that takes nothing for a while: the queue does not grow without end, the thread
// that tells waits as it would at a full channel, and nothing is lost once the plug-in reads.
TEST_F(NoticeWriterTest, AThreadThatTellsFasterThanThePlugInReadsIsHeldBack) {
    // Far more than the queue and the system's socket buffers hold together.
    constexpr int kNotices = 400;
    const std::string notice(64 * 1024, 'e');
    std::atomic<int> posted{0};
    std::thread teller([&] {
        for (int n = 0; n < kNotices; ++n) {
            writer.post(notice);
            ++posted;
        }
    });
    // Nobody reads: the teller stops short, however long it is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(posted.load(), kNotices) << "the queue took every notice while nobody read";
    for (int received = 0; received < kNotices; ++received) {
        std::string frame;
        ASSERT_EQ(far.receive(frame, generously()), Received::Frame);
        ASSERT_EQ(frame.size(), notice.size());
    }
    teller.join();
    EXPECT_EQ(posted.load(), kNotices);
}

TEST_F(NoticeWriterTest, AChannelWhoseFarEndWentEndsTheHost) {
    far = FrameChannel();
    writer.post("to nobody");
    writer.flush();
    EXPECT_GE(endedCalls.load(), 1);
}

}  // namespace
}  // namespace tolvex::component_host
