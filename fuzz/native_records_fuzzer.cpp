// Native value records as a component may hand them over: any type code, payloads from the
// host heap with counts larger than their blocks, no buffer at all, the component's own memory,
// references to other records, to themselves or to nothing; converted into script values and
// disposed of as the host does. Then script values of every kind (invalid text included) into
// records and back, and parameter sequences read from and written into page arrays of odd
// lengths. Afterwards the host heap and the browser's books must be as they were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "browser/test_browser.h"
#include "fuzz_input.h"
#include "library/entry_points.h"
#include "native/host_heap.h"
#include "native/value_conversion.h"
#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "script/strings.h"

namespace {

using tolvex::fuzzing::Input;
using tolvex::testbrowser::Browser;
using tolvex::testbrowser::PageRef;
using tolvex::testbrowser::Value;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "native records: %s\n", what);
        std::abort();
    }
}

// One browser for the process, its table the plug-in's road to it, and an instance to act for.
struct World {
    World() {
        require(tolvex::acceptBrowserFuncs(Browser::functionTable()) == NPERR_NO_ERROR,
                "the browser's table is accepted");
        instance = browser.createInstanceHandle();
    }
    Browser browser;
    NPP instance = nullptr;
};

World& world() {
    static World* w = new World;
    return *w;
}

// Memory of the component's own, never a block of the host heap.
unsigned char foreign[64];

constexpr uint16_t kCodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,    13,
                               14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 99, 0xFFFF};

struct Records {
    std::vector<NativeValue> records;
    std::vector<void*> blocks;  // every host heap block made for them

    ~Records() {
        // The host gives back what is its to give; whatever a record of an unknown code or a
        // second reference left is returned here, and a block already returned is ignored.
        for (void* block : blocks) tolvex::hostHeapFree(block);
    }
};

// A payload for a text or blob: the unit size is 1 for bytes, 2 for wide text. Answers the
// pointer and sets the count, which for a block of the heap may claim more than it holds.
void* makePayload(Input& input, Records& made, std::size_t unit, uint32_t& count) {
    switch (input.choice(3)) {
        case 0:
            count = input.raw<uint32_t>() % 16;
            return nullptr;
        case 1: {
            const std::size_t size = input.choice(64);
            void* block = tolvex::hostHeapAllocate(size);
            if (!block) return nullptr;
            made.blocks.push_back(block);
            for (std::size_t i = 0; i < size; ++i)
                static_cast<unsigned char*>(block)[i] = input.byte();
            count = input.flag() ? input.raw<uint32_t>() : static_cast<uint32_t>(size / unit);
            return block;
        }
        default:
            // Memory that is not the heap's is taken at its word: the count stays inside it.
            for (unsigned char& b : foreign) b = input.byte();
            count = static_cast<uint32_t>(input.choice(sizeof foreign / unit + 1));
            return foreign;
    }
}

void fillRecords(Input& input, Records& made) {
    made.records.assign(1 + input.choice(8), NativeValue{});
    for (NativeValue& record : made.records) {
        const uint16_t code =
            input.flag() ? kCodes[input.choice(std::size(kCodes))] : input.raw<uint16_t>();
        record.type = static_cast<NativeType>(code);
        NativeValuePayload& v = record.value;
        switch (code) {
            case 8: {
                uint32_t count = 0;
                v.stringValue.data = static_cast<char*>(makePayload(input, made, 1, count));
                v.stringValue.length = count;
                break;
            }
            case 22: {
                uint32_t count = 0;
                v.wideStringValue.data =
                    static_cast<NativeChar*>(makePayload(input, made, 2, count));
                v.wideStringValue.length = count;
                break;
            }
            case 23: {
                uint32_t count = 0;
                v.blob = makePayload(input, made, 1, count);
                break;
            }
            case 12: {
                const std::size_t target = input.choice(made.records.size() + 1);
                v.valueRef = target < made.records.size() ? &made.records[target] : nullptr;
                break;
            }
            default: {
                // The value area as the bytes say: a Time of any fields, a Date of any double.
                unsigned char area[sizeof(NativeValuePayload)];
                for (unsigned char& b : area) b = input.byte();
                std::memcpy(&v, area, sizeof area);
                break;
            }
        }
    }
}

// How many bytes a script string made from the record may have at most.
std::size_t mostBytes(const NativeValue& record) {
    switch (static_cast<uint16_t>(record.type)) {
        case 6:
        case 7:
            return 25;  // the asctime form
        case 8: {
            const NativeString& s = record.value.stringValue;
            if (!s.data) return 0;
            const std::optional<std::size_t> block = tolvex::hostHeapBlockSize(s.data);
            return block ? std::min<std::size_t>(*block, s.length) : s.length;
        }
        case 22: {
            const NativeWideString& s = record.value.wideStringValue;
            if (!s.data) return 0;
            const std::optional<std::size_t> block = tolvex::hostHeapBlockSize(s.data);
            const std::size_t units =
                block ? std::min<std::size_t>(*block / 2, s.length) : s.length;
            return units * 3;
        }
        default:
            return 0;
    }
}

