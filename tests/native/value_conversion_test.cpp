// Values between the page and native components: every type code both ways, the text of dates
// and times, payloads given back to the host heap exactly once, arrays read and written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "native/host_heap.h"
#include "native/value_conversion.h"
#include "script/exceptions.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::PageCall;
using testbrowser::PageRef;
using testbrowser::Value;

// Fixture that puts a leak check around each conversion test: SetUp notes how many host heap
// blocks are in use and TearDown expects the same number. A test therefore has to clear the
// records it filled from script values, while toScript releases the script side itself. Objects
// local to a test body are gone before TearDown runs, so a ParameterSequence has cleared its
// records by then.
class ValueConversionTest : public testing::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Taken after the base set-up, so blocks which that might hold are part of the starting
        // count.
        heapBefore = hostHeapBlocksInUse();
    }
    void TearDown() override {
        // Compared before the base tear-down, so that nothing freed there can alter the count.
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "host heap blocks left behind";
        CoreTest::TearDown();
    }

    // What the page would see of a record, with the script value released again.
    std::optional<Value> toScript(const NativeValue& record) {
        NPVariant value = voidValue();
        // An empty optional means the conversion was refused, which differs from a Value() that
        // stands for void. The record is only read, so its payload still belongs to the caller.
        if (!nativeToScript(record, value)) return std::nullopt;
        // The value is taken over before the release, because a string variant points to browser
        // memory that the release gives back.
        Value seen = Value::fromVariant(value);
        releaseValue(value);
        return seen;
    }

    int64_t heapBefore = 0;
};

NativeValue record(NativeType type) {
    // The braces clear the record first, so a caller that sets nothing but the type has no stray
    // payload.
    NativeValue value{};
    value.type = static_cast<NativeTypeCode>(type);
    return value;
}

TEST_F(ValueConversionTest, ScriptValuesBecomeRecordsOfTheirTypes) {
    const struct {
        Value script;
        NativeType type;
    } cases[] = {
        {Value(), NativeType::Empty},       {Value(nullptr), NativeType::Null},
        {Value(true), NativeType::Boolean}, {Value(int32_t{-9}), NativeType::Int32},
        {Value(0.25), NativeType::Float64}, {Value("h\xc3\xa9"), NativeType::WideString},
    };
    // Each value makes the full round trip: script to record, check of the type code, record to
    // script. The string case takes a host heap block, which clearNativeValue must return or
    // TearDown reports it.
    for (const auto& c : cases) {
        NPVariant script = browser.makeVariant(c.script);
        NativeValue target{};
        EXPECT_TRUE(scriptToNative(script, target)) << c.script;
        EXPECT_EQ(typeOf(target), c.type) << c.script;
        EXPECT_EQ(toScript(target), c.script) << "and back again";
        clearNativeValue(target);
        releaseValue(script);
    }
}

// A double crosses as its 64 bits, both ways: a signalling NaN stays signalling, a NaN keeps
// its payload and sign, negative zero stays negative.
TEST_F(ValueConversionTest, ADoubleKeepsEveryBitBothWays) {
    // In order: a signalling NaN with the smallest payload, a negative signalling NaN, a quiet NaN
    // with payload 0x123, negative zero, and the smallest subnormal number.
    for (const uint64_t bits :
         {uint64_t{0x7ff0000000000001}, uint64_t{0xfff4000000000abc}, uint64_t{0x7ff8000000000123},
          uint64_t{0x8000000000000000}, uint64_t{0x0000000000000001}}) {
        NPVariant script = voidValue();
        script.type = NPVariantType_Double;
        // The bits are copied as bytes and later compared as integers. Arithmetic or a register
        // load can quiet a signalling NaN on some processors, and comparing doubles would fail for
        // equal NaNs and pass for zeros of opposite sign.
        std::memcpy(&script.value.doubleValue, &bits, sizeof bits);
        NativeValue native{};
        ASSERT_TRUE(scriptToNative(script, native));
        ASSERT_EQ(typeOf(native), NativeType::Float64);
        uint64_t seen = 0;
        std::memcpy(&seen, &native.value.float64Value, sizeof seen);
        EXPECT_EQ(seen, bits) << "to the component: " << std::hex << bits;

        NPVariant back = voidValue();
        ASSERT_TRUE(nativeToScript(native, back));
        ASSERT_EQ(back.type, NPVariantType_Double);
        std::memcpy(&seen, &back.value.doubleValue, sizeof seen);
        EXPECT_EQ(seen, bits) << "to the page: " << std::hex << bits;
    }
}

