/*
 * Tests BufferedStream against an in-memory parent stream that logs what reaches it, so each case
 * can check both the bytes the caller gets and the calls made below. A Stack joins the two: the
 * test reads or writes through the stream, then looks at the parent's requests, events and written
 * bytes. Read cases script short or failing parent reads; write cases script partial or failing
 * parent writes. Several tests read a little first, which leaves read-ahead behind and puts the
 * parent further on than the caller's position. Expected request sizes follow from the small
 * buffer size each Stack is given, so changing that size changes them too.
 */
#include "veltan/streams/buffered.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/streams/buffer.h"

namespace {

using namespace Veltan;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::ScriptedStream;

// A scripted parent that records the order of writes, seeks and closes, can fail its n-th write,
// and in `file` mode writes at its position like a file (so seeks and sizes follow writes).
class Parent : public ScriptedStream {
public:
    using ScriptedStream::ScriptedStream;
    using Stream::read;
    using Stream::write;

    // The event and the count come before the scripted failure, so a failed attempt still shows in
    // both. Only the one write whose number equals failWrite throws; the count then moves past it,
    // and a retry goes through. A thrown write stores nothing in the written bytes.
    std::size_t write(const Buffer& buffer, std::size_t length) override {
        events.push_back("write " + std::to_string(length));
        if (++writes == failWrite) {
            VELTAN_THROW(ConnectionResetException());
        }
        std::size_t n = ScriptedStream::write(buffer, length);
        if (file) {
            // The parent may take fewer bytes than it was offered, so the accepted part is read
            // back as the last n bytes of what it has written, not taken from the caller's buffer.
            std::string bytes = written.substr(written.size() - n);
            // Growing comes first because std::string::replace throws when the position is past
            // the end, and would insert rather than overwrite where too few bytes remain. A write
            // beyond the end leaves zero bytes in the gap.
            if (data.size() < position + n) {
                data.resize(position + n);
            }
            data.replace(position, n, bytes);
            position += n;
        }
        return n;
    }
    std::int64_t seek(std::int64_t offset, Anchor anchor) override {
        // A seek by 0 from CURRENT moves nothing and just asks for the position. Leaving it out of
        // the log lets tests list real moves without depending on how often the position is asked
        // for.
        if (!(offset == 0 && anchor == CURRENT)) {
            events.push_back("seek " + std::to_string(offset) + " " + std::to_string(anchor));
        }
        return ScriptedStream::seek(offset, anchor);
    }
    void close(CloseType type) override {
        // The type is logged as its number: the cases further down pair READ with 1, WRITE with 2
        // and BOTH with 3.
        events.push_back("close " + std::to_string(type));
        ScriptedStream::close(type);
    }
    void flush(bool flushParent) override {
        events.push_back("flush");
        ScriptedStream::flush(flushParent);
    }

