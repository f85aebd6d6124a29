// Throughput of "externalEvent" from posting threads to the page, through the plug-in's
// channel, against a plain mutex-and-vector queue of the same records doing the same work;
// and the memory one pending event holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_browser.h"
#include "library/entry_points.h"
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
}

// The baseline: the same record, a mutex and a vector, drained by the main thread, which
// builds the same script strings and makes the same page call.
struct PlainRecord {
    NPP instance;
    std::shared_ptr<const tolvex::ObjectAnchor> target;
    uint8_t count;
    std::array<uint32_t, 3> lengths;
    std::u16string text;
};

class PlainQueue {
  public:
    void post(const tolvex::CNPObject& holder, std::initializer_list<const char16_t*> args) {
        PlainRecord record{holder.instance(), nullptr, 0, {}, {}};
        for (const char16_t* arg : args) {
            const std::u16string_view view(arg);
            record.lengths[record.count++] = static_cast<uint32_t>(view.size());
            record.text.append(view);
        }
        std::lock_guard<std::mutex> guard(lock_);
        record.target = holder.anchor();
        records_.push_back(std::move(record));
    }

    std::size_t deliverAll() {
        std::vector<PlainRecord> batch;
        {
            std::lock_guard<std::mutex> guard(lock_);
            batch.swap(records_);
        }
        static const NPIdentifier function = tolvex::browser().getstringidentifier("externalEvent");
        for (const PlainRecord& record : batch) {
            std::array<NPVariant, 3> args;
            std::size_t offset = 0;
            for (uint8_t i = 0; i < record.count; ++i) {
                args[i] = tolvex::voidValue();
                tolvex::wideToUtf8Value(record.text.data() + offset,
                                        static_cast<int32_t>(record.lengths[i]), args[i]);
                offset += record.lengths[i];
            }
            tolvex::ScriptValue answer;
            tolvex::browser().invoke(record.instance, record.target->object(), function,
                                     args.data(), record.count, &answer.get());
            for (uint8_t i = 0; i < record.count; ++i) tolvex::releaseValue(args[i]);
        }
        return batch.size();
    }

  private:
    std::mutex lock_;
    std::vector<PlainRecord> records_;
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

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

// Bytes held per pending event with 100000 events pending (the browser holds one queued call
// for all of them). Each delivery makes a bounded number of calls: the browser is pumped until
// everything arrived, so the next iteration starts with nothing pending.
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
        state.PauseTiming();
        while (page.browser.runPendingCalls() > 0) {
        }
        state.ResumeTiming();
    }
    state.counters["bytes_per_pending_event"] = bytesPerEvent;
}

}  // namespace

BENCHMARK(BM_ExternalEvent_Channel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExternalEvent_PlainQueue)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PendingEventMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
