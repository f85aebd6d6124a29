// What one page operation costs the plug-in: its own instructions (under callgrind) and the
// browser calls it makes, function by function.
//
// The built plug-in is loaded from its file through the test browser, with the configurable
// component beside it, so the three are separate objects and callgrind's per-object totals
// tell the plug-in's instructions from the browser's and the component's. Each operation is
// made a few times before it is measured (identifiers cached, first-use allocations done),
// then `kIterations` times with collection on; each operation's figures are dumped under its
// name ("desc: Trigger: Client Request: NAME"). Without callgrind only the browser calls are
// counted. tools/callgrind/plugin_costs reads the dumps; scripts/bench runs both.
//
// Output, one line per figure: "iterations N", then "NAME.calls.SLOT COUNT" for every browser
// entry the operation reached (per operation, summed over its iterations), "NAME.units U" for
// how many units one iteration covers (classes for loadAddIn), and "ok" at the end when the
// browser's books were clean.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "browser/plugin_host.h"
#include "browser/test_browser.h"
#include "callgrind_marks.h"
#include "control/component_control.h"
#include "plugin_folder.h"

namespace {

using tolvex::testbrowser::Browser;
using tolvex::testbrowser::ObjectRef;
using tolvex::testbrowser::PageRef;
using tolvex::testbrowser::Plugin;
using tolvex::testbrowser::Reply;
using tolvex::testbrowser::Value;

constexpr int kIterations = 20;
constexpr int kWarmUp = 3;
constexpr int kClassesPerLibrary = 4;

// Meter is the class the page drives; A, B and C only make loadAddIn register four classes.
constexpr const char* kDescription = R"(
    class Meter
      extension "Mtr"
      version 3
      property Count rw i32:42
      property Label rw wstr:"hello"
      method Mix 2 returns echo 0
      method Idle 0
      method Fetch 0
        do Read "key"
      method Raise 0
        do ExternalEvent "scanner" "barcode" "4006381333931"
    class A
    class B
    class C
)";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "operation_costs: %s\n", what.c_str());
    std::exit(1);
}

void require(const Reply& reply, const char* what) {
    if (!reply.ok) fail(std::string(what) + " failed: " + reply.exception.value_or("no exception"));
}

class Measurements {
  public:
    explicit Measurements(Browser& browser) : browser_(browser) {}

    // Runs `prepare` (not measured) and `operation` (measured) kWarmUp times, then kIterations
    // times with callgrind collecting during `operation` only.
    void measure(const std::string& name, int units, const std::function<void()>& prepare,
                 const std::function<void()>& operation) {
        for (int i = 0; i < kWarmUp; ++i) {
            prepare();
            operation();
        }
        std::map<std::string, std::uint64_t> calls;
        for (int i = 0; i < kIterations; ++i) {
            prepare();
            browser_.clearEntryCounts();
            TOLVEX_COLLECT();
            operation();
            TOLVEX_COLLECT();
            for (const auto& [slot, count] : browser_.entryCounts()) calls[slot] += count;
        }
        TOLVEX_DUMP(name.c_str());
        std::printf("%s.units %d\n", name.c_str(), units);
        for (const auto& [slot, count] : calls) {
            std::printf("%s.calls.%s %llu\n", name.c_str(), slotName(slot).c_str(),
                        static_cast<unsigned long long>(count));
        }
    }

  private:
    static std::string slotName(std::string slot) {
        // "page object invoke": the browser reaching a page object on the plug-in's behalf.
        for (char& c : slot) {
            if (c == ' ') c = '_';
        }
        return slot;
    }

    Browser& browser_;
};

int run() {
    const tolvex::bench::PluginFolder folder(TOLVEX_PLUGIN_PATH, "tolvex-operation-costs");
    tolvex::test_components::ConfigurableComponent component(
        folder.install(tolvex::test_components::kFullComponent));
    component.configure(kDescription);

    Browser browser;
    int status = 0;
    {
        Plugin plugin(browser, folder.plugin());
        if (!plugin.started()) fail("the plug-in did not start: " + plugin.failure());
        auto& instance = plugin.newInstance();
        const ObjectRef service = instance.scriptableObject();
        if (!service) fail("no scriptable object");
        PageRef callback = browser.createPageObject("callback");
        callback.defineFunction("registerClassName");
        callback.defineFunction("externalEvent");
        callback.defineFunction("readValue", [](const auto&) { return Value("stored"); });
        require(service.invoke("init", {callback}), "init");
        require(service.invoke("loadAddIn", {Value("bank"), Value("")}), "loadAddIn");
        const Reply created = service.invoke("createInstance", {Value("bank.Mtr")});
        require(created, "createInstance");
        const ObjectRef site = created.object;
        const PageRef input = browser.createArray({Value(int32_t{3}), Value(int32_t{4})}, "input");
        const PageRef output = browser.createArray({}, "output");
        const Value fourteen("fourteen chars");

        std::printf("iterations %d\n", kIterations);
        Measurements m(browser);
        const auto clearRecords = [&] {
            component.clearLog();
            browser.clearPageCalls();
        };
        m.measure("getPropertyValue", 1, clearRecords, [&] {
            require(site.invoke("getPropertyValue", {Value("Count")}), "getPropertyValue");
        });
        m.measure("setPropertyValue", 1, clearRecords, [&] {
            require(site.invoke("setPropertyValue", {Value("Label"), fourteen}),
                    "setPropertyValue");
        });
        m.measure("callExt", 1, clearRecords, [&] {
            require(site.invoke("callExt", {Value("Mix"), input, output}), "callExt");
        });
        // The host services are reached from within a method: each is the method's cost less
        // that of a method that does nothing.
        m.measure("callExt.idle", 1, clearRecords, [&] {
            require(site.invoke("callExt", {Value("Idle"), nullptr, output}), "callExt Idle");
        });
        m.measure("callExt.read", 1, clearRecords, [&] {
            require(site.invoke("callExt", {Value("Fetch"), nullptr, output}), "callExt Fetch");
        });
        m.measure(
            "callExt.post", 1,
            [&] {
                clearRecords();
                browser.runPendingCalls();
            },
            [&] {
                require(site.invoke("callExt", {Value("Raise"), nullptr, output}), "callExt Raise");
            });
        m.measure(
            "event.deliver", 1,
            [&] {
                clearRecords();
                require(site.invoke("callExt", {Value("Raise"), nullptr, output}), "callExt Raise");
                // After a run of deliveries that held the main thread for its time, the next
                // one is asked for only after a pause: wait for it here, outside the figure, so
                // the delivery measured is an ordinary one (under callgrind every run is slow).
                for (int wait = 0; wait < 20000 && browser.pendingCalls() == 0; ++wait) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            },
            [&] {
                if (browser.runPendingCalls() != 1) fail("one delivery expected");
            });
        int library = 0;
        m.measure("loadAddIn", kClassesPerLibrary, clearRecords, [&] {
            const std::string name = "lib" + std::to_string(++library);
            require(service.invoke("loadAddIn", {Value(name), Value("")}), "loadAddIn");
        });
        require(site.invoke("done"), "done");
        instance.destroy();
    }
    const auto report = browser.finish();
    if (!report.clean()) {
        std::fprintf(stderr, "operation_costs: the browser's books are not clean:\n%s\n",
                     report.text().c_str());
        status = 1;
    } else {
        std::printf("ok\n");
    }
    return status;
}

}  // namespace

int main() {
    return run();
}
