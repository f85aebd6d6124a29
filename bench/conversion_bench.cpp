// Text conversion of the POSIX platform layer against glibc's iconv on the same input, and the
// round trip of each script type through a native value record.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "bench_browser.h"
#include "native/value_conversion.h"
#include "platform/platform.h"
#include "library/entry_points.h"
#include "script/script_values.h"

namespace {

// Builds ASCII or mixed text of an exact byte length, then times its conversion in each direction
// with the platform layer and with iconv. Input and output buffers are made before the timed
// loops, so the loops hold conversion alone. The UTF-16 inputs come from the platform's own
// utf8ToUtf16 through widen, so both converters start from the same units. A last benchmark takes
// one script value per type to a native record and back, and needs the plug-in initialised with a
// browser table first.
std::string makeText(bool mixed, std::size_t bytes) {
    // The literal is split after \x9f because a hex escape takes every hex digit that follows, and
    // the e would become part of it. The mixed piece is 22 bytes in UTF-8 and 14 units in UTF-16,
    // with characters of one, two, three and four bytes.
    const std::string piece = mixed ? "Gr\xc3\xbc\xc3\x9f"
                                      "e, \xe4\xb8\x96\xe7\x95\x8c! \xf0\x9f\x98\x80 "
                                    : "The quick brown fox jumps. ";
    // Only whole pieces are appended and the rest is filled with x, so no character is cut in the
    // middle. For 64 mixed bytes that is two pieces (44 bytes) and 20 x.
    std::string text;
    while (text.size() + piece.size() <= bytes) text += piece;
    while (text.size() < bytes) text += 'x';
    return text;
}

std::u16string widen(const std::string& text) {
    // One unit per input byte is always enough, since no UTF-8 character has more UTF-16 units
    // than bytes. The string then shrinks to the count returned: 64 mixed bytes become 2 * 14 + 20
    // = 48 units.
    std::u16string wide(text.size(), u'\0');
    wide.resize(static_cast<std::size_t>(tolvex::platform::utf8ToUtf16(
        text.data(), static_cast<int>(text.size()), wide.data(), static_cast<int>(wide.size()))));
    return wide;
}

void setLabel(benchmark::State& state) {
    state.SetLabel(std::string(state.range(1) ? "mixed " : "ascii ") +
                   std::to_string(state.range(0)) + " B");
}

void BM_Utf8ToUtf16_Platform(benchmark::State& state) {
    const std::string text =
        makeText(state.range(1) != 0, static_cast<std::size_t>(state.range(0)));
    std::u16string out(text.size(), u'\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvex::platform::utf8ToUtf16(
            text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    setLabel(state);
}

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
    const std::string text =
        makeText(state.range(1) != 0, static_cast<std::size_t>(state.range(0)));
    std::u16string out(text.size(), u'\0');
    // Naming the byte order keeps iconv from writing a byte order mark, for which the buffer has
    // no room when the text is ASCII.
    iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : state) {
        // iconv advances both pointers and lowers both counts, so they are set anew in each
        // iteration; otherwise the second would find no input left. The space left is in bytes,
        // not units.
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        char* to = reinterpret_cast<char*>(out.data());
        std::size_t outLeft = out.size() * sizeof(char16_t);
        benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &to, &outLeft));
    }
    iconv_close(converter);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    setLabel(state);
}

void BM_Utf16ToUtf8_Platform(benchmark::State& state) {
    const std::u16string wide =
        widen(makeText(state.range(1) != 0, static_cast<std::size_t>(state.range(0))));
    // Three bytes per unit is the worst case: a single unit needs at most three, and a surrogate
    // pair needs four for its two.
    std::string out(wide.size() * 3, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvex::platform::utf16ToUtf8(
            wide.data(), static_cast<int>(wide.size()), out.data(), static_cast<int>(out.size())));
    }
    // Counts the UTF-8 size, not the UTF-16 input size, so the rates of both directions are in the
    // same measure.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(state.range(0)));
    setLabel(state);
}

void BM_Utf16ToUtf8_Iconv(benchmark::State& state) {
    const std::u16string wide =
        widen(makeText(state.range(1) != 0, static_cast<std::size_t>(state.range(0))));
    std::string out(wide.size() * 3, '\0');
    iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
    for (auto _ : state) {
        char* in = reinterpret_cast<char*>(const_cast<char16_t*>(wide.data()));
        std::size_t inLeft = wide.size() * sizeof(char16_t);
        char* to = out.data();
        std::size_t outLeft = out.size();
        benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &to, &outLeft));
    }
    iconv_close(converter);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(state.range(0)));
    setLabel(state);
}

void textSizes(benchmark::internal::Benchmark* b) {
    for (int mixed : {0, 1}) {
        for (int bytes : {64, 64 * 1024}) b->Args({bytes, mixed});
    }
}

BENCHMARK(BM_Utf8ToUtf16_Platform)->Apply(textSizes);
BENCHMARK(BM_Utf8ToUtf16_Iconv)->Apply(textSizes);
BENCHMARK(BM_Utf16ToUtf8_Platform)->Apply(textSizes);
BENCHMARK(BM_Utf16ToUtf8_Iconv)->Apply(textSizes);

// scriptToNative then nativeToScript, with every payload given back, per script type.
void BM_RoundTrip(benchmark::State& state) {
    tolvex::bench::BenchBrowser browser;
    NP_Initialize(browser.table());
    NPVariant value = tolvex::voidValue();
    static const char kText[] = "h\xc3\xa9llo, world";
    // The argument is the variant type itself. The string case points into static text, so value
    // owns nothing and is not released.
    switch (state.range(0)) {
        case NPVariantType_Void:
            state.SetLabel("void");
            break;
        case NPVariantType_Null:
            value.type = NPVariantType_Null;
            state.SetLabel("null");
            break;
        case NPVariantType_Bool:
            value.type = NPVariantType_Bool;
            value.value.boolValue = true;
            state.SetLabel("boolean");
            break;
        case NPVariantType_Int32:
            value.type = NPVariantType_Int32;
            value.value.intValue = 42;
            state.SetLabel("int32");
            break;
        case NPVariantType_Double:
            value.type = NPVariantType_Double;
            value.value.doubleValue = 2.5;
            state.SetLabel("double");
            break;
        default:
            value.type = NPVariantType_String;
            value.value.stringValue = {kText, sizeof(kText) - 1};
            state.SetLabel("string (14 bytes)");
            break;
    }
    for (auto _ : state) {
        // A fresh zeroed record for each trip. Both the record and the variant made from it are
        // cleared before the next one, so payloads do not pile up over the iterations.
        NativeValue record{};
        tolvex::scriptToNative(value, record);
        NPVariant back = tolvex::voidValue();
        tolvex::nativeToScript(record, back);
        benchmark::DoNotOptimize(back);
        tolvex::releaseValue(back);
        tolvex::clearNativeValue(record);
    }
}

// The range runs over consecutive enum values and stops before NPVariantType_Object, so the
// default case is reached for strings only.
BENCHMARK(BM_RoundTrip)->DenseRange(NPVariantType_Void, NPVariantType_String);

}  // namespace

BENCHMARK_MAIN();
