// Text at the border with the browser: explicit lengths, zeros inside text, ill-formed input,
// and the browser's allocator as the owner of every script string.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "script/script_values.h"
#include "script/strings.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using StringsTest = testing::CoreTest;

std::string bytesOf(const NPVariant& value) {
    return std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length);
}

TEST_F(StringsTest, WideTextBecomesBrowserOwnedUtf8OfExactLength) {
    const struct {
        std::u16string text;
        std::string utf8;
    } cases[] = {
        {u"abc", "abc"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // the zero unit is text
        {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},  // a lone surrogate
    };
    for (const auto& c : cases) {
        NPVariant value = voidValue();
        wideToUtf8Value(c.text.data(), static_cast<int32_t>(c.text.size()), value);
        ASSERT_EQ(value.type, NPVariantType_String);
        EXPECT_EQ(bytesOf(value), c.utf8);
        EXPECT_EQ(browser.liveBlocks(), 1u) << "one buffer from the browser's allocator";
        releaseValue(value);
        EXPECT_EQ(value.type, NPVariantType_Void);
        EXPECT_EQ(browser.liveBlocks(), 0u);
    }
}

TEST_F(StringsTest, EmptyTextIsAStringThatOwnsNoBuffer) {
    NPVariant value = voidValue();
    wideToUtf8Value(u"", 0, value);
    EXPECT_EQ(value.type, NPVariantType_String);
    EXPECT_EQ(value.value.stringValue.UTF8Length, 0u);
    EXPECT_EQ(browser.liveBlocks(), 0u) << "nothing asked of the allocator";
    releaseValue(value);  // gives back nothing: the browser would report a bad free
}

TEST_F(StringsTest, EmptyTextNeedsNoAllocationEvenWhenTheAllocatorRefusesEverything) {
    browser.failAllocation(1, testbrowser::FaultMode::FromThenOn);
    NPVariant value = makeStringValue(u"");
    EXPECT_EQ(value.type, NPVariantType_String);
    browser.clearFaults();
}

TEST_F(StringsTest, ExhaustedAllocatorRaisesAndLeavesTheValueAlone) {
    NPVariant value = voidValue();
    value.type = NPVariantType_Int32;
    value.value.intValue = 7;
    browser.failAllocation(1);
    EXPECT_THROW(wideToUtf8Value(u"abc", 3, value), std::bad_alloc);
    EXPECT_EQ(value.type, NPVariantType_Int32);
    EXPECT_EQ(value.value.intValue, 7);
}

TEST_F(StringsTest, NonPositiveLengthsEmptyTheTarget) {
    for (int32_t length : {0, -1, -100}) {
        std::string bytes = "before";
        wideToUtf8(u"abc", length, bytes);
        EXPECT_EQ(bytes, "");
        std::u16string wide = u"before";
        utf8ToWide("abc", length, wide);
        EXPECT_EQ(wide, u"");
    }
}

TEST_F(StringsTest, BothDirectionsKeepZerosAndReplaceIllFormedInput) {
    const struct {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {std::string("\0", 1), std::u16string(1, u'\0')},
        {"\xc3\xa9", u"\u00e9"},
        {"a\xffz", u"a\ufffdz"},        // a byte that starts nothing
        {"\xe2\x82", u"\ufffd"},        // a sequence cut short is one replacement
        {"\xc0\xaf", u"\ufffd\ufffd"},  // an overlong form: each byte on its own
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
    };
    for (const auto& c : cases) {
        std::u16string wide;
        utf8ToWide(c.utf8.data(), static_cast<int32_t>(c.utf8.size()), wide);
        EXPECT_EQ(wide, c.wide);
    }
    std::string bytes;
    const std::u16string zeros(u"x\0y", 3);
    wideToUtf8(zeros.data(), 3, bytes);
    EXPECT_EQ(bytes, std::string("x\0y", 3));
}

TEST_F(StringsTest, ABytePastAsciiAnywhereInATextOfAnyLengthIsDecoded) {
    // Texts of every length across a few machine words, ASCII throughout or with one byte
    // sequence past it at each place: ASCII widens byte for byte, the rest is decoded.
    const struct {
        std::string utf8;
        std::u16string wide;
    } odd[] = {
        {"\x7f", u"\x7f"},    // the last ASCII byte
        {"\x80", u"\ufffd"},  // the first that is not, and starts nothing
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
    };
    for (const auto& o : odd) {
        for (int length = 0; length <= 20; ++length) {
            for (int at = -1; at < length; ++at) {  // -1: ASCII throughout
                std::string utf8;
                std::u16string expected;
                for (int i = 0; i < length; ++i) {
                    if (i == at) {
                        utf8 += o.utf8;
                        expected += o.wide;
                    } else {
                        const char letter = static_cast<char>('a' + i);
                        utf8 += letter;
                        expected += static_cast<char16_t>(letter);
                    }
                }
                std::u16string wide = u"before";
                utf8ToWide(utf8.data(), static_cast<int32_t>(utf8.size()), wide);
                ASSERT_EQ(wide, expected) << "length " << length << ", at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace tolvex
