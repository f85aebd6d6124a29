// Holders own exactly one reference to their object, and the answers of the calls made
// through them until their next call.
#include <gtest/gtest.h>

#include <string>

#include "plugin/holders.h"
#include "script/script_values.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::PageRef;
using testbrowser::Value;
using HoldersTest = testing::CoreTest;

TEST_F(HoldersTest, AHolderOwnsOneReferenceFromConstructionToItsEnd) {
    PageRef page = browser.createPageObject();
    const uint32_t before = page.references();
    {
        CNPObject empty(npp);
        EXPECT_FALSE(empty.holdsObject());
        CNPObject holder(npp, page.get());
        EXPECT_EQ(page.references(), before + 1);
        EXPECT_EQ(holder.object(), page.get());
        EXPECT_EQ(holder.instance(), npp);
    }
    EXPECT_EQ(page.references(), before);
}

TEST_F(HoldersTest, ReplacingGivesBackTheOldReferenceAndTakesOneToTheNew) {
    PageRef first = browser.createPageObject("first");
    PageRef second = browser.createPageObject("second");
    const uint32_t firstBefore = first.references();
    const uint32_t secondBefore = second.references();
    CNPObject holder(npp, first.get());
    holder.replaceObject(second.get());
    EXPECT_EQ(first.references(), firstBefore);
    EXPECT_EQ(second.references(), secondBefore + 1);
    holder.replaceObject(second.get());
    EXPECT_EQ(second.references(), secondBefore + 1) << "still exactly one";
    holder.replaceObject(nullptr);
    EXPECT_EQ(second.references(), secondBefore);
}

TEST_F(HoldersTest, ReplacingTheOnlyReferenceWithItselfKeepsTheObject) {
    PageRef page = browser.createPageObject();
    NPObject* object = page.get();
    CNPObject holder(npp, object);
    page.reset();  // the holder's is now the only reference
    holder.replaceObject(object);
    ASSERT_TRUE(browser.isAlive(object));
    EXPECT_EQ(object->referenceCount, 1u);
}

TEST_F(HoldersTest, ACopyHasItsOwnReferenceButNeitherTheAnswerNorTheCache) {
    PageRef page = browser.createPageObject();
    page.defineFunction("name", [](const auto&) { return Value("a string answer"); });
    const uint32_t before = page.references();
    CNPObject original(npp, page.get());
    original.callPage("name", nullptr, 0);
    ASSERT_EQ(Value::fromVariant(original.result()), Value("a string answer"));
    {
        CNPObject copy(original);
        EXPECT_EQ(page.references(), before + 2);
        EXPECT_EQ(copy.result().type, NPVariantType_Void);
        EXPECT_EQ(copy.instance(), npp);
    }
    EXPECT_EQ(page.references(), before + 1);
    // The string answer is freed once, by the original; the browser's books say so.
}

TEST_F(HoldersTest, EachCallReleasesThePreviousAnswerFirst) {
    PageRef page = browser.createPageObject();
    int calls = 0;
    page.defineFunction("next", [&calls](const auto&) {
        return Value(std::string("answer ") + std::to_string(++calls));
    });
    PageRef other = browser.createPageObject("answer object");
    page.define("object", Value(other));
    CNPObject holder(npp, page.get());
    holder.callPage("next", nullptr, 0);
    EXPECT_EQ(browser.liveBlocks(), 1u);
    holder.callPage("next", nullptr, 0);
    EXPECT_EQ(browser.liveBlocks(), 1u) << "the first answer was given back";
    EXPECT_EQ(Value::fromVariant(holder.result()), Value("answer 2"));

    const uint32_t otherBefore = other.references();
    holder.readPageProperty("object");
    EXPECT_EQ(browser.liveBlocks(), 0u);
    EXPECT_EQ(other.references(), otherBefore + 1) << "an object answer is held";
    holder.readPageProperty("missing");
    EXPECT_EQ(other.references(), otherBefore);
    EXPECT_EQ(holder.result().type, NPVariantType_Void);
}

TEST_F(HoldersTest, AMissingOrFailingFunctionLeavesTheAnswerVoid) {
    PageRef page = browser.createPageObject();
    page.defineFunction("fails", testbrowser::failingFunction());
    CNPObject holder(npp, page.get());
    EXPECT_EQ(holder.callPage("fails", nullptr, 0).type, NPVariantType_Void);
    EXPECT_EQ(holder.callPage("missing", nullptr, 0).type, NPVariantType_Void);
}

TEST_F(HoldersTest, AnEmptyHolderCallsNothingAndAnswersVoid) {
    CNPObject empty(npp);
    EXPECT_EQ(empty.callPage("anything", nullptr, 0).type, NPVariantType_Void);
    EXPECT_EQ(empty.readPageProperty("anything").type, NPVariantType_Void);
    EXPECT_TRUE(browser.pageCalls().empty());
}

TEST_F(HoldersTest, CallsPassTheirArgumentsAndUseTheHoldersInstance) {
    PageRef page = browser.createPageObject();
    page.defineFunction("take");
    CNPObject holder(npp, page.get());
    testbrowser::PageArgs args(browser, {Value("x"), Value(int32_t{2})});
    holder.callPage("take", args.data(), args.count());
    holder.callPage("take", args.data(), args.count());
    const auto calls = page.callsTo("take");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, (std::vector<Value>{Value("x"), Value(int32_t{2})}));
    EXPECT_EQ(holder.identifierFor("take"), browser.identifier("take"));
}

TEST_F(HoldersTest, TheWindowHolderGivesBackExactlyTheReferenceItWasHandedOut) {
    PageRef window = browser.window();
    const uint32_t before = window.references();
    {
        CWindowObject holder(npp);
        EXPECT_EQ(holder.object(), window.get());
        EXPECT_EQ(window.references(), before + 1) << "the browser's reference, no second one";
    }
    EXPECT_EQ(window.references(), before);
}

}  // namespace
}  // namespace tolvex
