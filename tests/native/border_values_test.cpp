// What crosses between a component and the page at the border of a site, where a careless
// component or an unusual page name meets the browser: booleans whatever byte the component
// wrote, names holding a zero unit, and page functions that fail.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native_fixture.h"

namespace tolvex::native_tests {
namespace {

using testbrowser::PageFunction;

// Every way a component's boolean reaches the page, each with a byte that is neither 0 nor 1
// (and 0 for false).
constexpr const char* kFlags = R"(
    class Flags
      property Two r bool:2
      property Full r bool:255
      property Off r bool:0
      method Result 0 returns bool:2
      method Output 1
        out 0 bool:255
      method Defaulted 1 returns echo 0
        default 0 bool:254
      method Store 0
        do Write "flag" bool:2
)";

class BorderValuesTest : public NativeSiteTest {
  protected:
    void SetUp() override {
        NativeSiteTest::SetUp();
        callback.defineFunction("writeValue");
    }

    // What the browser counted against the plug-in so far, one line each.
    std::string violationsText() const {
        std::string text;
        for (const testbrowser::Violation& v : browser.violations()) text += v.text() + "\n";
        return text;
    }
};

TEST_F(BorderValuesTest, EveryBooleanAComponentGivesReachesThePageAsZeroOrOne) {
    component.configure(kFlags);
    ObjectRef site = makeSite(u"Flags");
    struct Case {
        const char* what;
        std::vector<Value> args;  // of the site's method named first
        Value expected;           // the call's answer
    };
    PageRef output = browser.createArray({Value(int32_t{0})}, "output");
    const Case cases[] = {
        {"property of byte 2", {Value("getPropertyValue"), Value("Two")}, Value(true)},
        {"property of byte 255", {Value("getPropertyValue"), Value("Full")}, Value(true)},
        {"property of byte 0", {Value("getPropertyValue"), Value("Off")}, Value(false)},
        {"result", {Value("callExt"), Value("Result"), Value(), output}, Value(true)},
        {"default, echoed", {Value("callExt"), Value("Defaulted"), Value(), output}, Value(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Value> args(c.args.begin() + 1, c.args.end());
        const Reply reply = site.invoke(c.args[0].string(), args);
        EXPECT_TRUE(reply.ok) << reply.exception.value_or("");
        EXPECT_EQ(reply.value, c.expected);
        EXPECT_EQ(violationsText(), "");
    }

    // An output parameter, stored into the page's array.
    EXPECT_TRUE(callExt(site, "Output", Value(), output).ok);
    EXPECT_EQ(output.value(0), Value(true));
    // The argument of a page request.
    EXPECT_TRUE(callExt(site, "Store").ok);
    ASSERT_EQ(callback.callsTo("writeValue").size(), 1u);
    EXPECT_EQ(callback.callsTo("writeValue")[0].args,
              (std::vector<Value>{Value("flag"), Value(true)}));
    EXPECT_EQ(violationsText(), "");
}

// The component looks a name up as zero-terminated text, so a name with a zero unit inside
// would reach the member its prefix names.
TEST_F(BorderValuesTest, ANameHoldingAZeroUnitMatchesNoMember) {
    component.configure(R"(
        class Reader
          property Total rw i32:5
          method Sum 0 returns i32:1
    )");
    ObjectRef site = makeSite(u"Reader");
    struct Case {
        const char* method;
        std::vector<Value> args;
        const char* exception;
    };
    using namespace std::string_literals;
    PageRef output = browser.createArray({}, "output");
    const Case cases[] = {
        {"getPropertyValue", {Value("Total\0junk"s)}, "Property not found"},
        {"getPropertyValue", {Value("\0Total"s)}, "Property not found"},
        {"setPropertyValue", {Value("Total\0"s), Value(int32_t{9})}, "Property not found"},
        {"callExt", {Value("Sum\0x"s), Value(), output}, "Method not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0].describe());
        component.clearLog();
        const Reply reply = site.invoke(c.method, c.args);
        EXPECT_EQ(reply.exception, std::optional<std::string>(c.exception));
        for (const std::string& line : component.log()) {
            EXPECT_EQ(line.find("Property("), std::string::npos) << line;
            EXPECT_EQ(line.find("Call"), std::string::npos) << line;
        }
    }
    // The member itself is still there under its own name, and was never written.
    const Reply total = site.invoke("getPropertyValue", {Value("Total")});
    EXPECT_EQ(total.value, Value(int32_t{5}));
}

// A page function that throws fails the browser's invoke; the browser may still have written
// into the result (QtWebKit writes null). The component gets Empty from either request.
TEST_F(BorderValuesTest, AFailedPageFunctionAnswersTheComponentEmpty) {
    component.configure(R"(
        class Asker
          method Read 0 returns answer
            do Read "key"
          method Ask 0 returns answer
            do ShowQueryBox "Sure?"
    )");
    ObjectRef site = makeSite(u"Asker");
    callback.defineFunction("readValue", testbrowser::failingFunction());
    callback.defineFunction("queryBox", testbrowser::failingFunction());
    for (const char* method : {"Read", "Ask"}) {
        SCOPED_TRACE(method);
        const Reply reply = callExt(site, method);
        EXPECT_TRUE(reply.ok) << reply.exception.value_or("");
        EXPECT_EQ(reply.value, Value()) << "the component's answer is Empty, the page's void";
    }
}

}  // namespace
}  // namespace tolvex::native_tests
