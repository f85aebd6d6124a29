// The frame channel between two processes: the far end is a program of the suite's own
// (fixture/frame_peer.cpp), started with its ends the way a component host is. Waits are for
// conditions with limits of many seconds, so a busy machine only makes them slower.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame_channel.h"

namespace tolvex::platform {
namespace {

using Clock = FrameChannel::Clock;
constexpr auto kGenerous = std::chrono::seconds(60);

Clock::time_point generously() {
    return Clock::now() + kGenerous;
}

// The peer program running `mode`, told so in its first frame.
StartedWithFrames startPeer(const std::string& mode, int channels = 1) {
    std::optional<StartedWithFrames> started =
        startWithFrameChannels(std::filesystem::path(TOLVEX_FRAME_PEER_PATH).u16string(), channels);
    if (!started) {
        ADD_FAILURE() << "the peer program did not start";
        return {};
    }
    EXPECT_EQ(started->channels.size(), static_cast<std::size_t>(channels));
    EXPECT_TRUE(started->channels[0].send(mode));
    return std::move(*started);
}

// Bytes that tell their place, so a frame cut, joined or shifted reads differently.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

TEST(FrameChannel, RoundTripsFramesOfEverySizeWhole) {
    StartedWithFrames peer = startPeer("echo");
    ASSERT_FALSE(peer.channels.empty());
    FrameChannel& channel = peer.channels[0];
    // Around the length's four bytes, the system's buffers (64 KiB steps) and beyond both.
    const std::size_t sizes[] = {
        0, 1, 3, 4, 5, 4095, 65535, 65536, 65537, 65536 * 3 + 1, (1u << 20) + 7, 5u << 20};
    unsigned seed = 0;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string sent = pattern(size, ++seed);
        ASSERT_TRUE(channel.send(sent, generously()));
        std::string got = "left over";
        ASSERT_EQ(channel.receive(got, generously()), Received::Frame);
        ASSERT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
    }
    // Frames sent together come back as they went, however the reads cut them.
    for (unsigned i = 0; i < 50; ++i) ASSERT_TRUE(channel.send(pattern(i * 37, i)));
    for (unsigned i = 0; i < 50; ++i) {
        std::string got;
        ASSERT_EQ(channel.receive(got, generously()), Received::Frame);
        EXPECT_TRUE(got == pattern(i * 37, i)) << "frame " << i;
    }
    channel.interrupt();
    EXPECT_TRUE(peer.process.waitForExit(60000));
}

TEST(FrameChannel, EveryFrameSentBeforeTheCloseArrivesThenClosed) {
    StartedWithFrames peer = startPeer("three");
    ASSERT_FALSE(peer.channels.empty());
    // The peer has ended before anything is read: its frames wait in the channel.
    ASSERT_TRUE(peer.process.waitForExit(60000));
    std::vector<std::string> got;
    std::string frame;
    Received last;
    while ((last = peer.channels[0].receive(frame, generously())) == Received::Frame) {
        got.push_back(frame);
    }
    EXPECT_EQ(last, Received::Closed);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(peer.channels[0].receive(frame, generously()), Received::Closed);
    EXPECT_FALSE(peer.channels[0].send("anyone there"));
}

TEST(FrameChannel, APeerThatDiesMidFrameEndsTheWait) {
    StartedWithFrames peer = startPeer("die");
    ASSERT_FALSE(peer.channels.empty());
    // Dead with part of a 32 MiB frame in the channel (more than it holds) and no close said.
    ASSERT_TRUE(peer.process.waitForExit(60000));
    std::string frame = "untouched";
    const Clock::time_point deadline = generously();
    EXPECT_EQ(peer.channels[0].receive(frame, deadline), Received::Closed);
    EXPECT_LT(Clock::now(), deadline) << "the peer's death went unseen until the deadline";
    EXPECT_EQ(frame, "untouched");
    EXPECT_FALSE(peer.channels[0].send("anyone there"));
}

TEST(FrameChannel, ADeadlineThatPassesAnswersTimedOutAndTheAnswerStillComes) {
    StartedWithFrames peer = startPeer("late");
    ASSERT_FALSE(peer.channels.empty());
    FrameChannel& channel = peer.channels[0];
    ASSERT_TRUE(channel.send("after a while"));
    std::string frame;
    // The peer answers only once it is told to go on: until then each wait gives up at its
    // deadline, once spinning and once blocking.
    for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(20000)}) {
        channel.setSpin(spin);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(30);
        EXPECT_EQ(channel.receive(frame, deadline), Received::TimedOut);
        EXPECT_GE(Clock::now(), deadline) << "gave up before its deadline";
    }
    ASSERT_TRUE(channel.send("go on"));
    ASSERT_EQ(channel.receive(frame, generously()), Received::Frame);
    EXPECT_EQ(frame, "after a while");
    // A deadline already past still takes a frame that is there.
    ASSERT_TRUE(channel.send("at once"));
    ASSERT_EQ(channel.receive(frame, generously()), Received::Frame);
    ASSERT_TRUE(channel.send("already here"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Received got = channel.receive(frame, Clock::now());
    // On a busy machine the echo may not have come yet: then it comes on the next wait.
    if (got == Received::TimedOut) got = channel.receive(frame, generously());
    ASSERT_EQ(got, Received::Frame);
    EXPECT_EQ(frame, "already here");
    channel.interrupt();
    EXPECT_TRUE(peer.process.waitForExit(60000));
}

TEST(FrameChannel, AFrameLongerThanTheLimitIsBrokenNotAllocated) {
    StartedWithFrames peer = startPeer("echo");
    ASSERT_FALSE(peer.channels.empty());
    FrameChannel& channel = peer.channels[0];
    channel.setMaxFrame(1000);
    ASSERT_TRUE(channel.send(std::string(1000, 'a')));
    std::string frame;
    ASSERT_EQ(channel.receive(frame, generously()), Received::Frame);
    EXPECT_EQ(frame.size(), 1000u);
    ASSERT_TRUE(channel.send(std::string(1001, 'b')));
    EXPECT_EQ(channel.receive(frame, generously()), Received::Broken);
    channel.interrupt();
    EXPECT_TRUE(peer.process.waitForExit(60000));
}

TEST(FrameChannel, InterruptEndsAReceiveBlockedOnAnotherThreadAndTellsThePeer) {
    StartedWithFrames peer = startPeer("silent");
    ASSERT_FALSE(peer.channels.empty());
    FrameChannel& channel = peer.channels[0];
    std::atomic<bool> waiting{false};
    std::atomic<int> result{-1};
    std::thread receiver([&] {
        std::string frame;
        waiting.store(true);
        result.store(static_cast<int>(channel.receive(frame, generously())));
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Clock::time_point interrupted = Clock::now();
    channel.interrupt();
    receiver.join();
    EXPECT_EQ(result.load(), static_cast<int>(Received::Closed));
    EXPECT_LT(Clock::now() - interrupted, kGenerous / 2) << "the receive stayed blocked";
    std::string frame;
    EXPECT_EQ(channel.receive(frame, generously()), Received::Closed);
    EXPECT_FALSE(channel.send("after the end"));
    // The silent peer reads the end of its input and ends by itself.
    EXPECT_TRUE(peer.process.waitForExit(60000));
}

TEST(FrameChannel, FramesOfThreadsSendingAtOnceArriveEachWhole) {
    StartedWithFrames peer = startPeer("echo");
    ASSERT_FALSE(peer.channels.empty());
    FrameChannel& channel = peer.channels[0];
    constexpr int kThreads = 4;
    constexpr int kFrames = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&channel, t] {
            for (int i = 0; i < kFrames; ++i) {
                // Of one byte, the thread's, and long enough to be sent in parts now and then.
                const std::size_t size = 1 + static_cast<std::size_t>((i * 7919) % 200000);
                EXPECT_TRUE(channel.send(std::string(size, static_cast<char>('A' + t))));
            }
        });
    }
    std::map<char, int> frames;
    for (int n = 0; n < kThreads * kFrames; ++n) {
        std::string frame;
        ASSERT_EQ(channel.receive(frame, generously()), Received::Frame);
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame.find_first_not_of(frame[0]), std::string::npos) << "frames interleaved";
        ++frames[frame[0]];
    }
    for (auto& sender : senders) sender.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(frames[static_cast<char>('A' + t)], kFrames);
    channel.interrupt();
    EXPECT_TRUE(peer.process.waitForExit(60000));
}

