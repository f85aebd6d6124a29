// The adapter and its host services against a component built for Microsoft's ABI, as vendors
// build them: plain C++ classes with virtual destructors, the host's interfaces seen through the
// vendor's own declarations (the small ones reached by a static_cast from IInterface). A slot
// out of place on the plug-in's side shows as a wrong record, a wrong page request or a crash.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "native_fixture.h"
#include "script/exceptions.h"
#include "script/script_values.h"

namespace tolvex::native_tests {
namespace {

// Fixture that ties a test to one loaded copy of the vendor library. The constructor loads it and
// looks up the two exports that read and empty the component's own record of calls, SetUp checks
// them and gives the page its answers, and the destructor lets the library go. Tests drive a site
// from the page side, then compare what the component recorded with what the page was asked for.
class NativeMsvcTest : public NativeSiteTest {
  protected:
    NativeMsvcTest()
        : library_(platform::loadLibrary(test_components::kMsvcComponent)),
          log_(reinterpret_cast<LogFn>(platform::findExport(library_, "VendorComponentLog"))),
          clearLog_(reinterpret_cast<ClearFn>(
              platform::findExport(library_, "VendorComponentClearLog"))) {}
    ~NativeMsvcTest() override { platform::freeLibrary(library_); }

    // The checks on the library stand here rather than in the constructor because a fatal gtest
    // assertion needs a function returning void, which a constructor is not. They come before the
    // first call through the looked-up pointers.
    void SetUp() override {
        NativeSiteTest::SetUp();
        ASSERT_NE(library_, nullptr);
        ASSERT_NE(log_, nullptr);
        ASSERT_NE(clearLog_, nullptr);
        // The tests compare whole lists of lines, so a line left from earlier would fail them.
        clearLog_();
        callback.defineFunction("addError");
        // The fixed answer 77 differs from the 12 that the host service test stores first, so a
        // later Total of 77 can only have come through this function.
        callback.defineFunction("readValue", [](const auto&) { return Value(int32_t{77}); });
        callback.defineFunction("writeValue");
        callback.defineFunction("registerProfileAs");
        callback.defineFunction("externalEvent");
        callback.defineFunction("setStatusLine");
        callback.defineFunction("resetStatusLine");
        callback.defineFunction("queryBox", [](const auto&) { return Value("yes"); });
        callback.defineFunction("messageBox");
        // These two answers return joined in the result of HostText, as "Agent/2|3.1|2".
        callback.defineFunction("getUserAgent", [](const auto&) { return Value("Agent/2"); });
        callback.defineFunction("getVersion", [](const auto&) { return Value("3.1"); });
    }

    // The vendor's record with its object numbers, which run on for the whole process, as #N.
    Lines log() const {
        static const std::regex number("#[0-9]+");
        Lines lines;
        for (const std::string& line : test_components::splitLines(log_())) {
            lines.push_back(std::regex_replace(line, number, "#N"));
        }
        // Addresses differ from run to run, so the expected lists hold 0x* where a pointer was
        // printed.
        return withoutPointers(lines);
    }
    void clearLog() { clearLog_(); }

    ObjectRef makeVendorSite(const std::u16string& className) {
        return makeSite(className, test_components::kMsvcComponent);
    }

  private:
    using LogFn = const char* (*)();
    using ClearFn = void (*)();

