// Holders own exactly one reference to their object, and the answers of the calls made
// through them until their next call.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "plugin/holders.h"
#include "script/browser.h"
#include "script/script_values.h"
#include "support/allocation_faults.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::PageRef;
using testbrowser::Value;
using HoldersTest = testing::CoreTest;

TEST_F(HoldersTest, AHolderOwnsOneReferenceFromConstructionToItsEnd) {
    PageRef page = browser.createPageObject();
    // The page's own reference is already counted here, so the test checks differences from this
    // number and not absolute counts.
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
    // One call moves both counts: the first object falls back to its baseline and the second rises
    // by one.
    holder.replaceObject(second.get());
    EXPECT_EQ(first.references(), firstBefore);
    EXPECT_EQ(second.references(), secondBefore + 1);
    // Replacing an object with itself must take one reference and give one back. Taking without
    // giving back would show secondBefore + 2 here.
    holder.replaceObject(second.get());
    EXPECT_EQ(second.references(), secondBefore + 1) << "still exactly one";
    holder.replaceObject(nullptr);
    EXPECT_EQ(second.references(), secondBefore);
}

TEST_F(HoldersTest, ReplacingTheOnlyReferenceWithItselfKeepsTheObject) {
    PageRef page = browser.createPageObject();
    NPObject* object = page.get();
    CNPObject holder(npp, object);
    // The count is now 1. If replaceObject released the old reference before taking the new one,
    // the count would pass through 0 and the object would be deallocated halfway through the call.
    page.reset();  // the holder's is now the only reference
    holder.replaceObject(object);
    // This must stop the test on failure, because the next line reads the count out of the object
    // itself.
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
        // The original holds a string in browser memory at this point. A copy that took over the
        // same variant would free that memory a second time when the inner block ends, so the copy
        // has to start with a void answer.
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
    // The counter makes every answer different, so reading "answer 2" below proves that the holder
    // shows the latest answer and not the one it kept from the first call.
    page.defineFunction("next", [&calls](const auto&) {
        return Value(std::string("answer ") + std::to_string(++calls));
    });
    PageRef other = browser.createPageObject("answer object");
    page.define("object", Value(other));
    CNPObject holder(npp, page.get());
    holder.callPage("next", nullptr, 0);
    // The one live block is the text of the string answer, which belongs to the holder until its
    // next call.
    EXPECT_EQ(browser.liveBlocks(), 1u);
    holder.callPage("next", nullptr, 0);
    EXPECT_EQ(browser.liveBlocks(), 1u) << "the first answer was given back";
    EXPECT_EQ(Value::fromVariant(holder.result()), Value("answer 2"));

    // The baseline already includes the references of the local variable and of the page's
    // property, so the rise by one below is the holder's answer alone.
    const uint32_t otherBefore = other.references();
    holder.readPageProperty("object");
    // Reading the property gave the string back, and an object answer costs a reference instead of
    // a block.
    EXPECT_EQ(browser.liveBlocks(), 0u);
    EXPECT_EQ(other.references(), otherBefore + 1) << "an object answer is held";
    // A request that finds nothing still gives back the answer before it; otherwise the object
    // would stay referenced behind a void result.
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
    // The void answers alone would not show that the browser was left out of it; the empty call
    // record does.
    EXPECT_TRUE(browser.pageCalls().empty());
}

TEST_F(HoldersTest, CallsPassTheirArgumentsAndUseTheHoldersInstance) {
    PageRef page = browser.createPageObject();
    page.defineFunction("take");
    CNPObject holder(npp, page.get());
    testbrowser::PageArgs args(browser, {Value("x"), Value(int32_t{2})});
    holder.callPage("take", args.data(), args.count());
    // The same arguments go out twice and the second record is the one checked, so the first call
    // must neither consume nor change them.
    holder.callPage("take", args.data(), args.count());
    const auto calls = page.callsTo("take");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, (std::vector<Value>{Value("x"), Value(int32_t{2})}));
    EXPECT_EQ(holder.identifierFor("take"), browser.identifier("take"));
}

// An object whose function and property ask the same holder once more before they answer,
// as a page function that calls into the plug-in does; its answers are strings or objects.
struct Reentering : NPObject {
    // Set only after the holder exists, since the holder needs this object for its construction.
    // It is a plain pointer and owns nothing.
    CNPObject* holder = nullptr;
    bool answersObjects = false;
    // These are borrowed: the test's page references keep both objects alive, and answer() takes a
    // new reference for each one it hands out.
    NPObject* objects[2] = {};  // the outer answer, the inner one
    int calls = 0;