    std::vector<std::string> events;
    int writes = 0;
    int failWrite = 0;  // 1-based index of the write that throws; 0: none
    bool file = false;
};

// Seek, size and truncate together, as the positioning tests need: offsets from END can only be
// worked out when the parent knows its size.
ScriptedStream::Capabilities seekable() {
    ScriptedStream::Capabilities caps;
    caps.seek = true;
    caps.size = true;
    caps.truncate = true;
    return caps;
}

// The parent is declared before the stream because members are initialised in that order and the
// stream's constructor takes the parent. The shared parent pointer also lets a test keep the
// parent after the Stack is gone.
struct Stack {
    explicit Stack(std::string data, std::size_t bufferSize, ScriptedStream::Capabilities caps = {},
                   bool own = true)
        : parent(std::make_shared<Parent>(std::move(data), caps)),
          stream(std::make_shared<BufferedStream>(parent, own)) {
        stream->setBufferSize(bufferSize);
    }
    // Shrinks the string to the count the stream returned, so a short read gives a short string
    // and the end of the stream gives an empty one.
    std::string read(std::size_t length) {
        std::string out(length, '\0');
        out.resize(stream->read(out.data(), length));
        return out;
    }
    std::shared_ptr<Parent> parent;
    std::shared_ptr<BufferedStream> stream;
};

TEST(BufferedStream, DefaultBufferSizeComesFromTheVariableAndRefusesZero) {
    // The variable is already registered with 65536, so the 0 passed here does not become its
    // value, as the check two lines down confirms.
    auto var = Config::lookup<unsigned int>("stream.buffered.defaultbuffersize", 0);
    EXPECT_EQ(var->description(), "Default buffer size for new BufferedStreams");
    EXPECT_EQ(var->val(), 65536u);
    EXPECT_FALSE(var->fromString("0"));
    ASSERT_TRUE(var->fromString("100"));
    auto stream = std::make_shared<BufferedStream>(std::make_shared<Parent>());
    EXPECT_EQ(stream->bufferSize(), 100u);
    // The variable is shared by the whole process, so the default is put back for streams created
    // later. The stream made above got its size at construction.
    var->val(65536);
    EXPECT_THROW(stream->setBufferSize(0), std::invalid_argument);
}

// One scripted run: reads[i] must return expected[i], while parentRequests lists the sizes asked
// of the parent over the whole run, not per read.
struct ReadCase {
    const char* name;
    std::size_t bufferSize;
    bool returnShortReads;
    std::vector<std::size_t> parentLimits;  // short parent reads
    std::vector<std::size_t> reads;
    std::vector<std::string> expected;
    std::vector<std::size_t> parentRequests;
};

// Two rows traced with buffer size 4. End of stream: the second read asks for 10 and gets 6; the 4
// still wanted are asked for and give 0, so it returns "456789", and the third read asks for 10
// again. Tail: a read of 9 gets 6; the missing 3 are less than a block, so 4 are requested, and
// the extra "9" serves the last read without the parent.
const ReadCase kReadCases[] = {
    {"small read then one covering block", 4, false, {}, {1, 6}, {"0", "123456"}, {4, 4}},
    // A block or more wanted with nothing buffered goes straight to the caller: the parent is
    // asked for exactly what is still wanted.
    {"short parent reads are read again", 4, false, {3, 2}, {10}, {"0123456789"}, {10, 7, 5}},
    {"end of stream", 4, false, {}, {4, 10, 10}, {"0123", "456789", ""}, {4, 10, 4, 10}},
    {"short: buffered bytes at once",
     4,
     true,
     {},
     {1, 10, 10, 10},
     {"0", "123", "456789", ""},
     {4, 10, 10}},
    {"short: one parent read", 4, true, {2}, {10, 10}, {"01", "23456789"}, {10, 10}},
    {"tail below a block is read ahead", 4, false, {6}, {9, 1}, {"012345678", "9"}, {9, 4}},
};

TEST(BufferedStream, ReadsAcrossRefills) {
    for (const ReadCase& c : kReadCases) {
        for (bool bufferForm : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bufferForm ? " (Buffer form)" : " (memory form)"));
            Stack s("0123456789", c.bufferSize);
            s.stream->setReturnShortReads(c.returnShortReads);
            s.parent->readLimits.assign(c.parentLimits.begin(), c.parentLimits.end());
            std::vector<std::string> got;
            for (std::size_t length : c.reads) {
                if (bufferForm) {
                    // One byte is already in the buffer, so a read that replaced the contents
                    // instead of appending would lose the "x". That byte is also why the size must
                    // be n + 1.
                    Buffer buffer("x");
                    std::size_t n = s.stream->read(buffer, length);
                    std::string bytes(buffer.readAvailable(), '\0');
                    buffer.copyOut(bytes.data(), bytes.size());
                    EXPECT_EQ(bytes.substr(0, 1), "x") << "appends to the caller's data";
                    EXPECT_EQ(n + 1, bytes.size());
                    got.push_back(bytes.substr(1));
                } else {
                    got.push_back(s.read(length));
                }
            }
            EXPECT_THAT(got, ElementsAreArray(c.expected));
            EXPECT_THAT(s.parent->readRequests, ElementsAreArray(c.parentRequests));
        }
    }
}

