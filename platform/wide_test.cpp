#include "platform/wide.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::appendWideAsName;
using platform::nameIsText;
using platform::nameToText;
using platform::nameToWide;
using platform::wideToName;

// Every byte name has one wide form and comes back from it byte for byte; a name that is UTF-8
// without a character of the escape range is its own text.
TEST(PlatformNames, BytesRoundTripThroughTheirWideForm) {
    const struct {
        std::string bytes;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"plain.txt", L"plain.txt"},
        {"\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9"},
        {"smile \xF0\x9F\x98\x80", L"smile \U0001F600"},
        {"two\nlines\r", L"two\nlines\r"},
        // Latin-1 bytes, a lone continuation, a cut sequence, an overlong "/", a surrogate's
        // form, a value above U+10FFFF, 0xFF.
        {"caf\xE9", L"caf\U0010FDE9"},
        {"a\x80z", L"a\U0010FD80z"},
        {"\xE2\x82", L"\U0010FDE2\U0010FD82"},
        {"\xC3 x", L"\U0010FDC3 x"},
        {"\xC0\xAF", L"\U0010FDC0\U0010FDAF"},
        {"\xED\xA0\x80", L"\U0010FDED\U0010FDA0\U0010FD80"},
        {"\xF4\x90\x80\x80", L"\U0010FDF4\U0010FD90\U0010FD80\U0010FD80"},
        {"\xFF", L"\U0010FDFF"},
        // A character of the escape range itself is escaped byte by byte, so that it and the
        // byte it would stand for stay two names.
        {"\xF4\x8F\xB7\xA9", L"\U0010FDF4\U0010FD8F\U0010FDB7\U0010FDA9"},
        // The character just beside the range is text.
        {"\xF4\x8F\xB5\xBF", L"\U0010FD7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(nameToWide(c.bytes), c.wide);
        std::string back;
        ASSERT_TRUE(wideToName(c.wide.c_str(), back));
        EXPECT_EQ(back, c.bytes);
        std::string utf8;
        ASSERT_TRUE(platform::appendWideAsUtf8(c.wide, utf8));
        EXPECT_EQ(nameToText(c.bytes), utf8);
        EXPECT_EQ(nameIsText(c.bytes), utf8 == c.bytes);
    }
}

TEST(PlatformNames, WideTextThatNoNameHasIsRefused) {
    std::string out = "kept";
    for (const std::wstring& bad : {std::wstring(1, static_cast<wchar_t>(0xD800)),
                                    std::wstring(1, static_cast<wchar_t>(0x110000))}) {
        EXPECT_FALSE(appendWideAsName(L"a" + bad, out));
        EXPECT_EQ(out, "kept");
    }
    EXPECT_FALSE(wideToName(nullptr, out));
}

}  // namespace
