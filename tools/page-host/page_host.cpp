// The program: the page's loads and, in each, its turns: the document built and its scripts
// run as the parser reaches them, "DOMContentLoaded" and "load", then the event loop until the
// done line, then the page's end. Between two turns, with nothing of the plug-in's or the
// page's on the stack, the rooms tidy up.
#include "page_host.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "books.h"
#include "document.h"
#include "embeds.h"
#include "engine_profile.h"
#include "event_loop.h"
#include "installed_settings.h"
#include "script_engine.h"
#include "value_bridge.h"

namespace tolvex::pagehost {
namespace {

class PageHost {
  public:
    PageHost(const Options& options, std::FILE* out)
        : options_(options),
          browser_(testbrowser::BrowserOptions{testbrowser::PendingCallsAtDestroy::Drop,
                                               options.teardown}),
          profile_(options.numbers, options.teardown),
          bridge_(engine_, browser_, profile_),
          document_(engine_, DocumentOptions{options.page, options.url, options.doneLine}, out),
          loop_(engine_, browser_),
          embeds_(engine_, bridge_, browser_, options.pluginDir) {
        browser_.setEvaluator(
            [this](const std::string& script) { return bridge_.evaluate(script); });
    }
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    int run();

  private:
    void loadOnce();
    void openEngine();
    void closeEngine();
    void endTurn();
    void endPage();
    bool stuckAfterThrow() const;

    const Options& options_;
    testbrowser::Browser browser_;
    EngineProfile profile_;
    ScriptEngine engine_;
    ValueBridge bridge_;
    Document document_;
    EventLoop loop_;
    Embeds embeds_;
};

void PageHost::openEngine() {
    engine_.open();
    document_.start([this](duk_idx_t host) {
        bridge_.bind(host);
        loop_.bind(host);
        embeds_.bind(host);
    });
    bridge_.mirrorWindow();
}

// The page's references go with the engine: every face's target is finalized.
void PageHost::closeEngine() {
    bridge_.dropAll();
    engine_.close();
    loop_.clear();
    bridge_.closed();
}

// What the plug-in wrote is brought over, removed embeds lose their instances, the references
// the engine let go are given back, and mirrors nothing holds any more go.
void PageHost::endTurn() {
    if (!engine_.context()) return;
    bridge_.pullWrites();
    embeds_.endRemoved();
    bridge_.pullWrites();
    bridge_.tidy();
}

void PageHost::loadOnce() {
    const std::optional<std::vector<MarkupStep>> steps = document_.load();
    if (!steps) return;
    openEngine();
    for (const MarkupStep& step : *steps) {
        if (document_.done() || engine_.timedOut()) break;
        if (step.kind != MarkupStep::Kind::Script) {
            document_.build(step);
        } else if (document_.runScript(step)) {
            endTurn();
        }
    }
    endTurn();
    const std::pair<const char*, const char*> events[] = {
        {"contentLoaded", "while the page loaded"}, {"loaded", "while the page loaded"}};
    for (const auto& [event, where] : events) {
        if (document_.done() || engine_.timedOut()) break;
        document_.fire(event, where);
        endTurn();
    }
    loop_.run([this] { return document_.done() || stuckAfterThrow(); }, [this] { endTurn(); });
    endPage();
}

// A page whose script threw before its done line, with nothing left that could still run: no
// timer, no call posted, no instance whose plug-in could post one. It would only wait out its
// time limit.
bool PageHost::stuckAfterThrow() const {
    return engine_.threw() && !loop_.hasTimers() && browser_.pendingCalls() == 0 &&
           !embeds_.anyAlive();
}

// The page's end: "unload", then each embed's instance ends, then the page's references go
// with its script engine.
void PageHost::endPage() {
    if (!engine_.timedOut()) {
        document_.fire("unload", "while the page unloaded");
        endTurn();
    }
    engine_.setEnding(true);
    embeds_.endAll();
    closeEngine();
    embeds_.clear();
    engine_.setEnding(false);
}

int PageHost::run() {
    if (!readFile(options_.page)) {
        note("the page " + options_.page.string() + " could not be read");
        return kUnreadablePage;
    }
    embeds_.findPlugins();
    for (const std::string& line : installedSettings(options_.pluginDir)) note(line);
    engine_.startClock(options_.timeoutSeconds);
    for (int load = 0; load <= options_.reloads && !engine_.timedOut(); ++load) loadOnce();
    if (engine_.timedOut()) {
        note("no \"" + options_.doneLine + "\" line within " +
             std::to_string(static_cast<int64_t>(options_.timeoutSeconds)) + " seconds");
    }
    embeds_.shutDown();
    const bool clean = closeBooks(browser_);
    // An exception nothing caught says more than the time limit it may have led to.
    if (engine_.timedOut()) return engine_.threw() ? kPageThrew : kTimedOut;
    if (!clean) return kBooksUnclean;
    if (engine_.threw()) return kPageThrew;
    if (embeds_.missedPlugin()) return kNoPlugin;
    return kPassed;
}

}  // namespace

int runPage(const Options& options, std::FILE* pageOutput) {
    // A last resort when the page is stuck outside its scripts (a plug-in that never returns):
    // the time limit and a grace period, then the process ends.
    std::mutex lock;
    std::condition_variable finished;
    bool over = false;
    const auto grace =
        std::chrono::milliseconds(static_cast<int64_t>(options.timeoutSeconds * 1000)) +
        std::chrono::seconds(15);
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!finished.wait_for(hold, grace, [&] { return over; })) {
            note("the page is stuck past its time limit; giving up");
            std::fflush(pageOutput);
            std::_Exit(kTimedOut);
        }
    });
    int status = kPassed;
    {
        PageHost host(options, pageOutput);
        status = host.run();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        over = true;
    }
    finished.notify_one();
    watchdog.join();
    return status;
}

}  // namespace tolvex::pagehost
