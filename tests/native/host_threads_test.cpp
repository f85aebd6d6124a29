// A component's own threads calling its host: posting events while the browser delivers them
// on its main thread, while the instance ends, and after the adapter itself has ended. The
// thread here plays the component's: it calls the very host pointers the component received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "native_fixture.h"

namespace tolvex::native_tests {
namespace {

using testbrowser::InstanceTeardown;

// Fixture whose component does nothing by itself: Idle has no steps, so the posts come from the
// thread a test starts. Only the page functions of the two posted services are defined.
class HostThreadsTest : public NativeSiteTest {
  protected:
    void SetUp() override {
        NativeSiteTest::SetUp();
        component.configure("class Poster\n  method Idle 0");
        callback.defineFunction("externalEvent");
        callback.defineFunction("setStatusLine");
    }

    // Runs the browser's pending calls until `finished` holds and nothing is pending.
    void deliverUntil(const std::atomic<bool>& finished) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // finished is read before the queue, and that order matters: once it is true no further
        // post can come, so an empty queue is final. Read the other way round, a last event could
        // slip in between the two checks and stay undelivered.
        while (!(finished.load() && browser.pendingCalls() == 0)) {
            browser.runPendingCalls();
            std::this_thread::yield();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        }
    }
};

// Two threads work on the queue at once, one adding and one emptying it. No event may be lost,
// doubled or overtaken by a later one.
TEST_F(HostThreadsTest, AComponentThreadPostsWhileTheMainThreadDelivers) {
    ObjectRef site = makeSite(u"Poster");
    const HostPointers host = hostPointersOf(component.log());
    ASSERT_NE(host.base, nullptr);
    constexpr int kEvents = 2000;
    std::atomic<bool> finished{false};
    std::atomic<int> accepted{0};
    std::thread poster([&] {
        for (int i = 0; i < kEvents; ++i) {
            // The text lives for one turn of the loop, while delivery may come much later, so the
            // event must not depend on the caller's buffer. Letters run from a to z and start
            // again, event 26 being "#a" like event 0; neighbours always differ, so a swap shows.
            const std::u16string data =
                u"#" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
            if (host.table().ExternalEvent(host.base, u"thread", u"tick", data.c_str())) ++accepted;
        }
        // Set after the last post, as deliverUntil relies on it.
        finished = true;
    });
    deliverUntil(finished);
    poster.join();
    EXPECT_EQ(accepted.load(), kEvents);
    const std::vector<PageCall> events = callback.callsTo("externalEvent");
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
        const std::string expected = std::string("#") + static_cast<char>('a' + i % 26);
        // The event's data is the third argument, hence index 2.
        ASSERT_EQ(events[static_cast<std::size_t>(i)].args.at(2), Value(expected))
            << "delivered in posting order, event " << i;
    }
}

// Ends the instance in the middle of a stream of posts, once in each way of teardown. Posts before
// the end may be accepted, later ones must be refused, and none may reach the page afterwards.
TEST_F(HostThreadsTest, TheInstanceEndsWhileAComponentThreadPosts) {
    for (const InstanceTeardown teardown :
         {InstanceTeardown::PageReleases, InstanceTeardown::ForceDeallocate}) {
        SCOPED_TRACE(teardown == InstanceTeardown::PageReleases ? "page releases" : "by force");
        component.configure("class Poster\n  method Idle 0");
        browser.setInstanceTeardown(teardown);
        ObjectRef site = makeSite(u"Poster");
        const HostPointers host = hostPointersOf(component.log());
        ASSERT_NE(host.base, nullptr);
        browser.clearPageCalls();
        std::atomic<bool> stop{false};
        std::atomic<int> accepted{0};
        std::atomic<int> refused{0};
        std::thread poster([&] {
            for (int i = 0; !stop.load(); ++i) {
                // Even turns post an event, odd ones a status line, so both posted services meet
                // the ending instance.
                const bool ok = i % 2 ? host.table().SetStatusLine(host.base, u"busy")
                                      : host.table().ExternalEvent(host.base, u"a", u"b", u"c");
                ++(ok ? accepted : refused);
            }
        });
        // Some are delivered while the instance lives...
        while (callback.calls().size() < 50) {
            browser.runPendingCalls();
            std::this_thread::yield();
        }
        // The test's own reference goes first, so it does not keep the site while the instance is
        // torn down.
        site.reset();
        instance->destroy();
        // ...and from the instance's end on every post is refused.
        const int acceptedAtEnd = accepted.load();
        while (refused.load() < 100) std::this_thread::yield();
        stop = true;
        poster.join();
        // The poster counts after its call returns. A post accepted just before the end may be
        // counted just after acceptedAtEnd was read, turning 70 into 71, but with a single poster
        // there can be only one such.
        EXPECT_LE(accepted.load(), acceptedAtEnd + 1) << "at most the post under way went in";
        EXPECT_EQ(browser.runPendingCalls(), 0u) << "nothing is left for the ended instance";
        // Not equal, because posts accepted but still waiting when the instance ended are dropped.
        EXPECT_LE(callback.calls().size(), static_cast<std::size_t>(accepted.load()));
        newInstance();
    }
}

TEST_F(HostThreadsTest, AComponentThreadCallsItsHostAfterTheAdapterEnded) {
    for (const InstanceTeardown teardown :
         {InstanceTeardown::PageReleases, InstanceTeardown::ForceDeallocate}) {
        SCOPED_TRACE(teardown == InstanceTeardown::PageReleases ? "page releases" : "by force");
        component.configure("class Poster\n  method Idle 0");
        browser.setInstanceTeardown(teardown);
        ObjectRef site = makeSite(u"Poster");
        // Kept only to ask the browser whether the object still lives; it is not used as an object
        // after the reset.
        NPObject* siteObject = site.get();
        const HostPointers host = hostPointersOf(component.log());
        ASSERT_NE(host.memory, nullptr);
        site.reset();
        instance->destroy();
        ASSERT_FALSE(browser.isAlive(siteObject)) << "the site and its adapter have ended";
        EXPECT_EQ(component.liveObjects(), 1) << "the component, never ended, lives on";

        // The host's memory must outlast its adapter as long as the component lives. Events are
        // refused, but interfaces and memory are still given out.
        std::thread late([&] {
            const IAddInDefBaseTable& t = host.table();
            EXPECT_FALSE(t.ExternalEvent(host.base, u"late", u"event", u"data"));
            EXPECT_FALSE(t.SetStatusLine(host.base, u"late"));
            t.ResetStatusLine(host.base);
            EXPECT_EQ(t.GetEventBufferDepth(host.base), 0);
            IAddInDefBaseEx* extended = host.extended();
            EXPECT_NE(extended->table->QueryHostInterface(extended, 0), nullptr);
            void* block = nullptr;
            EXPECT_TRUE(host.memory->table->Allocate(host.memory, &block, 32));
            host.memory->table->Free(host.memory, &block);
        });
        // The thread uses the locals of this round by reference, so it has to end before they do.
        late.join();
        EXPECT_EQ(browser.pendingCalls(), 0u);
        newInstance();
    }
}

}  // namespace
}  // namespace tolvex::native_tests
