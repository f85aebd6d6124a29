// Every page operation of a page's life with each of its allocations failed in turn: the nth
// for n = 1, 2, ... until the operation completes without meeting the failure, once and from
// the nth on, in each source the plug-in takes memory from: the browser's memory and its
// object creation (the test browser's injection), operator new and the host heap (the
// replacement and the refusal of support/allocation_faults). Every step must end in a defined
// result: the page sees success or "Out of memory", a component a refusal (which it may report
// as its own failure), the browser a null object; the browser's books and the host heap are
// balanced once the page has gone; and the plug-in still serves the same page afterwards.
// Each operation prints how many failure points each source has.
//
// The component is the configurable one with a runtime of its own (the isolated build), beside
// the executable, so the heap requests that fail are the plug-in's and never the component's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "control/component_control.h"
#include "library/entry_points.h"
#include "native/host_heap.h"
#include "service/service_object.h"
#include "site/add_in_site.h"
#include "support/allocation_faults.h"

namespace tolvex {
namespace {

using test_components::ConfigurableComponent;
using testbrowser::FaultMode;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Plugin;
using testbrowser::Reply;
using testbrowser::Value;
using Faults = testing::AllocationFaults;

constexpr char16_t kBesideExecutable[] = TOLVEX_COMPONENT_BESIDE_EXECUTABLE;

// Three classes; the first has a property of every kind a component may answer, and one method
// per host service.
constexpr const char* kLibrary = R"(
    class Reader
      extension "Rdr"
      version 5
      property Title rw wstr:"hello"
      property Count rw i32:3
      property Ratio rw f64:0.5
      property Flag rw bool:true
      property Stamp r date:36526.5
      property Clock r time:0,0,12,1,0,100,6,0,0
      property Bytes r str:"bytes"
      property Nothing r null
      method Sum 2 returns echo 0
        default 1 i32:10
      method Scan 1 returns wstr:"scanned"
        out 0 double
      method AddError 0
        do AddError 7 "Reader" "paper out" 0
      method Read 0
        do Read "key"
      method Write 0
        do Write "key" wstr:"value"
      method RegisterProfileAs 0
        do RegisterProfileAs "profile"
      method SetEventBufferDepth 0
        do SetEventBufferDepth 100000
      method GetEventBufferDepth 0
        do GetEventBufferDepth
      method ExternalEvent 0
        do ExternalEvent "Reader" "card" "1234"
      method CleanEventBuffer 0
        do CleanEventBuffer
      method SetStatusLine 0
        do SetStatusLine "scanning"
      method ResetStatusLine 0
        do ResetStatusLine
      method QueryHostInterface 0
        do QueryHostInterface 1
      method ShowQueryBox 0
        do ShowQueryBox "Sure?"
      method ShowMessageBox 0
        do ShowMessageBox "Done"
      method GetHostInfo 0
        do GetHostInfo
      method Raise 0
        do ExternalEvent "Reader" "card" "1234" times 3 thread
    class Printer
      extension "Prn"
      version 1000
      method Print 1 returns echo 0
    class Clock
      extension "Clk"
      version 2
      property Time r i32:1
)";

// How far a page has come before the operation under test.
enum class Stage { Instance, Service, Ready, Loaded, Sites, EventsPending };

struct Page {
    Instance* instance = nullptr;
    ObjectRef service;
    PageRef callback;
    PageRef output;
    ObjectRef reader;
    ObjectRef printer;
    ObjectRef clock;
};

struct Operation {
    const char* name;
    Stage stage;
    std::function<Reply(testbrowser::Browser&, Page&)> run;
};

Reply invoke(const ObjectRef& target, const char* method, const std::vector<Value>& args) {
    return target.invoke(method, args);
}

// A reply for what is no page call, done when `done` holds.
Reply completed(bool done) {
    Reply reply;
    reply.ok = done;
    reply.answered = done;
    return reply;
}

Operation getProperty(const char* name) {
    return {name, Stage::Sites, [name](testbrowser::Browser&, Page& page) {
                return invoke(page.reader, "getPropertyValue", {Value(name)});
            }};
}

Operation setProperty(const char* label, Value value) {
    return {label, Stage::Sites, [value](testbrowser::Browser&, Page& page) {
                return invoke(page.reader, "setPropertyValue", {Value("Title"), value});
            }};
}

Operation service(const char* method) {
    return {method, Stage::Sites, [method](testbrowser::Browser&, Page& page) {
                return invoke(page.reader, "callExt", {Value(method), Value(), page.output});
            }};
}

std::vector<Operation> operations() {
    std::vector<Operation> list = {
        {"scriptable object", Stage::Instance,
         [](testbrowser::Browser&, Page& page) {
             page.service = page.instance->scriptableObject();
             return completed(static_cast<bool>(page.service));
         }},
        {"init", Stage::Service,
         [](testbrowser::Browser&, Page& page) {
             return invoke(page.service, "init", {page.callback});
         }},
        {"init from the window", Stage::Service,
         [](testbrowser::Browser& browser, Page& page) {
             browser.window().define("jsCallBack", page.callback);
             const Reply reply = invoke(page.service, "init", {});
             browser.window().undefine("jsCallBack");
             return reply;
         }},
        {"setLocale", Stage::Ready,
         [](testbrowser::Browser&, Page& page) {
             return invoke(page.service, "setLocale", {Value("de_CH")});
         }},
        {"loadAddIn, three classes", Stage::Ready,
         [](testbrowser::Browser&, Page& page) {
             return invoke(page.service, "loadAddIn", {Value("bank"), Value("")});
         }},
        {"createInstance, the registered site", Stage::Loaded,
         [](testbrowser::Browser&, Page& page) {
             Reply reply = invoke(page.service, "createInstance", {Value("bank.Rdr")});
             page.reader = reply.object;
             return reply;
         }},
        {"createInstance, a new site", Stage::Sites,
         [](testbrowser::Browser&, Page& page) {
             Reply reply = invoke(page.service, "createInstance", {Value("bank.Rdr")});
             if (reply.object) {
                 EXPECT_TRUE(reply.object.invoke("done").ok);
             }
             return reply;
         }},
        {"createInstance, a single instance", Stage::Sites,
         [](testbrowser::Browser&, Page& page) {
             return invoke(page.service, "createInstance", {Value("bank.Prn")});
         }},
        getProperty("Title"),
        getProperty("Count"),
        getProperty("Ratio"),
        getProperty("Flag"),
        getProperty("Stamp"),
        getProperty("Clock"),
        getProperty("Bytes"),
        getProperty("Nothing"),
        setProperty("set void", Value()),
        setProperty("set null", Value(nullptr)),
        setProperty("set boolean", Value(true)),
        setProperty("set integer", Value(int32_t{7})),
        setProperty("set double", Value(2.5)),
        setProperty("set string", Value("a longer title for the reader")),
        {"set object", Stage::Sites,
         [](testbrowser::Browser&, Page& page) {
             return invoke(page.reader, "setPropertyValue", {Value("Title"), page.output});
         }},
        {"set from setPropertyValueParam", Stage::Sites,
         [](testbrowser::Browser&, Page& page) {
             page.callback.define("setPropertyValueParam", Value("from the page"));
             return invoke(page.reader, "setPropertyValue", {Value("Title")});
         }},
        {"callExt, an array in", Stage::Sites,
         [](testbrowser::Browser& browser, Page& page) {
             const PageRef input = browser.createArray({Value("twelve"), Value(int32_t{4})});
             return invoke(page.reader, "callExt", {Value("Sum"), input, page.output});
         }},
        {"callExt, one value in, output doubled", Stage::Sites,
         [](testbrowser::Browser&, Page& page) {
             return invoke(page.reader, "callExt", {Value("Scan"), Value("text"), page.output});
         }},
        {"callExt, null in, defaults", Stage::Sites,
         [](testbrowser::Browser&, Page& page) {
             return invoke(page.reader, "callExt", {Value("Sum"), nullptr, page.output});
         }},
        {"callExt, from the page's parameters", Stage::Sites,
         [](testbrowser::Browser& browser, Page& page) {
             page.callback.define("callExtInputParams",
                                  browser.createArray({Value(1.5), Value(true)}));
             page.callback.define("callExtOutputParams", page.output);
             return invoke(page.reader, "callExt", {Value("Sum")});
         }},
        service("AddError"),
        service("Read"),
        service("Write"),
        service("RegisterProfileAs"),
        service("SetEventBufferDepth"),
        service("GetEventBufferDepth"),
        service("ExternalEvent"),
        service("CleanEventBuffer"),
        service("SetStatusLine"),
        service("ResetStatusLine"),
        service("QueryHostInterface"),
        service("ShowQueryBox"),
        service("ShowMessageBox"),
        service("GetHostInfo"),
        {"events from a component thread, delivered", Stage::Sites,
         [](testbrowser::Browser& browser, Page& page) {
             const Reply reply =
                 invoke(page.reader, "callExt", {Value("Raise"), Value(), page.output});
             while (browser.runPendingCalls() > 0) {
             }
             return reply;
         }},
        {"done", Stage::Sites,
         [](testbrowser::Browser&, Page& page) { return invoke(page.reader, "done", {}); }},
        {"the instance's end, events pending", Stage::EventsPending,
         [](testbrowser::Browser&, Page& page) {
             page.reader.reset();
             page.printer.reset();
             page.clock.reset();
             page.service.reset();
             return completed(page.instance->destroy() == NPERR_NO_ERROR);
         }},
    };
    return list;
}

// ---- The sources ----

enum class Source { BrowserMemory, ObjectCreation, OperatorNew, HostHeap };
constexpr Source kSources[] = {Source::BrowserMemory, Source::ObjectCreation, Source::OperatorNew,
                               Source::HostHeap};
const char* sourceName(Source source) {
    static constexpr const char* kNames[] = {"browser memory", "object creation", "operator new",
                                             "host heap"};
    return kNames[static_cast<int>(source)];
}

// What one step ended in.
struct Tally {
    uint64_t points = 0;       // failure points met
    uint64_t completed = 0;    // the operation succeeded all the same
    uint64_t outOfMemory = 0;  // the page saw "Out of memory" (or the browser a null object)
    uint64_t refused = 0;      // the component met a refusal of the host heap and failed for it
};

// The plug-in linked in, its entries marked as plug-in code for the fault counting.
NPError NP_EXPORT_CALL markedGetEntryPoints(NPPluginFuncs* funcs) {
    const NPError result = NP_GetEntryPoints(funcs);
    if (result == NPERR_NO_ERROR) testing::markPluginEntries(*funcs);
    return result;
}
#if defined(_WIN32)
NPError NP_EXPORT_CALL markedInitialize(NPNetscapeFuncs* browserFuncs) {
    return NP_Initialize(browserFuncs);
}
#else
NPError NP_EXPORT_CALL markedInitialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* funcs) {
    const NPError result = NP_Initialize(browserFuncs, funcs);
    if (result == NPERR_NO_ERROR && funcs) testing::markPluginEntries(*funcs);
    return result;
}
#endif

