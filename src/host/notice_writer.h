// What the components tell (events, status lines), on its way to the plug-in. Any thread
// queues a notice and goes on; a thread of the writer's own writes what is queued to the
// notices' channel, all that queued up while its last write went out in one more write. A
// burst of events from a component's thread so costs a few writes, not one each, and the
// thread that tells never waits for the channel.
//
// The main thread, before it sends a frame on the calls' channel, writes what is queued
// itself (flush), so that what a call told is on its way ahead of the call's answer without
// waiting for the writer's thread to wake.
//
// On Windows a write is a copy into the shared ring, cheaper than handing the notice to
// another thread and waking it: there the thread that tells writes at once, and no writer's
// thread runs (under Wine a burst of events took 1.1-1.2 times in process that way, 1.25-1.45
// through the thread).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/frame_channel.h"
#include "platform/thread_safety.h"

namespace tolvex::component_host {

class NoticeWriter {
  public:
    // Runs `ended` on the thread that finds the channel gone; the host program ends its
    // process there.
    NoticeWriter(platform::FrameChannel channel, void (*ended)());
    NoticeWriter(const NoticeWriter&) = delete;
    NoticeWriter& operator=(const NoticeWriter&) = delete;
    // Writes what is still queued, then ends the writer's thread.
    ~NoticeWriter();

    // Any thread: queues one notice (its bytes, without a length).
    void post(std::string_view notice);
    // The same for a notice that `append(std::string& queue)` appends to the queue itself,
    // whole and with its length in front, or raises having appended nothing.
    template <typename Append>
    void postAppended(Append&& append) {
        if constexpr (kWritesAtOnce) {
            LockGuard<Mutex> writing(writing_);
            {
                LockGuard<Mutex> guard(queueLock_);
                append(queue_);
                ++count_;
            }
            writeQueued();
            return;
        }
        bool wake = false;
        {
            WaitableLock guard(queueLock_);
            // A channel that takes nothing for a while (the plug-in busy) holds the telling
            // thread back, as a full channel would, instead of the queue growing without end.
            while (queue_.size() >= kMostQueuedBytes) roomMade_.wait(guard.forWait());
            append(queue_);
            ++count_;
            wake = std::exchange(writerWaits_, false);
        }
        // Only a writer that waits is woken: one busy writing takes this with what queues
        // next.
        if (wake) queued_.notify_one();
    }
    // Writes what is queued now on this thread, after what the writer's thread is writing;
    // answers the count of notices written so far (wrapping): every notice posted before
    // this call is among them.
    uint32_t flush();

  private:
#if defined(_WIN32)
    static constexpr bool kWritesAtOnce = true;
#else
    static constexpr bool kWritesAtOnce = false;
#endif
    // What may wait in the queue before a telling thread waits for room.
    static constexpr std::size_t kMostQueuedBytes = std::size_t{1} << 20;
    void run();
    // Takes what is queued and writes it; under writing_, so that batches leave in the
    // order they were taken.
    uint32_t writeQueued() REQUIRES(writing_);

    platform::FrameChannel channel_;
    void (*ended_)();

    Mutex writing_;
    // The notices written, or being written, so far.
    uint32_t taken_ GUARDED_BY(writing_) = 0;
    // The batch being written.
    std::string batch_ GUARDED_BY(writing_);

    Mutex queueLock_;
    std::condition_variable queued_;
    // The queue was taken for writing: there is room again.
    std::condition_variable roomMade_;
    // Whole frames, each with its length in front, in posting order.
    std::string queue_ GUARDED_BY(queueLock_);
    // Those still there.
    uint32_t count_ GUARDED_BY(queueLock_) = 0;
    bool writerWaits_ GUARDED_BY(queueLock_) = false;
    bool stopping_ GUARDED_BY(queueLock_) = false;

    std::thread writer_;
};

}  // namespace tolvex::component_host
