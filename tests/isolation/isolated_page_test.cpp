// The built plug-in driving components in a host process of their own, exactly as it drives
// them in its own process: every page operation runs once in each mode with the same
// expectations. A component that crashes, hangs or exits ends only its own host: the page's
// call raises, its site answers as one whose component is gone, the other sites keep working,
// and the next instance starts a fresh host. At the end of every test the books are clean.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "control/component_control.h"
#include "end_to_end/plugin_folder.h"
#include "isolation_component_paths.h"
#include "support/scoped_environment.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tolvex::isolation {
namespace {

using end_to_end::PluginFolder;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Plugin;
using testbrowser::Reply;
using testbrowser::Value;
using Lines = std::vector<std::string>;

enum class Mode { InProcess, Isolated };

constexpr const char* kReader = R"(
    class Reader
      extension "Rdr"
      version 5
      property Title rw wstr:"hello"
      property When r date:36526.5
      property Stamp r time:5,4,3,2,1,100,6,0,0
      property Bytes r str:"raw bytes"
      property Opaque r blob
      property Small r i16:-3
      method Sum 2 returns echo 0
        default 1 i32:10
      method Scan 1
        out 0 double
        do AddError 7 "Reader" "paper out" 0
        do ExternalEvent "Reader" "card" "1234" times 5 thread
        do SetStatusLine "scanning" thread
      method Ask 0 returns answer
        do Read "key"
      method Query 0 returns answer
        do ShowQueryBox "Sure?"
      method Fails 0 returns i32:3 fail
)";

std::u16string hostProgram() {
    return std::filesystem::path(TOLVEX_HOST_PROGRAM_PATH).u16string();
}

// The setting the installer leaves, for one test: the registry value beside the origin list
// on Windows, the file beside the plug-in elsewhere; none at all without words.
class InstalledSetting {
  public:
    InstalledSetting(const PluginFolder& folder, const std::string& words)
        : file_(folder.path() / "TolvexNPAPIWin32.isolation") {
        clear();
        if (words.empty()) return;
#if defined(_WIN32)
        const std::wstring text(words.begin(), words.end());
        EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Isolation", REG_SZ, text.c_str(),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
#else
        std::ofstream(file_) << words << "\n";
#endif
    }
    ~InstalledSetting() { clear(); }
    InstalledSetting(const InstalledSetting&) = delete;
    InstalledSetting& operator=(const InstalledSetting&) = delete;

  private:
    void clear() {
#if defined(_WIN32)
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"Isolation");
#else
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
#endif
    }
#if defined(_WIN32)
    static constexpr const wchar_t* kKey = L"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
#endif
    std::filesystem::path file_;
};

// A folder with the plug-in and a component beside it; isolated, the host program too.
void prepare(const PluginFolder& folder, Mode mode, const std::u16string& component) {
    folder.install(component);
    if (mode == Mode::InProcess) return;
    const std::filesystem::path program(hostProgram());
    std::filesystem::copy_file(program, folder.path() / program.filename());
}

PageRef makeCallback(testbrowser::Browser& browser) {
    PageRef callback = browser.createPageObject("callback");
    for (const char* name : {"registerClassName", "addError", "writeValue", "registerProfileAs",
                             "externalEvent", "setStatusLine", "resetStatusLine", "messageBox"}) {
        callback.defineFunction(name);
    }
    callback.defineFunction("queryBox", [](const auto&) { return Value(int32_t{1}); });
    callback.defineFunction("getUserAgent", [](const auto&) { return Value("TestBrowser/1"); });
    callback.defineFunction("getVersion", [](const auto&) { return Value("39.0"); });
    return callback;
}

Lines callNames(const PageRef& page, const char* skipPrefix = "callExt") {
    Lines names;
    for (const auto& call : page.calls()) {
        if (!call.name.starts_with(skipPrefix)) names.push_back(call.name);
    }
    return names;
}

int32_t ownProcess() {
#if defined(_WIN32)
    return static_cast<int32_t>(GetCurrentProcessId());
#else
    return static_cast<int32_t>(getpid());
#endif
}