// Reads large and small, seeks and unread in one sequence, checked step by step against what
// the bytes and positions must be: large reads that bypass the read-ahead must leave the stream
// exactly where reads through it would.
TEST(BufferedStream, LargeReadsKeepBytesAndPositionsAmongSmallOnesSeeksAndUnread) {
    enum Op { READ, SEEK, UNREAD };
    struct Step {
        Op op;
        std::int64_t value;  // READ: length; SEEK: offset from BEGIN; UNREAD: count of "WXYZ"
    };
    // The order matters, since each step starts from what the last one left. For example, SEEK 61
    // then UNREAD 3 puts the position at 58 with "WXY" in front; SEEK 60 skips two of those, so
    // READ 100 must return "Y" and then 99 bytes of data from offset 61. The steps from 900 on run
    // into the end: 64 bytes, then the last 36, then nothing.
    const Step steps[] = {
        {READ, 3},   {READ, 40}, {READ, 16},  {SEEK, 5},  {READ, 17},   {UNREAD, 4}, {READ, 20},
        {READ, 2},   {SEEK, 61}, {UNREAD, 3}, {SEEK, 60}, {READ, 100},  {SEEK, 30},  {READ, 1},
        {SEEK, 900}, {READ, 64}, {READ, 300}, {READ, 5},  {SEEK, 1000}, {READ, 16},
    };
    std::string data(1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // 7 and 90 share no factor, so the pattern repeats only after 90 bytes and stays within
        // printable characters. Bytes taken from a slightly wrong offset therefore fail the
        // comparison.
        data[i] = static_cast<char>('!' + (i * 7) % 90);
    }
    for (bool bufferForm : {false, true}) {
        for (std::size_t parentLimit : {std::size_t(0), std::size_t(7)}) {
            SCOPED_TRACE(std::string(bufferForm ? "Buffer form" : "memory form") +
                         ", parent reads at most " + std::to_string(parentLimit));
            ScriptedStream::Capabilities caps = ScriptedStream::Capabilities::readOnly();
            caps.seek = true;
            caps.size = true;
            Stack s(data, 16, caps);
            if (parentLimit != 0) {
                // One limit is used up by each parent read, so the list is made long enough to
                // keep the parent short through the whole sequence.
                s.parent->readLimits.assign(1000, parentLimit);
            }
            // The expected state: bytes given back, then the data from `position`.
            std::string givenBack;
            std::size_t position = 0;
            for (const Step& step : steps) {
                SCOPED_TRACE(std::to_string(step.op) + " " + std::to_string(step.value));
                const auto value = static_cast<std::size_t>(step.value);
                if (step.op == READ) {
                    // Bytes given back come out before any data. They do not move the data
                    // position, so only what is still missing is taken from data.
                    std::string expected = givenBack.substr(0, value);
                    givenBack.erase(0, expected.size());
                    const std::string fromData =
                        data.substr(std::min(position, data.size()), value - expected.size());
                    position += fromData.size();
                    expected += fromData;
                    std::string got;
                    if (bufferForm) {
                        Buffer buffer;
                        std::size_t n = s.stream->read(buffer, value);
                        got.resize(buffer.readAvailable());
                        buffer.copyOut(got.data(), got.size());
                        EXPECT_EQ(n, got.size());
                    } else {
                        got = s.read(value);
                    }
                    ASSERT_EQ(got, expected);
                } else if (step.op == SEEK) {
                    // Given-back bytes sit in front of the data position, so the caller stands
                    // that many bytes earlier. A target among them drops just those before it; any
                    // other target discards them all and continues from data.
                    const std::size_t here = position - givenBack.size();
                    if (value >= here && value - here < givenBack.size()) {
                        givenBack.erase(0, value - here);
                    } else {
                        givenBack.clear();
                        position = value;
                    }
                    ASSERT_EQ(s.stream->seek(step.value, Stream::BEGIN), step.value);
                } else {
                    Buffer back("WXYZ");
                    s.stream->unread(back, value);
                    givenBack.insert(0, std::string("WXYZ").substr(0, value));
                }
                ASSERT_EQ(s.stream->tell(), static_cast<std::int64_t>(position - givenBack.size()));
            }
        }
    }
}

