/*
 * Compares both conversions with hand-written byte and unit sequences, then checks terminators,
 * short buffers, argument errors and injected faults. The table tests go through toUtf16 and
 * toUtf8, which call as a typical caller does: once for the size, once to convert into a buffer of
 * exactly that size. The later tests call the functions directly, because they need control over
 * sizes, lengths and bad arguments. The last error is per-call evidence, so it is read right after
 * the call that failed.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"

namespace {

using namespace platform;

// Converts with the given flags through a size query and a conversion; returns the error (0 on
// success) and the result in *out.
DWORD toUtf16(const std::string& in, DWORD flags, std::u16string* out) {
    // The explicit length lets zeros inside the text count as data and adds no terminator to the
    // result. An empty string would be refused as a zero-length input.
    int n = MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n == 0) {
        return GetLastError();
    }
    // Exactly n units, so the second call fails if it needs even one more than the query reported.
    out->assign(static_cast<size_t>(n), u'\0');
    int m =
        MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), out->data(), n);
    EXPECT_EQ(m, n);
    return m == 0 ? GetLastError() : 0;
}

// The counterpart of toUtf16 with the same contract: the error or 0 is returned, and *out is left
// alone when the size query fails.
DWORD toUtf8(const std::u16string& in, DWORD flags, std::string* out) {
    int n = WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n == 0) {
        return GetLastError();
    }
    out->assign(static_cast<size_t>(n), '\0');
    int m = WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), out->data(),
                                n, nullptr, nullptr);
    // The conversion must write just what the query promised, neither more nor less.
    EXPECT_EQ(m, n);
    return m == 0 ? GetLastError() : 0;
}

// Each ill-formed piece: rejected with the flag, and without it replaced by one U+FFFD per
// maximal ill-formed subpart, keeping the well-formed text around it.
TEST(PlatformUnicode, Utf8DecodingStrictAndReplacing) {
    struct Case {
        const char* name;
        // Held as a std::string so that an embedded zero keeps its place. Literals in the table
        // are split before a letter such as b, which would otherwise be read as another hex digit
        // of the escape.
        std::string in;
        // Also selects the checks made below. The number of U+FFFD shows where decoding resumed:
        // E0 80 AF gives three, because 80 is outside the range E0 allows and each byte then fails
        // alone, while E2 82 cut off at the end gives one.
        std::u16string replaced;  // empty: well-formed, decoded form in `valid`
        std::u16string valid;
    } cases[] = {
        {"ascii", "abc", u"", u"abc"},
        {"two-byte", "\xC3\xA9", u"", u"\u00E9"},
        {"three-byte max", "\xEF\xBF\xBF", u"", u"\uFFFF"},
        {"four-byte", "\xF0\x9F\x98\x80", u"", u"\U0001F600"},
        {"last scalar", "\xF4\x8F\xBF\xBF", u"", u"\U0010FFFF"},
        {"embedded zero", std::string("a\0b", 3), u"", std::u16string(u"a\0b", 3)},
        {"overlong slash 2",
         "a\xC0\xAF"
         "b",
         u"a\uFFFD\uFFFDb", u""},
        {"overlong slash 3", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", u""},
        {"overlong 4", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", u""},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", u""},
        {"above 10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", u""},
        {"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD", u""},
        {"truncated at end", "a\xE2\x82", u"a\uFFFD", u""},
        {"truncated before ascii", "\xF0\x9F\x98z", u"\uFFFDz", u""},
        {"stray continuation", "\x80", u"\uFFFD", u""},
        {"FF byte", "x\xFFy", u"x\uFFFDy", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string out;
        if (c.replaced.empty()) {
            // Success with the rejecting flag shows that the input was accepted as well-formed,
            // not quietly repaired.
            EXPECT_EQ(toUtf16(c.in, MB_ERR_INVALID_CHARS, &out), 0u);
            EXPECT_EQ(out, c.valid);
        } else {
            // Rejected input must fail already in the size query, before any buffer is involved.
            EXPECT_EQ(toUtf16(c.in, MB_ERR_INVALID_CHARS, &out), ERROR_NO_UNICODE_TRANSLATION);
            EXPECT_EQ(toUtf16(c.in, 0, &out), 0u);
            EXPECT_EQ(out, c.replaced);
        }
    }
}

TEST(PlatformUnicode, Utf16EncodingStrictAndReplacing) {
    struct Case {
        const char* name;
        std::u16string in;
        std::string replaced;  // empty: well-formed, encoded form in `valid`
        std::string valid;
    } cases[] = {
        {"mixed", u"a\u00E9\u20AC\U0001F600", "", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"last scalar", u"\U0010FFFF", "", "\xF4\x8F\xBF\xBF"},
        {"lone high at end", std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD", ""},
        {"lone low", std::u16string{0xDE00, u'b'},
         "\xEF\xBF\xBD"
         "b",
         ""},
        {"high then ascii", std::u16string{0xD83D, u'x'}, "\xEF\xBF\xBDx", ""},
        {"reversed pair", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        if (c.replaced.empty()) {
            EXPECT_EQ(toUtf8(c.in, WC_ERR_INVALID_CHARS, &out), 0u);
            EXPECT_EQ(out, c.valid);
        } else {
            // The same input goes through both modes. A reversed pair then yields two
            // replacements: the low half cannot open a pair, and the high half has nothing after
            // it.
            EXPECT_EQ(toUtf8(c.in, WC_ERR_INVALID_CHARS, &out), ERROR_NO_UNICODE_TRANSLATION);
            EXPECT_EQ(toUtf8(c.in, 0, &out), 0u);
            EXPECT_EQ(out, c.replaced);
        }
    }
}

TEST(PlatformUnicode, MinusOneLengthIncludesTerminator) {
    char16_t wide[8];
    // h and é take one unit each, and the terminator makes three.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    // The buffer has room to spare, so the result must be the units written, not the capacity.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, wide, 8), 3);
    // Built with an explicit length so that the terminator takes part in the comparison.
    EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"h\u00E9\0", 3));

    char narrow[8];
    // Four bytes this time: one for h, two for é, one for the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, narrow, 8, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(narrow, 4), std::string("h\xC3\xA9\0", 4));
}

TEST(PlatformUnicode, ShortOutputFailsWithInsufficientBuffer) {
    char16_t wide[2];
    SetLastError(0);
    // Three units do not fit in two: a short buffer is an error, not a truncated success.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A pair needs both units.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    char narrow[3];
    // One byte for a and three for U+20AC need four, one more than there is.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a\u20AC", 2, narrow, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // An exact fit succeeds, so the limit is not off by one.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, narrow, 3, nullptr, nullptr), 3);
}

TEST(PlatformUnicode, BadArgumentsAndFlags) {
    char16_t wide[4];
    char narrow[4];
    // Only its address matters: a non-null pointer here is refused for UTF-8.
    BOOL used = FALSE;
    // Each case spoils one argument of an otherwise valid call, so the expected error can come
    // from that argument alone.
    struct Case {
        const char* name;
        // std::function lets lambdas of different types share one table. They capture the buffers
        // by reference and run while those are still in scope.
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"mb code page", [&] { return MultiByteToWideChar(1252, 0, "a", 1, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"mb null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"mb zero length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"mb length -2", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"mb negative size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, -1); },
         ERROR_INVALID_PARAMETER},
        {"mb null output", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4); },
         ERROR_INVALID_PARAMETER},
        {"mb unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, wide, 4); },
         ERROR_INVALID_FLAGS},
        {"mb wc flag",
         [&] { return MultiByteToWideChar(CP_UTF8, WC_ERR_INVALID_CHARS, "a", 1, wide, 4); },
         ERROR_INVALID_FLAGS},
        {"wc code page",
         [&] { return WideCharToMultiByte(0, 0, u"a", 1, narrow, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wc null input",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, 1, narrow, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wc zero length",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 0, narrow, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wc null output",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wc default char",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wc used default",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, nullptr, &used); },
         ERROR_INVALID_PARAMETER},
        {"wc unknown flag",
         [&] { return WideCharToMultiByte(CP_UTF8, 0x400, u"a", 1, narrow, 4, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"wc mb flag",
         [&] {
             // The rejecting flags of the two directions are different bits, 0x8 and 0x80, and
             // each function accepts only its own.
             return WideCharToMultiByte(CP_UTF8, MB_ERR_INVALID_CHARS, u"a", 1, narrow, 4, nullptr,
                                        nullptr);
         },
         ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so an error left by the one before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

TEST(PlatformUnicode, InjectedFaultFailsTheNamedCallOnce) {
    injectFault("MultiByteToWideChar", ERROR_INVALID_FLAGS);
    // The call is valid and passes no flags, so ERROR_INVALID_FLAGS can come only from the
    // injected fault.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, nullptr), 1);
    // The same call now succeeds: the fault was used up by the first one.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 0), 1);

    injectFault("WideCharToMultiByte", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // Leaves no fault armed for tests that run later in the same process.
    clearInjectedFaults();
}

}  // namespace
