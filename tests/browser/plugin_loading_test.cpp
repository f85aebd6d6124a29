// Driving a plug-in as a browser does, in both ways the tests use: the fixture plug-in's
// library loaded by its full path through its exports, and the same plug-in linked into this
// executable and given by its entry points.
#include <gtest/gtest.h>

#include <memory>

#include "browser/browser_test.h"
#include "fixture_plugin/fixture_plugin.h"
#include "test_support.h"

namespace tolvex::testbrowser {
namespace {

using namespace testsupport;

// Takes a plug-in through its life in a test browser: start, instance creation, calls from the
// page and back to it, queued calls, and teardown. The parameterized fixture starts the plug-in
// before each test, once from the library and once from entry points; a test then makes an
// instance and talks to it through its scriptable object. Handles count as references, so several
// tests drop them before destroying the instance. The last tests make their own Browser and end
// the plug-in before asking for the final report.
enum class Loading { FromLibrary, FromEntryPoints };

void PrintTo(Loading loading, std::ostream* out) {
    *out << (loading == Loading::FromLibrary ? "from the library" : "from entry points");
}

// A plug-in that could not be loaded is still returned as an object, so the caller has to check
// started() before relying on it.
std::unique_ptr<Plugin> start(Browser& browser, Loading loading) {
    if (loading == Loading::FromLibrary) {
        return std::make_unique<Plugin>(browser, fixturePluginPath());
    }
    return std::make_unique<Plugin>(browser, fixtureEntryPoints());
}

class PluginLoading : public BrowserTest, public ::testing::WithParamInterface<Loading> {
  protected:
    void SetUp() override {
        plugin = start(browser, GetParam());
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests need
        // not check the start again.
        ASSERT_TRUE(plugin->started()) << plugin->failure();
    }
    // Being a member of the derived fixture, the plug-in is destroyed before anything BrowserTest
    // holds.
    std::unique_ptr<Plugin> plugin;
};

TEST_P(PluginLoading, EntryPointsGetTheTablesABrowserGives) {
    EXPECT_EQ(plugin->getEntryPointsResult(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin->initializeResult(), NPERR_NO_ERROR);
    // The plug-in fills in this version itself when it is asked for its entry points.
    EXPECT_EQ(plugin->functions().version, NP_VERSION_MINOR);
    Instance& instance = plugin->newInstance();
    ASSERT_TRUE(instance.alive());
    const ObjectRef object = instance.scriptableObject();
    ASSERT_TRUE(object);
    // What the plug-in saw: a browser table of version 0x001B with its size, and a plug-in
    // table whose size field was set before NP_GetEntryPoints.
    EXPECT_EQ(object.invoke("tableVersion").value, Value(0x001B));
    EXPECT_EQ(object.invoke("tableSize").value,
              Value(static_cast<int32_t>(sizeof(NPNetscapeFuncs))));
    EXPECT_EQ(object.invoke("pluginFuncsSize").value,
              Value(static_cast<int32_t>(sizeof(NPPluginFuncs))));
}

TEST_P(PluginLoading, NPPNewGetsTypeModeAndAttributes) {
    InstanceOptions options;
    options.mode = NP_FULL;
    options.attributes = {{"type", "application/npapi-Tolvex-39"}, {"id", "addin"}};
    Instance& instance = plugin->newInstance(options);
    ASSERT_EQ(instance.newResult(), NPERR_NO_ERROR);
    const ObjectRef object = instance.scriptableObject();
    // The answer joins the type, the mode and then each attribute as name=value, in the order
    // given. NP_FULL is 2, hence the number in the middle.
    EXPECT_EQ(object.invoke("embedding").value,
              Value("application/npapi-Tolvex-39 2 type=application/npapi-Tolvex-39 id=addin"));
}

TEST_P(PluginLoading, ScriptableObjectIsOwnedByTheBrowserAndTheInstance) {
    Instance& instance = plugin->newInstance();
    ObjectRef object = instance.scriptableObject();
    ASSERT_TRUE(object);
    EXPECT_EQ(object.references(), 2u);  // the instance's and the browser's
    // Asking again gives the same object with one more reference, 3 in all, so every handle
    // obtained this way has to be let go separately.
    ObjectRef again = instance.scriptableObject();
    EXPECT_EQ(again.get(), object.get());
    EXPECT_EQ(object.references(), 3u);
    // Kept only to ask the browser about the object by address; after the destroy it must not be
    // dereferenced.
    NPObject* raw = object.get();
    again.reset();
    object.reset();
    // With both handles gone, the instance's reference alone keeps the object alive, and
    // destroying the instance ends it.
    EXPECT_TRUE(browser.isAlive(raw));
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
    EXPECT_FALSE(browser.isAlive(raw));
}

TEST_P(PluginLoading, PageCallsReachTheObjectAndAnswersArePagesToRelease) {
    Instance& instance = plugin->newInstance();
    const ObjectRef object = instance.scriptableObject();
    EXPECT_TRUE(object.hasMethod("echo"));
    EXPECT_FALSE(object.hasMethod("nothing"));
    // The default value, null and the empty string are separate cases: each has to come back as
    // itself and not as one of the others.
    for (const Value& value :
         {Value(), Value(nullptr), Value(true), Value(42), Value(0.25), Value("text"), Value("")}) {
        const Reply reply = object.invoke("echo", {value});
        EXPECT_TRUE(reply.ok) << value;
        EXPECT_EQ(reply.value, value);
    }
    EXPECT_EQ(browser.liveBlocks(), 1u);  // only the instance record: every answer was released
    EXPECT_FALSE(object.invoke("nothing").ok);
}

TEST_P(PluginLoading, WhatTheObjectDoesNotOfferFails) {
    Instance& instance = plugin->newInstance();
    const ObjectRef object = instance.scriptableObject();
    // The name belongs to a method, and the object does not present its methods as properties:
    // reading, writing and removing it all fail.
    EXPECT_FALSE(object.hasProperty("echo"));
    EXPECT_FALSE(object.getProperty("echo").ok);
    EXPECT_FALSE(object.setProperty("echo", 1));
    EXPECT_FALSE(object.removeProperty("echo"));
    EXPECT_FALSE(object.invokeDefault({1}).ok);
    EXPECT_FALSE(object.construct().ok);
    // Enumeration gives no list at all, which is different from succeeding with an empty one.
    EXPECT_FALSE(object.enumerate().has_value());
}

TEST_P(PluginLoading, ObjectAnswerIsTheReplysReference) {
    Instance& instance = plugin->newInstance();
    const ObjectRef object = instance.scriptableObject();
    PageRef page = browser.createPageObject();
    Reply reply = object.invoke("echo", {page});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.object.get(), page.get());
    // The page's handle and the reply's make two; passing the object as an argument left no
    // reference behind.
    EXPECT_EQ(page.references(), 2u);
}

TEST_P(PluginLoading, ScriptExceptionIsWhatThePageSees) {
    Instance& instance = plugin->newInstance();
    const ObjectRef object = instance.scriptableObject();
    const Reply reply = object.invoke("fail");
    EXPECT_FALSE(reply.ok);
    // The message arrives in two places: in the reply to this call, and in the browser's list
    // together with the object that raised it.
    EXPECT_EQ(reply.exception, std::optional<std::string>("fixture failure"));
    ASSERT_EQ(browser.exceptions().size(), 1u);
    EXPECT_EQ(browser.exceptions()[0].object, object.get());
    EXPECT_EQ(browser.exceptions()[0].message, "fixture failure");
}

TEST_P(PluginLoading, PageFunctionsRecordWhatThePluginPassed) {
    Instance& instance = plugin->newInstance();
    const ObjectRef object = instance.scriptableObject();
    PageRef callback = browser.createPageObject("callback");
    callback.defineFunction("registerClassName", [](const std::vector<Value>& args) {
        return std::optional<Value>(static_cast<int32_t>(args.size()));
    });
    // The first two arguments name the object and the function, and the rest are passed on. Two
    // are left, so the page function answers 2, and that answer becomes the reply.
    const Reply reply = object.invoke("callPage", {callback, "registerClassName", "Tolvex.Ext", 3});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, Value(2));
    const auto calls = callback.callsTo("registerClassName");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<Value>{"Tolvex.Ext", 3}));
    // A failure on the page's side travels back through the plug-in: its own call fails too, and
    // the attempt is still recorded on the page object.
    EXPECT_FALSE(object.invoke("callPage", {callback, "missing"}).ok);
    EXPECT_FALSE(callback.callsTo("missing").at(0).succeeded);
}