TEST(BufferedStream, ParentReadErrorIsKeptBackOnlyOnceBytesWereDelivered) {
    Stack s("0123456789", 4);
    EXPECT_EQ(s.read(1), "0");
    s.parent->readError = std::make_exception_ptr(ConnectionResetException());
    // The three buffered bytes are delivered although the parent fails while the rest is being
    // fetched. Throwing here would lose bytes already taken from the parent.
    EXPECT_EQ(s.read(6), "123") << "what was buffered, error held back";
    s.parent->readError = std::make_exception_ptr(ConnectionResetException());
    // Nothing is buffered now, so there is no partial result to return and the error must reach
    // the caller. The next read shows that neither failure cost any data.
    EXPECT_THROW(s.read(1), ConnectionResetException);
    EXPECT_EQ(s.read(6), "456789");
}

TEST(BufferedStream, FindsADelimiterSplitAcrossRefillsWithoutConsuming) {
    // With blocks of 4 the first refill ends in "\r" and the second starts with "\n", so the match
    // at offset 3 spans two refills. The later search for "\n" still counts from the same start
    // and gives 4, which shows the first search consumed nothing.
    Stack s("abc\r\nxyz\n", 4);
    EXPECT_TRUE(s.stream->supportsFind());
    EXPECT_EQ(s.stream->find("\r\n"), 3);
    EXPECT_THAT(s.parent->readRequests, ElementsAre(4, 4));
    EXPECT_EQ(s.stream->find('\n'), 4);
    EXPECT_EQ(s.stream->getDelimited(), "abc\r\n");
    EXPECT_EQ(s.stream->getDelimited(), "xyz\n");
}

struct FindCase {
    const char* name;
    std::string data;
    std::string delimiter;  // one character: the char overload
    std::size_t sanitySize;
    // Either the offset of the match, or -(n + 1) when the first n bytes are known to hold no
    // delimiter. "abc" with no newline gives -4 for 3 bytes. The offset by one keeps a result for
    // n = 0 apart from a match at offset 0.
    std::ptrdiff_t withoutThrow;
    enum { kNone, kOverflow, kEnd } throws;
};

// Passed through as the sanity size, this makes find use its own limit, which depends on the
// buffer size.
const std::size_t kDefault = ~std::size_t(0);

// Buffer size 4: the default sanity size is 8, so a newline may start at offsets 0 to 8.
const FindCase kFindCases[] = {
    {"last allowed offset", "01234567\nabc", "\n", kDefault, 8, FindCase::kNone},
    {"one past the limit", "012345678\nab", "\n", kDefault, -10, FindCase::kOverflow},
    {"none at all", "0123456789abcdefghij", "\n", kDefault, -13, FindCase::kOverflow},
    {"end of stream first", "abc", "\n", kDefault, -4, FindCase::kEnd},
    {"string inside the sanity size", "ab\r\n", "\r\n", 2, 2, FindCase::kNone},
    {"string past the sanity size", "abc\r\nxyz", "\r\n", 2, -5, FindCase::kOverflow},
};

TEST(BufferedStream, FindStopsAtTheSanityLimit) {
    for (const FindCase& c : kFindCases) {
        SCOPED_TRACE(c.name);
        auto find = [&](Stack& s, bool throwIfNotFound) {
            return c.delimiter.size() == 1
                       ? s.stream->find(c.delimiter[0], c.sanitySize, throwIfNotFound)
                       : s.stream->find(c.delimiter, c.sanitySize, throwIfNotFound);
        };
        // The throwing and non-throwing searches each get a fresh stream, because the first search
        // fills the buffer and the check below then consumes from it.
        Stack quiet(c.data, 4);
        EXPECT_EQ(find(quiet, false), c.withoutThrow);
        if (c.withoutThrow < 0) {
            // The promise of a negative result: that many bytes hold no delimiter.
            std::string free = quiet.read(static_cast<std::size_t>(-c.withoutThrow - 1));
            EXPECT_EQ(free.find(c.delimiter), std::string::npos) << free;
        }
        Stack loud(c.data, 4);
        switch (c.throws) {
            case FindCase::kNone:
                EXPECT_EQ(find(loud, true), c.withoutThrow);
                break;
            case FindCase::kOverflow:
                try {
                    find(loud, true);
                    ADD_FAILURE() << "no BufferOverflowException";
                } catch (const BufferOverflowException& e) {
                    const char* const* function = boost::get_error_info<boost::throw_function>(e);
                    // get_error_info returns null when the exception carries no function name, so
                    // the pointer is checked before it is followed. The test stops here rather
                    // than dereference null.
                    ASSERT_NE(function, nullptr);
                    EXPECT_THAT(*function, HasSubstr("BufferedStream::find"));
                }
                break;
            case FindCase::kEnd:
                EXPECT_THROW(find(loud, true), UnexpectedEofException);
                break;
        }
    }
}

