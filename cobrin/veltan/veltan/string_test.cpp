/*
 * Checks the string helpers against published test vectors, hand-written tables and, for Unicode,
 * the iconv command as an independent judge. Tables are walked in loops that attach the input to
 * the failure message, and mostly use non-fatal checks so that one bad row does not hide the next.
 * The Unicode tests share a fixture that holds a temporary directory for iconv's input and clears
 * injected platform faults after each test. Because a refused conversion flag stays dropped for
 * the life of a process, the tests that provoke this run in child processes and report through
 * their exit code.
 */
#include "veltan/string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/testing.h"
#include "veltan/exception.h"

namespace {

using namespace Veltan;

// Takes unsigned values so that bytes above 0x7F can be listed without a cast; a char list would
// reject them as narrowing where char is signed.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) {
        s += static_cast<char>(v);
    }
    return s;
}

// Holds each byte value once, in order, so a round trip exercises zero bytes and the upper half,
// where a signed char would be negative.
std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) {
        s += static_cast<char>(i);
    }
    return s;
}

// ---- base64 ----

TEST(Base64, Rfc4648VectorsBothWays) {
    // The lengths run from 0 to 6, so both encoder tails (one and two bytes left over) and the
    // exact multiple of three occur twice or more.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [data, text] : vectors) {
        EXPECT_EQ(base64encode(data), text) << data;
        EXPECT_EQ(base64encode(data.data(), data.size()), text) << data;
        EXPECT_EQ(base64decode(text), data) << text;
    }
    std::string binary = allBytes();
    EXPECT_EQ(base64decode(base64encode(binary)), binary);
    // The bits regroup to 62, 63, 62, 63, which reaches the last two characters of the alphabet;
    // the text vectors above do not use them.
    EXPECT_EQ(base64encode(bytes({0xFB, 0xFF, 0xBF})), "+/+/");
}

TEST(Base64, InvalidTextDecodesToEmpty) {
    // Three different tests in the decoder are reached here: a length such as 3 or 5 fails before
    // decoding starts, a character outside the alphabet fails in the table lookup, and misplaced
    // or excess '=' fails in the padding rules.
    const char* invalid[] = {
        "Zm9",         // length not a multiple of four
        "Zm9vY",       //
        "Zg=a",        // data after padding
        "Z=g=",        //
        "=Zm8",        // starts with padding
        "====",        //
        "Z===",        // three padding characters
        "Zg==Zm9v",    // padding before the last group
        "Zm9v\n",      // valid text followed by a line feed
        "Zm9v\nZm9v",  // line break inside
        "Zm 9",        // space
        "Zm-_",        // URL-safe alphabet
        "Zm9\x80",     // high byte
    };
    for (const char* text : invalid) {
        EXPECT_EQ(base64decode(text), "") << text;
    }
}

// ---- digests ----

TEST(Digest, Md5Rfc1321Suite) {
    // The inputs of 62 and 80 bytes need a second 64-byte block, the first because padding and
    // length no longer fit behind the text, the second because of the text itself.
    const std::pair<std::string, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [data, hex] : vectors) {
        EXPECT_EQ(md5Hex(data), hex) << data;
        std::string raw = md5(data.data(), data.size());
        EXPECT_EQ(raw.size(), 16u);
        // Compares raw bytes as well as text, so a mistake shared by md5Hex and its expected
        // spelling of the digits would still show.
        EXPECT_EQ(raw, dataFromHexstring(hex));
    }
}

