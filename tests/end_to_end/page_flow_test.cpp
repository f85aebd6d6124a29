// The built plug-in driven the way a browser and a page drive it: loaded from its file in a
// folder with the component library beside it, its exports, an instance, the scriptable
// service, the classes of the library, sites and their add-ins, the page requests that
// components make from their own threads, and the instance's end in either way browsers end
// one. At the end of every test the browser's books must be clean.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "control/component_control.h"
#include "end_to_end/plugin_folder.h"
#include "platform/platform.h"
#include "test_component_paths.h"

namespace tolvex::end_to_end {
namespace {

using test_components::ConfigurableComponent;
using testbrowser::Instance;
using testbrowser::InstanceTeardown;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Plugin;
using testbrowser::Reply;
using testbrowser::Value;
using Lines = std::vector<std::string>;

// A class of several instances whose "Scan" reports an error at once and raises events and a
// status line from threads of its own.
constexpr const char* kReader = R"(
    class Reader
      extension "Rdr"
      version 5
      property Title rw wstr:"hello"
      method Sum 2 returns echo 0
        default 1 i32:10
      method Scan 1
        out 0 double
        do AddError 7 "Reader" "paper out" 0
        do ExternalEvent "Reader" "card" "1234" times 5 thread
        do SetStatusLine "scanning" thread
)";

const char* teardownName(InstanceTeardown teardown) {
    return teardown == InstanceTeardown::PageReleases ? "PageReleases" : "ForceDeallocate";
}

// The page's callback object, answering every request a component can make.
// A delivery of the plug-in's channel ends once it has used its time and asks for the next,
// so on a loaded machine the calls a page is owed can take several turns of the main thread.
std::size_t deliverEverything(testbrowser::Browser& browser) {
    std::size_t ran = 0;
    for (int turn = 0; turn < 1000 && browser.pendingCalls() > 0; ++turn) {
        ran += browser.runPendingCalls();
    }
    return ran;
}

PageRef makeCallback(testbrowser::Browser& browser) {
    PageRef callback = browser.createPageObject("callback");
    for (const char* name :
         {"registerClassName", "addError", "readValue", "writeValue", "registerProfileAs",
          "externalEvent", "setStatusLine", "resetStatusLine", "queryBox", "messageBox"}) {
        callback.defineFunction(name);
    }
    callback.defineFunction("getUserAgent", [](const auto&) { return Value("TestBrowser/1"); });
    callback.defineFunction("getVersion", [](const auto&) { return Value("39.0"); });
    return callback;
}

Lines callNames(const PageRef& page) {
    Lines names;
    for (const auto& call : page.calls()) names.push_back(call.name);
    return names;
}

Lines announcedTo(const PageRef& page) {
    Lines names;
    for (const auto& call : page.callsTo("registerClassName")) {
        names.push_back(call.args.at(0).string());
    }
    return names;
}

// What one page holds of the plug-in: its service, its callback object and its sites.
struct Page {
    ObjectRef service;
    PageRef callback;
    std::vector<ObjectRef> sites;
};

// Opens the page on a new instance: the callback given, the library loaded, two sites of its
// class (the one made at registration and a new one), "Scan" run on each.
void openPage(testbrowser::Browser& browser, Instance& instance, Page& page) {
    page.service = instance.scriptableObject();
    ASSERT_TRUE(page.service);
    page.callback = makeCallback(browser);
    ASSERT_TRUE(page.service.invoke("init", {page.callback}).ok);
    ASSERT_TRUE(page.service.invoke("loadAddIn", {Value("bank"), Value("")}).ok);
    EXPECT_EQ(announcedTo(page.callback), (Lines{"bank.Rdr"}));
    const PageRef output = browser.createArray({}, "output");
    for (int i = 0; i < 2; ++i) {
        Reply created = page.service.invoke("createInstance", {Value("bank.Rdr")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        const Reply scanned =
            created.object.invoke("callExt", {Value("Scan"), Value(int32_t{21}), output});
        EXPECT_TRUE(scanned.ok) << scanned.exception.value_or("");
        page.sites.push_back(std::move(created.object));
    }
    EXPECT_EQ(page.callback.callsTo("addError").size(), 2u);
}

class PageFlow : public testbrowser::BrowserTest,
                 public ::testing::WithParamInterface<InstanceTeardown> {
  protected:
    void SetUp() override {
        browser.setInstanceTeardown(GetParam());
        component.configure(kReader);
    }

    PluginFolder folder;
    ConfigurableComponent component{folder.install(test_components::kFullComponent)};
};

TEST_P(PageFlow, APageDrivesAnAddInFromItsLoadToItsEnd) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        ASSERT_TRUE(service);
        PageRef callback = makeCallback(browser);
        ASSERT_TRUE(service.invoke("init", {callback}).ok);
        ASSERT_TRUE(service.invoke("loadAddIn", {Value("bank"), Value("https://bank.test/")}).ok);
        EXPECT_EQ(announcedTo(callback), (Lines{"bank.Rdr"}));
        const Reply created = service.invoke("createInstance", {Value("bank.Rdr")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        const ObjectRef& site = created.object;

        EXPECT_EQ(site.invoke("getPropertyValue", {Value("Title")}).value, Value("hello"));
        EXPECT_TRUE(site.invoke("setPropertyValue", {Value("Title"), Value("world")}).ok);
        EXPECT_EQ(site.invoke("getPropertyValue", {Value("Title")}).value, Value("world"));

        const PageRef output = browser.createArray({}, "output");
        const PageRef input = browser.createArray({Value(int32_t{3})}, "input");
        const Reply sum = site.invoke("callExt", {Value("Sum"), input, output});
        ASSERT_TRUE(sum.ok) << sum.exception.value_or("");
        EXPECT_EQ(sum.value, Value(int32_t{3}));
        EXPECT_EQ(output.value(1), Value(int32_t{10})) << "the default of the second parameter";

        callback.define("callExtInputParams", Value(int32_t{21}));
        callback.define("callExtOutputParams", output);
        const Reply scan = site.invoke("callExt", {Value("Scan")});
        ASSERT_TRUE(scan.ok) << scan.exception.value_or("");
        EXPECT_EQ(output.value(0), Value(int32_t{42}));
        // The error arrived at once; the events and the status line wait for the main thread.
        const Lines synchronous{"registerClassName", "addError"};
        Lines names = callNames(callback);
        std::erase_if(names, [](const std::string& n) { return n.starts_with("callExt"); });
        EXPECT_EQ(names, synchronous);
        EXPECT_GT(deliverEverything(browser), 0u);
        names = callNames(callback);
        std::erase_if(names, [](const std::string& n) { return n.starts_with("callExt"); });
        EXPECT_EQ(names,
                  (Lines{"registerClassName", "addError", "externalEvent", "externalEvent",
                         "externalEvent", "externalEvent", "externalEvent", "setStatusLine"}));
        const auto events = callback.callsTo("externalEvent");
        EXPECT_EQ(events.front().args,
                  (std::vector<Value>{Value("Reader"), Value("card"), Value("1234")}));

        EXPECT_TRUE(site.invoke("done").ok);
        const Lines log = component.log();
        EXPECT_EQ(log.end()[-2], "Reader#1.Shutdown()");
        EXPECT_EQ(log.end()[-1], "DestroyObject(Reader#1)");
        EXPECT_EQ(component.liveObjects(), 0);
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
}

// How the page and the browser part at the instance's end.
enum class Parting {
    PageReleasesFirst,                 // every page reference is given back, then NPP_Destroy
    DestroyWithEverythingOutstanding,  // NPP_Destroy with sites, service and events pending
};

class Teardown : public testbrowser::BrowserTest,
                 public ::testing::WithParamInterface<std::tuple<InstanceTeardown, Parting>> {
  protected:
    void SetUp() override {
        browser.setInstanceTeardown(std::get<0>(GetParam()));
        component.configure(kReader);
    }

    PluginFolder folder;
    ConfigurableComponent component{folder.install(test_components::kFullComponent)};
};

TEST_P(Teardown, NothingOutlivesTheInstanceAndTheNextStartsAfresh) {
    const Parting parting = std::get<1>(GetParam());
    {
        Plugin plugin(browser, folder.plugin());
        ASSERT_TRUE(plugin.started()) << plugin.failure();
        Instance& first = plugin.newInstance();
        auto page = std::make_unique<Page>();
        openPage(browser, first, *page);
        ASSERT_GT(browser.pendingCalls(), 0u) << "events are outstanding";
        const std::size_t delivered = page->callback.calls().size();
        const PageRef callback = page->callback;
        NPObject* const service = page->service.get();

        if (parting == Parting::PageReleasesFirst) page.reset();
        EXPECT_EQ(first.destroy(), NPERR_NO_ERROR);
        // Only a browser that ends objects by force ends a service the page still holds.
        EXPECT_EQ(browser.wasForceDeallocated(service),
                  page && browser.instanceTeardown() == InstanceTeardown::ForceDeallocate);
        if (page && browser.instanceTeardown() == InstanceTeardown::PageReleases) {
            // The service outlives its instance only as a shell that serves nothing.
            const Reply late = page->service.invoke("createInstance", {Value("bank.Rdr")});
            EXPECT_FALSE(late.ok);
            EXPECT_EQ(late.exception, "The plug-in instance has ended");
        }
        page.reset();
        deliverEverything(browser);
        EXPECT_EQ(callback.calls().size(), delivered) << "nothing reaches the page afterwards";
        EXPECT_TRUE(browser.violations().empty());

        // The next page of the same plug-in.
        Instance& second = plugin.newInstance();
        Page next;
        openPage(browser, second, next);
        deliverEverything(browser);
        EXPECT_EQ(next.callback.callsTo("externalEvent").size(), 10u);
        EXPECT_EQ(next.callback.callsTo("setStatusLine").size(), 2u);
        for (const ObjectRef& site : next.sites) EXPECT_TRUE(site.invoke("done").ok);
        next = Page{};
        EXPECT_EQ(second.destroy(), NPERR_NO_ERROR);
        EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
        EXPECT_TRUE(browser.violations().empty());
    }
    // The library started again, as a browser does for a page after the last one closed.
    Plugin again(browser, folder.plugin());
    ASSERT_TRUE(again.started()) << again.failure();
    Instance& third = again.newInstance();
    Page page;
    openPage(browser, third, page);
    deliverEverything(browser);
    EXPECT_EQ(page.callback.callsTo("externalEvent").size(), 10u);
}

// The module path beyond the room the system gives it: the library is not looked for at a
// path cut short, and "loadAddIn" answers as for a library that cannot be loaded.
struct LongPath {
    const char* name;
    std::filesystem::path below;
};

class LongModulePath : public testbrowser::BrowserTest,
                       public ::testing::WithParamInterface<LongPath> {};

TEST_P(LongModulePath, RegistersNothingAndRemembersNoName) {
    PluginFolder folder(GetParam().below);
    ConfigurableComponent component{folder.install(test_components::kFullComponent)};
    component.configure(kReader);
    Plugin plugin(browser, folder.plugin());
#if defined(_WIN32)
    if (!plugin.started()) GTEST_SKIP() << "the system loads no plug-in from this deep";
#endif
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        const PageRef callback = makeCallback(browser);
        ASSERT_TRUE(service.invoke("init", {callback}).ok);
        const Reply loaded = service.invoke("loadAddIn", {Value("bank"), Value("")});
        EXPECT_TRUE(loaded.ok) << loaded.exception.value_or("");
        EXPECT_TRUE(callback.callsTo("registerClassName").empty());
        EXPECT_TRUE(component.log().empty()) << "the library was never reached";
        EXPECT_EQ(service.invoke("createInstance", {Value("bank.Rdr")}).exception,
                  "Invalid arguments");
        EXPECT_EQ(service.invoke("loadAddIn", {Value("bank")}).exception, "Invalid arguments")
            << "the name is not remembered";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongModulePath,
    ::testing::Values(LongPath{"DirectoryOf256UnitsOrMore",
                               std::filesystem::path(std::string(200, 'd')) / std::string(60, 'e')},
                      LongPath{"PathBeyond1023Units",
                               std::filesystem::path(std::string(200, 'p')) /
                                   std::string(200, 'q') / std::string(200, 'r') /
                                   std::string(200, 's') / std::string(200, 't')}),
    [](const auto& param) { return std::string(param.param.name); });

#if TOLVEX_HAVE_MSVC_COMPONENT
// A component built as vendors build theirs, for Microsoft's ABI, behind the product DLL.
class VendorPage : public testbrowser::BrowserTest,
                   public ::testing::WithParamInterface<InstanceTeardown> {
  protected:
    void SetUp() override {
        browser.setInstanceTeardown(GetParam());
        folder.install(test_components::kMsvcComponent);
    }

    PluginFolder folder;
};

TEST_P(VendorPage, ItsClassesServeThePage) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        const PageRef callback = makeCallback(browser);
        ASSERT_TRUE(service.invoke("init", {callback}).ok);
        ASSERT_TRUE(service.invoke("loadAddIn", {Value("vendor"), Value("")}).ok);
        EXPECT_EQ(announcedTo(callback), (Lines{"vendor.VendorCalc", "vendor.VendorEcho"}));

        const Reply calc = service.invoke("createInstance", {Value("vendor.VendorCalc")});
        ASSERT_TRUE(calc.ok) << calc.exception.value_or("");
        const PageRef output = browser.createArray({}, "output");
        const PageRef pair = browser.createArray({Value(int32_t{2}), Value(int32_t{3})}, "pair");
        EXPECT_EQ(calc.object.invoke("callExt", {Value("Add"), pair, output}).value,
                  Value(int32_t{5}));
        EXPECT_EQ(calc.object.invoke("callExt", {Value("Add"), Value(int32_t{2}), output}).value,
                  Value(int32_t{12}));
        EXPECT_TRUE(calc.object.invoke("setPropertyValue", {Value("Label"), Value("till")}).ok);
        EXPECT_EQ(calc.object.invoke("getPropertyValue", {Value("Label")}).value, Value("till"));
        const PageRef text = browser.createArray({Value("hi")}, "text");
        EXPECT_TRUE(calc.object.invoke("callExt", {Value("Report"), text, output}).ok);
        EXPECT_EQ(callback.callsTo("addError").size(), 1u);
        EXPECT_EQ(callback.callsTo("registerProfileAs").size(), 1u);
        deliverEverything(browser);

        const Reply echo = service.invoke("createInstance", {Value("vendor.VendorEcho")});
        ASSERT_TRUE(echo.ok) << echo.exception.value_or("");
        const PageRef words = browser.createArray({Value("a"), Value("b")}, "words");
        EXPECT_EQ(echo.object.invoke("callExt", {Value("Concat"), words, output}).value,
                  Value("ab"));
        EXPECT_TRUE(calc.object.invoke("done").ok);
        // The Echo add-in is left to the instance's end, its site still in the page's hands.
        EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
    }
    EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Teardowns, VendorPage,
                         ::testing::Values(InstanceTeardown::PageReleases,
                                           InstanceTeardown::ForceDeallocate),
                         [](const auto& param) { return std::string(teardownName(param.param)); });
#endif

INSTANTIATE_TEST_SUITE_P(Teardowns, PageFlow,
                         ::testing::Values(InstanceTeardown::PageReleases,
                                           InstanceTeardown::ForceDeallocate),
                         [](const auto& param) { return std::string(teardownName(param.param)); });

INSTANTIATE_TEST_SUITE_P(
    Partings, Teardown,
    ::testing::Combine(
        ::testing::Values(InstanceTeardown::PageReleases, InstanceTeardown::ForceDeallocate),
        ::testing::Values(Parting::PageReleasesFirst, Parting::DestroyWithEverythingOutstanding)),
    [](const auto& param) {
        return std::string(teardownName(std::get<0>(param.param))) +
               (std::get<1>(param.param) == Parting::PageReleasesFirst
                    ? "PageReleasesFirst"
                    : "DestroyWithEverythingOutstanding");
    });

}  // namespace
}  // namespace tolvex::end_to_end
