#include "veltan/json.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "testing/support/testing.h"

namespace Veltan {
namespace JSON {
namespace {

struct Result {
    Value value;
    bool complete;
    bool error;
};

Result parse(const std::string& text) {
    Result result;
    Parser parser(result.value);
    parser.run(text);
    result.complete = parser.complete();
    result.error = parser.error();
    return result;
}

Value parsed(const std::string& text) {
    Result result = parse(text);
    EXPECT_TRUE(result.complete && !result.error) << text;
    return result.value;
}

TEST(JSONParser, Scalars) {
    EXPECT_EQ(boost::get<std::int64_t>(parsed("1")), 1);
    EXPECT_EQ(boost::get<std::int64_t>(parsed(" -0 ")), 0);
    EXPECT_EQ(boost::get<std::int64_t>(parsed("9223372036854775807")),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(boost::get<std::int64_t>(parsed("9223372036854775808")),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(boost::get<std::int64_t>(parsed("-9223372036854775809")),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(boost::get<double>(parsed("1E+5")), 1e5);
    EXPECT_EQ(boost::get<double>(parsed("-0.25")), -0.25);
    EXPECT_EQ(boost::get<double>(parsed("2e-3")), 2e-3);
    EXPECT_EQ(boost::get<std::string>(parsed("\"abc\"")), "abc");
    EXPECT_EQ(boost::get<bool>(parsed("true")), true);
    EXPECT_EQ(boost::get<bool>(parsed("\tfalse\r\n")), false);
    EXPECT_EQ(parsed("null").which(), 0);
}

TEST(JSONParser, RefusedAndIncomplete) {
    struct Case {
        const char* text;
        bool error;  // else incomplete without error
    };
    for (const Case& c : std::vector<Case>{
             {"01", true},         {"1.", false},       {"1e", false},       {"-", false},
             {"NaN", true},        {"Infinity", true},  {"tru", false},      {"True", true},
             {"\"abc", false},     {"\"a\tb\"", true},  {"{} {}", true},     {"[1,]", true},
             {"{\"a\":1,}", true}, {"{a:1}", true},     {"\"\\x\"", true},   {"\"\\u12g4\"", true},
             {"[1 2]", true},      {"", false},         {"{\"a\" 1}", true}, {".5", true},
             {"1.e3", true},       {"\"\\u00\"", true}, {"[", false},        {"{\"a\":", false},
         }) {
        Result r = parse(c.text);
        EXPECT_FALSE(r.complete) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

TEST(JSONParser, StructuresAndMembers) {
    Value v = parsed(R"( {"a": [1, 2.5, "x", {"b": null}], "": true, "a2": {}} )");
    const Object& root = boost::get<Object>(v);
    ASSERT_EQ(root.size(), 3u);
    const Array& a = boost::get<Array>(root.at("a"));
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(boost::get<std::int64_t>(a[0]), 1);
    EXPECT_EQ(boost::get<double>(a[1]), 2.5);
    EXPECT_EQ(boost::get<std::string>(a[2]), "x");
    EXPECT_EQ(boost::get<Object>(a[3]).at("b").which(), 0);
    EXPECT_EQ(boost::get<bool>(root.at("")), true);
    EXPECT_TRUE(boost::get<Object>(root.at("a2")).empty());
    EXPECT_THROW(boost::get<Array>(root.at("a2")), boost::bad_get);

    Value dup = parsed(R"({"k": {"x": 1}, "k": 2})");
    EXPECT_EQ(boost::get<std::int64_t>(boost::get<Object>(dup).at("k")), 2);

    Value copy = v;  // deep copy
    boost::get<Array>(boost::get<Object>(copy)["a"]).clear();
    EXPECT_EQ(boost::get<Array>(boost::get<Object>(v).at("a")).size(), 4u);
}

TEST(JSONParser, ErrorKeepsWhatWasStored) {
    Result r = parse(R"({"a": 1, "b": [true,]})");
    EXPECT_TRUE(r.error);
    const Object& root = boost::get<Object>(r.value);
    EXPECT_EQ(boost::get<std::int64_t>(root.at("a")), 1);
    EXPECT_EQ(boost::get<bool>(boost::get<Array>(root.at("b")).at(0)), true);
}

TEST(JSONParser, Unescape) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        // A surrogate without its partner is replaced, keeping the text valid UTF-8.
        {R"("\ud83dx")", "\xEF\xBF\xBDx"},
        {R"("\ude00")", "\xEF\xBF\xBD"},
        {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"("\ud83d\n\ude00")", "\xEF\xBF\xBD\n\xEF\xBF\xBD"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
        {R"("a\u0041b")", "aAb"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(boost::get<std::string>(parsed(text)), expected) << text;
    }
    EXPECT_EQ(boost::get<Object>(parsed(R"({"\u0041": 1})")).count("A"), 1u);
}

TEST(JSONParser, NestingIsBounded) {
    std::string deep = std::string(Parser::kMaxDepth, '[') + std::string(Parser::kMaxDepth, ']');
    EXPECT_TRUE(parse(deep).complete);
    std::string deeper = "[" + deep + "]";
    Result r = parse(deeper);
    EXPECT_TRUE(r.error);
    std::string objects;
    for (std::size_t i = 0; i <= Parser::kMaxDepth; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_TRUE(parse(objects).error);
    EXPECT_TRUE(parse(std::string(100000, '[')).error);
}

// Input given in pieces is bounded in all: a text that would pass the bound is refused before
// its end, one just inside it is read.
TEST(JSONParser, InputIsBounded) {
    auto inPieces = [](const std::string& text) {
        Result result;
        Parser parser(result.value);
        parser.init();
        const std::size_t piece = 65536;
        for (std::size_t at = 0; at < text.size() && !parser.error(); at += piece) {
            parser.run(text.data() + at, std::min(piece, text.size() - at), false);
        }
        parser.run(nullptr, 0, true);
        result.complete = parser.complete();
        result.error = parser.error();
        return result;
    };
    const std::size_t bound = Parser::kMaxInputBytes;
    EXPECT_TRUE(inPieces("[\"" + std::string(bound - 100, 'a') + "\"]").complete);
    EXPECT_TRUE(inPieces("[\"" + std::string(bound, 'a') + "\"]").error);
}

// A text given in two pieces, cut at every byte, parses as it does whole (tokens that span the
// cut are carried over).
TEST(JSONParser, PiecesSplitAtEveryByte) {
    const std::string text =
        R"( {"name": "va\"lue\u00e9", "n": -12.5e2, "list": [1, 22, {"x": [true, null]}], "z": 7} )";
    Value whole = parsed(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Value value;
        Parser parser(value);
        parser.init();
        std::string first = text.substr(0, cut);
        std::string second = text.substr(cut);
        std::size_t consumed = parser.run(first.data(), first.size(), false);
        first.assign(first.size(), '#');  // nothing may still point into a finished piece
        consumed += parser.run(second.data(), second.size(), true);
        ASSERT_TRUE(parser.complete()) << cut;
        EXPECT_EQ(consumed, text.size());
        EXPECT_TRUE(value == whole) << cut;
    }
}

TEST(JSONParser, StreamWithShortReads) {
    testing_support::ScriptedStream stream(R"([1, "two", {"three": 3.0}])");
    stream.readLimits = {1, 1, 2, 3, 5, 1, 1};
    Value value;
    Parser parser(value);
    EXPECT_EQ(parser.run(stream), stream.data.size());
    EXPECT_TRUE(parser.complete());
    EXPECT_TRUE(value == parsed(stream.data));

    // A number at the very end is stored by the end-of-stream step.
    testing_support::ScriptedStream number("42");
    Value n;
    Parser numberParser(n);
    numberParser.run(number);
    EXPECT_EQ(boost::get<std::int64_t>(n), 42);
}

// The public JSON parser conformance suite, kept in the tree (testing/data/json, with its
// licence). y_ files must parse, n_ files must fail or stay incomplete, i_ files may do either
// but must not crash.
TEST(JSONParser, ConformanceSuite) {
    const std::filesystem::path dir =
        testing_support::sourceDir() / "testing" / "data" / "json" / "test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no JSON conformance suite at " << dir;
    // Where this parser departs from strict JSON (bytes of 0x80 and above pass unchecked,
    // integers beyond 64 bits saturate, a lone surrogate escape becomes U+FFFD, nesting stops
    // at kMaxDepth) the suite's files are all i_ files, or n_ files that fail for another
    // reason as well: no n_ file is accepted on purpose.
    const std::set<std::string> acceptedOnPurpose;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        Result r = parse(content.str());
        bool accepted = r.complete && !r.error;
        ++files;
        if (name.rfind("y_", 0) == 0) {
            EXPECT_TRUE(accepted) << name;
        } else if (name.rfind("n_", 0) == 0) {
            EXPECT_EQ(accepted, acceptedOnPurpose.count(name) != 0) << name;
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace JSON
}  // namespace Veltan
