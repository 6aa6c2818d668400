#include "platform/crtstring.h"

#include <gtest/gtest.h>

namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(CrtString, ComparesWithAsciiLettersFolded) {
    const struct {
        const char* a;
        const char* b;
        std::size_t count;  // 0: the whole strings
        int expected;
    } cases[] = {
        {"/D", "/d", 0, 0},
        {"HSDPA", "hsdpa", 0, 0},
        {"abc", "abd", 0, -1},
        {"ab", "abc", 0, -1},  // a prefix sorts first
        {"abc", "ab", 0, 1},
        {"[", "{", 0, -1},                // only letters fold: '[' (0x5B) stays below '{' (0x7B)
        {"\xC3\x84", "\xC3\xA4", 0, -1},  // no folding outside ASCII
        {"\xC3\xA4", "a", 0, 1},          // bytes compare unsigned
        {"SOCKS5", "socks", 5, 0},
        {"soc", "socks", 5, -1},
    };
    for (const auto& c : cases) {
        const int got =
            c.count == 0 ? platform::_stricmp(c.a, c.b) : platform::_strnicmp(c.a, c.b, c.count);
        EXPECT_EQ(sign(got), c.expected) << c.a << " vs " << c.b;
        if (c.count == 0) {
            EXPECT_EQ(sign(platform::_stricmp(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
        }
    }
}

}  // namespace
