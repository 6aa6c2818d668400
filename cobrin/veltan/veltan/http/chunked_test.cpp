/*
 * Checks the chunked coding against scripted byte streams instead of a network. The reading tests
 * put the decoder over a buffered stream, as on a connection, and compare the decoded body, the
 * refused line or the early end. The writing tests put it straight over a stream that records the
 * bytes and the closes it gets, and compare the wire text as a whole string.
 */
#include "veltan/http/chunked.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/buffered.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::ScriptedStream;

// The connection side: a buffered stream (find, unread) over scripted bytes.
struct Wire {
    explicit Wire(std::string data)
        : raw(std::make_shared<ScriptedStream>(std::move(data),
                                               ScriptedStream::Capabilities::readOnly())),
          buffered(std::make_shared<BufferedStream>(raw)),
          chunked(std::make_shared<ChunkedStream>(buffered)) {
        buffered->setReturnShortReads(true);
    }
    // Reads until the first 0, the end of the body; a smaller step forces several reads per chunk.
    std::string readAll(std::size_t step = 4096) {
        std::string out;
        for (;;) {
            std::string piece(step, '\0');
            std::size_t n = chunked->read(piece.data(), step);
            if (n == 0) {
                return out;
            }
            out.append(piece.data(), n);
        }
    }
    std::shared_ptr<ScriptedStream> raw;
    std::shared_ptr<BufferedStream> buffered;
    std::shared_ptr<ChunkedStream> chunked;
};

TEST(ChunkedStreamRead, DecodesBodies) {
    struct Case {
        const char* wire;
        const char* body;
    };
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
        {"  1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
        {"0x10\r\n0123456789abcdef\r\n0\r\n\r\n", "0123456789abcdef"},
        {"3\nabc\n2\nde\n0\n\n", "abcde"},  // lone LF line ends
        {"2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", "abcde"},
        {"0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        Wire wire(c.wire);
        EXPECT_EQ(wire.readAll(), c.body);
        EXPECT_EQ(wire.readAll(), "");  // the last chunk is final
    }
}

TEST(ChunkedStreamRead, SmallReadsSplitAChunkAndTheTrailerStaysInTheParent) {
    Wire wire("a\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\nnext");
    // The chunk of 10 bytes comes out in pieces of at most 3. The decoder consumes the last-chunk
    // line, but not the field behind it.
    EXPECT_EQ(wire.readAll(3), "0123456789");
    EXPECT_EQ(wire.buffered->getDelimited(), "X-Sum: 1\r\n");
}

TEST(ChunkedStreamRead, OneLargeReadStopsAtTheChunkEnd) {
    Wire wire("5\r\nhello\r\n0\r\n\r\n");
    char out[64];
    EXPECT_EQ(wire.chunked->read(out, sizeof(out)), 5u);
    EXPECT_EQ(std::string(out, 5), "hello");
    EXPECT_EQ(wire.chunked->read(out, sizeof(out)), 0u);
}

TEST(ChunkedStreamRead, RefusesBadFraming) {
    struct Case {
        const char* wire;
        InvalidChunkException::Type type;
        const char* line;
    };
    // The signs fail for want of a digit. Seventeen f digits overflow 64 bits; sixteen fit but
    // equal one of the reader's markers. In the last case abc fills the chunk of 3, so XY stands
    // where the empty line belongs.
    const Case cases[] = {
        {"zz\r\n", InvalidChunkException::CHUNK_HEADER, "zz"},
        {"\r\n", InvalidChunkException::CHUNK_HEADER, ""},
        {"-1\r\nabc", InvalidChunkException::CHUNK_HEADER, "-1"},
        {"+5\r\nhello", InvalidChunkException::CHUNK_HEADER, "+5"},
        {"fffffffffffffffff\r\n", InvalidChunkException::CHUNK_HEADER, "fffffffffffffffff"},
        {"ffffffffffffffff\r\n", InvalidChunkException::CHUNK_HEADER, "ffffffffffffffff"},
        {"3\r\nabcXY\r\n0\r\n\r\n", InvalidChunkException::CRLF, "XY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        Wire wire(c.wire);
        try {
            wire.readAll();
            ADD_FAILURE() << "no exception";
        } catch (const InvalidChunkException& e) {
            EXPECT_EQ(e.type, c.type);
            EXPECT_EQ(e.line, c.line);
        }
    }
}

TEST(ChunkedStreamRead, AConnectionThatEndsEarlyIsAnError) {
    // In order: the end comes inside the data twice, inside the line end after the data, inside a
    // size line, and where the next size line is due.
    for (const char* wire : {"a\r\n01234", "5\r\nhel", "5\r\nhello\r", "5", "5\r\nhello\r\n"}) {
        SCOPED_TRACE(wire);
        Wire w(wire);
        EXPECT_THROW(w.readAll(), UnexpectedEofException);
    }
}

struct ChunkedWrite : ::testing::Test {
    std::shared_ptr<ScriptedStream> raw =
        std::make_shared<ScriptedStream>("", ScriptedStream::Capabilities::writeOnly());
    std::shared_ptr<ChunkedStream> chunked = std::make_shared<ChunkedStream>(raw);
};

TEST_F(ChunkedWrite, EachWriteIsOneChunkEvenOverShortParentWrites) {
    // The limits make the parent take less than it is offered, so the writing loops have to
    // repeat. 300 is 12c in hexadecimal, 16 is 10.
    raw->writeLimits = {2, 1, 100, 7, 1};
    std::string data(300, 'x');
    EXPECT_EQ(chunked->write(data.data(), data.size()), 300u);
    EXPECT_EQ(chunked->write("0123456789abcdef", 16), 16u);
    EXPECT_EQ(raw->written, "12c\r\n" + data + "\r\n10\r\n0123456789abcdef\r\n");
}

TEST_F(ChunkedWrite, AnEmptyWriteDoesNotEndTheBody) {
    EXPECT_EQ(chunked->write("", 0), 0u);
    chunked->write("ab", 2);
    EXPECT_EQ(raw->written, "2\r\nab\r\n");
}

TEST_F(ChunkedWrite, TheLastChunkIsWrittenOnceAndOnlyForTheWriteSide) {
    // Closing for reading leaves the body open. The later close of both sides finds the last chunk
    // already sent, yet still reaches the parent.
    chunked->close(Stream::READ);
    EXPECT_EQ(raw->written, "");
    chunked->close(Stream::WRITE);
    chunked->close(Stream::BOTH);
    EXPECT_EQ(raw->written, "0\r\n");
    EXPECT_EQ(raw->closes.size(), 3u);  // owned parent closed each time
}

TEST(ChunkedStreamClose, AReadBodyWritesNothing) {
    Wire wire("0\r\n\r\n");
    // The default closes both sides, but the parent is read-only, so no last chunk may be sent.
    wire.chunked->close();
    EXPECT_EQ(wire.raw->written, "");
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
