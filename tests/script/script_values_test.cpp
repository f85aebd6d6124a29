// Script values as the plug-in owns them, checked against the browser's books: every buffer
// given back once, every reference taken and returned, arguments read the way the page's
// calls reach a script method.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "script/exceptions.h"
#include "script/script_values.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::Value;
using ScriptValuesTest = testing::CoreTest;

// The slot must be typed as a string even for a null pointer, because a page sees void as
// undefined and can tell that from "". Releasing it must still turn it void, although there is no
// buffer to free.
TEST_F(ScriptValuesTest, MakeStringValueOfNoTextIsAnEmptyStringNotVoid) {
    NPVariant value = makeStringValue(nullptr);
    EXPECT_EQ(value.type, NPVariantType_String);
    EXPECT_EQ(value.value.stringValue.UTF8Length, 0u);
    EXPECT_EQ(value.value.stringValue.UTF8Characters, nullptr) << "an empty string owns no buffer";
    EXPECT_EQ(browser.liveBlocks(), 0u);
    releaseValue(value);
    EXPECT_EQ(value.type, NPVariantType_Void);
}

TEST_F(ScriptValuesTest, ValueToWideReadsStringsAndRefusesEverythingElse) {
    // Two UTF-16 units that become three UTF-8 bytes, so a mix-up of the two lengths would show.
    NPVariant text = makeStringValue(u"h\u00e9");
    EXPECT_EQ(valueToWide(text), u"h\u00e9");
    releaseValue(text);

    for (const Value& other :
         {Value(), Value(nullptr), Value(true), Value(int32_t{3}), Value(2.5)}) {
        NPVariant value = browser.makeVariant(other);
        // Written out instead of using EXPECT_THROW because the message is checked as well as the
        // type.
        try {
            valueToWide(value);
            ADD_FAILURE() << "no exception for " << other;
        } catch (const conversion_error& e) {
            EXPECT_STREQ(e.what(), "Invalid arguments");
        }
        releaseValue(value);
    }
}

// Values as the browser hands them out: its empty strings have a buffer of their own too.
TEST_F(ScriptValuesTest, ReleaseGivesBackWhatTheSlotOwnsAndLeavesItVoid) {
    testbrowser::PageRef page = browser.createPageObject();
    // Taken while only the test's own handle is in play, so the comparison in the loop shows
    // whether the variant's reference was returned.
    const uint32_t before = page.references();
    for (const Value& owned : {Value(page), Value("abc"), Value("")}) {
        NPVariant value = browser.makeVariant(owned);
        releaseValue(value);
        EXPECT_EQ(value.type, NPVariantType_Void) << owned;
        EXPECT_EQ(page.references(), before) << owned;
        EXPECT_EQ(browser.liveBlocks(), 0u) << owned;
    }
}

// Each copy goes into a slot that already owns a string. If copyValue overwrote that slot without
// releasing it, the block count at the end would not be 0.
TEST_F(ScriptValuesTest, CopyIsIndependentOfItsSourceForEveryType) {
    testbrowser::PageRef page = browser.createPageObject();
    const std::vector<Value> sources = {Value(),      Value(nullptr),     Value(true),
                                        Value(false), Value(int32_t{-7}), Value(2.5),
                                        Value(""),    Value("text"),      Value(page)};
    for (const Value& source : sources) {
        NPVariant original = browser.makeVariant(source);
        NPVariant copy = browser.makeVariant(Value("held before"));  // released by the copy
        copyValue(copy, original);
        EXPECT_EQ(Value::fromVariant(copy), source);
        // Text must be duplicated, not shared: both slots are released separately, and a common
        // buffer would be freed twice.
        if (source.isString() && !source.string().empty()) {
            EXPECT_NE(copy.value.stringValue.UTF8Characters,
                      original.value.stringValue.UTF8Characters);
        }
        // The source goes first on purpose, so the comparison after it reads the copy when nothing
        // else keeps its contents alive.
        releaseValue(original);
        EXPECT_EQ(Value::fromVariant(copy), source) << "the copy outlives its source";
        releaseValue(copy);
    }
    EXPECT_EQ(browser.liveBlocks(), 0u);
}

TEST_F(ScriptValuesTest, CopyOfAnObjectLeavesBothSlotsHoldingAReference) {
    testbrowser::PageRef page = browser.createPageObject();
    const uint32_t before = page.references();
    NPVariant first = browser.makeVariant(Value(page));
    NPVariant second = voidValue();
    copyValue(second, first);
    // One reference comes from makeVariant and one from copyValue; each release below returns one
    // of them.
    EXPECT_EQ(page.references(), before + 2);
    releaseValue(first);
    releaseValue(second);
    EXPECT_EQ(page.references(), before);
}