TEST(Digest, Sha1Fips180Vectors) {
    // 80 times 8 characters is 640 bytes, exactly ten 64-byte blocks, so the padding has to fill a
    // block of its own.
    std::string block4;
    for (int i = 0; i < 80; ++i) {
        block4 += "01234567";
    }
    const std::pair<std::string, const char*> vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {block4, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    for (const auto& [data, hex] : vectors) {
        // Only the first 20 characters go into the message, since one of the inputs is a million
        // bytes long.
        EXPECT_EQ(sha1Hex(data), hex) << data.substr(0, 20);
        std::string raw = sha1(data);
        EXPECT_EQ(raw.size(), 20u);
        EXPECT_EQ(raw, sha1(data.data(), data.size()));
        EXPECT_EQ(raw, dataFromHexstring(hex));
    }
}

TEST(Digest, HmacSha1Rfc2202Cases) {
    // The 25 bytes 0x01 to 0x19, built in a loop because they are not printable.
    std::string key4;
    for (unsigned i = 1; i <= 25; ++i) {
        key4 += static_cast<char>(i);
    }
    // The 80-byte keys are longer than SHA-1's 64-byte block, so HMAC hashes them first; the
    // shorter keys are padded instead.
    struct Case {
        std::string key;
        std::string message;
        const char* hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // The message counts from 1, so the number it prints is one more than the index into the
    // table.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(hexstringFromData(hmacSha1(cases[i].key, cases[i].message)), cases[i].hex)
            << "case " << i + 1;
    }
    // An empty key is a valid key (zero-padded to the block).
    EXPECT_EQ(hexstringFromData(hmacSha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// ---- hexadecimal text ----

TEST(Hex, RoundTripAndCaseMixture) {
    std::string binary = allBytes();
    std::string hex = hexstringFromData(binary);
    // Four bytes, 0 to 3, show that a high nibble of zero is still written as a digit.
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    EXPECT_EQ(dataFromHexstring(hex), binary);

    EXPECT_EQ(hexstringFromData(bytes({0x0A, 0xFF})), "0aff");
    // Passes a pointer and a length of zero, so no byte is read and the result is empty.
    EXPECT_EQ(hexstringFromData("", 0), "");
    // The four spellings mix the case within one byte as well as between bytes, because each digit
    // is looked up on its own.
    for (const char* text : {"0aff", "0AFF", "0aFf", "0AfF"}) {
        EXPECT_EQ(dataFromHexstring(text), bytes({0x0A, 0xFF})) << text;
    }
    EXPECT_EQ(dataFromHexstring(""), "");
}

TEST(Hex, InvalidTextThrows) {
    // The length is tested before the digits, so "0a ff" with its five characters reports
    // "length", while the four characters of "0x0a" get as far as the 'x'. "0g" and "g0" put the
    // bad digit in the low and the high half.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"abc", "length"},   {"0", "length"},       {"0g", "hexstring"},   {"g0", "hexstring"},
        {"0a ff", "length"}, {"0x0a", "hexstring"}, {"0a:f", "hexstring"}, {"zz", "hexstring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Caught by hand instead of with EXPECT_THROW, because the message and the attached
        // details are checked too.
        try {
            dataFromHexstring(c.text);
            // Non-fatal, so the remaining rows still run.
            ADD_FAILURE() << "no throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
            // std::invalid_argument does not derive from boost::exception; the throwing macro adds
            // that base to the thrown object, so it takes a dynamic_cast across to reach it.
            const auto* be = dynamic_cast<const boost::exception*>(&e);
            // Fatal, because the next lines dereference the pointer.
            ASSERT_NE(be, nullptr);
            EXPECT_NE(boost::get_error_info<errinfo_backtrace>(*be), nullptr);
            EXPECT_NE(boost::get_error_info<boost::throw_line>(*be), nullptr);
        }
        // The catch block above covers the std::string form; this one calls the pointer and length
        // form with the same text.
        EXPECT_THROW(dataFromHexstring(c.text.data(), c.text.size()), std::invalid_argument);
    }
}

TEST(Hex, BufferFormKeepsBytesDecodedBeforeTheError) {
    // Filled with a value that the input does not decode to, so untouched bytes can be told from
    // written ones.
    unsigned char out[3] = {0xEE, 0xEE, 0xEE};
    // "01" and "02" are decoded and stored before "zz" fails, which leaves the third byte alone.
    EXPECT_THROW(dataFromHexstring("0102zz", 6, out), std::invalid_argument);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0xEE);
    // An odd length is refused before anything is written.
    unsigned char untouched[2] = {0xEE, 0xEE};
    EXPECT_THROW(dataFromHexstring("010", 3, untouched), std::invalid_argument);
    EXPECT_EQ(untouched[0], 0xEE);
}

// ---- split ----

TEST(Split, Table) {
    using V = std::vector<std::string>;
    // "a:b:c" has three pieces, and the limits 2, 3 and 4 lie just below, at and just above that
    // number. Empty text gives no piece, while text without a delimiter gives one.
    struct Case {
        std::string text;
        char delimiter;
        size_t limit;
        V expected;
    } cases[] = {
        {"a:b:c", ':', 2, V{"a", "b:c"}},
        {"a:b:c", ':', kNoLimit, V{"a", "b", "c"}},
        {"a:b:c", ':', 3, V{"a", "b", "c"}},
        {"a:b:c", ':', 4, V{"a", "b", "c"}},
        {"a:b:", ':', kNoLimit, V{"a", "b", ""}},
        {":a", ':', kNoLimit, V{"", "a"}},
        {"a::b", ':', kNoLimit, V{"a", "", "b"}},
        {"a::b", ':', 2, V{"a", ":b"}},
        {":", ':', kNoLimit, V{"", ""}},
        {"abc", ':', kNoLimit, V{"abc"}},
        {"", ':', kNoLimit, V{}},
        {"", ':', 2, V{}},
        {"HTTP/1.1 200 OK fine", ' ', 3, V{"HTTP/1.1", "200", "OK fine"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, c.delimiter, c.limit), c.expected) << c.text << " " << c.limit;
    }
}

TEST(Split, DelimiterSet) {
    using V = std::vector<std::string>;
    // "\r\n" is two cuts with an empty piece between them, since the characters of the set are
    // separate delimiters. The extra parentheses keep the macro from splitting its arguments at
    // the commas inside the braces.
    EXPECT_EQ(split("a\r\nb\nc", "\r\n"), (V{"a", "", "b", "c"}));
    // The single cut allowed by limit 2 falls at the '\r', so the '\n' stays at the head of the
    // rest.
    EXPECT_EQ(split("a\r\nb\nc", "\r\n", 2), (V{"a", "\nb\nc"}));
    EXPECT_EQ(split("a b\tc", " \t"), (V{"a", "b", "c"}));
    EXPECT_EQ(split("line\n", "\r\n"), (V{"line", ""}));
    EXPECT_EQ(split("", "\r\n"), V{});
    // The set's terminating zero is not a delimiter.
    EXPECT_EQ(split(std::string("a\0b", 3), ","), V{std::string("a\0b", 3)});
}

// ---- UTF conversions ----

// iconv from the C library is the oracle for what is valid and what it decodes to.
class Utf : public ::testing::Test {
protected:
    // The UTF-16 that iconv decodes `data` in `from` to, or nothing when iconv rejects it.
    std::optional<std::string> iconv(const std::string& data, const char* from, const char* to) {
        // The data goes through a file, not the command line, so zero bytes and quotes reach iconv
        // unchanged. The same file is overwritten on each call.
        auto path = m_dir / "in";
        {
            // The inner block closes the stream, and so flushes it, before iconv reads the file.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        // A std::runtime_error from runCommand is taken as iconv's rejection of the input; iconv's
        // own message is discarded.
        try {
            return testing_support::runCommand(std::string("iconv -f ") + from + " -t " + to +
                                               " '" + path.string() + "' 2>/dev/null");
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }

    // Writes the low byte first whatever the byte order of the machine, to match iconv's UTF-16LE:
    // U+20AC becomes AC 20.
    static std::string littleEndian(const std::u16string& s) {
        std::string out;
        for (char16_t u : s) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        }
        return out;
    }

    // Checks toUtf16 against iconv: same verdict, same units, and a round trip when valid.
    void checkUtf8(const std::string& data) {
        // Hexadecimal, because much of the data is not printable text.
        SCOPED_TRACE(hexstringFromData(data));
        auto expected = iconv(data, "UTF-8", "UTF-16LE");
        // Where iconv rejects the bytes, both the UTF-16 and the wchar_t conversion have to throw;
        // the checks below make sense for valid input alone.
        if (!expected) {
            EXPECT_THROW(toUtf16(data), InvalidUnicodeException);
            EXPECT_THROW(toWide(data), InvalidUnicodeException);
            return;
        }
        std::u16string units = toUtf16(data);
        EXPECT_EQ(littleEndian(units), *expected);
        // Comparing with the original bytes works because valid UTF-8 has exactly one spelling for
        // each code point.
        EXPECT_EQ(toUtf8(units), data);
        EXPECT_EQ(toUtf8(toWide(data)), data);
    }

    // The mirror of checkUtf8: it starts from UTF-16 units, some of which may be unpaired, and
    // returns early when iconv refuses them.
    void checkUtf16(const std::u16string& units) {
        SCOPED_TRACE(hexstringFromData(littleEndian(units)));
        auto expected = iconv(littleEndian(units), "UTF-16LE", "UTF-8");
        if (!expected) {
            EXPECT_THROW(toUtf8(units), InvalidUnicodeException);
            return;
        }
        EXPECT_EQ(toUtf8(units), *expected);
        EXPECT_EQ(toUtf16(*expected), units);
    }

    // A fault that was injected but not yet taken would otherwise hit the first conversion of a
    // later test.
    void TearDown() override { platform::clearInjectedFaults(); }

    // GoogleTest builds a new fixture object for each test, so tests do not share this directory.
    testing_support::TempDir m_dir;
};

TEST_F(Utf, Utf8AgreesWithIconv) {
    // The literal is broken before "e, " because a hexadecimal escape takes as many hex digits as
    // follow it, and the 'e' would become part of \x9F. The explicit 10 for "nul\0inside" keeps
    // the zero byte and what follows. The byte lists sit on both sides of the limits: valid
    // neighbours of the surrogate range first, then overlong, surrogate, too large and truncated
    // forms.
    const std::string cases[] = {
        "plain ascii",
        "Gr\xC3\xBC\xC3\x9F"
        "e, \xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1, "
        "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF, \xD7\xA2\xD7\x91\xD7\xA8"
        "\xD7\x99\xD7\xAA, \xF0\x9F\x98\x80\xF0\x9D\x84\x9E",
        std::string("nul\0inside", 10),
        bytes({0xEF, 0xBF, 0xBF}),                    // U+FFFF
        bytes({0xF4, 0x8F, 0xBF, 0xBF}),              // U+10FFFF
        bytes({0xED, 0x9F, 0xBF}),                    // U+D7FF, just below the surrogates
        bytes({0xEE, 0x80, 0x80}),                    // U+E000, just above
        bytes({0xC0, 0xAF}),                          // overlong '/'
        bytes({0xE0, 0x80, 0xAF}),                    // overlong '/'
        bytes({0xF0, 0x80, 0x80, 0xAF}),              // overlong '/'
        bytes({0xC1, 0xBF}),                          // overlong
        bytes({0xE0, 0x9F, 0xBF}),                    // overlong U+07FF
        bytes({0xED, 0xA0, 0x80}),                    // encoded high surrogate
        bytes({0xED, 0xBF, 0xBF}),                    // encoded low surrogate
        bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}),  // encoded pair (CESU-8)
        bytes({0xF4, 0x90, 0x80, 0x80}),              // above U+10FFFF
        bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),        // five-byte form
        bytes({0xE2, 0x82}),                          // truncated at the end
        bytes({0xF0, 0x9F, 0x98}),                    //
        bytes({0x61, 0xC3}),                          //
        bytes({0xE2, 0x41, 0x42}),                    // truncated before ASCII
        bytes({0x80}),                                // stray continuation
        bytes({0xFE}),                                //
        bytes({0xFF}),                                //
    };
    for (const auto& data : cases) {
        checkUtf8(data);
    }
}

// Random mixtures of well-formed sequences and stray bytes, so that failures at every offset of
// a longer text are compared too.
TEST_F(Utf, Utf8RandomMixturesAgreeWithIconv) {
    // The first four pieces are well-formed characters of one to four bytes, which the choice
    // below relies on. Of the others only "\xEF\xBF\xBD" is valid by itself.
    const std::string pieces[] = {
        "a",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\xA0",
        "\x80", "\xC0",     "\xF4\x90",     "\xEF\xBF\xBD",     "\xF5"};
    // A fixed seed: the sequence of mt19937 is laid down by the C++ standard, so each run compares
    // the same 60 texts and a failure can be repeated.
    std::mt19937 random(12345);
    for (int n = 0; n < 60; ++n) {
        std::string data;
        // One to eight pieces, so no text is empty.
        int count = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < count; ++k) {
            // Mostly well-formed pieces, so that valid texts occur too.
            size_t pick = random() % 20;
            // Picks 0 to 9 choose among the four well-formed pieces and picks 10 to 19 among all
            // ten: 7 gives index 3, and 14 gives index 4, the start of an encoded surrogate.
            data += pieces[pick < 10 ? pick % 4 : pick - 10];
        }
        checkUtf8(data);
    }
}

