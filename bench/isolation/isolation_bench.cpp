// A site's calls with its component in the plug-in's process and in a host process of its
// own, in the same run: the wall time of each call through the host over the same call made
// in-process (alternating rounds, the median of the rounds' ratios, so a busy machine weighs
// on both alike), the round trips each call makes to the host, and a burst of events from the
// component's own thread, through the host over in process.
//
// Prints "NAME VALUE GOAL" lines, for each of the three calls:
//   isolation.OP.ratio          through the host over in process
//   isolation.OP.round_trips    round trips to the host a call (goal: one)
//   isolation.OP.host_call_us   a call through the host, and in_process_us in process
//   isolation.OP.request_bytes  the bytes of one call's frames each way, and answer_bytes
// On POSIX, where the floor is measured in the same rounds:
//   isolation.OP.floor_us       a round trip of the same bytes over a Unix socket pair, the
//                               reader spinning as the frame channel does
//   isolation.OP.over_floor     through the host over floor plus in process (goal: 1.5): 1.0
//                               would be a host that costs nothing but the transport
// (under Wine scripts/bench sets host_call_us against the shared-memory floor it measured)
// and for the bursts:
//   isolation.events.per_event.ratio  time an event through the host over in process, from
//                                     the call that raises them to the last delivered
//                                     (goal: 1.5)
//   isolation.events.host_event_us    an event through the host
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/plugin_host.h"
#include "browser/test_browser.h"
#include "isolation/adapter_remote.h"
#include "isolation/isolation_setting.h"
#include "isolation_component_paths.h"
#include "library/entry_points.h"
#include "native/native_adapter.h"
#include "script/browser.h"
#include "site/add_in_site.h"

#if !defined(_WIN32)
#include "transport/socket_floor.h"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace tolvex;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Value;

constexpr const char* kComponent = R"(
    class Reader
      extension "Rdr"
      property Value rw i32:7
      method Sum 2 returns echo 0
        out 1 double
      method Burst 0
        do ExternalEvent "Reader" "tick" "1" times 1000 thread
)";

// What one call of Burst tells the page.
constexpr int kEventsPerBurst = 1000;
constexpr int kBurstsPerRound = 10;

constexpr int kCallsPerRound = 2000;
constexpr int kRounds = 15;

AdapterRemote* lastRemote = nullptr;

// The page's arrays of the callExt calls, made once and given back before the browser ends.
struct CallArrays {
    PageRef input;
    PageRef output;
};
std::optional<CallArrays> arrays;

IAdapterContext* makeRemote(NPP npp) {
    lastRemote = new AdapterRemote(npp, hostProgramName(thisArchitecture()),
                                   std::chrono::milliseconds(30000));
    return lastRemote;
}

struct Operation {
    const char* name;
    void (*call)(testbrowser::Browser& browser, const ObjectRef& site);
};

