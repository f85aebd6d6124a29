// POSIX half of the text converters, giving what the Windows UTF-8 code page gives on current
// systems: each maximal ill-formed subsequence of UTF-8 (Unicode's "maximal subpart" practice)
// and each lone surrogate of UTF-16 becomes one U+FFFD; zero units and bytes are text like any
// other. Long runs of ASCII, the common case for script text, go eight or sixteen at a time.
#include "platform/platform.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace tolvex::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr std::uint64_t kHighBitOfEachByte = 0x8080808080808080ULL;
constexpr std::uint64_t kNonAsciiBitsOfEachUnit = 0xFF80FF80FF80FF80ULL;

bool isContinuation(unsigned byte) { return (byte & 0xC0U) == 0x80U; }

// Writes into the destination when Write is set, otherwise only counts. Answers the number of
// units, or -1 when they do not fit in `room`.
template <bool Write>
std::int64_t decodeUtf8(const unsigned char* in, std::size_t size, char16_t* out,
                        std::size_t room) {
    std::size_t i = 0;
    std::size_t o = 0;
    auto put = [&](char16_t unit) -> bool {
        if constexpr (Write) {
            if (o >= room) return false;
            out[o] = unit;
        }
        ++o;
        return true;
    };

    while (i < size) {
        const unsigned lead = in[i];
        if (lead < 0x80U) {
            // A run of ASCII: sixteen bytes at a time while both sides have the room.
            while (i + 16 <= size) {
                std::uint64_t first;
                std::uint64_t second;
                std::memcpy(&first, in + i, 8);
                std::memcpy(&second, in + i + 8, 8);
                if ((first | second) & kHighBitOfEachByte) break;
                if constexpr (Write) {
                    if (o + 16 > room) break;
                    for (std::size_t k = 0; k < 16; ++k) out[o + k] = in[i + k];
                }
                i += 16;
                o += 16;
            }
            while (i < size && in[i] < 0x80U) {
                if (!put(in[i])) return -1;
                ++i;
            }
            continue;
        }

        // A lead byte and the continuation bytes that its position allows (Unicode Table 3-7).
        // Where a byte breaks the pattern, the bytes before it make one maximal subpart and
        // give one U+FFFD; the breaking byte starts afresh.
        std::size_t length;
        unsigned secondLow = 0x80U;
        unsigned secondHigh = 0xBFU;
        if (lead >= 0xC2U && lead <= 0xDFU) {
            length = 2;
        } else if (lead >= 0xE0U && lead <= 0xEFU) {
            length = 3;
            if (lead == 0xE0U) secondLow = 0xA0U;   // no overlong 3-byte forms
            if (lead == 0xEDU) secondHigh = 0x9FU;  // no surrogates
        } else if (lead >= 0xF0U && lead <= 0xF4U) {
            length = 4;
            if (lead == 0xF0U) secondLow = 0x90U;   // no overlong 4-byte forms
            if (lead == 0xF4U) secondHigh = 0x8FU;  // nothing above U+10FFFF
        } else {
            // A continuation byte without a lead, C0 and C1 (only ever overlong), F5 to FF.
            if (!put(kReplacement)) return -1;
            ++i;
            continue;
        }

        if (i + 1 >= size || in[i + 1] < secondLow || in[i + 1] > secondHigh) {
            if (!put(kReplacement)) return -1;
            i += 1;
            continue;
        }
        std::size_t taken = 2;
        while (taken < length && i + taken < size && isContinuation(in[i + taken])) ++taken;
        if (taken < length) {
            if (!put(kReplacement)) return -1;
            i += taken;
            continue;
        }

        if (length == 2) {
            if (!put(static_cast<char16_t>(((lead & 0x1FU) << 6) | (in[i + 1] & 0x3FU)))) {
                return -1;
            }
        } else if (length == 3) {
            if (!put(static_cast<char16_t>(((lead & 0x0FU) << 12) | ((in[i + 1] & 0x3FU) << 6) |
                                           (in[i + 2] & 0x3FU)))) {
                return -1;
            }
        } else {
            const std::uint32_t point = ((lead & 0x07U) << 18) | ((in[i + 1] & 0x3FU) << 12) |
                                        ((in[i + 2] & 0x3FU) << 6) | (in[i + 3] & 0x3FU);
            const std::uint32_t offset = point - 0x10000U;
            if constexpr (Write) {
                if (o + 2 > room) return -1;
            }
            put(static_cast<char16_t>(0xD800U + (offset >> 10)));
            put(static_cast<char16_t>(0xDC00U + (offset & 0x3FFU)));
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
    auto fits = [&](std::size_t bytes) -> bool {
        if constexpr (Write) return o + bytes <= room;
        return true;
    };

    while (i < size) {
        const std::uint32_t unit = in[i];
        if (unit < 0x80U) {
            // A run of ASCII: eight units at a time while both sides have the room.
            while (i + 8 <= size) {
                std::uint64_t first;
                std::uint64_t second;
                std::memcpy(&first, in + i, 8);
                std::memcpy(&second, in + i + 4, 8);
                if ((first | second) & kNonAsciiBitsOfEachUnit) break;
                if constexpr (Write) {
                    if (o + 8 > room) break;
                    for (std::size_t k = 0; k < 8; ++k) out[o + k] = static_cast<unsigned char>(in[i + k]);
                }
                i += 8;
                o += 8;
            }
            while (i < size && in[i] < 0x80U) {
                if (!fits(1)) return -1;
                if constexpr (Write) out[o] = static_cast<unsigned char>(in[i]);
                ++o;
                ++i;
            }
            continue;
        }

        std::uint32_t point = unit;
        std::size_t consumed = 1;
        if (unit >= 0xD800U && unit <= 0xDBFFU) {
            const bool paired = i + 1 < size && in[i + 1] >= 0xDC00U && in[i + 1] <= 0xDFFFU;
            if (paired) {
                point = 0x10000U + ((unit - 0xD800U) << 10) + (in[i + 1] - 0xDC00U);
                consumed = 2;
            } else {
                point = kReplacement;  // a high surrogate without its low one
            }
        } else if (unit >= 0xDC00U && unit <= 0xDFFFU) {
            point = kReplacement;  // a low surrogate without a high one before it
        }

        if (point < 0x800U) {
            if (!fits(2)) return -1;
            if constexpr (Write) {
                out[o] = static_cast<unsigned char>(0xC0U | (point >> 6));
                out[o + 1] = static_cast<unsigned char>(0x80U | (point & 0x3FU));
            }
            o += 2;
        } else if (point < 0x10000U) {
            if (!fits(3)) return -1;
            if constexpr (Write) {
                out[o] = static_cast<unsigned char>(0xE0U | (point >> 12));
                out[o + 1] = static_cast<unsigned char>(0x80U | ((point >> 6) & 0x3FU));
                out[o + 2] = static_cast<unsigned char>(0x80U | (point & 0x3FU));
            }
            o += 3;
        } else {
            if (!fits(4)) return -1;
            if constexpr (Write) {
                out[o] = static_cast<unsigned char>(0xF0U | (point >> 18));
                out[o + 1] = static_cast<unsigned char>(0x80U | ((point >> 12) & 0x3FU));
                out[o + 2] = static_cast<unsigned char>(0x80U | ((point >> 6) & 0x3FU));
                out[o + 3] = static_cast<unsigned char>(0x80U | (point & 0x3FU));
            }
            o += 4;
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
    return toResult(decodeUtf8<true>(bytes, size, destination,
                                     static_cast<std::size_t>(destinationUnits)));
}

}  // namespace tolvex::platform
