#include "veltan/ragel.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/log_capture.h"
#include "testing/support/scripted_stream.h"
#include "veltan/log.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using testing_support::ScriptedStream;

// A hand-written machine with the shape of the generated ones: words of letters separated by
// ",", ended by ";" after which it breaks out (complete). A word is collected from `mark`, so
// a word that spans pieces exercises carryOver and shiftMarks.
class WordParser : public RagelParser {
public:
    enum { kError = 0, kStart = 1, kDone = 2 };

    void init() override {
        RagelParser::init();
        words.clear();
        cs = kStart;
    }
    bool complete() const override { return cs == kDone; }

    std::vector<std::string> words;
    using RagelParser::carryOver;

protected:
    void exec() override {
        if (cs != kStart) {
            return;
        }
        for (; p != pe; ++p) {
            char c = *p;
            if (c >= 'a' && c <= 'z') {
                if (mark == nullptr) {
                    mark = p;
                }
            } else if (c == ',' || c == ';') {
                words.emplace_back(mark != nullptr ? mark : p, p);
                mark = nullptr;
                if (c == ';') {
                    cs = kDone;
                    ++p;
                    return;
                }
            } else {
                cs = kError;
                return;
            }
        }
        if (p == eof && mark != nullptr) {
            words.emplace_back(mark, p);
            mark = nullptr;
            cs = kDone;
        }
    }
};

TEST(RagelParser, WholeTextAndBreakOut) {
    WordParser parser;
    EXPECT_EQ(parser.run(std::string("ab,cd;rest")), 6u);
    EXPECT_TRUE(parser.complete());
    EXPECT_THAT(parser.words, ElementsAre("ab", "cd"));

    EXPECT_EQ(parser.run(std::string("ab,cd")), 5u);  // the end of input closes the last word
    EXPECT_TRUE(parser.complete());
    EXPECT_THAT(parser.words, ElementsAre("ab", "cd"));
}

TEST(RagelParser, PiecesSplitAtEveryByteMatchOnePiece) {
    const std::string text = "alpha,beta,gamma,delta";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        WordParser parser;
        parser.init();
        std::string first = text.substr(0, cut);
        std::string second = text.substr(cut);
        std::size_t consumed = parser.run(first.data(), first.size(), false);
        // Only an open word is carried over.
        bool open = cut > 0 && text[cut - 1] != ',';
        EXPECT_EQ(parser.carryOver.empty(), !open) << cut;
        // The caller's piece goes away: nothing may point into it any longer.
        first.assign(first.size(), '#');
        consumed += parser.run(second.data(), second.size(), true);
        EXPECT_EQ(consumed, text.size());
        EXPECT_THAT(parser.words, ElementsAre("alpha", "beta", "gamma", "delta")) << cut;
    }
}

TEST(RagelParser, MarksFollowCarryOverWhenItGrows) {
    WordParser parser;
    parser.init();
    std::string word(5000, 'x');
    for (char c : word) {
        ASSERT_EQ(parser.run(&c, 1, false), 1u);
    }
    parser.run(",", 1, false);
    EXPECT_TRUE(parser.carryOver.empty());
    ASSERT_EQ(parser.words.size(), 1u);
    EXPECT_EQ(parser.words[0], word);
}

TEST(RagelParser, ErrorIsSticky) {
    WordParser parser;
    parser.init();
    EXPECT_EQ(parser.run("ab!", 3, false), 2u);
    EXPECT_TRUE(parser.error());
    EXPECT_EQ(parser.run("cd;", 3, false), 0u);
    EXPECT_EQ(parser.run(nullptr, 0, true), 0u);
    EXPECT_TRUE(parser.error());
}

TEST(RagelParser, StreamWithShortReadsPushesBackTheRest) {
    auto stream = std::make_shared<ScriptedStream>("one,two,three;body bytes");
    stream->caps.unread = true;
    stream->readLimits = {2, 1, 3, 1, 1, 7, 2};
    WordParser parser;
    EXPECT_EQ(parser.run(stream), 14u);
    EXPECT_TRUE(parser.complete());
    EXPECT_THAT(parser.words, ElementsAre("one", "two", "three"));
    EXPECT_EQ(stream->data.substr(stream->position), "body bytes");
}

