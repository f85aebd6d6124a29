// A site's calls with its component in the plug-in's process and in a host process of its
// own, in the same run: the wall time of each call through the host over the same call made
// in-process (alternating rounds, the median of the rounds' ratios, so a busy machine weighs
// on both alike), and the round trips each call makes to the host.
//
// Prints "NAME VALUE GOAL" lines: isolation.OP.ratio, isolation.OP.round_trips and
// isolation.OP.host_call_us (the median round's time a call through the host, which
// scripts/bench sets against the transport's floor of the same run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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
)";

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

double secondsFor(testbrowser::Browser& browser, const ObjectRef& site, const Operation& op) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) op.call(browser, site);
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
        std::filesystem::temp_directory_path() / ("tolvex-isolation-bench-" + std::to_string(processNumber));
    std::filesystem::create_directories(folder);
    const std::filesystem::path component =
        folder / std::filesystem::path(isolation_components::kFromEnvironment).filename();
    std::filesystem::copy_file(isolation_components::kFromEnvironment, component);
    std::filesystem::copy_file(TOLVEX_HOST_PROGRAM_PATH,
                               folder / std::filesystem::path(TOLVEX_HOST_PROGRAM_PATH).filename());

    int status = 0;
    {
        testbrowser::Browser browser;
        testbrowser::Plugin plugin(browser,
                                   testbrowser::EntryPoints{NP_GetEntryPoints, NP_Initialize,
                                                            NP_Shutdown});
        testbrowser::Instance& instance = plugin.newInstance();
        const NPP npp = instance.npp();
        auto makeSite = [&](AdapterFactory factory) {
            NPObject* object = tolvex::browser().createobject(npp, &AddInSite::scriptClass);
            ObjectRef site = ObjectRef::adopt(browser, object);
            static_cast<AddInSite*>(object)->attachAdapter(factory, u"Reader", true,
                                                           component.u16string());
            return site;
        };
        arrays = CallArrays{browser.createArray({Value(int32_t{3}), Value(int32_t{4})}, "in"),
                            browser.createArray({}, "out")};
        const ObjectRef native = makeSite(makeNativeAdapter);
        const ObjectRef remote = makeSite(makeRemote);
        AdapterRemote* adapter = lastRemote;

        for (const Operation& op : kOperations) {
            // Warmed up: the first call through the host learns the method's parameters.
            for (int i = 0; i < 100; ++i) {
                op.call(browser, native);
                op.call(browser, remote);
            }
            std::vector<double> ratios;
            std::vector<double> hostCalls;
            uint64_t trips = 0;
            for (int round = 0; round < kRounds; ++round) {
                double in = 0;
                double out = 0;
                const uint64_t before = adapter->roundTrips();
                if (round % 2 == 0) {
                    in = secondsFor(browser, native, op);
                    out = secondsFor(browser, remote, op);
                } else {
                    out = secondsFor(browser, remote, op);
                    in = secondsFor(browser, native, op);
                }
                trips += adapter->roundTrips() - before;
                ratios.push_back(out / in);
                hostCalls.push_back(out / kCallsPerRound * 1e6);
            }
            std::sort(ratios.begin(), ratios.end());
            std::sort(hostCalls.begin(), hostCalls.end());
            std::printf("isolation.%s.ratio %.1f -\n", op.name, ratios[ratios.size() / 2]);
            std::printf("isolation.%s.round_trips %.2f 1\n", op.name,
                        static_cast<double>(trips) / (kRounds * kCallsPerRound));
            std::printf("isolation.%s.host_call_us %.2f -\n", op.name,
                        hostCalls[hostCalls.size() / 2]);
        }
        arrays.reset();
        if (instance.destroy() != NPERR_NO_ERROR) status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