void recordsIntoScript(Input& input) {
    Records made;
    fillRecords(input, made);
    for (const NativeValue& record : made.records) {
        tolvex::ScriptValue value;
        const bool converted = tolvex::nativeToScript(record, value.get());
        if (converted && value.get().type == NPVariantType_String) {
            require(value.get().value.stringValue.UTF8Length <= mostBytes(record),
                    "a text is read no further than its payload");
        }
        if (!converted) require(value.get().type == NPVariantType_Void, "unconverted stays void");
    }
    // Disposed of as the host disposes of its records: each once.
    for (NativeValue& record : made.records) tolvex::clearNativeValue(record);
}

// A script value as a page or the browser may hand one over; a string's bytes are any bytes.
NPVariant scriptValue(Input& input, std::string& text, const PageRef& page) {
    NPVariant value = tolvex::voidValue();
    switch (input.choice(8)) {
        case 0:
            break;
        case 1:
            value.type = NPVariantType_Null;
            break;
        case 2: {
            value.type = NPVariantType_Bool;
            const uint8_t byte = input.byte();
            std::memcpy(&value.value.boolValue, &byte, 1);
            break;
        }
        case 3:
            value.type = NPVariantType_Int32;
            value.value.intValue = input.raw<int32_t>();
            break;
        case 4:
            value.type = NPVariantType_Double;
            value.value.doubleValue = input.raw<double>();
            break;
        case 5:
        case 6:
            text = input.bytes(48);
            value.type = NPVariantType_String;
            value.value.stringValue = {text.data(), static_cast<uint32_t>(text.size())};
            break;
        default:
            value.type = NPVariantType_Object;
            value.value.objectValue = page.get();
            break;
    }
    return value;
}

void scriptIntoRecords(Input& input) {
    const PageRef page = world().browser.createPageObject("value");
    for (int round = 0; round < 4 && !input.empty(); ++round) {
        std::string text;
        const NPVariant value = scriptValue(input, text, page);
        tolvex::NativeRecord record;
        const bool converted = tolvex::scriptToNative(value, record.get());
        require(converted == (value.type != NPVariantType_Object), "objects alone are refused");
        if (value.type != NPVariantType_String) continue;
        std::u16string expected;
        tolvex::utf8ToWide(text.data(), static_cast<int32_t>(text.size()), expected);
        const NativeWideString& wide = record.get().value.wideStringValue;
        require(wide.length == expected.size() &&
                    std::u16string(wide.data, wide.length) == expected &&
                    wide.data[wide.length] == 0,
                "a string arrives as its wide text, terminated");
        tolvex::ScriptValue back;
        tolvex::nativeToScript(record.get(), back.get());
        const std::string again(back.get().value.stringValue.UTF8Characters
                                    ? back.get().value.stringValue.UTF8Characters
                                    : "",
                                back.get().value.stringValue.UTF8Length);
        std::string normal = tolvex::wideToUtf8(expected);
        // Back as a script string, the text stops at a zero byte and zeros fill the rest.
        if (const std::size_t zero = normal.find('\0'); zero != std::string::npos) {
            normal.replace(zero, std::string::npos, normal.size() - zero, '\0');
        }
        require(again == normal, "and goes back as the same text");
    }
}

void parameterSequences(Input& input) {
    std::vector<Value> elements;
    for (std::size_t i = input.choice(6); i > 0; --i) {
        switch (input.choice(5)) {
            case 0:
                elements.emplace_back(input.raw<int32_t>());
                break;
            case 1:
                elements.emplace_back(input.raw<double>());
                break;
            case 2:
                elements.emplace_back(input.bytes(16));
                break;
            case 3:
                elements.emplace_back(nullptr);
                break;
            default:
                elements.emplace_back();
                break;
        }
    }
    PageRef array = world().browser.createArray(elements, "array");
    switch (input.choice(5)) {
        case 0:
            array.setLength(Value(input.raw<double>()));
            break;
        case 1:
            array.setLength(Value(input.raw<int32_t>()));
            break;
        case 2:
            array.setLength(Value("3"));
            break;
        default:
            break;  // the length the elements give
    }
    const int32_t count = static_cast<int32_t>(input.choice(7)) - 1;
    try {
        const tolvex::ParameterSequence records(count);
        const tolvex::ScriptArray view(world().instance, array.get());
        try {
            tolvex::readArrayIntoValues(view, records);
        } catch (const tolvex::conversion_error&) {
            // A length that is not a number.
        }
        tolvex::writeValuesIntoArray(records, view);
    } catch (const std::bad_array_new_length&) {
        require(count < 0, "only a count below zero cannot be made");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    World& w = world();
    const int64_t heapBefore = tolvex::hostHeapBlocksInUse();
    const std::size_t blocksBefore = w.browser.liveBlocks();
    const std::size_t objectsBefore = w.browser.liveObjects();
    const std::size_t violationsBefore = w.browser.violations().size();
    Input input(data, size);
    switch (input.choice(3)) {
        case 0:
            recordsIntoScript(input);
            break;
        case 1:
            scriptIntoRecords(input);
            break;
        default:
            parameterSequences(input);
            break;
    }
    w.browser.clearPageCalls();
    require(tolvex::hostHeapBlocksInUse() == heapBefore, "host heap blocks left behind");
    require(w.browser.liveBlocks() == blocksBefore, "browser memory left behind");
    require(w.browser.liveObjects() == objectsBefore, "objects left alive");
    if (w.browser.violations().size() != violationsBefore) {
        for (const auto& violation : w.browser.violations()) {
            std::fprintf(stderr, "%s\n", violation.text().c_str());
        }
        require(false, "the browser was called wrongly");
    }
    return 0;
}
