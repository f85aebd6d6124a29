// The channel from components to the page: synchronous requests and the ownership of their
// answers, asynchronous requests bounded by the event buffer depth, delivered on the main
// thread only, withdrawn when the browser destroys their instance.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "site/callback_channel.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::AsyncEvent;
using testbrowser::PageRef;
using testbrowser::PendingCallsAtDestroy;
using testbrowser::Value;

class CallbackChannelTest : public testing::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        callback = browser.createPageObject("callback");
        for (const char* name :
             {"addError", "writeValue", "registerProfileAs", "externalEvent", "setStatusLine",
              "resetStatusLine", "messageBox", "registerClassName"}) {
            callback.defineFunction(name);
        }
        eventBufferDepth = kInitialEventBufferDepth;
    }
    void TearDown() override {
        eventBufferDepth = kInitialEventBufferDepth;
        CoreTest::TearDown();
    }

    PageRef callback;
};

TEST_F(CallbackChannelTest, AddErrorCarriesTheUnsignedCodeAndEveryArgumentInOrder) {
    CNPObject holder(npp, callback.get());
    page_request::addError(holder, 65535, u"source", nullptr, -2);
    const auto calls = callback.callsTo("addError");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<Value>{Value(int32_t{65535}), Value("source"), Value(""),
                                                 Value(int32_t{-2})}));
    EXPECT_EQ(browser.liveBlocks(), 0u) << "the argument strings were given back";
}

TEST_F(CallbackChannelTest, TheAnswerBelongsToTheHolderUntilItsNextRequest) {
    int reads = 0;
    callback.defineFunction("readValue", [&reads](const auto&) {
        return Value(std::string("stored ") + std::to_string(++reads));
    });
    CNPObject holder(npp, callback.get());
    NPVariant kept = voidValue();
    copyValue(kept, page_request::readValue(holder, u"first"));  // a caller that keeps it copies
    EXPECT_EQ(browser.liveBlocks(), 2u);
    const NPVariant& second = page_request::readValue(holder, u"second");
    EXPECT_EQ(Value::fromVariant(second), Value("stored 2"));
    EXPECT_EQ(browser.liveBlocks(), 2u) << "the first answer was released once, the copy stays";
    EXPECT_EQ(Value::fromVariant(kept), Value("stored 1"));
    releaseValue(kept);
    EXPECT_EQ(callback.callsTo("readValue")[1].args, (std::vector<Value>{Value("second")}));
}

TEST_F(CallbackChannelTest, AMissingPageFunctionAnswersVoidOrFailsTheTextRequests) {
    CNPObject holder(npp, callback.get());
    EXPECT_EQ(page_request::readValue(holder, u"name").type, NPVariantType_Void);
    EXPECT_EQ(page_request::queryBox(holder, u"sure?").type, NPVariantType_Void);
    std::u16string text = u"unchanged";
    try {
        page_request::getUserAgent(holder, text);
        ADD_FAILURE() << "no exception";
    } catch (const conversion_error& e) {
        EXPECT_STREQ(e.what(), "Invalid arguments");
    }
    EXPECT_EQ(text, u"unchanged");
    callback.defineFunction("getVersion", [](const auto&) { return Value("39.0"); });
    page_request::getVersion(holder, text);
    EXPECT_EQ(text, u"39.0");
}

TEST_F(CallbackChannelTest, SynchronousRequestsFromAnotherThreadAreRefusedUntouched) {
    callback.defineFunction("readValue", [](const auto&) { return Value("stored"); });
    CNPObject holder(npp, callback.get());
    bool refused = false;
    std::thread component([&] {
        try {
            page_request::readValue(holder, u"name");
        } catch (const lib_exception&) {
            refused = true;
        }
    });
    component.join();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(callback.calls().empty());
    EXPECT_EQ(browser.liveBlocks(), 0u);
}

TEST_F(CallbackChannelTest, WriteValueLeavesTheValueWithTheCaller) {
    CNPObject holder(npp, callback.get());
    NPVariant value = makeStringValue(u"42");
    page_request::writeValue(holder, u"setting", value);
    EXPECT_EQ(Value::fromVariant(value), Value("42"));
    releaseValue(value);
    EXPECT_EQ(callback.callsTo("writeValue")[0].args,
              (std::vector<Value>{Value("setting"), Value("42")}));
}