TEST_P(PluginLoading, WindowIsAnsweredWithOneReferenceForTheCaller) {
    Instance& instance = plugin->newInstance();
    const PageRef window = browser.window();
    // Others may hold the window as well, so the test compares with the count before the call and
    // not with a fixed number.
    const uint32_t before = window.references();
    NPObject* answered = nullptr;
    ASSERT_EQ(np().getvalue(instance.npp(), NPNVWindowNPObject, &answered), NPERR_NO_ERROR);
    EXPECT_EQ(answered, window.get());
    EXPECT_EQ(window.references(), before + 1);
    np().releaseobject(answered);
    // No window for no instance (for one that is gone, see the teardown tests).
    EXPECT_EQ(np().getvalue(nullptr, NPNVWindowNPObject, &answered), NPERR_INVALID_INSTANCE_ERROR);
}

TEST_P(PluginLoading, AsyncCallsRunWhenPumped) {
    Instance& instance = plugin->newInstance();
    const ObjectRef object = instance.scriptableObject();
    PageRef callback = browser.createPageObject();
    callback.defineFunction("tick");
    // The request only queues the call. The function is not reached until the browser is pumped,
    // which then reports how many calls it ran.
    ASSERT_TRUE(object.invoke("later", {callback, "tick"}).ok);
    ASSERT_TRUE(object.invoke("later", {callback, "tick"}).ok);
    EXPECT_TRUE(callback.callsTo("tick").empty());
    EXPECT_EQ(browser.pendingCalls(), 2u);
    EXPECT_EQ(browser.runPendingCalls(), 2u);
    EXPECT_EQ(callback.callsTo("tick").size(), 2u);
    EXPECT_EQ(browser.runPendingCalls(), 0u);
}

