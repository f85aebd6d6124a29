// What an instance's end (NPP_Destroy) costs as its sites grow, and whether another instance's
// sites weigh on it. The built plug-in is loaded from its file through the test browser with
// the configurable component beside it; a page makes its sites with createInstance and holds
// each, as a page's variables would, and the time measured is the browser's destroy of the
// instance (NPP_Destroy with the test browser's own steps after it, which do not grow with the
// objects). Sizes alternate round by round, so a busy machine weighs on both alike, and each
// figure is a ratio of medians.
//
// Prints "NAME VALUE GOAL" lines:
//   teardown.per_site.ratio_20000_to_100  the time a site at 20,000 sites over that at 100
//   teardown.page_release.per_site.ratio_20000_to_100
//                                         the same for the page letting go of the same sites
//                                         after the end, each ending there: what walking each
//                                         site once costs more at 20,000, where their memory no
//                                         longer fits the processor's caches
//   teardown.beside_10000.ratio           ending an instance of 100 sites while another holds
//                                         10,000, over ending it alone
//
// With --instructions (under callgrind, collection off at the start) each of the three ends is
// made once with collection on for the destroy alone and dumped under its name
// ("teardown.alone", "teardown.large", "teardown.beside"), and "NAME.units SITES" lines say how
// many sites each ended; tools/callgrind/plugin_costs reads the dumps. Unlike the times, the
// plug-in's instructions do not depend on what the processor's caches still hold.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TOLVEX_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define TOLVEX_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define TOLVEX_COLLECT() ((void)0)
#define TOLVEX_DUMP(name) ((void)(name))
#endif

#include "browser/plugin_host.h"
#include "browser/test_browser.h"
#include "control/component_control.h"
#include "plugin_folder.h"

namespace {

using tolvex::testbrowser::Browser;
using tolvex::testbrowser::Instance;
using tolvex::testbrowser::ObjectRef;
using tolvex::testbrowser::PageRef;
using tolvex::testbrowser::Plugin;
using tolvex::testbrowser::Reply;
using tolvex::testbrowser::Value;

constexpr const char* kDescription = R"(
    class Meter
      extension "Mtr"
      property Count rw i32:42
      method Idle 0
)";

constexpr int kSmall = 100;
constexpr int kLarge = 20000;
constexpr int kOther = 10000;
// Rounds of the large size; each comes with kSmallPerRound ends of the small one.
constexpr int kRounds = 5;
constexpr int kSmallPerRound = 20;
// Blocks of ends alone and beside the other instance, kBesidePerBlock of each.
constexpr int kBlocks = 3;
constexpr int kBesidePerBlock = 30;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "teardown_bench: %s\n", what.c_str());
    std::exit(1);
}