TEST_F(ValueConversionTest, AStringArrivesAsATerminatedWideStringFromTheHostHeap) {
    for (const std::string& text : {std::string("abc"), std::string()}) {
        NPVariant script = browser.makeVariant(Value(text));
        NativeValue target{};
        scriptToNative(script, target);
        ASSERT_EQ(typeOf(target), NativeType::WideString);
        // The length leaves out the closing zero: "abc" gives length 3 with the zero at index 3,
        // and the empty string gives length 0 with the zero at index 0.
        EXPECT_EQ(target.value.wideStringValue.length, text.size());
        ASSERT_NE(target.value.wideStringValue.data, nullptr) << "even empty: one unit";
        EXPECT_EQ(target.value.wideStringValue.data[text.size()], 0) << "the zero unit is there";
        // One block per string, the empty one included, and clearing the record gives it back.
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore + 1);
        clearNativeValue(target);
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
        releaseValue(script);
    }
}

TEST_F(ValueConversionTest, AStringsWideFormFillsABlockOfExactlyItsUnitsAndTheZero) {
    // Bytes and units differ in these cases. The é makes 15 bytes but 14 units, the emoji turns 4
    // bytes into a surrogate pair of 2 units, and the lone byte 0x80 is not valid UTF-8 and
    // becomes the single unit U+FFFD.
    const struct {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"fourteen chars", u"fourteen chars"},
        {"fourteen ch\xc3\xa9rs", u"fourteen ch\u00e9rs"},  // past ASCII at the end of a word
        {"\xf0\x9f\x98\x80 and ascii", u"\U0001F600 and ascii"},
        {"ascii then \x80", u"ascii then \ufffd"},
    };
    for (const auto& c : cases) {
        NPVariant script = browser.makeVariant(Value(c.utf8));
        NativeValue target{};
        scriptToNative(script, target);
        const NativeChar* units = target.value.wideStringValue.data;
        const uint32_t length = target.value.wideStringValue.length;
        EXPECT_EQ(std::u16string(units, length), c.wide) << c.utf8;
        EXPECT_EQ(units[length], 0) << c.utf8;
        // "fourteen chars" needs (14 + 1) * 2 = 30 bytes. A block sized by the UTF-8 bytes would
        // be too large for the é case, where 15 bytes also come to 15 units with the zero.
        EXPECT_EQ(hostHeapBlockSize(units), (c.wide.size() + 1) * sizeof(NativeChar)) << c.utf8;
        clearNativeValue(target);
        releaseValue(script);
    }
}

TEST_F(ValueConversionTest, ObjectsHaveNoNativeCounterpartAndLeaveTheRecordAlone) {
    PageRef page = browser.createPageObject();
    NPVariant script = browser.makeVariant(Value(page));
    // The record starts with a recognisable content, so that a conversion which cleared or retyped
    // it before refusing would show.
    NativeValue target = record(NativeType::Int32);
    target.value.int32Value = 5;
    EXPECT_FALSE(scriptToNative(script, target));
    EXPECT_EQ(typeOf(target), NativeType::Int32);
    EXPECT_EQ(target.value.int32Value, 5);
    releaseValue(script);
}