// Heads parsed one after another through one kept space: each parse leaves the space empty
// (what it read past its text goes back to the stream), and bytes a parse that threw left in it
// are not taken for the next one's input.
TEST(RagelParser, StreamThroughKeptSpace) {
    auto stream = std::make_shared<ScriptedStream>("one;two,x;rest");
    stream->caps.unread = true;
    Buffer space;
    space.copyIn("zz!", 3);  // left by a parse that threw
    WordParser parser;
    EXPECT_EQ(parser.run(*stream, space), 4u);
    EXPECT_THAT(parser.words, ElementsAre("one"));
    EXPECT_EQ(space.readAvailable(), 0u);
    EXPECT_EQ(stream->data.substr(stream->position), "two,x;rest");
    EXPECT_EQ(parser.run(*stream, space), 6u);
    EXPECT_THAT(parser.words, ElementsAre("two", "x"));
    EXPECT_EQ(space.readAvailable(), 0u);
    EXPECT_EQ(stream->data.substr(stream->position), "rest");
}

TEST(RagelParser, StreamEndRunsTheLastPiece) {
    ScriptedStream stream("one,two");
    stream.readLimits = {4, 1};
    WordParser parser;
    EXPECT_EQ(parser.run(stream), 7u);
    EXPECT_TRUE(parser.complete());
    EXPECT_THAT(parser.words, ElementsAre("one", "two"));
    // Reads stop at the end of the stream: 4, 1, the rest, then the 0 that ends it.
    EXPECT_EQ(stream.readRequests.size(), 4u);
}

TEST(RagelParser, StreamStopsAtErrorAndKeepsTheBytes) {
    auto stream = std::make_shared<ScriptedStream>("ab!cd");
    stream->caps.unread = true;
    WordParser parser;
    EXPECT_EQ(parser.run(stream), 2u);
    EXPECT_TRUE(parser.error());
    EXPECT_EQ(stream->data.substr(stream->position), "!cd");
}

TEST(RagelParser, StreamErrorsPropagate) {
    ScriptedStream stream("ab");
    stream.readError = std::make_exception_ptr(std::runtime_error("read failed"));
    WordParser parser;
    EXPECT_THROW(parser.run(stream), std::runtime_error);
}

// What was parsed is logged by its length only: the bytes may be a credential.
TEST(RagelParser, LogsEachPieceByLengthAtDebug) {
    testing_support::LogCapture log("veltan:ragel", Log::DEBUG);

    WordParser parser;
    parser.init();
    parser.run("ab", 2, false);
    parser.run("c,d", 3, true);

    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.level == Log::DEBUG) {
            lines.push_back(line.text + "@" + line.file + ":" + std::to_string(line.line));
        }
    }
    // The second piece continues inside carryOver; only its own bytes are counted.
    EXPECT_THAT(lines,
                ElementsAre("parsing 2 bytes@ragel:125", "parsing 3 bytes to the end@ragel:125"));
}

class StackParser : public RagelParserWithStack {
public:
    bool complete() const override { return false; }
    void exec() override {}
    void call() {
        growStack();
        stack[top++] = 7;
    }
    void ret() {
        --top;
        shrinkStack();
    }
    std::size_t size() const { return stack.size(); }
};

TEST(RagelParserWithStack, GrowsByDoublingAndShrinksAtAQuarter) {
    StackParser parser;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        parser.call();
        sizes.push_back(parser.size());
    }
    EXPECT_THAT(sizes, ElementsAre(1u, 2u, 4u));
    parser.ret();  // depth 2 of 4
    EXPECT_EQ(parser.size(), 4u);
    parser.ret();  // depth 1 of 4: a quarter
    EXPECT_EQ(parser.size(), 2u);
    parser.ret();
    EXPECT_EQ(parser.size(), 1u);
    parser.call();
    EXPECT_EQ(parser.size(), 1u);
}

}  // namespace
}  // namespace Veltan