TEST_F(Utf, Utf16AgreesWithIconv) {
    const std::u16string cases[] = {
        u"plain",
        u"\u00E9\u20AC\U0001F600\U0010FFFF",
        std::u16string{0xD83D},              // lone high at the end
        std::u16string{0xDE00},              // lone low
        std::u16string{u'a', 0xD83D, u'b'},  // high followed by a non-surrogate
        std::u16string{0xDE00, 0xD83D},      // pair in the wrong order
        std::u16string{0xD83D, 0xD83D, 0xDE00},
        std::u16string{0xDBFF, 0xDFFF},
    };
    for (const auto& units : cases) {
        checkUtf16(units);
    }
}

TEST_F(Utf, ExceptionCarriesApiAndError) {
    try {
        toUtf16("\xC0\xAF");
        // Fatal, since nothing after it has an exception to inspect.
        FAIL() << "no throw";
    } catch (const InvalidUnicodeException& e) {
        // Has to stop the test if the detail is missing, because the next line dereferences it.
        ASSERT_NE(boost::get_error_info<boost::errinfo_api_function>(e), nullptr);
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "MultiByteToWideChar");
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e),
                  platform::ERROR_NO_UNICODE_TRANSLATION);
        EXPECT_NE(boost::get_error_info<errinfo_backtrace>(e), nullptr);
    }
    // These values are refused in the loop of toUtf8 itself, before the platform is called, yet
    // the exception must name the same API as a failed platform call.
    for (const std::wstring& bad :
         {std::wstring{L'a', wchar_t(0xD800)}, std::wstring{wchar_t(0xDE00)},
          std::wstring{wchar_t(0x110000)}}) {
        try {
            toUtf8(bad);
            ADD_FAILURE() << "no throw";
        } catch (const InvalidUnicodeException& e) {
            EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e),
                         "WideCharToMultiByte");
        }
    }
}