TEST_F(ValueConversionTest, EveryTypeCodeBecomesItsScriptValue) {
    // Builds a record of the given type and lets the caller set the one payload member that
    // belongs to it.
    auto make = [](NativeType type, auto fill) {
        NativeValue value = record(type);
        fill(value.value);
        return value;
    };
    // Small integers are widened with their sign or without it by type: Int8 -1 stays -1, UInt8
    // 255 stays 255. Unsigned 32-bit values keep their bits and are read as signed, so 4294967295
    // becomes -1 and 2147483648 becomes the lowest int32, spelled as a subtraction because its
    // digits alone do not fit an int.
    const struct {
        const char* what;
        NativeValue native;
        Value script;
    } cases[] = {
        {"Empty", record(NativeType::Empty), Value()},
        {"Null", record(NativeType::Null), Value(nullptr)},
        {"Int16", make(NativeType::Int16, [](auto& v) { v.int16Value = -2; }), Value(int32_t{-2})},
        {"Int32", make(NativeType::Int32, [](auto& v) { v.int32Value = -5; }), Value(int32_t{-5})},
        {"Int", make(NativeType::Int, [](auto& v) { v.int32Value = 7; }), Value(int32_t{7})},
        {"UInt32 max", make(NativeType::UInt32, [](auto& v) { v.uint32Value = 4294967295u; }),
         Value(int32_t{-1})},
        {"UInt 2^31", make(NativeType::UInt, [](auto& v) { v.uint32Value = 2147483648u; }),
         Value(int32_t{-2147483647 - 1})},
        {"Float32", make(NativeType::Float32, [](auto& v) { v.float32Value = 1.5f; }), Value(1.5)},
        {"Float64", make(NativeType::Float64, [](auto& v) { v.float64Value = 2.25; }), Value(2.25)},
        {"Int8", make(NativeType::Int8, [](auto& v) { v.int8Value = -1; }), Value(int32_t{-1})},
        {"UInt8", make(NativeType::UInt8, [](auto& v) { v.uint8Value = 255; }),
         Value(int32_t{255})},
        {"UInt16", make(NativeType::UInt16, [](auto& v) { v.uint16Value = 65535; }),
         Value(int32_t{65535})},
        {"Date noon", make(NativeType::Date, [](auto& v) { v.dateValue = 36526.5; }),
         Value("Sat Jan 01 12:00:00 2000\n")},
        {"Date midnight", make(NativeType::Date, [](auto& v) { v.dateValue = 36891.0; }),
         Value("Sun Dec 31 00:00:00 2000\n")},
        {"Time",
         make(NativeType::Time, [](auto& v) { v.timeValue = {5, 4, 3, 9, 6, 99, 5, 0, 0}; }),
         Value("Fri Jul 09 03:04:05 1999\n")},
        {"Boolean", make(NativeType::Boolean, [](auto& v) { v.boolValue = 1; }), Value(true)},
    };
    // A Date counts days from 30 December 1899 with the time of day as fraction: 36526.5 is noon
    // on 1 January 2000, and 36891 is 365 days later, 31 December of that leap year. A Time holds
    // seconds, minutes, hours, day, month from 0, years since 1900 and weekday from Sunday as 0,
    // so month 6 with year 99 is July 1999.
    for (const auto& c : cases) EXPECT_EQ(toScript(c.native), c.script) << c.what;
}

TEST_F(ValueConversionTest, CodesWithoutScriptCounterpartAreNotConverted) {
    NativeValue target = record(NativeType::Int32);
    NativeValue blob = record(NativeType::Blob);
    NativeValue reference = record(NativeType::ValueRef);
    reference.value.valueRef = &target;
    // Neither record owns heap memory here, so there is nothing to clear afterwards.
    for (const NativeValue& native : {blob, reference}) EXPECT_EQ(toScript(native), std::nullopt);
    for (uint16_t code : {9, 10, 17, 18, 21, 24, 200, 65535}) {
        NativeValue unknown{};
        unknown.type = static_cast<NativeTypeCode>(code);
        NPVariant value = voidValue();
        // The variant is set to an integer beforehand, so a refused conversion that first reset it
        // to void would be noticed.
        value.type = NPVariantType_Int32;
        value.value.intValue = 3;
        EXPECT_FALSE(nativeToScript(unknown, value)) << code;
        EXPECT_EQ(value.type, NPVariantType_Int32) << "left as it was";
    }
}

TEST_F(ValueConversionTest, AStringRecordsBytesAreCopiedUpToTheirFirstZeroOverTheirWholeLength) {
    char bytes[] = {'a', 'b', '\0', 'c'};
    NativeValue native = record(NativeType::String);
    // The record points into a local array, not the host heap, so it must not be passed to
    // clearNativeValue.
    native.value.stringValue = {bytes, 4};
    // Copying stops at index 2, the rest is filled with zeros and the length stays 4, so the 'c'
    // is lost. The explicit count is needed because a string built from the literal alone would
    // end at its first zero.
    EXPECT_EQ(toScript(native), Value(std::string("ab\0\0", 4)));
    native.value.stringValue = {bytes, 0};
    EXPECT_EQ(toScript(native), Value(""));
    // Strings made for the script come from browser memory, and toScript has released them.
    EXPECT_EQ(browser.liveBlocks(), 0u);
}

