// The messages between the plug-in and a component host: records of every kind cross by
// value into blocks of the receiver's heap, and a reader trusts no length, count or code of
// the frame it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "isolation/wire.h"
#include "isolation/wire_messages.h"
#include "native/host_heap.h"
#include "native/value_conversion.h"

namespace tolvex::wire {
namespace {

// The fields of a frame, without its length.
std::string body(const std::string& frame) {
    // A Reader starts at the kind byte, so the length prefix that finish() puts in front has to go
    // first.
    return frame.substr(kLengthBytes);
}

// The size is in bytes, not units, and must include any terminator wanted. The caller owns the
// block; the tests hand it to a NativeRecord, which releases it.
void* heapCopy(const void* bytes, std::size_t size) {
    void* block = hostHeapAllocate(size);
    std::memcpy(block, bytes, size);
    return block;
}

// A plain function pointer is enough for make because the lambdas in the table capture nothing.
struct RecordCase {
    const char* name;
    NativeValue (*make)();
    // What the receiver must find: the record's value bytes compared over this many.
    std::size_t scalarBytes;
};

NativeValue typed(NativeType type) {
    // The braces zero the whole value, so a text made this way has a null pointer and no length.
    NativeValue v{};
    v.type = type;
    return v;
}

// A size of 0 means that only the type is compared. The boolean holding 7 must arrive as 7, not
// normalized to 1, and the unknown type 99 must keep its code and the first four bytes of its
// value.
const RecordCase kRecords[] = {
    {"empty", [] { return typed(NativeType::Empty); }, 0},
    {"null", [] { return typed(NativeType::Null); }, 0},
    {"int16", [] { NativeValue v = typed(NativeType::Int16); v.value.int16Value = -7; return v; }, 2},
    {"int32", [] { NativeValue v = typed(NativeType::Int32); v.value.int32Value = -123456; return v; }, 4},
    {"uint32", [] { NativeValue v = typed(NativeType::UInt32); v.value.uint32Value = 0xfffffffeu; return v; }, 4},
    {"float32", [] { NativeValue v = typed(NativeType::Float32); v.value.float32Value = 1.5f; return v; }, 4},
    {"float64", [] { NativeValue v = typed(NativeType::Float64); v.value.float64Value = -2.25; return v; }, 8},
    {"date", [] { NativeValue v = typed(NativeType::Date); v.value.dateValue = 36526.5; return v; }, 8},
    {"time", [] {
         NativeValue v = typed(NativeType::Time);
         v.value.timeValue = {1, 2, 3, 4, 5, 100, 6, 200, 1};
         return v;
     }, sizeof(NativeTime)},
    {"boolean with an odd byte", [] { NativeValue v = typed(NativeType::Boolean); v.value.boolValue = 7; return v; }, 1},
    {"int8", [] { NativeValue v = typed(NativeType::Int8); v.value.int8Value = -1; return v; }, 1},
    {"unknown code", [] { NativeValue v = typed(static_cast<NativeType>(99)); v.value.int32Value = 42; return v; }, 4},
};

TEST(WireRecords, ScalarsAndTimesCrossWithTheirBytesAndCode) {
    for (const RecordCase& c : kRecords) {
        SCOPED_TRACE(c.name);
        const NativeValue sent = c.make();
        const std::string frame = body(Writer(Kind::Reply).record(sent).finish());
        Reader reader(frame);
        NativeRecord arrived;
        reader.record(arrived.get());
        // Reading must have used up the whole frame: finish() throws if bytes remain, so a record
        // that writes more than is read back fails here.
        reader.finish();
        EXPECT_EQ(arrived.get().type, sent.type);
        EXPECT_EQ(std::memcmp(&arrived.get().value, &sent.value, c.scalarBytes), 0);
    }
}

TEST(WireRecords, TextsAndBlobsArriveAsCopiesInBlocksOfTheReceiversHeap) {
    // Counted before any record exists and compared after the inner scope has destroyed both the
    // sent and the received ones, so a block lost on either side shows.
    const int64_t blocksBefore = hostHeapBlocksInUse();
    {
        NativeRecord wide;
        wide.get().type = NativeType::WideString;
        // Five units and the zero unit, two bytes each, make the 12 bytes copied.
        wide.get().value.wideStringValue = {static_cast<NativeChar*>(heapCopy(u"h\u00e9llo", 12)), 5};
        NativeRecord bytes;
        bytes.get().type = NativeType::String;
        // The three bytes include a zero and have no terminator, so only the length can tell where
        // the text ends.
        bytes.get().value.stringValue = {static_cast<char*>(heapCopy("a\0b", 3)), 3};
        NativeRecord blob;
        blob.get().type = NativeType::Blob;
        // A blob's value is just a pointer with no length beside it; its size has to come from the
        // heap block.
        blob.get().value.blob = heapCopy("\x01\x02\x03\x04", 4);

        Writer w(Kind::Reply);
        w.record(wide.get()).record(bytes.get()).record(blob.get());
        const std::string frame = body(w.finish());
        Reader reader(frame);
        NativeRecord got[3];
        for (NativeRecord& r : got) reader.record(r.get());
        reader.finish();

        const NativeWideString& w0 = got[0].get().value.wideStringValue;
        ASSERT_EQ(got[0].get().type, NativeType::WideString);
        // This must stop the test on a wrong length, because the lines below read five units and
        // the one after them.
        ASSERT_EQ(w0.length, 5u);
        EXPECT_NE(w0.data, wide.get().value.wideStringValue.data) << "a copy, never shared";
        EXPECT_EQ(std::u16string(w0.data, 5), u"h\u00e9llo");
        EXPECT_EQ(w0.data[5], 0) << "the zero unit the contract promises";
        // The receiver's block is again (5 + 1) * 2 = 12 bytes, though the length says 5.
        EXPECT_EQ(hostHeapBlockSize(w0.data).value_or(0), 12u);

        const NativeString& s1 = got[1].get().value.stringValue;
        ASSERT_EQ(s1.length, 3u);
        EXPECT_EQ(std::string(s1.data, 3), std::string("a\0b", 3));
        EXPECT_TRUE(hostHeapBlockSize(s1.data).has_value());

        ASSERT_EQ(got[2].get().type, NativeType::Blob);
        EXPECT_EQ(hostHeapBlockSize(got[2].get().value.blob).value_or(0), 4u);
        EXPECT_EQ(std::memcmp(got[2].get().value.blob, "\x01\x02\x03\x04", 4), 0);
    }
    EXPECT_EQ(hostHeapBlocksInUse(), blocksBefore) << "every copy is released with its record";
}

TEST(WireRecords, ATextIsReadNoFurtherThanItsBlockAndAReferenceCrossesAsItsCodeAlone) {
    NativeRecord wide;
    wide.get().type = NativeType::WideString;
    // Claims a thousand units in a block of three.
    wide.get().value.wideStringValue = {static_cast<NativeChar*>(heapCopy(u"ab", 6)), 1000};
    NativeValue target{};
    NativeValue reference = typed(NativeType::ValueRef);
    // The pointer is set on purpose, so that the null found on arrival proves it was dropped on
    // the way.
    reference.value.valueRef = &target;
    // A null text must keep its type and its null pointer, not turn into an empty text.
    NativeValue nullText = typed(NativeType::WideString);

    Writer w(Kind::Reply);
    w.record(wide.get()).record(reference).record(nullText);
    const std::string frame = body(w.finish());
    Reader reader(frame);
    NativeRecord got[3];
    for (NativeRecord& r : got) reader.record(r.get());
    reader.finish();
    // The block of 6 bytes holds 3 units, so the claimed 1000 is cut to 3. The zero unit at the
    // end then counts as text.
    EXPECT_EQ(got[0].get().value.wideStringValue.length, 3u);
    EXPECT_EQ(got[1].get().type, NativeType::ValueRef);
    EXPECT_EQ(got[1].get().value.valueRef, nullptr) << "no pointer of the other side arrives";
    EXPECT_EQ(got[2].get().type, NativeType::WideString);
    EXPECT_EQ(got[2].get().value.wideStringValue.data, nullptr);
}

TEST(WireFrames, FieldsReadBackInOrderAndNullTextsStayApartFromEmptyOnes) {
    Writer w(Kind::AddError);
    w.u32(65535).text(nullptr).text(u"").text(u"x\0y").i32(-5).u8(1);
    const std::string frame = w.finish();
    // The length in front counts the bytes after it, little-endian.
    ASSERT_GE(frame.size(), kLengthBytes);
    const auto* length = reinterpret_cast<const unsigned char*>(frame.data());
    EXPECT_EQ(std::size_t{length[0]} | std::size_t{length[1]} << 8 |
                  std::size_t{length[2]} << 16 | std::size_t{length[3]} << 24,
              frame.size() - kLengthBytes);
    const std::string fields = body(frame);
    Reader r(fields);
    EXPECT_EQ(r.kind(), Kind::AddError);
    EXPECT_EQ(r.u32(), 65535u);
    bool present = true;
    EXPECT_EQ(r.text(&present), u"");
    EXPECT_FALSE(present);
    EXPECT_EQ(r.text(&present), u"");
    EXPECT_TRUE(present);
    EXPECT_EQ(r.text(), u"x");
    EXPECT_EQ(r.i32(), -5);
    EXPECT_TRUE(r.flag());
    r.finish();
}

TEST(WireFrames, EveryFrameCutShortIsRefusedAndLeavesNothingBehind) {
    NativeRecord wide;
    wide.get().type = NativeType::WideString;
    wide.get().value.wideStringValue = {static_cast<NativeChar*>(heapCopy(u"text", 10)), 4};
    Writer w(Kind::CallMethod);
    // The reads below must follow this order exactly; records() writes the count that
    // recordCount() takes back.
    w.i32(1).text(u"Sum").u8(2).i32(2).records(&wide.get(), 1).u8(1);
    const std::string full = body(w.finish());
    // Taken after the sent text was allocated, so that block is in both counts and only blocks
    // made by the readers can make a difference.
    const int64_t blocksBefore = hostHeapBlocksInUse();
    // A cut of 1 keeps just the kind byte. The longest cut lacks only the final flag, so
    // everything before it reads well and flag() is the call that throws.
    for (std::size_t cut = 1; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string shortened = full.substr(0, cut);
        EXPECT_THROW(
            {
                Reader r(shortened);
                r.i32();
                r.text();
                r.u8();
                r.i32();
                const int32_t n = r.recordCount();
                for (int32_t i = 0; i < n; ++i) {
                    // Declared inside the loop so that an exception from a later read still
                    // releases what this record received.
                    NativeRecord record;
                    r.record(record.get());
                }
                r.flag();
                r.finish();
            },
            wire_error);
    }
    EXPECT_EQ(hostHeapBlocksInUse(), blocksBefore);
}

// The frame starts at its kind byte, without a length prefix. The read function makes the call
// that must throw; where it is empty, constructing the Reader must throw already.
struct BrokenCase {
    const char* name;
    std::string frame;
    void (*read)(Reader&);
};

// Takes ints because values above 127, such as 200, would be a narrowing error in a list of char.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

TEST(WireFrames, LengthsCountsAndCodesBeyondTheFrameAreRefused) {
    const BrokenCase cases[] = {
        {"unknown kind", bytes({200}), [](Reader&) {}},
        {"kind zero", bytes({0}), [](Reader&) {}},
        {"a flag of 2", bytes({64, 2}), [](Reader& r) { r.flag(); }},
        {"text of 2^31 units", bytes({64, 1, 0, 0, 0, 0x80}), [](Reader& r) { r.text(); }},
        {"text of units beyond the frame", bytes({64, 1, 3, 0, 0, 0, 'a', 0}),
         [](Reader& r) { r.text(); }},
        {"an absent text with units", bytes({64, 0, 1, 0, 0, 0, 'a', 0}),
         [](Reader& r) { r.text(); }},
        {"four billion records", bytes({64, 0xff, 0xff, 0xff, 0xff, 0, 0}),
         [](Reader& r) { r.recordCount(); }},
        {"a blob bigger than the frame", bytes({64, 23, 0, 1, 0xff, 0xff, 0xff, 0x7f}),
         [](Reader& r) {
             NativeRecord record;
             r.record(record.get());
         }},
        {"a wide text whose units overflow 32 bits", bytes({64, 22, 0, 1, 0, 0, 0, 0x80, 'a'}),
         [](Reader& r) {
             NativeRecord record;
             r.record(record.get());
         }},
        {"a scalar record cut short", bytes({64, 3, 0, 1, 2}),
         [](Reader& r) {
             NativeRecord record;
             r.record(record.get());
         }},
        {"bytes after the last field", bytes({64, 1}), [](Reader& r) { r.finish(); }},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(
            {
                Reader r(c.frame);
                c.read(r);
            },
            wire_error);
    }
}

// The fields of a message, without its length.
template <typename Message>
std::string fieldsOf(const Message& message) {
    return body(encode(message));
}

TEST(WireMessages, EachCrossesWithItsFieldsAndNullTextsStayApartFromEmptyOnes) {
    const Create create = decode<Create>(fieldsOf(Create{{7, -3, 9}, u"Reader", u"C:\\lib.dll"}));
    EXPECT_EQ(create.head.call, 7u);
    EXPECT_EQ(create.head.depth, -3);
    EXPECT_EQ(create.head.object, 9u);
    EXPECT_EQ(create.className, u"Reader");
    EXPECT_EQ(create.libraryPath, u"C:\\lib.dll");

    const ExternalEvent event =
        decode<ExternalEvent>(fieldsOf(ExternalEvent{4, std::nullopt, u"", u"data"}));
    EXPECT_EQ(event.object, 4u);
    EXPECT_FALSE(event.source.has_value());
    EXPECT_EQ(event.message, std::u16string());
    EXPECT_EQ(event.data, std::u16string(u"data"));

    // A call with an array's leading elements; its answer with a result and its outputs.
    NativeValue values[2] = {typed(NativeType::Int32), typed(NativeType::Float64)};
    values[0].value.int32Value = 5;
    values[1].value.float64Value = 2.5;
    CallMethod call{{1, 0, 2}, u"Sum", ArrayInput{3, Records::borrowing(values, 2)}, std::nullopt,
                    true};
    CallMethod read = decode<CallMethod>(fieldsOf(call));
    ASSERT_TRUE(read.array.has_value());
    EXPECT_FALSE(read.single.has_value());
    EXPECT_EQ(read.array->length, 3);
    ASSERT_EQ(read.array->leading.size(), 2);
    EXPECT_EQ(read.array->leading.data()[0].value.int32Value, 5);
    EXPECT_EQ(read.array->leading.data()[1].value.float64Value, 2.5);
    EXPECT_TRUE(read.wantsOutput);

    CallReply reply;
    reply.call = 1;
    reply.called = true;
    reply.parameterCount = 2;
    reply.result = Record::borrowing(values[0]);
    reply.outputs = Records::borrowing(values, 2);
    reply.ok = true;
    const CallReply answered = decode<CallReply>(fieldsOf(reply));
    ASSERT_TRUE(answered.result.has_value());
    EXPECT_EQ(answered.result->value().value.int32Value, 5);
    EXPECT_EQ(answered.outputs.size(), 2);
    EXPECT_TRUE(answered.ok);

    const HostInfoAnswer info = decode<HostInfoAnswer>(
        fieldsOf(HostInfoAnswer{HostDescriptionFields{u"39.0", u"Agent", 2}}));
    ASSERT_TRUE(info.description.has_value());
    EXPECT_EQ(info.description->userAgent, u"Agent");
    EXPECT_FALSE(decode<HostInfoAnswer>(fieldsOf(HostInfoAnswer{})).description.has_value());
}

// The host writes its events straight into the notices' queue: the same bytes as the
// message's own encoding, behind whatever the queue holds already.
TEST(WireMessages, AnEventAppendedDirectlyIsTheSameFrameAsItsEncoding) {
    struct Case {
        const char* name;
        const char16_t* source;
        const char16_t* message;
        const char16_t* data;
    };
    const std::u16string longData(3000, u'x');
    const Case cases[] = {
        {"texts", u"Reader", u"card", u"1234"},
        {"null and empty", nullptr, u"", nullptr},
        {"all null", nullptr, nullptr, nullptr},
        {"beyond the BMP and long", u"\U0001F600\u00fc", u"m", longData.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string queue = "ahead";
        appendExternalEvent(queue, 77, c.source, c.message, c.data);
        EXPECT_EQ(queue, "ahead" + encode(ExternalEvent{77, textOf(c.source), textOf(c.message),
                                                       textOf(c.data)}));
    }
}

TEST(WireMessages, AFrameThatIsNotTheMessageIsRefused) {
    struct Case {
        const char* name;
        std::string frame;
        void (*decodeAs)(const std::string&);
    };
    const Case cases[] = {
        {"another kind", fieldsOf(GetVersion{}),
         [](const std::string& f) { decode<Shutdown>(f); }},
        {"a field short", body(Writer(Kind::PropertyReadable).u32(0).i32(0).u32(0).finish()),
         [](const std::string& f) { decode<PropertyReadable>(f); }},
        {"a byte too many", fieldsOf(NumberReply{1, 2}) + std::string(1, '\0'),
         [](const std::string& f) { decode<NumberReply>(f); }},
        {"no name where one belongs",
         body(Writer(Kind::GetProperty).u32(0).i32(0).u32(0).text(nullptr).finish()),
         [](const std::string& f) { decode<GetProperty>(f); }},
        {"a fault no side knows", body(Writer(Kind::Failure).u32(1).u8(9).text(nullptr).finish()),
         [](const std::string& f) { decode<Failure>(f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t blocks = hostHeapBlocksInUse();
        EXPECT_THROW(c.decodeAs(c.frame), wire_error);
        EXPECT_EQ(hostHeapBlocksInUse(), blocks);
    }
}

}  // namespace
}  // namespace tolvex::wire
