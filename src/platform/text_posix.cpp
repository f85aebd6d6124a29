// POSIX half of the text converters, giving what the Windows UTF-8 code page gives on current
// systems: each maximal ill-formed subsequence of UTF-8 (Unicode's "maximal subpart" practice)
// and each lone surrogate of UTF-16 becomes one U+FFFD; zero units and bytes are text like any
// other. Runs of ASCII, the common case for script text, go sixteen characters at a time with
// SSE2 (every x86-64) and eight at a time in a machine word elsewhere.
#include "platform/platform.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvex::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr std::uint64_t kHighBitOfEachByte = 0x8080808080808080ULL;
constexpr std::uint64_t kNonAsciiBitsOfEachUnit = 0xFF80FF80FF80FF80ULL;

bool isContinuation(unsigned byte) {
    return (byte & 0xC0U) == 0x80U;
}

// Four ASCII bytes (the low half of a word) spread into four 16-bit units, and back; the
// words are stored and loaded in the machine's order, so the lanes follow memory order on a
// little-endian machine (a big-endian one goes unit by unit instead).
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::uint64_t widenFour(std::uint64_t bytes) {
    bytes = (bytes | (bytes << 16)) & 0x0000FFFF0000FFFFULL;
    return (bytes | (bytes << 8)) & 0x00FF00FF00FF00FFULL;
}

std::uint64_t narrowFour(std::uint64_t units) {
    units = (units | (units >> 8)) & 0x0000FFFF0000FFFFULL;
    return (units | (units >> 16)) & 0x00000000FFFFFFFFULL;
}

// Writes into the destination when Write is set, otherwise only counts. Answers the number of
// units, or -1 when they do not fit in `room`.
template <bool Write>
std::int64_t decodeUtf8(const unsigned char* in, std::size_t size, char16_t* out,
                        std::size_t room) {
    std::size_t i = 0;
    std::size_t o = 0;
    // Checks the room for `units` more units; counting has all the room it needs.
    auto roomFor = [&](std::size_t units) -> bool {
        if constexpr (Write) return o + units <= room;
        return true;
    };
    auto put = [&](std::uint32_t unit) {
        if constexpr (Write) out[o] = static_cast<char16_t>(unit);
        ++o;
    };

    while (i < size) {
        const unsigned lead = in[i];
        if (lead < 0x80U) {
            // Short runs (the spaces and digits between words of other scripts) unit by
            // unit; a run that goes on is measured a word at a time and copied in bulk.
            const std::size_t shortEnd = i + 8 < size ? i + 8 : size;
            while (i < shortEnd && in[i] < 0x80U) {
                if (!roomFor(1)) return -1;
                put(in[i]);
                ++i;
            }
            if (i < shortEnd) continue;
#if defined(__SSE2__)
            while (i + 16 <= size) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
                if (_mm_movemask_epi8(bytes) != 0) break;
                if (!roomFor(16)) return -1;
                if constexpr (Write) {
                    const __m128i zero = _mm_setzero_si128();
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o),
                                     _mm_unpacklo_epi8(bytes, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8),
                                     _mm_unpackhi_epi8(bytes, zero));
                }
                i += 16;
                o += 16;
            }
