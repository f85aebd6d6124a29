// Long runs: component threads posting events at the event buffer depth while the main thread
// delivers, and page after page loaded and left with events pending. Short by default; with
// TOLVEX_LONG_RUN=1 in the environment (scripts/longrun) at full length: 8 threads of
// 1,000,000 events each, 1,000 page loads. Each prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "native/native_fixture.h"
#include "script/strings.h"

namespace tolvex {
namespace {

using native_tests::HostPointers;
using native_tests::hostPointersOf;
using native_tests::NativeSiteTest;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Reply;
using testbrowser::Value;

bool longRun() {
    const char* setting = std::getenv("TOLVEX_LONG_RUN");
    return setting && std::string(setting) == "1";
}

// ---- Events at the depth limit ----

class EventStorm : public NativeSiteTest {};

// Eight threads, each playing a component's own thread, post their numbered events as fast as
// they can through the host pointers their component received, with the event buffer depth
// small enough that they are at its limit nearly all the time, and take blocks of the shared
// heap now and then; the main thread delivers meanwhile. Every event reaches the page at most once
// and in its thread's order; the rest were dropped at the limit; never are more calls pending than
// the depth allows.
TEST_F(EventStorm, EightComponentThreadsPostAtTheDepthLimitWhileTheMainThreadDelivers) {
    constexpr int kThreads = 8;
    const int64_t events = longRun() ? 1000000 : 5000;
    constexpr int32_t kDepth = 1000;
    component.configure("class Poster\n  method Idle 0");
    ObjectRef site = makeSite(u"Poster");
    const HostPointers host = hostPointersOf(component.log());
    ASSERT_NE(host.base, nullptr);
    ASSERT_NE(host.memory, nullptr);

    std::vector<int64_t> last(kThreads, -1);
    std::vector<int64_t> delivered(kThreads, 0);
    int64_t outOfOrder = 0;
    callback.defineFunction("externalEvent", [&](const std::vector<Value>& args) {
        const int thread = std::stoi(args.at(0).string());
        const int64_t number = std::stoll(args.at(2).string());
        if (number <= last[thread]) ++outOfOrder;
        last[thread] = number;
        ++delivered[thread];
        return Value();
    });
    eventBufferDepth.store(kDepth);

    std::atomic<int> running{kThreads};
    std::atomic<int64_t> refused{0};
    std::vector<std::thread> posters;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            const std::u16string source = utf8ToWide(std::to_string(t));
            for (int64_t i = 0; i < events; ++i) {
                const std::u16string number = utf8ToWide(std::to_string(i));
                if (!host.table().ExternalEvent(host.base, source.c_str(), u"tick",
                                                number.c_str())) {
                    ++refused;
                }
                // The memory manager too serves every thread at once.
                if (i % 16 == 0) {
                    void* block = nullptr;
                    if (!host.memory->table->Allocate(host.memory, &block, 32)) ++refused;
                    host.memory->table->Free(host.memory, &block);
                }
            }
            --running;
        });
    }
    int32_t mostPending = 0;
    while (running.load() > 0 || browser.pendingCalls() > 0) {
        mostPending = std::max(mostPending, pendingAsyncCalls.load());
        browser.runPendingCalls();
        // The test browser keeps a record of every page call; the figures are kept here.
        browser.clearPageCalls();
        if (browser.pendingCalls() == 0) std::this_thread::yield();
    }
    for (std::thread& poster : posters) poster.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int64_t total = 0;
    for (int t = 0; t < kThreads; ++t) total += delivered[t];
    const int64_t posted = kThreads * events;
    std::printf(
        "event storm: %d threads x %lld events at depth %d: %lld delivered, %lld dropped at the "
        "limit, %lld out of order, at most %d pending, %.1f s\n",
        kThreads, static_cast<long long>(events), kDepth, static_cast<long long>(total),
        static_cast<long long>(posted - total), static_cast<long long>(outOfOrder), mostPending,
        seconds);
    EXPECT_EQ(refused.load(), 0) << "a post at the limit is dropped, and still answers true";
    EXPECT_EQ(outOfOrder, 0) << "each thread's events arrive once and in its order";
    EXPECT_LE(total, posted);
    EXPECT_GT(total, 0);
    EXPECT_LE(mostPending, kDepth);
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
    // A thread may find the buffer full for every one of its posts (the scheduler decides),
    // so no share is owed to any single thread; none can have more than it posted.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_LE(delivered[t], events) << "thread " << t;
        EXPECT_LT(last[t], events);
    }
}

