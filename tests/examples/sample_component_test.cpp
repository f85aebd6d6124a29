// The sample component library, in each form this build makes of it, driven through the
// contract alone by the tests' own host: what a page author is promised of each class, and
// that every text it hands over comes from the host's heap and goes back there.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "contract_driver.h"
#include "platform/platform.h"
#include "test_host.h"

namespace tolvex::component_tests {
namespace {

using Lines = std::vector<std::string>;

// One build of the library under test: path is what the fixture loads, name is what marks the form
// in the test names.
struct Form {
    const char* name;
    const char16_t* path;
};

// The second entry exists only where the build defines its macro, so each test below runs once or
// twice, with the same expectations for both forms.
const Form kForms[] = {
    {"own_compiler", TOLVEX_SAMPLE_COMPONENT},
#ifdef TOLVEX_SAMPLE_COMPONENT_MSVC
    {"microsoft_abi", TOLVEX_SAMPLE_COMPONENT_MSVC},
#endif
};

// GoogleTest makes a new fixture for each test and form, so no object, host record or heap count
// carries over from one test to the next.
class SampleComponentTest : public ::testing::TestWithParam<Form> {
  protected:
    // A failed load cannot be asserted here, because GoogleTest's fatal assertions do not work in
    // constructors; SetUp checks the outcome instead.
    SampleComponentTest()
        : library_(platform::loadLibrary(GetParam().path)),
          exports_(ContractExports::of(library_)) {}
    // Objects go before the library, since the code that destroys them lives in it. TearDown has
    // normally emptied the list already, so the loop finds nothing left to do.
    ~SampleComponentTest() override {
        for (ComponentObject* object : objects_) exports_.destroyObject(&object);
        platform::freeLibrary(library_);
    }

    // Fatal assertions here keep the test body from running, so no test calls through a null
    // export. TearDown still runs then, with no objects to destroy.
    void SetUp() override {
        ASSERT_NE(library_, nullptr);
        ASSERT_NE(exports_.classNames, nullptr);
        ASSERT_NE(exports_.classObject, nullptr);
        ASSERT_NE(exports_.destroyObject, nullptr);
    }

    // Made and prepared in the host's order; ended by the fixture.
    ComponentCalls make(const char16_t* className) {
        ComponentObject* object = nullptr;
        EXPECT_EQ(exports_.classObject(className, &object), 1);
        ComponentCalls calls(object);
        // Recorded before the checks that follow, so TearDown destroys the object even if one of
        // them fails.
        objects_.push_back(object);
        EXPECT_NE(exports_.platformCapabilities(TOLVEX_PLATFORM_CAPABILITIES),
                  TOLVEX_PLATFORM_CAPABILITIES_SKIP_INITIALIZE);
        EXPECT_TRUE(calls.initialize(host_.base()));
        EXPECT_TRUE(calls.attachMemoryManager(host_.memory()));
        // The Locale property is expected to give back exactly this text, so the two must change
        // together.
        calls.setLocale(u"de_CH.UTF-8");
        return calls;
    }

    // One method call as the adapter makes it: parameters the caller left out take their
    // defaults, and every record is disposed of afterwards. Answers the result and the
    // parameters as they came back.
    struct Outcome {
        // What the component's call returned. The result is described even when this is false:
        // Divide by zero gives false and "empty".
        bool ok;
        std::string result;
        Lines parameters;
    };
    // Takes over the supplied records: they are copied into the parameter array and disposed of
    // there, so a text record may be handed to one call only. Records beyond the method's
    // parameter count would be neither passed nor disposed of, and their text would show up in
    // TearDown's block count.
    Outcome call(const ComponentCalls& calls, const char16_t* method,
                 std::vector<NativeValue> supplied) {
        const int32_t index = calls.lookupMethod(method);
        EXPECT_GE(index, 0);
        const int32_t count = calls.parameterCount(index);
        std::vector<NativeValue> parameters(static_cast<std::size_t>(count), NativeValue{});
        for (int32_t i = 0; i < count; ++i) {
            if (static_cast<std::size_t>(i) < supplied.size()) {
                parameters[i] = supplied[i];
            } else {
                // Add with only {2} arrives here for its second parameter, gets 1, and so answers
                // 3. Texts handed over as defaults are released by the same loop as supplied ones.
                calls.parameterDefault(index, i, parameters[i]);
            }
        }
        NativeValue result{};
        // data() of an empty vector may be null or not; a method without parameters is given a
        // plain null.
        NativeValue* first = count ? parameters.data() : nullptr;
        // A procedure never touches result, which therefore stays zeroed and is described as
        // "empty".
        const bool ok = calls.hasReturnValue(index)
                            ? calls.callFunction(index, result, first, count)
                            : calls.callProcedure(index, first, count);
        Outcome outcome{ok, describe(result), {}};
        host_.dispose(result);
        for (NativeValue& parameter : parameters) {
            // Described after the call and before disposal: this shows what the component left in
            // the parameter, while its text still exists.
            outcome.parameters.push_back(describe(parameter));
            host_.dispose(parameter);
        }
        return outcome;
    }