class AllocationWalk : public testbrowser::BrowserTest,
                       public ::testing::WithParamInterface<Operation> {
  protected:
    void SetUp() override {
        component.configure(kLibrary);
        plugin.emplace(
            browser, testbrowser::EntryPoints{markedGetEntryPoints, markedInitialize, NP_Shutdown});
        ASSERT_TRUE(plugin->started()) << plugin->failure();
        faults.emplace();
        faults->runAsPluginCode(AddInServiceEx::scriptClass);
        faults->runAsPluginCode(AddInSite::scriptClass);
        // One whole page first, so that what lives for the process (identifiers, the
        // channel's tables) is there before the books are read.
        Page page;
        open(page, Stage::EventsPending);
        ASSERT_FALSE(::testing::Test::HasFailure());
        close(page);
        blocks = browser.liveBlocks();
        objects = browser.liveObjects();
        heapBlocks = hostHeapBlocksInUse();
    }
    void TearDown() override {
        faults.reset();
        plugin.reset();
    }

    // Brings a new page to the stage, every step succeeding.
    void open(Page& page, Stage stage) {
        page.instance = &plugin->newInstance();
        ASSERT_TRUE(page.instance->alive());
        page.callback = browser.createPageObject("callback");
        for (const char* name :
             {"registerClassName", "addError", "writeValue", "registerProfileAs", "externalEvent",
              "setStatusLine", "resetStatusLine", "messageBox"}) {
            page.callback.defineFunction(name);
        }
        page.callback.defineFunction("readValue", [](const auto&) { return Value("stored"); });
        page.callback.defineFunction("queryBox", [](const auto&) { return Value(int32_t{1}); });
        page.callback.defineFunction("getUserAgent", [](const auto&) { return Value("UA/1"); });
        page.callback.defineFunction("getVersion", [](const auto&) { return Value("39"); });
        page.output = browser.createArray({}, "output");
        if (stage == Stage::Instance) return;
        page.service = page.instance->scriptableObject();
        ASSERT_TRUE(page.service);
        if (stage == Stage::Service) return;
        ASSERT_TRUE(page.service.invoke("init", {page.callback}).ok);
        if (stage == Stage::Ready) return;
        const Reply loaded = page.service.invoke("loadAddIn", {Value("bank"), Value("")});
        ASSERT_TRUE(loaded.ok) << loaded.exception.value_or("");
        if (stage == Stage::Loaded) return;
        for (auto [site, name] :
             {std::pair{&page.reader, "bank.Rdr"}, std::pair{&page.printer, "bank.Prn"},
              std::pair{&page.clock, "bank.Clk"}}) {
            Reply created = page.service.invoke("createInstance", {Value(name)});
            ASSERT_TRUE(created.ok) << name << ": " << created.exception.value_or("");
            *site = created.object;
        }
        if (stage == Stage::Sites) return;
        ASSERT_TRUE(page.reader.invoke("callExt", {Value("Raise"), Value(), page.output}).ok);
    }

    // The same page still serves: a library under a new name, a site of it, a call.
    void expectServes(Page& page) {
        if (!page.instance->alive()) {
            close(page);
            open(page, Stage::Ready);
        }
        if (!page.service) page.service = page.instance->scriptableObject();
        ASSERT_TRUE(page.service) << "the service is made on the next request";
        ASSERT_TRUE(page.service.invoke("init", {page.callback}).ok);
        ASSERT_TRUE(page.service.invoke("loadAddIn", {Value("probe"), Value("")}).ok);
        const Reply created = page.service.invoke("createInstance", {Value("probe.Rdr")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        const PageRef input = browser.createArray({Value(int32_t{2}), Value(int32_t{3})});
        const Reply sum = created.object.invoke("callExt", {Value("Sum"), input, page.output});
        EXPECT_EQ(sum.value, Value(int32_t{2})) << sum.exception.value_or("");
        EXPECT_TRUE(created.object.invoke("done").ok);
    }

    // The page goes: its sites ended, its references given back, its instance destroyed, and
    // whatever it left pending run or dropped.
    void close(Page& page) {
        for (ObjectRef* site : {&page.reader, &page.printer, &page.clock}) {
            if (*site) site->invoke("done");
            site->reset();
        }
        page.service.reset();
        page.callback.reset();
        page.output.reset();
        if (page.instance->alive()) page.instance->destroy();
        browser.runPendingCalls();
    }

    void expectBalancedBooks(const std::string& step) {
        EXPECT_EQ(browser.violations().size(), 0u) << step;
        for (const testbrowser::Violation& violation : browser.violations()) {
            ADD_FAILURE() << step << ": " << violation.text();
        }
        EXPECT_EQ(browser.liveBlocks(), blocks) << step << ": browser memory left behind";
        EXPECT_EQ(browser.liveObjects(), objects) << step << ": objects left alive";
        EXPECT_EQ(hostHeapBlocksInUse(), heapBlocks) << step << ": host heap blocks left behind";
    }

    void arm(Source source, uint64_t nth, bool fromThenOn) {
        const FaultMode browserMode = fromThenOn ? FaultMode::FromThenOn : FaultMode::Once;
        const Faults::Mode mode = fromThenOn ? Faults::Mode::FromThenOn : Faults::Mode::Once;
        switch (source) {
            case Source::BrowserMemory:
                browser.failAllocation(nth, browserMode);
                break;
            case Source::ObjectCreation:
                browser.failObjectCreation(nth, browserMode);
                break;
            case Source::OperatorNew:
                faults->failNth(nth, Faults::Heap::OperatorNew, mode, Faults::Threads::Every);
                break;
            case Source::HostHeap:
                faults->failNth(nth, Faults::Heap::HostHeap, mode, Faults::Threads::Every);
                break;
        }
    }
    // Disarms; answers whether the armed failure was met.
    bool disarm(Source source) {
        bool met = false;
        if (source == Source::BrowserMemory || source == Source::ObjectCreation) {
            met = browser.injectedFaults() > 0;
            browser.clearFaults();
        } else {
            met = faults->fired();
            faults->failNth(0);
        }
        return met;
    }

    // Whether the component met a refusal of the host heap (directly, or through the host's
    // own bookkeeping of it) and said so, as the configurable component records it.
    bool componentWasRefused() const {
        for (const std::string& line : component.log()) {
            for (const char* said :
                 {"no block from the host's memory manager", ": not made", ": not changed"}) {
                if (line.find(said) != std::string::npos) return true;
            }
        }
        return false;
    }

    // Walks one source in one mode; answers what the steps ended in.
    Tally walk(const Operation& operation, Source source, bool fromThenOn) {
        Tally tally;
        for (uint64_t nth = 1;; ++nth) {
            const std::string step = std::string(operation.name) + ", " + sourceName(source) +
                                     (fromThenOn ? " from the " : " only the ") +
                                     std::to_string(nth) + "th failing";
            SCOPED_TRACE(step);
            Page page;
            open(page, operation.stage);
            if (::testing::Test::HasFatalFailure()) return tally;
            component.clearLog();
            arm(source, nth, fromThenOn);
            Reply reply = operation.run(browser, page);
            const bool met = disarm(source);
            // A site it answered is the page's to give back, as a page would drop it.
            reply.object.reset();
            if (!met) {
                EXPECT_TRUE(reply.ok) << "unfailed, it succeeds: " << reply.exception.value_or("");
            } else {
                ++tally.points;
                if (reply.ok) {
                    ++tally.completed;
                } else if (reply.exception == "Out of memory" || !reply.answered) {
                    ++tally.outOfMemory;
                } else if (componentWasRefused() && (reply.exception == "Property error" ||
                                                     reply.exception == "Error calling method")) {
                    ++tally.refused;
                } else {
                    ADD_FAILURE() << "no defined result: " << reply.exception.value_or("(none)");
                }
                expectServes(page);
            }
            close(page);
            expectBalancedBooks(step);
            if (!met || ::testing::Test::HasFailure() || nth > 100000) return tally;
        }
    }

    ConfigurableComponent component{kBesideExecutable};
    std::optional<Plugin> plugin;
    std::optional<Faults> faults;
    std::size_t blocks = 0;
    std::size_t objects = 0;
    int64_t heapBlocks = 0;
};

void PrintTo(const Operation& operation, std::ostream* out) {
    *out << operation.name;
}

TEST_P(AllocationWalk, EveryFailurePointEndsInADefinedResult) {
    const Operation& operation = GetParam();
    std::string figures;
    auto describe = [](const Tally& tally) {
        return std::to_string(tally.points) + " (" + std::to_string(tally.completed) + " ok, " +
               std::to_string(tally.outOfMemory) + " out of memory, " +
               std::to_string(tally.refused) + " failed by the component)";
    };
    for (const Source source : kSources) {
        // The counts may differ between the two modes where the plug-in's process-wide
        // records (the ended components' host parts, say) grow only now and then.
        const Tally once = walk(operation, source, false);
        const Tally onward = walk(operation, source, true);
        ASSERT_FALSE(HasFailure()) << sourceName(source);
        figures += std::string("  ") + sourceName(source) + ": once " + describe(once) +
                   ", from then on " + describe(onward) + "\n";
    }
    std::printf("allocation walk: %s\n%s", operation.name, figures.c_str());
}

std::string operationName(const ::testing::TestParamInfo<Operation>& test) {
    std::string name;
    for (const char c : std::string(test.param.name)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationWalk, ::testing::ValuesIn(operations()),
                         operationName);

}  // namespace
}  // namespace tolvex