// ---- Page loads ----

class PageLoads : public testing::CoreTest {};

// Page after page on a new instance each: the service, the sample library's three classes,
// a call on each site, a burst of events from the Clock's own thread left pending, "done" on
// each site, the instance destroyed with the events still pending. From the 100th load on,
// the test browser's books and the host heap stay where they were, and nothing called the
// browser wrongly. (The test browser keeps every block and object record for its checks, so
// the process's own memory is measured in page_memory_test.cpp, with a browser that does not.)
TEST_F(PageLoads, TheBooksStayBalancedFromTheHundredthOn) {
    const int loads = longRun() ? 1000 : 150;
    constexpr int kSettled = 100;
    std::size_t blocks = 0;
    std::size_t objects = 0;
    int64_t heap = 0;
    for (int load = 1; load <= loads; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        {
            PageRef callback = browser.createPageObject("callback");
            for (const char* name : {"registerClassName", "addError", "externalEvent",
                                     "setStatusLine", "messageBox", "writeValue"}) {
                callback.defineFunction(name);
            }
            callback.defineFunction("getUserAgent", [](const auto&) { return Value("UA/1"); });
            callback.defineFunction("getVersion", [](const auto&) { return Value("39"); });
            const ObjectRef service = instance->scriptableObject();
            ASSERT_TRUE(service);
            ASSERT_TRUE(service.invoke("init", {callback}).ok);
            const Reply loaded = service.invoke("loadAddIn", {Value("sample"), Value("")});
            ASSERT_TRUE(loaded.ok) << loaded.exception.value_or("");
            const PageRef output = browser.createArray({}, "output");
            std::vector<ObjectRef> sites;
            for (const char* name : {"sample.Calculator", "sample.Clock", "sample.Desk"}) {
                Reply created = service.invoke("createInstance", {Value(name)});
                ASSERT_TRUE(created.ok) << name << ": " << created.exception.value_or("");
                sites.push_back(created.object);
            }
            const PageRef terms = browser.createArray({Value(int32_t{40}), Value(int32_t{2})});
            EXPECT_EQ(sites[0].invoke("callExt", {Value("Add"), terms, output}).value, Value(42.0));
            EXPECT_TRUE(sites[1].invoke("callExt", {Value("Burst"), Value(int32_t{5}), output}).ok);
            EXPECT_TRUE(sites[2].invoke("callExt", {Value("Visit"), Value(), output}).ok);
            EXPECT_GT(browser.pendingCalls(), 0u) << "events are pending at the end";
            for (const ObjectRef& site : sites) EXPECT_TRUE(site.invoke("done").ok);
        }
        instance->destroy();
        newInstance();
        browser.runPendingCalls();
        browser.clearPageCalls();
        ASSERT_EQ(browser.violations().size(), 0u);
        if (load == kSettled) {
            blocks = browser.liveBlocks();
            objects = browser.liveObjects();
            heap = hostHeapBlocksInUse();
        }
        if (load > kSettled) {
            ASSERT_EQ(browser.liveBlocks(), blocks) << "browser memory left behind";
            ASSERT_EQ(browser.liveObjects(), objects) << "objects left alive";
            ASSERT_EQ(hostHeapBlocksInUse(), heap) << "host heap blocks left behind";
        }
    }
    std::printf(
        "page loads: %d, the books and the host heap balanced after each from the %dth on\n", loads,
        kSettled);
}

}  // namespace
}  // namespace tolvex
