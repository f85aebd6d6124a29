// Throughput of "externalEvent" from posting threads to the page, through the plug-in's
// channel, against a plain mutex-and-vector queue of the same records doing the same work;
// and the memory one pending event holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_browser.h"
#include "library/entry_points.h"
#include "platform/platform.h"
#include "plugin/holders.h"
#include "script/browser.h"
#include "script/script_values.h"
#include "script/strings.h"
#include "site/callback_channel.h"

namespace {

using tolvex::bench::BenchBrowser;

constexpr int kEventsPerIteration = 20000;
constexpr char16_t kSource[] = u"scanner";
constexpr char16_t kMessage[] = u"barcode";
constexpr char16_t kData[] = u"4006381333931";

// One plug-in instance with a page callback object, as a site has it.
struct Page {
    BenchBrowser browser;
    NPP_t npp{};
    NPObject callback{nullptr, 1};
    std::unique_ptr<tolvex::CNPObject> holder;

    Page() {
        NP_Initialize(browser.table());
        tolvex::NPP_New(nullptr, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr);
        holder = std::make_unique<tolvex::CNPObject>(&npp, &callback);
    }
    ~Page() {
        holder.reset();
        tolvex::NPP_Destroy(&npp, nullptr);
    }
};

// Runs `post` on `threads` threads, kEventsPerIteration events in all, while this thread
// delivers through `deliverAll` until every event arrived.
template <class Post, class Deliver>
void postAndDeliver(int threads, Post post, Deliver deliverAll) {
    std::vector<std::thread> posters;
    const int perThread = kEventsPerIteration / threads;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) post();
        });
    }
    // The main thread pumps as a browser's message loop does: it gives way when nothing came.
    std::size_t delivered = 0;
    while (delivered < static_cast<std::size_t>(perThread * threads)) {
        const std::size_t ran = deliverAll();
        if (ran == 0) std::this_thread::yield();
        delivered += ran;
    }
    for (auto& poster : posters) poster.join();
}

void BM_ExternalEvent_Channel(benchmark::State& state) {
    Page page;
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        postAndDeliver(
            threads,
            [&] { tolvex::page_request::externalEvent(*page.holder, kSource, kMessage, kData); },
            [&] {
                // One asynchronous call of the browser delivers a batch: count the page calls.
                const uint64_t before = page.browser.invokes.load();
                page.browser.runPendingCalls();
                return static_cast<std::size_t>(page.browser.invokes.load() - before);
            });
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
    state.counters["events_per_ticket"] =
        static_cast<double>(page.browser.invokes.load()) / page.browser.asyncCalls.load();
}

// The baseline: a plain mutex-and-vector queue of the same records (the function's
// arguments in UTF-8, converted by the posting thread, and a copy of the holder's anchor),
// drained whole by the main thread, which makes the same page call with the same arguments.
struct PlainRecord {
    NPP instance;
    std::shared_ptr<const tolvex::ObjectAnchor> target;
    uint8_t count;
    std::array<uint32_t, 3> lengths;
    std::string text;
};

class PlainQueue {
  public:
    void post(const tolvex::CNPObject& holder, std::initializer_list<const char16_t*> args) {
        PlainRecord record{holder.instance(), nullptr, 0, {}, {}};
        std::array<std::u16string_view, 3> views;
        std::size_t bytes = 0;
        for (const char16_t* arg : args) {
            views[record.count] = std::u16string_view(arg);
            const int length = tolvex::platform::utf16ToUtf8(
                arg, static_cast<int>(views[record.count].size()), nullptr, 0);
            record.lengths[record.count++] = static_cast<uint32_t>(length);
            bytes += static_cast<std::size_t>(length);
        }
        record.text.resize(bytes);
        char* out = record.text.data();
        for (uint8_t i = 0; i < record.count; ++i) {
            tolvex::platform::utf16ToUtf8(views[i].data(), static_cast<int>(views[i].size()), out,
                                          static_cast<int>(record.lengths[i]));
            out += record.lengths[i];
        }
        std::lock_guard<std::mutex> guard(lock_);
        record.target = holder.anchor();
        records_.push_back(std::move(record));
        count_.store(records_.size(), std::memory_order_release);
    }

