/*
 * Checks the base class's default answers, the way each read and write form falls back on the
 * other, and line reading. Small readers and writers implement a single form, so a call to the
 * other one has to pass through the base version being tested. Data runs from a test's string or
 * callable through that base form into caller memory or a Buffer, where the result is compared.
 * ScriptedStream serves the tests that need chosen capabilities or short transfers. Unsupported
 * operations run as death tests, because they end the process.
 */
#include "veltan/streams/stream.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "veltan/exception.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using testing_support::ScriptedStream;

// Serves reads through the pointer form only.
class PointerReader : public Stream {
public:
    explicit PointerReader(std::string data) : m_data(std::move(data)) {}
    using Stream::read;
    bool supportsRead() override { return true; }
    std::size_t read(void* buffer, std::size_t length) override {
        // Recorded before the length is cut down, so a test sees what the base form asked for, not
        // what was delivered.
        asked.push_back(length);
        // Gives 0 once the data is used up, which is the end-of-stream answer. The position never
        // passes the size, so the subtraction cannot wrap.
        std::size_t n = std::min(length, m_data.size() - m_position);
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return n;
    }
    std::vector<std::size_t> asked;

private:
    std::string m_data;
    std::size_t m_position = 0;
};

// Serves writes through the pointer form only.
class PointerWriter : public Stream {
public:
    using Stream::write;
    bool supportsWrite() override { return true; }
    std::size_t write(const void* buffer, std::size_t length) override {
        written.append(static_cast<const char*>(buffer), length);
        // Takes everything offered, so a count below the caller's request can only come from the
        // base form.
        return length;
    }
    std::string written;
};

// Serves Buffer-form reads with a callable, to place the data where a test wants it.
class BufferReader : public Stream {
public:
    // The callable's return value becomes the result of the read, so it must equal the number of
    // bytes the callable added to the buffer.
    explicit BufferReader(std::function<std::size_t(Buffer&, std::size_t)> body)
        : m_body(std::move(body)) {}
    using Stream::read;
    bool supportsRead() override { return true; }
    std::size_t read(Buffer& buffer, std::size_t length) override { return m_body(buffer, length); }

private:
    std::function<std::size_t(Buffer&, std::size_t)> m_body;
};

// Copies the bytes out without consuming them, so a test can look at the same buffer again after a
// further read or write.
std::string contents(const Buffer& buffer) {
    std::string out(buffer.readAvailable(), '\0');
    buffer.copyOut(out.data(), out.size());
    return out;
}

TEST(Stream, BaseAnswersNoCapabilityAndDoesNothingByDefault) {
    Stream stream;
    EXPECT_FALSE(stream.supportsHalfClose());
    EXPECT_FALSE(stream.supportsRead());
    EXPECT_FALSE(stream.supportsWrite());
    EXPECT_FALSE(stream.supportsSeek());
    EXPECT_FALSE(stream.supportsTell());
    EXPECT_FALSE(stream.supportsSize());
    EXPECT_FALSE(stream.supportsTruncate());
    EXPECT_FALSE(stream.supportsFind());
    EXPECT_FALSE(stream.supportsUnread());
    stream.close();
    stream.close(Stream::READ);
    stream.flush(true);
    stream.cancelRead();
    stream.cancelWrite();
    bool called = false;
    boost::signals2::connection connection = stream.onRemoteClose([&] { called = true; });
    EXPECT_FALSE(connection.connected());
    EXPECT_FALSE(called);

    EXPECT_EQ(Stream::READ, 1);
    EXPECT_EQ(Stream::WRITE, 2);
    // close() tests these values as bits, so BOTH has to be exactly the two others combined.
    EXPECT_EQ(Stream::BOTH, Stream::READ | Stream::WRITE);
    EXPECT_EQ(Stream::BEGIN, 0);
    EXPECT_EQ(Stream::CURRENT, 1);
    EXPECT_EQ(Stream::END, 2);
}

