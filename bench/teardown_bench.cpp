// What an instance's end (NPP_Destroy) costs as its sites grow, and whether another instance's
// sites weigh on it. The built plug-in is loaded from its file through the test browser with
// the configurable component beside it; a page makes its sites with createInstance and holds
// each, as a page's variables would, and the time measured is the browser's destroy of the
// instance (NPP_Destroy with the test browser's own steps after it, which do not grow with the
// objects). Sizes alternate round by round, so a busy machine weighs on both alike, and each
// figure is a ratio of medians.
//
// A page ends long after it made its sites, the browser having done much else meanwhile: each
// end is timed after the processor's caches were filled with other memory, so that both sizes
// meet their objects alike. Ended right after they were made, 100 sites' objects are still in
// the nearer caches and 20,000 sites' are not, which the warm figure shows.
//
// Prints "NAME VALUE GOAL" lines:
//   teardown.per_site.ratio_20000_to_100       the time a site at 20,000 sites over that at 100
//   teardown.per_site.warm_ratio_20000_to_100  the same, each ended right after its sites were
//                                              made
//   teardown.beside_10000.ratio                ending an instance of 100 sites while another
//                                              holds 10,000, over ending it alone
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

#include <unistd.h>

#include "browser/plugin_host.h"
#include "browser/test_browser.h"
#include "callgrind_marks.h"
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
constexpr int kBlocks = 4;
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

enum class Caches { Warm, Cold };

// Walks memory of twice the last-level cache's size (at least 64 MiB), so that what the
// processor's caches held before is gone.
void evictCaches() {
    static std::vector<unsigned char> memory = [] {
        const long cache = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
        const std::size_t twice = cache > 0 ? 2 * static_cast<std::size_t>(cache) : 0;
        return std::vector<unsigned char>(std::max<std::size_t>(twice, std::size_t{64} << 20));
    }();
    for (std::size_t i = 0; i < memory.size(); i += 64) ++memory[i];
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

    // Seconds the browser's destroy of the page's instance took; the page lets go of its
    // objects afterwards, outside the time.
    double end(Page& page) {
        const auto start = std::chrono::steady_clock::now();
        if (page.instance->destroy() != NPERR_NO_ERROR) fail("NPP_Destroy failed");
        const double seconds = secondsSince(start);
        page.sites.clear();
        page.service.reset();
        browser_.clearPageCalls();
        return seconds;
    }

    // Seconds a site for the end of an instance of `sites` sites, right after they were made
    // (warm) or after the processor's caches were filled with other memory (cold).
    double perSite(int sites, Caches caches) {
        Page page = open(sites);
        if (caches == Caches::Cold) evictCaches();
        return end(page) / sites;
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

// Adds the times a site of `count` ends of an instance of `sites` sites.
void addEnds(Bench& bench, int sites, Caches caches, int count, std::vector<double>& into) {
    for (int i = 0; i < count; ++i) into.push_back(bench.perSite(sites, caches));
}

void measureTimes(tolvex::test_components::ConfigurableComponent& component, Bench& bench) {
    // Cold and warm, large and small, in alternating order round by round.
    std::vector<double> small[2];
    std::vector<double> large[2];
    for (int round = 0; round < kRounds; ++round) {
        for (const Caches caches : {Caches::Cold, Caches::Warm}) {
            const int which = caches == Caches::Cold ? 0 : 1;
            if (round % 2 == 0) addEnds(bench, kLarge, caches, 1, large[which]);
            addEnds(bench, kSmall, caches, kSmallPerRound, small[which]);
            if (round % 2 == 1) addEnds(bench, kLarge, caches, 1, large[which]);
        }
        component.clearLog();
    }
    std::printf("teardown.per_site.ratio_%d_to_%d %.2f 2\n", kLarge, kSmall,
                median(large[0]) / median(small[0]));
    std::printf("teardown.per_site.warm_ratio_%d_to_%d %.2f -\n", kLarge, kSmall,
                median(large[1]) / median(small[1]));

    std::vector<double> alone;
    std::vector<double> beside;
    // Alone before the other instance's sites are made or after they ended, alternately.
    for (int block = 0; block < kBlocks; ++block) {
        if (block % 2 == 0) addEnds(bench, kSmall, Caches::Cold, kBesidePerBlock, alone);
        Bench::Page other = bench.open(kOther);
        addEnds(bench, kSmall, Caches::Cold, kBesidePerBlock, beside);
        bench.end(other);
        if (block % 2 == 1) addEnds(bench, kSmall, Caches::Cold, kBesidePerBlock, alone);
        component.clearLog();
    }
    std::printf("teardown.beside_%d.ratio %.2f 2\n", kOther, median(beside) / median(alone));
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
        bench.perSite(kSmall, Caches::Warm);
        bench.perSite(kSmall, Caches::Warm);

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
