// The configurable component driven through the contract by a host of the test's own: what it
// is told to be is what the contract sees, and its record shows every call the host made, in
// order, with the arguments the host passed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract_driver.h"
#include "control/component_control.h"
#include "test_component_paths.h"
#include "test_host.h"

namespace tolvex::component_tests {
namespace {

using test_components::ConfigurableComponent;
using Lines = std::vector<std::string>;

// Each test gets a fresh host and a fresh load of the full component. A test feeds a text
// description to `configure`, obtains objects through the exported functions, drives them with
// `ComponentCalls`, then compares return values, the component's log and the host's heap counters
// with what the description asked for. `createReady` must follow `configure`, because the class
// has to be described before it can be created. Objects are mostly left undestroyed, since the
// next `configure` drops them.
class ConfigurableComponentTest : public ::testing::Test {
  protected:
    void configure(const char* description) { component_.configure(description); }

    // Null stands for a refused creation, so callers that expect an object must check for it. The
    // caller gets a raw pointer and nothing here destroys the object.
    ComponentObject* create(const char16_t* className) {
        ComponentObject* object = nullptr;
        if (exports_.classObject(className, &object) == 0) return nullptr;
        return object;
    }

    // GetClassObject, then Initialize and AttachMemoryManager with the test host.
    ComponentCalls createReady(const char16_t* className) {
        // The result of `create` is wrapped without a null check, so the class must be served by
        // the current description. The checks below are `EXPECT` because the fatal `ASSERT` macros
        // need a function returning void.
        ComponentCalls calls(create(className));
        EXPECT_TRUE(calls.initialize(host_.base()));
        EXPECT_TRUE(calls.attachMemoryManager(host_.memory()));
        return calls;
    }

    // The record without the lines of creating the component.
    Lines operationLog() {
        // Filtering works on a copy, so the component's own log stays complete. With the three
        // creation lines gone, index 0 is the first call a test made after `createReady`.
        // `GetClassNames` and `DestroyObject` lines are kept.
        Lines lines = component_.log();
        std::erase_if(lines, [](const std::string& line) {
            return line.starts_with("GetClassObject") || line.find(".Initialize(") != npos ||
                   line.find(".AttachMemoryManager(") != npos;
        });
        return lines;
    }

    // Call this once every value handed to the test has been disposed of, otherwise the test's own
    // blocks count as in use. It may run while component objects are still alive, so it also shows
    // that they hold no host memory between calls.
    void expectHeapBalanced() {
        EXPECT_EQ(host_.blocksInUse(), 0);
        EXPECT_EQ(host_.heapFaults(), Lines{});
    }

    static constexpr std::size_t npos = std::string::npos;

