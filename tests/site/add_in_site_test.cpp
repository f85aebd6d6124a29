// The site as the page meets it: its four methods across the argument shapes, the page
// parameter properties, the attach order as the component saw it, the locale, and its life.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "control/component_control.h"
#include "native/native_adapter.h"
#include "script/browser.h"
#include "script/strings.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"
#include "support/core_fixture.h"
#include "support/scoped_environment.h"
#include "test_component_paths.h"

namespace tolvex {
namespace {

using test_components::ConfigurableComponent;
using testbrowser::InstanceTeardown;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Reply;
using testbrowser::Value;
using Lines = std::vector<std::string>;

using testing::ScopedEnvironment;

class AddInSiteTest : public testing::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        callback = browser.createPageObject("callback");
    }

    // A site for the test's instance, attached to the component's class; the test holds the
    // page's reference.
    ObjectRef makeSite(const std::u16string& className = u"Reader", bool readVersion = true,
                       const std::u16string& path = test_components::kFullComponent,
                       bool withCallback = true) {
        // The call is qualified because the fixture's own member named browser hides the function
        // of the same name. The function gives the plug-in's side of the browser interface, the
        // member the test's view of that browser.
        NPObject* object = tolvex::browser().createobject(npp, &AddInSite::scriptClass);
        // NPN_CreateObject returns the object with one reference already counted. Adopting takes
        // that reference over as the page's without adding another, which is why the life tests
        // find a count of exactly two once the adapter holds its own.
        ObjectRef site = ObjectRef::adopt(browser, object);
        AddInSite* native = siteOf(site);
        if (withCallback) native->callbackHolder.replaceObject(callback.get());
        // The locale must be in place before attachAdapter, because the attach itself hands it to
        // the component through SetLocaleName. A value assigned afterwards would come too late for
        // that call.
        native->locale = locale;
        native->attachAdapter(makeNativeAdapter, className, readVersion, path);
        return site;
    }

    // The downcast holds because these objects are created with AddInSite::scriptClass. The result
    // is a borrowed pointer: it adds no reference and is valid only while the site is alive.
    static AddInSite* siteOf(const ObjectRef& site) { return static_cast<AddInSite*>(site.get()); }

    // The record of the component's calls without the lines of its creation.
    Lines operations() {
        Lines lines = component.log();
        std::erase_if(lines, [](const std::string& line) {
            for (const char* skipped : {"GetClassObject", "SetPlatformCapabilities", ".Initialize(",
                                        ".AttachMemoryManager(", ".SetLocaleName(",
                                        ".GetComponentVersion(", ".GetExtensionName("}) {
                if (line.find(skipped) != std::string::npos) return true;
            }
            return false;
        });
        return lines;
    }

    // Bound to the same path that makeSite uses by default, so the configuration and the log seen
    // here belong to the component the site attaches to.
    ConfigurableComponent component{test_components::kFullComponent};
    PageRef callback;
    // Read by makeSite at the time of its call, so a test changes it first. An empty value makes
    // the attach fall back to the environment.
    std::u16string locale = u"en_GB";
};

// Title is the property at index 0 and Sum the method at index 0, which is where the zeros in the
// expected log lines come from. Sum returns its parameter 0 unchanged rather than adding: called
// with 7 alone, it receives 7 and the default 2, and answers 7.
constexpr const char* kReader = R"(
    class Reader
      extension "Rdr"
      version 1500
      property Title rw wstr:"hello"
      method Sum 2 returns echo 0
        default 0 i32:1
        default 1 i32:2
      method Touch 0
)";

TEST_F(AddInSiteTest, AttachingDrivesTheComponentInItsFixedOrder) {
    component.configure(kReader);
    ObjectRef site = makeSite();
    const AddInSite* native = siteOf(site);
    EXPECT_EQ(native->extensionName, u"Rdr");
    EXPECT_EQ(native->version, 1500);
    EXPECT_EQ(native->locale, u"en_GB");
    const Lines log = component.log();
    // An assertion rather than an expectation: the lines below index up to 6, so a shorter log has
    // to end the test here.
    ASSERT_EQ(log.size(), 7u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "GetClassObject(\"Reader\") -> Reader#1");
    EXPECT_EQ(log[1], "SetPlatformCapabilities(1) -> 0");
    // Only the beginning is compared here and in the next line, since the argument is an address
    // that differs between runs.
    EXPECT_TRUE(log[2].starts_with("Reader#1.Initialize(0x"));
    EXPECT_TRUE(log[3].starts_with("Reader#1.AttachMemoryManager(0x"));
    EXPECT_EQ(log[4], "Reader#1.SetLocaleName(\"en_GB\")");
    EXPECT_EQ(log[5], "Reader#1.GetComponentVersion()");
    EXPECT_EQ(log[6], "Reader#1.GetExtensionName()");
    // The page's reference goes first, so the adapter's is the last one when the instance is
    // destroyed.
    site.reset();
    instance->destroy();
}

