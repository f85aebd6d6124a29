// The service object as the page meets it, with the core linked into the test: its five
// methods across their argument shapes, the callback object it hands on, the locale of new
// sites and the sites it answers per class. No module in this process carries the plug-in's
// file name, so the service finds the companion library beside the test's executable, where
// the build put the configurable component.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/component_control.h"
#include "site/add_in_site.h"
#include "support/core_fixture.h"
#include "support/scoped_environment.h"

namespace tolvex {
namespace {

using test_components::ConfigurableComponent;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Reply;
using testbrowser::Value;
using Lines = std::vector<std::string>;

// The build passes the macro in; it has to expand to a u"" literal, because it initialises a
// char16_t array.
constexpr char16_t kBesideExecutable[] = TOLVEX_COMPONENT_BESIDE_EXECUTABLE;

using testing::ScopedEnvironment;

// A class of several instances whose one method reports an error to the page synchronously.
constexpr const char* kReader = R"(
    class Reader
      extension "Rdr"
      version 5
      property Title rw wstr:"hello"
      method Notify 0
        do AddError 7 "Reader" "paper out" 0
)";

// A page object that takes every request the service and the sites make of it.
PageRef makeCallback(testbrowser::Browser& browser, const std::string& label) {
    // Both functions are defined up front, so a call from the service or a site succeeds and is
    // recorded. The tests read those records back with callsTo().
    PageRef callback = browser.createPageObject(label);
    callback.defineFunction("registerClassName");
    callback.defineFunction("addError");
    return callback;
}

// The class names `page` was told, in call order. A call of another shape is kept as a marker line
// instead of being skipped, so a comparison with the expected names fails on it. The size is
// tested first, which keeps args[0] from being read on an empty list.
Lines announcedTo(const PageRef& page) {
    Lines names;
    for (const auto& call : page.callsTo("registerClassName")) {
        names.push_back(call.args.size() == 1 && call.args[0].isString() ? call.args[0].string()
                                                                         : "(not one string)");
    }
    return names;
}

// Shared ground of the tests: the base supplies the browser and the plug-in instance, and this
// class adds a configurable component, one callback object and the service. The service is
// obtained but not initialised, so each test that loads a class calls "init" itself, after
// configuring the component.
class ServiceTest : public testing::CoreTest {
  protected:
    // The base goes first because both the callback and the service come from what it sets up. The
    // ASSERT in startService() leaves only that function, but googletest skips the test body after
    // a fatal failure in SetUp().
    void SetUp() override {
        CoreTest::SetUp();
        callback = makeCallback(browser, "callback");
        startService();
    }
    // The service reference is given up before the base takes its part down. The reverse order
    // would leave the fixture holding an object of an instance that has ended.
    void TearDown() override {
        service.reset();
        CoreTest::TearDown();
    }

    // The service of the test's instance, as the page first asks for it.
    void startService() {
        service = instance->scriptableObject();
        ASSERT_TRUE(service);
    }
    // The next page: the old instance ends, a new one hands out a new service.
    void nextPage() {
        // The reference goes before the instance that handed it out. Only instance and service are
        // replaced: `callback`, the window and other page objects live on with their recorded
        // calls, so a test looping over pages compares counts with an earlier count, not with
        // zero.
        service.reset();
        instance->destroy();
        newInstance();
        startService();
    }

    Reply call(const char* method, const std::vector<Value>& args = {}) const {
        return service.invoke(method, args);
    }
    // The empty location is passed on purpose, since a name not yet loaded is refused without one.
    // The ASSERT ends only this helper; the calling test goes on with the failure recorded.
    void load(const char* name) {
        const Reply reply = call("loadAddIn", {Value(name), Value("")});
        ASSERT_TRUE(reply.ok) << reply.exception.value_or("");
    }
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. After a
    // failed call the caller gets whatever object the reply carries, so a test that depends on the
    // site has to check it. The reply is not const, so that its reference can be moved out.
    ObjectRef createInstance(const char* name) {
        Reply reply = call("createInstance", {Value(name)});
        EXPECT_TRUE(reply.ok) << name << ": " << reply.exception.value_or("");
        return std::move(reply.object);
    }
    // The component's record lines that contain `part`.
    Lines logWith(std::string_view part) const {
        // Works on a copy of the record, so filtering leaves the component's own log whole. The
        // match is a plain substring and the order of the lines is kept; `part` must be specific
        // enough to match one kind of call, such as ".Initialize(" with its punctuation.
        Lines lines = component.log();
        std::erase_if(
            lines, [&](const std::string& line) { return line.find(part) == std::string::npos; });
        return lines;
    }