// Frames gathered into one write (a host's notices) are each received whole, in order, also
// where the write is larger than what the system's buffer or the ring takes at once.
TEST(FrameChannel, FramesSentTogetherArriveOneByOne) {
    StartedWithFrames peer = startPeer("echo");
    ASSERT_FALSE(peer.channels.empty());
    FrameChannel& channel = peer.channels[0];
    const std::size_t sizes[] = {0, 5, 65536 * 2 + 3, 1, 300000};
    std::string together;
    unsigned seed = 0;
    for (const std::size_t size : sizes) {
        const std::string frame = pattern(size, ++seed);
        for (int i = 0; i < 4; ++i) together.push_back(static_cast<char>(size >> (8 * i)));
        together += frame;
    }
    // The echoes are read while the write goes on: the peer answers each frame as it comes,
    // and with nobody reading its answers it would wait, and so would the write.
    std::thread reader([&channel, &sizes] {
        unsigned expected = 0;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(size);
            std::string echoed;
            ASSERT_EQ(channel.receive(echoed, generously()), Received::Frame);
            EXPECT_TRUE(echoed == pattern(size, ++expected));
        }
    });
    EXPECT_TRUE(channel.sendFrames(together, generously()));
    reader.join();
    channel.interrupt();
    EXPECT_TRUE(peer.process.waitForExit(60000));
}

