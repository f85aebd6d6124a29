// The browser's main thread: asynchronous calls posted from anywhere run only when the test
// pumps, on the main thread, and every other browser function used off that thread is caught
// without harming the browser.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "browser/browser_test.h"
#include "fixture_plugin/fixture_plugin.h"
#include "test_support.h"

namespace tolvex::testbrowser {
namespace {

using namespace testsupport;

// What one delivered call saw; written only on the thread that runs the call.
struct Delivery {
    int poster;
    int sequence;
    // Taken inside the call itself, so a test can compare it with the thread that pumped.
    std::thread::id ranOn;
};

// The data pointer handed over with a call. The browser is given only its address, so the record
// and the vector it points to must stay in place until the call has run or been dropped.
struct Posted {
    std::vector<Delivery>* deliveries;
    int poster;
    int sequence;
};

// Appends without a lock. That is sound only because calls run on the one thread that pumps, and
// tests read the vector from that same thread.
void NP_CALLBACK deliver(void* data) {
    auto* posted = static_cast<Posted*>(data);
    posted->deliveries->push_back({posted->poster, posted->sequence, std::this_thread::get_id()});
}

class AsyncCalls : public BrowserTest {
  protected:
    // The base class is built first, so browser exists when the plug-in is loaded, and members end
    // before it does. The instance refers to something the plug-in made, so it must stay declared
    // after the plug-in.
    Plugin plugin{browser, fixtureEntryPoints()};
    Instance& instance = plugin.newInstance();
};

TEST_F(AsyncCalls, RunOnlyWhenPumped) {
    std::vector<Delivery> deliveries;
    // One record can serve both posts because deliver only reads it.
    Posted posted{&deliveries, 0, 0};
    np().pluginthreadasynccall(instance.npp(), deliver, &posted);
    np().pluginthreadasynccall(instance.npp(), deliver, &posted);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(browser.pendingCalls(), 2u);
    EXPECT_EQ(browser.runPendingCalls(), 2u);
    EXPECT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(browser.pendingCalls(), 0u);
    // A second pump finds nothing, which shows that the first one removed the calls it ran.
    EXPECT_EQ(browser.runPendingCalls(), 0u);
}

TEST_F(AsyncCalls, FromSeveralThreadsRunOnTheMainThreadInEachPostersOrder) {
    constexpr int posters = 4;
    constexpr int perPoster = 250;
    std::vector<Delivery> deliveries;
    // Filled completely before a thread starts. Growing these vectors later could move the records
    // while their addresses are already queued.
    std::vector<std::vector<Posted>> records(posters);
    for (int p = 0; p < posters; ++p) {
        for (int s = 0; s < perPoster; ++s) records[p].push_back({&deliveries, p, s});
    }
    // Holds the threads back until all of them have been started, so that their posts have a
    // chance to interleave.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const NPP npp = instance.npp();
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (Posted& posted : records[p]) np().pluginthreadasynccall(npp, deliver, &posted);
        });
    }
    go.store(true);
    // With the joins done, all 1000 posts (4 posters of 250 each) are in the queue before it is
    // inspected.
    for (std::thread& thread : threads) thread.join();

    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(browser.runPendingCalls(), static_cast<std::size_t>(posters * perPoster));
    ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(posters * perPoster));
    // Holds the sequence number expected next from each poster. Posters may interleave freely, but
    // the third delivery from poster 2, for instance, must carry sequence 2.
    std::vector<int> next(posters, 0);
    for (const Delivery& d : deliveries) {
        EXPECT_EQ(d.ranOn, std::this_thread::get_id());
        EXPECT_EQ(d.sequence, next[d.poster]++) << "poster " << d.poster;
    }
    EXPECT_TRUE(browser.violations().empty());
}

TEST_F(AsyncCalls, PostedWhilePumpingWaitForTheNextPump) {
    // Static because a member function of a local struct cannot use the test's automatic
    // variables. It is reset on the next line so that a repeated run in the same process starts
    // from 0.
    static int runs;
    runs = 0;
    struct Repost {
        NPP npp;
        static void NP_CALLBACK call(void* data) {
            ++runs;
            // Posts itself again from within the pump. A pump that went on until the queue was
            // empty would never return, so each pump may run only what was queued when it began.
            np().pluginthreadasynccall(static_cast<Repost*>(data)->npp, call, data);
        }
    } repost{instance.npp()};
    np().pluginthreadasynccall(instance.npp(), Repost::call, &repost);
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    EXPECT_EQ(runs, 2);
    // Two pumps ran two calls and the second of them posted a third. Discarding removes that one
    // without running it, so runs stays at 2.
    EXPECT_EQ(browser.discardPendingCalls(), 1u);
    EXPECT_EQ(browser.asyncEvents().back().kind, AsyncEvent::Kind::Discarded);
}