TEST_F(Utf, LengthsAndToolkitStrings) {
    // All bits set: up to the terminating zero; an explicit length keeps embedded zeros.
    EXPECT_EQ(toUtf16("ab\0cd"), u"ab");
    // The explicit length of 5 takes in the zero and the two letters behind it.
    EXPECT_EQ(toUtf16("ab\0cd", 5), std::u16string(u"ab\0cd", 5));
    EXPECT_EQ(toUtf8(u"h\u00E9\0x"), "h\xC3\xA9");
    // Four units become five bytes, because U+00E9 takes two in UTF-8 and the embedded zero takes
    // one.
    EXPECT_EQ(toUtf8(u"h\u00E9\0x", 4), std::string("h\xC3\xA9\0x", 5));
    // The literal holds two units, and a length of 1 passes the high one alone.
    EXPECT_THROW(toUtf8(u"\U0001F600", 1), InvalidUnicodeException);  // half a pair

    // Toolkit strings hold UTF-32.
    EXPECT_EQ(toWide("a\xF0\x9F\x98\x80"), (std::wstring{L'a', wchar_t(0x1F600)}));
    // One, four and four bytes: both larger values become a surrogate pair on the way and a
    // four-byte sequence at the end.
    EXPECT_EQ(toUtf8(std::wstring{L'a', wchar_t(0x1F600), wchar_t(0x10FFFF)}),
              "a\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    // Two UTF-32 values in the surrogate range are not a pair.
    EXPECT_THROW(toUtf8(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), InvalidUnicodeException);
}

TEST_F(Utf, EmptyTextMakesNoSystemCall) {
    // Armed before the empty conversions, so a platform call made by one of them would fail and
    // throw.
    platform::injectFault("WideCharToMultiByte", platform::ERROR_NOT_ENOUGH_MEMORY);
    platform::injectFault("MultiByteToWideChar", platform::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(toUtf8(std::u16string()), "");
    // Takes the path that measures the text up to its terminating zero and finds a length of 0.
    EXPECT_EQ(toUtf8(u""), "");
    EXPECT_EQ(toUtf8(std::wstring()), "");
    EXPECT_EQ(toUtf16(std::string()), u"");
    EXPECT_EQ(toWide(""), L"");
    // The faults are still pending: the next real call takes them.
    EXPECT_THROW(toUtf8(u"x"), NativeException);
    // Each direction has its own pending fault, so both need a real call to use it up.
    EXPECT_THROW(toUtf16("x"), NativeException);
}

TEST_F(Utf, OtherSystemFailuresThrowAndKeepTheFlag) {
    // Not the error for a refused flag, so toUtf8 neither retries nor clears its flag; the last
    // check of this test relies on that.
    platform::injectFault("WideCharToMultiByte", platform::ERROR_NOT_ENOUGH_MEMORY);
    try {
        toUtf8(u"abc");
        FAIL() << "no throw";
    } catch (const NativeException& e) {
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "WideCharToMultiByte");
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), platform::ERROR_NOT_ENOUGH_MEMORY);
    }
    // Still strict.
    EXPECT_THROW(toUtf8(std::u16string{0xD800}), InvalidUnicodeException);
}