TEST(FrameChannel, AProgramGetsEveryChannelInOrder) {
    StartedWithFrames peer = startPeer("across", 2);
    ASSERT_EQ(peer.channels.size(), 2u);
    ASSERT_TRUE(peer.channels[0].send("on the first"));
    std::string frame;
    ASSERT_EQ(peer.channels[1].receive(frame, generously()), Received::Frame);
    EXPECT_EQ(frame, "on the first");
    peer.channels[0].interrupt();
    EXPECT_TRUE(peer.process.waitForExit(60000));
    EXPECT_EQ(peer.channels[1].receive(frame, generously()), Received::Closed);
}

TEST(FrameChannel, BothEndsInOneProcess) {
    std::optional<std::pair<FrameChannel, FrameChannel>> pair = FrameChannel::makePair();
    ASSERT_TRUE(pair.has_value());
    std::thread far([&pair] {
        std::string frame;
        while (pair->second.receive(frame, generously()) == Received::Frame) {
            frame += "!";
            if (!pair->second.send(frame)) return;
        }
    });
    for (const std::string& text : {std::string("a"), std::string(), std::string(300000, 'z')}) {
        ASSERT_TRUE(pair->first.send(text));
        std::string got;
        ASSERT_EQ(pair->first.receive(got, generously()), Received::Frame);
        EXPECT_TRUE(got == text + "!");
    }
    pair->first.interrupt();
    far.join();
}

TEST(FrameChannel, NoChannelsWhereTheArgumentsNameNone) {
    char program[] = "peer";
    char other[] = "--channel";
    char value[] = "3";
    char* argv[] = {program, other, value, nullptr};
    EXPECT_TRUE(inheritedFrameChannels(3, argv).empty());
    EXPECT_TRUE(inheritedFrameChannels(1, argv).empty());
    FrameChannel none;
    std::string frame;
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.send("x"));
    EXPECT_EQ(none.receive(frame, Clock::now()), Received::Closed);
}

}  // namespace
}  // namespace tolvex::platform
