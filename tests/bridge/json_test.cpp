#include "bridge/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::json {
namespace {

// Texts that read, and how they are written back (ASCII only, every other character escaped).
struct Reads {
    const char* text;
    const char* written;
};

TEST(Json, ReadsAndWritesBack) {
    const Reads cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "-0"},
        {"42", "42"},
        {"-17", "-17"},
        {"7.25", "7.25"},
        {"1e3", "1000"},
        {"2.5E-3", "0.0025000000000000001"},
        {"9007199254740993", "9007199254740992"},
        {"\"\"", "\"\""},
        {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
        {"\"\\b\\f\\n\\r\\t\"", "\"\\u0008\\u000c\\u000a\\u000d\\u0009\""},
        {"\"\\u00e9\"", "\"\\u00e9\""},
        {"\"\xc3\xa9\xe2\x98\xba\"", "\"\\u00e9\\u263a\""},
        // A pair of surrogates is one character; written again as the pair.
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
        {"\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\""},
        // A lone surrogate reads as U+FFFD, as a browser hands it to a plug-in.
        {"\"\\ud800x\"", "\"\\ufffdx\""},
        {"\"\\udc00\"", "\"\\ufffd\""},
        {"\"\\ud800\\u0041\"", "\"\\ufffdA\""},
        // Bytes that are no UTF-8: each a U+FFFD.
        {"\"\xff\"", "\"\\ufffd\""},
        {"\"\xc0\xaf\"", "\"\\ufffd\\ufffd\""},
        {"\"\xed\xa0\x80\"", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\"\xe2\x98\"", "\"\\ufffd\\ufffd\""},
        {"[]", "[]"},
        {"[1, [2, []], {\"a\": null}]", "[1,[2,[]],{\"a\":null}]"},
        {"{}", "{}"},
        {"{\"b\": 1, \"a\": 2}", "{\"a\":2,\"b\":1}"},
        // A repeated name: the last counts.
        {"{\"a\": 1, \"a\": 2}", "{\"a\":2}"},
    };
    for (const Reads& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(write(parse(c.text)), c.written);
        } catch (const json_error& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
}

TEST(Json, RefusesWhatIsNoJson) {
    const char* cases[] = {
        "", " ", "nul", "nulls", "tru", "True", "01", "-", "1.", ".5", "1e", "+1", "0x10",
        "\"", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"a\nb\"", "\"\t\"",
        "[", "[1,", "[1 2]", "[1,]", "{", "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}",
        "{\"a\":1 \"b\":2}", "1 2", "[] []", "nan", "Infinity", "'a'",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse(text), json_error);
    }
}

TEST(Json, NestingIsBoundedNotRecursedWithoutEnd) {
    const auto nested = [](int depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_NO_THROW(parse(nested(kMaxDepth, '[', ']')));
    EXPECT_THROW(parse(nested(kMaxDepth + 1, '[', ']')), json_error);
    // Far deeper than any stack could recurse: refused at once.
    EXPECT_THROW(parse(std::string(1000000, '[')), json_error);
    std::string objects;
    for (int i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth + 1, '}');
    EXPECT_THROW(parse(objects), json_error);
}

TEST(Json, NumbersThatAreNotFiniteAreWrittenAsNull) {
    EXPECT_EQ(write(Value(1.0 / 0.0)), "null");
    EXPECT_EQ(write(Value(-1.0 / 0.0)), "null");
    EXPECT_EQ(write(Value(0.0 / 0.0)), "null");
}

TEST(Json, NumbersReadBackAsTheSameDouble) {
    for (const double n : {0.1, 1.0 / 3.0, 1e300, -2.5e-300, 123456789.125, 4.9e-324}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(parse(write(Value(n))).asNumber(), n);
    }
}

TEST(Json, AValueOfAnotherKindIsRefused) {
    const Value value = parse("{\"a\": [1]}");
    EXPECT_THROW(value.asString(), json_error);
    EXPECT_THROW(value.find("a")->asObject(), json_error);
    EXPECT_EQ(value.find("b"), nullptr);
    EXPECT_EQ(parse("[1]").find("a"), nullptr);
    EXPECT_EQ(value.find("a")->asArray().at(0).asNumber(), 1);
}

}  // namespace
}  // namespace tolvex::json