// The flag is dropped for the rest of the process, so each case runs in a child process.
void expectInChild(const std::function<bool()>& body) {
    // EXPECT_EXIT runs the statement in a child, so flags cleared there do not reach the parent.
    // _Exit ends the child at once with the result as its exit code, without running destructors
    // or exit handlers.
    EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Utf, RefusedFlagIsDroppedForTheRestOfTheProcess) {
    expectInChild([] {
        // The measuring call takes this fault, toUtf16 clears its flag, and the retry without the
        // flag succeeds.
        platform::injectFault("MultiByteToWideChar", platform::ERROR_INVALID_FLAGS);
        if (toUtf16("h\xC3\xA9") != u"h\u00E9")
            return false;
        // Without the flag, invalid input is replaced instead of rejected, from now on.
        if (toUtf16("a\xC0\xAF") != u"a\uFFFD\uFFFD")
            return false;
        // toWide goes through toUtf16 and so sees the same cleared flag: the three bytes of an
        // encoded surrogate give three replacement characters.
        if (toWide("\xED\xA0\x80") != L"\uFFFD\uFFFD\uFFFD")
            return false;
        // The other direction keeps its own flag.
        try {
            // Here the exception is the success: it shows that the flag for the opposite direction
            // is still set.
            toUtf8(std::u16string{0xD800});
            return false;
        } catch (const InvalidUnicodeException&) {
            return true;
        }
    });
    expectInChild([] {
        platform::injectFault("WideCharToMultiByte", platform::ERROR_INVALID_FLAGS);
        // The order matters: && evaluates from left to right, and the first conversion is the one
        // that meets the refusal and clears the flag. After that the lone surrogate is replaced by
        // the platform call, and 0x110000 by the loop in toUtf8.
        return toUtf8(u"h\u00E9") == "h\xC3\xA9" &&
               toUtf8(std::u16string{u'a', 0xD800}) == "a\xEF\xBF\xBD" &&
               toUtf8(std::wstring{wchar_t(0x110000)}) == "\xEF\xBF\xBD";
    });
    // Refused again after the retry: that failure is thrown.
    expectInChild([] {
        // Two faults, one for the measuring call and one for its retry. The retry runs once, so
        // the second refusal reaches the caller.
        platform::injectFault("MultiByteToWideChar", platform::ERROR_INVALID_FLAGS, 2);
        try {
            toUtf16("abc");
            return false;
        } catch (const NativeException& e) {
            return *boost::get_error_info<errinfo_lasterror>(e) == platform::ERROR_INVALID_FLAGS;
        }
    });
}

