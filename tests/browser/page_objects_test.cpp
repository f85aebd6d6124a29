// Page objects as the plug-in meets them: functions, properties, arrays, the window, and the
// record of everything that reached them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "browser/browser_test.h"
#include "test_support.h"

namespace tolvex::testbrowser {
namespace {

using namespace testsupport;

using Kind = PageCall::Kind;

// Checks page objects from both sides: as a plug-in calls them through the np() table, and as the
// page calls them through PageRef. A typical test builds an object, gives it functions or
// properties, makes calls, and then compares the answer, the reference counts, the live blocks and
// the recorded calls. Those counts are exact, so an answer that owns a block or a reference has to
// be released before the next count is read. Defining and inspecting an object from the test
// leaves no record; calls on it do, even failed ones. Arrays add rules for their length, and the
// window is a page object the browser already has.
class PageObjects : public BrowserTest {};

TEST_F(PageObjects, FunctionReceivesTheArgumentsAndItsAnswerIsTheResult) {
    PageRef callback = browser.createPageObject("callback");
    std::vector<Value> received;
    // The handler writes into a local of the test by reference, so that local has to outlive every
    // call. It runs inside invoke itself, which is why the arguments can be compared straight
    // afterwards.
    callback.defineFunction("readValue", [&](const std::vector<Value>& args) {
        received = args;
        return std::optional<Value>("stored");
    });
    PageRef other = browser.createPageObject();
    const NPVariant args[] = {stringVariant("name"), stringVariant(""),
                              [] {
                                  NPVariant v;
                                  v.type = NPVariantType_Int32;
                                  v.value.intValue = 65535;
                                  return v;
                              }(),
                              objectVariant(other.get())};
    NPVariant result = voidVariant();
    ASSERT_TRUE(np().invoke(nullptr, callback.get(), id("readValue"), args, 4, &result));

    // The object argument compares equal to the PageRef it came from, so identity survives the
    // trip through NPVariant and not just the kind of value.
    const std::vector<Value> expected = {"name", "", 65535, other};
    EXPECT_EQ(received, expected);
    // The size is asserted, not just expected, because the next line indexes the list and would
    // read past an empty one.
    ASSERT_EQ(callback.callsTo("readValue").size(), 1u);
    const PageCall call = callback.callsTo("readValue")[0];
    EXPECT_EQ(call.kind, Kind::Invoke);
    EXPECT_EQ(call.args, expected);
    EXPECT_TRUE(call.succeeded);
    EXPECT_EQ(call.objectLabel, "callback");

    // The answer is the plug-in's now: a browser block it gives back.
    ASSERT_EQ(result.type, NPVariantType_String);
    EXPECT_EQ(Value::fromVariant(result), Value("stored"));
    // One block is the string answer alone: neither the arguments nor their recorded copies occupy
    // browser blocks.
    EXPECT_EQ(browser.liveBlocks(), 1u);
    np().releasevariantvalue(&result);
    // Releasing also turns the variant void, so the slot no longer points at the freed block.
    EXPECT_EQ(result.type, NPVariantType_Void);
}

// A failed call still writes null into the result: a plug-in must go by the answer alone.
TEST_F(PageObjects, MissingAndFailingFunctionsFailWithNullInTheResult) {
    PageRef callback = browser.createPageObject();
    callback.defineFunction("throws", failingFunction());
    // One function is defined and fails, the other was never defined. The plug-in sees the same
    // outcome for both, and both attempts are recorded.
    for (const char* name : {"throws", "missing"}) {
        NPVariant result;
        result.type = NPVariantType_Int32;  // a stale slot is overwritten
        EXPECT_FALSE(np().invoke(nullptr, callback.get(), id(name), nullptr, 0, &result)) << name;
        EXPECT_EQ(result.type, NPVariantType_Null) << name;
        ASSERT_EQ(callback.callsTo(name).size(), 1u) << name;
        EXPECT_FALSE(callback.callsTo(name)[0].succeeded) << name;
    }
    // Only hasmethod tells the two apart: it asks whether a function is defined, not whether
    // calling it would succeed.
    EXPECT_TRUE(np().hasmethod(nullptr, callback.get(), id("throws")));
    EXPECT_FALSE(np().hasmethod(nullptr, callback.get(), id("missing")));
}

TEST_F(PageObjects, EveryAccessIsRecordedInOrder) {
    PageRef page = browser.createPageObject("page");
    page.define("present", 1).defineFunction("f");
    NPVariant value = stringVariant("written");
    // One slot serves two calls with no release between them, because the absent property answers
    // void, which owns nothing.
    NPVariant result = voidVariant();
    np().hasproperty(nullptr, page.get(), id("present"));
    np().getproperty(nullptr, page.get(), id("absent"), &result);
    np().setproperty(nullptr, page.get(), id("x"), &value);
    np().hasmethod(nullptr, page.get(), id("f"));
    np().invoke(nullptr, page.get(), id("g"), nullptr, 0, &result);
    np().removeproperty(nullptr, page.get(), id("x"));

    struct Seen {
        Kind kind;
        std::string name;
        bool succeeded;
    };
    // Only the call to g fails, since no such function was defined. Reading the absent property
    // counts as a success, as its answer is void and not an error.
    const std::vector<Seen> expected = {{Kind::Has, "present", true}, {Kind::Get, "absent", true},
                                        {Kind::Set, "x", true},       {Kind::HasMethod, "f", true},
                                        {Kind::Invoke, "g", false},   {Kind::Remove, "x", true}};
    const std::vector<PageCall> calls = page.calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, expected[i].kind) << i;
        EXPECT_EQ(calls[i].name, expected[i].name) << i;
        EXPECT_EQ(calls[i].succeeded, expected[i].succeeded) << i;
    }
    // Index 2 is the write of x. The record keeps the written value although the last call removed
    // x from the object.
    EXPECT_EQ(calls[2].args, std::vector<Value>{"written"});
    EXPECT_FALSE(page.value("x").has_value());
    // The browser's own list is no longer than this object's, so neither define nor value added an
    // entry.
    EXPECT_EQ(browser.pageCalls().size(), calls.size());
}