const Operation kOperations[] = {
    {"getPropertyValue",
     [](testbrowser::Browser&, const ObjectRef& site) {
         if (!site.invoke("getPropertyValue", {Value("Value")}).ok) std::abort();
     }},
    {"setPropertyValue",
     [](testbrowser::Browser&, const ObjectRef& site) {
         if (!site.invoke("setPropertyValue", {Value("Value"), Value(int32_t{9})}).ok) {
             std::abort();
         }
     }},
    {"callExt",
     [](testbrowser::Browser&, const ObjectRef& site) {
         if (!site.invoke("callExt", {Value("Sum"), arrays->input, arrays->output}).ok) {
             std::abort();
         }
     }},
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Measures the in-process site and the isolated one, the one first in even rounds and the other
// in odd ones, so that a machine that grows busier weighs on both alike: {in, out}.
template <typename Measure>
std::pair<double, double> alternately(int round, Measure measure, const ObjectRef& in,
                                      const ObjectRef& out) {
    if (round % 2 == 0) {
        const double first = measure(in);
        return {first, measure(out)};
    }
    const double first = measure(out);
    return {measure(in), first};
}

double secondsFor(testbrowser::Browser& browser, const ObjectRef& site, const Operation& op) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) op.call(browser, site);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A burst: the component's own thread tells the page kEventsPerBurst events during one call,
// and the page's deliveries run until every one reached its callback. The seconds of
// kBurstsPerRound bursts.
double burstSecondsFor(testbrowser::Browser& browser, const ObjectRef& site,
                       const uint64_t& delivered) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurstsPerRound; ++i) {
        const uint64_t expected = delivered + kEventsPerBurst;
        if (!site.invoke("callExt", {Value("Burst"), Value(), arrays->output}).ok) std::abort();
        // Events lost on the way would hold the benchmark for ever: a minute is plenty.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (delivered < expected) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "isolation_bench: a burst's events did not all arrive\n");
                std::exit(1);
            }
            if (browser.runPendingCalls() == 0) std::this_thread::yield();
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    // Read by the component's library in both processes, from the process's own environment.
#if defined(_WIN32)
    SetEnvironmentVariableA("TOLVEX_ISOLATION_TEST_DESCRIPTION", kComponent);
    const auto processNumber = GetCurrentProcessId();
#else
    setenv("TOLVEX_ISOLATION_TEST_DESCRIPTION", kComponent, 1);
    const auto processNumber = getpid();
