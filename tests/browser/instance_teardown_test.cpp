// An instance's end, in the two ways browsers do it: the page gives back its references and
// objects end at count zero, or the browser, right after NPP_Destroy returns, gives back the
// plug-in's page references and deallocates the instance's objects itself. What the plug-in may
// still do afterwards differs, and each misdeed is caught.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "browser/browser_test.h"
#include "fixture_plugin/fixture_plugin.h"
#include "test_support.h"

namespace tolvex::testbrowser {
namespace {

using namespace testsupport;

// Ends plug-in instances under both teardown behaviours and checks what the browser did, in what
// order, and which later plug-in calls it reports. Traced objects write their invalidate and
// deallocate to Trace::log, and Trace::hook lets a test act from inside those callbacks. The first
// tests follow single instances step by step; the parameterised ones run tables of cases about
// whom a page reference is held for, what is allowed after the end, and when the fixture plug-in
// gives back what it kept. Trace is static, so the fixtures whose tests read the log or set the
// hook reset it around each test.
constexpr InstanceTeardown pageReleases = InstanceTeardown::PageReleases;
constexpr InstanceTeardown forceDeallocate = InstanceTeardown::ForceDeallocate;

// The result becomes part of generated test names, where GoogleTest accepts only letters, digits
// and underscores.
const char* modeName(InstanceTeardown mode) {
    return mode == pageReleases ? "PageReleases" : "ForceDeallocate";
}

BrowserOptions withTeardown(InstanceTeardown mode) {
    BrowserOptions options;
    options.instanceTeardown = mode;
    return options;
}

// ---- A traced script class: its invalidate and deallocate are logged by object name ----

struct Traced : NPObject {
    // Empty until traced() sets it, since the allocate callback is given no name.
    std::string name;
};

struct Trace {
    // An entry is added after the hook has returned, so finding one shows that the hook already
    // ran for that object.
    static inline std::vector<std::string> log;
    // Runs first in invalidate and deallocate ("invalidate" or "deallocate").
    static inline std::function<void(const char* what, Traced& object)> hook;
    // Dropping the hook matters as much as emptying the log: a hook captures a test's locals by
    // reference and must not run once they are gone.
    static void reset() {
        log.clear();
        hook = nullptr;
    }
};

NPObject* NP_CALLBACK tracedAllocate(NPP, NPClass*) {
    // Pairs with the delete in tracedDeallocate. The NPObject fields are left alone here, because
    // NPN_CreateObject sets the class and the reference count after allocate returns.
    return new Traced;
}

// Only logs: the object and its name must stay usable, since deallocate still follows and reads
// them.
void NP_CALLBACK tracedInvalidate(NPObject* object) {
    auto& traced = *static_cast<Traced*>(object);
    if (Trace::hook) Trace::hook("invalidate", traced);
    Trace::log.push_back("invalidate " + traced.name);
}

void NP_CALLBACK tracedDeallocate(NPObject* object) {
    auto* traced = static_cast<Traced*>(object);
    // The hook and the log entry both need the object, so they come before the delete.
    if (Trace::hook) Trace::hook("deallocate", *traced);
    Trace::log.push_back("deallocate " + traced->name);
    delete traced;
}

// Claims every name, so a call that fails after the teardown cannot be explained by a missing
// method.
bool NP_CALLBACK tracedHasMethod(NPObject*, NPIdentifier) {
    return true;
}

// keep(object): takes a reference it never gives back; give(object): answers the object with
// a reference of its own; anything else answers 7.
bool NP_CALLBACK tracedInvoke(NPObject*, NPIdentifier name, const NPVariant* args, uint32_t count,
                              NPVariant* result) {
    const bool keep = name == id("keep");
    if (keep || name == id("give")) {
        // The count is tested first, because args[0] may not be read when the page passed no
        // argument.
        if (count < 1 || args[0].type != NPVariantType_Object) return false;
        // Taken for both names. For "give" the reference travels out with the result; for "keep"
        // it stays with the plug-in and is what the tests count.
        np().retainobject(args[0].value.objectValue);
        // Copies the variant without touching the count, so the answer depends on the reference
        // taken just above.
        if (!keep) *result = args[0];
        return true;
    }
    result->type = NPVariantType_Int32;
    result->value.intValue = 7;
    return true;
}

NPClass tracedClass = {
    NP_CLASS_STRUCT_VERSION,
    tracedAllocate,
    tracedDeallocate,
    tracedInvalidate,
    tracedHasMethod,
    tracedInvoke,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The caller receives the single reference that createobject made: a test either hands it to the
// page with ObjectRef::adopt or leaves it with the plug-in. The cast holds because tracedClass
// allocates nothing but Traced.
NPObject* traced(NPP npp, std::string name) {
    auto* object = static_cast<Traced*>(np().createobject(npp, &tracedClass));
    object->name = std::move(name);
    return object;
}

class ForcedTeardown : public BrowserTest {
  protected:
    // The teardown is chosen in the options that the base builds its browser from, so it is in
    // force before a test makes its first instance.
    ForcedTeardown() : BrowserTest(withTeardown(forceDeallocate)) {
        Trace::reset();
        browser.nameClass(&tracedClass, "Traced");
    }
    // Runs when the test body has returned, so a hook that captured the body's locals is gone
    // before the base class is destroyed.
    ~ForcedTeardown() override { Trace::reset(); }
};

TEST_F(ForcedTeardown, AnObjectThePageHoldsIsDeallocatedOnceWhateverItsCount) {
    const NPP npp = browser.createInstanceHandle();
    // Adopting takes over the reference createobject made, and the copy on the next line adds one,
    // hence a count of 2. Neither keeps the object alive through the forced end.
    ObjectRef held = ObjectRef::adopt(browser, traced(npp, "held"));
    ObjectRef again = held;
    ASSERT_EQ(held.references(), 2u);
    browser.endInstanceHandle(npp);

    EXPECT_EQ(Trace::log, (std::vector<std::string>{"invalidate held", "deallocate held"}));
    // tracedDeallocate has deleted the object by now, so held.get() serves as an address to ask
    // the browser about and must not be followed.
    EXPECT_TRUE(browser.wasForceDeallocated(held.get()));
    EXPECT_FALSE(browser.isAlive(held.get()));
    EXPECT_EQ(held.references(), 0u);
    // The page's script still has it: its calls fail, copies and releases count nothing.
    EXPECT_FALSE(held.invoke("anything").ok);
    EXPECT_FALSE(held.hasMethod("anything"));
    ObjectRef third = held;
    again.reset();
    held.reset();
    third.reset();
    // Still the two entries from the teardown: letting go of three references ran no second
    // deallocate.
    EXPECT_EQ(Trace::log.size(), 2u);
    // The fixture's check: it ended once, and nothing else is left.
}

TEST_F(ForcedTeardown, PageReferencesGoFirstThenEachObjectIsInvalidatedAndDeallocated) {
    const NPP npp = browser.createInstanceHandle();
    NPObject* window = nullptr;
    // The first of three page references held for npp. The window, the callback and the list are
    // expected back below in the order they were taken.
    ASSERT_EQ(np().getvalue(npp, NPNVWindowNPObject, &window), NPERR_NO_ERROR);
    PageRef callback = browser.createPageObject("callback");
    PageRef list = browser.createArray({}, "list");
    np().retainobject(callback.get());  // the only live instance: held for it
    np().retainobject(list.get());
    // Saved because callback.reset() empties the PageRef, while the steps and the hook still have
    // to name this object.
    NPObject* callbackObject = callback.get();
    callback.reset();  // the plug-in's reference is its only one now
    ObjectRef first = ObjectRef::adopt(browser, traced(npp, "first"));
    ObjectRef second = ObjectRef::adopt(browser, traced(npp, "second"));
    // Made only after the two retains above. With two live instances, a retain outside any call is
    // held for none, and the teardown of npp would not give those references back.
    const NPP other = browser.createInstanceHandle();
    ObjectRef bystander = ObjectRef::adopt(browser, traced(other, "bystander"));
    std::vector<bool> callbackAlive;
    // Records at each invalidate and deallocate whether the callback is still alive. It ends with
    // the plug-in's reference, so a true here would mean an object was touched too early.
    Trace::hook = [&](const char*, Traced&) {
        callbackAlive.push_back(browser.isAlive(callbackObject));
    };

    browser.endInstanceHandle(npp);

    using Kind = TeardownStep::Kind;
    // Reduced to pairs so that one comparison checks the kinds, the objects and their order
    // together.
    std::vector<std::pair<Kind, NPObject*>> steps;
    for (const TeardownStep& step : browser.teardownSteps()) {
        EXPECT_EQ(step.instance, npp);
        steps.emplace_back(step.kind, step.object);
    }
    EXPECT_EQ(steps, (std::vector<std::pair<Kind, NPObject*>>{
                         {Kind::PageReferenceReleased, window},
                         {Kind::PageReferenceReleased, callbackObject},
                         {Kind::PageReferenceReleased, list.get()},
                         {Kind::Invalidated, first.get()},
                         {Kind::Deallocated, first.get()},
                         {Kind::Invalidated, second.get()},
                         {Kind::Deallocated, second.get()},
                     }));
    // The callback has ended by now, yet its step must still tell its name.
    EXPECT_EQ(browser.teardownSteps().at(1).objectName, "page object 'callback'");
    EXPECT_EQ(Trace::log, (std::vector<std::string>{"invalidate first", "deallocate first",
                                                    "invalidate second", "deallocate second"}));
    // Two objects with two callbacks each make four entries.
    EXPECT_EQ(callbackAlive, std::vector<bool>(4, false)) << "ended before any object was touched";
    // The list had two references, the page's and the plug-in's. The teardown takes only the
    // second, so unlike the callback it lives on.
    EXPECT_EQ(browser.pluginReferences(list.get()), 0u);
    EXPECT_EQ(list.references(), 1u);  // the page's own
    EXPECT_TRUE(browser.isAlive(bystander.get())) << "another instance's object is left alone";

    browser.endInstanceHandle(other);
    EXPECT_TRUE(browser.wasForceDeallocated(bystander.get()));
}

TEST(InstanceTeardownChoice, EachInstanceKeepsTheTeardownItEndedWith) {
    Browser browser;
    EXPECT_EQ(browser.instanceTeardown(), pageReleases);
    const NPP gentle = browser.createInstanceHandle();
    NPObject* kept = np().createobject(gentle, &countedClass);
    // Ends while PageReleases is in force, so `kept` survives with the plug-in's one reference.
    browser.endInstanceHandle(gentle);
    // Changes the behaviour for instances that end from here on; the end of `gentle` must not be
    // judged by it again.
    browser.setInstanceTeardown(forceDeallocate);
    const NPP forced = browser.createInstanceHandle();
    ObjectRef held = ObjectRef::adopt(browser, np().createobject(forced, &countedClass));
    browser.endInstanceHandle(forced);
    EXPECT_TRUE(browser.wasForceDeallocated(held.get()));
    EXPECT_TRUE(browser.isAlive(kept));
    np().releaseobject(kept);  // its instance ended under the other behaviour: a plain end
    EXPECT_FALSE(browser.isAlive(kept));
    EXPECT_FALSE(browser.wasForceDeallocated(kept));
    held.reset();
    const Report report = browser.finish();
    EXPECT_TRUE(report.clean()) << report.text();
}

// ---- Which instance the plug-in's page references are held for ----

struct Held {
    NPObject* object;
    NPP instance;  // null: held for none
    // Zero when the plug-in has given the reference back or never took one.
    uint32_t references;
};

struct Handles {
    NPP a;
    NPP b;  // null when the case wants a single live instance
};

struct Attribution {
    const char* name;
    bool twoInstances;
    // Performs the plug-in's action and answers the expectation. Page references made inside it
    // are gone when it returns, so a page object expected to have one reference is then held by
    // the plug-in alone.
    std::function<Held(Browser&, Handles)> act;
};

void PrintTo(const Attribution& attribution, std::ostream* out) {
    *out << attribution.name;
}

const Attribution attributions[] = {
    {"WindowFromGetValueToTheInstanceItNames", true,
     [](Browser& browser, Handles h) {
         NPObject* window = nullptr;
         np().getvalue(h.b, NPNVWindowNPObject, &window);
         return Held{browser.window().get(), h.b, 1};
     }},
    {"AnswerOfAPageFunctionToTheInstanceOfTheCall", true,
     [](Browser& browser, Handles h) {
         PageRef page = browser.createPageObject("page");
         PageRef answer = browser.createPageObject("answer");
         // Captures the bare pointer, so the function itself holds no reference; the local
         // `answer` keeps the object alive during the call.
         page.defineFunction("give", [object = answer.get()](const std::vector<Value>&) {
             return std::optional<Value>(object);
         });
         NPVariant result = voidVariant();
         // The result is not released, because the reference it carries is the one being counted.
         np().invoke(h.b, page.get(), id("give"), nullptr, 0, &result);
         return Held{answer.get(), h.b, 1};
     }},
    {"PropertyOfAPageObjectToTheInstanceOfTheCall", true,
     [](Browser& browser, Handles h) {
         PageRef page = browser.createPageObject("page");
         PageRef child = browser.createPageObject("child");
         page.define("child", child);
         NPVariant result = voidVariant();
         np().getproperty(h.a, page.get(), id("child"), &result);
         return Held{child.get(), h.a, 1};
     }},
    {"RetainWhileThePageCallsAnInstancesObject", true,
     [](Browser& browser, Handles h) {
         PageRef page = browser.createPageObject("page");
         const ObjectRef object = ObjectRef::adopt(browser, traced(h.b, "keeper"));
         // tracedInvoke calls retainobject, which takes no instance. The browser has to work it
         // out from the object being called, which belongs to h.b.
         object.invoke("keep", {page});
         return Held{page.get(), h.b, 1};
     }},
    {"RetainWithOneLiveInstanceToIt", false,
     [](Browser& browser, Handles h) {
         PageRef page = browser.createPageObject("page");
         // No call is running, but only one instance is live, so the reference can be held for it.
         np().retainobject(page.get());
         return Held{page.get(), h.a, 1};
     }},
    {"RetainWithSeveralLiveInstancesAndNoCallToNone", true,
     [](Browser& browser, Handles) {
         PageRef page = browser.createPageObject("page");
         // With two live instances and no call under way nothing tells whose reference this is, so
         // it is counted under a null instance.
         np().retainobject(page.get());
         return Held{page.get(), nullptr, 1};
     }},
    {"VariantForPluginCodeLikeARetain", false,
     [](Browser& browser, Handles h) {
         PageRef page = browser.createPageObject("page");
         // The variant is dropped without being released. An NPVariant has no destructor, so its
         // reference stays counted for the plug-in.
         browser.makeVariant(page);
         return Held{page.get(), h.a, 1};
     }},
    {"AnswerToThePageIsNoLongerThePlugins", true,
     [](Browser& browser, Handles h) {
         PageRef page = browser.createPageObject("page");
         const ObjectRef object = ObjectRef::adopt(browser, traced(h.b, "giver"));
         // tracedInvoke retains the page object while h.b's object is called, which makes one;
         // handing it over as the answer makes it the page's, so the plug-in is left with zero.
         const Reply reply = object.invoke("give", {page});
         EXPECT_EQ(reply.object.get(), page.get());
         return Held{page.get(), h.b, 0};
     }},
    {"ArgumentThePluginDoesNotKeepIsNotIts", true,
     [](Browser& browser, Handles h) {
         PageRef page = browser.createPageObject("page");
         const ObjectRef object = ObjectRef::adopt(browser, traced(h.b, "reader"));
         // The name "look" falls through to the plain answer 7, so the object is passed in without
         // being retained.
         object.invoke("look", {page});
         return Held{page.get(), h.b, 0};
     }},
    {"ReleaseGivesItBack", true,
     [](Browser& browser, Handles h) {
         NPObject* window = nullptr;
         np().getvalue(h.a, NPNVWindowNPObject, &window);
         np().releaseobject(window);
         return Held{browser.window().get(), h.a, 0};
     }},
};

class PluginReferences : public ::testing::TestWithParam<Attribution> {};

TEST_P(PluginReferences, AreHeldForTheInstanceTheyCameThrough) {
    Browser browser;
    const NPP a = browser.createInstanceHandle();
    // Null for a single-instance case, which leaves `a` as the only live one.
    const NPP b = GetParam().twoInstances ? browser.createInstanceHandle() : nullptr;
    const Held held = GetParam().act(browser, {a, b});
    // The first check counts for the expected instance, the second for all. Equal numbers mean
    // that no other instance was charged.
    EXPECT_EQ(browser.pluginReferences(held.object, held.instance), held.references);
    EXPECT_EQ(browser.pluginReferences(held.object), held.references) << "and for no other";
    // Only violations are looked at, not a full report, because many cases leave their reference
    // outstanding.
    EXPECT_TRUE(browser.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Attribution, PluginReferences, ::testing::ValuesIn(attributions),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- What the plug-in may still do once NPP_Destroy has returned ----

// What a case starts from. The plug-in holds `own` (an object of the ending instance), the
// callback for the ending instance and the window for the other one; the page holds
// `pageHeld` (an object of the ending instance) and the callback.
struct Scene {
    // Must outlive the scene, which holds references into it.
    Browser& browser;
    NPP ending;
    NPP other;
    PageRef callback;
    NPObject* window = nullptr;
    NPObject* own = nullptr;
    ObjectRef pageHeld;
    // Belongs to no instance, so freeing it after the end is allowed under both behaviours.
    void* block = nullptr;

    // Both instances are live before any reference is taken, so each has to come through a call
    // that names its instance; a plain retain would be held for none.
    explicit Scene(Browser& b) : browser(b) {
        ending = browser.createInstanceHandle();
        other = browser.createInstanceHandle();
        callback = browser.createPageObject("callback");
        callback.defineFunction("f");
        PageRef page = browser.createPageObject("page");
        page.defineFunction("callback", [object = callback.get()](const std::vector<Value>&) {
            return std::optional<Value>(object);
        });
        NPVariant result = voidVariant();
        // Leaves the plug-in with a reference to the callback held for `ending`. The result is not
        // released, as that would give it back before the case starts.
        np().invoke(ending, page.get(), id("callback"), nullptr, 0, &result);
        np().getvalue(other, NPNVWindowNPObject, &window);
        // The plug-in keeps createobject's reference to this one, while the page adopts the one
        // for pageHeld. As `own` is made first, a forced teardown deallocates it first.
        own = traced(ending, "own");
        pageHeld = ObjectRef::adopt(browser, traced(ending, "pageHeld"));
        block = np().memalloc(8);
    }
};

struct Expected {
    const char* slot = nullptr;  // null: no violation
    // A part of the violation's text that must be found in it; read only when slot is set.
    const char* says = nullptr;
};

struct LateCall {
    const char* name;
    bool fromDeallocate;  // made from pageHeld's deallocate, not after the end
    std::function<void(Scene&)> act;
    // The same act is judged once for each behaviour, since a call that is normal under one can be
    // wrong under the other.
    Expected pageReleases;
    Expected forceDeallocate;
};

void PrintTo(const LateCall& call, std::ostream* out) {
    *out << call.name;
}

// A valid target for the posting case that does nothing should it ever be delivered.
void NP_CALLBACK noCall(void*) {}

// The report holds exactly the expected violation, or none.
void expectViolation(const Report& report, const Expected& expected) {
    if (!expected.slot) {
        EXPECT_TRUE(report.violations.empty()) << report.text();
        return;
    }
    // Has to be an ASSERT: it leaves the function when the report is empty, before violations[0]
    // is read.
    ASSERT_EQ(report.violations.size(), 1u) << report.text();
    EXPECT_EQ(report.violations[0].slot, expected.slot);
    EXPECT_NE(report.violations[0].what.find(expected.says), std::string::npos)
        << report.violations[0].what;
}

const Expected none{};

// For calls whose only fault is naming the ended instance, which is reported with the same text
// under both behaviours.
Expected endedIn(const char* slot) {
    return {slot, "instance that has ended"};
}

const LateCall lateCalls[] = {
    // Calls naming the ended instance: wrong under both behaviours.
    {"CreateObjectForIt", false, [](Scene& s) { np().createobject(s.ending, &countedClass); },
     endedIn("createobject"), endedIn("createobject")},
    {"WindowForIt", false,
     [](Scene& s) {
         NPObject* window = nullptr;
         np().getvalue(s.ending, NPNVWindowNPObject, &window);
     },
     endedIn("getvalue"), endedIn("getvalue")},
    {"InvokeInItsName", false,
     [](Scene& s) {
         // The page still holds the callback after the plug-in's reference is gone, so the object
         // is valid and only the instance is wrong.
         NPVariant result = voidVariant();
         np().invoke(s.ending, s.callback.get(), id("f"), nullptr, 0, &result);
     },
     endedIn("invoke"), endedIn("invoke")},
    {"PostingForIt", false, [](Scene& s) { np().pluginthreadasynccall(s.ending, noCall, nullptr); },
     none, none},
    // The instance's own objects: ending them late is normal when the page releases.
    {"ReleaseOfItsObject",
     false,
     [](Scene& s) { np().releaseobject(s.own); },
     none,
     {"releaseobject", "force-deallocated"}},
    {"RetainOfItsObject",
     false,
     [](Scene& s) { np().retainobject(s.own); },
     none,
     {"retainobject", "force-deallocated"}},
    {"CallOnItsObject",
     false,
     [](Scene& s) { np().hasproperty(nullptr, s.own, id("p")); },
     none,
     {"hasproperty", "force-deallocated"}},
    {"VariantReleaseOfItsObject",
     false,
     [](Scene& s) {
         NPVariant variant = objectVariant(s.own);
         np().releasevariantvalue(&variant);
     },
     none,
     {"releasevariantvalue", "force-deallocated"}},
    {"ExceptionOnItsObject",
     false,
     [](Scene& s) { np().setexception(s.own, "late"); },
     none,
     {"setexception", "force-deallocated"}},
    // Page objects the plug-in held for it.
    {"ReleaseOfItsPageObject",
     false,
     [](Scene& s) { np().releaseobject(s.callback.get()); },
     none,
     {"releaseobject", "gave back"}},
    {"ReleaseOfWhatItHoldsForALiveInstance", false, [](Scene& s) { np().releaseobject(s.window); },
     none, none},
    {"FreeingABlock", false, [](Scene& s) { np().memfree(s.block); }, none, none},
    // From the deallocate of one of its objects.
    {"DeallocateReleasesItsPageObject",
     true,
     [](Scene& s) { np().releaseobject(s.callback.get()); },
     none,
     {"releaseobject", "gave back"}},
    {"DeallocateRetainsItsPageObject",
     true,
     [](Scene& s) { np().retainobject(s.callback.get()); },
     none,
     {"retainobject", "forced deallocation"}},
    {"DeallocateCallsItsPageObject",
     true,
     [](Scene& s) {
         // Passes no instance, so what is reported is the call made during a forced deallocation
         // and not an ended instance, as in the next case.
         NPVariant result = voidVariant();
         np().invoke(nullptr, s.callback.get(), id("f"), nullptr, 0, &result);
     },
     none,
     {"invoke", "forced deallocation"}},
    {"DeallocateNamesItsInstance", true,
     [](Scene& s) {
         // Wrong under both behaviours, because under PageReleases too this deallocate runs after
         // the instance has ended, when the page lets go.
         NPVariant result = voidVariant();
         np().invoke(s.ending, s.callback.get(), id("f"), nullptr, 0, &result);
     },
     endedIn("invoke"), endedIn("invoke")},
    {"DeallocateReleasesAnotherObjectOfItsInstance",
     true,
     [](Scene& s) { np().releaseobject(s.own); },
     none,
     {"releaseobject", "force-deallocated"}},
    {"DeallocateReleasesWhatItHoldsForALiveInstance", true,
     [](Scene& s) { np().releaseobject(s.window); }, none, none},
    {"DeallocateFreesABlock", true, [](Scene& s) { np().memfree(s.block); }, none, none},
};

class AfterDestroy : public ::testing::TestWithParam<std::tuple<LateCall, InstanceTeardown>> {
  protected:
    // The hook set by a case captures its scene and call by reference, so it may not last into the
    // next test.
    void SetUp() override { Trace::reset(); }
    void TearDown() override { Trace::reset(); }
};

TEST_P(AfterDestroy, OnlyWhatTheBrowserAllowsPasses) {
    const LateCall& call = std::get<0>(GetParam());
    const InstanceTeardown mode = std::get<1>(GetParam());
    Browser browser(withTeardown(mode));
    {
        // The inner scope drops the page's references before finish() is asked for its report.
        Scene scene(browser);
        // Read before the end, since pageHeld is reset later while the hook still compares
        // addresses.
        NPObject* actor = scene.pageHeld.get();
        if (call.fromDeallocate) {
            Trace::hook = [&](const char* what, Traced& object) {
                // Both tests are needed: the hook also runs for invalidate and for `own`. Under
                // ForceDeallocate `own` has already ended when pageHeld's turn comes, so releasing
                // it from here is reported.
                if (&object == actor && std::string(what) == "deallocate") call.act(scene);
            };
        }
        browser.endInstanceHandle(scene.ending);
        if (!call.fromDeallocate) call.act(scene);
        scene.pageHeld.reset();  // the page lets go: under PageReleases, its deallocate runs
        if (call.fromDeallocate) {
            // The entry is written after the hook, so it shows that the act has run. If the act
            // itself ended `own`, that entry comes earlier and this one is still last.
            EXPECT_EQ(Trace::log.back(), "deallocate pageHeld") << "the case ran";
        }
    }
    expectViolation(browser.finish(),
                    mode == pageReleases ? call.pageReleases : call.forceDeallocate);
}

INSTANTIATE_TEST_SUITE_P(LateCalls, AfterDestroy,
                         ::testing::Combine(::testing::ValuesIn(lateCalls),
                                            ::testing::Values(pageReleases, forceDeallocate)),
                         [](const auto& testCase) {
                             // Gives names such as ReleaseOfItsObject_ForceDeallocate.
                             return std::string(std::get<0>(testCase.param).name) + "_" +
                                    modeName(std::get<1>(testCase.param));
                         });

// ---- The fixture plug-in, from its library and linked in ----

enum class Loading { FromLibrary, FromEntryPoints };

// Both ways reach the same fixture code, so a case must come out the same whether the plug-in is
// loaded or linked in.
std::unique_ptr<Plugin> start(Browser& browser, Loading loading) {
    if (loading == Loading::FromLibrary) {
        return std::make_unique<Plugin>(browser, fixturePluginPath());
    }
    return std::make_unique<Plugin>(browser, fixtureEntryPoints());
}

// The fixture's keep(callback, until): when the plug-in gives its reference back.
struct Keeping {
    // Passed unchanged to the plug-in's keep(), which refuses words it does not know, and also
    // used in the test name.
    const char* until;
    bool givenBackByTheBrowser;  // still held when NPP_Destroy returned
    Expected pageReleases;
    Expected forceDeallocate;
    // True only when the plug-in never gives its reference back and no browser teardown does it
    // instead.
    bool leftAliveWhenThePageReleases;
};

void PrintTo(const Keeping& keeping, std::ostream* out) {
    *out << keeping.until;
}

// With "destroy" the plug-in releases inside NPP_Destroy, before the browser looks. With
// "deallocate" and "shutdown" a forcing browser has already given the reference back, so the
// plug-in's own late release is the violation. With "never" that browser's release is the only
// one, so nothing is wrong and nothing is left.
const Keeping keepings[] = {
    {"destroy", false, none, none, false},
    {"deallocate", true, none, {"releaseobject", "gave back"}, false},
    {"shutdown", true, none, {"releaseobject", "gave back"}, false},
    {"never", true, none, none, true},
};

class FixtureTeardown
    : public ::testing::TestWithParam<std::tuple<Keeping, InstanceTeardown, Loading>> {};

TEST_P(FixtureTeardown, FollowsTheChosenBehaviour) {
    const Keeping& keeping = std::get<0>(GetParam());
    const InstanceTeardown mode = std::get<1>(GetParam());
    const Loading loading = std::get<2>(GetParam());
    Browser browser(withTeardown(mode));
    PageRef callback = browser.createPageObject("callback");
    NPObject* service = nullptr;
    NPP npp = nullptr;
    {
        // This scope ends the plug-in before the checks that follow it, so a release made in
        // NP_Shutdown is already in the report.
        const std::unique_ptr<Plugin> plugin = start(browser, loading);
        ASSERT_TRUE(plugin->started()) << plugin->failure();
        Instance& instance = plugin->newInstance();
        npp = instance.npp();
        // Declared after the plug-in and so destroyed before it: when this is the last reference,
        // the object's deallocate runs while the plug-in's code is still there.
        const ObjectRef scriptable = instance.scriptableObject();
        service = scriptable.get();
        ASSERT_TRUE(scriptable.invoke("keep", {callback, keeping.until}).ok);
        // The keep call went through an object of npp, so the reference taken inside it is held
        // for npp.
        EXPECT_EQ(browser.pluginReferences(callback.get(), npp), 1u);
        EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
        // The page may still call what it holds: the object lives, or its call fails.
        EXPECT_EQ(scriptable.invoke("echo", {1}).ok, mode == pageReleases);
        EXPECT_EQ(browser.isAlive(service), mode == pageReleases);
    }
    // By now `service` is only an address to ask about; the object has ended under either
    // behaviour.
    EXPECT_EQ(browser.wasForceDeallocated(service), mode == forceDeallocate);
    EXPECT_FALSE(browser.isAlive(service));

    using Kind = TeardownStep::Kind;
    std::vector<std::pair<Kind, NPObject*>> expectedSteps;
    // When the page releases, the browser takes no teardown steps and the list must be empty.
    if (mode == forceDeallocate) {
        // With "destroy" the plug-in has given the reference back itself, so no release step is
        // expected.
        if (keeping.givenBackByTheBrowser) {
            expectedSteps.emplace_back(Kind::PageReferenceReleased, callback.get());
        }
        // There is no Invalidated step before it, because the fixture's class leaves its
        // invalidate slot null.
        expectedSteps.emplace_back(Kind::Deallocated, service);
    }
    std::vector<std::pair<Kind, NPObject*>> steps;
    for (const TeardownStep& step : browser.teardownSteps()) {
        EXPECT_EQ(step.instance, npp);
        steps.emplace_back(step.kind, step.object);
    }
    EXPECT_EQ(steps, expectedSteps);

    // Drops the page's own reference, so if the callback is still alive in the report, the
    // plug-in's reference is what holds it.
    callback.reset();
    const Report report = browser.finish();
    expectViolation(report, mode == pageReleases ? keeping.pageReleases : keeping.forceDeallocate);
    const bool leftAlive = mode == pageReleases && keeping.leftAliveWhenThePageReleases;
    // Has to be an ASSERT, because liveObjects[0] is read next when one is expected.
    ASSERT_EQ(report.liveObjects.size(), leftAlive ? 1u : 0u) << report.text();
    if (leftAlive) {
        EXPECT_EQ(report.liveObjects[0].className, "page object 'callback'");
    }
    // The instance record comes from memalloc, so this also shows that NPP_Destroy freed it.
    EXPECT_TRUE(report.leakedBlocks.empty()) << report.text();
}

INSTANTIATE_TEST_SUITE_P(Keeping, FixtureTeardown,
                         ::testing::Combine(::testing::ValuesIn(keepings),
                                            ::testing::Values(pageReleases, forceDeallocate),
                                            ::testing::Values(Loading::FromLibrary,
                                                              Loading::FromEntryPoints)),
                         [](const auto& testCase) {
                             // Gives names such as shutdown_ForceDeallocate_FromLibrary.
                             return std::string(std::get<0>(testCase.param).until) + "_" +
                                    modeName(std::get<1>(testCase.param)) + "_" +
                                    (std::get<2>(testCase.param) == Loading::FromLibrary
                                         ? "FromLibrary"
                                         : "FromEntryPoints");
                         });

}  // namespace
}  // namespace tolvex::testbrowser