// A method call with an output array of its own.
Reply call(testbrowser::Browser& browser, const ObjectRef& site, const char* method,
           Value input = Value()) {
    const PageRef output = browser.createArray({}, "output");
    return site.invoke("callExt", {Value(method), input, output});
}

const char* modeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::InProcess ? "InProcess" : "Isolated";
}

class Contract : public testbrowser::BrowserTest, public ::testing::WithParamInterface<Mode> {
  protected:
    void SetUp() override { prepare(folder, GetParam(), isolation_components::kFromEnvironment); }

    testing::ScopedEnvironment description{"TOLVEX_ISOLATION_TEST_DESCRIPTION", kReader};
    PluginFolder folder;
    InstalledSetting setting{folder, GetParam() == Mode::Isolated ? "always" : ""};
};

TEST_P(Contract, EveryOperationOfThePageReachesTheComponentAndBack) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        ASSERT_TRUE(service);
        PageRef callback = makeCallback(browser);
        ASSERT_TRUE(service.invoke("init", {callback}).ok);
        ASSERT_TRUE(service.invoke("loadAddIn", {Value("bank"), Value("")}).ok);
        const Reply created = service.invoke("createInstance", {Value("bank.Rdr")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        const ObjectRef& site = created.object;

        // Properties both ways, and records of every kind turned into script values.
        struct Read {
            const char* name;
            Value expected;
        };
        const Read reads[] = {
            {"Title", Value("hello")},
            {"When", Value("Sat Jan 01 12:00:00 2000\n")},
            {"Stamp", Value("Sat Feb 02 03:04:05 2000\n")},
            {"Bytes", Value("raw bytes")},
            {"Opaque", Value()},
            {"Small", Value(int32_t{-3})},
        };
        for (const Read& read : reads) {
            SCOPED_TRACE(read.name);
            const Reply got = site.invoke("getPropertyValue", {Value(read.name)});
            ASSERT_TRUE(got.ok) << got.exception.value_or("");
            EXPECT_EQ(got.value, read.expected);
        }
        EXPECT_TRUE(site.invoke("setPropertyValue", {Value("Title"), Value("w\u00f6rld")}).ok);
        EXPECT_EQ(site.invoke("getPropertyValue", {Value("Title")}).value, Value("w\u00f6rld"));
        EXPECT_EQ(site.invoke("getPropertyValue", {Value("Nope")}).exception,
                  "Property not found");

        // Parameters from an array, defaults for the rest, output parameters written back.
        const PageRef output = browser.createArray({}, "output");
        const PageRef input = browser.createArray({Value(int32_t{3})}, "input");
        for (int round = 0; round < 2; ++round) {
            const Reply sum = site.invoke("callExt", {Value("Sum"), input, output});
            ASSERT_TRUE(sum.ok) << sum.exception.value_or("");
            EXPECT_EQ(sum.value, Value(int32_t{3}));
            EXPECT_EQ(output.value(0), Value(int32_t{3}));
            EXPECT_EQ(output.value(1), Value(int32_t{10})) << "the default of the second";
        }
        const PageRef two = browser.createArray({Value(int32_t{4}), Value("x")}, "two");
        EXPECT_EQ(site.invoke("callExt", {Value("Sum"), two, output}).value, Value(int32_t{4}));
        EXPECT_EQ(output.value(1), Value("x"));
        EXPECT_EQ(call(browser, site, "Missing").exception, "Method not found");
        const Reply failed = call(browser, site, "Fails");
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.exception, "Error calling method");

        // A synchronous host request at once, events and the status line from the
        // component's threads later, in the order they were posted.
        const Reply scan = site.invoke("callExt", {Value("Scan"), Value(int32_t{21}), output});
        ASSERT_TRUE(scan.ok) << scan.exception.value_or("");
        EXPECT_EQ(output.value(0), Value(int32_t{42}));
        EXPECT_EQ(callNames(callback), (Lines{"registerClassName", "addError"}));
        EXPECT_GT(browser.runPendingCalls(), 0u);
        EXPECT_EQ(callNames(callback),
                  (Lines{"registerClassName", "addError", "externalEvent", "externalEvent",
                         "externalEvent", "externalEvent", "externalEvent", "setStatusLine"}));
        EXPECT_EQ(callback.callsTo("addError").at(0).args,
                  (std::vector<Value>{Value(int32_t{7}), Value("Reader"), Value("paper out"),
                                      Value(int32_t{0})}));

        // The page, asked by the component, calls the component again before it answers.
        callback.defineFunction("readValue", [&](const auto&) -> std::optional<Value> {
            return site.invoke("getPropertyValue", {Value("Title")}).value;
        });
        const Reply ask = call(browser, site, "Ask");
        ASSERT_TRUE(ask.ok) << ask.exception.value_or("");
        EXPECT_EQ(ask.value, Value("w\u00f6rld"));
        EXPECT_EQ(call(browser, site, "Query").value, Value(int32_t{1}));

        EXPECT_TRUE(site.invoke("done").ok);
        EXPECT_EQ(site.invoke("getPropertyValue", {Value("Title")}).exception,
                  "The add-in object does not exist (ended or never made)");
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Modes, Contract, ::testing::Values(Mode::InProcess, Mode::Isolated),
                         modeName);