TEST_F(PageObjects, PropertiesReadBackAsWrittenAndMissingOnesAsVoid) {
    PageRef page = browser.createPageObject();
    PageRef held = browser.createPageObject("held");
    // One value of each kind, stored under the integer names 0 to 6; 2.5, for example, is written
    // and read under identifier 4.
    const std::vector<Value> values = {Value(), nullptr, true, -3, 2.5, "text", held};
    for (std::size_t i = 0; i < values.size(); ++i) {
        page.define(Name(static_cast<int32_t>(i)), values[i]);
        NPVariant result = voidVariant();
        ASSERT_TRUE(np().getproperty(nullptr, page.get(),
                                     np().getintidentifier(static_cast<int32_t>(i)), &result));
        EXPECT_EQ(Value::fromVariant(result), values[i]);
        // Released in every round, because the string answer owns a block and the object answer a
        // reference.
        np().releasevariantvalue(&result);
    }
    NPVariant missing;
    // The slot starts with another type, so finding void in it proves that the call wrote to it.
    missing.type = NPVariantType_Bool;
    EXPECT_TRUE(np().getproperty(nullptr, page.get(), id("nothing"), &missing));
    EXPECT_EQ(missing.type, NPVariantType_Void);
    // A missing property and one that holds void both read as void with success; hasproperty is
    // what separates them.
    EXPECT_FALSE(np().hasproperty(nullptr, page.get(), id("nothing")));
}

TEST_F(PageObjects, StoredObjectIsHeldUntilReplaced) {
    PageRef page = browser.createPageObject();
    PageRef held = browser.createPageObject("held");
    page.define("p", held);
    // One reference is the test's own handle, the other belongs to the property.
    EXPECT_EQ(held.references(), 2u);
    page.define("p", 0);
    EXPECT_EQ(held.references(), 1u);
    // The variant adds no reference of its own: after the write the count is 2, the handle and
    // property q, so there is nothing to release here.
    NPVariant value = objectVariant(held.get());
    np().setproperty(nullptr, page.get(), id("q"), &value);
    EXPECT_EQ(held.references(), 2u);
    page.reset();  // the page object ends and lets go
    EXPECT_EQ(held.references(), 1u);
}

