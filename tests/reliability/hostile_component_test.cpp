// A careless or broken component under the page's operations: what the page sees for each of
// its misbehaviours, and that the host survives it with its books in order: the browser's
// (checked when each test ends), the host heap's, and no call on an object the host was told
// to forget. The hostile component (testing/components/reliability) lies beside the test's
// executable, where the service looks for the companion library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/component_control.h"
#include "hostile_control.h"
#include "native/host_heap.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using test_components::HostileComponent;
using testbrowser::ObjectRef;
using testbrowser::PageCall;
using testbrowser::PageRef;
using testbrowser::Reply;
using testbrowser::Value;
using Lines = std::vector<std::string>;

constexpr char16_t kBesideExecutable[] = TOLVEX_COMPONENT_BESIDE_EXECUTABLE;
constexpr char kNoObject[] = "The add-in object does not exist (ended or never made)";

std::string bytes(const char* text, std::size_t length) {
    return std::string(text, length);
}

Lines linesWith(const Lines& lines, const std::string& part) {
    Lines found;
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

class HostileTest : public testing::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        heapBefore = hostHeapBlocksInUse();
        callback = browser.createPageObject("callback");
        for (const char* name :
             {"registerClassName", "addError", "writeValue", "registerProfileAs", "externalEvent",
              "setStatusLine", "resetStatusLine", "messageBox"}) {
            callback.defineFunction(name);
        }
        callback.defineFunction("readValue", [](const auto&) { return Value("stored"); });
        callback.defineFunction("queryBox", [](const auto&) { return Value(int32_t{1}); });
        callback.defineFunction("getUserAgent", [](const auto&) { return Value("UA"); });
        callback.defineFunction("getVersion", [](const auto&) { return Value("1.0"); });
        service = instance->scriptableObject();
        ASSERT_TRUE(service);
        ASSERT_TRUE(service.invoke("init", {callback}).ok);
    }
    void TearDown() override {
        component.stopThreads();
        browser.runPendingCalls();
        sites.clear();
        service.reset();
        instance->destroy();
        EXPECT_EQ(linesWith(component.log(), "dead object"), Lines{})
            << "the host called an object it was told to forget";
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "host heap blocks left behind";
        eventBufferDepth.store(kInitialEventBufferDepth);
        CoreTest::TearDown();
    }

    // Offers the classes and loads the library under the symbolic name "h".
    void load(const char* classes) {
        component.offer(classes);
        const Reply loaded = service.invoke("loadAddIn", {Value("h"), Value("")});
        ASSERT_TRUE(loaded.ok) << loaded.exception.value_or("");
    }
    // The site of a registered class, as the page gets it.
    ObjectRef site(const char* qualifiedName) {
        Reply created = service.invoke("createInstance", {Value(qualifiedName)});
        EXPECT_TRUE(created.ok) << qualifiedName << ": " << created.exception.value_or("");
        sites.push_back(created.object);
        return created.object;
    }
    Reply callExt(const ObjectRef& target, const char* method, const Value& input = Value(),
                  PageRef output = {}) {
        if (!output) output = browser.createArray({}, "output");
        return target.invoke("callExt", {Value(method), input, output});
    }
    Lines announced() const {
        Lines names;
        for (const PageCall& call : callback.callsTo("registerClassName")) {
            names.push_back(call.args.at(0).string());
        }
        return names;
    }
    static IAdapterContext& adapterOf(const ObjectRef& site) {
        return *static_cast<AddInSite*>(site.get())->adapter();
    }

    HostileComponent component{kBesideExecutable};
    PageRef callback;
    ObjectRef service;
    std::vector<ObjectRef> sites;
    int64_t heapBefore = 0;
};

// ---- The shared heap under a component's careless Free ----

TEST(SharedHeap, GivesBackOnlyItsOwnBlocksAndEachOnce) {
    const int64_t before = hostHeapBlocksInUse();
    auto* block = static_cast<unsigned char*>(hostHeapAllocate(24));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(hostHeapBlockSize(block), 24u);
    EXPECT_EQ(hostHeapBlockSize(block + 1), std::nullopt) << "only a block's start names it";
    unsigned char foreign[8] = {};
    hostHeapFree(foreign);
    hostHeapFree(block + 1);
    EXPECT_EQ(hostHeapBlocksInUse(), before + 1) << "what is not a block is not given back";
    hostHeapFree(block);
    EXPECT_EQ(hostHeapBlocksInUse(), before);
    hostHeapFree(block);
    EXPECT_EQ(hostHeapBlocksInUse(), before) << "a second Free of a block finds nothing";
    EXPECT_EQ(hostHeapBlockSize(block), std::nullopt);
}

