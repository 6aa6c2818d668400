/*
 * Checks the body rules without a network. A table covers hasMessageBody, NotifyFixture logs the
 * callbacks of a NotifyStream over a scripted parent, and BodyFixture runs selectBodyStream over a
 * buffered scripted connection. The body tests call connect, fill in the header members and then
 * call select; afterwards they look at the bytes, the layers, the two counters and what is left on
 * the connection.
 */
#include "veltan/http/body.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/support/scripted_stream.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/chunked.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/limited.h"
#include "veltan/streams/singleplex.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::ScriptedStream;

TEST(HasMessageBody, FollowsMethodStatusCodingAndLength) {
    struct Case {
        const char* method;
        std::int32_t status;
        const char* coding;  // one Transfer-Encoding element, or null
        std::uint64_t length;
        const char* type;
        bool includeEmpty;
        bool expected;
    };
    // Stands for a message without Content-Length, which is different from a length of 0.
    const std::uint64_t none = kAbsent64;
    // The rows show which rule wins. "Chunked" with length 0 is true because a coding is looked at
    // before the length and without regard to case; "IDENTITY" with length 0 is passed over as a
    // coding, so the length decides and the answer is includeEmpty.
    const Case cases[] = {
        {"CONNECT", 200, "chunked", 10, "", false, false},
        {"CONNECT", 0, nullptr, 10, "", false, false},
        {"CONNECT", 407, nullptr, 10, "", false, true},
        {"CONNECT", 407, nullptr, none, "", false, true},
        {"HEAD", 200, "chunked", none, "", true, false},
        {"HEAD", 200, nullptr, 100, "", true, false},
        {"GET", 100, nullptr, 5, "", true, false},
        {"GET", 199, nullptr, 5, "", true, false},
        {"GET", 204, "chunked", 5, "", true, false},
        {"GET", 304, nullptr, 5, "", true, false},
        {"TRACE", 0, "chunked", 5, "", true, false},
        {"PUT", 0, nullptr, none, "", true, false},
        {"GET", 200, nullptr, none, "", false, true},
        {"PUT", 0, "chunked", none, "", false, true},
        {"PUT", 0, "Chunked", 0, "", false, true},
        {"GET", 200, nullptr, 0, "", false, false},
        {"GET", 200, nullptr, 0, "", true, true},
        {"GET", 200, "IDENTITY", 0, "", false, false},
        {"PUT", 0, "identity", none, "", false, false},
        {"PUT", 0, nullptr, 7, "", false, true},
        {"PUT", 0, nullptr, none, "multipart", false, true},
        {"PUT", 0, nullptr, none, "Multipart", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " +
                     (c.coding ? c.coding : "-") + " " + std::to_string(c.length));
        // Fresh headers for each row, so no coding is left over from the row before.
        GeneralHeaders general;
        if (c.coding) {
            general.transferEncoding.emplace_back(c.coding);
        }
        EntityHeaders entity;
        entity.contentLength = c.length;
        entity.contentType.type = c.type;
        EXPECT_EQ(hasMessageBody(c.method, general, entity, c.status, c.includeEmpty), c.expected);
    }
}

// All callbacks append to one string, so the tests check their order as well as their number.
struct NotifyFixture : ::testing::Test {
    NotifyFixture() {
        notify->onEof = [this] { events += "eof;"; };
        notify->onException = [this] { events += "exception;"; };
        notify->onFlush = [this] { events += "flush;"; };
        notify->onClose = [this](Stream::CloseType type) {
            // The close type is logged as its number; WRITE shows up as "close2;".
            events += "close" + std::to_string(type) + ";";
        };
    }
    // Has to stay above `notify`, whose initialiser uses it.
    std::shared_ptr<ScriptedStream> parent = std::make_shared<ScriptedStream>("abc");
    std::shared_ptr<NotifyStream> notify = std::make_shared<NotifyStream>(parent);
    std::string events;
};

TEST_F(NotifyFixture, ReportsEndFlushAndClose) {
    char out[8];
    // The 3 scripted bytes do not fill the 8 asked for, but a short read is not the end; only a
    // read of 0 is.
    EXPECT_EQ(notify->read(out, sizeof(out)), 3u);
    EXPECT_EQ(events, "");
    EXPECT_EQ(notify->read(out, sizeof(out)), 0u);
    // Each further read at the end reports it again, hence two "eof;" in the log.
    EXPECT_EQ(notify->read(out, sizeof(out)), 0u);
    EXPECT_EQ(notify->write("xy", 2), 2u);
    // The argument reaches the parent unchanged, and onFlush runs whatever its value.
    notify->flush(false);
    notify->close(Stream::WRITE);
    EXPECT_EQ(events, "eof;eof;flush;close2;");
    EXPECT_EQ(parent->written, "xy");
    EXPECT_EQ(parent->flushes, std::vector<bool>{false});
    EXPECT_EQ(parent->closes, std::vector<Stream::CloseType>{Stream::WRITE});
}

