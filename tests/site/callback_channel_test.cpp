// The channel from components to the page: synchronous requests and the ownership of their
// answers, asynchronous requests bounded by the event buffer depth, delivered on the main
// thread only, withdrawn when the browser destroys their instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "script/exceptions.h"
#include "script/script_values.h"
#include "site/callback_channel.h"
#include "support/allocation_faults.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::AsyncEvent;
using testbrowser::InstanceTeardown;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::PendingCallsAtDestroy;
using testbrowser::Value;

// The channel's clock in these tests: time passes only when a test says so, so that what a
// delivery does within its time is decided by the test, never by the machine's speed.
std::atomic<uint64_t> testClockNanoseconds{0};
uint64_t testClock() {
    return testClockNanoseconds.load();
}
void advanceClock(uint64_t nanoseconds) {
    testClockNanoseconds.fetch_add(nanoseconds);
}

class CallbackChannelTest : public testing::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        setDeliveryClock(testClock);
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

    // The texts of the "setStatusLine" calls that reached the page, in arrival order.
    std::vector<std::string> statusLines() const {
        std::vector<std::string> texts;
        for (const auto& call : callback.callsTo("setStatusLine")) {
            texts.push_back(call.args.at(0).string());
        }
        return texts;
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

// The page's "readValue" calls into the plug-in, whose component reads another setting through
// the same site before the first answer arrives: each answer is given back once.
TEST_F(CallbackChannelTest, AReadValueCausedByAReadValueLeavesNothingBehind) {
    PageRef stored = browser.createPageObject("stored object");
    const uint32_t storedBefore = stored.references();
    CNPObject holder(npp, callback.get());
    for (const Value& innerAnswer : {Value("inner"), Value(stored)}) {
        SCOPED_TRACE(::testing::Message() << innerAnswer);
        int reads = 0;
        callback.defineFunction("readValue", [&](const auto&) {
            if (++reads == 1) {
                EXPECT_EQ(Value::fromVariant(page_request::readValue(holder, u"inner")),
                          innerAnswer);
                return Value("outer");
            }
            return innerAnswer;
        });
        EXPECT_EQ(Value::fromVariant(page_request::readValue(holder, u"outer")), Value("outer"));
        EXPECT_EQ(reads, 2);
        EXPECT_EQ(stored.references(), storedBefore);
        EXPECT_EQ(browser.liveBlocks(), 1u) << "only the outer answer is held";
    }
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

// Two instances of one page share the callback object: their calls arrive as they were posted,
// through one asynchronous call of the browser.
TEST_F(CallbackChannelTest, CallsOfSeveralInstancesArriveInPostingOrder) {
    CNPObject first(npp, callback.get());
    CNPObject second(plugin->newInstance().npp(), callback.get());
    page_request::setStatusLine(first, u"a1");
    page_request::setStatusLine(second, u"b1");
    page_request::setStatusLine(first, u"a2");
    page_request::resetStatusLine(second);
    page_request::setStatusLine(second, u"b2");
    EXPECT_EQ(browser.pendingCalls(), 1u);
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    std::vector<std::string> arrived;
    for (const auto& call : callback.calls()) {
        arrived.push_back(call.name == "setStatusLine" ? call.args.at(0).string() : call.name);
    }
    EXPECT_EQ(arrived, (std::vector<std::string>{"a1", "b1", "a2", "resetStatusLine", "b2"}));
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
}

// A storm of events reaches the page in deliveries of bounded size, so the browser's main
// thread is never held for long; each asks for the next while calls remain.
TEST_F(CallbackChannelTest, ADeliveryMakesABoundedNumberOfCallsAndAsksForTheRest) {
    CNPObject holder(npp, callback.get());
    const std::size_t posted = 2 * kMaxCallsPerDelivery + 5;
    for (std::size_t i = 0; i < posted; ++i) page_request::resetStatusLine(holder);
    for (const std::size_t expected : {kMaxCallsPerDelivery, 2 * kMaxCallsPerDelivery, posted}) {
        EXPECT_EQ(browser.pendingCalls(), 1u);
        browser.runPendingCalls();
        EXPECT_EQ(callback.callsTo("resetStatusLine").size(), expected);
        EXPECT_EQ(pendingAsyncCalls.load(), static_cast<int32_t>(posted - expected));
    }
    EXPECT_EQ(browser.pendingCalls(), 0u);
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

// A status line of `bytes` ASCII characters, which are as many UTF-8 bytes.
std::u16string asciiText(std::size_t bytes) {
    return std::u16string(bytes, u'x');
}

// The bytes of pending calls are bounded as their number is: a call that takes them just to
// the bound is kept, one byte more or any call once they are there is dropped without a word,
// and delivery makes room again.
TEST_F(CallbackChannelTest, AtTheByteBoundTheNextRequestIsDroppedUntilDeliveryMakesRoom) {
    CNPObject holder(npp, callback.get());
    const auto post = [&](std::size_t bytes) {
        page_request::setStatusLine(holder, asciiText(bytes).c_str());
    };
    constexpr std::size_t kChunk = 1 << 16;
    std::size_t kept = 0;
    while (pendingAsyncCalls.bytes() + pendingCallBytes(kChunk) + pendingCallBytes(0) <=
           kMaxPendingCallBytes) {
        post(kChunk);
        ++kept;
    }
    const std::size_t room = kMaxPendingCallBytes - pendingAsyncCalls.bytes();
    ASSERT_GE(room, pendingCallBytes(0));
    const std::size_t fitting = room - pendingCallBytes(0);

    post(fitting + 1);
    EXPECT_EQ(pendingAsyncCalls.load(), static_cast<int32_t>(kept)) << "one byte over: dropped";
    post(fitting);
    ++kept;
    EXPECT_EQ(pendingAsyncCalls.bytes(), kMaxPendingCallBytes) << "just to the bound: kept";
    page_request::resetStatusLine(holder);
    page_request::externalEvent(holder, nullptr, nullptr, nullptr);
    EXPECT_EQ(pendingAsyncCalls.load(), static_cast<int32_t>(kept)) << "at the bound: dropped";
    EXPECT_EQ(pendingAsyncCalls.bytes(), kMaxPendingCallBytes);

    while (browser.runPendingCalls() > 0) {
    }
    const std::vector<std::string> arrived = statusLines();
    ASSERT_EQ(arrived.size(), kept);
    EXPECT_EQ(arrived.back().size(), fitting);
    EXPECT_TRUE(callback.callsTo("resetStatusLine").empty());
    EXPECT_TRUE(callback.callsTo("externalEvent").empty());
    EXPECT_EQ(pendingAsyncCalls.bytes(), 0u);
    post(fitting + 1);
    browser.runPendingCalls();
    EXPECT_EQ(statusLines().size(), kept + 1) << "room again";
}

// The bound counts the call's block with its texts in the page's UTF-8; a call that could
// never fit is dropped even with nothing pending.
// Short texts take a quick road when they are ASCII; every kind arrives as its UTF-8 bytes.
TEST_F(CallbackChannelTest, ShortTextsArriveAsTheirUtf8) {
    CNPObject holder(npp, callback.get());
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {u"", ""},
        {u"plain ASCII ~", "plain ASCII ~"},
        {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {u"A\u20ac\U0001F600z", "A\xe2\x82\xac\xf0\x9f\x98\x80z"},
        {u"ends in \u007f\u0080", "ends in \x7f\xc2\x80"},
    };
    for (const auto& [text, utf8] : cases) page_request::setStatusLine(holder, text.c_str());
    browser.runPendingCalls();
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.second);
    EXPECT_EQ(statusLines(), expected);
}

TEST_F(CallbackChannelTest, ACallHoldsItsTextsInUtf8AndOneBeyondTheBoundNeverFits) {
    CNPObject holder(npp, callback.get());
    struct Case {
        std::u16string text;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {u"", 0},
        {asciiText(4096), 4096},
        {std::u16string(1000, u'\u00e9'), 2000},
        {std::u16string(1000, u'\u20ac'), 3000},
        {u"\U0001F600", 4},
    };
    for (const Case& c : cases) {
        page_request::setStatusLine(holder, c.text.c_str());
        EXPECT_EQ(pendingAsyncCalls.bytes(), pendingCallBytes(c.bytes)) << c.bytes;
        browser.runPendingCalls();
        EXPECT_EQ(pendingAsyncCalls.bytes(), 0u);
    }
    // Three texts whose sum alone is the bound.
    const std::u16string third = asciiText(kMaxPendingCallBytes / 3);
    const std::u16string rest = asciiText(kMaxPendingCallBytes - 2 * third.size());
    page_request::externalEvent(holder, third.c_str(), third.c_str(), rest.c_str());
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
    EXPECT_EQ(browser.pendingCalls(), 0u);
    EXPECT_EQ(callback.callsTo("setStatusLine").size(), cases.size());
}

// After a delivery that leaves the page its turn nothing is asked of the browser for a pause;
// then the next delivery is. Waits for it (pauses are real time) and runs it. The wait is
// bounded by the clock, not by a count of sleeps: a short sleep may return at once (under
// Wine a sleep below a millisecond does), and a busy machine may run the pacer's thread late.
void pumpAfterPause(testbrowser::Browser& browser) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (browser.pendingCalls() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(browser.pendingCalls(), 1u) << "the delivery after the pause";
    browser.runPendingCalls();
}

// A delivery stops making calls once it has used its time or made its number of calls, and
// asks for the next at once; once deliveries that follow each other closely have held the
// main thread for that time and made kCallsBeforePause calls, the next is asked for only
// after a pause that leaves the main thread to the page. The calls keep their order.
TEST_F(CallbackChannelTest, DeliveriesAreBoundedInTimeAndPauseForThePageAfterALongRun) {
    struct Case {
        uint64_t callNanoseconds;  // how long the page's function takes
        std::size_t posted;
        // What had arrived after each delivery, "|" where a pause followed.
        std::string arrivals;
    };
    const std::vector<Case> cases = {
        {0, 40, "40"},
        {0, 2500, "1000 2000 2500"},  // no time passes: only the number bounds a delivery
        {1'500'000, 40, "3 6 9 12 15 18 21 24 27 30 33 | 36 39 40"},
        {5'000'000, 34,
         "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 "
         "27 28 29 30 31 32 | 33 34"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.callNanoseconds << " ns a call");
        browser.clearPageCalls();
        setDeliveryClock(testClock);  // a new run
        CNPObject holder(npp, callback.get());
        callback.defineFunction("setStatusLine", [&](const auto&) {
            advanceClock(c.callNanoseconds);
            return Value();
        });
        std::vector<std::string> posted;
        for (std::size_t i = 0; i < c.posted; ++i) {
            posted.push_back(std::to_string(i));
            const std::u16string text(posted.back().begin(), posted.back().end());
            page_request::setStatusLine(holder, text.c_str());
        }
        std::string arrivals;
        for (std::size_t deliveries = 0; pendingAsyncCalls.load() > 0 && deliveries < 100;
             ++deliveries) {
            if (nextDeliveryAfterPause()) {
                arrivals += "| ";
                pumpAfterPause(browser);
            } else {
                ASSERT_EQ(browser.pendingCalls(), 1u);
                browser.runPendingCalls();
            }
            arrivals += std::to_string(statusLines().size()) + " ";
        }
        EXPECT_EQ(arrivals, c.arrivals + " ");
        EXPECT_EQ(statusLines(), posted) << "in posting order";
        EXPECT_EQ(browser.pendingCalls(), 0u);
    }
}

// Posts `count` status lines of a page function that takes a delivery's whole time, and
// delivers them: a run long enough that the page is owed its turn when it ends.
void postASlowRun(CNPObject& holder, testbrowser::Browser& browser, testbrowser::PageRef& page,
                  std::size_t count) {
    page.defineFunction("setStatusLine", [&](const auto&) {
        advanceClock(kDeliveryBudgetNanoseconds);
        return Value();
    });
    for (std::size_t i = 0; i < count; ++i) page_request::setStatusLine(holder, u"slow");
    while (browser.pendingCalls() > 0 && !nextDeliveryAfterPause()) browser.runPendingCalls();
    page.defineFunction("setStatusLine", [](const auto&) { return Value(); });
}

// A delivery asked for at once (by a post, from any thread) that comes while deliveries have
// held the page for their time waits for a pause too; posts made in the pause ask for
// nothing; after the pause a new run begins, whose deliveries come at once again.
TEST_F(CallbackChannelTest, APostWhileThePageIsOwedItsTurnIsDeliveredAfterAPause) {
    CNPObject holder(npp, callback.get());
    postASlowRun(holder, browser, callback, kCallsBeforePause);
    ASSERT_EQ(statusLines().size(), kCallsBeforePause);
    ASSERT_EQ(pendingAsyncCalls.load(), 0);

    std::thread([&] { page_request::setStatusLine(holder, u"owed"); }).join();
    ASSERT_EQ(browser.pendingCalls(), 1u);
    browser.clearEntryCounts();
    browser.runPendingCalls();
    EXPECT_EQ(statusLines().size(), kCallsBeforePause) << "the page's turn first";
    EXPECT_TRUE(nextDeliveryAfterPause());
    // Whether the pause is still on or already over, the post finds a delivery asked for (by
    // the pause's end) and asks for none of its own.
    std::thread([&] { page_request::setStatusLine(holder, u"in the pause"); }).join();
    pumpAfterPause(browser);
    EXPECT_EQ(browser.entryCounts()["pluginthreadasynccall"], 1u);
    const std::vector<std::string> arrived = statusLines();
    EXPECT_EQ(std::vector<std::string>(arrived.end() - 2, arrived.end()),
              (std::vector<std::string>{"owed", "in the pause"}));

    page_request::setStatusLine(holder, u"after the pause");
    browser.runPendingCalls();
    EXPECT_EQ(statusLines().back(), "after the pause") << "a new run: at once";
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
}

// An instance that ends during a pause takes its calls with it; the other instance's calls
// still get their delivery.
TEST_F(CallbackChannelTest, AnInstanceEndingDuringAPauseLeavesNoCallStranded) {
    CNPObject first(npp, callback.get());
    testbrowser::Instance& other = plugin->newInstance();
    CNPObject second(other.npp(), callback.get());
    callback.defineFunction("setStatusLine", [&](const auto& args) {
        if (args.at(0).string() == "a") advanceClock(kDeliveryBudgetNanoseconds);
        return Value();
    });
    for (std::size_t i = 0; i < kCallsBeforePause + 5; ++i)
        page_request::setStatusLine(first, u"a");
    page_request::setStatusLine(second, u"b");
    while (browser.pendingCalls() > 0 && !nextDeliveryAfterPause()) browser.runPendingCalls();
    ASSERT_EQ(statusLines().size(), kCallsBeforePause) << "then a pause";
    instance->destroy();
    EXPECT_EQ(pendingAsyncCalls.load(), 1);
    // Asked for at once, for the other instance; the page is still owed its turn.
    EXPECT_FALSE(nextDeliveryAfterPause());
    browser.runPendingCalls();
    EXPECT_EQ(statusLines().size(), kCallsBeforePause);
    EXPECT_TRUE(nextDeliveryAfterPause());
    pumpAfterPause(browser);
    EXPECT_EQ(statusLines().back(), "b");
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
    EXPECT_EQ(browser.pendingCalls(), 0u);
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

// Calls of one holder in a row share one reference to its object, passed on as they are
// delivered: a run longer than a delivery, whose holder and page have let go, still reaches
// the page whole and ends the object once, with its last call.
TEST_F(CallbackChannelTest, ARunOfEventsLongerThanADeliveryKeepsItsObjectToTheEnd) {
    NPObject* page = callback.get();
    const std::size_t posted = kMaxCallsPerDelivery + 3;
    {
        CNPObject holder(npp, page);
        for (std::size_t i = 0; i < posted; ++i) page_request::resetStatusLine(holder);
    }
    callback.reset();
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    ASSERT_TRUE(browser.isAlive(page)) << "the rest of the run still holds it";
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    EXPECT_FALSE(browser.isAlive(page));
    EXPECT_EQ(browser.pageCalls().size(), posted);
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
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

// ---- Relays: pages whose engine evaluates ----

// A page engine as NPN_Evaluate reaches it, for the channel's relays: a script that calls
// `o.NAME(...)` evaluates to a maker function; called with an object, the maker answers a
// function that calls the object's NAME by name each time it is called, as the relay's script
// does: the events' relay makes each event of its arguments (three each) as a call of its own,
// goes on past one that fails and then fails itself, and makes none once it was called without
// arguments; the others pass their own arguments. The objects it makes stay alive while the
// test keeps them in `made`, as a script engine keeps what it just answered.
class RelayChannelTest : public CallbackChannelTest {
  protected:
    void SetUp() override {
        CallbackChannelTest::SetUp();
        browser.setEvaluator([this](const std::string& script) -> std::optional<Value> {
            scripts.push_back(script);
            static const std::regex namedCall(R"(o\.(\w+)\()");
            std::smatch match;
            if (!std::regex_search(script, match, namedCall)) return std::nullopt;
            return Value(makeMaker(match[1]));
        });
    }
    void TearDown() override {
        made.clear();
        CallbackChannelTest::TearDown();
    }

    PageRef makeMaker(const std::string& name) {
        PageRef maker = browser.createPageObject("relay maker");
        maker.defineDefaultFunction([this, name](const std::vector<Value>& args) {
            if (args.size() != 1 || !args[0].isObject()) return std::optional<Value>();
            ObjectRef target = ObjectRef::share(browser, args[0].object());
            PageRef relay = browser.createPageObject("relay " + name);
            auto ended = std::make_shared<bool>(false);
            relay.defineDefaultFunction(
                [this, target, name, ended](const std::vector<Value>& relayed) {
                    if (name != "externalEvent") {
                        return target.invoke(name, relayed).ok ? std::optional<Value>(Value())
                                                               : std::optional<Value>();
                    }
                    if (relayed.empty()) {
                        *ended = true;
                        return std::optional<Value>(Value());
                    }
                    entries.push_back(relayed.size() / 3);
                    bool failed = false;
                    for (std::size_t i = 0; i + 2 < relayed.size() && !*ended; i += 3) {
                        if (!target.invoke(name, {relayed[i], relayed[i + 1], relayed[i + 2]}).ok) {
                            failed = true;
                        }
                    }
                    return failed ? std::optional<Value>() : std::optional<Value>(Value());
                });
            made.push_back(relay);
            return std::optional<Value>(Value(relay));
        });
        made.push_back(maker);
        return maker;
    }

    // The data texts of the events that reached the page, in order.
    std::vector<std::string> eventData() const {
        std::vector<std::string> data;
        for (const auto& call : callback.callsTo("externalEvent")) {
            data.push_back(call.args.size() == 3 ? call.args[2].string() : "?");
        }
        return data;
    }

    std::vector<std::string> scripts;
    std::vector<PageRef> made;
    std::vector<std::size_t> entries;  // the events of each entry through the events' relay
};

std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 1; i <= count; ++i) texts.push_back(std::to_string(i));
    return texts;
}

void postEvents(CNPObject& holder, const std::vector<std::string>& data) {
    for (const std::string& text : data) {
        const std::u16string wide(text.begin(), text.end());
        page_request::externalEvent(holder, u"Clock", u"tick", wide.c_str());
    }
}

// Events of one holder that follow each other share entries into the page, which grow while
// they prove quick and shrink to one event again after a slow one; each event still arrives
// once, in order, with its own arguments.
TEST_F(RelayChannelTest, EventsShareEntriesIntoThePageWhileTheyAreQuick) {
    struct Case {
        uint64_t eventNanoseconds;  // how long the page's handler takes
        std::size_t posted;
        std::vector<std::size_t> entries;
    };
    const std::vector<Case> cases = {
        {0, 20, {1, 2, 4, 8, 5}},
        {20'000, 20, {1, 2, 4, 1, 2, 4, 1, 2, 3}},  // an entry of 80 us is slow
        {60'000, 4, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.eventNanoseconds << " ns an event");
        browser.clearPageCalls();
        entries.clear();
        callback.defineFunction("externalEvent", [&](const auto&) {
            advanceClock(c.eventNanoseconds);
            return Value();
        });
        CNPObject holder(npp, callback.get());
        postEvents(holder, numbered(c.posted));
        browser.runPendingCalls();
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(eventData(), numbered(c.posted));
        EXPECT_EQ(pendingAsyncCalls.load(), 0);
    }
}

// Only events of one holder share an entry: another holder's event, or a status line, between
// them starts a new one.
TEST_F(RelayChannelTest, AnEntryHoldsTheEventsOfOneHolderThatFollowEachOther) {
    CNPObject first(npp, callback.get());
    CNPObject second(npp, callback.get());
    page_request::externalEvent(first, u"s", u"m", u"1");
    page_request::externalEvent(first, u"s", u"m", u"2");
    page_request::externalEvent(first, u"s", u"m", u"3");
    page_request::externalEvent(second, u"s", u"m", u"4");
    page_request::setStatusLine(second, u"status");
    page_request::externalEvent(second, u"s", u"m", u"5");
    page_request::externalEvent(second, u"s", u"m", u"6");
    browser.runPendingCalls();
    EXPECT_EQ(entries, (std::vector<std::size_t>{1, 2, 1, 2}));
    EXPECT_EQ(eventData(), numbered(6));
    EXPECT_EQ(statusLines(), (std::vector<std::string>{"status"}));
}

// A handler that fails leaves the other events of its entry made.
TEST_F(RelayChannelTest, AFailingEventLeavesTheRestOfItsEntryMade) {
    callback.defineFunction("externalEvent", [](const std::vector<Value>& args) {
        return args[2].string() == "5" ? std::optional<Value>() : std::optional<Value>(Value());
    });
    CNPObject holder(npp, callback.get());
    postEvents(holder, numbered(8));
    browser.runPendingCalls();
    EXPECT_EQ(entries, (std::vector<std::size_t>{1, 2, 4, 1}));
    EXPECT_EQ(eventData(), numbered(8));
}

TEST_F(RelayChannelTest, CallsGoThroughOneRelayPerFunctionMadeAtItsFirstDelivery) {
    CNPObject holder(npp, callback.get());
    page_request::externalEvent(holder, u"Clock", u"Tick", u"1");
    page_request::setStatusLine(holder, u"busy");
    page_request::externalEvent(holder, u"Clock", u"Tick", u"2");
    page_request::resetStatusLine(holder);
    browser.clearEntryCounts();
    browser.runPendingCalls();
    made.clear();  // from now on only the plug-in keeps the relays

    page_request::externalEvent(holder, u"Clock", u"Tick", u"3");
    browser.runPendingCalls();

    EXPECT_EQ(scripts.size(), 3u) << "one relay for each function, made once";
    const auto counts = browser.entryCounts();
    EXPECT_EQ(counts.count("invoke"), 0u) << "no call by name from the plug-in";
    EXPECT_EQ(counts.at("invokeDefault"), 5u + 3u) << "each call through its relay, and the "
                                                      "three relays made by their makers";
    std::vector<std::vector<Value>> events;
    for (const auto& call : callback.callsTo("externalEvent")) events.push_back(call.args);
    EXPECT_EQ(events,
              (std::vector<std::vector<Value>>{{Value("Clock"), Value("Tick"), Value("1")},
                                               {Value("Clock"), Value("Tick"), Value("2")},
                                               {Value("Clock"), Value("Tick"), Value("3")}}));
    EXPECT_EQ(statusLines(), (std::vector<std::string>{"busy"}));
    ASSERT_EQ(callback.callsTo("resetStatusLine").size(), 1u);
    EXPECT_TRUE(callback.callsTo("resetStatusLine")[0].args.empty());
}

// A relay holds the callback object as a page's function would: the object lives as long as
// the relay, and the relay as long as the reference it was made for.
TEST_F(RelayChannelTest, ARelayEndsWithTheReferenceItWasMadeFor) {
    NPObject* page = callback.get();
    {
        CNPObject holder(npp, page);
        page_request::externalEvent(holder, u"s", u"m", u"d");
    }
    callback.reset();
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    made.clear();
    EXPECT_FALSE(browser.isAlive(page)) << "the event's reference, and its relay, ended with it";
    EXPECT_EQ(browser.liveObjects(), 1u) << "only the window is left";
}

// The instance ends inside the handler of its kth event (entries of 1, 2 and 4 events: the
// 4th and 5th are the first and second of the third): no event after it is made.
TEST_F(RelayChannelTest, AnInstanceDestroyedInsideARelayedCallGetsNoFurtherCall) {
    for (const std::size_t last : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(::testing::Message() << "ended at event " << last);
        newInstance();
        browser.clearPageCalls();
        CNPObject holder(npp, callback.get());
        callback.defineFunction("externalEvent", [&](const std::vector<Value>& args) {
            if (args[2].string() == std::to_string(last)) instance->destroy();
            return Value();
        });
        postEvents(holder, numbered(10));
        browser.runPendingCalls();
        EXPECT_EQ(eventData(), numbered(last));
        EXPECT_EQ(pendingAsyncCalls.load(), 0);
    }
}

TEST_F(RelayChannelTest, WithoutMemoryForTheRelayTheCallsGoByNameAndNoneIsLost) {
    testing::AllocationFaults faults;  // before the posts, so that their delivery is counted
    CNPObject holder(npp, callback.get());
    for (int i = 0; i < 3; ++i) page_request::externalEvent(holder, u"s", u"m", u"d");
    faults.failNth(1);  // the first request of the delivery: the relay's holder of the window
    browser.clearEntryCounts();
    EXPECT_NO_THROW(browser.runPendingCalls());
    EXPECT_TRUE(faults.fired());
    faults.failNth(0);
    EXPECT_TRUE(scripts.empty()) << "no relay was asked for";
    EXPECT_EQ(browser.entryCounts()["invoke"], 3u);
    EXPECT_EQ(callback.callsTo("externalEvent").size(), 3u);
}

// The instance ends with relays made and calls pending, under both ways browsers end an
// instance; the books (checked after every test) show every relay given back in time.
class RelayTeardownTest : public RelayChannelTest,
                          public ::testing::WithParamInterface<InstanceTeardown> {};

TEST_P(RelayTeardownTest, RelaysAreGivenBackWhenTheInstanceEnds) {
    browser.setInstanceTeardown(GetParam());
    CNPObject holder(npp, callback.get());
    page_request::externalEvent(holder, u"s", u"m", u"1");
    page_request::setStatusLine(holder, u"status");
    browser.runPendingCalls();
    made.clear();
    page_request::externalEvent(holder, u"s", u"m", u"2");
    {
        ReleaseBin bin;  // as the plug-in hands in its holders at NPP_Destroy
        holder.surrenderTo(bin);
    }
    instance->destroy();
    browser.runPendingCalls();
    EXPECT_EQ(callback.callsTo("externalEvent").size(), 1u);
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothTeardowns, RelayTeardownTest,
                         ::testing::Values(InstanceTeardown::PageReleases,
                                           InstanceTeardown::ForceDeallocate));

// Pages that cannot make a relay: the calls go by name, and the page is asked once.
TEST_F(RelayChannelTest, WithoutARelayCallsGoByNameAndTheRelayIsAskedForOnce) {
    struct Case {
        const char* what;
        std::function<std::optional<Value>(const std::string&)> engine;
    };
    const Case cases[] = {
        {"evaluation refused", [](const std::string&) { return std::optional<Value>(); }},
        {"the script answers no function",
         [](const std::string&) { return std::optional<Value>(Value(5)); }},
        {"the maker fails",
         [this](const std::string&) {
             PageRef maker = browser.createPageObject("failing maker");
             maker.defineDefaultFunction(testbrowser::failingFunction());
             made.push_back(maker);
             return std::optional<Value>(Value(maker));
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        newInstance();
        browser.clearPageCalls();
        browser.setEvaluator([&](const std::string& script) {
            scripts.push_back(script);
            return test.engine(script);
        });
        scripts.clear();
        CNPObject holder(npp, callback.get());
        for (int i = 0; i < 4; ++i) page_request::externalEvent(holder, u"s", u"m", u"d");
        browser.clearEntryCounts();
        browser.runPendingCalls();
        EXPECT_EQ(scripts.size(), 1u);
        EXPECT_EQ(browser.entryCounts()["invoke"], 4u);
        EXPECT_EQ(callback.callsTo("externalEvent").size(), 4u);
    }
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

// The delivery was asked for the instance whose call came first; that instance goes away
// before it runs (or while it runs): the other instance's calls still arrive.
TEST_P(WithdrawalTest, AnotherInstancesCallsOutliveTheInstanceTheirDeliveryWasAskedFor) {
    browser.setPendingCallsAtDestroy(GetParam());
    for (const bool fromWithinTheDelivery : {false, true}) {
        SCOPED_TRACE(fromWithinTheDelivery ? "destroyed by its first call" : "destroyed before");
        newInstance();
        testbrowser::Instance& firstInstance = *instance;
        browser.clearPageCalls();
        callback.defineFunction("setStatusLine", [&](const std::vector<Value>& args) {
            if (fromWithinTheDelivery && args.at(0).string() == "a1") firstInstance.destroy();
            return Value();
        });
        {
            CNPObject first(npp, callback.get());
            CNPObject second(plugin->newInstance().npp(), callback.get());
            page_request::setStatusLine(first, u"a1");
            page_request::setStatusLine(second, u"b1");
            page_request::setStatusLine(first, u"a2");
            page_request::setStatusLine(second, u"b2");
        }
        if (!fromWithinTheDelivery) firstInstance.destroy();
        EXPECT_EQ(pendingAsyncCalls.load(), fromWithinTheDelivery ? 4 : 2);
        for (int pump = 0; pump < 3; ++pump) browser.runPendingCalls();
        EXPECT_EQ(statusLines(), fromWithinTheDelivery
                                     ? (std::vector<std::string>{"a1", "b1", "b2"})
                                     : (std::vector<std::string>{"b1", "b2"}));
        EXPECT_EQ(pendingAsyncCalls.load(), 0);
        EXPECT_EQ(browser.pendingCalls(), 0u);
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

// Out of memory at each of the plug-in's heap requests of a post in turn: the call is either
// entered with its delivery asked for, or nothing changed; the next post arrives either way.
// A call with a long text has a block of its own; calls of short texts are cut from the
// channel's chunks, and only the post that needs the next chunk asks for memory: short posts
// are made with the fault armed until one does.
TEST_F(CallbackChannelTest, APostWithoutMemoryIsEitherMadeOrLeavesNothingBehind) {
    CNPObject holder(npp, callback.get());
    testing::AllocationFaults faults;
    const std::string shortText = "a status text longer than any small-string buffer";
    const std::string longText(PreparedPageCall::kShortText + 1, 'x');
    std::vector<std::string> expected;
    for (const std::string& text : {longText, shortText}) {
        SCOPED_TRACE(::testing::Message() << text.size() << " characters");
        const std::u16string wide(text.begin(), text.end());
        std::size_t pending = 0;
        uint64_t nth = 1;
        for (std::size_t post = 0; post < 100'000; ++post) {
            faults.failNth(nth);
            bool raised = false;
            try {
                faults.asPlugin([&] { page_request::setStatusLine(holder, wide.c_str()); });
            } catch (const std::bad_alloc&) {
                raised = true;
            }
            const bool failed = faults.fired();
            faults.failNth(0);
            const bool kept = pendingAsyncCalls.load() == static_cast<int32_t>(pending) + 1;
            EXPECT_TRUE(kept || pendingAsyncCalls.load() == static_cast<int32_t>(pending));
            EXPECT_FALSE(raised && kept) << "a post that raised changed nothing";
            EXPECT_TRUE(failed || kept);
            if (kept) {
                expected.push_back(text);
                ++pending;
            }
            EXPECT_EQ(browser.pendingCalls(), pending > 0 ? 1u : 0u)
                << "pending calls have their delivery";
            if (!failed && text == shortText && nth == 1) continue;  // asked for no memory
            page_request::setStatusLine(holder, u"after");
            expected.push_back("after");
            while (browser.pendingCalls() > 0) browser.runPendingCalls();
            EXPECT_EQ(statusLines(), expected);
            EXPECT_EQ(pendingAsyncCalls.load(), 0);
            pending = 0;
            if (!failed) break;
            ++nth;
        }
        EXPECT_GT(nth, 1u) << "a post asked for memory";
    }
}

// Out of memory during a delivery, at each of the plug-in's heap requests and at each of the
// browser's allocations in turn: no exception reaches the browser, at most the event being
// built is lost, and later calls still arrive.
TEST_F(CallbackChannelTest, ADeliveryWithoutMemoryRaisesNothingAndStrandsNothing) {
    CNPObject holder(npp, callback.get());
    // The holder's first delivery asks the page for a relay (see RelayChannelTest); that is
    // done here, so that the faults below fall on the delivery's own requests.
    page_request::setStatusLine(holder, u"first");
    browser.runPendingCalls();
    testing::AllocationFaults faults;
    const std::vector<std::string> posted = {"one", "two", "three", "after"};
    for (const bool browserAllocator : {false, true}) {
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << (browserAllocator ? "browser allocation " : "heap request ") << nth);
            browser.clearPageCalls();
            for (const char16_t* text : {u"one", u"two", u"three"}) {
                page_request::setStatusLine(holder, text);
            }
            if (browserAllocator) {
                browser.failAllocation(nth);
            } else {
                faults.failNth(nth);
            }
            EXPECT_NO_THROW(browser.runPendingCalls());
            const bool failed = browserAllocator ? browser.injectedFaults() > 0 : faults.fired();
            browser.clearFaults();
            faults.failNth(0);
            page_request::setStatusLine(holder, u"after");
            browser.runPendingCalls();

            const std::vector<std::string> arrived = statusLines();
            EXPECT_EQ(arrived.size(), failed ? posted.size() - 1 : posted.size());
            auto next = posted.begin();
            for (const std::string& text : arrived) {
                next = std::find(next, posted.end(), text);
                ASSERT_NE(next, posted.end()) << "once each, in posting order";
                ++next;
            }
            EXPECT_EQ(pendingAsyncCalls.load(), 0);
            EXPECT_EQ(browser.pendingCalls(), 0u);
            if (!failed) break;
        }
    }
}

// Component threads that each post numbered "externalEvent" requests while the main thread
// delivers; what reached the page, by thread, in arrival order.
class PostingThreadsTest : public CallbackChannelTest {
  protected:
    using Received = std::map<int, std::vector<int>>;

    // Makes `page` record the events it receives, whichever of them the holder holds.
    void recordEvents(PageRef& page) {
        page.defineFunction("externalEvent", [this](const std::vector<Value>& args) {
            arrivals[std::stoi(args.at(0).string())].push_back(std::stoi(args.at(2).string()));
            return Value();
        });
    }

    // Posts through `holder` from the threads while this thread runs `step` (if any) and
    // delivers, until every thread is done and everything pending arrived.
    Received postFromThreads(CNPObject& holder, int threads, int eventsPerThread,
                             const std::function<void()>& step = {}) {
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
            if (step) step();
            browser.runPendingCalls();
        }
        for (auto& poster : posters) poster.join();
        while (browser.runPendingCalls() > 0) {
        }
        EXPECT_EQ(pendingAsyncCalls.load(), 0);
        return arrivals;
    }

    Received postFromThreads(int threads, int eventsPerThread) {
        recordEvents(callback);
        CNPObject holder(npp, callback.get());
        return postFromThreads(holder, threads, eventsPerThread);
    }

    // Every event of every thread arrived once, in its thread's order.
    static void expectEveryEvent(const Received& received, int threads, int eventsPerThread) {
        for (int t = 0; t < threads; ++t) {
            ASSERT_TRUE(received.contains(t)) << "thread " << t;
            const std::vector<int>& sequence = received.at(t);
            ASSERT_EQ(sequence.size(), static_cast<std::size_t>(eventsPerThread)) << "thread " << t;
            for (int i = 0; i < eventsPerThread; ++i) ASSERT_EQ(sequence[i], i) << "thread " << t;
        }
    }

    Received arrivals;  // by posting thread, in arrival order
};

// Every event arrives once, in its thread's order, and none is lost while there is room; the
// browser sees no call but the asynchronous-call service from the posting threads.
TEST_F(PostingThreadsTest, WithRoomEveryEventArrivesOnceInItsThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEventsPerThread = 3000;
    expectEveryEvent(postFromThreads(kThreads, kEventsPerThread), kThreads, kEventsPerThread);
}

// The page hands the site new callback objects while the components' threads post through
// its holder: each event goes to the object held when it was posted, none is lost.
TEST_F(PostingThreadsTest, ReplacingTheHeldObjectWhileThreadsPostLosesNothing) {
    constexpr int kThreads = 4;
    constexpr int kEventsPerThread = 2000;
    PageRef other = browser.createPageObject("other callback");
    recordEvents(callback);
    recordEvents(other);
    CNPObject holder(npp, callback.get());
    int replacements = 0;
    const Received arrived = postFromThreads(holder, kThreads, kEventsPerThread, [&] {
        holder.replaceObject(++replacements % 2 ? other.get() : callback.get());
    });
    expectEveryEvent(arrived, kThreads, kEventsPerThread);
}

// Eight threads post long texts while the main thread is held up, as by a page call that
// blocks: the pending bytes stop at the bound, never beyond it, what fitted arrives once each
// in its thread's order, and the books balance (nothing pending, nothing of its memory left).
TEST_F(PostingThreadsTest, LongTextsWhileTheMainThreadIsBusyStopAtTheByteBound) {
    constexpr int kThreads = 8;
    constexpr int kEventsPerThread = 1000;
    const std::u16string text = asciiText(4096);
    recordEvents(callback);
    CNPObject holder(npp, callback.get());
    std::atomic<int> finished{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            const std::u16string thread(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < kEventsPerThread; ++i) {
                const std::string number = std::to_string(i);
                const std::u16string sequence(number.begin(), number.end());
                page_request::externalEvent(holder, thread.c_str(), text.c_str(), sequence.c_str());
            }
            finished.fetch_add(1);
        });
    }
    while (finished.load() < kThreads) {
        ASSERT_LE(pendingAsyncCalls.bytes(), kMaxPendingCallBytes);
        std::this_thread::yield();
    }
    for (auto& poster : posters) poster.join();
    // Full: not even the smallest of the events posted would fit.
    const std::size_t smallest = pendingCallBytes(1 + text.size() + 1);
    EXPECT_GT(pendingAsyncCalls.bytes() + smallest, kMaxPendingCallBytes);
    EXPECT_LE(pendingAsyncCalls.bytes(), kMaxPendingCallBytes);
    const int32_t pending = pendingAsyncCalls.load();
    EXPECT_LT(pending, kThreads * kEventsPerThread) << "some were dropped";

    while (browser.runPendingCalls() > 0) {
    }
    std::size_t delivered = 0;
    for (const auto& [thread, sequence] : arrivals) {
        delivered += sequence.size();
        for (std::size_t i = 1; i < sequence.size(); ++i) {
            ASSERT_LT(sequence[i - 1], sequence[i]) << "thread " << thread << ": once, in order";
        }
    }
    EXPECT_EQ(delivered, static_cast<std::size_t>(pending));
    EXPECT_EQ(pendingAsyncCalls.load(), 0);
    EXPECT_EQ(pendingAsyncCalls.bytes(), 0u);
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