    // Serves both the function and the property. The first call (level 0) asks the holder again,
    // which arrives here as level 1, answers "inner" and returns into the holder; only then does
    // level 0 write "outer". The holder therefore receives the inner answer while its outer
    // request is still under way.
    static bool answer(NPObject* object, bool property, NPVariant* result) {
        auto& self = *static_cast<Reentering*>(object);
        // The count goes up before the nested request, so that request sees level 1 and does not
        // ask again. Counting afterwards would recurse without end.
        const int level = self.calls++;
        if (level == 0) {
            if (property) {
                self.holder->readPageProperty("value");
            } else {
                self.holder->callPage("value", nullptr, 0);
            }
        }
        if (self.answersObjects) {
            result->type = NPVariantType_Object;
            // The receiver of an object result releases it, so the result must carry a reference
            // of its own.
            result->value.objectValue = browser().retainobject(self.objects[level == 0 ? 0 : 1]);
        } else {
            const char* text = level == 0 ? "outer" : "inner";
            // The receiver frees a string result through the browser, so the text must come from
            // the browser's allocator. Both words have 5 characters, and no terminator is copied
            // because the string carries its length.
            auto* bytes = static_cast<char*>(browser().memalloc(5));
            std::memcpy(bytes, text, 5);
            result->type = NPVariantType_String;
            result->value.stringValue = {bytes, 5};
        }
        return true;
    }
    static NPObject* NP_CALLBACK allocate(NPP, NPClass*) { return new Reentering; }
    static void NP_CALLBACK deallocate(NPObject* object) {
        // NPObject has no virtual destructor, so the pointer must be cast back to the type that
        // allocate() made.
        delete static_cast<Reentering*>(object);
    }
    static bool NP_CALLBACK has(NPObject*, NPIdentifier) { return true; }
    static bool NP_CALLBACK invoke(NPObject* object, NPIdentifier, const NPVariant*, uint32_t,
                                   NPVariant* result) {
        return answer(object, false, result);
    }
    static bool NP_CALLBACK get(NPObject* object, NPIdentifier, NPVariant* result) {
        return answer(object, true, result);
    }
    // The entries go by position. The null ones are, in order, invalidate, invokeDefault,
    // setProperty, removeProperty, enumerate and construct; has() stands for both hasMethod and
    // hasProperty.
    static inline NPClass npClass = {
        NP_CLASS_STRUCT_VERSION,
        allocate,
        deallocate,
        nullptr,
        has,
        invoke,
        nullptr,
        has,
        get,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
};

TEST_F(HoldersTest, ARequestThatReentersTheHolderKeepsOnlyItsOwnAnswer) {
    PageRef outer = browser.createPageObject("outer answer");
    PageRef inner = browser.createPageObject("inner answer");
    const uint32_t outerBefore = outer.references();
    const uint32_t innerBefore = inner.references();
    for (const bool property : {false, true}) {
        for (const bool objects : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (property ? "property" : "function") << ", "
                                              << (objects ? "objects" : "strings"));
            // A new object for each round starts its call count at 0, which the nesting depends
            // on. The name is qualified because the fixture's browser member hides the function.
            NPObject* object = tolvex::browser().createobject(npp, &Reentering::npClass);
            auto& reentering = *static_cast<Reentering*>(object);
            reentering.answersObjects = objects;
            reentering.objects[0] = outer.get();
            reentering.objects[1] = inner.get();
            {
                CNPObject holder(npp, object);
                reentering.holder = &holder;
                const NPVariant& answer = property ? holder.readPageProperty("value")
                                                   : holder.callPage("value", nullptr, 0);
                EXPECT_EQ(reentering.calls, 2);
                EXPECT_EQ(Value::fromVariant(answer),
                          objects ? Value(outer.get()) : Value("outer"));
                EXPECT_EQ(inner.references(), innerBefore) << "the inner answer was given back";
                // With strings only the text of "outer" may be live; an inner answer overwritten
                // without being freed would make it 2. Object answers use no block.
                EXPECT_EQ(browser.liveBlocks(), objects ? 0u : 1u);
            }
            // Gives back the reference from createobject. The holder had its own and has ended by
            // now, so this is the last one.
            tolvex::browser().releaseobject(object);
            EXPECT_EQ(browser.liveBlocks(), 0u);
            EXPECT_EQ(outer.references(), outerBefore);
        }
    }
}

// The window's reference comes with the browser's answer: a holder that cannot be made for
// want of memory gives it back.
TEST_F(HoldersTest, AWindowHolderThatCannotBeMadeGivesTheWindowBack) {
    PageRef window = browser.window();
    const uint32_t before = window.references();
    testing::AllocationFaults faults;
    uint64_t nth = 1;
    // Each round fails one later request, until a round meets no failure and the holder is made.
    // With two requests, rounds 1 and 2 fail and round 3 succeeds, which ends the loop with nth at
    // 3.
    for (;; ++nth) {
        faults.failNth(nth);
        std::optional<CWindowObject> holder;
        try {
            faults.asPlugin([&] { holder.emplace(npp); });
        } catch (const std::bad_alloc&) {
            EXPECT_FALSE(holder.has_value());
        }
        const bool failed = faults.fired();
        // A constructor that throws leaves no holder whose destructor could run, so the window's
        // reference must already be back when the exception arrives here.
        EXPECT_EQ(window.references(), failed ? before : before + 1) << "request " << nth;
        holder.reset();
        EXPECT_EQ(window.references(), before) << "request " << nth;
        if (!failed) break;
    }
    // If nothing had been allocated, the first round would succeed and the loop would end without
    // having tested a failure.
    EXPECT_GT(nth, 1u) << "the holder asks for memory";
}

TEST_F(HoldersTest, TheWindowHolderGivesBackExactlyTheReferenceItWasHandedOut) {
    PageRef window = browser.window();
    const uint32_t before = window.references();
    {
        // The browser hands the window out with a reference already taken for the caller. A holder
        // that took another would show before + 2 here and leave one behind at its end.
        CWindowObject holder(npp);
        EXPECT_EQ(holder.object(), window.get());
        EXPECT_EQ(window.references(), before + 1) << "the browser's reference, no second one";
    }
    EXPECT_EQ(window.references(), before);
}

}  // namespace
}  // namespace tolvex