TEST(Stream, SupportsTellFollowsSupportsSeekUnlessOverridden) {
    for (bool seekable : {false, true}) {
        ScriptedStream::Capabilities caps;
        caps.seek = seekable;
        ScriptedStream stream("abcdef", caps);
        EXPECT_EQ(stream.supportsTell(), seekable);
    }
    ScriptedStream stream("abcdef", {.seek = true});
    stream.position = 4;
    // tell() is a seek by 0 from the current position: it reports 4 and, as the next line checks,
    // leaves the stream there.
    EXPECT_EQ(stream.tell(), 4);
    EXPECT_EQ(stream.position, 4u);
}

TEST(StreamDeathTest, UnsupportedOperationsEndTheProcess) {
    // This style starts the test binary afresh for each death check instead of only forking, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::function<void(Stream&)>> calls = {
        [](Stream& s) { s.seek(0, Stream::BEGIN); },
        [](Stream& s) { s.tell(); },
        [](Stream& s) { s.size(); },
        [](Stream& s) { s.truncate(0); },
        [](Stream& s) { s.find(std::string("\r\n")); },
        [](Stream& s) { s.find('\n', 10, false); },
        [](Stream& s) { s.unread(Buffer("x"), 1); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        Stream stream;
        // The empty pattern matches whatever the process prints, so only its ending is checked.
        // tell() belongs in the list because it goes through seek().
        EXPECT_DEATH(calls[i](stream), "");
    }
}

TEST(Stream, BufferFormReadReadsNoMoreThanTheCurrentWritePiece) {
    PointerReader stream("0123456789");
    Buffer buffer;
    buffer.reserve(10);  // 20 bytes of space
    buffer.copyIn("abcdefghijklmno", 15);
    // 15 of the 20 bytes are taken, so the write piece holds 5: a request for 100 reaches the
    // pointer form as 5 and does not make the buffer grow.
    EXPECT_EQ(stream.read(buffer, 100), 5u);
    EXPECT_THAT(stream.asked, ElementsAre(5u));
    EXPECT_EQ(contents(buffer), "abcdefghijklmno01234");

    // With no write space the buffer grows by one piece large enough for the whole request.
    EXPECT_EQ(stream.read(buffer, 4), 4u);
    EXPECT_EQ(contents(buffer), "abcdefghijklmno012345678");
    // The request for 4 made room for 8 bytes; 4 were filled and 4 remain.
    EXPECT_EQ(buffer.writeAvailable(), 4u);
}

TEST(Stream, PointerFormReadLetsTheBufferFormFillTheCallersMemory) {
    char memory[8] = {};
    void* target = nullptr;
    BufferReader stream([&](Buffer& buffer, std::size_t length) {
        WsaBuffer piece = buffer.writeBuffer(length, false);
        // Remembers where the buffer told the reader to write, to compare it with the caller's
        // array afterwards.
        target = piece.buf;
        std::memcpy(piece.buf, "direct", 6);
        buffer.produce(6);
        return std::size_t(6);
    });
    EXPECT_EQ(stream.read(memory, sizeof memory), 6u);
    // Equal addresses prove that the bytes were written straight into the caller's memory and not
    // copied there later.
    EXPECT_EQ(target, memory);
    EXPECT_EQ(std::string(memory, 6), "direct");
}