TEST(BufferedStream, UnreadGivesBytesBackToTheFront) {
    Stack s("abcdef", 4);
    EXPECT_TRUE(s.stream->supportsUnread());
    EXPECT_EQ(s.read(2), "ab");
    Buffer back("XYZ");
    // Only 2 of the 3 bytes are given back. They go before the "cd" still buffered, so the next
    // 4-byte read is filled from memory. The last read asks the parent twice: once for 4, which
    // yields "ef", and once more to find the end.
    s.stream->unread(back, 2);
    EXPECT_EQ(back.readAvailable(), 3u) << "the caller's buffer is not consumed";
    EXPECT_EQ(s.read(4), "XYcd");
    EXPECT_EQ(s.read(4), "ef");
    EXPECT_THAT(s.parent->readRequests, ElementsAre(4, 4, 4));
}

struct SeekCase {
    std::int64_t offset;
    Stream::Anchor anchor;
    std::int64_t position;
    char next;
    // The seeks the parent must see, as offset and anchor number. An empty list means the move was
    // made by dropping buffered bytes alone.
    std::vector<std::string> parentSeeks;
};

TEST(BufferedStream, SeekConsumesInsideTheWindowAndSeeksTheParentOnlyOutside) {
    // After a 1-byte read with buffer size 4 the window holds "123" and the parent is at 4.
    const SeekCase cases[] = {
        {0, Stream::CURRENT, 1, '1', {}},
        {2, Stream::CURRENT, 3, '3', {}},
        {4, Stream::BEGIN, 4, '4', {}},
        {-13, Stream::END, 3, '3', {}},
        {10, Stream::BEGIN, 10, 'a', {"seek 10 0"}},
        {0, Stream::BEGIN, 0, '0', {"seek 0 0"}},
        {5, Stream::CURRENT, 6, '6', {"seek 2 1"}},
        {-2, Stream::END, 14, 'e', {"seek -2 2"}},
    };
    for (const SeekCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.anchor));
        Stack s("0123456789abcdef", 4, seekable());
        ASSERT_EQ(s.read(1), "0");
        EXPECT_EQ(s.stream->seek(c.offset, c.anchor), c.position);
        EXPECT_EQ(s.stream->tell(), c.position);
        EXPECT_EQ(s.read(1), std::string(1, c.next));
        EXPECT_THAT(s.parent->events, ElementsAreArray(c.parentSeeks));
    }
}

TEST(BufferedStream, SeekFromEndNeedsTheParentsSize) {
    ScriptedStream::Capabilities caps;
    // Seeking is allowed here while the size stays unknown, so the exception can only come from
    // the missing size.
    caps.seek = true;
    Stack s("0123", 4, caps);
    try {
        s.stream->seek(-1, Stream::END);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Can't seek from end without known size");
    }
}

