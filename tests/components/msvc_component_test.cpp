// A component built with Microsoft's ABI, as vendors build them, driven through the plug-in's
// view of the contract. An entry out of place on either side (a destructor slot counted twice,
// an empty base at the wrong offset, a parameter out of order) shows as a wrong record here or
// as a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "contract_driver.h"
#include "control/component_control.h"
#include "test_component_paths.h"
#include "test_host.h"

namespace tolvex::component_tests {
namespace {

using Lines = std::vector<std::string>;

// Loads the vendor library anew for each test and puts two records side by side: the library's own
// log of the entries it was called on, and the test host's list of the services the component
// called. A test drives the component through ComponentCalls and compares both, so a call that
// lands on the wrong slot shows even when its result looks right.
class MsvcComponentTest : public ::testing::Test {
  protected:
    // The lookups run before the handle has been checked, because a fatal assertion cannot be used
    // in a constructor; SetUp does the checking.
    MsvcComponentTest()
        : library_(platform::loadLibrary(test_components::kMsvcComponent)),
          exports_(ContractExports::of(library_)),
          log_(reinterpret_cast<LogFn>(platform::findExport(library_, "VendorComponentLog"))),
          clearLog_(reinterpret_cast<ClearFn>(
              platform::findExport(library_, "VendorComponentClearLog"))) {}
    ~MsvcComponentTest() override { platform::freeLibrary(library_); }

    // A fatal failure here keeps the test body from running, so the tests may use the library, the
    // log and classObject without checks of their own. Clearing the log drops whatever is in it
    // before the test makes its first call.
    void SetUp() override {
        ASSERT_NE(library_, nullptr);
        ASSERT_NE(log_, nullptr);
        ASSERT_NE(exports_.classObject, nullptr);
        clearLog_();
    }

    Lines log() const { return test_components::splitLines(log_()); }

    // Made, given the test host and its memory manager, and the record cleared.
    ComponentCalls ready(const char16_t* className) {
        ComponentObject* object = nullptr;
        EXPECT_EQ(exports_.classObject(className, &object), 1);
        ComponentCalls calls(object);
        EXPECT_TRUE(calls.initialize(host_.base()));
        EXPECT_TRUE(calls.attachMemoryManager(host_.memory()));
        clearLog_();
        return calls;
    }

    // The export gets the address of a local copy and sets that copy to null. The pointer inside
    // calls keeps its old value, so calls must not be used afterwards.
    void destroy(ComponentCalls& calls) {
        ComponentObject* object = calls.object();
        exports_.destroyObject(&object);
        EXPECT_EQ(object, nullptr);
    }

    // Zero blocks in use catches text that nobody released, and the fault list catches wrong use
    // of the heap that could still leave the count at zero. Call it only after every text value
    // the test holds has been disposed of.
    void expectHeapBalanced() {
        EXPECT_EQ(host_.blocksInUse(), 0);
        EXPECT_EQ(host_.heapFaults(), Lines{});
    }

    using LogFn = const char* (*)();
    using ClearFn = void (*)();