TEST_F(PageObjects, EnumerationListsNamesInABlockThePluginFrees) {
    PageRef page = browser.createPageObject();
    page.define("a", 1).define(Name(0), 2).defineFunction("f");
    NPIdentifier* names = nullptr;
    uint32_t count = 0;
    // Functions are listed together with properties, and integer names appear as integer
    // identifiers.
    ASSERT_TRUE(np().enumerate(nullptr, page.get(), &names, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(names[0], id("a"));
    EXPECT_EQ(names[1], np().getintidentifier(0));
    EXPECT_EQ(names[2], id("f"));
    EXPECT_EQ(browser.liveBlocks(), 1u);
    // The list is a single block, so one memfree returns it. The identifiers in it are not freed,
    // since NPAPI identifiers last as long as the browser.
    np().memfree(names);
}

TEST_F(PageObjects, DefaultFunctionAndConstructorAnswerWhenDefined) {
    PageRef page = browser.createPageObject();
    NPVariant result = voidVariant();
    // Without a handler both calls fail, yet both are recorded. They take indexes 0 and 1, which
    // is why the successful calls are looked up at 2 and 3 below.
    EXPECT_FALSE(np().invokeDefault(nullptr, page.get(), nullptr, 0, &result));
    EXPECT_FALSE(np().construct(nullptr, page.get(), nullptr, 0, &result));
    PageRef made = browser.createPageObject("made");
    page.defineDefaultFunction([](const std::vector<Value>& args) {
        return std::optional<Value>(static_cast<int32_t>(args.size()));
    });
    // The handler captures the handle by reference and so holds no count itself; the second
    // reference seen below can only be the answer's.
    page.defineConstructor([&](const std::vector<Value>&) { return std::optional<Value>(made); });
    const NPVariant arg = stringVariant("x");
    ASSERT_TRUE(np().invokeDefault(nullptr, page.get(), &arg, 1, &result));
    EXPECT_EQ(Value::fromVariant(result), Value(1));
    // The slot can be reused unreleased because the previous answer was an integer.
    ASSERT_TRUE(np().construct(nullptr, page.get(), nullptr, 0, &result));
    EXPECT_EQ(result.value.objectValue, made.get());
    EXPECT_EQ(made.references(), 2u);  // one for the caller
    np().releasevariantvalue(&result);
    const std::vector<PageCall> calls = page.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].kind, Kind::InvokeDefault);
    EXPECT_EQ(calls[3].kind, Kind::Construct);
}

TEST_F(PageObjects, ObjectsReturnedToThePageAreItsToRelease) {
    // The page side of a call on a page object, as ObjectRef makes it.
    PageRef page = browser.createPageObject();
    PageRef made = browser.createPageObject("made");
    page.defineFunction("make",
                        [&](const std::vector<Value>&) { return std::optional<Value>(made); });
    Reply reply = page.invoke("make");
    ASSERT_TRUE(reply.ok);
    // The reply names the object twice, as a value and as a handle, but only the handle counts: 2
    // falls to 1 when it is reset, while the value is still there.
    EXPECT_EQ(reply.value, Value(made));
    EXPECT_EQ(reply.object.get(), made.get());
    EXPECT_EQ(made.references(), 2u);
    reply.object.reset();
    EXPECT_EQ(made.references(), 1u);
}

TEST_F(PageObjects, PageSideCallsReachThePageObjectAndAreRecorded) {
    PageRef page = browser.createPageObject();
    page.define("a", 1).defineFunction("f");
    EXPECT_TRUE(page.hasMethod("f"));
    EXPECT_TRUE(page.hasProperty("a"));
    EXPECT_EQ(page.getProperty("a").value, Value(1));
    EXPECT_TRUE(page.setProperty("b", "two"));
    EXPECT_EQ(page.value("b"), std::optional<Value>("two"));
    // The function f was defined before b was set but is listed after it, so the list does not
    // follow the order of definition.
    EXPECT_EQ(page.enumerate(), (std::vector<std::string>{"a", "b", "f"}));
    EXPECT_TRUE(page.removeProperty("a"));
    EXPECT_FALSE(page.hasProperty("a"));
    // Seven entries for seven calls. Reading b back with value is missing here because it looks at
    // the object without making a call.
    const std::vector<Kind> expected = {Kind::HasMethod, Kind::Has,    Kind::Get, Kind::Set,
                                        Kind::Enumerate, Kind::Remove, Kind::Has};
    std::vector<Kind> kinds;
    for (const PageCall& call : page.calls()) kinds.push_back(call.kind);
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(browser.liveBlocks(), 0u);  // the argument and the list were given back
}