TEST(BufferedStream, PositionsHoldWithReadAheadAndPendingWritesTogether) {
    // Parent at 8 with "1234567" buffered, then one byte written at logical position 1.
    auto start = [] {
        auto s = std::make_unique<Stack>("0123456789abcdef", 8, seekable());
        // Without file mode the parent would just append to its written bytes. Here the pending
        // "X" belongs at offset 1 while the parent stands at 8, and the data checks below show
        // whether it landed in the right place.
        s->parent->file = true;
        EXPECT_EQ(s->read(1), "0");
        EXPECT_EQ(s->stream->write("X", 1), 1u);
        EXPECT_EQ(s->stream->tell(), 2);
        return s;
    };
    {
        SCOPED_TRACE("seek within the old window after the flush");
        auto s = start();
        EXPECT_EQ(s->stream->seek(5, Stream::BEGIN), 5);
        EXPECT_EQ(s->read(1), "5");
        EXPECT_EQ(s->parent->data, "0X23456789abcdef");
    }
    {
        SCOPED_TRACE("truncate keeps the position");
        auto s = start();
        s->stream->truncate(12);
        // Truncating has to deal with both the pending byte and the read-ahead, yet the caller
        // must stay at 2 and read "2" next. The data check shows that "X" was stored and the
        // length cut from 16 to 12.
        EXPECT_EQ(s->stream->tell(), 2);
        EXPECT_EQ(s->read(1), "2");
        EXPECT_EQ(s->parent->data, "0X23456789ab");
    }
    {
        SCOPED_TRACE("pending writes past the end move the end");
        auto s = std::make_unique<Stack>("0123456789", 8, seekable());
        s->parent->file = true;
        EXPECT_EQ(s->stream->seek(10, Stream::BEGIN), 10);
        EXPECT_EQ(s->stream->write("abc", 3), 3u);
        // The parent's own 10 bytes plus 3 pending ones give 13, and a seek of 3 from END must
        // count from there and reach 16.
        EXPECT_EQ(s->stream->size(), 13);
        EXPECT_EQ(s->stream->seek(3, Stream::END), 16);
    }
}

TEST(BufferedStream, WritesCoalesceUntilABlockThenFlush) {
    Stack s("", 8);
    EXPECT_EQ(s.stream->write("abc", 3), 3u);
    EXPECT_EQ(s.stream->write("def", 3), 3u);
    EXPECT_THAT(s.parent->events, IsEmpty());
    Buffer more("ghi");
    EXPECT_EQ(s.stream->write(more, 3), 3u);
    EXPECT_EQ(more.readAvailable(), 3u);
    // 3 + 3 bytes stay below the block of 8, so the parent sees nothing; the third write brings
    // the total to 9, and all 9 go out in one call instead of being cut at 8. The caller's buffer
    // keeps its bytes.
    EXPECT_THAT(s.parent->events, ElementsAre("write 9"));
    EXPECT_EQ(s.stream->write("jk", 2), 2u);
    s.stream->flush();
    EXPECT_THAT(s.parent->events, ElementsAre("write 9", "write 2", "flush"));
    EXPECT_EQ(s.parent->written, "abcdefghijk");
}

TEST(BufferedStream, WholeBlocksKeepTheTail) {
    Stack s("", 16384);
    s.stream->setWriteWholeBlocks(true);
    std::string bytes(40000, 'q');
    EXPECT_EQ(s.stream->write(bytes.data(), bytes.size()), bytes.size());
    // 40000 bytes hold two whole blocks of 16384, so 32768 go out at once and the remaining 7232
    // wait for the flush.
    EXPECT_THAT(s.parent->writeRequests, ElementsAre(32768));
    s.stream->flush(false);
    EXPECT_THAT(s.parent->writeRequests, ElementsAre(32768, 7232));
    EXPECT_EQ(s.parent->written, bytes);
}

TEST(BufferedStream, WriteFailsWholeWhenNoneOfItsBytesGotThrough) {
    Stack s("", 4);
    s.stream->write("ab", 2);
    // "ab" is still below a block and has not reached the parent, so the parent's first write is
    // the one set off by "cde". When it fails, the call must take back its own three bytes but
    // keep the earlier two; otherwise a caller that retried would write "cde" twice.
    s.parent->failWrite = 1;
    EXPECT_THROW(s.stream->write("cde", 3), ConnectionResetException);
    s.stream->flush(false);
    EXPECT_EQ(s.parent->written, "ab") << "the failed call's bytes were not kept";
}