    // The order of these members matters: exports_, log_ and clearLog_ are initialized from
    // library_ and must follow it. The host outlives the library, which the destructor body frees
    // before any member is destroyed.
    TestHost host_;
    platform::LibraryHandle library_;
    ContractExports exports_;
    LogFn log_;
    ClearFn clearLog_;
};

// Goes through a whole life in order, from class names to destruction, without ready(), so that
// the set-up calls stay in the log and are checked too.
TEST_F(MsvcComponentTest, LifecycleCallsLandOnTheirEntriesAndTheDestructorRunsOnlyOnDestroy) {
    ASSERT_NE(exports_.classNames, nullptr);
    EXPECT_EQ(std::u16string(exports_.classNames()), u"Calc|Echo");
    ComponentObject* object = nullptr;
    ASSERT_EQ(exports_.classObject(u"Calc", &object), 1);
    ComponentCalls calc(object);
    EXPECT_EQ(exports_.platformCapabilities(TOLVEX_PLATFORM_CAPABILITIES), 2);
    EXPECT_TRUE(calc.initialize(host_.base()));
    EXPECT_TRUE(calc.attachMemoryManager(host_.memory()));
    calc.setLocale(u"fr_FR");
    EXPECT_EQ(calc.version(), 2010);
    NativeChar* extension = nullptr;
    ASSERT_TRUE(calc.extensionName(&extension));
    // Checked before takeText, which gives the block back: the text must come from the host's
    // memory manager and not from the component's own heap.
    EXPECT_TRUE(host_.isLiveBlock(extension));
    EXPECT_EQ(host_.takeText(extension), u"VendorCalc");
    calc.shutdown();
    exports_.destroyObject(&object);
    EXPECT_EQ(object, nullptr);

    // Comparing the complete log is what proves the destructor claim: a call that hit a destructor
    // slot by mistake would put a ~VendorComponent line before DestroyObject or push out the line
    // expected there.
    EXPECT_EQ(log(), (Lines{
                         "GetClassNames()",
                         "GetClassObject(\"Calc\") -> Calc#1",
                         "SetPlatformCapabilities(1)",
                         "Calc#1.Initialize(" + pointerText(host_.base()) + ")",
                         "Calc#1.AttachMemoryManager(" + pointerText(host_.memory()) + ")",
                         "Calc#1.SetLocaleName(\"fr_FR\")",
                         "Calc#1.GetComponentVersion()",
                         "Calc#1.GetExtensionName()",
                         "Calc#1.Shutdown()",
                         "DestroyObject()",
                         "Calc#1.~VendorComponent()",
                     }));
    // Nor did the component reach for the host's own destructor slots.
    EXPECT_EQ(host_.calls(), Lines{});
    expectHeapBalanced();
}

// Nothing is created, so there is nothing to destroy: the out pointer stays null and the log shows
// 0 in place of an object's name.
TEST_F(MsvcComponentTest, AnUnknownClassGetsNoObject) {
    ComponentObject* object = nullptr;
    EXPECT_EQ(exports_.classObject(u"Printer", &object), 0);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(log(), Lines{"GetClassObject(\"Printer\") -> 0"});
}

TEST_F(MsvcComponentTest, PropertiesGoThroughTheMembersTable) {
    ComponentCalls calc = ready(u"Calc");
    EXPECT_EQ(calc.propertyCount(), 3);
    EXPECT_EQ(calc.lookupProperty(u"Label"), 1);
    // Names are matched with case, and -1 is the answer for one that is not found.
    EXPECT_EQ(calc.lookupProperty(u"label"), -1);
    // The selector 7 is there to be recognized in the log: record 3 shows that both arguments
    // arrived, and in this order.
    EXPECT_EQ(calc.propertyNameAt(2, 7), u"Ready");
    struct Access {
        int32_t index;
        bool readable;
        bool writable;
    };
    for (const Access& a : {Access{0, true, true}, Access{1, true, true}, Access{2, true, false}}) {
        SCOPED_TRACE(a.index);
        EXPECT_EQ(calc.isPropertyReadable(a.index), a.readable);
        EXPECT_EQ(calc.isPropertyWritable(a.index), a.writable);
    }

    NativeValue total = host_.int32(41);
    EXPECT_TRUE(calc.writeProperty(0, total));
    NativeValue label = host_.wideString(u"Hi there");
    EXPECT_TRUE(calc.writeProperty(1, label));
    // The test releases its text right after the write. Reading "Hi there" back further down
    // therefore shows that the component made a copy.
    host_.dispose(label);
    NativeValue ready = host_.int32(0);
    // Property 2 is the one reported as not writable, and the write is refused; its later read
    // still gives true although 0 was offered.
    EXPECT_FALSE(calc.writeProperty(2, ready));

    NativeValue readTotal{};
    ASSERT_TRUE(calc.readProperty(0, readTotal));
    EXPECT_EQ(describe(readTotal), "i32:41");
    NativeValue readLabel{};
    ASSERT_TRUE(calc.readProperty(1, readLabel));
    EXPECT_EQ(describe(readLabel), "wstr:\"Hi there\"");
    // The text has 8 characters, at 0 to 7, so index 8 is the terminator, which lies past the
    // stated length but must be there.
    EXPECT_EQ(readLabel.value.wideStringValue.data[8], 0);
    EXPECT_TRUE(host_.isLiveBlock(readLabel.value.wideStringValue.data));
    host_.dispose(readLabel);
    NativeValue readReady{};
    ASSERT_TRUE(calc.readProperty(2, readReady));
    EXPECT_EQ(describe(readReady), "bool:true");
    expectHeapBalanced();

    const Lines record = log();
    // One count, two lookups, one name, six access questions, three writes and three reads make
    // 16, so no call was lost or logged twice.
    ASSERT_EQ(record.size(), 16u);
    EXPECT_EQ(record[3], "Calc#1.PropertyNameAt(2, 7)");
    // The reads are logged with the record as it arrived, hence empty; the writes show the value
    // that was passed, including the refused one.
    EXPECT_EQ(Lines(record.end() - 6, record.end()),
              (Lines{
                  "Calc#1.WriteProperty(0, i32:41)",
                  "Calc#1.WriteProperty(1, wstr:\"Hi there\")",
                  "Calc#1.WriteProperty(2, i32:0)",
                  "Calc#1.ReadProperty(0, empty)",
                  "Calc#1.ReadProperty(1, empty)",
                  "Calc#1.ReadProperty(2, empty)",
              }));
    destroy(calc);
}

// The caller fills in defaults itself: it asks for the default of a parameter that was not given
// and then passes the complete array.
TEST_F(MsvcComponentTest, AMethodWithTwoParametersTakesItsDefault) {
    ComponentCalls calc = ready(u"Calc");
    const int32_t add = calc.lookupMethod(u"Add");
    ASSERT_EQ(add, 0);
    EXPECT_EQ(calc.methodCount(), 6);
    EXPECT_EQ(calc.methodNameAt(5, 0), u"HostText");
    EXPECT_EQ(calc.parameterCount(add), 2);
    EXPECT_TRUE(calc.hasReturnValue(add));
    EXPECT_FALSE(calc.hasReturnValue(calc.lookupMethod(u"Reset")));

    NativeValue parameters[2] = {host_.int32(5), {}};
    NativeValue none{};
    // The first parameter has no default, which is reported as false. The second one's default,
    // 10, goes straight into its place in the array, so the call adds 5 and 10 and returns 15.
    EXPECT_FALSE(calc.parameterDefault(add, 0, none));
    EXPECT_TRUE(calc.parameterDefault(add, 1, parameters[1]));
    EXPECT_EQ(describe(parameters[1]), "i32:10");
    NativeValue result{};
    ASSERT_TRUE(calc.callFunction(add, result, parameters, 2));
    EXPECT_EQ(describe(result), "i32:15");
    // With no parameters the array may be null, as long as the count is 0.
    EXPECT_TRUE(calc.callProcedure(1, nullptr, 0));

    const Lines record = log();
    // The result record comes before the parameters in CallFunction. Swapping the two pointers
    // would show here, since the result is logged as empty and the parameters as a list.
    EXPECT_EQ(Lines(record.end() - 3, record.end()),
              (Lines{
                  "Calc#1.GetParameterDefault(0, 1, empty)",
                  "Calc#1.CallFunction(0, empty, [i32:5, i32:10], 2)",
                  "Calc#1.CallProcedure(1, null, 0)",
              }));
    destroy(calc);
}

// Uses the library's other class, whose name, version and methods differ from Calc's, so an answer
// from the wrong table could not pass.
TEST_F(MsvcComponentTest, TextMethodsAndOutputParametersOfTheSecondClass) {
    ComponentCalls echo = ready(u"Echo");
    NativeChar* extension = nullptr;
    ASSERT_TRUE(echo.extensionName(&extension));
    EXPECT_EQ(host_.takeText(extension), u"VendorEcho");
    EXPECT_EQ(echo.version(), 7);

    NativeValue parameters[2] = {host_.wideString(u"Hello"), {}};
    ASSERT_TRUE(echo.parameterDefault(0, 1, parameters[1]));
    EXPECT_EQ(describe(parameters[1]), "wstr:\"!\"");
    EXPECT_TRUE(host_.isLiveBlock(parameters[1].value.wideStringValue.data));
    NativeValue joined{};
    ASSERT_TRUE(echo.callFunction(0, joined, parameters, 2));
    EXPECT_EQ(describe(joined), "wstr:\"Hello!\"");
    host_.dispose(joined);
    // Both records are the test's to release: it made the first text, and the default "!" was
    // handed over to it as a host block. The call itself only reads them.
    for (NativeValue& parameter : parameters) host_.dispose(parameter);

    NativeValue number = host_.int32(21);
    ASSERT_TRUE(echo.callProcedure(1, &number, 1));
    // A procedure has no result, so the answer comes back in the parameter: the component doubles
    // 21 in the caller's own record.
    EXPECT_EQ(describe(number), "i32:42");
    expectHeapBalanced();
    destroy(echo);
    EXPECT_EQ(log().back(), "Echo#1.~VendorComponent()");
}

// One call of Report makes the component use ten host services in turn. Their names and arguments
// are compared in order, so a slot out of place in its view of the host table records a different
// service.
TEST_F(MsvcComponentTest, ItsViewOfTheBaseInterfaceReachesEveryService) {
    ComponentCalls calc = ready(u"Calc");
    // Gives the component a number of its own to save, which must come back to the host as i32:12
    // in the Write call.
    NativeValue total = host_.int32(12);
    ASSERT_TRUE(calc.writeProperty(0, total));
    // The answer has to be waiting before Report is called, because the component reads it during
    // that call.
    host_.answerRead({NativeType::Int32, 77, u""});
    NativeValue note = host_.wideString(u"note");
    ASSERT_TRUE(calc.callProcedure(calc.lookupMethod(u"Report"), &note, 1));
    host_.dispose(note);

    EXPECT_EQ(host_.calls(), (Lines{
                                 "AddError(7, \"Calc\", \"note\", 3)",
                                 "RegisterProfileAs(\"CalcProfile\")",
                                 "SetEventBufferDepth(5)",
                                 "GetEventBufferDepth()",
                                 "ExternalEvent(\"Calc\", \"Report\", \"note\")",
                                 "SetStatusLine(\"note\")",
                                 "ResetStatusLine()",
                                 "CleanEventBuffer()",
                                 "Write(\"Total\", i32:12)",
                                 "Read(\"Saved\")",
                             }));
    const Lines record = log();
    // The depth of 5 that the component set must come back to it as a return value; the host's
    // list shows only that the call was made. The line is searched for because its position does
    // not matter.
    EXPECT_NE(std::find(record.begin(), record.end(), "Calc#1 host.GetEventBufferDepth -> 5"),
              record.end());
    EXPECT_EQ(record.back(), "Calc#1 host.Read -> true, i32:77, error 0");

    // The answer went into the component's own state.
    NativeValue readTotal{};
    ASSERT_TRUE(calc.readProperty(0, readTotal));
    EXPECT_EQ(describe(readTotal), "i32:77");

    // A text answer is the component's to give back, and it does.
    host_.answerRead({NativeType::WideString, 0, u"saved text"});
    NativeValue again = host_.wideString(u"again");
    ASSERT_TRUE(calc.callProcedure(calc.lookupMethod(u"Report"), &again, 1));
    host_.dispose(again);
    EXPECT_EQ(log().back(), "Calc#1 host.Read -> true, wstr:\"saved text\", error 0");
    expectHeapBalanced();
    destroy(calc);
}

// QueryHostInterface returns the address of the interface part, not of the box, and the
// component's cast has to step back by one pointer to reach the table. Had it not done so,
// ShowQueryBox and ShowMessageBox would not appear in the host's list with their texts.
TEST_F(MsvcComponentTest, ItsStaticCastFromIInterfaceReachesTheMessageBox) {
    ComponentCalls calc = ready(u"Calc");
    host_.answerQueryBox({NativeType::WideString, 0, u"yes"});
    NativeValue question = host_.wideString(u"Proceed?");
    NativeValue answer{};
    ASSERT_TRUE(calc.callFunction(calc.lookupMethod(u"Ask"), answer, &question, 1));
    EXPECT_EQ(describe(answer), "wstr:\"yes\"");
    host_.dispose(answer);
    host_.dispose(question);

    NativeValue message = host_.wideString(u"Done");
    ASSERT_TRUE(calc.callProcedure(calc.lookupMethod(u"Tell"), &message, 1));
    host_.dispose(message);

    // The component asks for the interface again on each method call and does not keep the pointer
    // from the first.
    EXPECT_EQ(host_.calls(), (Lines{
                                 "QueryHostInterface(0)",
                                 "ShowQueryBox(\"Proceed?\")",
                                 "QueryHostInterface(0)",
                                 "ShowMessageBox(\"Done\")",
                             }));
    const std::string part = pointerText(InterfacePartOf(host_.msgBox()));
    const Lines record = log();
    // Each of the two calls leaves four lines: the lookup, the call itself, the interface query
    // and the box's answer. The first query is therefore record 2 and the last answer record 7.
    ASSERT_EQ(record.size(), 8u);
    EXPECT_EQ(record[2], "Calc#1 host.QueryHostInterface(0) -> " + part);
    EXPECT_EQ(record[3], "Calc#1 msgbox.ShowQueryBox -> true, wstr:\"yes\"");
    EXPECT_EQ(record[7], "Calc#1 msgbox.ShowMessageBox -> true");
    expectHeapBalanced();
    destroy(calc);
}

// The same cast as for the message box, on the other interface, which is asked for with 1 instead
// of 0.
TEST_F(MsvcComponentTest, ItsStaticCastFromIInterfaceReachesThePlatformInfo) {
    ComponentCalls calc = ready(u"Calc");
    host_.setHostTexts(u"3.1", u"Agent/2");
    NativeValue text{};
    ASSERT_TRUE(calc.callFunction(calc.lookupMethod(u"HostText"), text, nullptr, 0));
    // The component puts the agent before the version, while HostInfo holds them the other way
    // round, so a swapped pair of fields would show in the text.
    EXPECT_EQ(describe(text), "wstr:\"Agent/2|3.1|2\"");
    host_.dispose(text);
    EXPECT_EQ(host_.calls(), (Lines{"QueryHostInterface(1)", "GetHostInfo()"}));
    // Record 2 again, after the lookup and the call; the address logged must be that of the part
    // inside the platform info object.
    EXPECT_EQ(log()[2], "Calc#1 host.QueryHostInterface(1) -> " +
                            pointerText(InterfacePartOf(host_.platformInfo())));
    expectHeapBalanced();
    destroy(calc);
}

}  // namespace
}  // namespace tolvex::component_tests
