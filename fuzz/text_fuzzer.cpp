// The text converters against a reference written for reading, not for speed: UTF-8 to UTF-16
// with each maximal ill-formed subpart one U+FFFD (Unicode's Table 3-7 and its "maximal subpart"
// practice), UTF-16 to UTF-8 with each lone surrogate one U+FFFD. Both directions, the size
// query, a destination of exactly that size and one unit short, and the string helpers of the
// script layer over them; and a round trip gives back the text with its lone surrogates
// replaced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/platform.h"
#include "script/strings.h"

namespace {

// A fuzz run takes one direction: the input is read either as UTF-16 units or as UTF-8 bytes and
// handed to the matching check. The check first works out the expected text with the slow
// reference here, then asks the platform converter for the size, for a full conversion and for one
// with too little room, and last runs the script helpers. Any disagreement ends in an abort, which
// the fuzzer records as a crash. Nothing is kept between runs.
constexpr char16_t kReplacement = 0xFFFD;

// Expects a point up to 0x10FFFF that is not a surrogate. Above 0xFFFF it writes a pair: for
// 0x1F600 the offset is 0xF600, whose upper bits give 0xD83D and whose low ten bits give 0xDE00.
void appendPoint(std::u16string& out, uint32_t point) {
    if (point < 0x10000) {
        out += static_cast<char16_t>(point);
    } else {
        out += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    }
}

std::u16string referenceUtf8ToUtf16(const std::string& text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::u16string out;
    std::size_t i = 0;
    while (i < size) {
        const unsigned lead = in[i];
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        // These bounds apply to the second byte only. The branches narrow them where the lead
        // alone cannot rule out a bad point.
        unsigned low = 0x80;
        unsigned high = 0xBF;
        // 0xC0 and 0xC1 are left to the last branch, since they could only encode points below
        // 0x80 in two bytes.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            // A second byte below 0xA0 would spell a point under 0x800, which has a shorter form.
            low = 0xA0;
        } else if (lead >= 0xE1 && lead <= 0xEC) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            // Above 0x9F the point would fall in the surrogates, 0xD800 to 0xDFFF.
            high = 0x9F;
        } else if (lead >= 0xEE && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            // Above 0x8F the point would pass 0x10FFFF.
            high = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // The second byte has its own range; the later ones are any continuation byte.
        std::size_t taken = 1;
        // A second byte out of range is not consumed, so it is read again as a lead: E0 80 80
        // gives three replacements, one per byte.
        if (i + 1 < size && in[i + 1] >= low && in[i + 1] <= high) {
            taken = 2;
            while (taken < length && i + taken < size && in[i + taken] >= 0x80 &&
                   in[i + taken] <= 0xBF) {
                ++taken;
            }
        }
        // A sequence cut short costs one replacement for all its accepted bytes. F0 9F 98 41 gives
        // U+FFFD and then "A", because the 41 was not taken.
        if (taken < length) {
            out += kReplacement;
            i += taken;
            continue;
        }
        // The mask strips the length bits from the lead. E2 82 AC starts as 2, becomes 0x82, then
        // 0x20AC.
        uint32_t point = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (in[i + k] & 0x3F);
        appendPoint(out, point);
        i += length;
    }
    return out;
}

std::string referenceUtf16ToUtf8(const std::u16string& text) {
    std::string out;
    auto put = [&out](uint32_t byte) { out += static_cast<char>(byte); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        uint32_t point = text[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end counts as lone.
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half is already used; without this step it would be met again as a lone
            // surrogate.
            ++i;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = kReplacement;
        }
        if (point < 0x80) {
            put(point);
        } else if (point < 0x800) {
            put(0xC0 | (point >> 6));
            put(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            put(0xE0 | (point >> 12));
            put(0x80 | ((point >> 6) & 0x3F));
            put(0x80 | (point & 0x3F));
        } else {
            put(0xF0 | (point >> 18));
            put(0x80 | ((point >> 12) & 0x3F));
            put(0x80 | ((point >> 6) & 0x3F));
            put(0x80 | (point & 0x3F));
        }
    }
    return out;
}

// The text with each lone surrogate replaced, as a round trip through UTF-8 gives it back.
std::u16string withoutLoneSurrogates(const std::u16string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out += unit;
            out += text[++i];
        } else {
            out += unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit;
        }
    }
    return out;
}

// Unlike assert, this still checks in a build with NDEBUG.
void require(bool condition) {
    if (!condition) std::abort();
}

void checkUtf8(const std::string& text) {
    const std::u16string expected = referenceUtf8ToUtf16(text);
    const int length = static_cast<int>(text.size());
    const int needed = tolvex::platform::utf8ToUtf16(text.data(), length, nullptr, 0);
    require(needed == static_cast<int>(expected.size()));
    // An empty result has no shorter buffer to try: needed - 1 would be negative.
    if (needed > 0) {
        // The extra unit is a guard: it must still hold '#' after the call, or the converter wrote
        // past the size it was given.
        std::vector<char16_t> exact(static_cast<std::size_t>(needed) + 1, u'#');
        require(tolvex::platform::utf8ToUtf16(text.data(), length, exact.data(), needed) == needed);
        require(std::u16string(exact.data(), static_cast<std::size_t>(needed)) == expected);
        require(exact[static_cast<std::size_t>(needed)] == u'#');
        std::vector<char16_t> shorter(static_cast<std::size_t>(needed), u'#');
        // When needed is 1 this passes a capacity of 0 with a real pointer, and the answer must
        // still be 0, not the size.
        require(tolvex::platform::utf8ToUtf16(text.data(), length, shorter.data(), needed - 1) ==
                0);
    }
    // Starting with old content shows that the helper replaces the string instead of appending,
    // also when the input is empty.
    std::u16string wide = u"previous";
    tolvex::utf8ToWide(text.data(), length, wide);
    require(wide == expected);
    // What came in as UTF-8 goes back as the reference's UTF-8 of the decoded text.
    require(tolvex::wideToUtf8(wide) == referenceUtf16ToUtf8(expected));
}

void checkUtf16(const std::u16string& text) {
    const std::string expected = referenceUtf16ToUtf8(text);
    const int units = static_cast<int>(text.size());
    const int needed = tolvex::platform::utf16ToUtf8(text.data(), units, nullptr, 0);
    require(needed == static_cast<int>(expected.size()));
    if (needed > 0) {
        std::vector<char> exact(static_cast<std::size_t>(needed) + 1, '#');
        require(tolvex::platform::utf16ToUtf8(text.data(), units, exact.data(), needed) == needed);
        require(std::string(exact.data(), static_cast<std::size_t>(needed)) == expected);
        require(exact[static_cast<std::size_t>(needed)] == '#');
        std::vector<char> shorter(static_cast<std::size_t>(needed), '#');
        require(tolvex::platform::utf16ToUtf8(text.data(), units, shorter.data(), needed - 1) == 0);
    }
    std::string bytes = "previous";
    tolvex::wideToUtf8(text.data(), units, bytes);
    require(bytes == expected);
    // Compared with the repaired text and not the input, because a lone surrogate does not survive
    // the trip.
    require(tolvex::utf8ToWide(bytes) == withoutLoneSurrogates(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tolvex::fuzzing::Input input(data, size);
    const bool asUtf16 = input.flag();
    if (asUtf16) {
        // Units are taken two bytes at a time, so an odd last byte is left unread.
        std::u16string text;
        while (input.left() >= 2) text += input.raw<char16_t>();
        checkUtf16(text);
    } else {
        std::string text;
        while (!input.empty()) text += static_cast<char>(input.byte());
        checkUtf8(text);
    }
    return 0;
}