// An implementation that released the target before reading the source would destroy the text
// here, as both are the same slot.
TEST_F(ScriptValuesTest, CopyOntoItselfKeepsTheValue) {
    NPVariant text = browser.makeVariant(Value("kept"));
    copyValue(text, text);
    EXPECT_EQ(Value::fromVariant(text), Value("kept"));
    releaseValue(text);
}

// Components carry booleans whose byte is neither 0 nor 1, and doubles whose bits are a
// signalling NaN: a copy of a boolean holds exactly 0 or 1, a copy of a double every bit.
TEST_F(ScriptValuesTest, CopyMakesBooleansCanonicalAndKeepsEveryBitOfDoubles) {
    for (const uint8_t byte : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0xff}}) {
        NPVariant source = voidValue();
        source.type = NPVariantType_Bool;
        // The raw byte is written and read back with memcpy because assigning through bool would
        // turn 2 into 1 beforehand, and reading a bool that holds 2 is undefined.
        std::memcpy(&source.value.boolValue, &byte, 1);
        NPVariant copy = voidValue();
        copyValue(copy, source);
        uint8_t copied = 0;
        std::memcpy(&copied, &copy.value.boolValue, 1);
        EXPECT_EQ(copy.type, NPVariantType_Bool);
        EXPECT_EQ(copied, byte != 0 ? 1 : 0) << int{byte};
    }
    // In order: two signalling NaNs of opposite sign, a quiet NaN with a payload, negative zero
    // and the smallest subnormal. The comparison is on bits because a NaN never equals itself and
    // -0.0 equals 0.0, so comparing doubles would either fail or miss a lost sign.
    for (const uint64_t bits :
         {uint64_t{0x7ff0000000000001}, uint64_t{0xfff4000000000abc}, uint64_t{0x7ff8000000000123},
          uint64_t{0x8000000000000000}, uint64_t{0x0000000000000001}}) {
        NPVariant source = voidValue();
        source.type = NPVariantType_Double;
        std::memcpy(&source.value.doubleValue, &bits, sizeof bits);
        NPVariant copy = voidValue();
        copyValue(copy, source);
        uint64_t copied = 0;
        std::memcpy(&copied, &copy.value.doubleValue, sizeof copied);
        EXPECT_EQ(copy.type, NPVariantType_Double);
        EXPECT_EQ(copied, bits) << std::hex << bits;
    }
}

// The plug-in's own empty strings own no buffer, whatever the source had.
TEST_F(ScriptValuesTest, CopyOfAnEmptyStringAsksNothingOfTheAllocator) {
    // Both sources are built before the fault is set, so the only allocation that could fail is
    // one made by copyValue. The second source may own a buffer, which the copy must not imitate.
    for (NPVariant empty : {makeStringValue(u""), browser.makeVariant(Value(""))}) {
        NPVariant copy = voidValue();
        browser.failAllocation(1, testbrowser::FaultMode::FromThenOn);
        copyValue(copy, empty);
        browser.clearFaults();
        EXPECT_EQ(copy.type, NPVariantType_String);
        EXPECT_EQ(copy.value.stringValue.UTF8Length, 0u);
        EXPECT_EQ(copy.value.stringValue.UTF8Characters, nullptr);
        releaseValue(copy);
        releaseValue(empty);
    }
}

TEST_F(ScriptValuesTest, CopyOfAStringWithoutMemoryRaises) {
    NPVariant text = makeStringValue(u"abc");
    NPVariant copy = voidValue();
    // Armed after the source text exists; set any earlier, it would be makeStringValue that fails.
    browser.failAllocation(1);
    EXPECT_THROW(copyValue(copy, text), std::bad_alloc);
    releaseValue(text);
    // A failed copy must leave its target fit to be released.
    releaseValue(copy);
}