TEST_F(AddInSiteTest, WithoutTheVersionAskedForTheSiteKeepsMinusOne) {
    component.configure(kReader);
    ObjectRef site = makeSite(u"Reader", false);
    EXPECT_EQ(siteOf(site)->version, -1);
    // The value -1 alone would not tell a skipped question from a component that answered -1, so
    // the log is searched for the call as well.
    for (const std::string& line : component.log()) {
        EXPECT_EQ(line.find("GetComponentVersion"), std::string::npos);
    }
}

TEST_F(AddInSiteTest, WithoutAnAddInObjectTheAttachStopsAfterCreation) {
    component.configure("class Reader\n  create fail");
    ObjectRef site = makeSite();
    EXPECT_EQ(siteOf(site)->version, -1);
    EXPECT_EQ(siteOf(site)->extensionName, u"");
    // The whole log is compared, so even SetPlatformCapabilities, which otherwise directly follows
    // the creation, must not have been called.
    EXPECT_EQ(component.log(), (Lines{"GetClassObject(\"Reader\") -> 0"}));
    // The page's calls find no add-in object and say so, without reaching the component.
    for (const char* method : {"getPropertyValue", "setPropertyValue", "callExt"}) {
        // One argument list suits all three methods: a name, a value or input, and an object that
        // can serve as output; getPropertyValue ignores what follows the name. The exception
        // therefore comes from the absent add-in object and not from the argument check.
        const Reply reply = site.invoke(method, {Value("Title"), Value(int32_t{1}), callback});
        EXPECT_TRUE(reply.exception.has_value()) << method;
    }
    // "done" lets go of the library, which stayed loaded; no component object is reached.
    EXPECT_TRUE(site.invoke("done").ok);
    // The sign after the name matters: the creation line, GetClassObject("Reader") -> 0, names the
    // class and may stay in the log, while Reader# appears only in lines about a created object.
    for (const std::string& line : component.log()) {
        EXPECT_EQ(line.find("Reader#"), std::string::npos) << line;
    }
}

