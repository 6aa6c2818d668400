/*
 * Runs WrapText with two invented measures, so that the expected breaks depend on no font or
 * display. Monospace gives every character, line feeds included, 10 pixels; FeedsTakeNoWidth gives
 * line feeds none.
 */
#include "conf/display/text_wrap.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brelloc::conf {
namespace {

// Every character 10 pixels wide.
Fit Monospace(const wxString& segment, int budget) {
    const int extent = static_cast<int>(segment.length()) * 10;
    const std::size_t fits = budget <= 0 ? 0 : static_cast<std::size_t>(budget / 10);
    return {std::min(fits, segment.length()), extent};
}

// "one two three" at 80 measures 130, and 8 characters fit. Position 8 follows a space, so the
// line breaks there, that space is dropped and "three" starts the next line.
TEST(TextWrap, BreaksAtSpacesAndHyphensKeepsItsOwnLineFeeds) {
    struct Case {
        const char* text;
        int width;
        const char* wrapped;
    } cases[] = {
        {"", 100, ""},
        {"short", 100, "short"},
        {"one two three", 80, "one two\nthree"},
        {"one two three", 40, "one\ntwo\nthree"},
        {"aaaaaaaaaaaa bb", 50, "aaaaaaaaaaaa\nbb"},  // a long word stays whole
        {"well-known words", 70, "well-\nknown\nwords"},
        {"keep\nthese lines", 200, "keep\nthese lines"},
        {"first line is long\nok", 100, "first line\nis long\nok"},
        {"spaces   between", 80, "spaces\nbetween"},
        {"exactly10!", 100, "exactly10!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.wrapped, WrapText(c.text, c.width, Monospace)) << c.text << " @" << c.width;
    }
}

// As the display measures: a line feed takes no width, so a line that ends in one can fill the
// width exactly.
Fit FeedsTakeNoWidth(const wxString& segment, int budget) {
    int extent = 0;
    std::size_t fits = 0;
    for (const wxUniChar c : segment) {
        extent += c == '\n' ? 0 : 10;
        // A feed after a full line still counts as fitting: "exactly10!" with its feed gives 11
        // characters and an extent of 100.
        fits += extent <= budget ? 1 : 0;
    }
    return {fits, extent};
}

// An extent equal to the width takes the breaking path of WrapText, where the text's own feed must
// not be followed by an inserted one.
TEST(TextWrap, ALineFillingTheWidthUpToItsLineFeedKeepsOneFeed) {
    struct Case {
        const char* text;
        const char* wrapped;
    } cases[] = {
        {"exactly10!\nnext", "exactly10!\nnext"},
        {"exactly10!\n\nnext", "exactly10!\n\nnext"},
        {"exactly10!\n", "exactly10!\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.wrapped, WrapText(c.text, 100, FeedsTakeNoWidth)) << c.text;
    }
}

}  // namespace
}  // namespace brelloc::conf