    TestHost host_;
    // The order of these members matters. `exports_` is built from the library of `component_`, so
    // it has to come after it. Destruction runs in reverse, so the host outlives the component
    // that was given pointers to it.
    ConfigurableComponent component_{test_components::kFullComponent};
    ContractExports exports_ = ContractExports::of(component_.library());
};

TEST_F(ConfigurableComponentTest, RecordsALifeOfCallsInOrderWithTheirArguments) {
    configure(R"(
        class Reader
          extension "Rdr"
          version 1200
    )");
    ASSERT_NE(exports_.classNames, nullptr);
    EXPECT_EQ(std::u16string(exports_.classNames()), u"Reader");

    // The slot starts as null because the log marks a slot that is not null on entry, which would
    // change the expected creation line below.
    ComponentObject* object = nullptr;
    ASSERT_EQ(exports_.classObject(u"Reader", &object), 1);
    ComponentCalls calls(object);
    EXPECT_EQ(exports_.platformCapabilities(TOLVEX_PLATFORM_CAPABILITIES), 0);
    EXPECT_TRUE(calls.initialize(host_.base()));
    EXPECT_TRUE(calls.attachMemoryManager(host_.memory()));
    calls.setLocale(u"de_DE");
    EXPECT_EQ(calls.version(), 1200);
    NativeChar* extension = nullptr;
    ASSERT_TRUE(calls.extensionName(&extension));
    // The extension name must be a block from the host's memory manager, since the host is the one
    // to free it. `takeText` gives the block back as well as reading it: nothing else releases it
    // before the heap check at the end.
    EXPECT_TRUE(host_.isLiveBlock(extension));
    EXPECT_EQ(host_.takeText(extension), u"Rdr");
    calls.shutdown();
    // `Shutdown` does not end the object's life. The count stays at 1 until `DestroyObject`, and
    // drops to 0 after it.
    EXPECT_EQ(component_.liveObjects(), 1);
    exports_.destroyObject(&object);

    // The whole log is compared, so an extra, missing or reordered call fails the test. Pointers
    // are rendered with `pointerText` because their values differ from run to run. Questions such
    // as `liveObjects` go to the test component directly and leave no line.
    EXPECT_EQ(component_.log(),
              (Lines{
                  "GetClassNames()",
                  "GetClassObject(\"Reader\") -> Reader#1",
                  "SetPlatformCapabilities(1) -> 0",
                  "Reader#1.Initialize(" + pointerText(host_.base()) + ")",
                  "Reader#1.AttachMemoryManager(" + pointerText(host_.memory()) + ")",
                  "Reader#1.SetLocaleName(\"de_DE\")",
                  "Reader#1.GetComponentVersion()",
                  "Reader#1.GetExtensionName()",
                  "Reader#1.Shutdown()",
                  "DestroyObject(Reader#1)",
              }));
    EXPECT_EQ(component_.liveObjects(), 0);
    expectHeapBalanced();
}

TEST_F(ConfigurableComponentTest, AnswersTheClassListItIsGiven) {
    struct Case {
        const char* description;
        std::optional<std::u16string> answer;
    };
    // Without a `classes` statement the answer is the class names joined by `|`, so Reader and
    // Printer give `Reader|Printer`. A `classes` statement replaces that answer word for word,
    // even where it disagrees with the classes described, as `A||B` does with the single class A.
    // An empty description gives an empty text, while `classes null` gives a null pointer.
    const Case cases[] = {
        {"class Reader\nclass Printer", u"Reader|Printer"},
        {"classes \"A||B\"\nclass A", u"A||B"},
        {"classes \"Reader|\"", u"Reader|"},
        {"classes \"\"", u""},
        {"", u""},
        {"classes null\nclass Reader", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        configure(c.description);
        const NativeChar* answer = exports_.classNames();
        if (c.answer) {
            // The pointer has to be checked first, because building a `std::u16string` from null
            // is undefined behaviour.
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(std::u16string(answer), *c.answer);
        } else {
            EXPECT_EQ(answer, nullptr);
        }
    }
}

TEST_F(ConfigurableComponentTest, LifecycleAnswersAreChosenPerClass) {
    // The defaults are the answers of a class described without special statements. A case names
    // just the field its statement changes, and the defaulted comparison covers all five, so a
    // statement that also disturbed another answer would fail.
    struct Answers {
        bool created = true;
        int32_t capabilities = 0;
        bool initialized = true;
        bool attached = true;
        bool extension = true;
        bool operator==(const Answers&) const = default;
    };
    struct Case {
        const char* statement;
        Answers expected;
    };
    const Case cases[] = {
        {"", {}},
        {"create fail", {.created = false}},
        {"capabilities -1", {.capabilities = -1}},
        {"initialize fail", {.initialized = false}},
        {"attach fail", {.attached = false}},
        {"extension none", {.extension = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        // The statement is placed under Odd, the last class, so it belongs to that class and not
        // to Plain. An empty statement leaves Odd as ordinary as Plain.
        configure((std::string("class Plain\nclass Odd\n  ") + c.statement).c_str());
        // A plain class made first must not take on the odd one's behaviour.
        ComponentObject* plain = create(u"Plain");
        ASSERT_NE(plain, nullptr);
        // The capabilities answer follows the class created last. Asked here it is Plain's 0;
        // asked again after Odd is created it becomes Odd's, for example -1.
        EXPECT_EQ(exports_.platformCapabilities(1), 0);

        Answers answers;
        ComponentObject* odd = nullptr;
        answers.created = exports_.classObject(u"Odd", &odd) != 0;
        if (!answers.created) {
            EXPECT_EQ(odd, nullptr);
            EXPECT_EQ(answers, c.expected);
            // Leaving early skips destroying the plain object. The `configure` of the next round
            // discards it, so it does not carry over into the next case.
            continue;
        }
        ComponentCalls calls(odd);
        answers.capabilities = exports_.platformCapabilities(1);
        // The calls go on even when one of them answers false, so each answer is seen on its own.
        // In the `attach fail` case, for example, an extension name is still expected.
        answers.initialized = calls.initialize(host_.base());
        answers.attached = calls.attachMemoryManager(host_.memory());
        NativeChar* extension = nullptr;
        answers.extension = calls.extensionName(&extension);
        // The returned flag and the pointer must tell the same story: true with a text, false with
        // the slot left null.
        EXPECT_EQ(answers.extension, extension != nullptr);
        if (extension) {
            // No extension is described in these cases, so the class name itself serves as the
            // default.
            EXPECT_EQ(host_.takeText(extension), u"Odd");
        }
        EXPECT_EQ(answers, c.expected);
        exports_.destroyObject(&odd);
        exports_.destroyObject(&plain);
    }
    expectHeapBalanced();
}

TEST_F(ConfigurableComponentTest, TheLibraryCapabilitiesAnswerServesClassesWithoutTheirOwn) {
    configure(R"(
        capabilities -1
        class Quiet
        class Chatty
          capabilities 3
    )");
    // The order of creating and asking is the point here. After Quiet, which has no capabilities
    // of its own, the library-wide -1 applies; after Chatty its own 3 takes over. Creating both
    // first would leave nothing to tell the two answers apart.
    ComponentObject* quiet = create(u"Quiet");
    EXPECT_EQ(exports_.platformCapabilities(1), -1);
    ComponentObject* chatty = create(u"Chatty");
    EXPECT_EQ(exports_.platformCapabilities(1), 3);
    ASSERT_NE(quiet, nullptr);
    ASSERT_NE(chatty, nullptr);
}

TEST_F(ConfigurableComponentTest, UnknownClassesGetNoObjectUnlessAWildcardServesThem) {
    configure("class Reader");
    ComponentObject* object = nullptr;
    EXPECT_EQ(exports_.classObject(u"Printer", &object), 0);
    EXPECT_EQ(object, nullptr);
    // Class names are matched with regard to case, so `reader` does not find Reader.
    EXPECT_EQ(exports_.classObject(u"reader", &object), 0);

    configure("class Reader\nclass *\n  extension \"Any\"");
    // A name that matches no described class falls to the `*` entry, and the record shows both the
    // name asked for and the entry that served it.
    ComponentObject* any = create(u"Z:\\plugins\\TolvexWin32_39.dll");
    ASSERT_NE(any, nullptr);
    // An exact match wins over the wildcard. The object numbers run on across classes, so this one
    // is Reader#2 although it is the first Reader.
    ComponentObject* reader = create(u"Reader");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(component_.log(),
              (Lines{
                  "GetClassObject(\"Z:\\\\plugins\\\\TolvexWin32_39.dll\") -> *#1",
                  "GetClassObject(\"Reader\") -> Reader#2",
              }));
}

TEST_F(ConfigurableComponentTest, PropertiesAnswerAsDescribed) {
    configure(R"(
        class Reader
          property Title rw wstr:"hello"
          property Count r i32:3
          property Secret - i32:9
          property Sink w i32:0
          property Broken rw i32:1 fail-read fail-write
    )");
    ComponentCalls reader = createReady(u"Reader");
    EXPECT_EQ(reader.propertyCount(), 5);
    // Properties are numbered from 0 in the order they are described, so Count, the second, is 1.
    // Names are compared with regard to case, and -1 means not found.
    EXPECT_EQ(reader.lookupProperty(u"Count"), 1);
    EXPECT_EQ(reader.lookupProperty(u"count"), -1);
    EXPECT_EQ(reader.lookupProperty(u"Missing"), -1);
    EXPECT_EQ(reader.propertyNameAt(2, 5), u"Secret");
    // An index past the last of the five properties yields an empty text instead of a failure.
    EXPECT_EQ(reader.propertyNameAt(9, 0), u"");

    struct Access {
        int32_t index;
        bool readable;
        bool writable;
    };
    // The flags come from the access letters alone: `rw` gives both, `-` gives neither. Broken at
    // index 4 therefore still reports readable and writable, although its reads and writes fail.
    for (const Access& a : {Access{0, true, true}, Access{1, true, false}, Access{2, false, false},
                            Access{3, false, true}, Access{4, true, true}}) {
        SCOPED_TRACE(a.index);
        EXPECT_EQ(reader.isPropertyReadable(a.index), a.readable);
        EXPECT_EQ(reader.isPropertyWritable(a.index), a.writable);
    }

    NativeValue title{};
    ASSERT_TRUE(reader.readProperty(0, title));
    ASSERT_EQ(title.type, NativeType::WideString);
    EXPECT_EQ(describe(title), "wstr:\"hello\"");
    // The text has five units, so index 5 is the terminating zero, which has to be present beyond
    // the stated length.
    EXPECT_EQ(title.value.wideStringValue.data[5], 0);
    EXPECT_TRUE(host_.isLiveBlock(title.value.wideStringValue.data));
    host_.dispose(title);

    NativeValue broken{};
    EXPECT_FALSE(reader.readProperty(4, broken));
    // A failed read must leave the host's record empty, so there is nothing to dispose of here.
    EXPECT_EQ(broken.type, NativeType::Empty);
    NativeValue brokenValue = host_.int32(2);
    EXPECT_FALSE(reader.writeProperty(4, brokenValue));
    expectHeapBalanced();

    const Lines log = operationLog();
    EXPECT_EQ(Lines(log.begin() + 4, log.begin() + 5), Lines{"Reader#1.PropertyNameAt(2, 5)"});
    // The log shows a record as it was on entry. The successful read of Title therefore also
    // appears as `empty`, not as the text it returned.
    EXPECT_EQ(Lines(log.end() - 3, log.end()), (Lines{
                                                   "Reader#1.ReadProperty(0, empty)",
                                                   "Reader#1.ReadProperty(4, empty)",
                                                   "Reader#1.WriteProperty(4, i32:2)",
                                               }));
}

TEST_F(ConfigurableComponentTest, AWrittenValueIsKeptAsACopyAndReadBack) {
    configure("class Reader\n  property Title rw wstr:\"hello\"");
    ComponentCalls reader = createReady(u"Reader");

    NativeValue written = host_.wideString(u"new title");
    ASSERT_TRUE(reader.writeProperty(0, written));
    // The host disposes of its record as soon as the call returns.
    host_.dispose(written);

    // The read comes after the written record is disposed of, so it can return the new title only
    // if the component made its own copy. The heap check then shows that this copy does not sit in
    // the host's heap, as the property still holds it.
    NativeValue read{};
    ASSERT_TRUE(reader.readProperty(0, read));
    EXPECT_EQ(describe(read), "wstr:\"new title\"");
    host_.dispose(read);
    expectHeapBalanced();
    EXPECT_EQ(operationLog(), (Lines{
                                  "Reader#1.WriteProperty(0, wstr:\"new title\")",
                                  "Reader#1.ReadProperty(0, empty)",
                              }));
}

TEST_F(ConfigurableComponentTest, ValuesOfEveryKindCrossAsDescribed) {
    // `literal` is the value in the description language, `type` the tag it must arrive with, and
    // `check` looks at the payload. `check` is null where there is no payload to compare.
    struct Case {
        const char* literal;
        NativeType type;
        std::function<void(const NativeValue&)> check;
    };
    const Case cases[] = {
        {"empty", NativeType::Empty, nullptr},
        {"null", NativeType::Null, nullptr},
        {"i8:-5", NativeType::Int8, [](const NativeValue& v) { EXPECT_EQ(v.value.int8Value, -5); }},
        {"u8:250", NativeType::UInt8,
         [](const NativeValue& v) { EXPECT_EQ(v.value.uint8Value, 250); }},
        {"i16:-300", NativeType::Int16,
         [](const NativeValue& v) { EXPECT_EQ(v.value.int16Value, -300); }},
        {"u16:65535", NativeType::UInt16,
         [](const NativeValue& v) { EXPECT_EQ(v.value.uint16Value, 65535); }},
        {"i32:-7", NativeType::Int32,
         [](const NativeValue& v) { EXPECT_EQ(v.value.int32Value, -7); }},
        {"u32:4294967295", NativeType::UInt32,
         [](const NativeValue& v) { EXPECT_EQ(v.value.uint32Value, 4294967295u); }},
        {"int:12", NativeType::Int,
         [](const NativeValue& v) { EXPECT_EQ(v.value.int32Value, 12); }},
        {"uint:13", NativeType::UInt,
         [](const NativeValue& v) { EXPECT_EQ(v.value.uint32Value, 13u); }},
        {"f32:1.5", NativeType::Float32,
         [](const NativeValue& v) { EXPECT_EQ(v.value.float32Value, 1.5f); }},
        {"f64:-2.25", NativeType::Float64,
         [](const NativeValue& v) { EXPECT_EQ(v.value.float64Value, -2.25); }},
        {"date:36526.5", NativeType::Date,
         [](const NativeValue& v) { EXPECT_EQ(v.value.dateValue, 36526.5); }},
        {"bool:true", NativeType::Boolean,
         [](const NativeValue& v) { EXPECT_EQ(v.value.boolValue, 1); }},
        {"time:1,2,3,4,5,100,6,7,0", NativeType::Time,
         [](const NativeValue& v) {
             // The nine numbers in the literal fill the fields in order and are all different, so
             // two swapped fields would show up. The fourth number is the day of the month, the
             // sixth the year and the eighth the day of the year.
             EXPECT_EQ(v.value.timeValue.seconds, 1);
             EXPECT_EQ(v.value.timeValue.dayOfMonth, 4);
             EXPECT_EQ(v.value.timeValue.year, 100);
             EXPECT_EQ(v.value.timeValue.dayOfYear, 7);
         }},
        {R"(str:"a b\x01")", NativeType::String,
         [](const NativeValue& v) {
             // The string is built from pointer and length, so the stated length is tested too:
             // four bytes, the last being the control character 1.
             EXPECT_EQ(std::string(v.value.stringValue.data, v.value.stringValue.length),
                       "a b\x01");
         }},
        {R"(wstr:"\u00e9\ud83d\ude00")", NativeType::WideString,
         [](const NativeValue& v) {
             // The length counts UTF-16 units, not characters: one for the accented letter and two
             // for the surrogate pair, three in all.
             EXPECT_EQ(std::u16string(v.value.wideStringValue.data, v.value.wideStringValue.length),
                       u"\u00e9\U0001F600");
         }},
        {"blob", NativeType::Blob, [](const NativeValue& v) { EXPECT_NE(v.value.blob, nullptr); }},
        {"code:9", static_cast<NativeType>(9), nullptr},
        {"ref:wstr:\"inner\"", NativeType::ValueRef,
         [](const NativeValue& v) {
             // A fatal failure in a lambda returns from the lambda only, so the loop below still
             // goes on to dispose of the value.
             ASSERT_NE(v.value.valueRef, nullptr);
             EXPECT_EQ(describe(*v.value.valueRef), "wstr:\"inner\"");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        // Each literal gets its own description, which also drops the object made for the previous
        // one.
        configure((std::string("class Reader\n  property Value r ") + c.literal).c_str());
        ComponentCalls reader = createReady(u"Reader");
        NativeValue value{};
        ASSERT_TRUE(reader.readProperty(0, value));
        EXPECT_EQ(value.type, c.type);
        if (c.check) c.check(value);
        host_.dispose(value);
        // Checking the heap in every round ties a leaked block to the literal named in the trace,
        // instead of to the whole table.
        expectHeapBalanced();
    }
}

TEST_F(ConfigurableComponentTest, TheRecordShowsRecordsThatDoNotArriveClean) {
    configure("class Reader\n  property Title rw wstr:\"x\"");
    ComponentCalls reader = createReady(u"Reader");

    NativeValue dirty{};
    // The type still says empty, but one stray bit at the far end of the reserved area is enough
    // for the record to be marked `dirty`. The read is served all the same.
    dirty.reserved[sizeof dirty.reserved - 1] = 1;
    EXPECT_TRUE(reader.readProperty(0, dirty));
    host_.dispose(dirty);

    // A count that leaves the terminating zero unit out of reach of the buffer's end.
    NativeValue unterminated = host_.wideString(u"abc");
    // With the length cut from 3 to 2, the unit just after the text is `c` and not zero. The
    // record therefore shows `ab` and marks it `unterminated`.
    unterminated.value.wideStringValue.length = 2;
    EXPECT_TRUE(reader.writeProperty(0, unterminated));
    host_.dispose(unterminated);

    EXPECT_EQ(operationLog(), (Lines{
                                  "Reader#1.ReadProperty(0, empty(dirty))",
                                  "Reader#1.WriteProperty(0, wstr:\"ab\"(unterminated))",
                              }));
}

TEST_F(ConfigurableComponentTest, MethodsAnswerAsDescribed) {
    // `echo 0` makes Sum return its parameter 0, so despite its name nothing is added up. The
    // `default 1` line gives a default to the second parameter only.
    configure(R"(
        class Calc
          method Sum 2 returns echo 0
            default 1 i32:10
          method Clear 0
          method Broken 0 returns i32:5 fail
    )");
    ComponentCalls calc = createReady(u"Calc");
    EXPECT_EQ(calc.methodCount(), 3);
    EXPECT_EQ(calc.lookupMethod(u"Clear"), 1);
    EXPECT_EQ(calc.lookupMethod(u"clear"), -1);
    EXPECT_EQ(calc.methodNameAt(2, 1), u"Broken");
    EXPECT_EQ(calc.parameterCount(0), 2);
    EXPECT_EQ(calc.parameterCount(1), 0);
    EXPECT_TRUE(calc.hasReturnValue(0));
    EXPECT_FALSE(calc.hasReturnValue(1));

    NativeValue noDefault{};
    // Parameter 0 has no default: the call answers false and leaves the record empty.
    EXPECT_FALSE(calc.parameterDefault(0, 0, noDefault));
    EXPECT_EQ(noDefault.type, NativeType::Empty);
    NativeValue parameters[2] = {host_.int32(1), {}};
    // The default is written straight into the slot that is then passed to the call, the way a
    // host fills in an omitted argument. This has to happen before `callFunction`, whose logged
    // arguments are `[i32:1, i32:10]`.
    EXPECT_TRUE(calc.parameterDefault(0, 1, parameters[1]));
    EXPECT_EQ(describe(parameters[1]), "i32:10");

    NativeValue result{};
    EXPECT_TRUE(calc.callFunction(0, result, parameters, 2));
    EXPECT_EQ(describe(result), "i32:1");
    EXPECT_TRUE(calc.callProcedure(1, nullptr, 0));
    NativeValue failed{};
    // A method described with `fail` still delivers its described result. The false answer and the
    // value 5 arrive together, so the return flag alone tells of the failure.
    EXPECT_FALSE(calc.callFunction(2, failed, nullptr, 0));
    EXPECT_EQ(describe(failed), "i32:5");

    const Lines log = operationLog();
    EXPECT_EQ(Lines(log.end() - 5, log.end()),
              (Lines{
                  "Calc#1.GetParameterDefault(0, 0, empty)",
                  "Calc#1.GetParameterDefault(0, 1, empty)",
                  "Calc#1.CallFunction(0, empty, [i32:1, i32:10], 2)",
                  "Calc#1.CallProcedure(1, null, 0)",
                  "Calc#1.CallFunction(2, empty, null, 0)",
              }));
}

TEST_F(ConfigurableComponentTest, OutputParametersChangeWithTheOldBufferGivenBack) {
    // `out N` replaces parameter N after the call, either with a described value or, for `double`,
    // with one computed from what was passed in: 21 becomes 42 and `ab` becomes `abab`.
    configure(R"(
        class Calc
          method Twice 1
            out 0 double
          method Rename 2
            out 1 wstr:"renamed"
    )");
    ComponentCalls calc = createReady(u"Calc");

    NativeValue number = host_.int32(21);
    EXPECT_TRUE(calc.callProcedure(0, &number, 1));
    EXPECT_EQ(describe(number), "i32:42");

    NativeValue text = host_.wideString(u"ab");
    // The address is saved before the call because the component replaces the pointer in the
    // record. Afterwards it serves to show that the old block was freed through the host while the
    // new one is live.
    const NativeChar* before = text.value.wideStringValue.data;
    EXPECT_TRUE(calc.callProcedure(0, &text, 1));
    EXPECT_EQ(describe(text), "wstr:\"abab\"");
    EXPECT_TRUE(host_.wasFreed(before));
    EXPECT_TRUE(host_.isLiveBlock(text.value.wideStringValue.data));
    host_.dispose(text);

    NativeValue parameters[2] = {host_.wideString(u"keep"), host_.wideString(u"old")};
    const NativeChar* old = parameters[1].value.wideStringValue.data;
    const NativeChar* kept = parameters[0].value.wideStringValue.data;
    EXPECT_TRUE(calc.callProcedure(1, parameters, 2));
    EXPECT_EQ(describe(parameters[0]), "wstr:\"keep\"");
    // Comparing addresses, not just text, shows that a parameter without an `out` line is left
    // alone and not swapped for an equal copy.
    EXPECT_EQ(parameters[0].value.wideStringValue.data, kept);
    EXPECT_EQ(describe(parameters[1]), "wstr:\"renamed\"");
    EXPECT_TRUE(host_.wasFreed(old));
    for (NativeValue& parameter : parameters) host_.dispose(parameter);

    expectHeapBalanced();
    // The five blocks are `ab`, `abab`, `keep`, `old` and `renamed`. A temporary block on the way,
    // or a needless copy of `keep`, would raise the count even if it were freed again.
    EXPECT_EQ(host_.blocksAllocated(), 5);
}

TEST_F(ConfigurableComponentTest, AMethodCallsEveryHostServiceThroughItsEntry) {
    configure(R"(
        class Calc
          method Notify 0
            do AddError 65535 "src" null 3
            do Read "key"
            do Write "key" wstr:"v"
            do RegisterProfileAs "profile"
            do SetEventBufferDepth 5
            do GetEventBufferDepth
            do ExternalEvent "src" "msg" "data"
            do CleanEventBuffer
            do SetStatusLine "busy"
            do ResetStatusLine
            do QueryHostInterface 2
            do ShowQueryBox "Sure?"
            do ShowMessageBox "Done"
            do GetHostInfo
    )");
    // The host's answers have to be set before the call, because the method runs all its `do`
    // lines while `callProcedure` is in progress.
    host_.answerRead({NativeType::WideString, 0, u"abc"});
    host_.answerQueryBox({NativeType::Int32, 1, u""});
    host_.setHostTexts(u"2.5", u"Agent/1");
    ComponentCalls calc = createReady(u"Calc");
    ASSERT_TRUE(calc.callProcedure(0, nullptr, 0));

    // This is the host's side of the story. The message box and platform services are not in the
    // main table, so each use is preceded by a `QueryHostInterface`: 0 for the two boxes, 1 for
    // the host information. The interface is asked for anew each time, which is why 0 appears
    // twice.
    EXPECT_EQ(host_.calls(), (Lines{
                                 "AddError(65535, \"src\", null, 3)",
                                 "Read(\"key\")",
                                 "Write(\"key\", wstr:\"v\")",
                                 "RegisterProfileAs(\"profile\")",
                                 "SetEventBufferDepth(5)",
                                 "GetEventBufferDepth()",
                                 "ExternalEvent(\"src\", \"msg\", \"data\")",
                                 "CleanEventBuffer()",
                                 "SetStatusLine(\"busy\")",
                                 "ResetStatusLine()",
                                 "QueryHostInterface(2)",
                                 "QueryHostInterface(0)",
                                 "ShowQueryBox(\"Sure?\")",
                                 "QueryHostInterface(0)",
                                 "ShowMessageBox(\"Done\")",
                                 "QueryHostInterface(1)",
                                 "GetHostInfo()",
                             }));
    const std::string msgBox = pointerText(InterfacePartOf(host_.msgBox()));
    const std::string platform = pointerText(InterfacePartOf(host_.platformInfo()));
    // The component's side lists the same calls in the same order and adds the answers it
    // received. The two lists must be kept in step when a `do` line is added. Interface 2 is not
    // offered by this host and comes back as null.
    EXPECT_EQ(operationLog(), (Lines{
                                  "Calc#1.CallProcedure(0, null, 0)",
                                  "Calc#1 host.AddError(65535, \"src\", null, 3) -> true",
                                  "Calc#1 host.Read(\"key\") -> true, wstr:\"abc\", error 0",
                                  "Calc#1 host.Write(\"key\", wstr:\"v\") -> true",
                                  "Calc#1 host.RegisterProfileAs(\"profile\") -> true",
                                  "Calc#1 host.SetEventBufferDepth(5) -> true",
                                  "Calc#1 host.GetEventBufferDepth() -> 5",
                                  "Calc#1 host.ExternalEvent(\"src\", \"msg\", \"data\") -> true",
                                  "Calc#1 host.CleanEventBuffer()",
                                  "Calc#1 host.SetStatusLine(\"busy\") -> true",
                                  "Calc#1 host.ResetStatusLine()",
                                  "Calc#1 host.QueryHostInterface(2) -> null",
                                  "Calc#1 host.QueryHostInterface(0) -> " + msgBox,
                                  "Calc#1 msgbox.ShowQueryBox(\"Sure?\") -> true, i32:1",
                                  "Calc#1 host.QueryHostInterface(0) -> " + msgBox,
                                  "Calc#1 msgbox.ShowMessageBox(\"Done\") -> true",
                                  "Calc#1 host.QueryHostInterface(1) -> " + platform,
                                  "Calc#1 platform.GetHostInfo() -> version \"2.5\", "
                                  "userAgent \"Agent/1\", kind 2",
                              }));
    EXPECT_EQ(host_.eventBufferDepth(), 5);
    // The Read answer's text became the component's, and it gave it back; so did its own
    // record for Write.
    EXPECT_EQ(host_.blocksAllocated(), 2);
    expectHeapBalanced();
}

TEST_F(ConfigurableComponentTest, HostCallsComeFromAThreadOfTheComponentsOwnAsOftenAsAsked) {
    configure(R"(
        class Clock
          method Tick 0
            do ExternalEvent "clock" "tick" "n" times 3 thread
            do SetStatusLine "ticking" thread
            do ResetStatusLine
    )");
    ComponentCalls clock = createReady(u"Clock");
    ASSERT_TRUE(clock.callProcedure(0, nullptr, 0));
    // `times 3` repeats the call and `thread` moves it off the calling thread; a line without
    // `thread`, such as the last, stays on the caller's. The fixed order means that the work on
    // another thread must be finished before the next line runs, and all of it before
    // `callProcedure` returns.
    EXPECT_EQ(host_.calls(), (Lines{
                                 "ExternalEvent(\"clock\", \"tick\", \"n\") [other thread]",
                                 "ExternalEvent(\"clock\", \"tick\", \"n\") [other thread]",
                                 "ExternalEvent(\"clock\", \"tick\", \"n\") [other thread]",
                                 "SetStatusLine(\"ticking\") [other thread]",
                                 "ResetStatusLine()",
                             }));
    const Lines log = operationLog();
    // One line for `CallProcedure` itself plus five host calls: three events, one status line and
    // one reset. Index 1 is thus the first event and index 5 the reset.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1],
              "Clock#1 host.ExternalEvent(\"clock\", \"tick\", \"n\") -> true [own thread]");
    EXPECT_EQ(log[5], "Clock#1 host.ResetStatusLine()");
}

TEST_F(ConfigurableComponentTest, AHostAnswerCanBecomeTheResultAndPassesToTheHost) {
    configure(R"(
        class Asker
          method Ask 0 returns answer
            do ShowQueryBox "Name?"
          method Recall 0 returns answer
            do Read "first"
            do Read "second"
    )");
    ComponentCalls asker = createReady(u"Asker");
    host_.answerQueryBox({NativeType::WideString, 0, u"Ann"});
    NativeValue result{};
    ASSERT_TRUE(asker.callFunction(0, result, nullptr, 0));
    EXPECT_EQ(describe(result), "wstr:\"Ann\"");
    // The block was allocated for the host's answer, went to the component, and now belongs to the
    // host again as the function's result. The test therefore has to dispose of it.
    EXPECT_TRUE(host_.isLiveBlock(result.value.wideStringValue.data));
    host_.dispose(result);

    // Of two answers only the last is handed on; the first goes back at once.
    host_.answerRead({NativeType::WideString, 0, u"last"});
    NativeValue recalled{};
    ASSERT_TRUE(asker.callFunction(1, recalled, nullptr, 0));
    EXPECT_EQ(describe(recalled), "wstr:\"last\"");
    // The single block in use is the result itself. A first answer still held by the component
    // would make it two.
    EXPECT_EQ(host_.blocksInUse(), 1);
    host_.dispose(recalled);
    expectHeapBalanced();
}

TEST_F(ConfigurableComponentTest, EntriesReachedThroughTheWrongTablePointerAreRecordedAsSuch) {
    configure("class Reader\n  property Title rw i32:1");
    ComponentCalls reader = createReady(u"Reader");
    // The table entries are called on the raw object from here on, since `ComponentCalls` would
    // pass the matching pointer for each table.
    ComponentObject* object = reader.object();
    component_.clearLog();

    // The object's address instead of its members table pointer: the mistake of an adapter
    // that forgets the offset.
    auto* wrongSelf = reinterpret_cast<IComponentMembers*>(&object->lifecycle);
    // The component recognises that the pointer is not one of its live members parts, records it
    // with `?` in place of an object name, and answers -1 as for an unknown property.
    EXPECT_EQ(object->members.table->LookupProperty(wrongSelf, u"Title"), -1);
    // Entry 0 of each table is never the host's to call.
    object->lifecycle.table->placeholder(&object->lifecycle);
    object->members.table->placeholder(&object->members);
    object->locale.table->placeholder(&object->locale);
    // A pointer that never was a component.
    ComponentObject* stranger = reinterpret_cast<ComponentObject*>(&host_);
    exports_.destroyObject(&stranger);

    EXPECT_EQ(component_.log(),
              (Lines{
                  "?.LookupProperty: not a live component at " + pointerText(&object->lifecycle),
                  "Reader#1.placeholder(lifecycle)",
                  "Reader#1.placeholder(members)",
                  "Reader#1.placeholder(locale)",
                  "DestroyObject(unknown " + pointerText(&host_) + ")",
              }));
    // The refused `DestroyObject` did not touch the real Reader.
    EXPECT_EQ(component_.liveObjects(), 1);
}

TEST_F(ConfigurableComponentTest, TheRecordNotesASlotThatIsNotNullOnEntry) {
    configure("class Reader\n  extension \"R\"");
    ComponentObject* first = create(u"Reader");
    // Starting from the first object's address makes the slot non-null on entry. The call still
    // succeeds and overwrites it with the second object, as the number in Reader#2 shows.
    ComponentObject* reused = first;
    ASSERT_EQ(exports_.classObject(u"Reader", &reused), 1);
    ComponentCalls calls(reused);
    ASSERT_TRUE(calls.attachMemoryManager(host_.memory()));
    NativeChar placeholder = 0;
    // The local variable only provides an address that is not null. The component must overwrite
    // it, because the pointer is released to the host's heap a few lines later.
    NativeChar* extension = &placeholder;
    ASSERT_TRUE(calls.extensionName(&extension));
    host_.release(extension);
    EXPECT_EQ(operationLog(), Lines{"Reader#2.GetExtensionName(slot not null)"});
    // Index 1 is the second creation; index 0 belongs to `first`, whose slot was null. The full
    // log is used because `operationLog` removes these lines.
    EXPECT_EQ(component_.log()[1], "GetClassObject(\"Reader\") slot not null -> Reader#2");
}

TEST_F(ConfigurableComponentTest, RefusesMalformedDescriptionsAndKeepsTheLastGoodOne) {
    configure("class Keep");
    struct Case {
        const char* description;
        const char* error;
    };
    // Line numbers in the messages count from 1. Several cases open with a valid `class A`, so
    // they fail after part of the description has already been accepted. `i8:300` is refused
    // because 300 does not fit the range -128 to 127.
    const Case cases[] = {
        {"class A\n  property X rw", "line 2: property NAME ACCESS VALUE"},
        {"class A\n  version x", "line 2: not an integer: x"},
        {"method M 0", "line 1: method outside a class"},
        {"class A\n  method M 0\n  do Frobnicate", "line 3: unknown host service: Frobnicate"},
        {"class A\n  property X rw wstr:\"abc", "line 2: unterminated quote"},
        {"class A\n  property X rw i8:300", "line 2: bad value: 300"},
        {"class A\n  property X x i32:1", "line 2: access is rw, r, w or -"},
        {"class A\n  do Read \"k\"", "line 2: do outside a method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The message is compared only over the length of the expected text, so it may carry
        // further detail after that.
        EXPECT_EQ(component_.configureError(c.description).substr(0, std::strlen(c.error)),
                  c.error);
    }
    // Had any refused description been applied, even partly, the answer would be empty or name A
    // instead of Keep.
    EXPECT_EQ(std::u16string(exports_.classNames()), u"Keep");
}

TEST_F(ConfigurableComponentTest, ACallAfterDestroyObjectIsRecordedNotServed) {
    configure("class Reader\n  version 5");
    ComponentObject* object = create(u"Reader");
    ComponentCalls calls(object);
    exports_.destroyObject(&object);
    // The described version is 5, so 0 shows that the call was turned away and did not reach the
    // old object.
    EXPECT_EQ(calls.version(), 0);
    // The first destroy leaves the caller's pointer as it was: the second passes the same address,
    // which the log now calls unknown.
    exports_.destroyObject(&object);
    EXPECT_EQ(component_.log(), (Lines{
                                    "GetClassObject(\"Reader\") -> Reader#1",
                                    "DestroyObject(Reader#1)",
                                    "?.GetComponentVersion: not a live component at " +
                                        pointerText(calls.lifecycle()),
                                    "DestroyObject(unknown " + pointerText(calls.object()) + ")",
                                }));
}

TEST_F(ConfigurableComponentTest, ADescriptionStartsAfresh) {
    configure("class Reader\n  version 1");
    ComponentCalls stale(create(u"Reader"));
    // A new description drops the live objects, empties the log and restarts the numbering. That
    // is why the first creation is absent below and the fresh object is Reader#1 again.
    configure("class Reader\n  version 2");
    EXPECT_EQ(component_.liveObjects(), 0);
    // The stale object answers neither its old version 1 nor the new 2, but 0, as any object no
    // longer alive does.
    EXPECT_EQ(stale.version(), 0);
    ComponentCalls fresh(create(u"Reader"));
    EXPECT_EQ(fresh.version(), 2);
    EXPECT_EQ(component_.log(), (Lines{
                                    "?.GetComponentVersion: not a live component at " +
                                        pointerText(stale.lifecycle()),
                                    "GetClassObject(\"Reader\") -> Reader#1",
                                    "Reader#1.GetComponentVersion()",
                                }));
}

TEST(ConfigurableComponentVariants, EachVariantLacksExactlyItsExport) {
    // `missing` names the one export the variant is built without; null means that all four are
    // there.
    struct Case {
        const char16_t* path;
        const char* variant;
        const char* missing;
    };
    const Case cases[] = {
        {test_components::kFullComponent, "full", nullptr},
        {test_components::kNoClassNamesComponent, "no-class-names", TOLVEX_EXPORT_GET_CLASS_NAMES},
        {test_components::kNoClassObjectComponent, "no-class-object",
         TOLVEX_EXPORT_GET_CLASS_OBJECT},
        {test_components::kNoPlatformCapabilitiesComponent, "no-platform-caps",
         TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES},
        {test_components::kNoDestroyComponent, "no-destroy", TOLVEX_EXPORT_DESTROY_OBJECT},
    };
    const char* exports[] = {TOLVEX_EXPORT_GET_CLASS_NAMES, TOLVEX_EXPORT_GET_CLASS_OBJECT,
                             TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES, TOLVEX_EXPORT_DESTROY_OBJECT};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        ConfigurableComponent component{c.path};
        EXPECT_EQ(component.variant(), c.variant);
        for (const char* name : exports) {
            // The null test must come first, since `strcmp` may not be given a null pointer. For
            // `no-destroy`, for instance, three lookups must succeed and the one for
            // `DestroyObject` must fail.
            const bool expected = !c.missing || std::strcmp(name, c.missing) != 0;
            EXPECT_EQ(platform::findExport(component.library(), name) != nullptr, expected) << name;
        }
    }
}

TEST(ConfigurableComponentVariants, AnInstalledCopyIsAComponentOfItsOwn) {
    const auto folder = std::filesystem::temp_directory_path() / "tolvex-component-install";
    // The folder has a fixed name, so anything left by an interrupted run is removed before the
    // test starts.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::u16string installed =
        test_components::installComponent(test_components::kNoDestroyComponent, folder.u16string());
    EXPECT_EQ(std::filesystem::path(installed).filename(), test_components::kComponentFileName);
    {
        // The inner scope unloads the module before the next install writes over its file. A
        // loaded module can keep its file locked on some platforms.
        ConfigurableComponent copy{installed};
        EXPECT_EQ(copy.variant(), "no-destroy");
        // Installing again replaces the file (the module is not loaded now).
    }
    test_components::installComponent(test_components::kFullComponent, folder.u16string());
    {
        // The path is the same as before, so the changed variant proves that the new file was
        // loaded and not the module from the first round.
        ConfigurableComponent copy{installed};
        EXPECT_EQ(copy.variant(), "full");
    }
    // The folder is removed after the copy has gone out of scope, for the same reason that the
    // reinstall waits for it.
    std::filesystem::remove_all(folder);
}

TEST(ConfigurableComponentVariants, TheSharedModuleKeepsTheConfigurationForALaterLoader) {
    ConfigurableComponent component{test_components::kNoDestroyComponent};
    component.configure("class Late\n  version 4");
    // A second load of the same path, as the plug-in's loader makes it, reaches the same
    // configured module.
    const platform::LibraryHandle again =
        platform::loadLibrary(test_components::kNoDestroyComponent);
    ASSERT_NE(again, nullptr);
    const ContractExports exports = ContractExports::of(again);
    ComponentObject* object = nullptr;
    // The class is known through the second handle although `configure` was called through the
    // first, so both handles share one module and its state.
    ASSERT_EQ(exports.classObject(u"Late", &object), 1);
    EXPECT_EQ(ComponentCalls(object).version(), 4);
    // Loads are counted by the platform, so this gives up only the second one. The module stays in
    // memory through `component`, and its log and the live object can still be read below.
    platform::freeLibrary(again);
    EXPECT_EQ(component.log(),
              (Lines{"GetClassObject(\"Late\") -> Late#1", "Late#1.GetComponentVersion()"}));
    EXPECT_EQ(component.liveObjects(), 1);
}

}  // namespace
}  // namespace tolvex::component_tests