    ConfigurableComponent component{kBesideExecutable};
    PageRef callback;
    ObjectRef service;
};

TEST_F(ServiceTest, ItsMethodsAreTheFiveAndNoOthers) {
    for (const char* name : {"init", "loadAddIn", "createInstance", "releaseObject", "setLocale"}) {
        EXPECT_TRUE(service.hasMethod(name)) << name;
    }
    // The first two differ from real names only in letter case, so lookup has to be exact. "done"
    // and "callExt" are methods of the sites and "registerClassName" belongs to the page's
    // callback; none of them may show up on the service.
    for (const char* name : {"Init", "loadaddin", "done", "callExt", "registerClassName", ""}) {
        EXPECT_FALSE(service.hasMethod(name)) << name;
    }
}

TEST_F(ServiceTest, TheLibraryBesideTheExecutableServesWhenNoModuleCarriesThePluginsName) {
    component.configure(kReader);
    ASSERT_TRUE(call("init", {callback}).ok);
    load("bank");
    EXPECT_EQ(component.log().front(), "GetClassNames()");
    // The announced name is the name given to "loadAddIn", a dot and the extension name: "bank"
    // and "Rdr" give "bank.Rdr". The class name "Reader" does not appear in it.
    EXPECT_EQ(announcedTo(callback), (Lines{"bank.Rdr"}));
}

TEST_F(ServiceTest, InitTakesTheArgumentOrElseTheWindowsCallback) {
    component.configure(kReader);
    const PageRef earlier = makeCallback(browser, "earlier");
    const PageRef argument = makeCallback(browser, "argument");
    const PageRef onWindow = makeCallback(browser, "on the window");
    PageRef window = browser.window();
    struct Case {
        const char* name;
        std::vector<Value> args;
        std::optional<Value> jsCallBack;  // nullopt: the window has no such property
        bool succeeds;
        const PageRef* announcedTo;  // the callback object the service holds afterwards
    };
    // A missing or undefined argument sends "init" to the window's jsCallBack, which must be an
    // object. Null and the other non-objects are refused outright, although the window offers a
    // good callback in those rows. After each refusal the callback of the earlier "init" remains
    // in force, hence &earlier.
    const Case cases[] = {
        {"an object", {argument}, onWindow, true, &argument},
        {"an object and more", {argument, Value(int32_t{4})}, std::nullopt, true, &argument},
        {"undefined", {Value()}, onWindow, true, &onWindow},
        {"none", {}, onWindow, true, &onWindow},
        {"none, no jsCallBack", {}, std::nullopt, false, &earlier},
        {"none, jsCallBack a number", {}, Value(int32_t{3}), false, &earlier},
        {"none, jsCallBack null", {}, Value(nullptr), false, &earlier},
        {"none, jsCallBack a string", {}, Value("callback"), false, &earlier},
        {"null", {Value(nullptr)}, onWindow, false, &earlier},
        {"a number", {Value(int32_t{1})}, onWindow, false, &earlier},
        {"a double", {Value(1.5)}, onWindow, false, &earlier},
        {"a string", {Value("callback")}, onWindow, false, &earlier},
        {"a boolean", {Value(true)}, onWindow, false, &earlier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextPage();
        // Every case starts from an accepted "init", so that a refused one has something to leave
        // in place.
        ASSERT_TRUE(call("init", {earlier}).ok);
        // The window outlives the pages, so a property defined by one case has to be removed for
        // the next.
        if (c.jsCallBack) {
            window.define("jsCallBack", *c.jsCallBack);
        } else {
            window.undefine("jsCallBack");
        }
        // The page objects are shared by all cases and their calls add up; only the growth by one
        // after the load tells which object the service holds now.
        const std::size_t before = announcedTo(*c.announcedTo).size();
        const Reply reply = call("init", c.args);
        EXPECT_EQ(reply.ok, c.succeeds);
        EXPECT_EQ(reply.exception,
                  c.succeeds ? std::nullopt : std::optional<std::string>("Invalid arguments"));
        EXPECT_TRUE(reply.value.isVoid());
        // The window is asked only without an argument, and never kept.
        EXPECT_EQ(browser.pluginReferences(window.get()), 0u);
        // Exactly one reference by the current instance: an accepted callback is retained once,
        // and a refused "init" neither drops nor doubles the hold on `earlier`.
        EXPECT_EQ(browser.pluginReferences(c.announcedTo->get(), npp), 1u);
        load("bank");
        EXPECT_EQ(announcedTo(*c.announcedTo).size(), before + 1);
    }
}

// A site reports to the callback object that was current when the site was made. Which "init"
// counts therefore depends on the moment of creation, not on when its class was loaded.
TEST_F(ServiceTest, ASecondInitReachesOnlyWhatComesAfterIt) {
    component.configure(kReader);
    const PageRef first = makeCallback(browser, "first");
    const PageRef second = makeCallback(browser, "second");
    ASSERT_TRUE(call("init", {first}).ok);
    load("a");
    // The first "createInstance" for a class answers the site made while loading, so this one
    // dates from before the second "init".
    const ObjectRef madeBefore = createInstance("a.Rdr");
    ASSERT_TRUE(call("init", {second}).ok);
    load("b");
    const ObjectRef registeredAfter = createInstance("b.Rdr");
    const ObjectRef madeAfter = createInstance("a.Rdr");  // a new site of the older class
    EXPECT_EQ(announcedTo(first), (Lines{"a.Rdr"}));
    EXPECT_EQ(announcedTo(second), (Lines{"b.Rdr"}));

    // Each row names a site, the callback its error must reach and the one it must not. The last
    // row separates class from site: a.Rdr was registered under `first`, yet its new site reports
    // to `second`.
    const struct {
        const ObjectRef* site;
        const PageRef* reaches;
        const PageRef* not_;
    } sites[] = {{&madeBefore, &first, &second},
                 {&registeredAfter, &second, &first},
                 {&madeAfter, &second, &first}};
    const PageRef output = browser.createArray();
    for (const auto& s : sites) {
        // Two of the three sites report to `second`, so counts are taken afresh for each row. At
        // the end `first` has one error and `second` two.
        const std::size_t reached = s.reaches->callsTo("addError").size();
        const std::size_t other = s.not_->callsTo("addError").size();
        // Notify makes the component raise its error during the call itself, so the counts can be
        // compared as soon as invoke() returns, without waiting for the browser.
        const Reply reply = s.site->invoke("callExt", {Value("Notify"), Value(), output});
        EXPECT_TRUE(reply.ok) << reply.exception.value_or("");
        EXPECT_EQ(s.reaches->callsTo("addError").size(), reached + 1) << s.reaches->label();
        EXPECT_EQ(s.not_->callsTo("addError").size(), other);
    }
}

TEST_F(ServiceTest, LoadAddInReadsBothArgumentsBeforeItLooksAtTheName) {
    component.configure(kReader);
    ASSERT_TRUE(call("init", {callback}).ok);
    struct Step {
        const char* name;
        std::vector<Value> args;
        bool succeeds;
        bool libraryRead;  // the component was asked for its classes
    };
    // The steps run against one service and their order matters. "bank" is refused three times and
    // not remembered, then loaded; from there on the name alone is enough. A location of the wrong
    // type is refused even for the loaded name, which shows that the arguments are checked before
    // the name is looked up.
    const Step steps[] = {
        {"no arguments", {}, false, false},
        {"undefined name", {Value(), Value("")}, false, false},
        {"a number as name", {Value(int32_t{5}), Value("")}, false, false},
        {"null as name", {Value(nullptr), Value("")}, false, false},
        {"a new name without location", {Value("bank")}, false, false},
        {"a new name, undefined location", {Value("bank"), Value()}, false, false},
        {"a new name, a number as location", {Value("bank"), Value(int32_t{1})}, false, false},
        {"a new name with a location", {Value("bank"), Value("anywhere")}, true, true},
        {"the loaded name alone", {Value("bank")}, true, false},
        {"the loaded name, another location", {Value("bank"), Value("")}, true, false},
        {"the loaded name, a number as location", {Value("bank"), Value(int32_t{1})}, false, false},
        {"the loaded name, null as location", {Value("bank"), Value(nullptr)}, false, false},
        {"a name differing in case", {Value("Bank"), Value("")}, true, true},
        {"the empty name", {Value(""), Value("")}, true, true},
        {"the empty name again, alone", {Value("")}, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // With the log emptied before each step, any line in it afterwards comes from this step's
        // call.
        component.clearLog();
        const Reply reply = call("loadAddIn", step.args);
        EXPECT_EQ(reply.ok, step.succeeds);
        if (!step.succeeds) {
            EXPECT_EQ(reply.exception, "Invalid arguments");
        }
        EXPECT_TRUE(reply.value.isVoid());
        EXPECT_EQ(!component.log().empty(), step.libraryRead);
    }
    // One announcement for each step that read the library, and none for repeated or refused
    // names. "Bank" counts as a name of its own, and the empty name yields "Rdr" without a leading
    // dot.
    EXPECT_EQ(announcedTo(callback), (Lines{"bank.Rdr", "Bank.Rdr", "Rdr"}));
}

// The thousands of the version decide: 1000 to 1999 mean one shared site, anything else a new site
// per call. With integer division, 1999 / 1000 is 1 and 2000 / 1000 is 2.
TEST_F(ServiceTest, CreateInstanceAnswersOneSiteOrANewOneByTheVersion) {
    struct Case {
        const char* name;
        const char* classStatements;
        const char* qualifiedName;
        bool singleInstance;
    };
    // The rows sit at both edges of the single-instance range and at the extremes of a 32-bit
    // integer. In the last row no add-in object comes into being, so the extension name is empty
    // and the class is known as "bank."; it still answers a new site each time.
    const Case cases[] = {
        {"999", "version 999", "bank.Rdr", false},
        {"1000", "version 1000", "bank.Rdr", true},
        {"1999", "version 1999", "bank.Rdr", true},
        {"2000", "version 2000", "bank.Rdr", false},
        {"-1, that is 4294967295 as unsigned", "version -1", "bank.Rdr", false},
        {"-2147483648", "version -2147483648", "bank.Rdr", false},
        {"2147483647", "version 2147483647", "bank.Rdr", false},
        {"no add-in object", "create fail", "bank.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextPage();
        component.configure(std::string("class Reader\n  extension \"Rdr\"\n  ") +
                            c.classStatements);
        ASSERT_TRUE(call("init", {callback}).ok);
        load("bank");
        // GetClassObject is the measure of add-in objects made. It must be 1 here on every page
        // although nothing calls clearLog(), so the count relies on the record starting afresh for
        // each case.
        const std::size_t made = logWith("GetClassObject").size();
        ASSERT_EQ(made, 1u);
        const ObjectRef first = createInstance(c.qualifiedName);
        // The first answer is the site made at registration in either case.
        EXPECT_EQ(logWith("GetClassObject").size(), made);
        const ObjectRef second = createInstance(c.qualifiedName);
        const ObjectRef third = createInstance(c.qualifiedName);
        ASSERT_TRUE(first && second && third);
        if (c.singleInstance) {
            EXPECT_EQ(first.get(), second.get());
            EXPECT_EQ(first.get(), third.get());
            EXPECT_EQ(logWith("GetClassObject").size(), made);
        } else {
            // All three pairs are compared, since first and third could be the same site even when
            // their neighbours differ.
            EXPECT_NE(first.get(), second.get());
            EXPECT_NE(second.get(), third.get());
            EXPECT_NE(first.get(), third.get());
            // The site from registration serves the first call, and the second and third ask for
            // an object each: 1 + 2 = 3.
            EXPECT_EQ(logWith("GetClassObject").size(), made + 2);
        }
        // Only registration asks for the version.
        EXPECT_LE(logWith("GetComponentVersion").size(), 1u);
        // Every answer carries a reference of the page's own.
        EXPECT_TRUE(third.invoke("done").ok);
    }
}

TEST_F(ServiceTest, CreateInstanceKnowsOnlyTheExactRegisteredName) {
    component.configure(kReader);
    ASSERT_TRUE(call("init", {callback}).ok);
    load("bank");
    // The name is compared whole and by exact letter case, in both its parts. Further arguments
    // are ignored, while a first argument that is not a string is refused like an unknown name.
    const struct {
        const char* name;
        std::vector<Value> args;
        bool succeeds;
    } cases[] = {
        {"the name", {Value("bank.Rdr")}, true},
        {"the name and more", {Value("bank.Rdr"), Value(int32_t{2})}, true},
        {"another letter case", {Value("bank.rdr")}, false},
        {"another letter case of the symbolic name", {Value("BANK.Rdr")}, false},
        {"a beginning of it", {Value("bank.Rd")}, false},
        {"longer", {Value("bank.Rdr ")}, false},
        {"the extension name alone", {Value("Rdr")}, false},
        {"no argument", {}, false},
        {"undefined", {Value()}, false},
        {"null", {Value(nullptr)}, false},
        {"a number", {Value(int32_t{1})}, false},
        {"an object", {callback}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = call("createInstance", c.args);
        EXPECT_EQ(reply.ok, c.succeeds);
        EXPECT_EQ(static_cast<bool>(reply.object), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(reply.exception, "Invalid arguments");
        }
    }
}

TEST_F(ServiceTest, SetLocaleReachesSitesMadeAfterwardsOnly) {
    // SetUp() has already obtained the service by now. That LANG still shows up below means it is
    // not read when the service is handed out, but later.
    ScopedEnvironment lang("LANG", "de_DE.UTF-8");
    component.configure(kReader);
    ASSERT_TRUE(call("init", {callback}).ok);
    // What the add-ins made since the last look received as their locale.
    const auto localesGiven = [&] {
        Lines locales;
        for (const std::string& line : logWith(".SetLocaleName(")) {
            // The searched text is 15 characters long, so what remains is the argument with its
            // quotes and the closing bracket, as in "fr_FR"). The expected values are spelt the
            // same way.
            locales.push_back(line.substr(line.find(".SetLocaleName(") + 15));
        }
        // Emptying the log makes each look cover only the objects made since the previous one.
        component.clearLog();
        return locales;
    };
    load("a");
    EXPECT_EQ(localesGiven(), (Lines{"\"de_DE.UTF-8\")"}));
    // Its first "createInstance" answers the site made at registration: nothing new is made.
    const ObjectRef registered = createInstance("a.Rdr");
    EXPECT_EQ(localesGiven(), Lines{});

    struct Step {
        const char* name;
        std::optional<std::vector<Value>> setLocale;  // its arguments; nullopt: not called
        bool accepted;
        const char* then;   // "load NAME", or "create NAME" for a new site of that class
        const char* given;  // the locale the new add-in object receives
    };
    // Each step builds on the locale the earlier ones left. The refused calls keep fr_FR, and the
    // empty locale is accepted and brings back the LANG value, as if none had been set.
    const Step steps[] = {
        {"a locale", std::vector<Value>{Value("fr_FR")}, true, "load b", "fr_FR"},
        {"a new site of an older class", std::nullopt, true, "create a.Rdr", "fr_FR"},
        {"no argument", std::vector<Value>{}, false, "create a.Rdr", "fr_FR"},
        {"a number", std::vector<Value>{Value(int32_t{1})}, false, "create a.Rdr", "fr_FR"},
        {"null", std::vector<Value>{Value(nullptr)}, false, "create a.Rdr", "fr_FR"},
        {"undefined", std::vector<Value>{Value()}, false, "create a.Rdr", "fr_FR"},
        {"the empty locale", std::vector<Value>{Value("")}, true, "create a.Rdr", "de_DE.UTF-8"},
        {"another, and more", std::vector<Value>{Value("pt_BR"), Value(int32_t{2})}, true, "load c",
         "pt_BR"},
    };
    std::vector<ObjectRef> sites;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.setLocale) {
            const Reply reply = call("setLocale", *step.setLocale);
            EXPECT_EQ(reply.ok, step.accepted);
            if (!step.accepted) {
                EXPECT_EQ(reply.exception, "Invalid arguments");
            }
        }
        const std::string then = step.then;
        if (then.starts_with("load ")) {
            // The prefix "load " has 5 characters and "create " has 7, so "create a.Rdr" leaves
            // "a.Rdr". The created sites are kept in `sites` so that their locale can be read at
            // the end.
            load(then.substr(5).c_str());
        } else {
            sites.push_back(createInstance(then.substr(7).c_str()));
        }
        // Exactly one line is expected, so a step makes one add-in object and names its locale
        // once.
        EXPECT_EQ(localesGiven(), (Lines{"\"" + std::string(step.given) + "\")"}));
    }
    // A site keeps the locale it was made with.
    EXPECT_EQ(static_cast<AddInSite*>(registered.get())->locale, u"de_DE.UTF-8");
    // The front entry comes from the second step, the first to create a site, while fr_FR was set.
    // The later changes to the LANG value and to pt_BR have not touched it.
    EXPECT_EQ(static_cast<AddInSite*>(sites.front().get())->locale, u"fr_FR");
}

TEST_F(ServiceTest, ReleaseObjectAcceptsAnythingAndChangesNothing) {
    component.configure(kReader);
    ASSERT_TRUE(call("init", {callback}).ok);
    load("bank");
    const ObjectRef site = createInstance("bank.Rdr");
    // Both counts are taken while the site is held, so equal numbers afterwards mean that
    // "releaseObject" neither gave up nor added a reference, even when handed the site itself.
    const std::size_t live = browser.liveObjects();
    const uint32_t references = site.references();
    const std::vector<Value> shapes[] = {
        {}, {site}, {Value(nullptr)}, {Value("bank.Rdr")}, {Value(int32_t{1}), callback, Value()}};
    component.clearLog();
    for (const auto& args : shapes) {
        const Reply reply = call("releaseObject", args);
        EXPECT_TRUE(reply.ok);
        EXPECT_TRUE(reply.value.isVoid());
    }
    EXPECT_EQ(browser.liveObjects(), live);
    EXPECT_EQ(site.references(), references);
    EXPECT_TRUE(component.log().empty());
    // The site also still answers the page, which counts alone would not prove.
    EXPECT_TRUE(site.invoke("getPropertyValue", {Value("Title")}).ok);
}

TEST_F(ServiceTest, ASiteTheBrowserCannotMakeIsOutOfMemoryAndChangesNothing) {
    // Two classes are needed, so that loading can fail halfway with the first already registered.
    component.configure("class Reader\n  extension \"Rdr\"\nclass Printer\n  extension \"Prn\"");
    ASSERT_TRUE(call("init", {callback}).ok);

    // Registration: the second class's site cannot be made; the first class stays.
    browser.failObjectCreation(2);
    Reply reply = call("loadAddIn", {Value("bank"), Value("")});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.exception, "Out of memory");
    EXPECT_EQ(announcedTo(callback), (Lines{"bank.Rdr"}));
    // The name is not remembered: alone it is a new name without location.
    EXPECT_EQ(call("loadAddIn", {Value("bank")}).exception, "Invalid arguments");
    browser.clearFaults();
    load("bank");
    // The repeated load registers from the beginning: the first "bank.Rdr" is left from the failed
    // attempt, the other two names come from this one.
    EXPECT_EQ(announcedTo(callback), (Lines{"bank.Rdr", "bank.Rdr", "bank.Prn"}));

    // A new site for "createInstance": nothing is kept, the next call tries afresh.
    const ObjectRef registered = createInstance("bank.Rdr");
    const std::size_t live = browser.liveObjects();
    browser.failObjectCreation(1);
    reply = call("createInstance", {Value("bank.Rdr")});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.exception, "Out of memory");
    // Equal counts show that the failed call left no half-made object behind.
    EXPECT_EQ(browser.liveObjects(), live);
    browser.clearFaults();
    const ObjectRef made = createInstance("bank.Rdr");
    EXPECT_TRUE(made);
    EXPECT_NE(made.get(), registered.get());
}

TEST_F(ServiceTest, ANewSiteWhoseAttachFailsIsGivenBackAtOnce) {
    component.configure(kReader);
    ASSERT_TRUE(call("init", {callback}).ok);
    load("bank");
    const ObjectRef registered = createInstance("bank.Rdr");
    // From now on the class's add-in objects refuse to be initialised.
    component.configure(std::string(kReader) + "  initialize fail\n");
    const std::size_t live = browser.liveObjects();
    const Reply reply = call("createInstance", {Value("bank.Rdr")});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.exception, "Unknown exception");
    // The browser did make an object for the new site this time, so an unchanged count means it
    // was released again when initialising failed.
    EXPECT_EQ(browser.liveObjects(), live);
    // One attempt and no retry within the call.
    EXPECT_EQ(logWith(".Initialize(").size(), 1u);
    component.configure(kReader);
    // The failure is not remembered against the class: once its objects initialise again, the same
    // name yields a site without another load.
    EXPECT_TRUE(createInstance("bank.Rdr"));
}

}  // namespace
}  // namespace tolvex