// Every script type at every position, as getStringArgument and getObjectArgument see it.
TEST_F(ScriptValuesTest, ArgumentsArePresentOnlyWhenGivenAndNotVoidAndMustBeOfTheirKind) {
    // Runs eight kinds at three positions, 24 cases. Void counts as not given, but null counts as
    // given and of the wrong kind, so it raises like a number does.
    testbrowser::PageRef page = browser.createPageObject();
    const std::vector<Value> kinds = {Value(),    Value(nullptr), Value(true), Value(int32_t{1}),
                                      Value(1.5), Value(""),      Value("s"),  Value(page)};
    for (std::size_t position = 0; position < 3; ++position) {
        for (const Value& kind : kinds) {
            // The neighbours are strings with a text of their own, so a read from the wrong index
            // would return "filler" or report a void argument as present.
            std::vector<Value> values(3, Value("filler"));
            values[position] = kind;
            testbrowser::PageArgs args(browser, values);
            const auto index = static_cast<int32_t>(position);
            SCOPED_TRACE(::testing::Message() << "position " << position << ", " << kind);

            // The bytes form answers as the converting one does, with the page's own bytes.
            if (kind.isString()) {
                const NPString* bytes = getUtf8StringArgument(args.data(), args.count(), index);
                ASSERT_NE(bytes, nullptr);
                // The result points into the argument array itself, so it is valid only as long as
                // that array is and must not be released by whoever asked for it.
                EXPECT_EQ(bytes, &args.data()[position].value.stringValue) << "not borrowed";
            } else if (kind.isVoid()) {
                EXPECT_EQ(getUtf8StringArgument(args.data(), args.count(), index), nullptr);
            } else {
                EXPECT_THROW(getUtf8StringArgument(args.data(), args.count(), index), invalid_args);
            }
            if (kind.isVoid()) {
                EXPECT_FALSE(getStringArgument(args.data(), args.count(), index).present);
                EXPECT_FALSE(getObjectArgument(args.data(), args.count(), index).present);
            } else if (kind.isString()) {
                const OptionalString text = getStringArgument(args.data(), args.count(), index);
                EXPECT_TRUE(text.present);
                // An empty string is present with empty text, which keeps it distinct from an
                // argument that was left out.
                EXPECT_EQ(text.value, kind.string() == "s" ? u"s" : u"");
                EXPECT_THROW(getObjectArgument(args.data(), args.count(), index), invalid_args);
            } else if (kind.isObject()) {
                const OptionalObject object = getObjectArgument(args.data(), args.count(), index);
                EXPECT_TRUE(object.present);
                EXPECT_EQ(object.object, page.get());
                EXPECT_THROW(getStringArgument(args.data(), args.count(), index), invalid_args);
            } else {  // null, boolean, numbers
                EXPECT_THROW(getStringArgument(args.data(), args.count(), index), invalid_args);
                EXPECT_THROW(getObjectArgument(args.data(), args.count(), index), invalid_args);
            }
        }
    }
}

TEST_F(ScriptValuesTest, ArgumentsBeyondTheCountAreAbsentAndNotRead) {
    // Index 0 of an empty call: the array is not touched at all.
    EXPECT_FALSE(getStringArgument(nullptr, 0, 0).present);
    EXPECT_FALSE(getObjectArgument(nullptr, 0, 0).present);
    // The one argument is an integer, which getStringArgument would reject, so index 1 coming back
    // absent rather than raising shows that the bound is the count and index 0 was not read in its
    // place.
    testbrowser::PageArgs args(browser, {Value(int32_t{5})});
    EXPECT_FALSE(getStringArgument(args.data(), args.count(), 1).present);
}

// Truncation differs from rounding down for negatives: -1.5 gives -1, not -2, and -0.5 gives 0. A
// plain cast of 1e12 or NaN to int32_t is undefined in C++, so those need a fixed answer, here the
// smallest int32_t. Negative results are passed through, so a caller cannot use the length as a
// size without checking it.
TEST_F(ScriptValuesTest, ArrayLengthIsTheNumberTruncatedTowardZero) {
    const struct {
        Value length;
        int32_t expected;
    } cases[] = {
        {Value(int32_t{3}), 3},
        {Value(2.9), 2},
        {Value(-1.5), -1},
        {Value(-0.5), 0},
        {Value(1e12), std::numeric_limits<int32_t>::min()},  // no 32-bit counterpart
        {Value(std::nan("")), std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : cases) {
        testbrowser::PageRef array = browser.createArray();
        array.setLength(c.length);
        ScriptArray view(npp, array.get());
        EXPECT_EQ(view.length(), c.expected) << c.length;
    }
}

// Nothing is coerced as script would do it: "3" does not become 3, true does not become 1 and null
// does not become 0.
TEST_F(ScriptValuesTest, ArrayWhoseLengthIsNotANumberRaises) {
    for (const Value& length : {Value("3"), Value(true), Value(nullptr)}) {
        testbrowser::PageRef array = browser.createArray();
        array.setLength(length);
        ScriptArray view(npp, array.get());
        // The view is built outside the check, so it is reading the length that raises, not
        // wrapping the object.
        EXPECT_THROW(view.length(), conversion_error) << length;
    }
    // An object without the property ends in the same exception as a length of the wrong type, so
    // callers have one case to handle.
    testbrowser::PageRef noLength = browser.createPageObject();
    ScriptArray view(npp, noLength.get());
    EXPECT_THROW(view.length(), conversion_error) << "a failed read is void";
}

TEST_F(ScriptValuesTest, ArrayViewHoldsAReferenceWhileItLives) {
    testbrowser::PageRef array = browser.createArray({Value(int32_t{1}), Value(int32_t{2})});
    const uint32_t before = array.references();
    {
        // The constructor takes the one extra reference and the end of this scope returns it. The
        // final count also covers length(), since a reference kept by that read would show there.
        ScriptArray view(npp, array.get());
        EXPECT_EQ(array.references(), before + 1);
        EXPECT_EQ(view.length(), 2);
    }
    EXPECT_EQ(array.references(), before);
}

}  // namespace
}  // namespace tolvex