    // Answers the value as text, or "refused" when the component declines the read, as it does for
    // the write-only Secret. The event test also calls this on the ticker thread.
    std::string read(const ComponentCalls& calls, const char16_t* property) {
        const int32_t index = calls.lookupProperty(property);
        EXPECT_GE(index, 0);
        NativeValue value{};
        if (!calls.readProperty(index, value)) return "refused";
        std::string text = describe(value);
        host_.dispose(value);
        return text;
    }

    // Disposes of the value whether or not the write was accepted. The component must therefore
    // have copied what it keeps, or a later read of Label would find released text.
    bool write(const ComponentCalls& calls, const char16_t* property, NativeValue value) {
        const bool ok = calls.writeProperty(calls.lookupProperty(property), value);
        host_.dispose(value);
        return ok;
    }

    // Counts and intervals are passed as Float64 as well, so the component has to accept a double
    // where it reports an Int32, as Ticks does.
    static NativeValue number(double value) {
        NativeValue record{};
        record.value.float64Value = value;
        record.type = NativeType::Float64;
        return record;
    }

    Lines callsMatching(const std::string& start) {
        Lines lines;
        for (const std::string& line : host_.calls()) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test.
            if (line.rfind(start, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    // The objects must end before the blocks are counted, because they may still hold text from
    // the host's heap. destroyObject is given the address of the loop's copy, so the list has to
    // be cleared or the destructor would destroy the same objects again.
    void TearDown() override {
        for (ComponentObject* object : objects_) exports_.destroyObject(&object);
        objects_.clear();
        EXPECT_EQ(host_.blocksInUse(), 0);
        EXPECT_EQ(host_.heapFaults(), Lines{});
    }

    TestHost host_;
    // Must stay declared before exports_: members are initialised in declaration order, and
    // exports_ is looked up from this handle.
    platform::LibraryHandle library_;
    ContractExports exports_;
    // Owned by the fixture, but ended through the library's destroyObject and not with delete.
    std::vector<ComponentObject*> objects_;
};

TEST_P(SampleComponentTest, OffersThreeClassesWithTheirNamesAndVersions) {
    EXPECT_EQ(std::u16string(exports_.classNames()), u"Calculator|Clock|Desk");
    struct Case {
        const char16_t* className;
        int32_t version;
    };
    for (const Case& c : {Case{u"Calculator", 3}, Case{u"Clock", 2}, Case{u"Desk", 1500}}) {
        ComponentCalls calls = make(c.className);
        EXPECT_EQ(calls.version(), c.version);
        NativeChar* name = nullptr;
        ASSERT_TRUE(calls.extensionName(&name));
        // The name came from the host's heap; takeText also gives the block back, or TearDown
        // would count it.
        EXPECT_EQ(host_.takeText(name), c.className);
    }
    ComponentObject* none = nullptr;
    // Class names are matched by case: the lower-case spelling answers 0 and yields no object.
    EXPECT_EQ(exports_.classObject(u"calculator", &none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_P(SampleComponentTest, PropertiesAreReadableWritableOrBoth) {
    ComponentCalls calculator = make(u"Calculator");
    struct Case {
        const char16_t* name;
        bool readable;
        bool writable;
    };
    for (const Case& c :
         {Case{u"Total", true, true}, Case{u"Label", true, true}, Case{u"Locale", true, false},
          Case{u"Released", true, false}, Case{u"Secret", false, true}}) {
        const int32_t index = calculator.lookupProperty(c.name);
        ASSERT_GE(index, 0);
        EXPECT_EQ(calculator.propertyNameAt(index, 0), c.name);
        EXPECT_EQ(calculator.isPropertyReadable(index), c.readable);
        EXPECT_EQ(calculator.isPropertyWritable(index), c.writable);
    }
    // Property names are matched by case too, and an unknown one gives -1.
    EXPECT_EQ(calculator.lookupProperty(u"total"), -1);

    EXPECT_TRUE(write(calculator, u"Total", number(2.5)));
    EXPECT_EQ(read(calculator, u"Total"), "f64:2.5");
    EXPECT_TRUE(write(calculator, u"Label", host_.wideString(u"caf\u00e9")));
    EXPECT_EQ(read(calculator, u"Label"), "wstr:\"caf\\u00e9\"");
    // Two reasons to refuse a Label: a text of 65 characters, and a value that is not text.
    EXPECT_FALSE(write(calculator, u"Label", host_.wideString(std::u16string(65, u'x'))));
    EXPECT_FALSE(write(calculator, u"Label", number(1)));
    EXPECT_EQ(read(calculator, u"Locale"), "wstr:\"de_CH.UTF-8\"");
    // The description gives only a type code, the same as for Sample's Date below, so the type is
    // checked here and the date itself is not.
    EXPECT_EQ(read(calculator, u"Released"), "code:6");
}

TEST_P(SampleComponentTest, CalculatorMethodsTakeDefaultsAndAnswerEveryKind) {
    ComponentCalls calculator = make(u"Calculator");
    struct Case {
        const char16_t* method;
        std::vector<double> numbers;
        bool ok;
        std::string result;
    };
    // All cases run on one object, in this order. Accumulate keeps a running sum, 4 and then 4 +
    // 0.5 = 4.5, so its two cases cannot be swapped.
    const Case cases[] = {
        {u"Add", {2, 3}, true, "f64:5"},      {u"Add", {2}, true, "f64:3"},  // b defaults to 1
        {u"Divide", {7, 2}, true, "f64:3.5"}, {u"Divide", {7, 0}, false, "empty"},
        {u"Accumulate", {4}, true, "f64:4"},  {u"Accumulate", {0.5}, true, "f64:4.5"},
    };
    for (const Case& c : cases) {
        std::vector<NativeValue> supplied;
        for (double n : c.numbers) supplied.push_back(number(n));
        const Outcome outcome = call(calculator, c.method, supplied);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.result, c.result);
    }
    // The whole list is compared: the division by zero reports one error, and the other cases
    // report none.
    EXPECT_EQ(callsMatching("AddError"),
              (Lines{"AddError(2, \"Calculator\", \"Division by zero\", 0)"}));

    struct Kind {
        const char16_t* name;
        std::string record;
    };
    // Kinds described as "code:N" are checked by type alone, the others by value too. String holds
    // UTF-8 bytes, so its é appears as two raw bytes, whereas WideString is shown with escapes.
    for (const Kind& k :
         {Kind{u"Empty", "empty"}, Kind{u"Null", "null"}, Kind{u"Boolean", "bool:true"},
          Kind{u"Int8", "code:13"}, Kind{u"UInt8", "code:14"}, Kind{u"Int16", "code:2"},
          Kind{u"UInt16", "code:15"}, Kind{u"Int32", "i32:-2000000000"}, Kind{u"UInt32", "code:16"},
          Kind{u"Int", "code:19"}, Kind{u"UInt", "code:20"}, Kind{u"Float32", "code:4"},
          Kind{u"Float64", "f64:3.25"}, Kind{u"Date", "code:6"}, Kind{u"Time", "code:7"},
          Kind{u"String", "str:\"bytes: caf\xc3\xa9\""},
          Kind{u"WideString", "wstr:\"wide: \\u00e9t\\u00e9 \\u263a\""}}) {
        const Outcome outcome = call(calculator, u"Sample", {host_.wideString(k.name)});
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.result, k.record);
    }
    NativeValue flag{};
    flag.value.boolValue = 1;
    flag.type = NativeType::Boolean;
    NativeValue null{};
    null.type = NativeType::Null;
    struct Received {
        NativeValue value;
        std::string name;
    };
    // The opposite direction: the component names the type of the record it received. A zeroed
    // record counts as Empty, while Null needs its type set.
    for (const Received& r :
         {Received{NativeValue{}, "wstr:\"Empty\""}, Received{null, "wstr:\"Null\""},
          Received{host_.int32(4), "wstr:\"Int32\""}, Received{number(4), "wstr:\"Float64\""},
          Received{flag, "wstr:\"Boolean\""}}) {
        EXPECT_EQ(call(calculator, u"KindOf", {r.value}).result, r.name);
    }
    EXPECT_EQ(call(calculator, u"KindOf", {host_.wideString(u"x")}).result, "wstr:\"WideString\"");
    // A kind the component does not know makes the call fail.
    EXPECT_FALSE(call(calculator, u"Sample", {host_.wideString(u"Decimal")}).ok);
}

TEST_P(SampleComponentTest, OutputParametersComeBackChanged) {
    ComponentCalls calculator = make(u"Calculator");
    // 7.25 is split into 7 and 0.25, written over the last two parameters. The text "old" has to
    // be released when it is overwritten, because call disposes only of what it finds afterwards
    // and TearDown counts the blocks.
    const Outcome split =
        call(calculator, u"Split", {number(7.25), host_.wideString(u"old"), NativeValue{}});
    EXPECT_TRUE(split.ok);
    EXPECT_EQ(split.parameters, (Lines{"f64:7.25", "i32:7", "f64:0.25"}));

    // The two records trade types as well as values. The text must end up in exactly one of them,
    // since each is disposed of once.
    const Outcome swap = call(calculator, u"Swap", {host_.wideString(u"left"), number(1)});
    EXPECT_EQ(swap.parameters, (Lines{"f64:1", "wstr:\"left\""}));

    // Secret can never be read back, so Verify is the way to see that the write took effect.
    EXPECT_TRUE(write(calculator, u"Secret", host_.wideString(u"sesame")));
    EXPECT_EQ(read(calculator, u"Secret"), "refused");
    EXPECT_EQ(call(calculator, u"Verify", {host_.wideString(u"sesame")}).result, "bool:true");
    EXPECT_EQ(call(calculator, u"Verify", {host_.wideString(u"open")}).result, "bool:false");
}

TEST_P(SampleComponentTest, DeskReachesEveryHostService) {
    ComponentCalls desk = make(u"Desk");
    // The host's answers are set before any call; Load, Ask and HostInfo are expected to hand
    // these very values on.
    host_.answerRead({NativeType::WideString, 0, u"stored"});
    host_.answerQueryBox({NativeType::Int32, 1, u""});
    host_.setHostTexts(u"5.212", u"QtWebKit");
    host_.clearCalls();

    struct Case {
        const char16_t* method;
        std::vector<NativeValue> supplied;
        std::string result;
        Lines hostCalls;
    };
    // The texts are allocated while this array is built and released by the call that uses them,
    // so each case can run only once.
    const Case cases[] = {
        {u"Ask",
         {host_.wideString(u"Sure?")},
         "i32:1",
         {"QueryHostInterface(0)", "ShowQueryBox(\"Sure?\")"}},
        {u"Tell",
         {},
         "empty",
         {"QueryHostInterface(0)", "ShowMessageBox(\"Hello from the desk\")"}},
        {u"Status", {host_.wideString(u"busy")}, "empty", {"SetStatusLine(\"busy\")"}},
        {u"ResetStatus", {}, "empty", {"ResetStatusLine()"}},
        {u"Save", {host_.wideString(u"k"), number(5)}, "empty", {"Write(\"k\", f64:5)"}},
        {u"Load", {host_.wideString(u"k")}, "wstr:\"stored\"", {"Read(\"k\")"}},
        {u"Report", {host_.wideString(u"jam")}, "empty", {"AddError(100, \"Desk\", \"jam\", 0)"}},
        {u"Profile", {host_.wideString(u"p")}, "empty", {"RegisterProfileAs(\"p\")"}},
        {u"HostInfo", {}, "wstr:\"QtWebKit|5.212|2\"", {"QueryHostInterface(1)", "GetHostInfo()"}},
        {u"Visit", {}, "i32:1", {}},
    };
    for (const Case& c : cases) {
        // Leaves only this case's calls in the record, so the comparison below also catches an
        // extra call or a wrong order.
        host_.clearCalls();
        const Outcome outcome = call(desk, c.method, c.supplied);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(host_.calls(), c.hostCalls);
    }
    // Visit made no host call; its effect shows in this counter. The next two properties agree
    // with the parts of the text HostInfo answered.
    EXPECT_EQ(read(desk, u"Visits"), "i32:1");
    EXPECT_EQ(read(desk, u"UserAgent"), "wstr:\"QtWebKit\"");
    EXPECT_EQ(read(desk, u"HostKind"), "i32:2");
}

TEST_P(SampleComponentTest, ClockRaisesEventsFromItsOwnThreadUntilStopped) {
    ComponentCalls clock = make(u"Clock");
    EXPECT_TRUE(write(clock, u"Interval", number(5)));
    EXPECT_FALSE(write(clock, u"Interval", number(0)));
    host_.clearCalls();

    EXPECT_TRUE(call(clock, u"Start", {number(3)}).ok);
    // The clock stops with its last tick, before it raises the tick's event: the test waits for
    // that event too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((read(clock, u"Running") == "bool:true" || callsMatching("ExternalEvent").size() < 3) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read(clock, u"Ticks"), "i32:3");
    // Each event carries its tick number as text, in order, and must be raised from a thread other
    // than the test's.
    EXPECT_EQ(callsMatching("ExternalEvent"),
              (Lines{"ExternalEvent(\"Clock\", \"tick\", \"1\") [other thread]",
                     "ExternalEvent(\"Clock\", \"tick\", \"2\") [other thread]",
                     "ExternalEvent(\"Clock\", \"tick\", \"3\") [other thread]"}));

    // Without a count it runs until the component ends; Shutdown stops it for good.
    EXPECT_TRUE(write(clock, u"Interval", number(60000)));
    EXPECT_TRUE(call(clock, u"Start", {number(0)}).ok);
    EXPECT_EQ(read(clock, u"Running"), "bool:true");
    clock.shutdown();
    // Properties can still be read after shutdown; the object itself lives until TearDown.
    EXPECT_EQ(read(clock, u"Running"), "bool:false");

    host_.clearCalls();
    // A second clock, because the first has been shut down for good.
    ComponentCalls other = make(u"Clock");
    const Outcome burst = call(other, u"Burst", {number(4)});
    EXPECT_EQ(burst.result, "i32:4");
    // Checked without waiting: Burst has raised all its events by the time it returns.
    EXPECT_EQ(callsMatching("ExternalEvent").size(), 4u);
    EXPECT_TRUE(write(other, u"EventBufferDepth", number(7)));
    EXPECT_EQ(host_.eventBufferDepth(), 7);
}

// A page reads the clock in the handler of its event, which may run as soon as the event is
// raised: the state an event announces is stored before it is raised. Read here at that very
// moment, the widest a delay between storing and raising could make the window.
TEST_P(SampleComponentTest, ClockStoresTheStateEachEventAnnouncesBeforeRaisingIt) {
    ComponentCalls clock = make(u"Clock");
    EXPECT_TRUE(write(clock, u"Interval", number(1)));
    Lines seen;  // written on the ticker thread, read once it was joined
    // Runs inside the raising of the event, on the ticker thread. If the clock raised first and
    // stored afterwards, the second event could still read "Ticks i32:1".
    host_.onExternalEvent([&] {
        seen.push_back("Ticks " + read(clock, u"Ticks") + ", Running " + read(clock, u"Running"));
    });
    EXPECT_TRUE(call(clock, u"Start", {number(4)}).ok);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Running turns false before the last event is raised, so seen may still lack its fourth line
    // when this loop ends.
    while (read(clock, u"Running") == "bool:true" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Needed although the clock has already stopped by itself: only after the join is the fourth
    // line certain to be there and seen free to be read on this thread.
    EXPECT_TRUE(call(clock, u"Stop", {}).ok) << "joins the ticker thread";
    EXPECT_EQ(seen, (Lines{"Ticks i32:1, Running bool:true", "Ticks i32:2, Running bool:true",
                           "Ticks i32:3, Running bool:true", "Ticks i32:4, Running bool:false"}));
}

INSTANTIATE_TEST_SUITE_P(Forms, SampleComponentTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& form) {
                             // GoogleTest appends this to each test's name, so the names in kForms
                             // must be unique and use only letters, digits and underscores.
                             return std::string(form.param.name);
                         });

}  // namespace
}  // namespace tolvex::component_tests