void require(const Reply& reply, const char* what) {
    if (!reply.ok) fail(std::string(what) + " failed: " + reply.exception.value_or("no exception"));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class Bench {
  public:
    Bench(Browser& browser, Plugin& plugin) : browser_(browser), plugin_(plugin) {
        callback_ = browser.createPageObject("callback");
        callback_.defineFunction("registerClassName");
    }

    // A page on a new instance: the service given the callback, the library loaded, `sites`
    // sites made and held.
    struct Page {
        Instance* instance = nullptr;
        ObjectRef service;
        std::vector<ObjectRef> sites;
    };

    Page open(int sites) {
        Page page;
        page.instance = &plugin_.newInstance();
        if (!page.instance->alive()) fail("NPP_New failed");
        page.service = page.instance->scriptableObject();
        if (!page.service) fail("no scriptable object");
        require(page.service.invoke("init", {callback_}), "init");
        require(page.service.invoke("loadAddIn", {Value("bench"), Value("")}), "loadAddIn");
        page.sites.reserve(static_cast<std::size_t>(sites));
        for (int i = 0; i < sites; ++i) {
            Reply created = page.service.invoke("createInstance", {Value("bench.Mtr")});
            require(created, "createInstance");
            page.sites.push_back(std::move(created.object));
        }
        return page;
    }

    // Seconds of an instance's end: the browser's destroy, then the page letting go of the
    // objects the plug-in gave it, where each site ends (its end frees its adapter and
    // component object and calls the browser no more): the same sites' memory walked once
    // more, by other code.
    struct EndTimes {
        double destroy = 0;
        double pageRelease = 0;
    };

    EndTimes end(Page& page) {
        EndTimes times;
        auto start = std::chrono::steady_clock::now();
        if (page.instance->destroy() != NPERR_NO_ERROR) fail("NPP_Destroy failed");
        times.destroy = secondsSince(start);
        start = std::chrono::steady_clock::now();
        page.sites.clear();
        page.service.reset();
        times.pageRelease = secondsSince(start);
        browser_.clearPageCalls();
        return times;
    }

    // The same a site, for the end of an instance of `sites` sites.
    EndTimes perSite(int sites) {
        Page page = open(sites);
        const EndTimes times = end(page);
        return {times.destroy / sites, times.pageRelease / sites};
    }

    // One end of an instance of `sites` sites with callgrind collecting during the destroy,
    // dumped under `name`.
    void countEnd(const char* name, int sites) {
        Page page = open(sites);
        TOLVEX_COLLECT();
        end(page);
        TOLVEX_COLLECT();
        TOLVEX_DUMP(name);
        std::printf("%s.units %d\n", name, sites);
    }

  private:
    Browser& browser_;
    Plugin& plugin_;
    PageRef callback_;
};

void measureTimes(tolvex::test_components::ConfigurableComponent& component, Bench& bench) {
    std::vector<Bench::EndTimes> small;
    std::vector<Bench::EndTimes> large;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) large.push_back(bench.perSite(kLarge));
        for (int i = 0; i < kSmallPerRound; ++i) small.push_back(bench.perSite(kSmall));
        if (round % 2 == 1) large.push_back(bench.perSite(kLarge));
        component.clearLog();
    }
    const auto ratio = [](const std::vector<Bench::EndTimes>& of,
                          const std::vector<Bench::EndTimes>& over,
                          double Bench::EndTimes::*part) {
        std::vector<double> a;
        std::vector<double> b;
        for (const Bench::EndTimes& times : of) a.push_back(times.*part);
        for (const Bench::EndTimes& times : over) b.push_back(times.*part);
        return median(a) / median(b);
    };
    std::printf("teardown.per_site.ratio_%d_to_%d %.2f 2\n", kLarge, kSmall,
                ratio(large, small, &Bench::EndTimes::destroy));
    std::printf("teardown.page_release.per_site.ratio_%d_to_%d %.2f -\n", kLarge, kSmall,
                ratio(large, small, &Bench::EndTimes::pageRelease));

    std::vector<Bench::EndTimes> alone;
    std::vector<Bench::EndTimes> beside;
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < kBesidePerBlock; ++i) alone.push_back(bench.perSite(kSmall));
        Bench::Page other = bench.open(kOther);
        for (int i = 0; i < kBesidePerBlock; ++i) beside.push_back(bench.perSite(kSmall));
        bench.end(other);
        component.clearLog();
    }
    std::printf("teardown.beside_%d.ratio %.2f 2\n", kOther,
                ratio(beside, alone, &Bench::EndTimes::destroy));
}

void countInstructions(Bench& bench) {
    bench.countEnd("teardown.alone", kSmall);
    bench.countEnd("teardown.large", kLarge);
    Bench::Page other = bench.open(kOther);
    bench.countEnd("teardown.beside", kSmall);
    bench.end(other);
}

int run(bool instructions) {
    const tolvex::bench::PluginFolder folder(TOLVEX_PLUGIN_PATH, "tolvex-teardown-bench");
    tolvex::test_components::ConfigurableComponent component(
        folder.install(tolvex::test_components::kFullComponent));
    component.configure(kDescription);

    Browser browser;
    {
        Plugin plugin(browser, folder.plugin());
        if (!plugin.started()) fail("the plug-in did not start: " + plugin.failure());
        Bench bench(browser, plugin);
        // Warmed up: the library loaded, first-use allocations made.
        bench.perSite(kSmall);
        bench.perSite(kSmall);

        if (instructions) {
            countInstructions(bench);
        } else {
            measureTimes(component, bench);
        }
    }
    const auto report = browser.finish();
    if (!report.clean()) {
        std::fprintf(stderr, "teardown_bench: the browser's books are not clean:\n%s\n",
                     report.text().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc > 1 && std::string(argv[1]) == "--instructions");
}