#endif
    // The component and the host program side by side, as the plug-in's folder holds them.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("tolvex-isolation-bench-" + std::to_string(processNumber));
    // A run that was ended before it cleared up leaves its folder, and Wine gives its small
    // process ids out again: what is there belongs to no live run.
    std::error_code leftover;
    std::filesystem::remove_all(folder, leftover);
    std::filesystem::create_directories(folder);
    const std::filesystem::path component =
        folder / std::filesystem::path(isolation_components::kFromEnvironment).filename();
    std::filesystem::copy_file(isolation_components::kFromEnvironment, component);
    std::filesystem::copy_file(TOLVEX_HOST_PROGRAM_PATH,
                               folder / std::filesystem::path(TOLVEX_HOST_PROGRAM_PATH).filename());

    int status = 0;
    {
        testbrowser::Browser browser;
        testbrowser::Plugin plugin(
            browser, testbrowser::EntryPoints{NP_GetEntryPoints, NP_Initialize, NP_Shutdown});
        testbrowser::Instance& instance = plugin.newInstance();
        const NPP npp = instance.npp();
        // The page's callback object: the events it received, counted.
        uint64_t delivered = 0;
        PageRef callback = browser.createPageObject("callback");
        callback.defineFunction("externalEvent", [&delivered](const auto&) {
            ++delivered;
            return std::optional<Value>();
        });
        auto makeSite = [&](AdapterFactory factory) {
            NPObject* object = tolvex::browser().createobject(npp, &AddInSite::scriptClass);
            ObjectRef site = ObjectRef::adopt(browser, object);
            static_cast<AddInSite*>(object)->callbackHolder.replaceObject(callback.get());
            static_cast<AddInSite*>(object)->attachAdapter(factory, u"Reader", true,
                                                           component.u16string());
            return site;
        };
        arrays = CallArrays{browser.createArray({Value(int32_t{3}), Value(int32_t{4})}, "in"),
                            browser.createArray({}, "out")};
        const ObjectRef native = makeSite(makeNativeAdapter);
        const ObjectRef remote = makeSite(makeRemote);
        AdapterRemote* adapter = lastRemote;

#if !defined(_WIN32)
        // The calls through the host and their floor cross the same two processors: this
        // thread on one, the host's main thread and the floor's far end on the other.
        std::optional<tolvex::bench::PinnedPair> pinned(std::in_place);
        const std::vector<pid_t> hosts = tolvex::bench::childrenOfThisThread();
        for (const pid_t host : hosts) pinned->pinFar(host);
#endif
        for (const Operation& op : kOperations) {
            // Warmed up: the first call through the host learns the method's parameters. The
            // calls after that say how many bytes one sends and receives.
            for (int i = 0; i < 100; ++i) {
                op.call(browser, native);
                op.call(browser, remote);
            }
            const HostConnection::Traffic warm = adapter->traffic();
            for (int i = 0; i < 100; ++i) op.call(browser, remote);
            const HostConnection::Traffic shape = adapter->traffic();
            const uint64_t warmTrips = shape.roundTrips - warm.roundTrips;
            const std::size_t requestBytes = (shape.bytesSent - warm.bytesSent) / warmTrips;
            const std::size_t answerBytes = (shape.bytesReceived - warm.bytesReceived) / warmTrips;

            std::vector<double> ratios, inCalls, hostCalls, floors, overFloor;
            uint64_t trips = 0;
            for (int round = 0; round < kRounds; ++round) {
                const uint64_t before = adapter->traffic().roundTrips;
                const auto [in, out] = alternately(
                    round, [&](const ObjectRef& site) { return secondsFor(browser, site, op); },
                    native, remote);
                trips += adapter->traffic().roundTrips - before;
                ratios.push_back(out / in);
                inCalls.push_back(in / kCallsPerRound * 1e6);
                hostCalls.push_back(out / kCallsPerRound * 1e6);
#if !defined(_WIN32)
                // The same round trips over the plainest transport, spinning as the frame
                // channel does, in this round: what no design of a host could go below, the
                // call's own work in process added.
                const double floor = tolvex::bench::socketRoundTripMicroseconds(
                    platform::FrameChannel::kDefaultSpin, kCallsPerRound, requestBytes,
                    answerBytes, pinned->far());
                floors.push_back(floor);
                overFloor.push_back(hostCalls.back() / (floor + inCalls.back()));
#endif
            }
            std::printf("isolation.%s.ratio %.1f -\n", op.name, median(ratios));
            std::printf("isolation.%s.round_trips %.2f 1\n", op.name,
                        static_cast<double>(trips) / (kRounds * kCallsPerRound));
            std::printf("isolation.%s.host_call_us %.2f -\n", op.name, median(hostCalls));
            std::printf("isolation.%s.in_process_us %.2f -\n", op.name, median(inCalls));
            std::printf("isolation.%s.request_bytes %zu -\n", op.name, requestBytes);
            std::printf("isolation.%s.answer_bytes %zu -\n", op.name, answerBytes);
#if !defined(_WIN32)
            std::printf("isolation.%s.floor_us %.2f -\n", op.name, median(floors));
            std::printf("isolation.%s.over_floor %.2f 1.5\n", op.name, median(overFloor));
#endif
        }

#if !defined(_WIN32)
        // The bursts run on the host's threads and the plug-in's at once: on any processors.
        for (const pid_t host : hosts) pinned->release(host);
        pinned.reset();
#endif

        // Bursts of events from the component's own thread, alternating as above.
        for (int i = 0; i < 3; ++i) {
            burstSecondsFor(browser, native, delivered);
            burstSecondsFor(browser, remote, delivered);
        }
        std::vector<double> eventRatios;
        std::vector<double> hostEvents;
        std::vector<double> inEvents;
        for (int round = 0; round < kRounds; ++round) {
            const auto [in, out] = alternately(
                round,
                [&](const ObjectRef& site) { return burstSecondsFor(browser, site, delivered); },
                native, remote);
            eventRatios.push_back(out / in);
            hostEvents.push_back(out / (kBurstsPerRound * kEventsPerBurst) * 1e6);
            inEvents.push_back(in / (kBurstsPerRound * kEventsPerBurst) * 1e6);
        }
        std::printf("isolation.events.per_event.ratio %.2f 1.5\n", median(eventRatios));
        std::printf("isolation.events.host_event_us %.2f -\n", median(hostEvents));
        std::printf("isolation.events.in_process_event_us %.2f -\n", median(inEvents));
        arrays.reset();
        if (instance.destroy() != NPERR_NO_ERROR) status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