TEST_F(NotifyFixture, FailuresAreReportedBeforeTheyContinue) {
    parent->readError = std::make_exception_ptr(UnexpectedEofException());
    EXPECT_THROW(notify->read(nullptr, 1), UnexpectedEofException);
    parent->writeError = std::make_exception_ptr(WriteBeyondEofException());
    EXPECT_THROW(notify->write("x", 1), WriteBeyondEofException);
    // One report per failed call, and a failed read is not taken for the end.
    EXPECT_EQ(events, "exception;exception;");
}

TEST(NotifyStream, WithoutOwnershipCloseLeavesTheParent) {
    auto parent = std::make_shared<ScriptedStream>();
    auto notify = std::make_shared<NotifyStream>(parent, false);
    int closes = 0;
    notify->onClose = [&](Stream::CloseType) { ++closes; };
    notify->close();
    EXPECT_TRUE(parent->closes.empty());
    // The creator hears of the close even though the parent was not touched.
    EXPECT_EQ(closes, 1);
}

std::string gzip(const std::string& text) {
    z_stream z{};
    // In zlib, window bits of 31 mean the full window of 15 plus 16 for gzip framing.
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound reckons with the smaller zlib wrapper; the extra 64 bytes leave room for
    // gzip's header and trailer, so a single Z_FINISH call can complete.
    std::string out(compressBound(text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The size is in hexadecimal: "hello" becomes "5\r\nhello\r\n", and ten bytes would start with
// "a".
std::string chunk(const std::string& data) {
    // A 64-bit size needs at most 16 digits, plus CRLF and the terminator: 19 characters.
    char size[20];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::string readAll(Stream& stream) {
    return testing_support::readAll(stream, 100);
}

// A response connection: a buffered stream over scripted bytes, as a client connection holds.
struct BodyFixture : ::testing::Test {
    void connect(std::string data) {
        raw = std::make_shared<ScriptedStream>(std::move(data));
        auto buffered = std::make_shared<BufferedStream>(raw);
        buffered->setReturnShortReads(true);
        connection = buffered;
    }
    Stream::ptr select(bool forRead = true) {
        // Uses the header members as they stand at the time of the call, and needs connect to have
        // run before.
        return selectBodyStream(
            connection, general, entity, forRead, [this] { ++ends; }, [this] { ++failures; });
    }
    std::shared_ptr<ScriptedStream> raw;
    Stream::ptr connection;
    GeneralHeaders general;
    EntityHeaders entity;
    // Counts the end of the data and the close alike, since onEnd serves both.
    int ends = 0;
    int failures = 0;
};

TEST_F(BodyFixture, CodingsAreDecodedLastFirstAndTheLengthIsIgnored) {
    std::string text(5000, 'q');
    text += "the end";
    std::string zipped = gzip(text);
    // The compressed data is cut after 10 bytes, so the decoder has to carry on across a chunk
    // boundary.
    connect(chunk(zipped.substr(0, 10)) + chunk(zipped.substr(10)) + "0\r\n\r\nNEXT");
    general.transferEncoding = {CodingWithParameters("gzip"), CodingWithParameters("chunked")};
    // Contradicts the real size on purpose: with a coding present it must have no effect.
    entity.contentLength = 100;
    Stream::ptr body = select();

    // Peels the layers from the top: notify, gzip, chunked, then the view of the connection.
    auto notify = std::dynamic_pointer_cast<NotifyStream>(body);
    ASSERT_TRUE(notify);
    auto gz = std::dynamic_pointer_cast<GzipStream>(notify->parent());
    ASSERT_TRUE(gz);
    auto chunked = std::dynamic_pointer_cast<ChunkedStream>(gz->parent());
    ASSERT_TRUE(chunked);
    ASSERT_TRUE(std::dynamic_pointer_cast<SingleplexStream>(chunked->parent()));

    EXPECT_EQ(readAll(*body), text);
    EXPECT_GE(ends, 1);
    body->close();
    EXPECT_TRUE(raw->closes.empty());
    EXPECT_EQ(failures, 0);
    // The trailer's empty line and the next message stay on the connection.
    EXPECT_EQ(connection->getDelimited(), "\r\n");
}

TEST_F(BodyFixture, ChunkedEndRunsOnEndAtEachEndAndAtClose) {
    connect("5\r\nhello\r\n0\r\n\r\n");
    general.transferEncoding = {CodingWithParameters("chunked")};
    Stream::ptr body = select();
    char out[64];
    // The data alone runs nothing; each read of 0 adds one to `ends`, and so does the close, which
    // gives 1, 2 and 3.
    EXPECT_EQ(body->read(out, sizeof(out)), 5u);
    EXPECT_EQ(body->read(out, sizeof(out)), 0u);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(body->read(out, sizeof(out)), 0u);
    EXPECT_EQ(ends, 2);
    body->close();
    EXPECT_EQ(ends, 3);
    EXPECT_TRUE(raw->closes.empty());
}

TEST_F(BodyFixture, DeflateCodingUsesTheZlibFormat) {
    std::string text = "deflated body";
    std::string zipped(compressBound(text.size()), '\0');
    // Goes in as the room available and comes back as the number of bytes written.
    uLongf size = zipped.size();
    // compress writes zlib framing, not a bare deflate stream, and that is what the "deflate"
    // coding has to accept.
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zipped.data()), &size,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    zipped.resize(size);
    connect(chunk(zipped) + "0\r\n\r\n");
    general.transferEncoding = {CodingWithParameters("DEFLATE"), CodingWithParameters("chunked")};
    EXPECT_EQ(readAll(*select()), text);
}

TEST_F(BodyFixture, ContentLengthLimitsTheBodyStrictly) {
    connect("0123456789NEXT");
    entity.contentLength = 10;
    Stream::ptr body = select();
    ASSERT_TRUE(std::dynamic_pointer_cast<LimitedStream>(
        std::dynamic_pointer_cast<NotifyStream>(body)->parent()));
    EXPECT_EQ(readAll(*body), "0123456789");
    EXPECT_EQ(ends, 1);
    // The limit stops after 10 of the 14 bytes, so the next message is still there to be read.
    EXPECT_EQ(connection->getDelimited(true), "NEXT");

    // The length of 10 still stands from above, but only 5 bytes come before the connection ends.
    connect("01234");
    Stream::ptr shortBody = select();
    EXPECT_THROW(readAll(*shortBody), UnexpectedEofException);
    EXPECT_EQ(failures, 1);
}

TEST_F(BodyFixture, ChunkedBodyCutShortIsAFailure) {
    // The size "a" announces 10 bytes and only 5 follow.
    connect("a\r\n01234");
    general.transferEncoding = {CodingWithParameters("chunked")};
    Stream::ptr body = select();
    EXPECT_THROW(readAll(*body), UnexpectedEofException);
    EXPECT_EQ(failures, 1);
    // A body cut short must not look finished, or its creator would go on to use the connection.
    EXPECT_EQ(ends, 0);
}

TEST_F(BodyFixture, WithoutLengthOrCodingTheBodyRunsToTheConnectionEnd) {
    connect("all of it");
    // Multipart adds no layer of its own here; the view of the connection sits directly under the
    // notifier.
    entity.contentType.type = "multipart";
    Stream::ptr body = select();
    EXPECT_TRUE(std::dynamic_pointer_cast<SingleplexStream>(
        std::dynamic_pointer_cast<NotifyStream>(body)->parent()));
    EXPECT_EQ(readAll(*body), "all of it");
}

TEST_F(BodyFixture, RequestBodies) {
    connect("");
    general.transferEncoding = {CodingWithParameters("chunked")};
    Stream::ptr body = select(false);
    EXPECT_FALSE(body->supportsRead());
    body->write("hello", 5);
    // Must write nothing: a chunk of size 0 would end the body early.
    body->write("", 0);
    body->close();
    // The bytes wait in the connection's buffer until it is flushed.
    connection->flush();
    // The closing "0" chunk comes from close, and the empty line after the trailer is not written
    // by the body stream.
    EXPECT_EQ(raw->written, "5\r\nhello\r\n0\r\n");
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(raw->closes.empty());

    general.transferEncoding.clear();
    entity.contentLength = 3;
    Stream::ptr fixed = select(false);
    // A write across the limit is cut to the 3 bytes that fit and is not a failure; the next one,
    // with no room left, throws.
    EXPECT_EQ(fixed->write("abcdef", 6), 3u);
    EXPECT_THROW(fixed->write("d", 1), WriteBeyondEofException);
    EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
