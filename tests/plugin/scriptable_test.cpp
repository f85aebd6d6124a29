// The script class framework as the page meets it: methods found by identifier, every failure
// of a method turned into a script exception with its text and one line on standard output,
// nothing else answered.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

#include "plugin/scriptable.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::ObjectRef;
using testbrowser::Reply;
using testbrowser::Value;

// The position of a name here is the number that find answers and that dispatchMethod switches on,
// so the order has to match the case labels: raiseInvalidArgs is 0 and writeThenRaise is 8.
// returnNothing, at 7, has no case and falls to the default. A name inserted in the middle shifts
// the cases after it.
constinit MethodIdentifiers<9> probeMethods({"raiseInvalidArgs", "raiseConversionError",
                                             "raiseLibException", "raiseBareLibException",
                                             "raiseOutOfMemory", "raiseLengthError",
                                             "raiseNonStandard", "returnNothing",
                                             "writeThenRaise"});

// A script class that fails in every way a method can.
class ProbeObject : public ScriptableClass {
  public:
    explicit ProbeObject(NPP instance) : ScriptableClass(instance) {
        // Thrown in the constructor body, after the base is built, so the base is unwound and no
        // probe exists.
        if (failConstruction) throw std::bad_alloc();
        // Fills in the identifiers before any lookup by name. The call belongs in this body:
        // during the base's constructor a virtual call would not reach this override yet.
        dispatchMethod(kMethodPrepare, nullptr, nullptr, 0, nullptr);
    }

    // One entry serves three requests, told apart by mode. Preparing answers false, a query
    // answers whether the name is known, and anything else runs the method, answering true when it
    // completes and leaving by an exception when it fails.
    bool dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant*, uint32_t,
                        NPVariant* result) override {
        if (mode == kMethodPrepare) {
            probeMethods.prepare();
            return false;
        }
        const int method = probeMethods.find(name);
        // Answers before the switch, because asking about a method must not run it: a query for
        // raiseNonStandard would otherwise throw 42.
        if (mode == kMethodQuery) return method >= 0;
        switch (method) {
            case 0:
                throw invalid_args();
            case 1:
                throw conversion_error();
            case 2:
                throw lib_exception("Property not found");
            case 3:
                throw lib_exception();
            case 4:
                throw std::bad_alloc();
            case 5: {
                std::string text;
                // One more than max_size is refused by the length check before any memory is
                // requested, so this raises std::length_error and not std::bad_alloc.
                text.resize(text.max_size() + 1);  // a standard length error
                return true;
            }
            case 6:
                // An int does not derive from std::exception, so only a catch-all handler can turn
                // it into a script exception.
                throw 42;
            case 8:
                // As a component's function that answers false after writing its result.
                *result = makeStringValue(u"written before the failure");
                throw lib_exception("Error calling method");
            default:
                return true;
        }
    }

    // Static because the browser makes the object through createobject, which leaves a test no
    // constructor argument to pass.
    static inline bool failConstruction = false;
    static NPClass scriptClass;
};

NPClass ProbeObject::scriptClass = scriptClassFor<ProbeObject>();

class ScriptableTest : public testing::CoreTest {
  protected:
    // The new object comes with one reference, which adopt takes over without adding another; the
    // reference counts expected further down depend on this.
    ObjectRef makeProbe() {
        NPObject* object =
            testbrowser::Browser::functionTable()->createobject(npp, &ProbeObject::scriptClass);
        return ObjectRef::adopt(browser, object);
    }
};

