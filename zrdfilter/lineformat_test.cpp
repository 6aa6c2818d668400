/*
 * Checks the line format's helpers against fixed strings: names escaped and restored, malformed
 * escapes refused, UTF-8 taken to UTF-16 and back, and the exact bytes of a rule line.
 */
#include "zrdfilter/lineformat.h"

#include <gtest/gtest.h>

namespace zrdfilter {
namespace {

TEST(LineFormat, NamesAreEscapedReversibly) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    const Case cases[] = {
        {"/plain/name.txt", "/plain/name.txt"},
        {"/a|b\nc.txt", "/a%7Cb%0Ac.txt"},
        {"/cr\r%25", "/cr%0D%2525"},
        {"/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
        {"/bad\xFF\xC3", "/bad%FF%C3"},
        {"/overlong\xC0\xAF", "/overlong%C0%AF"},
        {"/surrogate\xED\xA0\x80", "/surrogate%ED%A0%80"},
        {"/colon:kept", "/colon:kept"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeName(c.raw), c.escaped) << c.escaped;
        EXPECT_EQ(unescapeName(c.escaped), c.raw) << c.escaped;
    }
    EXPECT_EQ(escapeName("/mnt/a:b", true), "/mnt/a%3Ab");
    // Lower-case hex digits are accepted on reading, though escapeName writes only upper case.
    EXPECT_EQ(unescapeName("/mnt/a%3ab"), "/mnt/a:b");
}

TEST(LineFormat, BrokenEscapesAreRefused) {
    for (const char* text : {"%", "%4", "/x%G0", "/x%0"})
        EXPECT_FALSE(unescapeName(text).has_value()) << text;
}

TEST(LineFormat, Utf16RoundTripAndRuleLines) {
    const std::string text = "/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80";
    const std::u16string wide = utf16FromUtf8(text);
    EXPECT_EQ(wide, u"/d\u00E9j\u00E0/\U0001F600");
    EXPECT_EQ(utf8FromUtf16(wide), text);
    EXPECT_FALSE(utf8FromUtf16(std::u16string(1, char16_t(0xD800))).has_value());
    // The 15 UTF-16 units make 30 bytes, a length given explicitly because the text holds NULs.
    // The literal is split before the 3, or \0 and 3 would be read as one octal escape.
    EXPECT_EQ(ruleLine("/home", "/ann:x"), std::string("/\0h\0o\0m\0e\0:\0/\0a\0n\0n\0%\0"
                                                       "3\0A\0x\0\n\0",
                                                       30));
}

}  // namespace
}  // namespace zrdfilter
