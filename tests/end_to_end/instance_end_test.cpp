// A page that removes its embed from within a page function the plug-in called: the browser
// runs NPP_Destroy inside that call, while the plug-in's own call (a site's method, "done",
// "loadAddIn", "createInstance") is still under way beneath it. Every path on which the
// plug-in calls the page during a call of its own, under each way a browser parts with the
// ended instance's objects: the page lets go of them right after NPP_Destroy (as QtWebKit
// does), the page keeps the object it is calling, or the browser deallocates them by force.
// The books must be clean, nothing may reach freed memory, and no browser call may name the
// ended instance. The component runs in the plug-in's process, and in a host process of its
// own, whose requests the plug-in serves while the call waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "control/component_control.h"
#include "end_to_end/plugin_folder.h"
#include "isolation_component_paths.h"
#include "support/scoped_environment.h"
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

enum class Parting {
    PageLetsGo,     // the page's references go right after NPP_Destroy, inside its function
    PageKeepsAll,   // the page still holds the service and the site when its function returns
    BrowserForces,  // the browser deallocates the instance's objects whatever their counts
};

enum class Mode { InProcess, Isolated };

const char* partingName(Parting parting) {
    switch (parting) {
        case Parting::PageLetsGo:
            return "PageLetsGo";
        case Parting::PageKeepsAll:
            return "PageKeepsAll";
        case Parting::BrowserForces:
            return "BrowserForces";
    }
    return "?";
}

// What the page holds of the plug-in while the case runs.
struct Page {
    ObjectRef service;
    ObjectRef site;
    PageRef callback;
    PageRef output;
};

struct EndingCall {
    const char* name;
    // The component behind the page: its class Leaver makes the page call.
    const char* component;
    // The page function that removes the embed, once the case is armed.
    const char* pageFunction;
    // Whether the page has a Leaver site before the call (loadAddIn has run).
    bool siteFirst;
    std::function<Reply(Page&)> call;
    // Page calls the plug-in must not make once the instance ended.
    std::vector<const char*> neverAfter = {};
    // A page function that calls the site again (its "getPropertyValue" of Title) and answers
    // what that gave: the embed is then removed inside a call nested in the first.
    const char* relay = nullptr;
};

void PrintTo(const EndingCall& call, std::ostream* out) {
    *out << call.name;
}

Reply callExt(Page& page, const char* method) {
    return page.site.invoke("callExt", {Value(method), Value(int32_t{4}), page.output});
}

const EndingCall endingCalls[] = {
    {"ReadDuringCallFunction",
     R"(class Leaver
          method Load 1 returns answer
            do Read "key"
            out 0 double)",
     "readValue", true, [](Page& page) { return callExt(page, "Load"); }},
    {"QueryBoxDuringCallProcedure",
     R"(class Leaver
          method Ask 1
            do ShowQueryBox "Sure?"
            do ShowMessageBox "after"
            out 0 double)",
     "queryBox",
     true,
     [](Page& page) { return callExt(page, "Ask"); },
     {"messageBox"}},
    {"AddErrorDuringCallProcedure",
     R"(class Leaver
          method Note 1
            do AddError 7 "Leaver" "paper out" 0 times 2
            out 0 double)",
     "addError", true, [](Page& page) { return callExt(page, "Note"); }},
    {"HostInformationDuringCallFunction",
     R"(class Leaver
          method Info 1 returns i32:1
            do GetHostInfo
            out 0 double)",
     "getUserAgent",
     true,
     [](Page& page) { return callExt(page, "Info"); },
     {"getVersion"}},
    {"ReadDuringGetProperty",
     R"(class Leaver
          property Title rw wstr:"hello"
          on ReadProperty do Read "key")",
     "readValue", true,
     [](Page& page) { return page.site.invoke("getPropertyValue", {Value("Title")}); }},
    {"MessageBoxDuringSetProperty",
     R"(class Leaver
          property Title rw wstr:"hello"
          on WriteProperty do ShowMessageBox "written")",
     "messageBox", true,
     [](Page& page) {
         return page.site.invoke("setPropertyValue", {Value("Title"), Value("world")});
     }},
    {"AddErrorDuringShutdownFromDone",
     R"(class Leaver
          on Shutdown do AddError 1 "Leaver" "closing" 0
          on Shutdown do ShowMessageBox "closed")",
     "addError",
     true,
     [](Page& page) { return page.site.invoke("done"); },
     {"messageBox"}},
    {"ReadInACallNestedInAQueryBox",
     R"(class Leaver
          property Title rw wstr:"hello"
          on ReadProperty do Read "inner"
          method Ask 1
            do ShowQueryBox "outer"
            do ShowMessageBox "after"
            out 0 double)",
     "readValue",
     true,
     [](Page& page) { return callExt(page, "Ask"); },
     {"messageBox"},
     "queryBox"},
    {"RegisterClassNameDuringLoadAddIn",
     R"(classes "Leaver|Other"
        class Leaver
        class Other)",
     "registerClassName", false,
     [](Page& page) {
         return page.service.invoke("loadAddIn", {Value("bank"), Value("")});
     }},
    {"ReadDuringInitializeInLoadAddIn",
     R"(classes "Leaver|Other"
        class Leaver
          on Initialize do Read "key"
          on Initialize do ShowMessageBox "initialised"
        class Other)",
     "readValue",
     false,
     [](Page& page) {
         return page.service.invoke("loadAddIn", {Value("bank"), Value("")});
     },
     {"messageBox", "registerClassName"}},
    {"ReadDuringInitializeInCreateInstance",
     R"(class Leaver
          version 5
          on Initialize do Read "key")",
     "readValue", true,
     [](Page& page) {
         // The site made at registration is the page's already: this one is made now.
         return page.service.invoke("createInstance", {Value("bank.Leaver")});
     }},
};