// ---- What a component tells on the thread that called it ----

constexpr const char* kAnnouncer = R"(
    class Announcer
      extension "Ann"
      version 1
      method Announce 0
        do ExternalEvent "Announcer" "tick" "1" times 3
        do SetStatusLine "ready"
)";

class CallersThread : public testbrowser::BrowserTest,
                      public ::testing::WithParamInterface<Mode> {
  protected:
    void SetUp() override { prepare(folder, GetParam(), isolation_components::kFromEnvironment); }

    testing::ScopedEnvironment description{"TOLVEX_ISOLATION_TEST_DESCRIPTION", kAnnouncer};
    PluginFolder folder;
    InstalledSetting setting{folder, GetParam() == Mode::Isolated ? "always" : ""};
};

// Runs deliveries until `count` page calls have been made in all: on a loaded machine one
// delivery may end after its time with calls left for the next, and a run of deliveries that
// held the main thread for its time gives the page its turn first, the next delivery coming
// after a pause on the pacer's thread. Bounded by the clock.
void deliverUntil(testbrowser::Browser& browser, const PageRef& callback, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (callNames(callback).size() < count && std::chrono::steady_clock::now() < deadline) {
        if (browser.pendingCalls() > 0) {
            browser.runPendingCalls();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

TEST_P(CallersThread, WhatACallTellsIsHandledBeforeItReturnsAsInProcess) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        PageRef callback = makeCallback(browser);
        ASSERT_TRUE(service.invoke("init", {callback}).ok);
        ASSERT_TRUE(service.invoke("loadAddIn", {Value("ann"), Value("")}).ok);
        const Reply created = service.invoke("createInstance", {Value("ann.Ann")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        const Lines told{"externalEvent", "externalEvent", "externalEvent", "setStatusLine"};
        // Every round: nothing of a call is still on its way once the call has returned.
        for (int round = 1; round <= 20; ++round) {
            SCOPED_TRACE(round);
            const Reply announced = call(browser, created.object, "Announce");
            ASSERT_TRUE(announced.ok) << announced.exception.value_or("");
            // What the call told was posted before it returned, so a delivery is asked for
            // already (the last round's calls were all made: no pause is under way).
            EXPECT_EQ(browser.pendingCalls(), 1u);
            deliverUntil(browser, callback, 1 + told.size() * static_cast<std::size_t>(round));
            const Lines names = callNames(callback);
            // The class's registration, then what each call told, in order.
            ASSERT_EQ(names.size(), 1 + told.size() * static_cast<std::size_t>(round));
            EXPECT_EQ(Lines(names.end() - 4, names.end()), told);
        }
        EXPECT_EQ(callback.callsTo("setStatusLine").at(0).args, (std::vector<Value>{Value("ready")}));
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Modes, CallersThread, ::testing::Values(Mode::InProcess, Mode::Isolated),
                         modeName);

// ---- The objects of one library share it ----

class SharedLibrary : public testbrowser::BrowserTest, public ::testing::WithParamInterface<Mode> {
  protected:
    void SetUp() override { prepare(folder, GetParam(), isolation_components::kFaulty); }

    PluginFolder folder;
    InstalledSetting setting{folder, GetParam() == Mode::Isolated ? "always timeout=5" : ""};
};

TEST_P(SharedLibrary, ALibrarysCountOfItsLiveObjectsReadsTheSameInProcessAndIsolated) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    Instance& other = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        ASSERT_TRUE(service.invoke("init", {makeCallback(browser)}).ok);
        // Registration makes one object of each class (Faulty, Single) to ask its version;
        // the multi-instance one is the first createInstance.
        ASSERT_TRUE(service.invoke("loadAddIn", {Value("f"), Value("")}).ok);
        const Reply one = service.invoke("createInstance", {Value("f.Faulty")});
        const Reply two = service.invoke("createInstance", {Value("f.Faulty")});
        ASSERT_TRUE(one.ok && two.ok);
        EXPECT_EQ(two.object.invoke("getPropertyValue", {Value("Live")}).value, Value(int32_t{3}));
        ASSERT_TRUE(one.object.invoke("done").ok);
        EXPECT_EQ(two.object.invoke("getPropertyValue", {Value("Live")}).value, Value(int32_t{2}));

        // Another page's objects are of the same loaded library.
        const ObjectRef elsewhere = other.scriptableObject();
        ASSERT_TRUE(elsewhere.invoke("init", {makeCallback(browser)}).ok);
        ASSERT_TRUE(elsewhere.invoke("loadAddIn", {Value("f"), Value("")}).ok);
        const Reply three = elsewhere.invoke("createInstance", {Value("f.Faulty")});
        ASSERT_TRUE(three.ok);
        EXPECT_EQ(three.object.invoke("getPropertyValue", {Value("Live")}).value,
                  Value(int32_t{4}));
        EXPECT_EQ(two.object.invoke("getPropertyValue", {Value("Live")}).value, Value(int32_t{4}));
        ASSERT_TRUE(three.object.invoke("done").ok);
        ASSERT_TRUE(two.object.invoke("done").ok);
        for (const ObjectRef* page : {&service, &elsewhere}) {
            const Reply single = page->invoke("createInstance", {Value("f.Single")});
            ASSERT_TRUE(single.ok && single.object.invoke("done").ok);
        }
        const Reply last = service.invoke("createInstance", {Value("f.Faulty")});
        ASSERT_TRUE(last.ok);
        EXPECT_EQ(last.object.invoke("getPropertyValue", {Value("Live")}).value, Value(int32_t{1}));
        ASSERT_TRUE(last.object.invoke("done").ok);
    }
    EXPECT_EQ(other.destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedLibrary, ::testing::Values(Mode::InProcess, Mode::Isolated),
                         modeName);

// ---- A component that ends its process ----

// The instance's service made ready (a callback object, the library loaded under "f") and a
// site of `qualifiedClass` made through it.
ObjectRef openLibrarySite(testbrowser::Browser& browser, Instance& instance,
                          const char* qualifiedClass) {
    const ObjectRef service = instance.scriptableObject();
    EXPECT_TRUE(service.invoke("init", {makeCallback(browser)}).ok);
    EXPECT_TRUE(service.invoke("loadAddIn", {Value("f"), Value("")}).ok);
    Reply created = service.invoke("createInstance", {Value(qualifiedClass)});
    EXPECT_TRUE(created.ok) << created.exception.value_or("");
    return created.object;
}


class Faults : public testbrowser::BrowserTest {
  protected:
    void SetUp() override { prepare(folder, Mode::Isolated, isolation_components::kFaulty); }

    // A new instance's site of the faulty component.
    ObjectRef openSite(Instance& instance) {
        return openLibrarySite(browser, instance, "f.Faulty");
    }

    PluginFolder folder;
    // The limit also covers starting a host and making its component when loadAddIn registers
    // the class: a second was too short for a sanitized host on a loaded machine (the class
    // was dropped, so createInstance found none); five still keeps the hanging case short.
    InstalledSetting setting{folder, "always timeout=5"};
};

TEST_F(Faults, TheObjectsOfALibraryShareOneProcessOfTheirOwn) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    Instance& other = plugin.newInstance();
    {
        const ObjectRef site = openSite(instance);
        const Reply pid = call(browser, site, "Pid");
        ASSERT_TRUE(pid.ok) << pid.exception.value_or("");
        EXPECT_NE(pid.value, Value(ownProcess()));
        EXPECT_EQ(call(browser, site, "Echo", Value("\u00e9t\u00e9")).value,
                  Value("\u00e9t\u00e9"));

        // A second object of the class, made after registration, and one of another instance:
        // in the same process as the first, as they would share the library in process.
        const Reply created =
            instance.scriptableObject().invoke("createInstance", {Value("f.Faulty")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        EXPECT_EQ(call(browser, created.object, "Pid").value, pid.value);
        const ObjectRef elsewhere = openSite(other);
        EXPECT_EQ(call(browser, elsewhere, "Pid").value, pid.value);
    }
    EXPECT_EQ(other.destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

#if !defined(_WIN32)
TEST_F(Faults, TheHostInheritsItsEndsOfTheChannelsAndNothingElse) {
    // A descriptor of the browser's that its own children would inherit.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef site = openSite(instance);
        const Reply handles = call(browser, site, "Handles");
        ASSERT_TRUE(handles.ok) << handles.exception.value_or("");
        // Standard input, output and error, and the two channels.
        EXPECT_EQ(handles.value, Value(int32_t{5}));
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
    ::close(leaky);
}
#endif

TEST_F(Faults, AHostThatEndsEndsEveryObjectOfItsLibraryAndTheNextObjectStartsAFreshOne) {
    for (const char* fault : {"Crash", "Exit", "Hang", "CrashSoon"}) {
        SCOPED_TRACE(fault);
        Plugin plugin(browser, folder.plugin());
        ASSERT_TRUE(plugin.started()) << plugin.failure();
        Instance& first = plugin.newInstance();
        Instance& second = plugin.newInstance();
        {
            const ObjectRef victim = openSite(first);
            const ObjectRef bystander = openSite(second);
            const ObjectRef service = second.scriptableObject();
            const Reply single = service.invoke("createInstance", {Value("f.Single")});
            ASSERT_TRUE(single.ok) << single.exception.value_or("");
            ASSERT_TRUE(bystander.invoke("setPropertyValue", {Value("Value"), Value(int32_t{9})}).ok);
            const Value victimProcess = call(browser, victim, "Pid").value;
            ASSERT_EQ(call(browser, single.object, "Pid").value, victimProcess);

            const Reply faulted = call(browser, victim, fault);
            if (std::string(fault) == "CrashSoon") {
                // It returns first; the process ends a moment later, on a thread of its own.
                EXPECT_TRUE(faulted.ok);
                Reply later;
                for (int i = 0; i < 400; ++i) {
                    later = victim.invoke("getPropertyValue", {Value("Value")});
                    if (!later.ok) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                EXPECT_EQ(later.exception, "The add-in process ended");
            } else {
                EXPECT_FALSE(faulted.ok);
                EXPECT_EQ(faulted.exception, "The add-in process ended");
            }
            const char* gone = "The add-in object does not exist (ended or never made)";
            EXPECT_EQ(victim.invoke("getPropertyValue", {Value("Value")}).exception, gone);
            EXPECT_TRUE(victim.invoke("done").ok) << "ending a component that is gone is no error";

            // Every object of the library went with its host: each site says so once, then
            // answers as one whose component is gone.
            for (const ObjectRef* other : {&bystander, &single.object}) {
                EXPECT_EQ(other->invoke("getPropertyValue", {Value("Value")}).exception,
                          "The add-in process ended");
                EXPECT_EQ(other->invoke("getPropertyValue", {Value("Value")}).exception, gone);
            }

            // The next object starts a fresh host: a new page's, this page's, and the
            // single-instance class's, made again, as a repeated loadAddIn finds it.
            Instance& third = plugin.newInstance();
            const ObjectRef fresh = openSite(third);
            const Reply pid = call(browser, fresh, "Pid");
            ASSERT_TRUE(pid.ok) << pid.exception.value_or("");
            EXPECT_NE(pid.value, victimProcess);
            const Reply again = first.scriptableObject().invoke("createInstance", {Value("f.Faulty")});
            ASSERT_TRUE(again.ok) << again.exception.value_or("");
            EXPECT_EQ(call(browser, again.object, "Pid").value, pid.value);
            EXPECT_TRUE(service.invoke("loadAddIn", {Value("f"), Value("")}).ok);
            const Reply singleAgain = service.invoke("createInstance", {Value("f.Single")});
            ASSERT_TRUE(singleAgain.ok) << singleAgain.exception.value_or("");
            EXPECT_EQ(call(browser, singleAgain.object, "Pid").value, pid.value);
            EXPECT_EQ(third.destroy(), NPERR_NO_ERROR);
        }
        EXPECT_EQ(first.destroy(), NPERR_NO_ERROR);
        EXPECT_EQ(second.destroy(), NPERR_NO_ERROR);
    }
}

#if defined(_WIN32)
TEST_F(Faults, AProgramTheComponentStartsWithInheritanceOnGetsNothingOfTheChannel) {
    // In Windows form, for the component's CreateProcess.
    const std::string probe = "Z:" + std::string(TOLVEX_HANDLE_PROBE_PATH);
    const ::tolvex::testing::ScopedEnvironment probePath("TOLVEX_HANDLE_PROBE", probe);
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef site = openSite(instance);
        const Reply held = call(browser, site, "SpawnProbe");
        ASSERT_TRUE(held.ok) << held.exception.value_or("");
        EXPECT_EQ(held.value, Value(int32_t{0})) << "channel handles the probe inherited";
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}
#endif

#if !defined(_WIN32)
// Whether the process still exists: a child that ended and was not reaped still does (a zombie).
bool processExists(int32_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Waits, with a limit generous for a loaded machine, until the process is gone.
bool processGoesAway(int32_t pid) {
    for (int i = 0; i < 2000 && processExists(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !processExists(pid);
}

TEST_F(Faults, AHostThatExitsWhileThePageIsIdleIsReapedAtOnce) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef site = openSite(instance);
        const Reply pid = call(browser, site, "Pid");
        ASSERT_TRUE(pid.ok) << pid.exception.value_or("");
        ASSERT_TRUE(call(browser, site, "ExitSoon").ok);
        // No call of the page's comes: the process is gone all the same, not a zombie.
        EXPECT_TRUE(processGoesAway(pid.value.int32()));
        EXPECT_EQ(site.invoke("getPropertyValue", {Value("Value")}).exception,
                  "The add-in process ended");
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

TEST_F(Faults, UnloadingThePlugInEndsTheHostsOfSitesTheBrowserNeverFreed) {
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    const ObjectRef site = openSite(instance);
    const Reply pid = call(browser, site, "Pid");
    ASSERT_TRUE(pid.ok) << pid.exception.value_or("");
    // The page keeps its site past the instance's end, as QtWebKit, which frees nothing.
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
    // Its connection's thread ended within NP_Shutdown, and with it the host, reaped.
    EXPECT_FALSE(processExists(pid.value.int32()));
}
#endif

TEST_F(Faults, AMissingHostProgramFailsTheLoadWithAClearMessage) {
    std::filesystem::remove(folder.path() / std::filesystem::path(hostProgram()).filename());
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        ASSERT_TRUE(service.invoke("init", {makeCallback(browser)}).ok);
        const Reply loaded = service.invoke("loadAddIn", {Value("f"), Value("")});
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.exception, "The add-in process could not be started");
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

// ---- A host program that breaks the protocol ----

class BrokenHost : public testbrowser::BrowserTest {
  protected:
    void SetUp() override {
        folder.install(isolation_components::kFaulty);
        std::filesystem::copy_file(std::filesystem::path(TOLVEX_FAKE_HOST_PATH),
                                   folder.path() / std::filesystem::path(hostProgram()).filename());
    }

    ObjectRef openSite(Instance& instance) { return openLibrarySite(browser, instance, "f.Fake"); }

    PluginFolder folder;
    InstalledSetting setting{folder, "always timeout=5"};
};

TEST_F(BrokenHost, RepliesThatAnswerNoCallEndTheHost) {
    const ::tolvex::testing::ScopedEnvironment mode("TOLVEX_FAKE_HOST", "unsolicited");
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef site = openSite(instance);
        ASSERT_EQ(site.invoke("getPropertyValue", {Value("Value")}).value, Value(int32_t{5}));
        // Its answer, then 64 more that look like answers to a property read.
        ASSERT_TRUE(call(browser, site, "Flood").ok);
        // None of them is taken for the answer of a later call, none is kept.
        EXPECT_EQ(site.invoke("getPropertyValue", {Value("Value")}).exception,
                  "The add-in process ended");
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

TEST_F(BrokenHost, AnAnswerAmongTheNoticesEndsTheHost) {
    const ::tolvex::testing::ScopedEnvironment mode("TOLVEX_FAKE_HOST", "misplaced");
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef site = openSite(instance);
        // The notices are read on a thread of their own: the end comes soon, not at once, so
        // it is this call or a later one that finds the host ended.
        std::optional<std::string> failure = call(browser, site, "Flood").exception;
        for (int i = 0; i < 2000 && !failure; ++i) {
            failure = site.invoke("getPropertyValue", {Value("Value")}).exception;
            if (!failure) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(failure, "The add-in process ended");
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

TEST_F(BrokenHost, AnAnswerThatCountsNoticesNeverSentEndsTheHostAtItsTimeLimit) {
    const ::tolvex::testing::ScopedEnvironment mode("TOLVEX_FAKE_HOST", "overcount");
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        const ObjectRef service = instance.scriptableObject();
        ASSERT_TRUE(service.invoke("init", {makeCallback(browser)}).ok);
        // The first request's answer waits for notices that never come, as long as the
        // time limit lets it: the host is hung.
        EXPECT_EQ(service.invoke("loadAddIn", {Value("f"), Value("")}).exception,
                  "The add-in process ended");
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

TEST_F(BrokenHost, ACallThatKeepsAskingThePageEndsAfterItsBound) {
    const ::tolvex::testing::ScopedEnvironment mode("TOLVEX_FAKE_HOST", "ask-forever");
    Plugin plugin(browser, folder.plugin());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    Instance& instance = plugin.newInstance();
    {
        PageRef callback = makeCallback(browser);
        const ObjectRef service = instance.scriptableObject();
        ASSERT_TRUE(service.invoke("init", {callback}).ok);
        ASSERT_TRUE(service.invoke("loadAddIn", {Value("f"), Value("")}).ok);
        const Reply created = service.invoke("createInstance", {Value("f.Fake")});
        ASSERT_TRUE(created.ok) << created.exception.value_or("");
        // Every request is answered at once, so no time limit fires: the count does.
        const Reply asked = call(browser, created.object, "Ask");
        EXPECT_EQ(asked.exception, "The add-in process ended");
        EXPECT_EQ(callback.callsTo("getUserAgent").size(), std::size_t{10000});
    }
    EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
}

}  // namespace
}  // namespace tolvex::isolation