TEST(BufferedStream, WriteOutErrorAfterPartialProgressIsReportedNotLost) {
    auto start = [] {
        auto s = std::make_unique<Stack>("", 4);
        s->parent->writeLimits = {2};
        s->parent->failWrite = 2;
        // The parent takes "ab", then fails with "cdef" still pending: the call's bytes are
        // partly in the parent, so it must report them taken.
        EXPECT_EQ(s->stream->write("abcdef", 6), 6u);
        EXPECT_EQ(s->parent->written, "ab");
        return s;
    };
    {
        SCOPED_TRACE("flush");
        auto s = start();
        EXPECT_THROW(s->stream->flush(false), ConnectionResetException);
        EXPECT_EQ(s->parent->writes, 2) << "the kept error, not a new attempt";
        // The kept error is reported once. After that, flush tries the parent again, and the third
        // parent write succeeds because only the second was scripted to fail.
        s->stream->flush(false);
        EXPECT_EQ(s->parent->written, "abcdef") << "a later flush delivers the rest";
    }
    {
        SCOPED_TRACE("write");
        auto s = start();
        // The kept error comes out before "g" is accepted, so the caller knows this call took
        // nothing, while "cdef" stays pending for the next flush.
        EXPECT_THROW(s->stream->write("g", 1), ConnectionResetException);
        s->stream->flush(false);
        EXPECT_EQ(s->parent->written, "abcdef") << "the failed write took nothing";
    }
    {
        SCOPED_TRACE("close");
        auto s = start();
        // The error from writing out must not stop the parent from being closed, and must still
        // reach the caller afterwards.
        EXPECT_THROW(s->stream->close(), ConnectionResetException);
        EXPECT_EQ(s->parent->events.back(), "close 3") << "the owned parent is still closed";
    }
}

// Remembers the errors that reach one logger's sinks.
class CapturingSink : public LogSink {
public:
    void log(const std::string&, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level level, const std::string& text, const char*, int) override {
        // Keeps ERROR and the levels numbered below it; everything else the logger sends is
        // dropped, so the empty check is not upset by trace or debug lines.
        if (level <= Log::ERROR) {
            records.emplace_back(level, text);
        }
    }
    std::vector<std::pair<Log::Level, std::string>> records;
};

TEST(BufferedStream, DestructionWithUnwrittenBytesLogsAnError) {
    Logger::ptr log = lookupLogger("veltan:streams:buffered");
    auto sink = std::make_shared<CapturingSink>();
    log->addSink(sink);
    {
        Stack flushed("", 8);
        flushed.stream->write("abc", 3);
        flushed.stream->flush(false);
    }
    EXPECT_THAT(sink->records, IsEmpty());
    // Held outside the scope so that the parent outlives the stream and its written bytes can
    // still be checked.
    std::shared_ptr<Parent> parent;
    {
        Stack dropped("", 8);
        parent = dropped.parent;
        dropped.stream->write("abc", 3);
    }
    // The logger outlives this test, so the sink is detached before the ASSERT below, which would
    // leave the function early on failure and keep the sink attached.
    log->removeSink(sink);
    EXPECT_EQ(parent->written, "") << "destruction does not flush";
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_EQ(sink->records[0].first, Log::ERROR);
    EXPECT_THAT(sink->records[0].second, HasSubstr("3 unwritten bytes"));
}

TEST(BufferedStream, CloseFlushesBeforeClosingTheParent) {
    struct Case {
        Stream::CloseType type;
        bool own;
        std::vector<std::string> events;
    };
    // Closing the write side pushes out the pending bytes first, whether or not the parent is
    // owned; ownership only decides if the parent is closed as well. Closing just the read side
    // writes nothing and passes the close on.
    const Case cases[] = {
        {Stream::BOTH, true, {"write 3", "close 3"}},
        {Stream::WRITE, true, {"write 3", "close 2"}},
        {Stream::BOTH, false, {"write 3"}},
        {Stream::READ, true, {"close 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.own ? " owned" : " not owned"));
        Stack s("0123456789", 8, {}, c.own);
        EXPECT_EQ(s.read(1), "0");
        s.stream->write("abc", 3);
        s.stream->close(c.type);
        EXPECT_THAT(s.parent->events, ElementsAreArray(c.events));
        // READ is one bit of the type, so this covers BOTH too. The first read fetched 8 bytes and
        // left 7 buffered; if they were still there, the next read would be served from memory and
        // the parent's request count would stay at 1.
        if (c.type & Stream::READ) {
            EXPECT_EQ(s.parent->readRequests.size(), 1u);
            s.read(1);
            EXPECT_EQ(s.parent->readRequests.size(), 2u) << "the read buffer was dropped";
        }
    }
}

}  // namespace