TEST_F(PageObjects, MadeVariantsBelongToTheirReceiver) {
    // The variant comes with ownership, as an answer from a browser would, so the test has to
    // release it like a plug-in.
    NPVariant text = browser.makeVariant("owned");
    EXPECT_EQ(Value::fromVariant(text), Value("owned"));
    EXPECT_EQ(browser.liveBlocks(), 1u);
    np().releasevariantvalue(&text);
    PageRef page = browser.createPageObject();
    // An object variant owns a reference where a string variant owns a block; the same release
    // call handles both.
    NPVariant object = browser.makeVariant(page);
    EXPECT_EQ(page.references(), 2u);
    np().releasevariantvalue(&object);
    EXPECT_EQ(page.references(), 1u);
    // As in real browsers, an empty string has a block of its own: one zero byte.
    NPVariant empty = browser.makeVariant("");
    EXPECT_EQ(empty.value.stringValue.UTF8Length, 0u);
    // The length is 0 but the pointer is not null, so even an empty string has to be released or
    // its block stays live.
    ASSERT_NE(empty.value.stringValue.UTF8Characters, nullptr);
    EXPECT_EQ(empty.value.stringValue.UTF8Characters[0], '\0');
    EXPECT_EQ(browser.liveBlocks(), 1u);
    np().releasevariantvalue(&empty);
    EXPECT_EQ(browser.liveBlocks(), 0u);
}

// A browser reads a boolean's byte as a C++ bool: 0 and 1 are false and true, any other byte
// an invalid value that a JavaScript engine crashes on, so passing one is a violation and the
// call fails, whichever way the boolean goes (argument, property value).
TEST(PageObjectBooleans, ABooleanWhoseByteIsNeitherZeroNorOneIsAViolation) {
    Browser browser;  // its own: this test ends with violations on purpose
    PageRef page = browser.createPageObject();
    page.defineFunction("take");
    // The first two bytes are valid and the other three are not. Each bad byte is passed twice,
    // once as an argument and once as a property value.
    for (const unsigned char byte : {0x00, 0x01, 0x02, 0x80, 0xff}) {
        SCOPED_TRACE(int{byte});
        // Violations pile up over the rounds, so each round compares with the count at its own
        // start.
        const std::size_t violationsBefore = browser.violations().size();
        NPVariant flag = voidVariant();
        flag.type = NPVariantType_Bool;
        // The byte is copied in raw. An ordinary assignment would convert 0x02 to true and store
        // 1, and the invalid value would never reach the browser.
        std::memcpy(&flag.value.boolValue, &byte, 1);
        NPVariant result = voidVariant();
        const bool invoked = np().invoke(nullptr, page.get(), id("take"), &flag, 1, &result);
        const bool set = np().setproperty(nullptr, page.get(), id("flag"), &flag);
        const std::vector<Violation> violations = browser.violations();
        if (byte <= 1) {
            EXPECT_TRUE(invoked && set);
            EXPECT_EQ(page.callsTo("take").back().args, std::vector<Value>{Value(byte == 1)});
            EXPECT_EQ(page.value("flag"), Value(byte == 1));
            EXPECT_EQ(violations.size(), violationsBefore);
        } else {
            EXPECT_FALSE(invoked);
            EXPECT_FALSE(set);
            ASSERT_EQ(violations.size(), violationsBefore + 2);
            // The two new violations come in call order: the one at the old count is from invoke,
            // the last one from setproperty.
            EXPECT_EQ(violations[violationsBefore].slot, "invoke");
            // The message gives the byte in decimal, so 0x80 is looked for as 128.
            EXPECT_NE(violations.back().what.find("boolean whose byte is " + std::to_string(byte)),
                      std::string::npos)
                << violations.back().text();
        }
    }
    page.reset();
    const Report report = browser.finish();
    // Three bad bytes times two calls make six, so letting go of the object and finishing add no
    // violation of their own.
    EXPECT_EQ(report.violations.size(), 6u) << report.text();
}

// ---- Arrays ----

struct LengthCase {
    // Also becomes the end of the test's name, so it has to be unique among the cases and made of
    // letters, digits or underscores.
    const char* name;
    std::vector<Value> elements;
    // Left empty, the length set by createArray stands. What counts is whether a value is present,
    // so a length of 0 could be given too.
    std::optional<Value> setLength;  // by the test, before the writes
    std::vector<int32_t> writes;     // elements written by the plug-in afterwards
    Value expectedLength;
};

// GoogleTest finds this by argument lookup and prints the case by its name instead of dumping its
// bytes.
void PrintTo(const LengthCase& length, std::ostream* out) {
    *out << length.name;
}