class InstanceEnd : public testbrowser::BrowserTest,
                    public ::testing::WithParamInterface<std::tuple<EndingCall, Parting, Mode>> {
  protected:
    void SetUp() override {
        browser.setInstanceTeardown(parting() == Parting::BrowserForces
                                        ? InstanceTeardown::ForceDeallocate
                                        : InstanceTeardown::PageReleases);
        if (std::get<2>(GetParam()) == Mode::InProcess) {
            component.emplace(folder.install(test_components::kFullComponent));
            component->configure(endingCall().component);
            return;
        }
        // In the host process the component reads its description from the environment the
        // process inherits, as its module loads.
        folder.install(isolation_components::kFromEnvironment);
        const std::filesystem::path program(TOLVEX_HOST_PROGRAM_PATH);
        std::filesystem::copy_file(program, folder.path() / program.filename());
        std::ofstream(folder.path() / "TolvexNPAPIWin32.isolation") << "always\n";
    }

    const EndingCall& endingCall() const { return std::get<0>(GetParam()); }
    Parting parting() const { return std::get<1>(GetParam()); }

    tolvex::testing::ScopedEnvironment description{"TOLVEX_ISOLATION_TEST_DESCRIPTION",
                                                   std::get<0>(GetParam()).component};
    PluginFolder folder;
    std::optional<ConfigurableComponent> component;
};

TEST_P(InstanceEnd, ThePluginCallUnderWayMakesNoFurtherBrowserCallAboutIt) {
    const EndingCall& ending = endingCall();
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    Page page;
    page.service = instance.scriptableObject();
    ASSERT_TRUE(page.service);
    page.callback = browser.createPageObject("callback");
    page.output = browser.createArray({}, "output");
    for (const char* name :
         {"registerClassName", "addError", "readValue", "queryBox", "messageBox", "getVersion"}) {
        page.callback.defineFunction(name);
    }
    page.callback.defineFunction("getUserAgent", [](const auto&) { return Value("Browser/1"); });
    if (ending.relay) {
        page.callback.defineFunction(ending.relay, [&](const std::vector<Value>&) {
            return page.site.invoke("getPropertyValue", {Value("Title")}).value;
        });
    }

    bool armed = false;
    int removals = 0;
    page.callback.defineFunction(ending.pageFunction, [&](const std::vector<Value>&) {
        if (!armed) return Value("before");
        ++removals;
        armed = false;
        EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
        if (parting() == Parting::PageLetsGo) {
            page.site.reset();
            page.service.reset();
        }
        return Value("answered after the end");
    });
    ASSERT_TRUE(page.service.invoke("init", {page.callback}).ok);
    if (ending.siteFirst) {
        const Reply loaded = page.service.invoke("loadAddIn", {Value("bank"), Value("")});
        ASSERT_TRUE(loaded.ok) << loaded.exception.value_or("");
        Reply created = page.service.invoke("createInstance", {Value("bank.Leaver")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        page.site = std::move(created.object);
    }
    const std::size_t callsBefore = page.callback.calls().size();

    armed = true;
    const Reply reply = ending.call(page);

    EXPECT_EQ(removals, 1) << "the page function ran and removed the embed";
    EXPECT_FALSE(reply.ok) << "the call cannot have succeeded";
    if (parting() == Parting::PageKeepsAll) {
        EXPECT_EQ(reply.exception, std::optional<std::string>("The plug-in instance has ended"));
    }
    for (const char* name : ending.neverAfter) {
        for (const auto& call : page.callback.calls()) {
            EXPECT_NE(call.name, name) << "called after the instance ended";
        }
    }
    const std::size_t reached = ending.relay ? 2 : 1;
    EXPECT_EQ(page.callback.calls().size(), callsBefore + reached) << "none after the end";
    EXPECT_TRUE(page.output.calls().empty()) << "the output array is the ended instance's";
    EXPECT_TRUE(browser.violations().empty()) << browser.violations().front().text();
    page = Page{};
}

// A Windows plug-in is asked for isolation in the registry, which tests of their own cover;
// the setting file beside the plug-in asks for it elsewhere.
#if defined(_WIN32)
constexpr Mode modes[] = {Mode::InProcess};
#else
constexpr Mode modes[] = {Mode::InProcess, Mode::Isolated};
#endif

INSTANTIATE_TEST_SUITE_P(Paths, InstanceEnd,
                         ::testing::Combine(::testing::ValuesIn(endingCalls),
                                            ::testing::Values(Parting::PageLetsGo,
                                                              Parting::PageKeepsAll,
                                                              Parting::BrowserForces),
                                            ::testing::ValuesIn(modes)),
                         [](const auto& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    partingName(std::get<1>(param.param)) +
                                    (std::get<2>(param.param) == Mode::Isolated ? "_Isolated" : "");
                         });

}  // namespace
}  // namespace tolvex::end_to_end