// ---- code points ----

TEST(CodepointToUtf8, BoundariesAndPairs) {
    // The rows sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
    // and 0x10000. 0xD7FF and 0xE000 enclose the surrogate range. The zero code point needs the
    // (count, character) constructor, because a literal would end at the zero.
    struct Case {
        std::uint32_t codepoint;
        std::string utf8;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // No UTF-8 form: the replacement character.
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::string out = codepointToUtf8(c.codepoint);
        EXPECT_EQ(out, c.utf8) << std::hex << c.codepoint;
        // The strict decoder has to accept the result, including the replacement given for values
        // without a UTF-8 form.
        EXPECT_NO_THROW(toUtf16(out)) << std::hex << c.codepoint;
    }
    // 0x3D << 10 | 0x200 is 0xF600, and adding 0x10000 gives U+1F600. The two lines below take the
    // smallest pair, U+10000, and the largest, U+10FFFF.
    EXPECT_EQ(codepointToUtf8(0xD83D, 0xDE00), "\xF0\x9F\x98\x80");
    EXPECT_EQ(codepointToUtf8(0xD800, 0xDC00), "\xF0\x90\x80\x80");
    EXPECT_EQ(codepointToUtf8(0xDBFF, 0xDFFF), "\xF4\x8F\xBF\xBF");
}