TEST_F(CallbackChannelTest, AsynchronousRequestsArriveOnlyWhenTheBrowserRunsThem) {
    CNPObject holder(npp, callback.get());
    page_request::externalEvent(holder, u"source", u"message", nullptr);
    page_request::setStatusLine(holder, u"busy");
    page_request::resetStatusLine(holder);
    EXPECT_TRUE(callback.calls().empty());
    EXPECT_EQ(pendingAsyncCalls.load(), 3);
    EXPECT_EQ(browser.pendingCalls(), 1u) << "one asynchronous call of the browser for the batch";
    browser.runPendingCalls();
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
    const auto calls = callback.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "externalEvent");
    EXPECT_EQ(calls[0].args, (std::vector<Value>{Value("source"), Value("message"), Value("")}));
    EXPECT_EQ(calls[1].name, "setStatusLine");
    EXPECT_EQ(calls[1].args, (std::vector<Value>{Value("busy")}));
    EXPECT_EQ(calls[2].name, "resetStatusLine");
    EXPECT_TRUE(calls[2].args.empty());
}

TEST_F(CallbackChannelTest, DepthZeroDropsEveryRequestSilently) {
    CNPObject holder(npp, callback.get());
    eventBufferDepth = 0;
    page_request::externalEvent(holder, u"a", u"b", u"c");
    page_request::setStatusLine(holder, u"x");
    EXPECT_EQ(browser.pendingCalls(), 0u);
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
    browser.runPendingCalls();
    EXPECT_TRUE(callback.calls().empty());
    eventBufferDepth = -5;
    page_request::resetStatusLine(holder);
    EXPECT_EQ(browser.pendingCalls(), 0u);
}

TEST_F(CallbackChannelTest, AtTheDepthTheNextRequestIsDroppedUntilDeliveryMakesRoom) {
    CNPObject holder(npp, callback.get());
    eventBufferDepth = 2;
    page_request::setStatusLine(holder, u"one");
    page_request::setStatusLine(holder, u"two");
    page_request::setStatusLine(holder, u"three");
    browser.runPendingCalls();
    EXPECT_EQ(callback.callsTo("setStatusLine").size(), 2u);
    page_request::setStatusLine(holder, u"four");
    browser.runPendingCalls();
    std::vector<Value> texts;
    for (const auto& call : callback.callsTo("setStatusLine")) texts.push_back(call.args.at(0));
    EXPECT_EQ(texts, (std::vector<Value>{Value("one"), Value("two"), Value("four")}));
}

TEST_F(CallbackChannelTest, AnEventOutlivesTheHolderThatPostedIt) {
    NPObject* page = callback.get();
    {
        CNPObject holder(npp, page);
        page_request::externalEvent(holder, u"s", u"m", u"d");
    }
    callback.reset();  // the page lets go too: only the pending event keeps the object
    ASSERT_TRUE(browser.isAlive(page));
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    EXPECT_FALSE(browser.isAlive(page)) << "the event's reference ended with its delivery";
    EXPECT_EQ(browser.pageCalls().back().name, "externalEvent");
}

TEST_F(CallbackChannelTest, CallsCausedByADeliveryWaitForTheNextOne) {
    CNPObject holder(npp, callback.get());
    int statusLines = 0;
    callback.defineFunction("setStatusLine", [&](const auto&) {
        if (++statusLines == 1) page_request::setStatusLine(holder, u"caused");
        return Value();
    });
    page_request::setStatusLine(holder, u"first");
    page_request::setStatusLine(holder, u"second");
    browser.runPendingCalls();
    EXPECT_EQ(statusLines, 2) << "the call posted during the delivery is not in it";
    EXPECT_EQ(pendingAsyncCalls.load(), 1);
    browser.runPendingCalls();
    EXPECT_EQ(statusLines, 3);
    EXPECT_EQ(callback.callsTo("setStatusLine").back().args, (std::vector<Value>{Value("caused")}));
}

TEST_F(CallbackChannelTest, AnInstanceDestroyedDuringADeliveryGetsNoFurtherCall) {
    CNPObject holder(npp, callback.get());
    callback.defineFunction("setStatusLine", [this](const auto&) {
        instance->destroy();  // the page goes away from within its own function
        return Value();
    });
    for (int i = 0; i < 3; ++i) page_request::setStatusLine(holder, u"status");
    browser.runPendingCalls();
    EXPECT_EQ(callback.callsTo("setStatusLine").size(), 1u);
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
}

class WithdrawalTest : public CallbackChannelTest,
                       public ::testing::WithParamInterface<PendingCallsAtDestroy> {};

