/*
 * Checks Buffer through its public interface: the bytes it yields, the sizes of its read and write
 * pieces and, by comparing pointers, which memory it hands out. Small helpers build a buffer with
 * a chosen segment layout and turn its state into strings and sizes that can be compared without
 * consuming anything. Tests that write through pieces follow one order: obtain write space, fill
 * it through the returned pointers, then call produce with the number of bytes filled. Fixed
 * layouts cover the segment boundaries, and a final random run compares a buffer with a plain
 * string after each step.
 */
#include "veltan/streams/buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Veltan {
namespace {

using ::testing::ElementsAre;

// The string gets its full size first because copyOut writes straight into it. Nothing is
// consumed, so a test can look at the same buffer repeatedly between operations.
std::string contents(const Buffer& buffer) {
    std::string out(buffer.readAvailable(), '\0');
    buffer.copyOut(out.data(), out.size());
    return out;
}

// Compares lengths only, so it also suits write pieces, whose bytes have not been filled yet.
std::vector<std::size_t> sizes(const std::vector<WsaBuffer>& pieces) {
    std::vector<std::size_t> out;
    for (const WsaBuffer& piece : pieces) {
        out.push_back(piece.len);
    }
    return out;
}

// Shows the segment layout as well as the bytes: "abcdef" held in two segments gives {"abc",
// "def"}, whereas contents gives the same string for both layouts. Pieces carry no terminating
// NUL, so each string is built with an explicit length.
std::vector<std::string> pieceTexts(const Buffer& buffer) {
    std::vector<std::string> out;
    for (const WsaBuffer& piece : buffer.readBuffers()) {
        out.emplace_back(static_cast<const char*>(piece.buf), piece.len);
    }
    return out;
}

// One segment per piece: copyIn from memory without write space makes one block per call.
Buffer segmented(const std::vector<std::string>& pieces) {
    Buffer buffer;
    for (const std::string& piece : pieces) {
        buffer.copyIn(piece.data(), piece.size());
    }
    // Buffer has no copy constructor, so returning by value relies on a move or on the move being
    // elided.
    return buffer;
}

TEST(Buffer, ReserveDoublesTheShortfallAndWriteBufferHandsOutItsFront) {
    Buffer buffer;
    // An empty buffer has nothing available, so the growth is 2 * 100 - 0 = 200 bytes.
    buffer.reserve(100);
    EXPECT_EQ(buffer.writeAvailable(), 200u);
    std::vector<WsaBuffer> space = buffer.writeBuffers();
    ASSERT_THAT(sizes(space), ElementsAre(200u));

    // Nothing has been produced since the previous call, so this piece starts at the same address;
    // only its length is cut to the 100 bytes asked for.
    WsaBuffer piece = buffer.writeBuffer(100, false);
    EXPECT_EQ(piece.len, 100u);
    EXPECT_EQ(piece.buf, space[0].buf);

    // 30 left, asking for 100 adds 170: 200 in all, in two pieces.
    buffer.produce(170);
    buffer.reserve(100);
    EXPECT_EQ(buffer.writeAvailable(), 200u);
    EXPECT_THAT(sizes(buffer.writeBuffers()), ElementsAre(30u, 170u));
    // Enough space already: nothing added.
    buffer.reserve(200);
    EXPECT_EQ(buffer.writeAvailable(), 200u);
}

// Refilling a drained buffer takes the block it just drained instead of a new one, but never
// while another buffer still shares its bytes: writing into it would change that buffer's data.
TEST(Buffer, ReserveReusesADrainedBlockNobodyElseHolds) {
    // Fills one 200-byte block completely and drains it again, leaving neither readable bytes nor
    // write space. The sharer has to copy before the consume, while the bytes are still readable.
    // The returned address serves only for comparison with later write space.
    auto fillAndDrain = [](Buffer& buffer, Buffer* sharer) {
        buffer.reserve(100);
        WsaBuffer piece = buffer.writeBuffer(200, false);
        std::memset(piece.buf, 'a', 200);
        buffer.produce(200);
        if (sharer) {
            sharer->copyIn(buffer, 200);
        }
        buffer.consume(200);
        return piece.buf;
    };

    Buffer buffer;
    void* first = fillAndDrain(buffer, nullptr);
    EXPECT_EQ(buffer.writeAvailable(), 0u);
    // With nothing available this needs 2 * 100 = 200 bytes, which the drained block can supply in
    // full.
    buffer.reserve(100);
    EXPECT_EQ(buffer.writeAvailable(), 200u);
    EXPECT_EQ(buffer.writeBuffer(200, false).buf, first);

    Buffer shared;
    Buffer other;
    void* held = fillAndDrain(shared, &other);
    shared.reserve(100);
    WsaBuffer fresh = shared.writeBuffer(200, false);
    // The sharer still keeps the old block alive, so a new allocation cannot happen to land on the
    // same address and the pointers must differ.
    EXPECT_NE(fresh.buf, held);
    std::memset(fresh.buf, 'b', 200);
    shared.produce(200);
    EXPECT_EQ(contents(other), std::string(200, 'a'));

    // Once the sharer lets go, the drained block is reused.
    Buffer later;
    Buffer reader;
    void* released = fillAndDrain(later, &reader);
    // Drops the last outside reference after the block was drained. Whether a spare may be reused
    // therefore has to be decided at the reserve, not at the consume.
    reader.clear();
    later.reserve(100);
    EXPECT_EQ(later.writeBuffer(200, false).buf, released);

    // A spare too small for the request is not used.
    Buffer small;
    fillAndDrain(small, nullptr);
    // The spare has 200 bytes and the request needs 2 * 1000 - 0 = 2000, so a new block supplies
    // all of the write space.
    small.reserve(1000);
    EXPECT_EQ(small.writeAvailable(), 2000u);
}

TEST(Buffer, ProduceMovesTheWriteSegmentWhenOneFillsExactly) {
    // Without readable data a new segment goes to the front.
    Buffer buffer;
    buffer.reserve(5);   // 10 bytes
    buffer.reserve(15);  // 20 more, in front
    std::vector<WsaBuffer> space = buffer.writeBuffers();
    ASSERT_THAT(sizes(space), ElementsAre(20u, 10u));
    std::memset(space[0].buf, 'a', 20);
    // Fills the front segment to its last byte, so the write position has to step to the 10-byte
    // segment behind it; staying would leave it on a segment with no room.
    buffer.produce(20);
    EXPECT_EQ(buffer.writeBuffer(10, false).buf, space[1].buf);
    EXPECT_EQ(buffer.writeAvailable(), 10u);

    // With readable data it goes to the end; produce across the boundary of two pieces.
    Buffer spanning("r");
    spanning.reserve(2);   // 4
    // Four bytes are available, so the growth is 2 * 10 - 4 = 16 and the total becomes 20.
    spanning.reserve(10);  // 4 + 16
    std::vector<WsaBuffer> parts = spanning.writeBuffers(6);
    ASSERT_THAT(sizes(parts), ElementsAre(4u, 2u));
    std::memcpy(parts[0].buf, "abcd", 4);
    std::memcpy(parts[1].buf, "ef", 2);
    // Four of the six bytes finish the first piece and two go into the 16-byte one, leaving 14.
    // The next write therefore starts two bytes into the second piece.
    spanning.produce(6);
    EXPECT_EQ(contents(spanning), "rabcdef");
    EXPECT_EQ(spanning.writeAvailable(), 14u);
    EXPECT_EQ(spanning.writeBuffer(1, false).buf, static_cast<char*>(parts[1].buf) + 2);
}

TEST(Buffer, ConsumeAcrossSegments) {
    Buffer buffer = segmented({"abc", "def", "ghi"});
    // Removes "abc" as a whole segment and then only the "d" of the next, which stays in the list
    // with its start moved forward.
    buffer.consume(4);
    EXPECT_THAT(pieceTexts(buffer), ElementsAre("ef", "ghi"));
    buffer.consume(2);  // exactly a whole segment
    EXPECT_THAT(pieceTexts(buffer), ElementsAre("ghi"));
    buffer.consume(3);
    EXPECT_EQ(buffer.readAvailable(), 0u);
    EXPECT_TRUE(buffer.readBuffers().empty());

    // All readable bytes of the write segment gone: it stays for its write space.
    Buffer mixed;
    mixed.reserve(10);
    mixed.copyIn("abc", 3);
    char* space = static_cast<char*>(mixed.writeBuffer(1, false).buf);
    // The reserve made 20 bytes and three were used, so 17 remain behind the readable part. The
    // write address must not move when the bytes in front of it are consumed.
    mixed.consume(3);
    EXPECT_EQ(mixed.writeAvailable(), 17u);
    EXPECT_EQ(mixed.writeBuffer(1, false).buf, space);
    mixed.copyIn("xy", 2);
    EXPECT_EQ(contents(mixed), "xy");
}

TEST(Buffer, TruncateKeepsAPrefixAndTheWriteSpace) {
    struct Case {
        std::size_t length;
        std::vector<std::string> pieces;
    };
    // Lengths 3 and 9 end exactly on a segment boundary and must not leave an empty piece behind;
    // 1, 4 and 8 cut through a segment.
    const Case cases[] = {
        {0, {}},
        {1, {"a"}},
        {3, {"abc"}},
        {4, {"abc", "d"}},
        {8, {"abc", "def", "gh"}},
        {9, {"abc", "def", "ghi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Buffer buffer = segmented({"abc", "def", "ghi"});
        // Adds 2 * 7 = 14 bytes of write space in a segment of its own behind the data. Truncating
        // must leave that count alone, whichever segments it removes.
        buffer.reserve(7);
        buffer.truncate(c.length);
        EXPECT_EQ(buffer.readAvailable(), c.length);
        EXPECT_EQ(pieceTexts(buffer), c.pieces);
        EXPECT_EQ(buffer.writeAvailable(), 14u);
        // The new bytes must directly follow the kept prefix: a length of 4 gives "abcdXY".
        buffer.copyIn("XY", 2);
        EXPECT_EQ(contents(buffer), std::string("abcdefghi").substr(0, c.length) + "XY");
    }
}

TEST(Buffer, TruncateSplitsAWriteSegmentHoldingReadableBytes) {
    Buffer buffer;
    buffer.reserve(10);
    buffer.copyIn("abcdef", 6);
    // Of 20 bytes six are used, leaving 14. The four dropped bytes do not return to the write
    // space, so the count stays 14 rather than rising to 18: bytes that were once readable may be
    // shared with another buffer and must not be overwritten.
    buffer.truncate(2);
    EXPECT_EQ(buffer.writeAvailable(), 14u);
    // New bytes go behind the kept ones, not behind the dropped ones.
    buffer.copyIn("xy", 2);
    EXPECT_EQ(contents(buffer), "abxy");
}

TEST(Buffer, CompactAndClear) {
    Buffer buffer = segmented({"abc"});
    buffer.reserve(4);
    buffer.copyIn("de", 2);
    // Reserving 4 gave 8 bytes and "de" took two, so the six left over are given up here while
    // both readable bytes of that segment stay.
    buffer.compact();
    EXPECT_EQ(buffer.writeAvailable(), 0u);
    EXPECT_EQ(contents(buffer), "abcde");
    buffer.clear();
    EXPECT_EQ(buffer.readAvailable(), 0u);
    EXPECT_TRUE(buffer.readBuffers().empty());

    // Keeping the write space of a segment that also holds readable bytes.
    Buffer single;
    single.reserve(5);
    single.copyIn("abc", 3);
    char* space = static_cast<char*>(single.writeBuffer(1, false).buf);
    // Three of the 10 reserved bytes were readable; only they go, and the other seven keep their
    // address.
    single.clear(false);
    EXPECT_EQ(single.readAvailable(), 0u);
    EXPECT_EQ(single.writeAvailable(), 7u);
    EXPECT_EQ(single.writeBuffer(1, false).buf, space);

    // Here there is no write space to keep, so the list ends up with nothing in it. The copyIn
    // that follows checks that the buffer is still usable in that state.
    Buffer readableOnly = segmented({"abc", "def"});
    readableOnly.clear(false);
    EXPECT_EQ(readableOnly.readAvailable(), 0u);
    EXPECT_EQ(readableOnly.writeAvailable(), 0u);
    readableOnly.copyIn("z", 1);
    EXPECT_EQ(contents(readableOnly), "z");
}

TEST(Buffer, CopyInFromMemoryFillsWriteSpaceThenAddsOneExactBlock) {
    Buffer buffer;
    buffer.reserve(4);  // 8 bytes
    // The first 8 bytes fill the reserved space and the other 12 get a block of exactly that size,
    // so no write space is left.
    buffer.copyIn("0123456789abcdefghij", 20);
    EXPECT_THAT(sizes(buffer.readBuffers()), ElementsAre(8u, 12u));
    EXPECT_EQ(buffer.writeAvailable(), 0u);
    EXPECT_EQ(contents(buffer), "0123456789abcdefghij");
    EXPECT_EQ(contents(Buffer("text")), "text");
}

TEST(Buffer, CopyInFromBufferSharesBlocksAndLeavesTheSourceAlone) {
    Buffer source = segmented({"abc", "def", "ghi"});
    Buffer target;
    target.reserve(8);
    target.copyIn("12", 2);
    // Takes "abc" whole and the first two bytes of "def". The shared segments must be placed
    // between the "12" already written and the 14 bytes still free, which gives the read pieces
    // "12", "abc" and "de".
    target.copyIn(source, 5);
    EXPECT_EQ(contents(target), "12abcde");
    EXPECT_EQ(contents(source), "abcdefghi");
    std::vector<WsaBuffer> from = source.readBuffers();
    std::vector<WsaBuffer> to = target.readBuffers();
    ASSERT_EQ(to.size(), 3u);
    // Equal addresses show that the blocks are shared rather than copied.
    EXPECT_EQ(to[1].buf, from[0].buf);
    EXPECT_EQ(to[2].buf, from[1].buf);
    // The write space left behind the copied data is still usable and comes after it.
    EXPECT_EQ(target.writeAvailable(), 14u);
    target.copyIn("Z", 1);
    EXPECT_EQ(contents(target), "12abcdeZ");

    Buffer all;
    all.copyIn(source);
    EXPECT_EQ(contents(all), "abcdefghi");
    // A length of zero appends nothing; it must not be taken for npos, which would append all nine
    // bytes.
    all.copyIn(source, 0);
    EXPECT_EQ(all.readAvailable(), 9u);
}

TEST(Buffer, CopyInOfTheContinuationOfABlockExtendsTheLastSegment) {
    Buffer source("abcdef");
    Buffer target;
    target.copyIn(source, 3);
    source.consume(3);
    // This slice begins in the same block exactly where the target's last segment ends, so the two
    // join into one 6-byte piece.
    target.copyIn(source, 3);
    std::vector<WsaBuffer> pieces = target.readBuffers();
    ASSERT_THAT(sizes(pieces), ElementsAre(6u));
    EXPECT_EQ(contents(target), "abcdef");

    // The same bytes again do not continue the segment: a new one is added.
    Buffer again("xyz");
    target.copyIn(again);
    target.copyIn(again);
    EXPECT_THAT(pieceTexts(target), ElementsAre("abcdef", "xyz", "xyz"));
}

TEST(Buffer, CopyOutOfPartialRanges) {
    Buffer buffer = segmented({"ab", "cdef", "g", "hij"});
    // The segments end at offsets 2, 6, 7 and 10, so the lengths include those ends as well as
    // values inside a segment.
    for (std::size_t length : {0, 1, 2, 3, 6, 7, 9, 10}) {
        SCOPED_TRACE(length);
        std::string out(length, '.');
        buffer.copyOut(out.data(), length);
        EXPECT_EQ(out, std::string("abcdefghij").substr(0, length));
    }
    EXPECT_EQ(buffer.readAvailable(), 10u);
}

TEST(Buffer, ReadBuffersAndWriteBuffersLayout) {
    Buffer buffer = segmented({"ab", "cdef", "g"});
    EXPECT_THAT(sizes(buffer.readBuffers()), ElementsAre(2u, 4u, 1u));
    EXPECT_THAT(sizes(buffer.readBuffers(5)), ElementsAre(2u, 3u));
    // A limit that falls on a segment boundary must not add an empty piece for the next segment.
    EXPECT_THAT(sizes(buffer.readBuffers(2)), ElementsAre(2u));
    EXPECT_TRUE(buffer.readBuffers(0).empty());

    // writeBuffers reserves what is missing behind the existing write space.
    Buffer space("r");
    space.reserve(3);  // 6
    EXPECT_THAT(sizes(space.writeBuffers(4)), ElementsAre(4u));
    // Six bytes exist, so 2 * 10 - 6 = 14 are added. The ten requested come as all six old bytes
    // and the first four new ones.
    EXPECT_THAT(sizes(space.writeBuffers(10)), ElementsAre(6u, 4u));
    EXPECT_EQ(space.writeAvailable(), 20u);
    EXPECT_TRUE(space.writeBuffers(0).empty());
    // With npos the length means what is available, here nothing, so no memory is reserved.
    EXPECT_TRUE(Buffer().writeBuffers().empty());
}

TEST(Buffer, ReadBufferWithoutCoalescingGivesTheFirstSegment) {
    Buffer buffer = segmented({"abc", "def"});
    // Without coalescing a request never reaches past the first segment: asking for five bytes
    // gives three.
    WsaBuffer piece = buffer.readBuffer(5, false);
    EXPECT_EQ(std::string(static_cast<char*>(piece.buf), piece.len), "abc");
    piece = buffer.readBuffer(2, false);
    EXPECT_EQ(std::string(static_cast<char*>(piece.buf), piece.len), "ab");
    piece = Buffer().readBuffer(Buffer::npos, true);
    EXPECT_EQ(piece.len, 0u);
    EXPECT_EQ(piece.buf, nullptr);
}

TEST(Buffer, CoalescingReadBufferGathersEverythingIntoOneSegment) {
    Buffer buffer = segmented({"abc", "de", "fghi"});
    // Makes 8 bytes of write space, one fewer than the nine readable bytes need.
    buffer.reserve(4);  // too small to hold all: a new block
    WsaBuffer piece = buffer.readBuffer(Buffer::npos, true);
    EXPECT_EQ(std::string(static_cast<char*>(piece.buf), piece.len), "abcdefghi");
    EXPECT_THAT(pieceTexts(buffer), ElementsAre("abcdefghi"));
    EXPECT_EQ(buffer.writeAvailable(), 0u);

    // Write space large enough is reused for the gathered bytes.
    Buffer roomy = segmented({"ab", "cd"});
    roomy.reserve(3);  // 6
    roomy.copyIn("e", 1);
    char* space = static_cast<char*>(roomy.writeBuffer(1, false).buf);
    // Six bytes were reserved and "e" took one, so the five left are just enough for all five
    // readable bytes. The gathered data starts at the old write position. All five bytes move
    // there although only four are asked for, so contents is still "abcde".
    piece = roomy.readBuffer(4, true);
    EXPECT_EQ(piece.buf, space);
    EXPECT_EQ(std::string(space, 4), "abcd");
    EXPECT_EQ(contents(roomy), "abcde");
    EXPECT_EQ(roomy.writeAvailable(), 0u);
}

TEST(Buffer, WriteBufferCoalescesOnlyWhenAsked) {
    Buffer buffer;
    EXPECT_EQ(buffer.writeBuffer(0, true).buf, nullptr);
    buffer.reserve(5);  // 10
    buffer.copyIn("abcdefgh", 8);
    WsaBuffer piece = buffer.writeBuffer(6, false);
    EXPECT_EQ(piece.len, 2u);
    // Only two bytes are left and six contiguous ones are wanted, so those two are given up first;
    // with nothing available, reserving 6 then adds 12.
    piece = buffer.writeBuffer(6, true);
    EXPECT_EQ(piece.len, 6u);
    EXPECT_EQ(buffer.writeAvailable(), 12u);  // the 2-byte tail was dropped, 12 added
    std::memcpy(piece.buf, "ijklmn", 6);
    buffer.produce(6);
    EXPECT_EQ(contents(buffer), "abcdefghijklmn");
}

TEST(Buffer, FindAByte) {
    Buffer buffer = segmented({"ab", "c\n", "d\ne"});
    EXPECT_EQ(buffer.find('\n'), 3);
    EXPECT_EQ(buffer.find('e'), 6);
    EXPECT_EQ(buffer.find('a'), 0);
    // The first newline is at offset 3. A limit of 3 covers offsets 0 to 2 and misses it, while a
    // limit of 4 includes it.
    EXPECT_EQ(buffer.find('\n', 3), -1);
    EXPECT_EQ(buffer.find('\n', 4), 3);
    EXPECT_EQ(buffer.find('z'), -1);
    EXPECT_EQ(Buffer().find('a'), -1);
}

TEST(Buffer, FindAText) {
    struct Case {
        std::vector<std::string> pieces;
        std::string text;
        std::size_t limit;
        std::ptrdiff_t expected;
    };
    // Offsets count from the start of the readable data, across segments. A failed partial match
    // must not swallow the start of a later one: in the last row the search matches three bytes
    // from offset 0, meets "x" at offset 3 and finds the real occurrence at 4. With "\r\n" at
    // offsets 3 and 4, a limit of 4 cuts off its second byte and 5 is the smallest that succeeds.
    const Case cases[] = {
        {{"abc\r", "\nxyz"}, "\r\n", Buffer::npos, 3},  // spans two segments
        {{"xaa", "bc"}, "abc", Buffer::npos, 2},        // partial match "aa" fails at "b"
        {{"xa", "a", "bc"}, "abc", Buffer::npos, 2},    // candidate over three segments
        {{"ab", "c", "d"}, "abcd", Buffer::npos, 0},
        {{"abc", "abd"}, "abd", Buffer::npos, 3},
        {{"abc\r", "\nxyz"}, "\r\n", 4, -1},  // occurrence ends beyond the limit
        {{"abc\r", "\nxyz"}, "\r\n", 5, 3},
        {{"ab"}, "abc", Buffer::npos, -1},  // text longer than the data
        {{"aaaa", "aaab"}, "aab", Buffer::npos, 5},
        {{"\r\n\r", "x\r\n", "\r\n"}, "\r\n\r\n", Buffer::npos, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " in " + testing::PrintToString(c.pieces));
        Buffer buffer = segmented(c.pieces);
        EXPECT_EQ(buffer.find(c.text, c.limit), c.expected);
    }
}

TEST(Buffer, VisitSeesTheReadablePiecesInOrder) {
    Buffer buffer = segmented({"ab", "cde", "f"});
    // The write space added here must not show up among the visited pieces.
    buffer.reserve(4);
    std::vector<std::string> seen;
    buffer.visit([&](const void* data, std::size_t length) {
        seen.emplace_back(static_cast<const char*>(data), length);
    });
    EXPECT_THAT(seen, ElementsAre("ab", "cde", "f"));
    seen.clear();
    buffer.visit(
        [&](const void* data, std::size_t length) {
            seen.emplace_back(static_cast<const char*>(data), length);
        },
        4);
    EXPECT_THAT(seen, ElementsAre("ab", "cd"));
}

TEST(Buffer, CompareAndInequality) {
    struct Case {
        std::vector<std::string> pieces;
        std::string other;
        int sign;
    };
    const Case cases[] = {
        {{"\r\n"}, "\r\n", 0},   {{"ab", "c"}, "abc", 0},       {{"ab", "c"}, "abd", -1},
        {{"ab", "d"}, "abc", 1}, {{"ab", "\xff"}, "ab\x01", 1},  // bytes compare unsigned
        {{"ab"}, "abc", -1},     {{"ab", "cd"}, "abc", 1},      {{}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        Buffer buffer = segmented(c.pieces);
        int result = buffer.compare(c.other.data(), c.other.size());
        // Reduces the result to -1, 0 or 1, because the table fixes only the direction of each
        // comparison.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(buffer != c.other.c_str(), c.sign != 0);
    }
    // The common prefix is equal, so the result is the difference in length, 5 - 2 = 3.
    EXPECT_EQ(Buffer("abcde").compare("ab", 2), 3);
}

TEST(Buffer, MoveAndSwapKeepTheWriteSegment) {
    Buffer withSpace;
    withSpace.reserve(4);
    withSpace.copyIn("ab", 2);
    Buffer full("xyz");

    // Moving a std::list keeps iterators to its elements valid, but not its end iterator. The
    // write position must therefore be right after a move or swap both for a buffer with write
    // space and for one without; the test uses one of each.
    Buffer moved(std::move(withSpace));
    moved.copyIn("cd", 2);
    EXPECT_EQ(contents(moved), "abcd");
    EXPECT_EQ(moved.writeAvailable(), 4u);

    // After the swap "full" holds "abcd" with four bytes of write space, and "moved" holds "xyz"
    // with none, so the next two copies append in both situations.
    moved.swap(full);
    full.copyIn("e", 1);
    moved.copyIn("!", 1);
    EXPECT_EQ(contents(full), "abcde");
    EXPECT_EQ(contents(moved), "xyz!");

    // Replaces "abcde" and its write space; nothing of the old state may remain when the buffer is
    // extended again.
    full = std::move(moved);
    full.reserve(1);
    full.copyIn("?", 1);
    EXPECT_EQ(contents(full), "xyz!?");
}

// Pieces longer than a WsaBuffer can describe are split; no byte of the range is touched, so the
// range is only reserved address space.
TEST(Buffer, PiecesOver4GiBAreSplit) {
    // This is 5 GiB plus 3 bytes, or 5368709123. The first piece takes 4294967295 bytes and the
    // second the remaining 1073741828.
    const std::size_t length = (std::size_t(5) << 30) + 3;
    void* range =
        mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(range, MAP_FAILED);
    {
        // The inner scope destroys the buffer before the range is unmapped; adopted memory has to
        // outlive its use by the buffer, and the buffer does not free it.
        Buffer buffer;
        buffer.adopt(range, length);
        std::vector<WsaBuffer> space = buffer.writeBuffers();
        ASSERT_THAT(sizes(space), ElementsAre(0xFFFFFFFFu, length - 0xFFFFFFFFu));
        EXPECT_EQ(space[1].buf, static_cast<char*>(range) + 0xFFFFFFFFu);
        // A single piece cannot be split, so it is cut to the largest length one piece can
        // describe.
        EXPECT_EQ(buffer.writeBuffer(length, false).len, 0xFFFFFFFFu);

        buffer.produce(length);
        EXPECT_EQ(buffer.readAvailable(), length);
        EXPECT_THAT(sizes(buffer.readBuffers()), ElementsAre(0xFFFFFFFFu, length - 0xFFFFFFFFu));
        EXPECT_EQ(buffer.readBuffer(Buffer::npos, false).len, 0xFFFFFFFFu);
        EXPECT_THAT(sizes(buffer.readBuffers(10)), ElementsAre(10u));
    }
    munmap(range, length);
}

// Random operations against a string model: contents, counts and searches must agree after
// every step, whatever the segment layout has become.
TEST(Buffer, RandomOperationsAgreeWithAStringModel) {
    // The fixed seed makes a run repeatable with the same standard library, so the step number in
    // a failure message leads back to the same sequence.
    std::mt19937 random(20261213);
    // Gives a value from 0 to n - 1. Zero is handled apart because n - 1 would wrap around to the
    // largest value.
    auto below = [&](std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) {
            // With only five different characters, the delimiters searched for below turn up
            // often, whole, in part and across segments.
            c = "ab\r\nx"[below(5)];
        }
        return s;
    };

    Buffer buffer;
    std::string model;
    Buffer other;
    std::string otherModel;
    for (int step = 0; step < 4000; ++step) {
        switch (below(9)) {
            case 0: {
                std::string s = bytes(below(40));
                buffer.copyIn(s.data(), s.size());
                model += s;
                break;
            }
            case 1: {
                // The + 1 lets the whole content be chosen, but never more than is readable, which
                // consume requires of its caller.
                std::size_t n = below(model.size() + 1);
                buffer.consume(n);
                model.erase(0, n);
                break;
            }
            case 2: {
                std::size_t n = below(model.size() + 1);
                buffer.truncate(n);
                model.resize(n);
                break;
            }
            case 3:
                buffer.reserve(below(50));
                break;
            case 4: {
                std::vector<WsaBuffer> space = buffer.writeBuffers(below(30));
                std::size_t total = 0;
                for (const WsaBuffer& piece : space) {
                    std::string s = bytes(piece.len);
                    std::memcpy(piece.buf, s.data(), s.size());
                    model += s;
                    total += s.size();
                }
                // The bytes are already in place when they become readable, and the total counts
                // what the pieces really held.
                buffer.produce(total);
                break;
            }
            case 5: {
                std::size_t n = below(otherModel.size() + 1);
                // Shares a prefix of the second buffer, which then grows and loses a random part
                // of its front. What was shared must stay unchanged, and later copies can start in
                // the middle of a block.
                buffer.copyIn(other, n);
                model += otherModel.substr(0, n);
                std::string s = bytes(below(20));
                other.copyIn(s.data(), s.size());
                otherModel += s;
                std::size_t drop = below(otherModel.size() + 1);
                other.consume(drop);
                otherModel.erase(0, drop);
                break;
            }
            case 6:
                // Both operations change only the layout or the write space, so the model stays as
                // it is.
                if (below(8) == 0) {
                    buffer.compact();
                } else if (below(8) == 0) {
                    buffer.readBuffer(Buffer::npos, true);
                }
                break;
            case 7: {
                // Without coalescing the piece may be shorter than requested, or empty with a null
                // pointer. Hence the test before memcpy, and a produce of the actual length.
                WsaBuffer piece = buffer.writeBuffer(below(20), below(2) == 0);
                std::string s = bytes(piece.len);
                if (piece.len > 0) {
                    std::memcpy(piece.buf, s.data(), s.size());
                }
                buffer.produce(s.size());
                model += s;
                break;
            }
            case 8:
                if (below(20) == 0) {
                    buffer.clear(below(2) == 0);
                    model.clear();
                }
                break;
        }
        ASSERT_EQ(buffer.readAvailable(), model.size()) << "step " << step;
        ASSERT_EQ(contents(buffer), model) << "step " << step;
        // The limit can be one more than the readable length, so find is also checked with a limit
        // past the end of the data.
        std::size_t limit = below(model.size() + 2);
        std::string window = model.substr(0, limit);
        for (const char* text : {"\n", "\r\n", "\r\n\r\n", "ab\r"}) {
            // Searching the shortened copy of the model applies the same rule as the limit: an
            // occurrence counts only if all of it lies inside.
            std::size_t expected = window.find(text);
            std::ptrdiff_t found =
                std::strlen(text) == 1 ? buffer.find(text[0], limit) : buffer.find(text, limit);
            ASSERT_EQ(found,
                      expected == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(expected))
                << "step " << step << " text " << testing::PrintToString(text);
        }
    }
}

}  // namespace
}  // namespace Veltan