TEST(AsyncCallsOffTheMainThread, PumpingThereIsAViolationAndRunsNothing) {
    Browser browser;
    int runs = 0;
    np().pluginthreadasynccall(
        nullptr, [](void*) {}, nullptr);  // no instance: ignored
    {
        // The inner scope ends the plug-in and its instance before the browser is asked for its
        // final report.
        Plugin plugin(browser, fixtureEntryPoints());
        Instance& instance = plugin.newInstance();
        np().pluginthreadasynccall(
            instance.npp(), [](void* r) { ++*static_cast<int*>(r); }, &runs);
        // Starts at 1 so that the 0 checked below must have come from the refused pump.
        std::size_t ranThere = 1;
        std::thread([&] { ranThere = browser.runPendingCalls(); }).join();
        EXPECT_EQ(ranThere, 0u);
        EXPECT_EQ(runs, 0);
        // The refused pump left the call in the queue, so the main thread can still run it.
        EXPECT_EQ(browser.runPendingCalls(), 1u);
        EXPECT_EQ(runs, 1);
    }
    const Report report = browser.finish();
    ASSERT_EQ(report.violations.size(), 1u) << report.text();
    EXPECT_EQ(report.violations[0].slot, "runPendingCalls");
    EXPECT_NE(report.violations[0].what.find("main thread"), std::string::npos);
}

TEST(AsyncCallsWithoutAPlugin, BareInstanceHandleIsLiveUntilEnded) {
    Browser browser;
    std::vector<Delivery> deliveries;
    Posted posted{&deliveries, 0, 0};
    const NPP npp = browser.createInstanceHandle();
    np().pluginthreadasynccall(npp, deliver, &posted);
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    // Still pending when the handle ends on the next line, so it is dropped: the pump runs 0 calls
    // and the deliveries stay at 1. Dropping is recorded as an event and does not spoil the clean
    // report.
    np().pluginthreadasynccall(npp, deliver, &posted);
    browser.endInstanceHandle(npp);
    EXPECT_EQ(browser.runPendingCalls(), 0u);
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(browser.asyncEvents().back().kind, AsyncEvent::Kind::DroppedAtDestroy);
    EXPECT_TRUE(browser.finish().clean());
}

// ---- The two behaviours at NPP_Destroy ----

struct DestroyCase {
    const char* name;
    PendingCallsAtDestroy behaviour;
    std::size_t runAfterDestroy;  // of the call pending at destroy and the one posted after
    // The events expected for the destroyed instance alone, in the order they were recorded.
    std::vector<AsyncEvent::Kind> events;
};

void PrintTo(const DestroyCase& destroy, std::ostream* out) {
    *out << destroy.name;
}

class PendingAtDestroy : public ::testing::TestWithParam<DestroyCase> {};

TEST_P(PendingAtDestroy, FollowsTheChosenBehaviour) {
    Browser browser({.pendingCallsAtDestroy = GetParam().behaviour});
    {
        Plugin plugin(browser, fixtureEntryPoints());
        Instance& instance = plugin.newInstance();
        // A second instance that stays alive as a control: its one call must run under either
        // behaviour.
        Instance& other = plugin.newInstance();
        std::vector<Delivery> deliveries;
        Posted posted{&deliveries, 0, 0};
        np().pluginthreadasynccall(other.npp(), deliver, &posted);     // its instance lives on
        np().pluginthreadasynccall(instance.npp(), deliver, &posted);  // pending at destroy
        instance.destroy();
        // Posts to an instance that is already destroyed, and from another thread. The join makes
        // sure the call has been posted before the pump below.
        std::thread([&] { np().pluginthreadasynccall(instance.npp(), deliver, &posted); }).join();
        // The 1 is the surviving instance's call. Drop gives 1 + 0 = 1 and Run gives 1 + 2 = 3.
        EXPECT_EQ(browser.runPendingCalls(), 1 + GetParam().runAfterDestroy);
        EXPECT_EQ(deliveries.size(), 1 + GetParam().runAfterDestroy);
        std::vector<AsyncEvent::Kind> kinds;
        for (const AsyncEvent& event : browser.asyncEvents()) {
            // Leaves out the surviving instance's events, which would otherwise mix into the
            // expected list.
            if (event.instance == instance.npp()) kinds.push_back(event.kind);
        }
        EXPECT_EQ(kinds, GetParam().events);
    }
    const Report report = browser.finish();
    EXPECT_TRUE(report.clean()) << report.text();
}