TEST_P(WithdrawalTest, DestroyWithdrawsPendingCallsAndLaterPostsAreDropped) {
    browser.setPendingCallsAtDestroy(GetParam());
    const uint32_t before = callback.references();
    auto holder = std::make_unique<CNPObject>(npp, callback.get());
    for (int i = 0; i < 3; ++i) page_request::setStatusLine(*holder, u"pending");
    EXPECT_EQ(pendingAsyncCalls.load(), 3);
    instance->destroy();
    EXPECT_EQ(pendingAsyncCalls.load(), 0) << "withdrawn calls no longer count";
    holder.reset();
    EXPECT_EQ(callback.references(), before) << "their references came back";

    // A component thread still running after the instance ended: nothing reaches the browser.
    CNPObject late(npp, callback.get());
    const std::size_t queued = browser.pendingCalls();
    page_request::externalEvent(late, u"late", u"", u"");
    EXPECT_EQ(browser.pendingCalls(), queued);
    EXPECT_EQ(pendingAsyncCalls.load(), 0);

    browser.runPendingCalls();  // a browser of the second kind runs the withdrawn tickets
    EXPECT_TRUE(callback.calls().empty());
    for (const AsyncEvent& event : browser.asyncEvents()) {
        EXPECT_NE(event.kind, AsyncEvent::Kind::IgnoredForDeadInstance);
    }
}

INSTANTIATE_TEST_SUITE_P(BothBrowserKinds, WithdrawalTest,
                         ::testing::Values(PendingCallsAtDestroy::Drop,
                                           PendingCallsAtDestroy::Run));

TEST_F(CallbackChannelTest, DroppedCallsNeverEatIntoTheDepthOfTheNextPage) {
    eventBufferDepth = 2;
    {
        CNPObject holder(npp, callback.get());
        page_request::setStatusLine(holder, u"a");
        page_request::setStatusLine(holder, u"b");
    }
    instance->destroy();
    // The next page: a new instance gets the whole depth.
    newInstance();
    CNPObject holder(npp, callback.get());
    page_request::setStatusLine(holder, u"c");
    page_request::setStatusLine(holder, u"d");
    browser.runPendingCalls();
    EXPECT_EQ(callback.callsTo("setStatusLine").size(), 2u);
}

// Component threads that each post numbered "externalEvent" requests while the main thread
// delivers; what reached the page, by thread, in arrival order.
class PostingThreadsTest : public CallbackChannelTest {
  protected:
    using Received = std::map<int, std::vector<int>>;

    Received postFromThreads(int threads, int eventsPerThread) {
        Received received;
        callback.defineFunction("externalEvent", [&received](const std::vector<Value>& args) {
            received[std::stoi(args.at(0).string())].push_back(std::stoi(args.at(2).string()));
            return Value();
        });
        CNPObject holder(npp, callback.get());
        std::atomic<int> finished{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t) {
            posters.emplace_back([&holder, &finished, t, eventsPerThread] {
                const std::u16string thread(1, static_cast<char16_t>(u'0' + t));
                for (int i = 0; i < eventsPerThread; ++i) {
                    std::u16string sequence;
                    for (char c : std::to_string(i)) sequence += static_cast<char16_t>(c);
                    page_request::externalEvent(holder, thread.c_str(), u"tick", sequence.c_str());
                }
                finished.fetch_add(1);
            });
        }
        while (finished.load() < threads) {
            EXPECT_LE(pendingAsyncCalls.load(), eventBufferDepth.load());
            EXPECT_LE(browser.pendingCalls(), 1u) << "one delivery scheduled at a time";
            browser.runPendingCalls();
        }
        for (auto& poster : posters) poster.join();
        browser.runPendingCalls();
        EXPECT_EQ(pendingAsyncCalls.load(), 0);
        return received;
    }
};

// Every event arrives once, in its thread's order, and none is lost while there is room; the
// browser sees no call but the asynchronous-call service from the posting threads.
TEST_F(PostingThreadsTest, WithRoomEveryEventArrivesOnceInItsThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEventsPerThread = 3000;
    const Received received = postFromThreads(kThreads, kEventsPerThread);
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<int>& sequence = received.at(t);
        ASSERT_EQ(sequence.size(), static_cast<std::size_t>(kEventsPerThread)) << "thread " << t;
        for (int i = 0; i < kEventsPerThread; ++i) ASSERT_EQ(sequence[i], i) << "thread " << t;
    }
}

TEST_F(PostingThreadsTest, AgainstASmallDepthEventsAreDroppedButNeverDuplicatedOrReordered) {
    eventBufferDepth = 16;
    const Received received = postFromThreads(4, 2000);
    std::size_t delivered = 0;
    for (const auto& [thread, sequence] : received) {
        delivered += sequence.size();
        for (std::size_t i = 1; i < sequence.size(); ++i) {
            ASSERT_LT(sequence[i - 1], sequence[i]) << "thread " << thread << ": once, in order";
        }
    }
    EXPECT_GE(delivered, 16u) << "what fitted arrived";
}

}  // namespace
}  // namespace tolvex