// ---- case-insensitive order ----

TEST(CaseInsensitiveLess, Table) {
    // Most pairs occur in both orders: one true and one false means sorted, false both ways means
    // equal. '_' is 0x5F, between the upper-case and lower-case letters, so its place shows which
    // case the letters fold to.
    struct Case {
        std::string a;
        std::string b;
        bool less;
    } cases[] = {
        {"a", "B", true},
        {"B", "a", false},
        {"Content-Type", "content-type", false},
        {"content-type", "Content-Type", false},
        {"ab", "abc", true},
        {"abc", "ab", false},
        {"", "a", true},
        {"", "", false},
        {"_", "A", true},  // letters fold to lower case, which sorts above '_'
        {"A", "_", false},
        {"\xC9", "\xE9", true},  // no folding beyond ASCII
        {"\xE9", "\xC9", false},
        {"z", "\x80", true},                                      // bytes compare unsigned
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // stops at the zero byte
        {std::string("a\0c", 3), std::string("a\0b", 3), false},
        {std::string("a\0c", 3), "a", false},
    };
    // Uses the lower-case alias, while the map below uses the struct's own name, so both spellings
    // are compiled.
    caseinsensitiveless less;
    for (const auto& c : cases) {
        EXPECT_EQ(less(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
    std::map<std::string, int, caseInsensitiveLess> headers;
    headers["Content-Length"] = 1;
    // Finds the entry made by the line above and overwrites its value.
    headers["content-length"] = 2;
    headers["Host"] = 3;
    // Checked before the lookup below, because operator[] would insert a missing key and change
    // the count.
    EXPECT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers["CONTENT-LENGTH"], 2);
}

}  // namespace
