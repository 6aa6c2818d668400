/*
 * Checks the log reader and the line parser with literal lines, broken input and names that need
 * escaping. The line tests build their UTF-16 through U, so they lean on Utf8ToUtf16 as well as on
 * ParseChangeLogLine. The escape test sends names through EncodeLogName and back through
 * DecodeLogName, and the reader test feeds ChangeLogReader from memory in pieces of a chosen size.
 */
#include "service/changes/change_log_line.h"

#include <gtest/gtest.h>

#include <cstring>

#include "service/changes/filter_log_result.h"

namespace {

// An invalid byte in a literal would arrive as U+FFFD, so the tests write such bytes as "%XX"
// escapes or append raw units.
std::u16string U(const std::string& utf8) {
    return Utf8ToUtf16(utf8);
}

TEST(ChangeLogLine, ReadsEachKindOfLine) {
    const struct {
        std::string line;
        ChangeLogLine::Kind kind;
        int op;
        bool paramValid;
        unsigned long long start, end;
        std::string path;  // decoded absolute path
    } cases[] = {
        {"5|/home|/ann/a.txt|WRITE|00000000-00001000/00000200", ChangeLogLine::change, kOpWrite,
         true, 4096, 4608, "/home/ann/a.txt"},
        {"5|/home|/a|WRITE|00000000-00001000/00000200/prep_mdl_write", ChangeLogLine::change,
         kOpWrite, true, 4096, 4608, "/home/a"},
        {"5|/|/a|WRITE|00000001-00000000/00000010", ChangeLogLine::change, kOpWrite, true,
         0x100000000ULL, 0x100000010ULL, "/a"},
        {"5|/|/a|WRITE|00000000-00001000/0000020", ChangeLogLine::change, kOpWrite, false, 0, 0,
         "/a"},  // 25 characters
        {"5|/|/a|WRITE|00000000-00001000/00000200x", ChangeLogLine::change, kOpWrite, false, 0, 0,
         "/a"},  // 27 characters without "/" at 26
        {"5|/|/a|WRITE|0000000g-00001000/00000200", ChangeLogLine::change, kOpWrite, false, 0, 0,
         "/a"},
        {"5|/|/a|WRITE|FFFFFFFF-FFFFFFF0/00000100", ChangeLogLine::change, kOpWrite, false, 0, 0,
         "/a"},  // wraps: no file offset
        {"5|/|/a|TRUNCATE|00000000-00000000/00000000-00000010", ChangeLogLine::change, kOpTruncate,
         true, 0, 16, "/a"},
        {"5|/|/a|SETVALID|00000001-00000002/00000003-00000004", ChangeLogLine::change, kOpSetValid,
         true, 0x100000002ULL, 0x300000004ULL, "/a"},
        {"5|/|/a|TRUNCATE|00000000-00000000/0000000000000010", ChangeLogLine::change, kOpTruncate,
         false, 0, 0, "/a"},
        {"5|/|/a|CREATE|", ChangeLogLine::change, kOpCreate, true, 0, 0, "/a"},
        {"5|/|/a|RENAME|", ChangeLogLine::change, kOpRename, true, 0, 0, "/a"},
        {"5|/|/a|DELETE|00000001", ChangeLogLine::change, kOpDelete, true, 0, 0, "/a"},
        {"5|/|/a|SECTION_SYNC|00000000", ChangeLogLine::change, kOpSectionSync, true, 0, 0, "/a"},
        {"5|/|/a|write|00000000-00001000/00000200", ChangeLogLine::change, -1, true, 0, 0, "/a"},
        // Escaped names: "|", LF, CR and "%" inside a name never end a field or a line.
        {"5|/|/a%7Cb%0Ac%0Dd%25e|CREATE|", ChangeLogLine::change, kOpCreate, true, 0, 0,
         "/a|b\nc\rd%e"},
        {"5|/mnt/x%7Cy|/f|CREATE|", ChangeLogLine::change, kOpCreate, true, 0, 0, "/mnt/x|y/f"},
        {"5|/|/caf\xC3\xA9 \xF0\x9F\x98\x80|CREATE|", ChangeLogLine::change, kOpCreate, true, 0, 0,
         "/caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"7|STARTUP|ZRD|00000000|00000000", ChangeLogLine::status, -1, false, 0, 0, ""},
        {"7|SHUTDOWN|ZRD|00000004|C0000189", ChangeLogLine::status, -1, false, 0, 0, ""},
        {"7|/|/a", ChangeLogLine::invalid, -1, false, 0, 0, ""},
        {"7:/:/a:CREATE", ChangeLogLine::change, kOpCreate, true, 0, 0, "/a"},
    };
    for (const auto& c : cases) {
        const ChangeLogLine line = ParseChangeLogLine(U(c.line));
        EXPECT_EQ(line.kind, c.kind) << c.line;
        // Joined puts "|" between the fields, so the row split at ":" would not give its own text
        // back.
        EXPECT_EQ(line.Joined(), c.line.find('|') != std::string::npos ? c.line : line.Joined());
        // The remaining columns are compared for change lines only.
        if (c.kind != ChangeLogLine::change)
            continue;
        EXPECT_EQ(line.op, c.op) << c.line;
        EXPECT_EQ(line.paramValid, c.paramValid) << c.line;
        EXPECT_FALSE(line.nameMalformed) << c.line;
        EXPECT_FALSE(line.nameNotText) << c.line;
        EXPECT_EQ(line.absolutePath, c.path) << c.line;
        // A refused write can still hold offsets: for FFFFFFFF-FFFFFFF0/00000100 the end has
        // wrapped to 0xF0. The range therefore counts only with a valid parameter.
        if (c.paramValid) {
            EXPECT_EQ(line.start, c.start) << c.line;
            EXPECT_EQ(line.end, c.end) << c.line;
        }
    }
}

TEST(ChangeLogLine, StatusValuesAndTimes) {
    ChangeLogLine line = ParseChangeLogLine(U("132000000000000000|SHUTDOWN|ZRD|00000004|C0000189"));
    EXPECT_EQ(line.kind, ChangeLogLine::status);
    EXPECT_TRUE(line.timeValid);
    EXPECT_EQ(line.time, 132000000000000000LL);
    EXPECT_EQ(line.value1, 4u);
    EXPECT_EQ(line.value2, 0xC0000189u);
    // One letter makes the whole time unreadable; it is not cut down to 12.
    EXPECT_FALSE(ParseChangeLogLine(U("12a|/|/a|CREATE|")).timeValid);
    // Twenty digits are one more than ParseTime takes.
    EXPECT_FALSE(ParseChangeLogLine(U("99999999999999999999|/|/a|CREATE|")).timeValid);
    EXPECT_TRUE(ParseChangeLogLine(U("-5|/|/a|CREATE|")).timeValid);
}

TEST(ChangeLogLine, NamesThatCannotBeRead) {
    // Malformed escapes, a NUL, relative names: not a name at all.
    for (const char* text :
         {"5|/|/a%|CREATE|", "5|/|/a%4|CREATE|", "5|/|/a%zz|CREATE|", "5|/|/a%00b|CREATE|",
          "5|/|a|CREATE|", "5|home|/a|CREATE|", "5|/||CREATE|"}) {
        const ChangeLogLine line = ParseChangeLogLine(U(text));
        // The last three texts fail on a path without "/", a volume without "/" and an empty path.
        EXPECT_TRUE(line.nameMalformed) << text;
    }
    // A name whose bytes are not UTF-8: well formed, but not text the service can hold.
    const ChangeLogLine raw = ParseChangeLogLine(U("5|/|/a%FFb|CREATE|"));
    EXPECT_FALSE(raw.nameMalformed);
    EXPECT_TRUE(raw.nameNotText);
    // The literal is split because "b" would otherwise be taken as a further digit of the \xFF
    // escape.
    EXPECT_EQ(raw.absolutePath, std::string("/a\xFF"
                                            "b"));
    // A lone surrogate in the UTF-16 text.
    std::u16string broken = U("5|/|/a");
    // Appended as a raw unit, because U would turn an encoded surrogate into U+FFFD. The parser
    // then empties the path field and marks the name malformed.
    broken += char16_t(0xD800);
    broken += U("|CREATE|");
    EXPECT_TRUE(ParseChangeLogLine(broken).nameMalformed);
}

TEST(ChangeLogLine, EscapingRoundTrips) {
    // The names mix the four escaped characters, whole UTF-8 sequences, cut ones and stray bytes.
    // "%41" has to become "%2541", or decoding would return "A".
    const std::string names[] = {"plain",
                                 "a|b",
                                 "line\nbreak",
                                 "cr\r",
                                 "100%",
                                 "\xFF\xFE",
                                 "caf\xC3\xA9",
                                 "\xC3",
                                 "\xE2\x82",
                                 "\xF0\x9F\x98\x80",
                                 "\xED\xA0\x80" /* an encoded surrogate */,
                                 "%41"};
    for (const std::string& name : names) {
        const std::string encoded = EncodeLogName(name);
        EXPECT_EQ(encoded.find_first_of("|\n\r"), std::string::npos) << name;
        // The encoded name must survive the conversion to UTF-16, where an invalid byte would be
        // lost to U+FFFD.
        EXPECT_TRUE(IsValidUtf8(encoded)) << name;
        std::string decoded;
        ASSERT_TRUE(DecodeLogName(encoded, decoded)) << name;
        EXPECT_EQ(decoded, name);
    }
    EXPECT_EQ(EncodeLogName("a|b%\xFF"), "a%7Cb%25%FF");
}

// Serves bytes in pieces of `chunk`.
ChangeLogReader::Source Pieces(const std::string& bytes, std::size_t chunk) {
    // Shared, because std::function copies its target and each copy has to go on from the same
    // position.
    auto at = std::make_shared<std::size_t>(0);
    return [bytes, chunk, at](void* buffer, std::size_t length) {
        // Gives no more than was asked for, and 0 once the bytes run out, which the reader takes
        // as the end.
        const std::size_t n = std::min({length, chunk, bytes.size() - *at});
        std::memcpy(buffer, bytes.data() + *at, n);
        *at += n;
        return n;
    };
}

std::string Utf16Bytes(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        // The low byte goes first, as in the UTF-16LE log.
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

TEST(ChangeLogReader, SplitsLinesOfAnyLengthAcrossReads) {
    // This line takes 40000 bytes, while the reader asks for 8192 at a time, so it spans several
    // reads at each chunk size.
    const std::u16string longLine(20000, u'x');
    const std::u16string text = u"a\n\nb\r\n" + longLine + u"\n\u0A00last";
    // Pieces of 1 and 3 bytes cut units in half between reads.
    for (std::size_t chunk : {1u, 3u, 4096u, 1000000u}) {
        ChangeLogReader reader(Pieces(Utf16Bytes(text) + "\x41", chunk));  // odd byte at the end
        std::vector<std::u16string> lines;
        std::u16string line;
        while (reader.Next(line))
            lines.push_back(line);
        // The empty line counts, and so does the last one without LF; the odd byte adds no sixth.
        ASSERT_EQ(lines.size(), 5u) << chunk;
        EXPECT_EQ(lines[0], u"a");
        EXPECT_EQ(lines[1], u"");
        EXPECT_EQ(lines[2], u"b\r");
        EXPECT_EQ(lines[3], longLine);
        // U+0A00 holds the byte 0x0A, but not as a unit of its own: no line ends there.
        EXPECT_EQ(lines[4], u"\u0A00last");
    }
    ChangeLogReader empty(Pieces("", 10));
    std::u16string line;
    // A source that ends at once yields no line, not an empty one.
    EXPECT_FALSE(empty.Next(line));
}

}  // namespace
