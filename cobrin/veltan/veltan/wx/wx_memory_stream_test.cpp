/*
 * Checks the two in-memory streams through their toolkit base classes, since the overridden hooks
 * are protected. The memory stream tests cover the shared position, gaps, refused seeks and the
 * block shared with buffers; the last test covers the zero-yielding stream. Expected values follow
 * from small literal inputs, so a change to growth or seeking shows up as a different length,
 * position or string.
 */
#include "veltan/wx/wx_memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Cuts the string to LastRead, so a short read gives a shorter string and a read at the end gives
// an empty one.
std::string readAll(wxInputStream& in, size_t size) {
    std::string bytes(size, '\0');
    in.Read(bytes.data(), size);
    bytes.resize(in.LastRead());
    return bytes;
}

TEST(WxMemoryStream, WrittenBytesAreReadBackAfterASeekToTheStart) {
    wxMemoryStream stream;
    wxInputStream& in = stream;
    wxOutputStream& out = stream;
    EXPECT_EQ(stream.GetLength(), 0);
    out.Write("0123456789", 10);
    EXPECT_EQ(out.LastWrite(), 10u);
    EXPECT_EQ(stream.GetLength(), 10);
    EXPECT_EQ(out.TellO(), 10);
    EXPECT_EQ(in.TellI(), 10);  // one position for both sides

    // The write left the shared position at 10, which is the end, so there is nothing to read
    // until a seek.
    EXPECT_EQ(readAll(in, 4), "");
    EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);
    EXPECT_TRUE(in.Eof());

    // A successful seek also clears the end-of-stream state, which the next line checks.
    EXPECT_EQ(in.SeekI(0), 0);
    EXPECT_EQ(in.GetLastError(), wxSTREAM_NO_ERROR);
    EXPECT_EQ(readAll(in, 4), "0123");
    EXPECT_EQ(readAll(in, 100), "456789");
    EXPECT_EQ(readAll(in, 1), "");
    EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);

    // Writing in the middle overwrites and keeps the length.
    EXPECT_EQ(out.SeekO(2), 2);
    // Bytes 2 and 3 are replaced; the write ends at 4, inside the 10 bytes held, so the length
    // stays.
    out.Write("ab", 2);
    EXPECT_EQ(stream.GetLength(), 10);
    EXPECT_EQ(std::string(static_cast<const char*>(stream.GetBuffer().GetData()), 10),
              "01ab456789");
}

TEST(WxMemoryStream, WriteBeyondTheEndFillsTheGapWithZeros) {
    wxMemoryStream stream;
    wxOutputStream& out = stream;
    EXPECT_EQ(out.SeekO(100), 100);
    // The write ends at 100 + 1 = 101, which becomes the length; the seek alone added nothing.
    out.Write("x", 1);
    EXPECT_EQ(stream.GetLength(), 101);
    wxMemoryBuffer buffer = stream.GetBuffer();
    EXPECT_EQ(std::string(static_cast<const char*>(buffer.GetData()), 101),
              std::string(100, '\0') + "x");
    // Growth leaves the slack of the toolkit's buffer.
    EXPECT_EQ(buffer.GetBufSize(), 101u + 1024u);
}

TEST(WxMemoryStream, SeeksBeforeTheStartAreRefusedAndLeaveThePosition) {
    struct Case {
        wxFileOffset offset;
        wxSeekMode mode;
        wxFileOffset expected;
    };
    // Each case starts at position 5 of 10 bytes: -5 from the current position lands on 0, -6
    // would land on -1 and is refused, and 4 from the end gives 14.
    const wxFileOffset kMax = std::numeric_limits<wxFileOffset>::max();
    const Case cases[] = {
        {-1, wxFromStart, wxInvalidOffset},
        {3, wxFromStart, 3},
        {-5, wxFromCurrent, 0},
        {-6, wxFromCurrent, wxInvalidOffset},
        {kMax, wxFromCurrent, wxInvalidOffset},  // overflow
        {-10, wxFromEnd, 0},
        {-11, wxFromEnd, wxInvalidOffset},  // before the start
        {4, wxFromEnd, 14},
        {5'000'000'000, wxFromStart, 5'000'000'000},  // beyond 32 bits, not cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << " mode " << c.mode);
        // A new stream for each case, so that no position or error state carries over from the one
        // before.
        wxMemoryStream stream;
        wxInputStream& in = stream;
        static_cast<wxOutputStream&>(stream).Write("0123456789", 10);
        ASSERT_EQ(in.SeekI(5), 5);
        EXPECT_EQ(in.SeekI(c.offset, c.mode), c.expected);
        // A refused seek must still report the starting position of 5.
        EXPECT_EQ(in.TellI(), c.expected == wxInvalidOffset ? 5 : c.expected);
    }
    // Reading past the end reports end of stream.
    wxMemoryStream stream;
    wxInputStream& in = stream;
    // Seeking far past the end of an empty stream succeeds without allocating, because only the
    // position changes.
    EXPECT_EQ(in.SeekI(5'000'000'000), 5'000'000'000);
    EXPECT_EQ(readAll(in, 1), "");
    EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);
}

TEST(WxMemoryStream, SharesItsBlockWithBuffers) {
    wxMemoryBuffer given(0);
    given.AppendData("abc", 3);
    {
        wxMemoryStream stream(given);
        wxInputStream& in = stream;
        // Reading everything moves the shared position to 3, so the next write appends instead of
        // overwriting "abc".
        EXPECT_EQ(readAll(in, 10), "abc");
        static_cast<wxOutputStream&>(stream).Write("def", 3);
        wxMemoryBuffer taken = stream.GetBuffer();
        EXPECT_EQ(taken.GetData(), given.GetData());
        // 3 + 3 + 5000 = 5006 bytes, more than the 1024 bytes of slack can hold, so this write has
        // to grow the block.
        static_cast<wxOutputStream&>(stream).Write(std::string(5000, 'g').data(), 5000);
        // Growth happens in place in the shared block, so both buffers see it.
        EXPECT_EQ(taken.GetDataLen(), 5006u);
        EXPECT_EQ(given.GetData(), taken.GetData());
    }
    // The block outlives the stream.
    EXPECT_EQ(std::string(static_cast<const char*>(given.GetData()), 7), "abcdefg");
}

TEST(WxNullStream, YieldsZerosAndSwallowsWrites) {
    wxNullStream stream;
    wxInputStream& in = stream;
    wxOutputStream& out = stream;
    // Filled with 'x' beforehand, so that zeros afterwards prove the read stored them.
    std::string bytes(4096, 'x');
    in.Read(bytes.data(), bytes.size());
    EXPECT_EQ(in.LastRead(), 4096u);
    EXPECT_EQ(bytes, std::string(4096, '\0'));
    EXPECT_EQ(in.GetLastError(), wxSTREAM_NO_ERROR);
    EXPECT_FALSE(in.Eof());
    out.Write("abc", 3);
    EXPECT_EQ(out.LastWrite(), 3u);
    EXPECT_EQ(out.GetLastError(), wxSTREAM_NO_ERROR);
    EXPECT_EQ(stream.GetLength(), 0);
    EXPECT_EQ(in.TellI(), 0);
    EXPECT_EQ(out.TellO(), 0);
    EXPECT_FALSE(stream.IsSeekable());
    EXPECT_TRUE(out.Close());
}

}  // namespace