// Under Drop the pending call is dropped at destroy and the later post is ignored, giving two
// different events. Under Run both calls run for the dead instance, giving the same event twice.
INSTANTIATE_TEST_SUITE_P(Behaviours, PendingAtDestroy,
                         ::testing::Values(DestroyCase{"Drop",
                                                       PendingCallsAtDestroy::Drop,
                                                       0,
                                                       {AsyncEvent::Kind::DroppedAtDestroy,
                                                        AsyncEvent::Kind::IgnoredForDeadInstance}},
                                           DestroyCase{"Run",
                                                       PendingCallsAtDestroy::Run,
                                                       2,
                                                       {AsyncEvent::Kind::RanForDeadInstance,
                                                        AsyncEvent::Kind::RanForDeadInstance}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Every other function off the main thread ----

struct OffThreadCase {
    // Serves both as the slot expected in the violation and as the test's name, so a slot can
    // appear only once in the list below.
    const char* slot;
    // Executed on a second thread with an object the main thread made. Cases that need no object
    // ignore it.
    std::function<void(NPObject* object)> call;
};

void PrintTo(const OffThreadCase& offThread, std::ostream* out) {
    *out << offThread.slot;
}

class OffThread : public ::testing::TestWithParam<OffThreadCase> {};

TEST_P(OffThread, IsAViolationAndLeavesTheBrowsersStateAlone) {
    Browser browser;
    NPObject* object = np().createobject(nullptr, &countedClass);
    void* block = np().memalloc(8);
    // Measured after the creation above, so it already includes that object and whatever the
    // browser holds itself.
    const std::size_t objectsBefore = browser.liveObjects();
    std::thread([&] { GetParam().call(object); }).join();

    const std::vector<Violation> violations = browser.violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].slot, GetParam().slot);
    EXPECT_NE(violations[0].what.find("main thread"), std::string::npos);
    EXPECT_EQ(browser.liveBlocks(), 1u);
    EXPECT_EQ(browser.liveObjects(), objectsBefore);
    // A retain that took effect would leave 2 here and a release 0, so a count of 1 shows that
    // neither touched the object.
    EXPECT_EQ(object->referenceCount, 1u);
    // The same block and object are now given back on the main thread. That this adds no violation
    // and leaves nothing behind shows the browser's records of them were intact.
    np().memfree(block);
    np().releaseobject(object);
    const Report report = browser.finish();
    EXPECT_EQ(report.violations.size(), 1u);
    EXPECT_TRUE(report.leakedBlocks.empty() && report.liveObjects.empty()) << report.text();
}

INSTANTIATE_TEST_SUITE_P(
    Threads, OffThread,
    ::testing::Values(
        OffThreadCase{"memalloc", [](NPObject*) { EXPECT_EQ(np().memalloc(4), nullptr); }},
        OffThreadCase{"memfree", [](NPObject*) { np().memfree(nullptr); }},
        OffThreadCase{"getstringidentifier",
                      [](NPObject*) { EXPECT_EQ(np().getstringidentifier("x"), nullptr); }},
        OffThreadCase{
            "createobject",
            [](NPObject*) { EXPECT_EQ(np().createobject(nullptr, &countedClass), nullptr); }},
        OffThreadCase{"retainobject", [](NPObject* o) { np().retainobject(o); }},
        OffThreadCase{"releaseobject", [](NPObject* o) { np().releaseobject(o); }},
        OffThreadCase{"invoke",
                      [](NPObject* o) {
                          // The identifier passed below is null as well, yet the single violation
                          // expected is about the thread, so the bad argument must add none of its
                          // own.
                          NPVariant result = voidVariant();
                          EXPECT_FALSE(np().invoke(nullptr, o, nullptr, nullptr, 0, &result));
                      }},
        OffThreadCase{"setexception", [](NPObject* o) { np().setexception(o, "from a thread"); }},
        OffThreadCase{"getvalue",
                      [](NPObject*) {
                          // Only the error code is checked. It has to differ from NPERR_NO_ERROR,
                          // because the window must not be handed out on this thread.
                          NPObject* window = nullptr;
                          EXPECT_NE(np().getvalue(nullptr, NPNVWindowNPObject, &window),
                                    NPERR_NO_ERROR);
                      }}),
    [](const auto& testCase) { return std::string(testCase.param.slot); });

}  // namespace
}  // namespace tolvex::testbrowser