TEST_F(ValueConversionTest, AWideStringBecomesUtf8WithNothingButZerosAfterAZeroUnit) {
    NativeChar accented[] = {u'h', 0x00E9, 0};
    NativeValue native = record(NativeType::WideString);
    // Two units become three bytes, since the é takes two in UTF-8. The zero in the array lies
    // outside the given length.
    native.value.wideStringValue = {accented, 2};
    EXPECT_EQ(toScript(native), Value("h\xc3\xa9"));
    NativeChar zeroInside[] = {u'a', 0, u'b', 0};
    // The units a, 0, b give three bytes: 'a' and two zeros. What follows the first zero is not
    // carried over, but the length still counts it.
    native.value.wideStringValue = {zeroInside, 3};
    EXPECT_EQ(toScript(native), Value(std::string("a\0\0", 3)));
    native.value.wideStringValue = {zeroInside, 0};
    EXPECT_EQ(toScript(native), Value(""));
    EXPECT_EQ(browser.liveBlocks(), 0u);
}

// A browser reads a script boolean's byte as a C++ bool, and its engine takes any byte but 0
// or 1 for an invalid value: every non-zero byte of a component's boolean is true.
TEST_F(ValueConversionTest, ABooleanBecomesExactlyZeroOrOneWhateverByteItHolds) {
    for (const uint8_t byte : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0x80}, uint8_t{0xff}}) {
        NativeValue native = record(NativeType::Boolean);
        native.value.boolValue = byte;
        NPVariant value = voidValue();
        ASSERT_TRUE(nativeToScript(native, value));
        EXPECT_EQ(value.type, NPVariantType_Bool);
        // A start value that is neither 0 nor 1 shows a missing copy. The byte is read with memcpy
        // because reading a bool that holds another byte would be undefined.
        uint8_t converted = 0xaa;
        std::memcpy(&converted, &value.value.boolValue, 1);
        EXPECT_EQ(converted, byte != 0 ? 1 : 0) << int{byte};
    }
}

TEST_F(ValueConversionTest, DatesAndTimesWithoutAnAsctimeFormGiveTheEmptyText) {
    const struct {
        const char* what;
        // -1.0 is a real day, 29 December 1899, refused for its year; the other two lie far
        // outside what a calendar date can hold.
        double date;
    } dates[] = {{"before 1900", -1.0}, {"beyond the range", 1e10}, {"below the range", -1e10}};
    for (const auto& d : dates) {
        NativeValue native = record(NativeType::Date);
        native.value.dateValue = d.date;
        EXPECT_EQ(toScript(native), Value("")) << d.what;
    }
    const NativeTime valid = {0, 0, 0, 1, 0, 100, 6, 0, 0};  // Sat Jan 01 00:00:00 2000
    // Works on a copy of the valid time, so an empty result comes from the altered field and not
    // from an earlier case.
    auto changed = [valid](auto change) {
        NativeTime time = valid;
        change(time);
        return time;
    };
    // Mostly values one step past an edge: second 60, hour 24, month 12 and weekday 7, as the last
    // two count from 0. Year 8100 means 1900 + 8100 = 10000.
    const NativeTime times[] = {
        changed([](NativeTime& t) { t.seconds = 60; }),
        changed([](NativeTime& t) { t.minutes = -1; }),
        changed([](NativeTime& t) { t.hours = 24; }),
        changed([](NativeTime& t) { t.month = 1, t.dayOfMonth = 30; }),  // 30 February
        changed([](NativeTime& t) { t.month = 12; }),
        changed([](NativeTime& t) { t.year = -1; }),
        changed([](NativeTime& t) { t.year = 8100; }),  // year 10000: no longer four digits
        changed([](NativeTime& t) { t.weekday = 7; }),
        changed([](NativeTime& t) { t.dayOfMonth = 0; }),
    };
    for (const NativeTime& time : times) EXPECT_EQ(calendarText(time), "");
    // The weekday is printed as the record gives it, not worked out from the date: 29 February
    // 2000 was a Tuesday, yet the text keeps the "Sat" of the copied time.
    EXPECT_EQ(calendarText(changed([](NativeTime& t) { t.month = 1, t.dayOfMonth = 29; })),
              "Sat Feb 29 00:00:00 2000\n")
        << "2000 is a leap year";
    // Fixed width: 24 characters and the newline.
    EXPECT_EQ(calendarText(valid).size(), 25u);
}