    // Like the browser's loop, it sees an empty queue without taking the lock.
    std::size_t deliverAll() {
        if (count_.load(std::memory_order_acquire) == 0) return 0;
        std::vector<PlainRecord> batch;
        {
            std::lock_guard<std::mutex> guard(lock_);
            batch.swap(records_);
            count_.store(0, std::memory_order_release);
        }
        static const NPIdentifier function = tolvex::browser().getstringidentifier("externalEvent");
        for (const PlainRecord& record : batch) {
            std::array<NPVariant, 3> args;
            const char* text = record.text.data();
            for (uint8_t i = 0; i < record.count; ++i) {
                args[i].type = NPVariantType_String;
                args[i].value.stringValue = {text, record.lengths[i]};
                text += record.lengths[i];
            }
            tolvex::ScriptValue answer;
            tolvex::browser().invoke(record.instance, record.target->object(), function,
                                     args.data(), record.count, &answer.get());
        }
        return batch.size();
    }

  private:
    std::mutex lock_;
    std::vector<PlainRecord> records_;
    std::atomic<std::size_t> count_{0};
};

void BM_ExternalEvent_PlainQueue(benchmark::State& state) {
    Page page;
    PlainQueue queue;
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        postAndDeliver(
            threads,
            [&] {
                queue.post(*page.holder, {kSource, kMessage, kData});
            },
            [&] { return queue.deliverAll(); });
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
}

// The two side by side: rounds of the channel and of the baseline alternate, so that what
// else the machine does at the time weighs on both alike. The ratio is the channel's events
// per second over the baseline's: the median over the pairs of rounds.
void BM_ExternalEvent_Ratio(benchmark::State& state) {
    Page page;
    PlainQueue queue;
    const int threads = static_cast<int>(state.range(0));
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto&& round) {
        const Clock::time_point start = Clock::now();
        round();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto channelRound = [&] {
        postAndDeliver(
            threads,
            [&] { tolvex::page_request::externalEvent(*page.holder, kSource, kMessage, kData); },
            [&] {
                const uint64_t before = page.browser.invokes.load();
                page.browser.runPendingCalls();
                return static_cast<std::size_t>(page.browser.invokes.load() - before);
            });
    };
    const auto plainRound = [&] {
        postAndDeliver(
            threads,
            [&] {
                queue.post(*page.holder, {kSource, kMessage, kData});
            },
            [&] { return queue.deliverAll(); });
    };
    // Unmeasured rounds first: the threads' heaps and the process's pages are in place before
    // either is timed.
    for (int i = 0; i < 2; ++i) {
        channelRound();
        plainRound();
    }
    std::vector<double> ratios;
    double channelSeconds = 0;
    double plainSeconds = 0;
    bool channelFirst = true;
    for (auto _ : state) {
        // Each goes first in every other pair, so neither always meets what the other left.
        double channel = 0;
        double plain = 0;
        if (channelFirst) {
            channel = timed(channelRound);
            plain = timed(plainRound);
        } else {
            plain = timed(plainRound);
            channel = timed(channelRound);
        }
        channelFirst = !channelFirst;
        channelSeconds += channel;
        plainSeconds += plain;
        ratios.push_back(plain / channel);
        state.SetIterationTime(channel + plain);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    state.counters["ratio"] = median;
    state.counters["channel_events_per_second"] =
        static_cast<double>(kEventsPerIteration) * static_cast<double>(n) / channelSeconds;
    state.counters["plain_events_per_second"] =
        static_cast<double>(kEventsPerIteration) * static_cast<double>(n) / plainSeconds;
}

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

// Bytes held per pending event with 100000 events pending (the browser holds one queued call
// for all of them), the event's text included; text_bytes_per_event is that text alone, in
// UTF-8. One round: in a second one the allocator hands out again the blocks the first gave
// back, and its books then undercount what the pending events hold (55 to 66 bytes an event
// were read where each holds a block of 96).
void BM_PendingEventMemory(benchmark::State& state) {
    constexpr int kDepth = 100000;
    Page page;
    double bytesPerEvent = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        for (int i = 0; i < kDepth; ++i) {
            tolvex::page_request::externalEvent(*page.holder, kSource, kMessage, kData);
        }
        bytesPerEvent = static_cast<double>(heapInUse() - before) / kDepth;
        if (tolvex::pendingAsyncCalls.load() != kDepth) {
            state.SkipWithError("not every event was kept");
            break;
        }
        state.PauseTiming();
        while (page.browser.runPendingCalls() > 0) {
        }
        state.ResumeTiming();
    }
    state.counters["bytes_per_pending_event"] = bytesPerEvent;
    state.counters["text_bytes_per_event"] = static_cast<double>(
        std::char_traits<char16_t>::length(kSource) + std::char_traits<char16_t>::length(kMessage) +
        std::char_traits<char16_t>::length(kData));
}

}  // namespace

BENCHMARK(BM_ExternalEvent_Channel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExternalEvent_PlainQueue)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExternalEvent_Ratio)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(41)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PendingEventMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
