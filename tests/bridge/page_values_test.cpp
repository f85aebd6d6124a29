#include "bridge/page_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "native/host_heap.h"
#include "native/value_conversion.h"

namespace tolvex::bridge {
namespace {

class PageValues : public ::testing::Test {
  protected:
    void SetUp() override { installBrowserMemory(); }
};

// A page value, the record a component receives, and what the page gets back.
struct Travel {
    const char* page;
    NativeType type;
    const char* back;
};

TEST_F(PageValues, APageValueReachesAComponentAsThroughThePlugin) {
    const Travel cases[] = {
        {"{\"$\":\"undefined\"}", NativeType::Empty, "{\"$\":\"undefined\"}"},
        {"null", NativeType::Null, "null"},
        {"true", NativeType::Boolean, "true"},
        {"false", NativeType::Boolean, "false"},
        {"0", NativeType::Int32, "0"},
        {"-2147483648", NativeType::Int32, "-2147483648"},
        {"2147483647", NativeType::Int32, "2147483647"},
        {"2147483648", NativeType::Float64, "2147483648"},
        {"7.25", NativeType::Float64, "7.25"},
        {"{\"$\":\"-0\"}", NativeType::Float64, "{\"$\":\"-0\"}"},
        {"{\"$\":\"NaN\"}", NativeType::Float64, "{\"$\":\"NaN\"}"},
        {"{\"$\":\"Infinity\"}", NativeType::Float64, "{\"$\":\"Infinity\"}"},
        {"{\"$\":\"-Infinity\"}", NativeType::Float64, "{\"$\":\"-Infinity\"}"},
        {"\"\"", NativeType::WideString, "\"\""},
        {"\"\\u00e9t\\u00e9 \\ud83d\\ude00\"", NativeType::WideString, "\"\\u00e9t\\u00e9 \\ud83d\\ude00\""},
        // Objects of the page are not passed.
        {"{}", NativeType::Empty, "{\"$\":\"undefined\"}"},
        {"{\"$\":\"other\"}", NativeType::Empty, "{\"$\":\"undefined\"}"},
        {"[1]", NativeType::Empty, "{\"$\":\"undefined\"}"},
    };
    for (const Travel& c : cases) {
        SCOPED_TRACE(c.page);
        NativeRecord record;
        pageToNative(json::parse(c.page), record.get());
        EXPECT_EQ(static_cast<NativeType>(record.get().type), c.type);
        EXPECT_EQ(json::write(nativeToPage(record.get())), c.back);
    }
}

TEST_F(PageValues, AStringArrivesAsItsUnits) {
    NativeRecord record;
    pageToNative(json::parse("\"a\\u00e9\\ud83d\\ude00\""), record.get());
    ASSERT_EQ(static_cast<NativeType>(record.get().type), NativeType::WideString);
    const NativeWideString& text = record.get().value.wideStringValue;
    EXPECT_EQ(std::u16string(text.data, text.length), u"a\u00e9\U0001F600");
}

TEST_F(PageValues, AComponentsValuesComeBackAsThePluginHandsThem) {
    struct Answer {
        NativeValue record;
        const char* page;
    };
    auto make = [](NativeType type, auto fill) {
        NativeValue v{};
        v.type = static_cast<NativeTypeCode>(type);
        fill(v.value);
        return v;
    };
    const Answer cases[] = {
        {make(NativeType::Int8, [](auto& v) { v.int8Value = -5; }), "-5"},
        {make(NativeType::UInt8, [](auto& v) { v.uint8Value = 250; }), "250"},
        {make(NativeType::Int16, [](auto& v) { v.int16Value = -300; }), "-300"},
        {make(NativeType::UInt16, [](auto& v) { v.uint16Value = 65535; }), "65535"},
        {make(NativeType::UInt32, [](auto& v) { v.uint32Value = 4294967295u; }), "-1"},
        {make(NativeType::Float32, [](auto& v) { v.float32Value = 0.5f; }), "0.5"},
        {make(NativeType::Boolean, [](auto& v) { v.boolValue = 7; }), "true"},
        {make(NativeType::Date, [](auto& v) { v.dateValue = 36526.5; }),
         "\"Sat Jan 01 12:00:00 2000\\u000a\""},
        {make(NativeType::Date, [](auto& v) { v.dateValue = -1000.0; }), "\"\""},
        {make(NativeType::Blob, [](auto&) {}), "{\"$\":\"undefined\"}"},
        {make(static_cast<NativeType>(99), [](auto&) {}), "{\"$\":\"undefined\"}"},
    };
    for (const Answer& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(json::write(nativeToPage(c.record)), c.page);
    }
}

TEST_F(PageValues, UndefinedIsToldApart) {
    EXPECT_TRUE(isUndefined(undefinedValue()));
    EXPECT_FALSE(isUndefined(json::Value()));
    EXPECT_FALSE(isUndefined(json::parse("{\"$\":\"NaN\"}")));
    EXPECT_FALSE(isUndefined(json::Value("undefined")));
}

}  // namespace
}  // namespace tolvex::bridge
