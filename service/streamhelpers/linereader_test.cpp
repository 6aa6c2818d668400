#include "service/streamhelpers/linereader.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <string>
#include <vector>

namespace {

// A source that hands out at most `chunk` bytes a read, as pipes and sockets do.
class ChunkedInput : public wxInputStream {
public:
    ChunkedInput(std::string data, std::size_t chunk) : m_data(std::move(data)), m_chunk(chunk) {}

protected:
    size_t OnSysRead(void* buffer, size_t size) override {
        std::size_t n = std::min({size, m_chunk, m_data.size() - m_at});
        std::copy_n(m_data.data() + m_at, n, static_cast<char*>(buffer));
        m_at += n;
        if (n == 0)
            m_lasterror = wxSTREAM_EOF;
        return n;
    }

private:
    std::string m_data;
    std::size_t m_chunk;
    std::size_t m_at = 0;
};

struct Line {
    std::string text;
    bool carriageReturn;
    bool operator==(const Line&) const = default;
};

std::vector<Line> readAllLines(const std::string& data, std::size_t chunk = 1 << 30) {
    ChunkedInput in(data, chunk);
    LineReader reader(in);
    std::vector<Line> lines;
    char* end = nullptr;
    bool cr = false;
    while (char* line = reader.ReadLine(&end, &cr)) {
        EXPECT_EQ(*end, '\0');
        lines.push_back({std::string(line, end), cr});
    }
    EXPECT_EQ(reader.ReadLine(), nullptr);
    return lines;
}

TEST(LineReader, SplitsLinesAndReportsCarriageReturns) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<Line> lines;
    } cases[] = {
        {"crlf then lf", "a\r\nb\n", {{"a", true}, {"b", false}}},
        {"no final line feed", "one\ntwo", {{"one", false}, {"two", false}}},
        {"empty", "", {}},
        {"empty lines", "\n\r\n\n", {{"", false}, {"", true}, {"", false}}},
        {"lone carriage return", "a\rb\n\r", {{"a\rb", false}, {"\r", false}}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
            EXPECT_EQ(readAllLines(c.data, chunk), c.lines);
        }
    }
}

TEST(LineReader, LinesAcrossTheBufferEdgeAreWhole) {
    const std::size_t k64 = LineReader::kInitialCapacity;
    // The first line fills the buffer exactly; the next starts in the following chunk.
    std::string exact(k64 - 1, 'x');
    auto lines = readAllLines(exact + "\n" + "tail\n", 4096);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, exact);
    EXPECT_EQ(lines[1].text, "tail");

    // A short line, then one that straddles the edge: the unread bytes move to the front.
    std::string straddling(k64 - 10, 'y');
    lines = readAllLines("short\n" + straddling + "\r\nlast", 7000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], (Line{straddling, true}));
    EXPECT_EQ(lines[2].text, "last");

    // Longer than the first buffer: it grows. A last line of exactly the buffer size too.
    std::string big(3 * k64 + 5, 'z');
    lines = readAllLines(big + "\n" + std::string(4 * k64, 'w'), 65536);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, big);
    EXPECT_EQ(lines[1].text.size(), 4 * k64);
}

TEST(LineReader, ALineBeyondSixteenMebibytesEndsReading) {
    std::string huge(20u << 20, 'h');
    EXPECT_TRUE(readAllLines(huge + "\nafter\n", 1 << 20).empty());
}

}  // namespace