#endif
            while (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, in + i, 8);
                if (word & kHighBitOfEachByte) break;
                if (!roomFor(8)) return -1;
                if constexpr (Write) {
                    if constexpr (kLittleEndian) {
                        const std::uint64_t low = widenFour(word & 0xFFFFFFFFULL);
                        const std::uint64_t high = widenFour(word >> 32);
                        std::memcpy(out + o, &low, 8);
                        std::memcpy(out + o + 4, &high, 8);
                    } else {
                        for (std::size_t k = 0; k < 8; ++k) out[o + k] = in[i + k];
                    }
                }
                i += 8;
                o += 8;
            }
            continue;
        }

        if (!roomFor(1)) return -1;

        // The well-formed sequences of Unicode Table 3-7, the plain ones first.
        if (lead >= 0xC2U && lead <= 0xDFU && i + 1 < size && isContinuation(in[i + 1])) {
            put(((lead & 0x1FU) << 6) | (in[i + 1] & 0x3FU));
            i += 2;
            continue;
        }
        if (lead >= 0xE1U && lead <= 0xEFU && lead != 0xEDU && i + 2 < size &&
            isContinuation(in[i + 1]) && isContinuation(in[i + 2])) {
            put(((lead & 0x0FU) << 12) | ((in[i + 1] & 0x3FU) << 6) | (in[i + 2] & 0x3FU));
            i += 3;
            continue;
        }

        // Everything else: E0 and ED (whose second byte has a narrower range), four-byte
        // sequences, and every ill-formed case. Where a byte breaks the pattern, the bytes
        // before it make one maximal subpart and give one U+FFFD; the breaking byte starts
        // afresh.
        std::size_t length;
        unsigned secondLow = 0x80U;
        unsigned secondHigh = 0xBFU;
        if (lead >= 0xC2U && lead <= 0xDFU) {
            length = 2;
        } else if (lead >= 0xE0U && lead <= 0xEFU) {
            length = 3;
            if (lead == 0xE0U) secondLow = 0xA0U;   // no overlong three-byte forms
            if (lead == 0xEDU) secondHigh = 0x9FU;  // no surrogates
        } else if (lead >= 0xF0U && lead <= 0xF4U) {
            length = 4;
            if (lead == 0xF0U) secondLow = 0x90U;   // no overlong four-byte forms
            if (lead == 0xF4U) secondHigh = 0x8FU;  // nothing above U+10FFFF
        } else {
            // A continuation byte without a lead, C0 and C1 (only ever overlong), F5 to FF.
            put(kReplacement);
            i += 1;
            continue;
        }

        if (i + 1 >= size || in[i + 1] < secondLow || in[i + 1] > secondHigh) {
            put(kReplacement);
            i += 1;
            continue;
        }
        std::size_t taken = 2;
        while (taken < length && i + taken < size && isContinuation(in[i + taken])) ++taken;
        if (taken < length) {
            put(kReplacement);
            i += taken;
            continue;
        }

        if (length == 2) {
            put(((lead & 0x1FU) << 6) | (in[i + 1] & 0x3FU));
        } else if (length == 3) {
            put(((lead & 0x0FU) << 12) | ((in[i + 1] & 0x3FU) << 6) | (in[i + 2] & 0x3FU));
        } else {
            if (!roomFor(2)) return -1;
            const std::uint32_t point = ((lead & 0x07U) << 18) | ((in[i + 1] & 0x3FU) << 12) |
                                        ((in[i + 2] & 0x3FU) << 6) | (in[i + 3] & 0x3FU);
            put(0xD800U + ((point - 0x10000U) >> 10));
            put(0xDC00U + ((point - 0x10000U) & 0x3FFU));
        }
        i += length;
    }
    return static_cast<std::int64_t>(o);
}

template <bool Write>
std::int64_t encodeUtf8(const char16_t* in, std::size_t size, unsigned char* out,
                        std::size_t room) {
    std::size_t i = 0;
    std::size_t o = 0;
    auto roomFor = [&](std::size_t bytes) -> bool {
        if constexpr (Write) return o + bytes <= room;
        return true;
    };
    auto put = [&](std::uint32_t byte) {
        if constexpr (Write) out[o] = static_cast<unsigned char>(byte);
        ++o;
    };

    while (i < size) {
        const std::uint32_t unit = in[i];
        if (unit < 0x80U) {
            const std::size_t shortEnd = i + 8 < size ? i + 8 : size;
            while (i < shortEnd && in[i] < 0x80U) {
                if (!roomFor(1)) return -1;
                put(in[i]);
                ++i;
            }
            if (i < shortEnd) continue;
#if defined(__SSE2__)
            while (i + 16 <= size) {
                const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
                const __m128i second =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
                const __m128i high = _mm_and_si128(_mm_or_si128(first, second),
                                                   _mm_set1_epi16(static_cast<short>(0xFF80)));
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) {
                    break;
                }
                if (!roomFor(16)) return -1;
                if constexpr (Write) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o),
                                     _mm_packus_epi16(first, second));
                }
                i += 16;
                o += 16;
            }
