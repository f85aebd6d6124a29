// The UTF-8 / UTF-16 converters. The shared tables hold what the Windows build answers under
// Wine; the POSIX half must give the same. Cases where Wine is known to answer otherwise than
// current Windows are kept in tables of their own, run by the native build only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tolvex::platform {
namespace {

using namespace std::string_literals;

constexpr char16_t kUnitCanary = 0x7F7F;
constexpr char kByteCanary = 0x7F;

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const Utf8Case& c, std::ostream* out) {
    *out << c.name;
}

std::string caseName(const ::testing::TestParamInfo<Utf8Case>& info) {
    return info.param.name;
}

// UTF-8 to UTF-16. Each row is checked as a size query, into exactly the room, into more room,
// and into one unit too few (a surrogate pair at the end counts as one: two too few).
// Formatting is off for the table: clang-format would split its byte literals apart.
// clang-format off
const Utf8Case kUtf8ToUtf16Cases[] = {
    {"Ascii", "abc", u"abc"},
    {"AsciiLongerThanTheFastPath", "the quick brown fox jumps over the lazy dog",
     u"the quick brown fox jumps over the lazy dog"},
    {"AsciiRunBrokenAfterSixteen", "0123456789abcdef\xC3\xA9" "0123456789abcdef",
     u"0123456789abcdef\u00E9" u"0123456789abcdef"},
    {"EmbeddedZero", "a\0b"s, u"a\0b"s},
    {"OnlyZero", "\0"s, u"\0"s},
    {"TwoByteLowest", "\xC2\x80", u"\u0080"},
    {"TwoByteHighest", "\xDF\xBF", u"\u07FF"},
    {"ThreeByteLowest", "\xE0\xA0\x80", u"\u0800"},
    {"ThreeByteEuro", "\xE2\x82\xAC", u"\u20AC"},
    {"ThreeByteBelowSurrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"ThreeByteAboveSurrogates", "\xEE\x80\x80", u"\uE000"},
    {"ThreeByteHighest", "\xEF\xBF\xBF", u"\uFFFF"},
    {"ReplacementCharacterItself", "\xEF\xBF\xBD", u"\uFFFD"},
    {"FourByteLowest", "\xF0\x90\x80\x80", u"\U00010000"},
    {"FourByteEmoji", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"FourByteHighest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"FourByteAfterAscii", "a\xF0\x9F\x98\x80", u"a\U0001F600"},
    {"FourByteBeforeAscii", "\xF0\x9F\x98\x80" "b", u"\U0001F600b"},
    {"LoneContinuation", "\x80", u"\uFFFD"},
    {"ContinuationRun", "\x80\xBF", u"\uFFFD\uFFFD"},
    {"ContinuationAfterComplete", "\xC2\x80\x80", u"\u0080\uFFFD"},
    {"OverlongTwoByteZero", "\xC0\x80", u"\uFFFD\uFFFD"},
    {"OverlongTwoByteHighest", "\xC1\xBF", u"\uFFFD\uFFFD"},
    {"LeadF5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"LeadFE", "\xFE", u"\uFFFD"},
    {"LeadFF", "\xFF", u"\uFFFD"},
    {"TruncatedTwoByteAtEnd", "\xC2", u"\uFFFD"},
    {"TruncatedThreeByteAtEnd", "\xE2\x82", u"\uFFFD"},
    {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", u"\uFFFD"},
    {"TruncatedFourByteOfTwoAtEnd", "\xF1\x80\x80", u"\uFFFD"},
    {"TruncatedThreeByteBeforeAscii", "\xE2\x82" "A", u"\uFFFD" u"A"},
    {"TruncatedFourByteBeforeAscii", "\xF0\x9F\x98" "A", u"\uFFFD" u"A"},
    {"TruncatedFourByteBeforeAsciiAtEnd", "\xF4\x8F\xBF" "A", u"\uFFFD" u"A"},
    {"TruncatedBeforeLead", "\xE2\xC2\xA9", u"\uFFFD\u00A9"},
    {"TwoByteLeadBeforeLead", "\xC2\xC2\xA9", u"\uFFFD\u00A9"},
    {"TruncatedTwiceThenAscii", "\xE1\x80\xE1\x80" "A", u"\uFFFD\uFFFD" u"A"},
    {"ZeroBreaksSequence", "\xC2\0"s, u"\uFFFD\0"s},
    {"InvalidInsideAsciiRun", "0123456789abcdef\xFF" "0123456789abcdef",
     u"0123456789abcdef\uFFFD" u"0123456789abcdef"},
    {"InvalidLateInLongAsciiRun", "0123456789abcdefghijklmnopqrst\xFF" "0123456789abcdefghijklmnopqrst",
     u"0123456789abcdefghijklmnopqrst\uFFFD" u"0123456789abcdefghijklmnopqrst"},
};
// clang-format on

#ifndef _WIN32
// One U+FFFD per maximal subpart, as current Windows and the Unicode practice give them.
// Wine 8 gives other answers for these, so they are not in the shared table: its decoder takes
// the byte after E0, ED, F0 or F4 into the replacement even when that byte cannot follow
// there (E0 80 80 gives two U+FFFD, not three), and when a sequence is cut short near the end
// of the input it swallows the rest (E2 41 at the end gives one U+FFFD and no "A").
// Formatting is off for the table: clang-format would split its byte literals apart.
// clang-format off
const Utf8Case kUtf8ToUtf16CasesWineGetsWrong[] = {
    {"OverlongThreeByteZero", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"OverlongThreeByteHighest", "\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"OverlongFourByteZero", "\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"OverlongFourByteHighest", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"EncodedHighSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"EncodedLowSurrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"EncodedSurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"AboveLastCodePoint", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"ThreeByteLeadBeforeAsciiAtEnd", "\xE2" "A", u"\uFFFD" u"A"},
    {"SurrogateLeadBeforeAsciiAtEnd", "\xED" "A", u"\uFFFD" u"A"},
    {"FourByteLeadBeforeAsciiAtEnd", "\xF0" "A", u"\uFFFD" u"A"},
    {"FourByteCutBeforeAsciiAtEnd", "\xF0\x9F" "A", u"\uFFFD" u"A"},
};
// clang-format on
#endif

bool endsWithSurrogatePair(const std::u16string& text) {
    return text.size() >= 2 && text.back() >= 0xDC00 && text.back() <= 0xDFFF &&
           text[text.size() - 2] >= 0xD800 && text[text.size() - 2] <= 0xDBFF;
}

// The source in a buffer of exactly its size, so that AddressSanitizer sees any read past it.
template <typename Unit>
std::vector<Unit> exactly(const std::basic_string<Unit>& text) {
    return std::vector<Unit>(text.begin(), text.end());
}

template <typename Unit>
void expectCanaries(const std::vector<Unit>& buffer, std::size_t from, Unit canary) {
    for (std::size_t i = from; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], canary) << "written past the room at " << i;
    }
}

// One converter on one row, every way it can be called: the size query (with and without
// room given), exactly the room, more room, and room too small (answered 0); nothing is ever
// written past the room.
template <typename From, typename To>
void expectEveryRoom(int (*convert)(const From*, int, To*, int),
                     const std::basic_string<From>& text, const std::basic_string<To>& expected,
                     To canary, int shortRoom) {
    const std::vector<From> source = exactly(text);
    const int length = static_cast<int>(source.size());
    const int size = static_cast<int>(expected.size());

    EXPECT_EQ(convert(source.data(), length, nullptr, 0), size);
    EXPECT_EQ(convert(source.data(), length, nullptr, 99), size) << "null destination";

    std::vector<To> buffer(expected.size() + 4, canary);
    ASSERT_EQ(convert(source.data(), length, buffer.data(), size), size);
    EXPECT_EQ(std::basic_string<To>(buffer.data(), expected.size()), expected);
    expectCanaries(buffer, expected.size(), canary);

    buffer.assign(expected.size() + 8, canary);
    EXPECT_EQ(convert(source.data(), length, buffer.data(), size + 4), size);
    EXPECT_EQ(std::basic_string<To>(buffer.data(), expected.size()), expected);
    expectCanaries(buffer, expected.size(), canary);

    buffer.assign(static_cast<std::size_t>(shortRoom) + 4, canary);
    EXPECT_EQ(convert(source.data(), length, buffer.data(), shortRoom), 0) << "room too small";
    expectCanaries(buffer, static_cast<std::size_t>(shortRoom), canary);
}

class Utf8ToUtf16 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16, GivesTheSystemsUnits) {
    const Utf8Case& c = GetParam();
    const int shortRoom =
        static_cast<int>(c.utf16.size()) - (endsWithSurrogatePair(c.utf16) ? 2 : 1);
    expectEveryRoom(utf8ToUtf16, c.utf8, c.utf16, kUnitCanary, shortRoom);
}

INSTANTIATE_TEST_SUITE_P(Shared, Utf8ToUtf16, ::testing::ValuesIn(kUtf8ToUtf16Cases), caseName);
#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(WineGetsWrong, Utf8ToUtf16,
                         ::testing::ValuesIn(kUtf8ToUtf16CasesWineGetsWrong), caseName);

// A surrogate pair of which only the first unit fits: current Windows reports the room as
// too small; Wine 8 writes the high surrogate alone and counts it.
TEST(Utf8ToUtf16WineGetsWrong, RefusesRoomForHalfASurrogatePair) {
    char16_t buffer[3] = {kUnitCanary, kUnitCanary, kUnitCanary};
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80", 4, buffer, 1), 0);
    EXPECT_EQ(utf8ToUtf16("a\xF0\x9F\x98\x80", 5, buffer, 2), 0);
    EXPECT_EQ(buffer[2], kUnitCanary);
}
#endif

// UTF-16 to UTF-8, checked the same ways.
// Formatting is off for the table: clang-format would split its byte literals apart.
// clang-format off
const Utf8Case kUtf16ToUtf8Cases[] = {
    {"Ascii", "abc", u"abc"},
    {"AsciiLongerThanTheFastPath", "the quick brown fox jumps over the lazy dog",
     u"the quick brown fox jumps over the lazy dog"},
    {"AsciiRunBrokenAfterEight", "01234567\xC3\xA9" "01234567", u"01234567\u00E9" u"01234567"},
    {"EmbeddedZero", "a\0b"s, u"a\0b"s},
    {"OnlyZero", "\0"s, u"\0"s},
    {"TwoByteLowest", "\xC2\x80", u"\u0080"},
    {"TwoByteHighest", "\xDF\xBF", u"\u07FF"},
    {"ThreeByteLowest", "\xE0\xA0\x80", u"\u0800"},
    {"ThreeByteEuro", "\xE2\x82\xAC", u"\u20AC"},
    {"ThreeByteHighest", "\xEF\xBF\xBF", u"\uFFFF"},
    {"ReplacementCharacterItself", "\xEF\xBF\xBD", u"\uFFFD"},
    {"PairLowest", "\xF0\x90\x80\x80", u"\U00010000"},
    {"PairEmoji", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"PairHighest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"LoneHighSurrogate", "\xEF\xBF\xBD", u"\xD800"},
    {"LoneLowSurrogate", "\xEF\xBF\xBD", u"\xDC00"},
    {"HighSurrogateBeforeAscii", "\xEF\xBF\xBD" "x", u"\xD83D" u"x"},
    {"HighSurrogateAtEnd", "a\xEF\xBF\xBD", u"a\xDBFF"},
    {"LowBeforeHigh", "\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDE00\xD83D"},
    {"HighHighLow", "\xEF\xBF\xBD\xF0\x9F\x98\x80", u"\xD83D\xD83D\xDE00"},
    {"HighBeforeZero", "\xEF\xBF\xBD\0"s, u"\xD800\0"s},
    {"LoneSurrogateInsideAsciiRun", "01234567\xEF\xBF\xBD" "01234567",
     u"01234567\xDC00" u"01234567"},
    {"LoneSurrogateLateInLongAsciiRun", "0123456789abcdefghijklmnopqrst\xEF\xBF\xBD" "0123456789abcdefghijklmnopqrst",
     u"0123456789abcdefghijklmnopqrst\xDC00" u"0123456789abcdefghijklmnopqrst"},
    {"TwoByteLateInLongAsciiRun", "0123456789abcdefghijklmnopqrst\xC3\xA9" "0123456789abcdefghijklmnopqrst",
     u"0123456789abcdefghijklmnopqrst\u00E9" u"0123456789abcdefghijklmnopqrst"},
};
// clang-format on

class Utf16ToUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf16ToUtf8, GivesTheSystemsBytes) {
    const Utf8Case& c = GetParam();
    expectEveryRoom(utf16ToUtf8, c.utf16, c.utf8, kByteCanary, static_cast<int>(c.utf8.size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(Shared, Utf16ToUtf8, ::testing::ValuesIn(kUtf16ToUtf8Cases), caseName);

// Lengths and rooms that the interface answers with 0 (or with a size query), both ways.
struct ArgumentCase {
    const char* name;
    int sourceLength;
    bool destination;
    int room;
    int expected;
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

const ArgumentCase kArgumentCases[] = {
    {"EmptySourceSizeQuery", 0, false, 0, 0},
    {"EmptySourceIntoRoom", 0, true, 8, 0},
    {"NegativeSourceSizeQuery", -1, false, 0, 0},
    {"NegativeSourceIntoRoom", -1, true, 8, 0},
    {"DestinationWithoutRoom", 2, true, 0, 0},
    {"DestinationWithNegativeRoom", 2, true, -1, 0},
    {"NullDestinationWithRoomIsASizeQuery", 2, false, 8, 2},
};

std::string argumentCaseName(const ::testing::TestParamInfo<ArgumentCase>& info) {
    return info.param.name;
}

class TextArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(TextArguments, Utf8ToUtf16) {
    const ArgumentCase& c = GetParam();
    std::vector<char16_t> buffer(8, kUnitCanary);
    EXPECT_EQ(utf8ToUtf16("ab", c.sourceLength, c.destination ? buffer.data() : nullptr, c.room),
              c.expected);
    if (c.expected == 0) expectCanaries(buffer, 0, kUnitCanary);
}

TEST_P(TextArguments, Utf16ToUtf8) {
    const ArgumentCase& c = GetParam();
    std::vector<char> buffer(8, kByteCanary);
    EXPECT_EQ(utf16ToUtf8(u"ab", c.sourceLength, c.destination ? buffer.data() : nullptr, c.room),
              c.expected);
    if (c.expected == 0) expectCanaries(buffer, 0, kByteCanary);
}

INSTANTIATE_TEST_SUITE_P(Shared, TextArguments, ::testing::ValuesIn(kArgumentCases),
                         argumentCaseName);

// Every code point but the surrogates, in one text, both ways: the fast paths and the
// sequences meet at every length and position.
void appendUtf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

void appendUtf16(std::u16string& out, std::uint32_t point) {
    if (point < 0x10000) {
        out += static_cast<char16_t>(point);
    } else {
        out += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    }
}

TEST(TextRoundTrip, EveryCodePointBothWays) {
    std::string utf8;
    std::u16string utf16;
    for (std::uint32_t point = 0; point <= 0x10FFFF; ++point) {
        if (point >= 0xD800 && point <= 0xDFFF) continue;
        appendUtf8(utf8, point);
        appendUtf16(utf16, point);
        // Some ASCII between the longer sequences now and then, at shifting offsets.
        if (point % 61 == 0) {
            utf8.append(point % 23, 'a');
            utf16.append(point % 23, u'a');
        }
    }
    const int bytes = static_cast<int>(utf8.size());
    const int units = static_cast<int>(utf16.size());

    ASSERT_EQ(utf8ToUtf16(utf8.data(), bytes, nullptr, 0), units);
    std::u16string decoded(utf16.size(), u'\0');
    ASSERT_EQ(utf8ToUtf16(utf8.data(), bytes, decoded.data(), units), units);
    EXPECT_TRUE(decoded == utf16);

    ASSERT_EQ(utf16ToUtf8(utf16.data(), units, nullptr, 0), bytes);
    std::string encoded(utf8.size(), '\0');
    ASSERT_EQ(utf16ToUtf8(utf16.data(), units, encoded.data(), bytes), bytes);
    EXPECT_TRUE(encoded == utf8);
}

}  // namespace
}  // namespace tolvex::platform