TEST_F(ValueConversionTest, ClearingGivesPayloadsBackAndFollowsReferences) {
    // Payloads have to come from the host heap, because that is where clearing returns them. The
    // size includes the closing zero, so "abc" takes four units.
    auto heapText = [](const char16_t* text, uint32_t units) {
        auto* buffer = static_cast<NativeChar*>(hostHeapAllocate((units + 1) * sizeof(NativeChar)));
        std::memcpy(buffer, text, (units + 1) * sizeof(NativeChar));
        return buffer;
    };
    NativeValue wide = record(NativeType::WideString);
    wide.value.wideStringValue = {heapText(u"abc", 3), 3};
    NativeValue blob = record(NativeType::Blob);
    blob.value.blob = hostHeapAllocate(16);
    NativeValue bytes = record(NativeType::String);
    bytes.value.stringValue = {static_cast<char*>(hostHeapAllocate(2)), 2};
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore + 3);
    for (NativeValue* native : {&wide, &blob, &bytes}) clearNativeValue(*native);
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);

    NativeValue target = record(NativeType::WideString);
    target.value.wideStringValue = {heapText(u"x", 1), 1};
    NativeValue middle = record(NativeType::ValueRef);
    middle.value.valueRef = &target;
    NativeValue outer = record(NativeType::ValueRef);
    // A chain of two references: outer leads to middle, middle to target. The records are locals,
    // so following the chain may free the text buffer at its end but not the records themselves.
    outer.value.valueRef = &middle;
    clearNativeValue(outer);
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "the target's buffer is freed";
    EXPECT_EQ(typeOf(target), NativeType::WideString) << "the target record itself stays";

    NativeValue number = record(NativeType::Int32);
    number.value.int32Value = 12;
    clearNativeValue(number);
    // A number owns nothing, so clearing leaves its value readable.
    EXPECT_EQ(number.value.int32Value, 12);
}

TEST_F(ValueConversionTest, ParameterSequencesAreContiguousZeroedAndNeverNegative) {
    ParameterSequence three(3);
    ASSERT_NE(three.data(), nullptr);
    // Measured in bytes, since subtracting record pointers would give 1. A component steps through
    // its parameters with this distance, so 48 is part of the binary interface.
    EXPECT_EQ(reinterpret_cast<const char*>(&three[1]) - reinterpret_cast<const char*>(&three[0]),
              48);
    // Compares the raw bytes of the three records, 3 * 48 = 144, padding included. A record of
    // zeros has the type Empty, which the array tests below rely on.
    const std::vector<unsigned char> zeros(3 * sizeof(NativeValue), 0);
    EXPECT_EQ(std::memcmp(three.data(), zeros.data(), zeros.size()), 0);
    ParameterSequence none(0);
    EXPECT_EQ(none.data(), nullptr);
    // A negative count has to be caught before it is turned into an unsigned size, where -1 would
    // become a huge number.
    EXPECT_THROW(ParameterSequence(-1), std::bad_alloc);
}

TEST_F(ValueConversionTest, ASequenceClearsItsRecordsWhenItEnds) {
    {
        // The inner braces end the sequence before the last check, which is what makes its
        // destructor visible to the test.
        ParameterSequence values(2);
        NPVariant text = browser.makeVariant(Value("payload"));
        scriptToNative(text, values[1]);
        // The record holds its own copy of the text, so the script string can go first.
        releaseValue(text);
        // Two blocks: the storage of the sequence itself and the text in values[1].
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore + 2);
    }
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
}

std::vector<std::string> elementsRead(const PageRef& array) {
    std::vector<std::string> names;
    for (const PageCall& call : array.calls()) {
        // Reads of the length are left out, so the result names the elements fetched, in the order
        // of the reads.
        if (call.kind == PageCall::Kind::Get && call.name != "length") names.push_back(call.name);
    }
    return names;
}

