// Identifiers, memory blocks and fault injection, as the plug-in reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "browser/browser_test.h"
#include "test_support.h"

namespace tolvex::testbrowser {
namespace {

using namespace testsupport;

// Exercises identifier lookup, memory blocks and injected refusals through the calls a plug-in
// makes, reached with np(). Tests on the two BrowserTest fixtures share that fixture's `browser`;
// the others build a Browser themselves, so they decide when it begins and ends, and close with a
// finish() whose report must be clean. The fault tests arm a plan on the browser first, then send
// requests against it, then compare injectedFaults() with the refusals they saw. The order
// matters, because requests are counted from the moment of arming.
class Identifiers : public BrowserTest {};

TEST_F(Identifiers, SameNameOrNumberGivesTheSameIdentifier) {
    EXPECT_EQ(np().getstringidentifier("init"), np().getstringidentifier("init"));
    EXPECT_NE(np().getstringidentifier("init"), np().getstringidentifier("Init"));
    EXPECT_EQ(np().getintidentifier(3), np().getintidentifier(3));
    EXPECT_NE(np().getintidentifier(3), np().getintidentifier(4));
    // The number 1 and the text "1" must stay apart, although they read the same.
    EXPECT_NE(np().getintidentifier(1), np().getstringidentifier("1"));
    EXPECT_EQ(browser.identifier("length"), np().getstringidentifier("length"));
    EXPECT_EQ(browser.identifier(0), np().getintidentifier(0));
}

TEST_F(Identifiers, ListLookupGivesTheSameIdentifiersAsSingleLookups) {
    // The name "a" is listed twice, so one list lookup must also give equal identifiers for a
    // duplicate within it.
    const NPUTF8* names[] = {"a", "b", "a"};
    NPIdentifier found[3] = {};
    np().getstringidentifiers(names, 3, found);
    EXPECT_EQ(found[0], np().getstringidentifier("a"));
    EXPECT_EQ(found[1], np().getstringidentifier("b"));
    EXPECT_EQ(found[2], found[0]);
}

TEST_F(Identifiers, KindAndContentCanBeAskedBack) {
    const NPIdentifier name = np().getstringidentifier("loadAddIn");
    const NPIdentifier number = np().getintidentifier(-7);
    EXPECT_TRUE(np().identifierisstring(name));
    EXPECT_FALSE(np().identifierisstring(number));
    EXPECT_EQ(np().intfromidentifier(number), -7);
    // A number has no text, so the answer is null and no block is handed out; the count of one
    // live block below relies on that.
    EXPECT_EQ(np().utf8fromidentifier(number), nullptr);

    NPUTF8* text = np().utf8fromidentifier(name);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "loadAddIn");
    EXPECT_EQ(browser.liveBlocks(), 1u);  // the caller's copy, to give back with memfree
    np().memfree(text);
    EXPECT_EQ(browser.liveBlocks(), 0u);
}

TEST(IdentifiersAcrossBrowsers, OutliveTheBrowserThatMadeThem) {
    // The plug-in keeps its identifiers for the life of its library, across browsers.
    NPIdentifier first = nullptr;
    {
        Browser browser;
        first = np().getstringidentifier("registerClassName");
    }
    // From here `first` is used after the browser that made it has gone, so both its equality and
    // its kind must survive that end.
    Browser browser;
    EXPECT_EQ(np().getstringidentifier("registerClassName"), first);
    EXPECT_TRUE(np().identifierisstring(first));
    EXPECT_TRUE(browser.finish().clean());
}

class Memory : public BrowserTest {};

TEST_F(Memory, BlocksAreDistinctUsableAndCounted) {
    std::vector<void*> blocks;
    // A request for 0 bytes must still give a block of its own: it is not null, differs from the
    // 1-byte block and counts among the four live ones.
    for (const uint32_t size : {0u, 1u, 64u, 4096u}) {
        void* block = np().memalloc(size);
        ASSERT_NE(block, nullptr) << size;
        std::memset(block, 0x5A, size);
        blocks.push_back(block);
    }
    EXPECT_EQ(browser.liveBlocks(), 4u);
    EXPECT_NE(blocks[0], blocks[1]);
    for (void* block : blocks) np().memfree(block);
    EXPECT_EQ(browser.liveBlocks(), 0u);
}

TEST_F(Memory, FreeingNullIsNothing) {
    np().memfree(nullptr);
    EXPECT_TRUE(browser.violations().empty());
}

// ---- Fault injection ----

struct FaultCase {
    const char* name;
    // Counted from 1, starting at the arming: 3 with Once gives {1, 1, 0, 1, 1, 1}, and with
    // FromThenOn {1, 1, 0, 0, 0, 0}.
    std::uint64_t nth;
    FaultMode mode;
    std::vector<bool> granted;  // for the next six requests
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

class AllocationFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AllocationFaults, RefuseTheArmedRequestsCountedFromArming) {
    Browser browser;
    // If this request counted, the ThirdOnce case would refuse the second request of the loop
    // instead of the third.
    np().memfree(np().memalloc(4));  // before arming: not counted
    browser.failAllocation(GetParam().nth, GetParam().mode);
    std::vector<bool> granted;
    for (int i = 0; i < 6; ++i) {
        void* block = np().memalloc(8);
        granted.push_back(block != nullptr);
        // The block goes back at once so that none is live at finish(); after a refusal this frees
        // null, which does nothing.
        np().memfree(block);
    }
    EXPECT_EQ(granted, GetParam().granted);
    const auto refused = std::count(granted.begin(), granted.end(), false);
    EXPECT_EQ(browser.injectedFaults(), static_cast<std::uint64_t>(refused));
    EXPECT_TRUE(browser.finish().clean());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AllocationFaults,
    ::testing::Values(FaultCase{"FirstOnce", 1, FaultMode::Once, {0, 1, 1, 1, 1, 1}},
                      FaultCase{"ThirdOnce", 3, FaultMode::Once, {1, 1, 0, 1, 1, 1}},
                      FaultCase{"ThirdOnwards", 3, FaultMode::FromThenOn, {1, 1, 0, 0, 0, 0}},
                      FaultCase{"BeyondTheRequests", 9, FaultMode::Once, {1, 1, 1, 1, 1, 1}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ObjectCreationFaults, RefuseWithoutCallingAllocate) {
    Browser browser;
    // The counter is static and may hold what an earlier test left there.
    Counted::deallocations = 0;
    browser.failObjectCreation(2);
    NPObject* first = np().createobject(nullptr, &countedClass);
    NPObject* second = np().createobject(nullptr, &countedClass);
    NPObject* third = np().createobject(nullptr, &countedClass);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Only the second creation is refused, so one fault is counted and two deallocations follow,
    // for the first and third objects.
    EXPECT_EQ(browser.injectedFaults(), 1u);
    EXPECT_EQ(browser.liveObjects(), 3u);  // two objects and the window
    np().releaseobject(first);
    np().releaseobject(third);
    EXPECT_EQ(Counted::deallocations, 2);
    EXPECT_TRUE(browser.finish().clean());
}

TEST(ObjectCreationFaults, ClearedPlanRefusesNothing) {
    Browser browser;
    browser.failObjectCreation(1, FaultMode::FromThenOn);
    browser.failAllocation(1, FaultMode::FromThenOn);
    // Both plans would refuse from the very first request on, so the two successes below show that
    // one call clears both.
    browser.clearFaults();
    NPObject* object = np().createobject(nullptr, &bareClass);
    void* block = np().memalloc(1);
    EXPECT_NE(object, nullptr);
    EXPECT_NE(block, nullptr);
    np().releaseobject(object);
    np().memfree(block);
    EXPECT_EQ(browser.injectedFaults(), 0u);
    EXPECT_TRUE(browser.finish().clean());
}

TEST(ObjectCreationFaults, BrowsersOwnBlocksAreNotCounted) {
    // Only the plug-in's own NPN_MemAlloc requests are counted: the walk of its
    // out-of-memory paths does not shift when the page hands it strings.
    Browser browser;
    browser.failAllocation(1);
    PageRef page = browser.createPageObject();
    page.defineFunction("text",
                        [](const std::vector<Value>&) { return std::optional<Value>("abc"); });
    NPVariant result = voidVariant();
    ASSERT_TRUE(np().invoke(nullptr, page.get(), id("text"), nullptr, 0, &result));
    EXPECT_EQ(result.type, NPVariantType_String);
    np().releasevariantvalue(&result);
    // This is the plug-in's first own request since arming, so it is the one refused, although the
    // string answer came before it.
    EXPECT_EQ(np().memalloc(1), nullptr);
    EXPECT_EQ(browser.injectedFaults(), 1u);
    page.reset();
    EXPECT_TRUE(browser.finish().clean());
}

}  // namespace
}  // namespace tolvex::testbrowser