class ArrayLength : public BrowserTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ArrayLength, FollowsTheHighestElementUnlessMadeOdd) {
    const LengthCase& c = GetParam();
    PageRef array = browser.createArray(c.elements);
    // Has to come before the writes, because the odd cases check that later writes leave such a
    // length alone.
    if (c.setLength) array.setLength(*c.setLength);
    for (const int32_t index : c.writes) {
        const NPVariant value = stringVariant("e");
        ASSERT_TRUE(np().setproperty(nullptr, array.get(), np().getintidentifier(index), &value));
    }
    EXPECT_EQ(array.length(), c.expectedLength);
    NPVariant read = voidVariant();
    // The length is read a second time as the plug-in would see it; both views have to agree, even
    // when the length is a double or a string.
    ASSERT_TRUE(np().getproperty(nullptr, array.get(), id("length"), &read));
    EXPECT_EQ(Value::fromVariant(read), c.expectedLength);
    np().releasevariantvalue(&read);
}

// A write past the end makes the length the index plus one: index 4 in an array of one element
// gives 5, while index 1 in an array of three leaves 3. Once the length is a double or a string it
// no longer moves: after 2.9, a write to index 7 still reads 2.9.
INSTANTIATE_TEST_SUITE_P(Arrays, ArrayLength,
                         ::testing::Values(LengthCase{"Empty", {}, {}, {}, 0},
                                           LengthCase{"FromElements", {"a", "b", "c"}, {}, {}, 3},
                                           LengthCase{"WriteInside", {"a", "b", "c"}, {}, {1}, 3},
                                           LengthCase{"WriteBeyond", {"a"}, {}, {4}, 5},
                                           LengthCase{"WriteInOrder", {}, {}, {0, 1, 2}, 3},
                                           LengthCase{
                                               "DoubleLength", {"a", "b", "c"}, 2.9, {}, 2.9},
                                           LengthCase{"NegativeDouble", {}, -1.5, {}, -1.5},
                                           LengthCase{"StringLength", {"a"}, "2", {5}, "2"},
                                           LengthCase{"OddStaysOdd", {"a"}, 2.9, {7}, 2.9}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(PageObjects, ArrayElementsReadAsIntegerProperties) {
    PageRef array = browser.createArray({"x", 2});
    NPVariant first = voidVariant();
    ASSERT_TRUE(np().getproperty(nullptr, array.get(), np().getintidentifier(0), &first));
    EXPECT_EQ(Value::fromVariant(first), Value("x"));
    np().releasevariantvalue(&first);
    // Two elements occupy indexes 0 and 1, so 2 is the first index that does not exist.
    EXPECT_TRUE(np().hasproperty(nullptr, array.get(), np().getintidentifier(1)));
    EXPECT_FALSE(np().hasproperty(nullptr, array.get(), np().getintidentifier(2)));
    EXPECT_FALSE(np().hasproperty(nullptr, array.get(), id("0")));  // not the same identifier
}

TEST_F(PageObjects, ScriptWritingLengthTruncatesOrFails) {
    PageRef array = browser.createArray({"a", "b", "c"});
    NPVariant two;
    two.type = NPVariantType_Int32;
    two.value.intValue = 2;
    // Shortening from 3 to 2 drops the element at index 2 and keeps those below it.
    ASSERT_TRUE(np().setproperty(nullptr, array.get(), id("length"), &two));
    EXPECT_EQ(array.length(), Value(2));
    EXPECT_FALSE(array.value(2).has_value());
    EXPECT_EQ(array.value(1), std::optional<Value>("b"));
    NPVariant odd;
    odd.type = NPVariantType_Double;
    odd.value.doubleValue = 1.5;
    // A script cannot give an array a fractional length, though the test itself can through
    // setLength. The refused write leaves the length at 2.
    EXPECT_FALSE(np().setproperty(nullptr, array.get(), id("length"), &odd));  // a range error
    EXPECT_EQ(array.length(), Value(2));
}

// ---- The window ----

TEST_F(PageObjects, WindowPropertiesAreSetByTheTest) {
    PageRef callback = browser.createPageObject("callback");
    browser.window().define("jsCallBack", callback);
    // This handle is taken after the property was defined through another one and still sees it,
    // as both refer to the same window object.
    const PageRef window = browser.window();
    EXPECT_EQ(window.label(), "window");
    EXPECT_EQ(window.value("jsCallBack"), std::optional<Value>(callback));
    NPVariant read = voidVariant();
    ASSERT_TRUE(np().getproperty(nullptr, window.get(), id("jsCallBack"), &read));
    EXPECT_EQ(read.value.objectValue, callback.get());
    np().releasevariantvalue(&read);
    // The only entry is the plug-in's read; the test's own define and value calls are not in the
    // record.
    ASSERT_EQ(window.callsTo("jsCallBack").size(), 1u);
    EXPECT_EQ(window.callsTo("jsCallBack")[0].kind, Kind::Get);
}

}  // namespace
}  // namespace tolvex::testbrowser
