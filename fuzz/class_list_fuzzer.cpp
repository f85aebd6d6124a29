// The class list a library answers and the qualified names made from it, against a reference:
// the list splits at every "|" into items, empty ones included and nothing trimmed, and the
// items joined with "|" give the list back; a qualified name is the symbolic name, a full stop
// and the extension name up to its first zero unit, or that extension name alone when the
// symbolic name is empty. Texts are any UTF-16 units, zeros and lone surrogates included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "service/library_registration.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::u16string> referenceSplit(const std::u16string& list) {
    std::vector<std::u16string> items(1);
    for (const char16_t unit : list) {
        if (unit == u'|') {
            items.emplace_back();
        } else {
            items.back() += unit;
        }
    }
    return items;
}

std::u16string referenceQualified(const std::u16string& symbolic, const std::u16string& extension) {
    std::u16string name;
    for (const char16_t unit : extension) {
        if (unit == 0) break;
        name += unit;
    }
    return symbolic.empty() ? name : symbolic + u"." + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tolvex::fuzzing::Input input(data, size);
    const std::u16string symbolic = input.units(16);
    // The list's units come mostly from a small alphabet, so that bars and zeros are common.
    std::u16string list;
    while (input.left() >= 1) {
        const uint8_t pick = input.byte();
        static constexpr char16_t kAlphabet[] = {u'|', u'A', u'b', u'.', 0, 0xD800, 0xDC00, u' '};
        list += pick < 0xE0 ? kAlphabet[pick % 8] : input.raw<char16_t>();
    }
    const std::vector<std::u16string> items = tolvex::splitClassList(list);
    require(items == referenceSplit(list));
    std::u16string joined;
    for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? u"|" : u"") + items[i];
    require(joined == list);
    for (const std::u16string& item : items) {
        require(tolvex::qualifiedClassName(symbolic, item) == referenceQualified(symbolic, item));
    }
    return 0;
}