    // Members are initialised in the order of their declaration, and both lookups in the
    // constructor use library_, so it has to stay first.
    platform::LibraryHandle library_;
    LogFn log_;
    ClearFn clearLog_;
};

TEST_F(NativeMsvcTest, TheVendorComponentIsMadeGivenItsHostAndEnded) {
    // Counted before the site exists, so the comparison at the end covers what making, using and
    // ending the component took from the host heap.
    const int64_t heapBefore = hostHeapBlocksInUse();
    ObjectRef site = makeVendorSite(u"Calc");
    EXPECT_EQ(siteOf(site)->extensionName, u"VendorCalc");
    EXPECT_EQ(siteOf(site)->version, 2010);
    // The site is ended before the record is read, since the last three expected lines, from
    // Shutdown to the destructor, come from the ending.
    EXPECT_EQ(site.invoke("done").ok, true);
    EXPECT_EQ(log(), (Lines{
                         "GetClassObject(\"Calc\") -> Calc#N",
                         "SetPlatformCapabilities(1)",
                         "Calc#N.Initialize(0x*)",
                         "Calc#N.AttachMemoryManager(0x*)",
                         "Calc#N.SetLocaleName(\"en_GB\")",
                         "Calc#N.GetComponentVersion()",
                         "Calc#N.GetExtensionName()",
                         "Calc#N.Shutdown()",
                         "DestroyObject()",
                         "Calc#N.~VendorComponent()",
                     }));
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
}

TEST_F(NativeMsvcTest, PropertiesAndMethodsOfBothClasses) {
    ObjectRef calc = makeVendorSite(u"Calc");
    EXPECT_TRUE(calc.invoke("setPropertyValue", {Value("Total"), Value(int32_t{41})}).ok);
    EXPECT_EQ(calc.invoke("getPropertyValue", {Value("Total")}).value, Value(int32_t{41}));
    // The last character is two bytes in UTF-8 but one UTF-16 unit, so a mix-up of the two lengths
    // would damage the text on its way in or out.
    EXPECT_TRUE(calc.invoke("setPropertyValue", {Value("Label"), Value("Hi \xc3\xa9")}).ok);
    EXPECT_EQ(calc.invoke("getPropertyValue", {Value("Label")}).value, Value("Hi \xc3\xa9"));
    EXPECT_EQ(calc.invoke("getPropertyValue", {Value("Ready")}).value, Value(true))
        << "the component holds both host pointers";
    EXPECT_TRUE(calc.invoke("setPropertyValue", {Value("Ready"), Value(false)}).ok)
        << "read only: dropped";
    // Property names are matched by case: "label" is unknown although "Label" was set just above.
    EXPECT_EQ(calc.invoke("getPropertyValue", {Value("label")}).exception, "Property not found");
    // A single value fills the first parameter. With 5 given and 15 returned, the default of the
    // second is 10.
    EXPECT_EQ(callExt(calc, "Add", Value(int32_t{5})).value, Value(int32_t{15}))
        << "the second parameter's default";
    // An array is spread over the parameters, so here the default is not used: 5 + 6 = 11.
    PageRef pair = browser.createArray({Value(int32_t{5}), Value(int32_t{6})});
    EXPECT_EQ(callExt(calc, "Add", pair).value, Value(int32_t{11}));
    EXPECT_EQ(callExt(calc, "Add", Value("x")).exception, "Error calling method");

    ObjectRef echo = makeVendorSite(u"Echo");
    EXPECT_EQ(siteOf(echo)->extensionName, u"VendorEcho");
    EXPECT_EQ(callExt(echo, "Concat", Value("Hello")).value, Value("Hello!"));
    // The output array starts empty and receives the parameters as the method left them: Twice
    // turns its 21 into 42, which is then found at index 0.
    PageRef output = browser.createArray({}, "output");
    EXPECT_TRUE(callExt(echo, "Twice", Value(int32_t{21}), output).ok);
    EXPECT_EQ(output.value(0), Value(int32_t{42})) << "changed in place";

    // Both sites exist by now, so the count isolates one call that takes two strings and returns a
    // third.
    const int64_t heapBefore = hostHeapBlocksInUse();
    EXPECT_EQ(callExt(echo, "Concat", browser.createArray({Value("a"), Value("b")})).value,
              Value("ab"));
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
    EXPECT_TRUE(calc.invoke("done").ok);
    EXPECT_TRUE(echo.invoke("done").ok);
}

TEST_F(NativeMsvcTest, ItsOwnClassesReachEveryHostService) {
    ObjectRef calc = makeVendorSite(u"Calc");
    EXPECT_TRUE(calc.invoke("setPropertyValue", {Value("Total"), Value(int32_t{12})}).ok);
    // Making the site and setting Total have already left lines and page calls. Both records are
    // emptied so that the exact lists below hold just the four calls that follow.
    clearLog();
    browser.clearPageCalls();
    const int64_t heapBefore = hostHeapBlocksInUse();

    EXPECT_TRUE(callExt(calc, "Report", Value("note")).ok);
    EXPECT_EQ(callExt(calc, "Ask", Value("Proceed?")).value, Value("yes"));
    EXPECT_TRUE(callExt(calc, "Tell", Value("Done")).ok);
    EXPECT_EQ(callExt(calc, "HostText").value, Value("Agent/2|3.1|2"));
    // Posted calls wait until the page gets its turn. Without this line externalEvent,
    // setStatusLine and resetStatusLine would be absent from the list below.
    EXPECT_EQ(browser.runPendingCalls(), 1u) << "the three posted calls, one delivery";

    // The order shows the two ways to the page. Report asks for its event and status line before
    // it writes Total, yet those requests come last, after getVersion, because they were posted
    // while the others ran at once.
    EXPECT_EQ(pageRequests(), (Lines{
                                  "addError(int32 7, string \"Calc\", string \"note\", int32 3)",
                                  "registerProfileAs(string \"CalcProfile\")",
                                  "writeValue(string \"Total\", int32 12)",
                                  "readValue(string \"Saved\")",
                                  "queryBox(string \"Proceed?\")",
                                  "messageBox(string \"Done\")",
                                  "getUserAgent()",
                                  "getVersion()",
                                  "externalEvent(string \"Calc\", string \"Report\", string "
                                  "\"note\")",
                                  "setStatusLine(string \"note\")",
                                  "resetStatusLine()",
                              }));
    // The component's own record keeps the order in which it made the calls, so here ExternalEvent
    // stands before Write.
    Lines hostCalls = hostCallsIn(log());
    EXPECT_EQ(hostCalls, (Lines{
                             "Calc#N host.AddError -> true",
                             "Calc#N host.RegisterProfileAs -> true",
                             "Calc#N host.SetEventBufferDepth -> true",
                             "Calc#N host.GetEventBufferDepth -> 5",
                             "Calc#N host.ExternalEvent -> true",
                             "Calc#N host.SetStatusLine -> true",
                             "Calc#N host.ResetStatusLine",
                             "Calc#N host.CleanEventBuffer",
                             "Calc#N host.Write -> true",
                             "Calc#N host.Read -> true, i32:77, error 0",
                             "Calc#N host.QueryHostInterface(0) -> 0x*",
                             "Calc#N msgbox.ShowQueryBox -> true, wstr:\"yes\"",
                             "Calc#N host.QueryHostInterface(0) -> 0x*",
                             "Calc#N msgbox.ShowMessageBox -> true",
                             "Calc#N host.QueryHostInterface(1) -> 0x*",
                             "Calc#N platform.GetHostInfo -> 0x*",
                         }));
    EXPECT_EQ(eventBufferDepth.load(), 5);
    // Report wrote the old 12 to the page first and then read "Saved", whose answer 77 replaced
    // it.
    EXPECT_EQ(calc.invoke("getPropertyValue", {Value("Total")}).value, Value(int32_t{77}))
        << "the page's stored value went into the component";
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "the component freed what the host gave it";
    EXPECT_TRUE(calc.invoke("done").ok);
}

TEST_F(NativeMsvcTest, AfterTheInstanceEndsItsHostAnswersAsWithoutASite) {
    ObjectRef calc = makeVendorSite(u"Calc");
    // The instance goes first while calc still holds the site, which is the order this test is
    // about.
    instance->destroy();
    clearLog();
    // The page still holds the site and calls it: the component still works, its host refuses.
    IAdapterContext& adapter = adapterOf(calc);
    NPVariant input = voidValue();
    NPVariant result = voidValue();
    // The adapter is called directly, without the script layer between, so the failure arrives as
    // a C++ exception and not as exception text on a call result.
    EXPECT_THROW(adapter.callMethod(u"HostText", input, nullptr, result), lib_exception);
    EXPECT_EQ(browser.pendingCalls(), 0u);
    const Lines hostCalls = hostCallsIn(log());
    // A fatal check, because the next line indexes the second entry.
    ASSERT_EQ(hostCalls.size(), 2u);
    EXPECT_EQ(hostCalls[1], "Calc#N platform.GetHostInfo -> null");
    // The instance is already gone, so the test ends the component itself through the adapter.
    adapter.shutdownObject();
}

}  // namespace
}  // namespace tolvex::native_tests