// The line of a lib_exception names the method the page called and the message it got.
TEST_F(ScriptableTest, EveryFailureReachesThePageWithItsTextAndOneLineOnStandardOutput) {
    // The first two errors carry the same text, so only the method name tells their lines apart.
    // The last three kinds, out of memory, length error and the thrown int, print their text
    // without a method name.
    const struct {
        const char* method;
        const char* message;
        const char* line;
    } cases[] = {
        {"raiseInvalidArgs", "Invalid arguments",
         "lib_exception: raiseInvalidArgs: Invalid arguments\n"},
        {"raiseConversionError", "Invalid arguments",
         "lib_exception: raiseConversionError: Invalid arguments\n"},
        {"raiseLibException", "Property not found",
         "lib_exception: raiseLibException: Property not found\n"},
        {"raiseBareLibException", "Unknown exception",
         "lib_exception: raiseBareLibException: Unknown exception\n"},
        {"raiseOutOfMemory", "Out of memory", "Out of memory\n"},
        {"raiseLengthError", "Unknown error", "Unknown error\n"},
        {"raiseNonStandard", "Unknown error", "Unknown error\n"},
        {"writeThenRaise", "Error calling method",
         "lib_exception: writeThenRaise: Error calling method\n"},
    };
    ObjectRef probe = makeProbe();
    ASSERT_TRUE(probe);
    // One probe serves every case, so a failed call must also leave the object fit for the next
    // one.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const Reply reply = probe.invoke(c.method);
        // The capture ends before the expectations, so that their own failure messages are not
        // swallowed into the output.
        const std::string output = ::testing::internal::GetCapturedStdout();
        // Answered true with a void result, so that every engine shows the page our text.
        EXPECT_TRUE(reply.answered) << c.method;
        EXPECT_FALSE(reply.ok) << c.method;
        EXPECT_TRUE(reply.value.isVoid()) << c.method;
        EXPECT_EQ(reply.exception, std::optional<std::string>(c.message)) << c.method;
        EXPECT_EQ(output, c.line) << c.method;
        ASSERT_FALSE(browser.exceptions().empty());
        EXPECT_EQ(browser.exceptions().back().object, probe.get()) << "set on the called object";
    }
}

TEST_F(ScriptableTest, AMethodThatWritesNothingAnswersUndefinedEvenOverAStaleResult) {
    ObjectRef probe = makeProbe();
    // Calls the class's invoke directly to hand it a result already holding the integer 99. Unless
    // the result is set to void, the page would receive that 99 as the method's answer.
    NPVariant result{};
    result.type = NPVariantType_Int32;
    result.value.intValue = 99;
    const NPIdentifier name = browser.identifier("returnNothing");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ProbeObject::scriptClass.invoke(probe.get(), name, nullptr, 0, &result));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result.type, NPVariantType_Void);
    EXPECT_TRUE(browser.exceptions().empty());
}

TEST_F(ScriptableTest, MethodsAreFoundByTheirIdentifiersOnly) {
    ObjectRef probe = makeProbe();
    EXPECT_TRUE(probe.hasMethod("returnNothing"));
    EXPECT_TRUE(probe.hasMethod("raiseNonStandard"));
    EXPECT_FALSE(probe.hasMethod("returnnothing"));
    EXPECT_FALSE(probe.hasMethod("length"));
    EXPECT_FALSE(probe.hasMethod(0));
}

TEST_F(ScriptableTest, PropertiesEnumerationDefaultCallAndConstructionAreRefused) {
    ObjectRef probe = makeProbe();
    // returnNothing is a real method of the probe, which shows that a method name does not double
    // as a property.
    for (const char* name : {"returnNothing", "length", "anything"}) {
        EXPECT_FALSE(probe.hasProperty(name));
        EXPECT_FALSE(probe.getProperty(name).ok);
        EXPECT_FALSE(probe.setProperty(name, Value(int32_t{1})));
        EXPECT_FALSE(probe.removeProperty(name));
    }
    EXPECT_EQ(probe.enumerate(), std::nullopt);
    EXPECT_FALSE(probe.invokeDefault({Value(int32_t{1})}).ok);
    EXPECT_FALSE(probe.construct({Value("x")}).ok);
    EXPECT_TRUE(browser.exceptions().empty());
}

TEST_F(ScriptableTest, EnumerateWritesNothingWhenItRefuses) {
    ObjectRef probe = makeProbe();
    // The marker and the 77 are recognisable values, so any write to either output shows up even
    // though the call is refused.
    NPIdentifier marker = nullptr;
    NPIdentifier* identifiers = &marker;
    uint32_t count = 77;
    EXPECT_FALSE(ProbeObject::scriptClass.enumerate(probe.get(), &identifiers, &count));
    EXPECT_EQ(identifiers, &marker);
    EXPECT_EQ(count, 77u);
}

TEST_F(ScriptableTest, AClassThatCannotBeMadeGivesNoObjectAndNoException) {
    ProbeObject::failConstruction = true;
    NPObject* object =
        testbrowser::Browser::functionTable()->createobject(npp, &ProbeObject::scriptClass);
    // Cleared before the expectation, since the flag outlives this test and would make every later
    // probe fail.
    ProbeObject::failConstruction = false;
    EXPECT_EQ(object, nullptr);
}