TEST_F(AddInSiteTest, TheLocaleComesFromThePageOrElseFromTheEnvironment) {
    struct Case {
        const char* name;
        std::u16string siteLocale;
        // No value removes LANG, while an empty string keeps it set to nothing. The two lead to
        // different names: the platform's own locale name in the first case, an empty name in the
        // second.
        std::optional<std::string> lang;
        std::string expected;  // empty: the runtime's own locale name
    };
    const Case cases[] = {
        {"set through the page", u"fr_FR", "de_DE.UTF-8", "fr_FR"},
        {"LANG set", u"", "de_DE.UTF-8", "de_DE.UTF-8"},
        {"LANG set to nothing", u"", "", ""},
        {"LANG unset", u"", std::nullopt, "runtime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be in force before makeSite, which settles the locale during the attach, and stay
        // so until currentLocaleName is asked below, so that both see the same LANG.
        ScopedEnvironment lang("LANG", c.lang);
        component.configure(kReader);
        locale = c.siteLocale;
        ObjectRef site = makeSite();
        std::string expected = c.expected;
        // The word runtime is a marker, replaced by what the platform reports while this case's
        // environment is in force. An empty expectation is taken literally: with LANG set to
        // nothing, the component gets SetLocaleName("").
        if (expected == "runtime") expected = platform::currentLocaleName();
        // Index 4 is the place of SetLocaleName in the fixed attach order. It holds in each round
        // because the log and the object numbers start afresh between rounds.
        EXPECT_EQ(component.log()[4], "Reader#1.SetLocaleName(\"" + expected + "\")");
        site.reset();
        newInstance();
    }
}

TEST_F(AddInSiteTest, TheMethodsAcrossTheirArgumentShapes) {
    struct Case {
        const char* name;
        const char* method;
        std::vector<Value> args;
        std::optional<std::string> exception;  // nullopt: the call succeeds
        Lines reached;                         // what reached the component
    };
    PageRef output = browser.createArray({}, "output");
    // A name alone makes setPropertyValue and callExt look for the rest on the page's callback
    // object, which defines nothing here: the set then writes an empty value, and the call is
    // refused for want of an output object. Two arguments to callExt are neither that short form
    // nor a full call. In the full call, 7 fills parameter 0 and only parameter 1 is asked for its
    // default, giving [7, 2].
    const std::vector<Case> cases = {
        {"get, no argument", "getPropertyValue", {}, "Invalid arguments", {}},
        {"get, a number", "getPropertyValue", {Value(int32_t{3})}, "Invalid arguments", {}},
        {"get",
         "getPropertyValue",
         {Value("Title"), Value("ignored")},
         std::nullopt,
         {"Reader#1.LookupProperty(\"Title\")", "Reader#1.IsPropertyReadable(0)",
          "Reader#1.ReadProperty(0, empty)"}},
        {"set, explicit null",
         "setPropertyValue",
         {Value("Title"), Value(nullptr)},
         std::nullopt,
         {"Reader#1.LookupProperty(\"Title\")", "Reader#1.IsPropertyWritable(0)",
          "Reader#1.WriteProperty(0, null)"}},
        {"set, name alone without the page property",
         "setPropertyValue",
         {Value("Title")},
         std::nullopt,
         {"Reader#1.LookupProperty(\"Title\")", "Reader#1.IsPropertyWritable(0)",
          "Reader#1.WriteProperty(0, empty)"}},
        {"set, null name",
         "setPropertyValue",
         {Value(nullptr), Value(int32_t{1})},
         "Invalid arguments",
         {}},
        {"call, exactly two arguments",
         "callExt",
         {Value("Sum"), Value(int32_t{1})},
         "Invalid arguments",
         {}},
        {"call, a string as output",
         "callExt",
         {Value("Sum"), Value(int32_t{1}), Value("output")},
         "Invalid arguments",
         {}},
        {"call, no name", "callExt", {Value(), Value(int32_t{1}), output}, "Invalid arguments", {}},
        {"call, name alone without an output property",
         "callExt",
         {Value("Sum")},
         "Invalid arguments",
         {}},
        {"call",
         "callExt",
         {Value("Sum"), Value(int32_t{7}), output},
         std::nullopt,
         {"Reader#1.LookupMethod(\"Sum\")", "Reader#1.HasReturnValue(0)",
          "Reader#1.GetParameterCount(0)", "Reader#1.GetParameterDefault(0, 1, empty)",
          "Reader#1.CallFunction(0, empty, [i32:7, i32:2], 2)"}},
        {"done, with arguments",
         "done",
         {Value(int32_t{1})},
         std::nullopt,
         {"Reader#1.Shutdown()", "DestroyObject(Reader#1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        component.configure(kReader);
        ObjectRef site = makeSite();
        // Drops the lines of the attach, so that the comparison below sees only what the invoked
        // method caused.
        component.clearLog();
        const Reply reply = site.invoke(c.method, c.args);
        // Both sides are optional, so a case without an expected exception also fails when one is
        // raised.
        EXPECT_EQ(reply.exception, c.exception);
        EXPECT_EQ(component.log(), c.reached);
        site.reset();
        // The adapter keeps its site until the instance ends, so letting go of the page's
        // reference is not enough to separate the cases; each one gets an instance of its own.
        newInstance();
    }
}

TEST_F(AddInSiteTest, TheNameAloneTakesTheRestFromThePageCallbackObject) {
    component.configure(kReader);
    ObjectRef site = makeSite();
    PageRef input = browser.createArray({Value(int32_t{4})}, "input");
    PageRef output = browser.createArray({}, "output");
    // Defined after the site was attached, which works because the site reads these properties
    // when a method is called, not when it is attached.
    callback.define("setPropertyValueParam", Value("written"));
    callback.define("callExtInputParams", input);
    callback.define("callExtOutputParams", output);
    component.clearLog();

    EXPECT_TRUE(site.invoke("setPropertyValue", {Value("Title")}).ok);
    const Reply title = site.invoke("getPropertyValue", {Value("Title")});
    EXPECT_EQ(title.value, Value("written"));

    const Reply sum = site.invoke("callExt", {Value("Sum")});
    ASSERT_TRUE(sum.ok) << sum.exception.value_or("");
    // Sum echoes its parameter 0, the 4 from the input array, so the result is 4 and not 4 + 2.
    EXPECT_EQ(sum.value, Value(int32_t{4}));
    // The output array started empty, so both entries were written by the call: the given 4 at
    // index 0 and the default 2 at index 1.
    EXPECT_EQ(output.value(0), Value(int32_t{4}));
    EXPECT_EQ(output.value(1), Value(int32_t{2})) << "the default of the parameter not given";
    // Both page properties are read, output first, before anything is checked.
    Lines reads;
    for (const auto& call : callback.calls()) reads.push_back(call.name);
    // The getPropertyValue call in between leaves no entry, since it has no use for the page's
    // callback object.
    EXPECT_EQ(reads, (Lines{"setPropertyValueParam", "callExtOutputParams", "callExtInputParams"}));
}

TEST_F(AddInSiteTest, TheNameAloneReadsBothPagePropertiesBeforeRefusingAMissingOutput) {
    component.configure(kReader);
    ObjectRef site = makeSite();
    callback.define("callExtOutputParams", Value("not an object"));
    // Not even a name is given, yet both properties are read: the reads come before the name or
    // the output is checked. callExtInputParams is not defined on the callback object, and the
    // attempt to read it is recorded all the same.
    const Reply reply = site.invoke("callExt", {});
    EXPECT_EQ(reply.exception, "Invalid arguments");
    Lines reads;
    for (const auto& call : callback.calls()) reads.push_back(call.name);
    EXPECT_EQ(reads, (Lines{"callExtOutputParams", "callExtInputParams"}));
}

TEST_F(AddInSiteTest, DoneTwiceEndsTheAddInObjectOnce) {
    component.configure(kReader);
    ObjectRef site = makeSite();
    component.clearLog();
    EXPECT_TRUE(site.invoke("done").ok);
    EXPECT_TRUE(site.invoke("done").ok);
    // The log spans both calls, so the second done must succeed without adding a line. Shutdown
    // has to come before the object is destroyed.
    EXPECT_EQ(component.log(), (Lines{"Reader#1.Shutdown()", "DestroyObject(Reader#1)"}));
    EXPECT_EQ(component.liveObjects(), 0);
    const Reply after = site.invoke("getPropertyValue", {Value("Title")});
    EXPECT_TRUE(after.exception.has_value()) << "no add-in object is reached after done";
}

TEST_F(AddInSiteTest, OnlyTheFourMethodsAndNoProperties) {
    component.configure(kReader);
    ObjectRef site = makeSite();
    for (const char* name : {"getPropertyValue", "setPropertyValue", "callExt", "done"}) {
        EXPECT_TRUE(site.hasMethod(name)) << name;
    }
    EXPECT_FALSE(site.hasMethod("init"));
    // The component's Title is reachable through getPropertyValue, but it does not become a
    // property of the site object itself.
    EXPECT_FALSE(site.hasProperty("Title"));
    EXPECT_FALSE(site.getProperty("Title").ok);
}

// Member names reach the component as the page gave them, converted from UTF-8 as every page
// text is, whatever their length or bytes; a name holding a zero unit is looked up nowhere.
TEST_F(AddInSiteTest, MemberNamesReachTheComponentAsThePageGaveThem) {
    using namespace std::string_literals;
    const std::string longest(32, 'x');  // the longest that is widened in place
    const std::string longer(33, 'x');   // the shortest that takes the converting way
    // 35 letters, a zero and five more letters make 41 bytes, past the 32 that are widened in
    // place, so the zero must be noticed on the converting way too.
    const std::string longZero = std::string(35, 'x') + '\0' + "Title";
    struct Case {
        std::string name;
        std::optional<std::string> exception;  // of getPropertyValue; nullopt: found
        Lines reached;
    };
    // Names with a zero are built with the s suffix, which keeps the literal's full length; a
    // plain literal would end at the zero. The literal for the German word is split before its
    // last letter because e is a hex digit and would otherwise be drawn into the escape. The entry
    // title shows that the lookup respects case.
    const std::vector<Case> cases = {
        {"Title",
         std::nullopt,
         {"Reader#1.LookupProperty(\"Title\")", "Reader#1.IsPropertyReadable(0)",
          "Reader#1.ReadProperty(0, empty)"}},
        {"title", "Property not found", {"Reader#1.LookupProperty(\"title\")"}},
        {"", "Property not found", {"Reader#1.LookupProperty(\"\")"}},
        {longest, "Property not found", {"Reader#1.LookupProperty(\"" + longest + "\")"}},
        {longer, "Property not found", {"Reader#1.LookupProperty(\"" + longer + "\")"}},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         "Property not found",
         {"Reader#1.LookupProperty(\"Gr\xC3\xB6\xC3\x9F"
          "e\")"}},
        {"\xF0\x9F\x99\x82",
         "Property not found",
         {"Reader#1.LookupProperty(\"\xF0\x9F\x99\x82\")"}},
        {"\x7F", "Property not found", {"Reader#1.LookupProperty(\"\\u007f\")"}},
        {"Title\0"s, "Property not found", {}},
        {"\xC3\xA9\0Title"s, "Property not found", {}},
        {longZero, "Property not found", {}},
    };
    component.configure(kReader);
    ObjectRef site = makeSite();
    PageRef output = browser.createArray({}, "output");
    for (const Case& c : cases) {
        SCOPED_TRACE(Value(c.name).describe());
        component.clearLog();
        const Reply read = site.invoke("getPropertyValue", {Value(c.name)});
        EXPECT_EQ(read.exception, c.exception);
        EXPECT_EQ(component.log(), c.reached);

        // The same name as a method: looked up the same way, or not at all.
        component.clearLog();
        // The empty input and the real output object satisfy the argument check, so what fails is
        // the name. Title fails as well, being a property and not a method.
        const Reply call = site.invoke("callExt", {Value(c.name), Value(), output});
        EXPECT_EQ(call.exception, std::optional<std::string>("Method not found"));
        // The expected method lines are derived from the property lines: the lookup is kept with
        // its name exchanged, where 14 is the length of LookupProperty, and the readable check and
        // the read are dropped. A name with a zero has no lookup line, so the list stays empty.
        Lines methods;
        for (const std::string& line : c.reached) {
            if (line.find("LookupProperty") == std::string::npos) continue;
            std::string lookup = line;
            lookup.replace(lookup.find("LookupProperty"), 14, "LookupMethod");
            methods.push_back(lookup);
        }
        EXPECT_EQ(component.log(), methods);
    }
}

// The name's UTF-16 form is the one utf8ToWide makes, zero-terminated, for every byte at
// either side of the length where names stop being widened in place.
TEST(MemberNameTest, TheFormIsTheConvertedTextForEveryByte) {
    // With one byte added, the prefixes give lengths of 1, 32 and 33, so both sides of the
    // in-place limit of 32 are met. The third shape is one byte longer and puts a continuation
    // byte behind the varied one: C3 then A9 is a complete character, while 41 then A9 is
    // malformed and must still match utf8ToWide.
    for (const std::size_t prefix : {std::size_t{0}, std::size_t{31}, std::size_t{32}}) {
        for (int byte = 0; byte < 256; ++byte) {
            for (const std::string& bytes :
                 {std::string(prefix, 'a') + static_cast<char>(byte),
                  static_cast<char>(byte) + std::string(prefix, 'a'),
                  std::string(prefix, 'a') + static_cast<char>(byte) + "\xA9"}) {
                SCOPED_TRACE(::testing::Message()
                             << "byte " << byte << ", " << bytes.size() << " bytes");
                // The NPString carries a pointer and a length, so a zero byte inside does not end
                // it. It points into bytes, which therefore has to outlive it.
                const NPString page{bytes.data(), static_cast<uint32_t>(bytes.size())};
                const MemberName name(page);
                const std::u16string expected = utf8ToWide(bytes);
                ASSERT_EQ(name.view(), expected);
                // Reads one unit past the view on purpose: the terminator is not counted in the
                // view, yet has to be there for callers that take c_str.
                ASSERT_EQ(name.c_str()[expected.size()], u'\0');
                ASSERT_EQ(name.holdsZeroUnit(), expected.find(u'\0') != std::u16string::npos);
            }
        }
    }
}

TEST(MemberNameTest, AUtf16NameIsTakenAsItIs) {
    using namespace std::string_literals;
    const std::u16string longName(40, u'n');
    // The last text ends in a zero of its own, at index 40 of 41 units. That one belongs to the
    // name and must be reported by holdsZeroUnit, whereas the terminator at index 41 must not be.
    for (const std::u16string& text : {u""s, u"Count"s, longName, u"Co\0unt"s, longName + u'\0'}) {
        const MemberName name{std::u16string_view(text)};
        EXPECT_EQ(name.view(), text);
        EXPECT_EQ(name.c_str()[text.size()], u'\0');
        EXPECT_EQ(name.holdsZeroUnit(), text.find(u'\0') != std::u16string::npos);
    }
    EXPECT_EQ(MemberName(u"Sum").view(), u"Sum");
}

// ---- Life, under both ways browsers tear an instance down ----

class AddInSiteLifeTest : public AddInSiteTest,
                          public ::testing::WithParamInterface<InstanceTeardown> {
  protected:
    void SetUp() override {
        // Chosen before the base fixture sets anything up, so the teardown mode is already in
        // force for whatever the base creates.
        browser.setInstanceTeardown(GetParam());
        AddInSiteTest::SetUp();
    }
    bool byForce() const { return GetParam() == InstanceTeardown::ForceDeallocate; }
};

TEST_P(AddInSiteLifeTest, TheAdapterKeepsTheSiteUntilTheInstanceIsDestroyed) {
    component.configure(kReader);
    ObjectRef site = makeSite();
    // Kept as an identity to ask the browser about after the site has ended. Once the instance is
    // destroyed it must not be dereferenced in this test.
    NPObject* object = site.get();
    EXPECT_EQ(object->referenceCount, 2u) << "the page's and the adapter's";
    site.reset();
    EXPECT_TRUE(browser.isAlive(object)) << "the adapter holds the site";
    EXPECT_EQ(browser.pluginReferences(callback.get()), 1u) << "the site's";
    instance->destroy();
    EXPECT_FALSE(browser.isAlive(object));
    // Holds under both teardowns: the adapter's reference was the last one, so the site is gone
    // before the browser would have anything left to deallocate by force.
    EXPECT_FALSE(browser.wasForceDeallocated(object)) << "it ended at count zero in NPP_Destroy";
    EXPECT_EQ(browser.pluginReferences(callback.get()), 0u);
    // Never shut down, the component stays alive, as a component may rely on.
    EXPECT_EQ(component.liveObjects(), 1);
}

TEST_P(AddInSiteLifeTest, ASiteStillHeldByThePageEndsOnceAfterDestroy) {
    component.configure(kReader);
    ObjectRef site = makeSite();
    NPObject* object = site.get();
    // Takes the count from two to one, since only the adapter's reference is given up. What
    // becomes of the page's remaining one depends on the teardown.
    instance->destroy();
    EXPECT_EQ(browser.pluginReferences(callback.get()), 0u) << "given back in NPP_Destroy";
    if (byForce()) {
        EXPECT_TRUE(browser.wasForceDeallocated(object));
    } else {
        ASSERT_TRUE(browser.isAlive(object));
        EXPECT_EQ(object->referenceCount, 1u) << "only the page's is left";
    }
    // When the page releases its objects itself, this takes the count from one to zero and ends
    // the site. After a forced deallocation the object is already gone and must simply stay so.
    site.reset();
    EXPECT_FALSE(browser.isAlive(object));
}

TEST_F(AddInSiteTest, ASiteWhoseInstanceEndedServesNothing) {
    // A browser that leaves the page's objects alive after the instance ended may still let
    // the page call them; the site then makes no browser call about the instance.
    component.configure(kReader);
    ObjectRef site = makeSite();
    PageRef input = browser.createArray({Value(int32_t{1})}, "input");
    PageRef output = browser.createArray({}, "output");
    instance->destroy();
    component.clearLog();
    for (const char* method : {"getPropertyValue", "setPropertyValue", "callExt", "done"}) {
        const Reply reply = site.invoke(method, {Value("Sum"), input, output});
        // Even done is refused here, although repeating it on a living instance succeeds: the
        // check for the ended instance comes before anything a method does by itself.
        EXPECT_EQ(reply.exception, std::optional<std::string>("The plug-in instance has ended"))
            << method;
    }
    EXPECT_TRUE(component.log().empty());
    // The input array records its calls, so an empty record shows that the site refused before
    // reading the page's arguments.
    EXPECT_TRUE(input.calls().empty());
}

TEST_P(AddInSiteLifeTest, ASiteAfterDoneAndOneWithAPageAnswerInItsSlot) {
    component.configure(kReader);
    ObjectRef done = makeSite();
    EXPECT_TRUE(done.invoke("done").ok);
    PageRef answer = browser.createPageObject("answer");
    callback.define("setPropertyValueParam", answer);
    ObjectRef holding = makeSite();
    // The site's callback holder now keeps the page object it read as its answer.
    EXPECT_TRUE(holding.invoke("setPropertyValue", {Value("Title")}).ok);
    // The count is the plug-in's own hold on the object; it outlasts the method call that read the
    // answer and ends only with the instance.
    EXPECT_EQ(browser.pluginReferences(answer.get()), 1u);
    instance->destroy();
    EXPECT_EQ(browser.pluginReferences(answer.get()), 0u);
    EXPECT_EQ(browser.pluginReferences(callback.get()), 0u);
    done.reset();
    holding.reset();
    // A new instance works from the start.
    newInstance();
    component.configure(kReader);
    ObjectRef fresh = makeSite();
    // The component was configured again, so Title is back at its initial hello, with nothing left
    // of the value the earlier site wrote.
    EXPECT_EQ(fresh.invoke("getPropertyValue", {Value("Title")}).value, Value("hello"));
}

TEST_P(AddInSiteLifeTest, AnInstanceDestroyedFromWithinTheDeliveryOfItsOwnEvent) {
    // The page keeps its site past the delivery, or lets go of it right after NPP_Destroy,
    // inside the delivery, as QtWebKit lets go of the page's references.
    for (const bool pageLetsGo : {false, true}) {
        SCOPED_TRACE(pageLetsGo ? "the page lets go of its site" : "the page keeps its site");
        // The first round destroyed the instance that SetUp provided, so the second needs a new
        // one before it can make a site.
        if (pageLetsGo) newInstance();
        component.configure(kReader);
        ObjectRef site = makeSite();
        NPObject* const object = site.get();
        int delivered = 0;
        // Captures by reference because it has to act on this round's site and counter. It runs
        // inside runPendingCalls, while all of them are still in scope.
        callback.defineFunction("setStatusLine", [&](const auto&) {
            ++delivered;
            instance->destroy();  // the page goes away while the event is being delivered
            if (pageLetsGo) site.reset();
            return Value();
        });
        page_request::setStatusLine(siteOf(site)->callbackHolder, u"first");
        // Both requests are made before any delivery. The first delivery may reset the site, after
        // which siteOf could no longer supply a callback holder for the second.
        page_request::setStatusLine(siteOf(site)->callbackHolder, u"second");
        browser.runPendingCalls();
        // The first delivery destroys the instance, and the second request, still pending at that
        // moment, must be dropped rather than delivered to a page that has gone.
        EXPECT_EQ(delivered, 1) << "the rest went with the instance";
        EXPECT_EQ(browser.pluginReferences(callback.get()), 0u);
        // Of the four combinations only one leaves the site alive: the page keeps its reference
        // and the browser does not deallocate by force. If the page lets go, the count reaches
        // zero under either teardown.
        EXPECT_EQ(browser.isAlive(object), !pageLetsGo && !byForce());
        site.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(BothTeardowns, AddInSiteLifeTest,
                         ::testing::Values(InstanceTeardown::PageReleases,
                                           InstanceTeardown::ForceDeallocate),
                         [](const auto& param) {
                             // Gives the two runs readable names in place of the indexes 0 and 1.
                             // GoogleTest requires such names to be unique and free of spaces.
                             return param.param == InstanceTeardown::PageReleases
                                        ? std::string("PageReleases")
                                        : std::string("ForceDeallocate");
                         });

}  // namespace
}  // namespace tolvex