// ---- Classes that make no object, or one without a name ----

struct RegistrationCase {
    const char* offered;
    Lines announced;       // what the page is told
    const char* instance;  // a class the page can then ask for
    bool hasObject;        // whether its site reaches an object
};

void PrintTo(const RegistrationCase& c, std::ostream* out) {
    *out << c.offered;
}

class HostileRegistration : public HostileTest,
                            public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(HostileRegistration, IsAnnouncedAndItsSiteAnswersOrRefuses) {
    const RegistrationCase& c = GetParam();
    load(c.offered);
    EXPECT_EQ(announced(), c.announced);
    const ObjectRef reached = site(c.instance);
    ASSERT_TRUE(reached);
    const Reply read = reached.invoke("getPropertyValue", {Value("Value")});
    if (c.hasObject) {
        EXPECT_TRUE(read.ok) << read.exception.value_or("");
        EXPECT_EQ(read.value, Value(int32_t{0}));
    } else {
        EXPECT_EQ(read.exception, kNoObject);
    }
    EXPECT_TRUE(reached.invoke("done").ok);
    // The library still serves: a plain class of it works under another name.
    component.offer("Plain");
    ASSERT_TRUE(service.invoke("loadAddIn", {Value("again"), Value("")}).ok);
    EXPECT_EQ(callExt(site("again.Plain"), "Echo", Value(int32_t{4})).value, Value(int32_t{4}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRegistration,
    ::testing::Values(
        // A name given as true with no text: no name, so the symbolic name and a full stop.
        RegistrationCase{"NullExtension", {"h."}, "h.", true},
        // A text not from the host's heap: copied, and not given to the heap it never came from.
        RegistrationCase{"ForeignExtension", {"h.foreign"}, "h.foreign", true},
        // Success without an object, failure with a pointer left behind: no object either way,
        // and the pointer is never called.
        RegistrationCase{"NullObject", {"h."}, "h.", false},
        RegistrationCase{"FailKeepsPointer", {"h."}, "h.", false},
        // Both, and a class with a name: the first of a name stays, the page hears all three.
        RegistrationCase{
            "NullObject|Plain|FailKeepsPointer", {"h.", "h.Plain", "h."}, "h.Plain", true}),
    [](const auto& test) {
        std::string name = test.param.offered;
        std::replace(name.begin(), name.end(), '|', '_');
        return name;
    });

TEST_F(HostileTest, ANullClassListOffersNothing) {
    component.offer(nullptr);
    const Reply loaded = service.invoke("loadAddIn", {Value("h"), Value("")});
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(announced(), Lines{});
}

// ---- Counts ----

struct CountCase {
    const char* className;
    const char* method;
    Value input;
    std::optional<std::string> exception;  // what the page sees; none: the call succeeds
    int32_t written = 0;                   // elements written back into the output array
};

void PrintTo(const CountCase& c, std::ostream* out) {
    *out << c.className << "." << c.method;
}

class HostileCounts : public HostileTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(HostileCounts, FailTheCallBeforeTheComponentOrServeIt) {
    const CountCase& c = GetParam();
    load(c.className);
    const ObjectRef reached = site((std::string("h.") + c.className).c_str());
    component.clearLog();
    const PageRef output = browser.createArray({}, "output");
    const Reply called = callExt(reached, c.method, c.input, output);
    EXPECT_EQ(called.exception, c.exception);
    EXPECT_EQ(output.length(), Value(c.written));
    if (c.exception) {
        EXPECT_EQ(linesWith(component.log(), "Call"), Lines{}) << "the method was not reached";
    }
    // The same site still serves.
    EXPECT_EQ(reached.invoke("getPropertyValue", {Value("Value")}).value, Value(int32_t{0}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCounts,
    ::testing::Values(
        // A parameter sequence of less than no records cannot be made.
        CountCase{"NegativeCounts", "Echo", Value(int32_t{5}), "Out of memory"},
        // Nor one whose records would not fit in the 32-bit address space of the contract.
        CountCase{"HugeCounts", "Echo", Value(int32_t{5}), "Out of memory"},
        // 1000 parameters: made, filled with defaults, all written back to the page.
        CountCase{"HugeCounts", "Wide", Value(int32_t{5}), std::nullopt, 1000}),
    [](const auto& test) { return std::string(test.param.className) + "_" + test.param.method; });

TEST_F(HostileTest, TheDescriptionByNumberSeesNoMembersBelowZeroAndNoNamesForNull) {
    load("NegativeCounts|NamelessMembers");
    const ObjectRef negative = site("h.NegativeCounts");
    EXPECT_EQ(adapterOf(negative).getPropertyCount(), 0) << "less than no property is none";
    EXPECT_EQ(adapterOf(negative).getMethodCount(), 0);
    const ObjectRef nameless = site("h.NamelessMembers");
    std::u16string name = u"unchanged";
    adapterOf(nameless).getPropertyName(0, 0, name);
    EXPECT_EQ(name, u"unchanged") << "no text, no name";
    adapterOf(nameless).getMethodName(0, 0, name);
    EXPECT_EQ(name, u"unchanged");
    EXPECT_EQ(callExt(nameless, "Echo", Value("x")).value, Value("x"));
}

// ---- Records the host cannot take at their word ----

struct BadRecordCase {
    const char* name;
    Value seen;  // what the page sees of it
};

const BadRecordCase kBadRecords[] = {
    // Codes without a script counterpart: void, and nothing released.
    {"UnknownCode", Value()},
    {"Code9", Value()},
    {"Code65535", Value()},
    // Counts beyond their block: read to the block's end and no further.
    {"LongWide", Value(bytes("abc\0", 4))},
    {"LongBytes", Value("abc")},
    {"HugeWide", Value(bytes("abc\0", 4))},
    {"HugeBytes", Value("abc")},
    // Counts without a buffer: nothing to read.
    {"NullWide", Value("")},
    {"NullBytes", Value("")},
    // Payloads that are no blocks of the host's heap: read, never given to it.
    {"ForeignWide", Value("foreign")},
    {"ForeignBytes", Value("foreign")},
    {"ForeignBlob", Value()},
    {"NullRef", Value()},
    {"SelfRef", Value()},
    {"ForeignRef", Value()},
    // Times and dates without a text form.
    {"BadTime", Value("")},
    {"BadDate", Value("")},
    {"HugeDate", Value("")},
    {"DirtyBool", Value(true)},
};

enum class Road { PropertyRead, FunctionResult, OutputParameter };

struct BadRecordRoad {
    BadRecordCase record;
    Road road;
};

std::vector<BadRecordRoad> everyRoad() {
    std::vector<BadRecordRoad> cases;
    for (const Road road : {Road::PropertyRead, Road::FunctionResult, Road::OutputParameter}) {
        for (const BadRecordCase& record : kBadRecords) cases.push_back({record, road});
    }
    return cases;
}

void PrintTo(const BadRecordRoad& c, std::ostream* out) {
    *out << c.record.name << " by road " << static_cast<int>(c.road);
}

class HostileRecords : public HostileTest, public ::testing::WithParamInterface<BadRecordRoad> {};

TEST_P(HostileRecords, ReachThePageAsWhatTheyHoldAndGoBackOnlyWhereTheyCameFrom) {
    const BadRecordRoad& c = GetParam();
    load("BadRecords");
    const ObjectRef reached = site("h.BadRecords");
    const int64_t heapAtCall = hostHeapBlocksInUse();
    const PageRef output = browser.createArray({}, "output");
    Reply reply;
    switch (c.road) {
        case Road::PropertyRead:
            reply = reached.invoke("getPropertyValue", {Value(c.record.name)});
            EXPECT_EQ(reply.value, c.record.seen);
            break;
        case Road::FunctionResult:
            reply = callExt(reached, "Record", Value(c.record.name), output);
            EXPECT_EQ(reply.value, c.record.seen);
            break;
        case Road::OutputParameter:
            reply = callExt(reached, "Output", Value(c.record.name), output);
            EXPECT_EQ(output.value(0), c.record.seen);
            break;
    }
    EXPECT_TRUE(reply.ok) << reply.exception.value_or("");
    EXPECT_EQ(hostHeapBlocksInUse(), heapAtCall) << "every block of the host's went back, once";
}

std::string roadCaseName(const ::testing::TestParamInfo<BadRecordRoad>& test) {
    static constexpr const char* kRoads[] = {"Property", "Result", "Output"};
    return std::string(kRoads[static_cast<int>(test.param.road)]) + "_" + test.param.record.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRecords, ::testing::ValuesIn(everyRoad()), roadCaseName);

TEST_F(HostileTest, DefaultsOfEveryKindAreWrittenBackAsTheyHold) {
    load("BadRecords");
    const PageRef output = browser.createArray({}, "output");
    const Reply called =
        site("h.BadRecords").invoke("callExt", {Value("Defaults"), nullptr, output});
    EXPECT_TRUE(called.ok) << called.exception.value_or("");
    EXPECT_EQ(output.value(0), Value(bytes("abc\0", 4)));
    EXPECT_EQ(output.value(1), Value("foreign"));
    EXPECT_EQ(output.value(2), Value());
}

// ---- Threads of its own ----

TEST_F(HostileTest, HostCallsFromItsOwnThreadDuringAPageCall) {
    load("Threads");
    const ObjectRef reached = site("h.Threads");
    component.clearLog();
    EXPECT_TRUE(callExt(reached, "FromThread").ok);
    // Only the main thread may reach the browser: what would, is refused there; events and
    // the status line travel, and the memory manager serves any thread.
    EXPECT_EQ(component.log(), (Lines{
                                   "during call thread AddError -> false",
                                   "during call thread Read -> false error 0",
                                   "during call thread Write -> false",
                                   "during call thread RegisterProfileAs -> false",
                                   "during call thread GetEventBufferDepth -> 100000",
                                   "during call thread ExternalEvent -> true",
                                   "during call thread SetStatusLine -> true",
                                   "during call thread ShowQueryBox -> false",
                                   "during call thread ShowMessageBox -> false",
                                   "during call thread GetHostInfo -> null",
                                   "during call thread Allocate -> true",
                               }));
    EXPECT_EQ(callback.callsTo("addError").size(), 0u);
    browser.runPendingCalls();
    EXPECT_EQ(callback.callsTo("externalEvent").size(), 1u);
    EXPECT_EQ(callback.callsTo("setStatusLine").size(), 1u);
    EXPECT_EQ(callback.callsTo("resetStatusLine").size(), 1u);
}

TEST_F(HostileTest, HostCallsAtItsShutdownReachThePageUntilItIsDestroyed) {
    load("Threads");
    const ObjectRef reached = site("h.Threads");
    component.clearLog();
    EXPECT_TRUE(reached.invoke("done").ok);
    const Lines record = component.log();
    EXPECT_EQ(linesWith(record, "shutdown main AddError"), Lines{"shutdown main AddError -> true"});
    EXPECT_EQ(linesWith(record, "shutdown main GetHostInfo"),
              Lines{"shutdown main GetHostInfo -> block"});
    EXPECT_EQ(linesWith(record, "shutdown thread AddError"),
              Lines{"shutdown thread AddError -> false"});
    EXPECT_EQ(linesWith(record, "shutdown thread ExternalEvent"),
              Lines{"shutdown thread ExternalEvent -> true"});
    EXPECT_EQ(linesWith(record, "DestroyObject"), Lines{"DestroyObject(Threads#1)"});
    EXPECT_EQ(callback.callsTo("addError").size(), 1u);
    browser.runPendingCalls();
    EXPECT_EQ(callback.callsTo("externalEvent").size(), 2u) << "from both threads";
}

// A component that leaves a thread running past its end keeps calling a host that no longer
// serves it: refused, never a use of what is gone. Ended in both ways: by "done" (through
// DestroyObject), and by the instance's end with the component never ended.
class HostileLateThread : public HostileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostileLateThread, IsRefusedOnceItsComponentHasEnded) {
    const bool byDone = GetParam();
    load("Threads");
    ObjectRef reached = site("h.Threads");
    EXPECT_TRUE(callExt(reached, "StartLate").ok);
    while (callback.callsTo("externalEvent").size() < 3) {
        browser.runPendingCalls();
        std::this_thread::yield();
    }
    if (byDone) {
        EXPECT_TRUE(reached.invoke("done").ok);
    } else {
        reached.reset();
        sites.clear();
        service.reset();
        instance->destroy();
    }
    // What was posted before the end (a post under way then included) may still be
    // delivered; nothing after it.
    while (browser.runPendingCalls() > 0) {
    }
    const std::size_t eventsAtEnd = callback.callsTo("externalEvent").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (browser.runPendingCalls() > 0) {
    }
    EXPECT_EQ(callback.callsTo("externalEvent").size(), eventsAtEnd);
    component.stopThreads();
    const Lines late = linesWith(component.log(), "late thread");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].find(" 0 refused"), std::string::npos) << late[0];
    if (!byDone) {
        newInstance();
        service = instance->scriptableObject();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, HostileLateThread, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Done" : "InstanceEnd"; });

// ---- The page calling the site back from within the component's own call ----

struct ReentryCase {
    const char* name;
    // What the page's "addError" does with the site while the component's "Notify" runs.
    std::function<void(const ObjectRef& site, const ObjectRef& service, const PageRef& output)>
        inside;
};

void PrintTo(const ReentryCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileReentry : public HostileTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(HostileReentry, TheOuterCallEndsWellAndTheComponentIsNeverEndedUnderItsFeet) {
    load("Plain");
    const ObjectRef reached = site("h.Plain");
    const PageRef output = browser.createArray({}, "inner output");
    std::vector<Reply> inner;
    callback.defineFunction("addError", [&](const auto&) -> std::optional<Value> {
        GetParam().inside(reached, service, output);
        return Value();
    });
    component.clearLog();
    // A failure set by an inner call is the page's to see on the outer one too, as the test
    // browser tells it; what counts is that the outer call ran to its end.
    callExt(reached, "Notify");
    callback.defineFunction("addError");
    browser.runPendingCalls();
    EXPECT_EQ(callback.callsTo("externalEvent").size(), 1u) << "Notify went on after the page";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileReentry,
    ::testing::Values(
        ReentryCase{"CallsAgain",
                    [](const ObjectRef& s, const ObjectRef&, const PageRef& output) {
                        const Reply echoed =
                            s.invoke("callExt", {Value("Echo"), Value(int32_t{6}), output});
                        EXPECT_EQ(echoed.value, Value(int32_t{6}));
                        const Reply read = s.invoke("getPropertyValue", {Value("Value")});
                        EXPECT_EQ(read.value, Value(int32_t{0}));
                    }},
        ReentryCase{
            "WritesAProperty",
            [](const ObjectRef& s, const ObjectRef&, const PageRef&) {
                EXPECT_TRUE(s.invoke("setPropertyValue", {Value("Value"), Value(int32_t{9})}).ok);
            }},
        ReentryCase{"LoadsAndCreates",
                    [](const ObjectRef&, const ObjectRef& service, const PageRef&) {
                        EXPECT_TRUE(service.invoke("loadAddIn", {Value("inner"), Value("")}).ok);
                        const Reply made = service.invoke("createInstance", {Value("inner.Plain")});
                        EXPECT_TRUE(made.ok);
                        if (made.object) {
                            EXPECT_TRUE(made.object.invoke("done").ok);
                        }
                    }},
        // "done" from within: the component ends once its own call has returned; the page's
        // later calls find it ended, as after any "done".
        ReentryCase{"EndsIt",
                    [](const ObjectRef& s, const ObjectRef&, const PageRef&) {
                        EXPECT_TRUE(s.invoke("done").ok);
                        EXPECT_TRUE(s.invoke("done").ok);
                        EXPECT_EQ(s.invoke("getPropertyValue", {Value("Value")}).exception,
                                  kNoObject);
                    }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(HostileTest, DoneFromWithinEndsTheComponentAfterItsCallReturns) {
    load("Plain");
    const ObjectRef reached = site("h.Plain");
    callback.defineFunction("addError", [&](const auto&) -> std::optional<Value> {
        reached.invoke("done");
        return Value();
    });
    component.clearLog();
    EXPECT_TRUE(callExt(reached, "Notify").ok);
    const Lines record = component.log();
    EXPECT_EQ(linesWith(record, "DestroyObject"), Lines{"DestroyObject(Plain#1)"});
    EXPECT_EQ(reached.invoke("getPropertyValue", {Value("Value")}).exception, kNoObject);
}

// A page that calls back into the site from every callback, without end: the plug-in refuses
// to go deeper than its limit instead of running out of stack, and every level unwinds.
TEST_F(HostileTest, EndlessReentryStopsAtTheNestingLimit) {
    load("Plain");
    const ObjectRef reached = site("h.Plain");
    int depth = 0;
    int deepest = 0;
    std::optional<std::string> refusal;
    callback.defineFunction("addError", [&](const auto&) -> std::optional<Value> {
        ++depth;
        deepest = std::max(deepest, depth);
        const Reply inner = callExt(reached, "Notify");
        if (!inner.ok && !refusal) refusal = inner.exception;
        --depth;
        return Value();
    });
    callExt(reached, "Notify");
    callback.defineFunction("addError");
    EXPECT_EQ(refusal, "Calls into the plug-in nested too deeply");
    EXPECT_GT(deepest, 8);
    EXPECT_LT(deepest, 1000);
    EXPECT_EQ(callExt(reached, "Echo", Value(int32_t{3})).value, Value(int32_t{3}));
}

TEST_F(HostileTest, ADestroyThatLeavesItsPointerIsNotFollowed) {
    load("Plain");
    const ObjectRef reached = site("h.Plain");
    component.clearLog();
    EXPECT_TRUE(reached.invoke("done").ok);
    EXPECT_TRUE(reached.invoke("done").ok);
    EXPECT_EQ(callExt(reached, "Echo", Value(int32_t{1})).exception, kNoObject);
    EXPECT_EQ(linesWith(component.log(), "DestroyObject"), Lines{"DestroyObject(Plain#1)"});
}

}  // namespace
}  // namespace tolvex
