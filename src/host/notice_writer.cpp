#include "host/notice_writer.h"

#include <utility>

namespace tolvex::component_host {

NoticeWriter::NoticeWriter(platform::FrameChannel channel, void (*ended)())
    : channel_(std::move(channel)), ended_(ended) {
    if (!kWritesAtOnce) writer_ = std::thread([this] { run(); });
}

NoticeWriter::~NoticeWriter() {
    if (!writer_.joinable()) return;
    {
        LockGuard<Mutex> guard(queueLock_);
        stopping_ = true;
    }
    queued_.notify_one();
    writer_.join();
}

void NoticeWriter::post(std::string_view notice) {
    postAppended([notice](std::string& queue) {
        const auto length = static_cast<uint32_t>(notice.size());
        for (int i = 0; i < 4; ++i) queue.push_back(static_cast<char>(length >> (8 * i)));
        queue.append(notice);
    });
}

uint32_t NoticeWriter::flush() {
    LockGuard<Mutex> guard(writing_);
    return writeQueued();
}

uint32_t NoticeWriter::writeQueued() {
    // The two buffers trade places, each keeping its room for the next batch.
    batch_.clear();
    {
        LockGuard<Mutex> guard(queueLock_);
        batch_.swap(queue_);
        taken_ += std::exchange(count_, 0);
    }
    roomMade_.notify_all();
    if (!batch_.empty() && !channel_.sendFrames(batch_)) ended_();
    return taken_;
}

void NoticeWriter::run() {
    for (;;) {
        {
            WaitableLock guard(queueLock_);
            while (queue_.empty() && !stopping_) {
                writerWaits_ = true;
                queued_.wait(guard.forWait());
            }
            if (queue_.empty()) return;
        }
        LockGuard<Mutex> guard(writing_);
        writeQueued();
    }
}

}  // namespace tolvex::component_host