TEST(Stream, PointerFormReadCopiesDataThatLandedElsewhere) {
    struct Case {
        const char* name;
        std::function<std::size_t(Buffer&, std::size_t)> body;
        std::string expected;
    };
    const Case cases[] = {
        {"shared block",
         [](Buffer& buffer, std::size_t) {
             // Appending a Buffer brings in that buffer's own memory and leaves the write space
             // unused, so the base form has to copy the five bytes over.
             buffer.copyIn(Buffer("hello"));
             return std::size_t(5);
         },
         "hello"},
        // The second piece lies in the caller's memory at its start: copying the first piece
        // straight there would overwrite it before it is copied.
        {"pieces inside the caller's range",
         [](Buffer& buffer, std::size_t) {
             buffer.copyIn(Buffer("ab"));
             // These bytes go into the write space, which is the start of the caller's array.
             // Putting "ab" there first would turn "cdef" into "abef", and the result would read
             // "ababef".
             buffer.copyIn("cdef", 4);
             return std::size_t(6);
         },
         "abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferReader stream(c.body);
        char memory[6];
        EXPECT_EQ(stream.read(memory, sizeof memory), c.expected.size());
        EXPECT_EQ(std::string(memory, c.expected.size()), c.expected);
    }
}

TEST(Stream, ReadOfZeroLeavesTheCallersMemoryUntouched) {
    ScriptedStream stream("");
    // The filler shows any byte written beyond the count that read() returns.
    char memory[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(stream.read(memory, sizeof memory), 0u);
    EXPECT_EQ(std::string(memory, 4), "xxxx");

    ScriptedStream shortReads("abcdef");
    // Limits the read to 2 bytes although 4 are asked: only the first two fillers may change.
    shortReads.readLimits = {2};
    EXPECT_EQ(shortReads.read(memory, sizeof memory), 2u);
    EXPECT_EQ(std::string(memory, 4), "abxx");
}

TEST(Stream, WritesGoThroughTheOtherFormWithoutConsumingTheCallersBuffer) {
    // The Buffer form through a pointer-only writer: the first contiguous piece only.
    PointerWriter pointerWriter;
    Buffer source("abc");
    // Adds a second piece behind "abc", so that the first contiguous piece is shorter than the
    // data.
    source.copyIn("def", 3);
    // 6 bytes are asked, but the first piece ends after 3. A caller has to loop to write the rest.
    EXPECT_EQ(pointerWriter.write(source, 6), 3u);
    EXPECT_EQ(pointerWriter.written, "abc");
    EXPECT_EQ(contents(source), "abcdef");
    // The source was not consumed, so this write starts at "abc" again. Here the request of 2 is
    // the limit, not the piece.
    EXPECT_EQ(pointerWriter.write(source, 2), 2u);
    EXPECT_EQ(pointerWriter.written, "abcab");

    // The pointer form through a Buffer-only writer, taking fewer bytes than asked.
    ScriptedStream bufferWriter;
    bufferWriter.writeLimits = {4};
    EXPECT_EQ(bufferWriter.write("0123456789", 10), 4u);
    // The caller goes on at the first byte not taken: 4 went out before, so the remaining 6 start
    // at "456789".
    EXPECT_EQ(bufferWriter.write("456789", 6), 6u);
    EXPECT_EQ(bufferWriter.written, "0123456789");
}

TEST(Stream, GetDelimitedReadsLines) {
    ScriptedStream::Capabilities caps;
    caps.find = true;
    {
        ScriptedStream stream("abc\ndef", caps);
        EXPECT_EQ(stream.getDelimited(), "abc\n");
        EXPECT_EQ(stream.getDelimited(true), "def");
        // With the end of data accepted as a delimiter, the empty string is the sign for end of
        // stream.
        EXPECT_EQ(stream.getDelimited(true), "");
    }
    {
        ScriptedStream stream("abc\ndef", caps);
        EXPECT_EQ(stream.getDelimited(false, false), "abc");
        // "def" has no newline, and the end of the data does not count as one by default.
        EXPECT_THROW(stream.getDelimited(), UnexpectedEofException);
        // The failed search consumed nothing.
        EXPECT_EQ(stream.getDelimited(true, false), "def");
    }
    {
        ScriptedStream stream("\n\nx\n", caps);
        // Here the empty string is an empty line whose newline was dropped, not the end of the
        // stream; the newline itself is consumed.
        EXPECT_EQ(stream.getDelimited(false, false), "");
        EXPECT_EQ(stream.getDelimited(), "\n");
        EXPECT_EQ(stream.getDelimited(), "x\n");
    }
}

TEST(Stream, GetDelimitedReadsAgainWhenAReadFallsShort) {
    ScriptedStream stream("abcdef\nrest", {.find = true});
    // The line is 7 bytes long with its newline. Reads of 2 and 3 leave 2 for a third one, which
    // must not reach into "rest".
    stream.readLimits = {2, 3};
    EXPECT_EQ(stream.getDelimited(), "abcdef\n");
    EXPECT_EQ(stream.readRequests.size(), 3u);
}

}  // namespace
}  // namespace Veltan