#endif
            while (i + 8 <= size) {
                std::uint64_t first;
                std::uint64_t second;
                std::memcpy(&first, in + i, 8);
                std::memcpy(&second, in + i + 4, 8);
                if ((first | second) & kNonAsciiBitsOfEachUnit) break;
                if (!roomFor(8)) return -1;
                if constexpr (Write) {
                    if constexpr (kLittleEndian) {
                        const std::uint64_t bytes = narrowFour(first) | (narrowFour(second) << 32);
                        std::memcpy(out + o, &bytes, 8);
                    } else {
                        for (std::size_t k = 0; k < 8; ++k) {
                            out[o + k] = static_cast<unsigned char>(in[i + k]);
                        }
                    }
                }
                i += 8;
                o += 8;
            }
            continue;
        }

        std::uint32_t point = unit;
        std::size_t consumed = 1;
        if (unit >= 0xD800U && unit <= 0xDBFFU) {
            if (i + 1 < size && in[i + 1] >= 0xDC00U && in[i + 1] <= 0xDFFFU) {
                point = 0x10000U + ((unit - 0xD800U) << 10) + (in[i + 1] - 0xDC00U);
                consumed = 2;
            } else {
                point = kReplacement;  // a high surrogate without its low one
            }
        } else if (unit >= 0xDC00U && unit <= 0xDFFFU) {
            point = kReplacement;  // a low surrogate without a high one before it
        }

        if (point < 0x800U) {
            if (!roomFor(2)) return -1;
            put(0xC0U | (point >> 6));
            put(0x80U | (point & 0x3FU));
        } else if (point < 0x10000U) {
            if (!roomFor(3)) return -1;
            put(0xE0U | (point >> 12));
            put(0x80U | ((point >> 6) & 0x3FU));
            put(0x80U | (point & 0x3FU));
        } else {
            if (!roomFor(4)) return -1;
            put(0xF0U | (point >> 18));
            put(0x80U | ((point >> 12) & 0x3FU));
            put(0x80U | ((point >> 6) & 0x3FU));
            put(0x80U | (point & 0x3FU));
        }
        i += consumed;
    }
    return static_cast<std::int64_t>(o);
}

// A result the int of the interface cannot carry is reported as a failure, as the system
// reports one it has no room for.
int toResult(std::int64_t units) {
    return units < 0 || units > INT_MAX ? 0 : static_cast<int>(units);
}

}  // namespace

int utf16ToUtf8(const char16_t* source, int sourceUnits, char* destination, int destinationBytes) {
    if (!source || sourceUnits <= 0) return 0;
    const auto size = static_cast<std::size_t>(sourceUnits);
    if (!destination) return toResult(encodeUtf8<false>(source, size, nullptr, 0));
    if (destinationBytes <= 0) return 0;
    return toResult(encodeUtf8<true>(source, size, reinterpret_cast<unsigned char*>(destination),
                                     static_cast<std::size_t>(destinationBytes)));
}

int utf8ToUtf16(const char* source, int sourceBytes, char16_t* destination, int destinationUnits) {
    if (!source || sourceBytes <= 0) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    const auto size = static_cast<std::size_t>(sourceBytes);
    if (!destination) return toResult(decodeUtf8<false>(bytes, size, nullptr, 0));
    if (destinationUnits <= 0) return 0;
    return toResult(
        decodeUtf8<true>(bytes, size, destination, static_cast<std::size_t>(destinationUnits)));
}

}  // namespace tolvex::platform
