// The component driver as a program that is no plug-in uses it: its one header, records and
// UTF-16 text, and a HostRequests of its own that answers what the component asks. Driven here
// with the configurable component, configured from the environment as it loads.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "isolation_component_paths.h"
#include "native/component_driver.h"
#include "script/exceptions.h"
#include "support/scoped_environment.h"

namespace tolvex {
namespace {

constexpr const char* kDescription = R"(
    class Reader
      extension "Rdr"
      version 5
      property Title rw wstr:"hello"
      property Serial r i32:77
      method Sum 2 returns echo 0
        default 1 i32:10
      method Scan 1
        do AddError 7 "Reader" "paper out" 0
        do ExternalEvent "Reader" "card" "1234" times 3 thread
      method Ask 0 returns answer
        do Read "key"
      method Fails 0 returns i32:3 fail
)";

std::u16string textOf(const NativeValue& record) {
    if (record.type != NativeType::WideString || !record.value.wideStringValue.data) return u"?";
    return {record.value.wideStringValue.data, record.value.wideStringValue.length};
}

// Records every request; answers Read with the text "from the host".
class RecordingHost final : public HostRequests {
  public:
    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }

  private:
    void note(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    bool addError(uint16_t code, const NativeChar*, const NativeChar*, int32_t) override {
        note("addError " + std::to_string(code));
        return true;
    }
    bool readSetting(const NativeChar*, NativeValue& value) override {
        note("readSetting");
        static const std::u16string answer = u"from the host";
        auto* text =
            static_cast<NativeChar*>(hostHeapAllocate((answer.size() + 1) * sizeof(NativeChar)));
        if (!text) return false;
        std::char_traits<char16_t>::copy(text, answer.c_str(), answer.size() + 1);
        value.type = NativeType::WideString;
        value.value.wideStringValue.data = text;
        value.value.wideStringValue.length = static_cast<uint32_t>(answer.size());
        return true;
    }
    bool writeSetting(const NativeChar*, const NativeValue&) override { return false; }
    bool registerProfile(const NativeChar*) override { return false; }
    bool queryBox(const NativeChar*, NativeValue&) override { return false; }
    bool messageBox(const NativeChar*) override { return false; }
    bool hostInfo(HostDescription&) override { return false; }
    bool externalEvent(const NativeChar*, const NativeChar* message, const NativeChar*) override {
        note("externalEvent " + std::string(message && message[0] == u'c' ? "card" : "?"));
        return true;
    }
    bool setStatusLine(const NativeChar*) override { return false; }
    void resetStatusLine() override {}
    bool setEventBufferDepth(int32_t) override { return false; }
    int32_t eventBufferDepth() override { return 0; }

    std::mutex lock_;
    std::vector<std::string> calls_;
};

class ComponentDriverTest : public ::testing::Test {
  protected:
    testing::ScopedEnvironment description{"TOLVEX_ISOLATION_TEST_DESCRIPTION", kDescription};
    RecordingHost requests;
    HostTables tables{requests};
    ComponentDriver driver;
};

TEST_F(ComponentDriverTest, DrivesAComponentThroughItsLifeWithRecordsAlone) {
    ASSERT_TRUE(driver.create(u"Reader", isolation_components::kFromEnvironment, tables));
    EXPECT_TRUE(driver.hasObject());
    EXPECT_EQ(driver.version(), 5);
    EXPECT_EQ(driver.extensionName(), std::u16string(u"Rdr"));
    EXPECT_EQ(driver.propertyCount(), 2);
    EXPECT_EQ(driver.findProperty(u"Serial"), 1);
    EXPECT_EQ(driver.propertyName(0, 0), std::u16string(u"Title"));

    NativeRecord title;
    driver.getProperty(std::u16string(u"Title"), title.get());
    EXPECT_EQ(textOf(title.get()), u"hello");
    NativeRecord number;
    number.get().type = NativeType::Int32;
    number.get().value.int32Value = 3;
    EXPECT_TRUE(driver.setProperty(std::u16string(u"Serial"), number.get()))
        << "a value for a read-only property is dropped, not refused";
    NativeRecord serial;
    driver.getProperty(std::u16string(u"Serial"), serial.get());
    EXPECT_EQ(serial.get().value.int32Value, 77);
    EXPECT_THROW(driver.getProperty(std::u16string(u"Nope"), title.get()), lib_exception);

    // One description, then a call with the first parameter given and the second defaulted.
    {
        const ComponentDriver::Operation call(driver);
        const MethodShape sum = driver.describeMethod(call, std::u16string(u"Sum"));
        EXPECT_EQ(sum.parameterCount, 2);
        EXPECT_TRUE(sum.returnsValue);
        ParameterSequence parameters(sum.parameterCount);
        parameters[0].type = NativeType::Int32;
        parameters[0].value.int32Value = 4;
        NativeRecord result;
        EXPECT_TRUE(driver.call(call, sum, parameters, 1, result.get()));
        EXPECT_EQ(result.get().value.int32Value, 4);
        EXPECT_EQ(parameters[1].value.int32Value, 10) << "the default of the second";
        EXPECT_THROW(driver.describeMethod(call, std::u16string(u"Missing")), lib_exception);
        NativeRecord failed;
        const MethodShape fails = driver.describeMethod(call, std::u16string(u"Fails"));
        EXPECT_FALSE(driver.call(call, fails, ParameterSequence(0), 0, failed.get()));
    }

    EXPECT_TRUE(driver.done());
    EXPECT_FALSE(driver.hasObject());
    EXPECT_THROW(driver.getProperty(std::u16string(u"Title"), title.get()), lib_exception);
}

TEST_F(ComponentDriverTest, WhatTheComponentAsksGoesToTheHostRequests) {
    ASSERT_TRUE(driver.create(u"Reader", isolation_components::kFromEnvironment, tables));
    {
        const ComponentDriver::Operation call(driver);
        NativeRecord ignored;
        const MethodShape scan = driver.describeMethod(call, std::u16string(u"Scan"));
        EXPECT_TRUE(
            driver.call(call, scan, ParameterSequence(scan.parameterCount), 0, ignored.get()));
        // The events come from the component's own thread, which the method waited for.
        EXPECT_EQ(requests.calls(),
                  (std::vector<std::string>{"addError 7", "externalEvent card",
                                            "externalEvent card", "externalEvent card"}));
        NativeRecord answer;
        const MethodShape ask = driver.describeMethod(call, std::u16string(u"Ask"));
        EXPECT_TRUE(driver.call(call, ask, ParameterSequence(0), 0, answer.get()));
        EXPECT_EQ(textOf(answer.get()), u"from the host");
    }
    EXPECT_TRUE(driver.done());
}

}  // namespace
}  // namespace tolvex