TEST_P(PluginLoading, PendingCallsAtDestroyFollowTheChosenBehaviour) {
    for (const auto behaviour : {PendingCallsAtDestroy::Drop, PendingCallsAtDestroy::Run}) {
        // Chosen before the instance is destroyed, since the choice decides what happens to its
        // queued calls at that moment.
        browser.setPendingCallsAtDestroy(behaviour);
        Instance& instance = plugin->newInstance();
        PageRef callback = browser.createPageObject();
        callback.defineFunction("tick");
        {
            // The inner scope lets go of this handle before the instance is destroyed, so that no
            // page reference outlasts it.
            const ObjectRef object = instance.scriptableObject();
            ASSERT_TRUE(object.invoke("later", {callback, "tick"}).ok);
        }
        instance.destroy();
        // With Run the queued call survives the destroy and is counted here as 1; with Drop it has
        // already left the queue and the count is 0.
        const std::size_t ran = browser.runPendingCalls();
        if (behaviour == PendingCallsAtDestroy::Run) {
            // The call arrives; the plug-in, its instance gone, only lets go of the callback.
            EXPECT_EQ(ran, 1u);
            EXPECT_TRUE(callback.callsTo("tick").empty());
            EXPECT_EQ(browser.asyncEvents().back().kind, AsyncEvent::Kind::RanForDeadInstance);
        } else {
            EXPECT_EQ(ran, 0u);
            EXPECT_TRUE(callback.callsTo("tick").empty());
            EXPECT_EQ(browser.asyncEvents().back().kind, AsyncEvent::Kind::DroppedAtDestroy);
            // The fixture's record of the dropped call still holds the callback, for good.
            browser.expectAlive(callback.get());
        }
    }
}

TEST_P(PluginLoading, OutOfMemoryReachesNPPNew) {
    // Armed before the instance is made, because the first allocation to come is the one for the
    // instance record.
    browser.failAllocation(1);
    Instance& instance = plugin->newInstance();
    EXPECT_EQ(instance.newResult(), NPERR_OUT_OF_MEMORY_ERROR);
    // A failed creation still returns an Instance, one that is not alive.
    EXPECT_FALSE(instance.alive());
    EXPECT_EQ(browser.injectedFaults(), 1u);
}

TEST_P(PluginLoading, FailedObjectCreationGivesNoScriptableObject) {
    browser.failObjectCreation(1);
    Instance& instance = plugin->newInstance();
    // Starts as an error, so reading no error afterwards proves that it was written: the plug-in
    // reports success and hands over no object.
    NPError error = NPERR_GENERIC_ERROR;
    EXPECT_FALSE(instance.scriptableObject(&error));
    EXPECT_EQ(error, NPERR_NO_ERROR);
    EXPECT_TRUE(instance.scriptableObject());  // the next request tries again
}

INSTANTIATE_TEST_SUITE_P(Both, PluginLoading,
                         ::testing::Values(Loading::FromLibrary, Loading::FromEntryPoints),
                         [](const auto& testCase) {
                             return testCase.param == Loading::FromLibrary ? "FromLibrary"
                                                                           : "FromEntryPoints";
                         });

// ---- When loading goes wrong ----

TEST(PluginLoadingFailures, MissingLibraryIsReportedNotStarted) {
    Browser browser;
    {
        Plugin plugin(browser, fixturePluginPath() + u".missing");
        EXPECT_FALSE(plugin.started());
        EXPECT_EQ(plugin.failure(), "the library could not be loaded");
        // Asking a plug-in that never started for an instance is allowed and gives one that is not
        // alive.
        EXPECT_FALSE(plugin.newInstance().alive());
    }
    EXPECT_TRUE(browser.finish().clean());
}

TEST(PluginLoadingFailures, InstancesLeftAliveAreDestroyedWithThePlugin) {
    Browser browser;
    NPObject* object = nullptr;
    {
        Plugin plugin(browser, fixtureEntryPoints());
        Instance& instance = plugin.newInstance();
        // The temporary handle is gone at the end of this statement, so from here only the
        // instance keeps the object alive.
        object = instance.scriptableObject().get();
        EXPECT_TRUE(browser.isAlive(object));
    }
    // Nobody destroyed the instance explicitly; ending the plug-in did, and the object went with
    // it.
    EXPECT_FALSE(browser.isAlive(object));
    EXPECT_TRUE(browser.finish().clean());
}

TEST(PluginLoadingFailures, BrowserTableOfAnotherMajorVersionIsRefused) {
    // What a plug-in test of NP_Initialize does: a copy of the table with another version.
    Browser browser;
    // The version is changed in a copy, so the browser's own table stays as it was for other
    // tests.
    NPNetscapeFuncs table = *Browser::functionTable();
    // The high byte is the major version: 0x0100 is major 1, minor 0, where the browser's usual
    // 0x001B is major 0.
    table.version = 0x0100;
    EXPECT_EQ(NP_Initialize(&table), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_TRUE(browser.finish().clean());
}

}  // namespace
}  // namespace tolvex::testbrowser
