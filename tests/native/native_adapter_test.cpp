// The native adapter driven through a site as the page drives it: how a component is made and
// given its host, what becomes of its library, property reads and writes, method calls across
// their inputs, the description by number, and what happens once there is no component.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "native_fixture.h"
#include "script/exceptions.h"
#include "script/script_values.h"

namespace tolvex::native_tests {
namespace {

using NativeAdapterTest = NativeSiteTest;

// ---- Making the component ----

TEST_F(NativeAdapterTest, TheComponentIsMadeAndGivenItsHostInTheFixedOrder) {
    // The same creation is run against components that answer SetPlatformCapabilities differently
    // or lack the export. The whole record is compared, so an extra, missing or swapped call fails
    // a case even if the site ends up with the right name and version.
    struct Case {
        const char* name;
        const char16_t* library;
        const char* capabilities;  // the class's SetPlatformCapabilities statement
        Lines expected;
    };
    // The object is made before the platform capabilities are settled, so this line comes first in
    // each case, and the site's own set-up follows from it.
    const Lines made = {"GetClassObject(\"Reader\") -> Reader#1"};
    // These four calls end every expected record, including the one where Initialize is left out:
    // a component that refuses the capabilities still gets the memory manager and locale and is
    // still asked for version and name. The locale is the one newSite() stores in the site before
    // attaching.
    const Lines rest = {"Reader#1.AttachMemoryManager(0x*)", "Reader#1.SetLocaleName(\"en_GB\")",
                        "Reader#1.GetComponentVersion()", "Reader#1.GetExtensionName()"};
    // Puts the part that varies between the fixed start and end. With the single line
    // "SetPlatformCapabilities(1) -> -1" as the middle, the result has 1 + 1 + 4 = 6 lines and no
    // Initialize among them.
    auto join = [&](Lines middle) {
        Lines lines = made;
        lines.insert(lines.end(), middle.begin(), middle.end());
        lines.insert(lines.end(), rest.begin(), rest.end());
        return lines;
    };
    // Answers 0 and 1 both lead on to Initialize, and so does a library without the export, which
    // simply has no line for the question. Of the answers tried here, -1 is the one that
    // suppresses Initialize.
    const Case cases[] = {
        {"capabilities answer 0", test_components::kFullComponent, "",
         join({"SetPlatformCapabilities(1) -> 0", "Reader#1.Initialize(0x*)"})},
        {"capabilities answer 1", test_components::kFullComponent, "capabilities 1",
         join({"SetPlatformCapabilities(1) -> 1", "Reader#1.Initialize(0x*)"})},
        {"capabilities answer -1: no Initialize", test_components::kFullComponent,
         "capabilities -1", join({"SetPlatformCapabilities(1) -> -1"})},
        {"no capabilities export", test_components::kNoPlatformCapabilitiesComponent, "",
         join({"Reader#1.Initialize(0x*)"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The library differs between cases, so its record is read through a handle on that
        // library and not through the fixture's own component, which is tied to the full one.
        ConfigurableComponent variant{c.library};
        variant.configure(std::string("class Reader\n  extension \"Rdr\"\n  version 12\n") +
                          c.capabilities);
        // Counted before the site exists, so that the balance covers the whole attach, including
        // the text the component hands out as its extension name.
        const int64_t heapBefore = hostHeapBlocksInUse();
        ObjectRef site = makeSite(u"Reader", c.library);
        // The pointer went in null: no "slot not null" on the first line.
        EXPECT_EQ(withoutPointers(variant.log()), c.expected);
        EXPECT_EQ(siteOf(site)->extensionName, u"Rdr");
        EXPECT_EQ(siteOf(site)->version, 12);
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore)
            << "the extension name went back through the host's memory manager";
        // The addresses differ from run to run, which is why the comparison above masks them. Here
        // they are read back from the unmasked record to look at the interfaces themselves.
        const HostPointers host = hostPointersOf(variant.log());
        EXPECT_NE(host.memory, nullptr);
        // The two types are unrelated, so both go through void* to be compared. In the case
        // without Initialize there is no line to read base from and it stays null; the check then
        // holds because memory is not null.
        EXPECT_NE(static_cast<void*>(host.base), static_cast<void*>(host.memory));
        // The site was created for the current plug-in instance, so the test drops its reference
        // before it moves on to a new instance for the next case.
        site.reset();
        newInstance();
    }
}

TEST_F(NativeAdapterTest, AComponentRefusingItsHostRaisesWithoutMessageAndIsKept) {
    struct Case {
        const char* statement;
        std::string lastLine;
    };
    // The last line shows where the attach stopped. When Initialize fails, AttachMemoryManager is
    // never reached; when AttachMemoryManager fails, the locale, version and name calls are
    // missing.
    const Case cases[] = {
        {"initialize fail", "Reader#1.Initialize(0x*)"},
        {"attach fail", "Reader#1.AttachMemoryManager(0x*)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        component.configure(std::string("class Reader\n  ") + c.statement);
        // Making and attaching are separate steps here because makeSite() would throw before it
        // returned the site, and the test still needs that site to look at the adapter afterwards.
        ObjectRef site = newSite();
        // Stays empty if nothing is thrown, so the comparison below also fails when the attach
        // wrongly succeeds.
        std::optional<std::string> raised;
        try {
            attach(site, u"Reader");
        } catch (const lib_exception& failure) {
            // The handler would also catch a class derived from lib_exception. Since the exception
            // is caught by reference, typeid gives its real type and accepts nothing but the base
            // class itself.
            EXPECT_EQ(typeid(failure), typeid(lib_exception));
            raised = failure.what();
        }
        EXPECT_EQ(raised, "Unknown exception") << "a lib_exception without a message";
        EXPECT_TRUE(adapterOf(site).hasObject());
        EXPECT_EQ(withoutPointers(component.log()).back(), c.lastLine);
        EXPECT_EQ(siteOf(site)->extensionName, u"") << "the attach stopped there";
        // The component is still the adapter's: "done" ends it.
        component.clearLog();
        EXPECT_TRUE(site.invoke("done").ok);
        // The refusal does not shorten the ending: Shutdown is still called, then DestroyObject,
        // even on a component whose Initialize failed.
        EXPECT_EQ(component.log(), (Lines{"Reader#1.Shutdown()", "DestroyObject(Reader#1)"}));
        EXPECT_EQ(component.liveObjects(), 0);
        site.reset();
        newInstance();
    }
}

TEST_F(NativeAdapterTest, WithoutAnObjectTheLibraryIsKeptOnlyWhenItMadeTheAttempt) {
    {
        // GetClassObject answers 0: no object, the library stays loaded.
        const ComponentCopy copy(test_components::kFullComponent);
        {
            // The inner scope matters: both the site and this handle on the library must be gone
            // before the check below, or the test itself would keep the module loaded. The site is
            // declared later and therefore goes first.
            ConfigurableComponent own{copy.path()};
            own.configure("class Reader\n  create fail");
            ObjectRef site = makeSite(u"Reader", copy.path());
            EXPECT_FALSE(adapterOf(site).hasObject());
            EXPECT_EQ(own.log(), Lines{"GetClassObject(\"Reader\") -> 0"});
        }
        // The GetClassObject line written above is still in the module's record if the module
        // lived on. A fresh load would start with an empty record.
        EXPECT_TRUE(moduleStayedLoaded(copy.path()));
    }
    {
        // No GetClassObject: the library is freed again.
        const ComponentCopy copy(test_components::kNoClassObjectComponent);
        {
            // This library has no GetClassObject, so the attempt to make an object leaves no line
            // behind. Without a call of the test's own, the record would be empty whether the
            // module stayed or not, and the check at the end could not tell the two apart.
            ConfigurableComponent own{copy.path()};
            own.configure("class Reader");
            const auto classNames = reinterpret_cast<GetClassNamesFn>(
                platform::findExport(own.library(), "GetClassNames"));
            ASSERT_NE(classNames, nullptr);
            classNames();  // a mark in the module's record
            ObjectRef site = makeSite(u"Reader", copy.path());
            EXPECT_FALSE(adapterOf(site).hasObject());
            EXPECT_EQ(own.log(), Lines{"GetClassNames()"});
        }
        EXPECT_FALSE(moduleStayedLoaded(copy.path()));
    }
    {
        // A library that cannot be loaded raises nothing either.
        ObjectRef site = makeSite(u"Reader", u"/no/such/folder/TolvexWin32_39.dll");
        EXPECT_FALSE(adapterOf(site).hasObject());
        // With no component to ask, the version remains -1, even though the attach was told to
        // read it.
        EXPECT_EQ(siteOf(site)->version, -1);
    }
}

TEST_F(NativeAdapterTest, TheClassNameIsKeptWithoutALibraryAndAnEmptyOneIsPassedAsEmptyText) {
    component.configure("class Reader");
    ObjectRef site = makeSite(u"Reader", u"");
    EXPECT_FALSE(adapterOf(site).hasObject());
    EXPECT_EQ(component.log(), Lines{}) << "an empty path loads nothing";
    // A later creation without a class name uses the name kept from before.
    adapterOf(site).createObject(u"", test_components::kFullComponent);
    // The first attach failed for want of a library but still stored "Reader". The second creation
    // passes an empty name and a real path, and the record shows that the stored name was asked
    // for.
    EXPECT_TRUE(adapterOf(site).hasObject());
    EXPECT_EQ(component.log().front(), "GetClassObject(\"Reader\") -> Reader#1");
    // Ended before the record is cleared, so that the Shutdown and DestroyObject lines of this
    // site do not mix with those of the next one.
    adapterOf(site).shutdownObject();

    component.clearLog();
    // A new site has a new adapter with no earlier name to fall back on. The empty name is not
    // treated as a reason to skip the creation: the library is asked for "" and answers 0, since
    // the description knows just Reader.
    ObjectRef unnamed = makeSite(u"");
    EXPECT_EQ(component.log(), Lines{"GetClassObject(\"\") -> 0"});
}

TEST_F(NativeAdapterTest, DoneEndsTheComponentAndFreesItsLibraryWhenItCanBeDestroyed) {
    struct Case {
        const char16_t* library;
        Lines ended;
        int32_t live;
        bool libraryKept;
    };
    // Without a way to destroy the object, Shutdown is the last call it gets, one object stays
    // alive and the library has to stay loaded, because that object's code lives in it. With
    // DestroyObject the count falls to 0 and the library can go.
    const Case cases[] = {
        {test_components::kFullComponent,
         {"Reader#1.Shutdown()", "DestroyObject(Reader#1)"},
         0,
         false},
        {test_components::kNoDestroyComponent, {"Reader#1.Shutdown()"}, 1, true},
    };
    for (const Case& c : cases) {
        const ComponentCopy copy(c.library);
        SCOPED_TRACE(::testing::PrintToString(c.ended));
        {
            ConfigurableComponent own{copy.path()};
            own.configure("class Reader");
            ObjectRef site = makeSite(u"Reader", copy.path());
            // Removes the lines of the attach. What "done" writes afterwards also serves as the
            // mark that moduleStayedLoaded() looks for once this scope has closed.
            own.clearLog();
            EXPECT_TRUE(site.invoke("done").ok);
            EXPECT_FALSE(adapterOf(site).hasObject());
            EXPECT_TRUE(site.invoke("done").ok) << "a second done finds nothing to end";
            // Compared after both calls of "done", so a second Shutdown or DestroyObject would
            // show up here as an extra line.
            EXPECT_EQ(own.log(), c.ended);
            EXPECT_EQ(own.liveObjects(), c.live);
            site.reset();
            newInstance();
        }
        // Both the site and the test's own handle are gone by now, so what keeps the module loaded
        // can only be a hold the adapter did not give back.
        EXPECT_EQ(moduleStayedLoaded(copy.path()), c.libraryKept);
    }
}

// ---- Properties ----

constexpr const char* kProperties = R"(
    class Reader
      property Title rw wstr:"hello"
      property Secret w i32:1
      property Fixed r i32:3
      property Broken rw i32:0 fail-read fail-write
      property Deep r ref:wstr:"inside"
)";

// Each access goes through the same stages: look up the name, ask whether the access is allowed,
// then read or write. An unknown name and a failing access raise, with different messages, while
// an access that is not allowed ends quietly with void and never reaches ReadProperty or
// WriteProperty.
TEST_F(NativeAdapterTest, PropertiesAreReadAndWrittenWithTheRecordClearedOnEveryWayOut) {
    struct Case {
        const char* name;
        const char* method;
        std::vector<Value> args;
        std::optional<std::string> exception;
        Value read;  // what getPropertyValue answered
        Lines reached;
    };
    PageRef object = browser.createPageObject("value");
    // The numbers in the expected lines follow the order of the description: Title 0, Secret 1,
    // Fixed 2, Broken 3, Deep 4. Reading Broken therefore looks up the name, asks about 3 and
    // fails in ReadProperty(3, empty).
    const std::vector<Case> cases = {
        {"read a text",
         "getPropertyValue",
         {Value("Title")},
         std::nullopt,
         Value("hello"),
         {"Reader#1.LookupProperty(\"Title\")", "Reader#1.IsPropertyReadable(0)",
          "Reader#1.ReadProperty(0, empty)"}},
        {"read an unreadable one: void, no read",
         "getPropertyValue",
         {Value("Secret")},
         std::nullopt,
         Value(),
         {"Reader#1.LookupProperty(\"Secret\")", "Reader#1.IsPropertyReadable(1)"}},
        {"read an unknown name",
         "getPropertyValue",
         {Value("Nope")},
         "Property not found",
         Value(),
         {"Reader#1.LookupProperty(\"Nope\")"}},
        {"a failing read",
         "getPropertyValue",
         {Value("Broken")},
         "Property error",
         Value(),
         {"Reader#1.LookupProperty(\"Broken\")", "Reader#1.IsPropertyReadable(3)",
          "Reader#1.ReadProperty(3, empty)"}},
        {"read a reference: void, its target's text freed",
         "getPropertyValue",
         {Value("Deep")},
         std::nullopt,
         Value(),
         {"Reader#1.LookupProperty(\"Deep\")", "Reader#1.IsPropertyReadable(4)",
          "Reader#1.ReadProperty(4, empty)"}},
        {"write a text",
         "setPropertyValue",
         {Value("Title"), Value("x\xc3\xa9")},
         std::nullopt,
         Value(),
         {"Reader#1.LookupProperty(\"Title\")", "Reader#1.IsPropertyWritable(0)",
          "Reader#1.WriteProperty(0, wstr:\"x\xc3\xa9\")"}},
        {"write an object: Empty",
         "setPropertyValue",
         {Value("Title"), object},
         std::nullopt,
         Value(),
         {"Reader#1.LookupProperty(\"Title\")", "Reader#1.IsPropertyWritable(0)",
          "Reader#1.WriteProperty(0, empty)"}},
        {"write an unwritable one: dropped",
         "setPropertyValue",
         {Value("Fixed"), Value(int32_t{9})},
         std::nullopt,
         Value(),
         {"Reader#1.LookupProperty(\"Fixed\")", "Reader#1.IsPropertyWritable(2)"}},
        {"write a text to an unknown name",
         "setPropertyValue",
         {Value("Nope"), Value("lost")},
         "Property not found",
         Value(),
         {"Reader#1.LookupProperty(\"Nope\")"}},
        {"a failing write",
         "setPropertyValue",
         {Value("Broken"), Value("lost")},
         "Property error",
         Value(),
         {"Reader#1.LookupProperty(\"Broken\")", "Reader#1.IsPropertyWritable(3)",
          "Reader#1.WriteProperty(3, wstr:\"lost\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        component.configure(kProperties);
        ObjectRef site = makeSite(u"Reader");
        component.clearLog();
        // Taken after the attach, so the balance concerns this one property call. It is checked
        // after the cases that raise as well, where a text already converted or received must
        // still be given back.
        const int64_t heapBefore = hostHeapBlocksInUse();
        const Reply reply = site.invoke(c.method, c.args);
        EXPECT_EQ(reply.exception, c.exception);
        if (!c.exception) {
            EXPECT_EQ(reply.value, c.read);
        }
        EXPECT_EQ(component.log(), c.reached);
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "every payload went back";
        site.reset();
        newInstance();
    }
}

// ---- Methods ----

constexpr const char* kMethods = R"(
    class Calc
      method Pair 2 returns echo 1
        default 0 i32:10
        default 1 i32:20
      method Count 0 returns i32:5
      method Keep 1
      method Fails 1 returns i32:9 fail
        out 0 wstr:"changed"
      method Negative -1
      method FailsText 0 returns wstr:"partial" fail
)";

// For each parameter the adapter takes the input's element if there is one and otherwise asks the
// component for the default. The filled argument list is passed to CallFunction or CallProcedure,
// depending on HasReturnValue, and is then copied to the output array.
TEST_F(NativeAdapterTest, MethodsTakeTheirArgumentsFromTheInputAndDefaultsForTheRest) {
    struct Case {
        const char* name;
        const char* method;
        Value input;  // an array when `array` is given
        std::optional<std::vector<Value>> array;
        std::optional<Value> arrayLength;  // an odd "length" for the array
        std::optional<std::string> exception;
        Value result;
        std::optional<std::vector<Value>> output;  // nullopt: the output array untouched
        Lines reached;                             // after LookupMethod, HasReturnValue
    };
    // The questions asked for Pair before any argument is filled in. The case with the unusable
    // length ends exactly here, which shows that the input's length is checked before a default is
    // requested.
    const Lines pair = {"Calc#1.LookupMethod(\"Pair\")", "Calc#1.HasReturnValue(0)",
                        "Calc#1.GetParameterCount(0)"};
    auto pairThen = [&](Lines more) {
        Lines lines = pair;
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    // Methods are numbered as described: Pair 0, Count 1, Keep 2, Fails 3, Negative 4. Pair
    // returns its argument 1. With the input [7], argument 0 is 7, argument 1 is the default 20,
    // the result is 20 and the output becomes [7, 20]. With [1, 2, 3] the third element is ignored
    // and the result is 2.
    const std::vector<Case> cases = {
        {"an array longer than the parameters",
         "Pair",
         {},
         std::vector<Value>{Value(int32_t{1}), Value(int32_t{2}), Value(int32_t{3})},
         std::nullopt,
         std::nullopt,
         Value(int32_t{2}),
         std::vector<Value>{Value(int32_t{1}), Value(int32_t{2})},
         pairThen({"Calc#1.CallFunction(0, empty, [i32:1, i32:2], 2)"})},
        {"an array shorter than the parameters",
         "Pair",
         {},
         std::vector<Value>{Value(int32_t{7})},
         std::nullopt,
         std::nullopt,
         Value(int32_t{20}),
         std::vector<Value>{Value(int32_t{7}), Value(int32_t{20})},
         pairThen({"Calc#1.GetParameterDefault(0, 1, empty)",
                   "Calc#1.CallFunction(0, empty, [i32:7, i32:20], 2)"})},
        {"null: every default", "Pair", Value(nullptr), std::nullopt, std::nullopt, std::nullopt,
         Value(int32_t{20}), std::vector<Value>{Value(int32_t{10}), Value(int32_t{20})},
         pairThen({"Calc#1.GetParameterDefault(0, 0, empty)",
                   "Calc#1.GetParameterDefault(0, 1, empty)",
                   "Calc#1.CallFunction(0, empty, [i32:10, i32:20], 2)"})},
        {"void: every default", "Pair", Value(), std::nullopt, std::nullopt, std::nullopt,
         Value(int32_t{20}), std::vector<Value>{Value(int32_t{10}), Value(int32_t{20})},
         pairThen({"Calc#1.GetParameterDefault(0, 0, empty)",
                   "Calc#1.GetParameterDefault(0, 1, empty)",
                   "Calc#1.CallFunction(0, empty, [i32:10, i32:20], 2)"})},
        {"a scalar is the first argument", "Pair", Value(2.5), std::nullopt, std::nullopt,
         std::nullopt, Value(int32_t{20}), std::vector<Value>{Value(2.5), Value(int32_t{20})},
         pairThen({"Calc#1.GetParameterDefault(0, 1, empty)",
                   "Calc#1.CallFunction(0, empty, [f64:2.5, i32:20], 2)"})},
        {"a scalar on a method without parameters",
         "Count",
         Value("unused"),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         Value(int32_t{5}),
         std::nullopt,
         {"Calc#1.LookupMethod(\"Count\")", "Calc#1.HasReturnValue(1)",
          "Calc#1.GetParameterCount(1)", "Calc#1.CallFunction(1, empty, null, 0)"}},
        {"a procedure: the result stays void, the output gets every parameter",
         "Keep",
         {},
         std::vector<Value>{Value("t\xc3\xa9xt")},
         std::nullopt,
         std::nullopt,
         Value(),
         std::vector<Value>{Value("t\xc3\xa9xt")},
         {"Calc#1.LookupMethod(\"Keep\")", "Calc#1.HasReturnValue(2)",
          "Calc#1.GetParameterCount(2)", "Calc#1.CallProcedure(2, [wstr:\"t\xc3\xa9xt\"], 1)"}},
        {"an array whose length is not a number",
         "Pair",
         {},
         std::vector<Value>{Value(int32_t{1})},
         Value("one"),
         "Invalid arguments",
         Value(),
         std::nullopt,
         pair},
        {"a negative parameter count",
         "Negative",
         Value(nullptr),
         std::nullopt,
         std::nullopt,
         "Out of memory",
         Value(),
         std::nullopt,
         {"Calc#1.LookupMethod(\"Negative\")", "Calc#1.HasReturnValue(4)",
          "Calc#1.GetParameterCount(4)"}},
        {"an unknown method",
         "Nope",
         Value(),
         std::nullopt,
         std::nullopt,
         "Method not found",
         Value(),
         std::nullopt,
         {"Calc#1.LookupMethod(\"Nope\")"}},
        {"a failing function: output written, then the error",
         "Fails",
         Value(int32_t{1}),
         std::nullopt,
         std::nullopt,
         "Error calling method",
         Value(),
         std::vector<Value>{Value("changed")},
         {"Calc#1.LookupMethod(\"Fails\")", "Calc#1.HasReturnValue(3)",
          "Calc#1.GetParameterCount(3)", "Calc#1.CallFunction(3, empty, [i32:1], 1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        component.configure(kMethods);
        ObjectRef site = makeSite(u"Calc");
        component.clearLog();
        // A new output array per case, so that the calls recorded on it belong to this case alone.
        PageRef output = browser.createArray({}, "output");
        Value input = c.input;
        // Declared outside the condition so that the page's array is still held while the call
        // runs.
        PageRef array;
        if (c.array) {
            array = browser.createArray(*c.array, "input");
            if (c.arrayLength) array.setLength(*c.arrayLength);
            input = Value(array);
        }
        const int64_t heapBefore = hostHeapBlocksInUse();
        const Reply reply = callExt(site, c.method, input, output);
        EXPECT_EQ(reply.exception, c.exception);
        if (!c.exception) {
            EXPECT_EQ(reply.value, c.result);
        }
        EXPECT_EQ(component.log(), c.reached);
        // Checked even when the call raised: for Fails the component's change to argument 0 has to
        // arrive in the output although the caller gets an exception.
        if (c.output) {
            for (std::size_t i = 0; i < c.output->size(); ++i) {
                EXPECT_EQ(output.value(static_cast<int32_t>(i)), (*c.output)[i]) << "element " << i;
            }
            // Elements are addressed by their number as a name. For a method with two parameters
            // this looks for calls to "2", the first index past the last argument.
            EXPECT_EQ(output.callsTo(std::to_string(c.output->size())).size(), 0u)
                << "no element beyond the parameters";
        } else {
            // This covers the method without parameters and the calls that failed before an
            // argument list was complete.
            EXPECT_EQ(output.calls().size(), 0u) << "the output was not touched";
        }
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "every record was cleared";
        site.reset();
        newInstance();
    }
}

// The adapter is called directly here because the result is an out parameter that is filled before
// the exception leaves, which a page call ending in an exception does not show.
TEST_F(NativeAdapterTest, AFailedFunctionHandsOverItsResultBeforeRaising) {
    component.configure(kMethods);
    ObjectRef site = makeSite(u"Calc");
    PageRef output = browser.createArray({}, "output");
    NPVariant input = voidValue();
    NPVariant result = voidValue();
    const int64_t heapBefore = hostHeapBlocksInUse();
    std::optional<std::string> raised;
    try {
        adapterOf(site).callMethod(u"FailsText", input, output.get(), result);
    } catch (const lib_exception& failure) {
        raised = failure.what();
    }
    EXPECT_EQ(raised, "Error calling method");
    // The text arrives although the function reported failure. The variant belongs to the test,
    // which compares it first and then releases it.
    EXPECT_EQ(Value::fromVariant(result), Value("partial"));
    releaseValue(result);
    EXPECT_EQ(output.calls().size(), 0u) << "a method without parameters writes no output";
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "the result record was cleared";
}

TEST_F(NativeAdapterTest, WithoutAnOutputObjectNothingIsWrittenBack) {
    component.configure(kMethods);
    ObjectRef site = makeSite(u"Calc");
    PageRef input = browser.createArray({Value(int32_t{1}), Value(int32_t{2})}, "input");
    NPVariant inputValue = browser.makeVariant(Value(input));
    NPVariant result = voidValue();
    // A null output is accepted and merely skips the copying back. The call itself is unaffected:
    // Pair gets [1, 2] and answers with its argument 1, which is 2.
    adapterOf(site).callMethod(u"Pair", inputValue, nullptr, result);
    EXPECT_EQ(Value::fromVariant(result), Value(int32_t{2}));
    releaseValue(inputValue);
    // The input was only read.
    for (const PageCall& call : input.calls()) EXPECT_NE(call.kind, PageCall::Kind::Set);
}

// ---- The description by number ----

TEST_F(NativeAdapterTest, TheDescriptionByNumberAsksTheComponentAndPassesTheSelectorThrough) {
    // Properties and methods are numbered separately, each from 0: Alpha 0 and Beta 1, Go 0 and
    // Stop 1. Go has a default for parameter 1 but none for parameter 0, which the two
    // getParameterDefault checks rely on.
    component.configure(R"(
        class Desc
          property Alpha rw i32:1
          property Beta r i32:2
          method Go 2 returns i32:1
            default 1 wstr:"fallback"
          method Stop 0
    )");
    ObjectRef site = makeSite(u"Desc");
    component.clearLog();
    IAdapterContext& adapter = adapterOf(site);
    const int64_t heapBefore = hostHeapBlocksInUse();

    EXPECT_EQ(adapter.getPropertyCount(), 2);
    std::u16string name;
    // The second argument has no effect on the name here. Unusual values, 7 and then -3 for the
    // method, make it visible in the record that they reach the component unchanged.
    adapter.getPropertyName(1, 7, name);
    EXPECT_EQ(name, u"Beta");
    EXPECT_TRUE(adapter.isPropertyReadable(1));
    EXPECT_FALSE(adapter.isPropertyWritable(1));
    EXPECT_EQ(adapter.findProperty(u"Beta"), 1);
    EXPECT_EQ(adapter.findProperty(u"beta"), -1) << "the component decides how names match";
    EXPECT_EQ(adapter.getMethodCount(), 2);
    adapter.getMethodName(0, -3, name);
    EXPECT_EQ(name, u"Go");
    EXPECT_EQ(adapter.getParameterCount(0), 2);
    EXPECT_TRUE(adapter.hasReturnValue(0));
    EXPECT_FALSE(adapter.hasReturnValue(1));
    EXPECT_EQ(adapter.findMethod(u"Stop"), 1);
    NPVariant value = voidValue();
    EXPECT_TRUE(adapter.getParameterDefault(0, 1, value));
    EXPECT_EQ(Value::fromVariant(value), Value("fallback"));
    releaseValue(value);
    // True therefore means that the component could be asked, not that a default exists. A caller
    // learns that there is none from the void value.
    EXPECT_TRUE(adapter.getParameterDefault(0, 0, value)) << "also when the component has none";
    EXPECT_EQ(Value::fromVariant(value), Value());
    // Both reserved queries are answered by the adapter itself; neither leaves a line in the
    // record below.
    EXPECT_TRUE(adapter.reservedQueryTrue(4, -4));
    EXPECT_FALSE(adapter.reservedQueryFalse(4, -4));
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "the default's record was cleared";

    // One line for each question above, in the same order: the adapter neither remembers an
    // earlier answer nor asks for more than it was asked.
    EXPECT_EQ(component.log(), (Lines{
                                   "Desc#1.GetPropertyCount()",
                                   "Desc#1.PropertyNameAt(1, 7)",
                                   "Desc#1.IsPropertyReadable(1)",
                                   "Desc#1.IsPropertyWritable(1)",
                                   "Desc#1.LookupProperty(\"Beta\")",
                                   "Desc#1.LookupProperty(\"beta\")",
                                   "Desc#1.GetMethodCount()",
                                   "Desc#1.MethodNameAt(0, -3)",
                                   "Desc#1.GetParameterCount(0)",
                                   "Desc#1.HasReturnValue(0)",
                                   "Desc#1.HasReturnValue(1)",
                                   "Desc#1.LookupMethod(\"Stop\")",
                                   "Desc#1.GetParameterDefault(0, 1, empty)",
                                   "Desc#1.GetParameterDefault(0, 0, empty)",
                               }));
}

TEST_F(NativeAdapterTest, AComponentWithoutExtensionNameLeavesTheNameEmptyAndFreesNothing) {
    component.configure("class Quiet\n  extension none");
    // Counted before the attach, since that is when the name is requested. A free without a
    // matching allocation would lower the count just as a leak would raise it.
    const int64_t heapBefore = hostHeapBlocksInUse();
    ObjectRef site = makeSite(u"Quiet");
    EXPECT_EQ(siteOf(site)->extensionName, u"");
    EXPECT_EQ(component.log().back(), "Quiet#1.GetExtensionName()");
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
}

// ---- Without a component ----

TEST_F(NativeAdapterTest, WithoutAComponentNothingReachesForItAndTheDescriptionIsEmpty) {
    struct Case {
        const char* name;
        const char* description;
        bool done;  // ended through "done" rather than never made
    };
    // The adapter can lack its object in two ways that differ inside: after "done" the library has
    // been let go as well, while a failed creation leaves the library loaded. The answers must be
    // the same for both; the ending at the bottom of the loop is where they part.
    const Case cases[] = {
        {"after done", "class Reader\n  property Title rw i32:1\n  method Go 0", true},
        {"never made", "class Reader\n  create fail", false},
    };
    PageRef output = browser.createArray({}, "output");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        component.configure(c.description);
        ObjectRef site = makeSite(u"Reader");
        if (c.done) {
            EXPECT_TRUE(site.invoke("done").ok);
        }
        // Drops the lines from the creation and from "done", so that any line found later comes
        // from a call that should not have reached the component.
        component.clearLog();

        const Reply calls[] = {
            site.invoke("getPropertyValue", {Value("Title")}),
            site.invoke("setPropertyValue", {Value("Title"), Value(int32_t{2})}),
            callExt(site, "Go", Value(), output),
        };
        for (const Reply& reply : calls) {
            // An assertion that stops the test, because the next lines dereference the optional.
            ASSERT_TRUE(reply.exception.has_value());
            // That text is what a lib_exception raised without a message reports, so these three
            // calls must each supply a message.
            EXPECT_NE(*reply.exception, "Unknown exception") << "a message of its own";
            EXPECT_FALSE(reply.exception->empty());
        }

        IAdapterContext& adapter = adapterOf(site);
        EXPECT_FALSE(adapter.hasObject());
        EXPECT_EQ(adapter.getPropertyCount(), 0);
        EXPECT_EQ(adapter.getMethodCount(), 0);
        EXPECT_EQ(adapter.getParameterCount(0), 0);
        EXPECT_EQ(adapter.findProperty(u"Title"), -1);
        EXPECT_EQ(adapter.findMethod(u"Go"), -1);
        EXPECT_FALSE(adapter.isPropertyReadable(0));
        EXPECT_FALSE(adapter.isPropertyWritable(0));
        EXPECT_FALSE(adapter.hasReturnValue(0));
        // Filled beforehand to show that the three name getters leave the caller's text alone
        // instead of emptying it.
        std::u16string name = u"kept";
        adapter.getPropertyName(0, 0, name);
        adapter.getMethodName(0, 0, name);
        adapter.getExtensionName(name);
        EXPECT_EQ(name, u"kept");
        NPVariant value = voidValue();
        // Preset to 42 for the same reason: when getParameterDefault answers false, the value must
        // be left as it was. With a component present, a missing default gives true and void
        // instead.
        value.type = NPVariantType_Int32;
        value.value.intValue = 42;
        EXPECT_FALSE(adapter.getParameterDefault(0, 0, value));
        EXPECT_EQ(Value::fromVariant(value), Value(int32_t{42}));
        // Changing the locale without a component is quietly ignored; it neither raises nor leaves
        // a line in the record.
        adapter.applyLocale(u"de_DE");
        EXPECT_TRUE(adapter.reservedQueryTrue(0, 0));
        EXPECT_EQ(component.log(), Lines{}) << "the component was never reached";
        // Ending again: after "done" nothing is left; a library kept without an object is
        // let go through its own release path, with the empty pointer.
        adapter.shutdownObject();
        EXPECT_EQ(component.log(), c.done ? Lines{} : Lines{"DestroyObject(unknown null)"});
        site.reset();
        newInstance();
    }
}

}  // namespace
}  // namespace tolvex::native_tests
