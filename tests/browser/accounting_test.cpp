// The browser's books: every misdeed of a plug-in is caught, what is left behind is listed,
// and a clean run stays clean.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "browser/browser_test.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tolvex::testbrowser {
namespace {

using namespace testsupport;

// ---- Misdeeds: each is recorded as exactly one violation of the named slot ----

struct Misdeed {
    // Becomes the last part of the GoogleTest test name, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char* name;
    // Runs with the browser alive and must provoke exactly one violation. Anything else it leaves
    // behind, such as a live object, lands in other lists of the report and does not upset the
    // count.
    std::function<void(Browser&)> act;
    // The slot must equal the violation's slot, whereas the text below need only occur somewhere
    // in its description.
    const char* slot;
    const char* says;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const Misdeed& misdeed, std::ostream* out) {
    *out << misdeed.name;
}

// Creation gives a count of 1 and the release takes it to 0, so the pointer returned names an
// object that has already ended. Callers may hand it to the browser as an address to be judged,
// but must not read through it.
NPObject* deadObject(NPClass* npClass) {
    NPObject* object = np().createobject(nullptr, npClass);
    np().releaseobject(object);
    return object;
}

// A class that makes every object in the same place, as an allocator may hand out the memory
// of an object that ended.
NPObject sameAddress;
// Ignores the class asked for and returns the one static object, so two creations in a row yield
// equal pointers. Only one such object may be in use at a time.
NPObject* NP_CALLBACK sameAddressAllocate(NPP, NPClass*) {
    return &sameAddress;
}
// The object has static storage, so there is nothing to free here.
void NP_CALLBACK sameAddressDeallocate(NPObject*) {}
// Only allocation and deallocation are supplied. The null entries, from invalidation to
// construction, mean the class offers no behaviour of its own.
NPClass sameAddressClass = {
    NP_CLASS_STRUCT_VERSION,
    sameAddressAllocate,
    sameAddressDeallocate,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Each entry gives a test name, the act, the slot blamed and a piece of the expected description.
// Adding an entry adds a test, because the suite below is instantiated from the whole array.
const Misdeed misdeeds[] = {
    {"DoubleFree",
     [](Browser&) {
         // The second memfree is the misdeed. The expected text quotes the 16 bytes, so the
         // browser has to remember a block's size after it was freed.
         void* block = np().memalloc(16);
         np().memfree(block);
         np().memfree(block);
     },
     "memfree", "(16 bytes) a second time"},
    {"FreeOfForeignMemory",
     [](Browser&) {
         static char notABlock[4];
         np().memfree(notABlock);
     },
     "memfree", "never allocated"},
    {"ReleasedTooOften",
     [](Browser&) {
         // The first release takes the count from 1 to 0 and ends the object, and the second one
         // is the violation.
         NPObject* object = np().createobject(nullptr, &countedClass);
         np().releaseobject(object);
         np().releaseobject(object);
     },
     "releaseobject", "deallocated object"},
    {"RetainOfDeadObject", [](Browser&) { np().retainobject(deadObject(&countedClass)); },
     "retainobject", "deallocated object"},
    {"InvokeOnDeadObject",
     [](Browser&) {
         NPVariant result = voidVariant();
         np().invoke(nullptr, deadObject(&countedClass), id("m"), nullptr, 0, &result);
     },
     "invoke", "deallocated object"},
    {"HasMethodOnDeadObject",
     [](Browser&) { np().hasmethod(nullptr, deadObject(&countedClass), id("m")); }, "hasmethod",
     "deallocated object"},
    {"GetPropertyOnDeadBareHeader",
     [](Browser&) {
         NPVariant result = voidVariant();
         np().getproperty(nullptr, deadObject(&bareClass), id("p"), &result);
     },
     "getproperty", "deallocated object"},
    {"HasPropertyOnEndedPageObject",
     [](Browser& browser) {
         NPObject* page = browser.createPageObject("gone").get();  // its only reference ends here
         np().hasproperty(nullptr, page, id("p"));
     },
     "hasproperty", "deallocated object (page object 'gone')"},
    {"ReleaseOfObjectNeverCreated",
     [](Browser&) {
         // The header looks sound, with a real class and a count of 1, so only its address can
         // show that createobject never made it.
         static NPObject forged{&countedClass, 1};
         np().releaseobject(&forged);
     },
     "releaseobject", "never created"},
    {"DeadObjectAsArgument",
     [](Browser& browser) {
         // The page object is alive and has the function called, which leaves the dead argument as
         // the only thing wrong with the call.
         PageRef page = browser.createPageObject();
         page.defineFunction("f");
         NPVariant arg = objectVariant(deadObject(&countedClass));
         NPVariant result = voidVariant();
         np().invoke(nullptr, page.get(), id("f"), &arg, 1, &result);
     },
     "invoke", "deallocated object"},
    {"ForgedInstanceHandle",
     [](Browser&) {
         // A genuine NPP_t, but its address is not one the browser gave out as an instance.
         static NPP_t forged{};
         np().createobject(&forged, &countedClass);
     },
     "createobject", "instance handle the browser never made"},
    {"ReleaseOfStringTheBrowserNeverAllocated",
     [](Browser&) {
         NPVariant text = stringVariant("abc");
         np().releasevariantvalue(&text);
     },
     "releasevariantvalue", "never allocated"},
    {"NotAnIdentifier",
     [](Browser&) {
         static int notAnIdentifier;
         np().identifierisstring(&notAnIdentifier);
     },
     "identifierisstring", "no identifier"},
    {"IntegerOfStringIdentifier", [](Browser&) { np().intfromidentifier(id("name")); },
     "intfromidentifier", "string identifier \"name\""},
    {"SlotNotOffered", [](Browser&) { np().geturl(nullptr, "http://example.invalid/", nullptr); },
     "geturl", "not offered"},
    {"EvaluateWithoutResultSlot",
     [](Browser& browser) {
         // Object and script are both valid here, so the null result pointer alone causes the
         // violation.
         PageRef page = browser.createPageObject();
         NPString script{"1", 1};
         np().evaluate(nullptr, page.get(), &script, nullptr);
     },
     "evaluate", "gives no result slot"},
    {"ReleaseWithOverwrittenCount",
     [](Browser&) {
         // The release that finds 0 where 1 belongs is the violation. The count is then put back
         // to 1 so that the second release ends the object normally and adds no further violation.
         NPObject* object = np().createobject(nullptr, &countedClass);
         object->referenceCount = 0;
         np().releaseobject(object);
         object->referenceCount = 1;
         np().releaseobject(object);
     },
     "releaseobject", "header was overwritten"},
    {"EnumerationListNotFromTheBrowser",
     [](Browser& browser) {
         const ObjectRef object =
             ObjectRef::adopt(browser, np().createobject(nullptr, &staticListClass));
         // The page still receives the names. The violation comes from the list itself, which
         // memalloc never handed out, and it is booked on the page's side of the call, not on a
         // plug-in slot.
         EXPECT_EQ(object.enumerate(), (std::vector<std::string>{"listed"}));
     },
     "page enumerate", "never allocated"},
    {"PageReferenceOutlivedItsObject",
     [](Browser& browser) {
         // The adopted reference is the only one, so the release below ends the object while the
         // page still holds its address. The successor then appears at that same address, where
         // comparing pointers cannot tell the two apart. Its count must still be 1 after the
         // reset.
         ObjectRef page = ObjectRef::adopt(browser, np().createobject(nullptr, &sameAddressClass));
         np().releaseobject(page.get());  // the page's reference, given back by the plug-in
         NPObject* successor = np().createobject(nullptr, &sameAddressClass);
         page.reset();  // must not count against the object now at that address
         EXPECT_EQ(successor->referenceCount, 1u);
         np().releaseobject(successor);
     },
     "page reference", "another object now has"},
    {"PageCallOnAnEmptyReference", [](Browser&) { EXPECT_FALSE(ObjectRef().invoke("m").ok); },
     "page invoke", "null object"},
    {"AsyncCallWithoutFunction",
     [](Browser&) { np().pluginthreadasynccall(nullptr, nullptr, nullptr); },
     "pluginthreadasynccall", "no function"},
};

// Adds nothing to the GoogleTest base. It gives TEST_P a suite name of its own.
class CaughtMisdeed : public ::testing::TestWithParam<Misdeed> {};

// Runs one table entry against a fresh browser. The size check is an ASSERT because the lines
// after it index the first violation, which would be out of range in an empty list.
TEST_P(CaughtMisdeed, IsOneViolationOfItsSlot) {
    Browser browser;
    GetParam().act(browser);
    const Report report = browser.finish();
    ASSERT_EQ(report.violations.size(), 1u) << report.text();
    EXPECT_EQ(report.violations[0].slot, GetParam().slot);
    EXPECT_NE(report.violations[0].what.find(GetParam().says), std::string::npos)
        << report.violations[0].what;
    EXPECT_FALSE(report.clean());
}

// The generator replaces GoogleTest's numeric suffix with the entry's name, as in
// Accounting/CaughtMisdeed.IsOneViolationOfItsSlot/DoubleFree.
INSTANTIATE_TEST_SUITE_P(Accounting, CaughtMisdeed, ::testing::ValuesIn(misdeeds),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- What is left behind ----

TEST(Accounting, LeakedBlockIsListedWithItsSize) {
    Browser browser;
    // This block takes number 1 although it is freed at once. The leaked one is therefore
    // allocation 2, which shows that numbering follows the order of allocation and not the blocks
    // still live.
    np().memfree(np().memalloc(3));
    np().memalloc(16);
    const Report report = browser.finish();
    EXPECT_TRUE(report.violations.empty());
    ASSERT_EQ(report.leakedBlocks.size(), 1u);
    EXPECT_EQ(report.leakedBlocks[0].size, 16u);
    EXPECT_EQ(report.leakedBlocks[0].allocation, 2u);
    EXPECT_FALSE(report.clean());
    EXPECT_NE(report.text().find("block #2 of 16 bytes"), std::string::npos) << report.text();
}

TEST(Accounting, LiveObjectIsListedWithClassAndCount) {
    Browser browser;
    browser.nameClass(&countedClass, "Counted");
    NPObject* object = np().createobject(nullptr, &countedClass);
    // Creation and this retain make 2 references. The report is expected to hold one entry with a
    // count of 2, not one entry per reference.
    np().retainobject(object);
    const Report report = browser.finish();
    ASSERT_EQ(report.liveObjects.size(), 1u);
    EXPECT_EQ(report.liveObjects[0].object, object);
    EXPECT_EQ(report.liveObjects[0].className, "class Counted");
    EXPECT_EQ(report.liveObjects[0].references, 2u);
}

TEST(Accounting, PageObjectThePluginKeepsIsListed) {
    Browser browser;
    PageRef callback = browser.createPageObject("callback");
    // The count goes from 1 to 2 here and back to 1 when the page lets go, so the reference listed
    // is the one the plug-in side took.
    np().retainobject(callback.get());
    callback.reset();
    const Report report = browser.finish();
    ASSERT_EQ(report.liveObjects.size(), 1u);
    EXPECT_EQ(report.liveObjects[0].className, "page object 'callback'");
    EXPECT_EQ(report.liveObjects[0].references, 1u);
}

TEST(Accounting, ObjectsDeclaredAliveAreAccepted) {
    Browser browser;
    NPObject* object = np().createobject(nullptr, &countedClass);
    browser.expectAlive(object);
    EXPECT_TRUE(browser.finish().clean());
}

TEST(Accounting, ObjectDeclaredAliveButDeallocatedIsAProblem) {
    Browser browser;
    NPObject* object = np().createobject(nullptr, &countedClass);
    browser.expectAlive(object);
    // Breaks the declaration made just above. The result is expected among the problems, which are
    // separate from the violations tied to a slot.
    np().releaseobject(object);
    const Report report = browser.finish();
    ASSERT_EQ(report.problems.size(), 1u) << report.text();
    EXPECT_NE(report.problems[0].find("declared alive but deallocated"), std::string::npos);
}

TEST(Accounting, BlocksDeclaredAliveMustMatchExactly) {
    // One block is declared, so one left over is clean and two are not. The browser is made inside
    // the loop because a second one cannot exist beside the first.
    for (const std::size_t left : {1u, 2u}) {
        Browser browser;
        browser.expectAliveBlocks(1);
        for (std::size_t i = 0; i < left; ++i) np().memalloc(8);
        const Report report = browser.finish();
        EXPECT_EQ(report.clean(), left == 1) << report.text();
    }
}

TEST(Accounting, CallNeverRunIsAProblem) {
    Browser browser;
    np().pluginthreadasynccall(
        nullptr, [](void*) {}, nullptr);
    // The behaviour is switched between two otherwise equal posts. The one made before the switch
    // is not counted and the one made after it is, hence 1 call in the report and not 2.
    browser.setPendingCallsAtDestroy(PendingCallsAtDestroy::Run);
    np().pluginthreadasynccall(
        nullptr, [](void*) {}, nullptr);
    const Report report = browser.finish();
    ASSERT_EQ(report.problems.size(), 1u) << report.text();
    EXPECT_NE(report.problems[0].find("1 asynchronous calls were never run"), std::string::npos);
}

TEST(Accounting, WritingIntoTheFunctionTableIsCaught) {
    Browser browser;
    const auto original = np().memflush;
    // The slot is only overwritten, never called, so finish() has to notice the change in the
    // table itself.
    np().memflush = nullptr;
    const Report report = browser.finish();
    // Put back ahead of the ASSERT, which returns from the test on failure and would leave the
    // slot null.
    np().memflush = original;
    ASSERT_EQ(report.violations.size(), 1u);
    EXPECT_EQ(report.violations[0].slot, "function table");
}

TEST(Accounting, CleanUseIsClean) {
    Browser browser;
    np().memfree(np().memalloc(10));
    // The count runs 1, 2, 1, 0, so every reference is given back before the browser finishes.
    NPObject* object = np().createobject(nullptr, &countedClass);
    np().retainobject(object);
    np().releaseobject(object);
    np().releaseobject(object);
    np().releaseobject(np().createobject(nullptr, &bareClass));
    PageRef page = browser.createPageObject();
    page.define("self", page);  // a cycle, broken when the page closes
    page.reset();
    const Report report = browser.finish();
    EXPECT_TRUE(report.clean()) << report.text();
}

// ---- Counting ----

TEST(Accounting, ObjectStartsAtOneAndIsDeallocatedOnceAtZero) {
    Browser browser;
    // The counter is static and other tests also end objects of this class, so it has to be reset
    // before it can be compared with 0 and 1.
    Counted::deallocations = 0;
    NPObject* object = np().createobject(nullptr, &countedClass);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->_class, &countedClass);
    EXPECT_EQ(object->referenceCount, 1u);
    EXPECT_EQ(np().retainobject(object), object);
    EXPECT_EQ(object->referenceCount, 2u);
    np().releaseobject(object);
    EXPECT_EQ(Counted::deallocations, 0);
    EXPECT_TRUE(browser.isAlive(object));
    np().releaseobject(object);
    EXPECT_EQ(Counted::deallocations, 1);
    EXPECT_FALSE(browser.isAlive(object));
    EXPECT_TRUE(browser.finish().clean());
}

TEST(Accounting, BareHeadersAreNotHandedOutAgain) {
    Browser browser;
    NPObject* first = deadObject(&bareClass);
    NPObject* second = np().createobject(nullptr, &bareClass);
    EXPECT_NE(first, second);  // so a call on the first is still seen as a call on a dead object
    EXPECT_EQ(second->_class, &bareClass);
    np().releaseobject(second);
    EXPECT_TRUE(browser.finish().clean());
}

TEST(Accounting, FreedBlocksAreNotHandedOutAgain) {
    Browser browser;
    void* first = np().memalloc(24);
    np().memfree(first);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's query function exists only in builds with AddressSanitizer, hence the guard
    // around this check and around its header.
    EXPECT_TRUE(__asan_address_is_poisoned(first));  // a late read is an error of its own
#endif
    // Asks for the same size as the freed block, the request an ordinary allocator would be most
    // likely to answer with the same address.
    void* second = np().memalloc(24);
    EXPECT_NE(first, second);
    np().memfree(second);
    EXPECT_TRUE(browser.finish().clean());
}

// ---- The fixture's check ----

TEST(Accounting, FixtureCheckFailsTheTestWithTheReport) {
    // The macro absorbs the failure and passes only if the statement produces exactly one
    // non-fatal failure containing the given text. The browser lives inside the statement, so its
    // whole life falls within the capture.
    EXPECT_NONFATAL_FAILURE(
        {
            Browser browser;
            np().memalloc(16);
            expectCleanFinish(browser);
        },
        "never freed: block #1 of 16 bytes");
}

TEST(Accounting, OnlyOneBrowserAtATime) {
    Browser browser;
    // The refusal comes from the constructor, so the second browser never comes into being. Tests
    // that need several browsers must end one before making the next.
    EXPECT_THROW(Browser second, std::logic_error);
}

class FixtureLeavesNothing : public BrowserTest {};

// Shows the baseline for tests on this fixture: object counts start at 1 because of the window,
// while block counts start at 0.
TEST_F(FixtureLeavesNothing, ItsOwnBrowserStartsEmpty) {
    EXPECT_EQ(browser.liveBlocks(), 0u);
    EXPECT_EQ(browser.liveObjects(), 1u);  // the window
    EXPECT_TRUE(browser.violations().empty());
}

}  // namespace
}  // namespace tolvex::testbrowser