TEST_F(ValueConversionTest, ReadingAnArrayFillsAsManyRecordsAsBothHave) {
    PageRef five = browser.createArray(
        {Value(int32_t{1}), Value("two"), Value(3.0), Value(int32_t{4}), Value(int32_t{5})});
    ParameterSequence three(3);
    readArrayIntoValues(ScriptArray(npp, five.get()), three);
    EXPECT_EQ(toScript(three[0]), Value(int32_t{1}));
    EXPECT_EQ(toScript(three[1]), Value("two"));
    EXPECT_EQ(toScript(three[2]), Value(3.0));
    // Five elements meet three records, so reading stops after index 2. The page can observe each
    // read, which is why the extra elements must not be touched.
    EXPECT_EQ(elementsRead(five), (std::vector<std::string>{"0", "1", "2"})) << "no further";

    PageRef one = browser.createArray({Value(int32_t{7})});
    ParameterSequence more(3);
    readArrayIntoValues(ScriptArray(npp, one.get()), more);
    EXPECT_EQ(toScript(more[0]), Value(int32_t{7}));
    // With one element for three records the other two keep the zeroed state they were made with.
    EXPECT_EQ(typeOf(more[1]), NativeType::Empty);
    EXPECT_EQ(typeOf(more[2]), NativeType::Empty);
}

TEST_F(ValueConversionTest, AnObjectElementLeavesItsRecordEmpty) {
    PageRef inner = browser.createPageObject("inner");
    PageRef array = browser.createArray({Value(inner), Value(int32_t{2})});
    ParameterSequence values(2);
    // An element that cannot be converted does not stop the reading: index 0 is passed over and
    // index 1 still lands in its own record, so positions do not shift.
    readArrayIntoValues(ScriptArray(npp, array.get()), values);
    EXPECT_EQ(typeOf(values[0]), NativeType::Empty);
    EXPECT_EQ(toScript(values[1]), Value(int32_t{2}));
}

TEST_F(ValueConversionTest, AnArrayWhoseLengthIsNotANumberIsRefusedBeforeAnyElementIsRead) {
    PageRef array = browser.createArray({Value(int32_t{1})});
    // A string that merely looks like a number is not parsed. The length decides how many elements
    // are read, so the refusal comes before the first of them.
    array.setLength(Value("1"));
    ParameterSequence values(1);
    EXPECT_THROW(readArrayIntoValues(ScriptArray(npp, array.get()), values), conversion_error);
    EXPECT_TRUE(elementsRead(array).empty());
}

TEST_F(ValueConversionTest, WritingStoresEveryRecordWhateverTheArrayHeld) {
    PageRef array = browser.createArray({Value("old")});
    ParameterSequence values(4);
    values[0] = record(NativeType::Int32);
    values[0].value.int32Value = 10;
    values[1] = record(NativeType::Blob);  // the host never touches its bytes
    NativeValue target = record(NativeType::Int32);
    values[2] = record(NativeType::ValueRef);
    values[2].value.valueRef = &target;
    // The array held one element and the sequence has four: "old" is replaced at index 0 and the
    // array grows to length 4. The records without a script form still take their place as void,
    // so later values keep their index.
    writeValuesIntoArray(values, ScriptArray(npp, array.get()));
    EXPECT_EQ(array.value(0), Value(int32_t{10}));
    EXPECT_EQ(array.value(1), Value()) << "a Blob is written back as void";
    EXPECT_EQ(array.value(2), Value()) << "a ValueRef is written back as void";
    EXPECT_EQ(array.value(3), Value());
    EXPECT_EQ(array.length(), Value(int32_t{4}));
    values[1].type = static_cast<NativeTypeCode>(NativeType::Empty);  // its pointer is not ours
    // The sequence clears its records when it ends and would follow this reference. target is
    // declared after values and therefore ends first, so the reference must be dropped here.
    values[2].type = static_cast<NativeTypeCode>(NativeType::Empty);
}

TEST_F(ValueConversionTest, ExhaustedBrowserMemoryRaisesAndWritesNothing) {
    NativeValue native = record(NativeType::WideString);
    NativeChar text[] = {u'a', 0};
    native.value.wideStringValue = {text, 1};
    NPVariant value = voidValue();
    // The UTF-8 text for the script needs browser memory, and this makes that request fail.
    browser.failAllocation(1);
    EXPECT_THROW(nativeToScript(native, value), std::bad_alloc);
    // The variant is still void, so a caller that releases it after the exception has no half-made
    // string in hand.
    EXPECT_EQ(value.type, NPVariantType_Void);
}

}  // namespace
}  // namespace tolvex