TEST_F(ScriptableTest, TheObjectIsDeallocatedWithItsLastReference) {
    ObjectRef probe = makeProbe();
    // Kept only as an address to ask the browser about; it is not dereferenced once the references
    // are gone.
    NPObject* raw = probe.get();
    ObjectRef second = probe;
    EXPECT_EQ(probe.references(), 2u);
    probe.reset();
    EXPECT_TRUE(browser.isAlive(raw));
    second.reset();
    EXPECT_FALSE(browser.isAlive(raw));
}

// A class's table of name and member, as a script class keeps it: a member per position that
// says which one ran and with what.
struct TableProbe {
    // A log in call order: member 2 called with count 12 appends "2:12 ".
    std::string ran;
    // Each position instantiates a separate member from this one body, so a table entry wired to
    // the wrong member shows in the log.
    template <int Position>
    void run(const NPVariant*, uint32_t count, NPVariant*) {
        ran += std::to_string(Position) + ":" + std::to_string(count) + " ";
    }
};
// A reference used as a template argument needs an object with static storage, which namespace
// scope gives these tables.
constexpr std::array<ScriptMethod<TableProbe>, 8> kFullTable = {{
    {"zero", &TableProbe::run<0>},
    {"one", &TableProbe::run<1>},
    {"two", &TableProbe::run<2>},
    {"three", &TableProbe::run<3>},
    {"four", &TableProbe::run<4>},
    {"five", &TableProbe::run<5>},
    {"six", &TableProbe::run<6>},
    {"seven", &TableProbe::run<7>},
}};
constexpr std::array<ScriptMethod<TableProbe>, 3> kShortTable = {{
    {"first", &TableProbe::run<0>},
    {"second", &TableProbe::run<1>},
    {"third", &TableProbe::run<2>},
}};
constinit MethodTable<kFullTable> fullTable;
constinit MethodTable<kShortTable> shortTable;

// Each name of a table finds its own position, and the call at that position runs that name's
// member and no other; any other name finds none, and a position beyond the table runs nothing.
template <const auto& Table>
void expectTheTableDispatchesByItsOwnOrder(MethodTable<Table>& table,
                                           testbrowser::Browser& browser) {
    // The lookups below compare identifiers, so the table has to obtain them first.
    table.prepare();
    TableProbe probe;
    std::string expected;
    for (std::size_t i = 0; i < Table.size(); ++i) {
        const int position = table.find(browser.identifier(Table[i].name));
        EXPECT_EQ(position, static_cast<int>(i)) << Table[i].name;
        // The count differs for each position, so a wrong member and a wrong count both show. The
        // short table ends with "0:10 1:11 2:12 ".
        EXPECT_TRUE(MethodTable<Table>::call(probe, position, nullptr, 10 + i, nullptr));
        expected += std::to_string(i) + ":" + std::to_string(10 + i) + " ";
    }
    EXPECT_EQ(probe.ran, expected);
    EXPECT_EQ(table.find(browser.identifier("Zero")), -1);
    EXPECT_EQ(table.find(browser.identifier("")), -1);
    EXPECT_EQ(table.find(browser.identifier(0)), -1);
    // A failed find answers -1, so its result can go straight to call, which then runs nothing and
    // answers false.
    EXPECT_FALSE(MethodTable<Table>::call(probe, -1, nullptr, 0, nullptr));
    // The first position past the end: 8 for the full table, but 3 for the short one, which is
    // still below the most a table can hold.
    EXPECT_FALSE(
        MethodTable<Table>::call(probe, static_cast<int>(Table.size()), nullptr, 0, nullptr));
    EXPECT_EQ(probe.ran, expected) << "nothing more ran";
}

TEST_F(ScriptableTest, AMethodTableFindsEachNameAndRunsItsOwnMember) {
    {
        SCOPED_TRACE("eight methods, as many as a table holds");
        expectTheTableDispatchesByItsOwnOrder(fullTable, browser);
    }
    {
        // The trace names the table in any failure reported from the shared helper, where both
        // runs have the same source lines.
        SCOPED_TRACE("three methods");
        expectTheTableDispatchesByItsOwnOrder(shortTable, browser);
    }
}

}  // namespace
}  // namespace tolvex
