/*
 * Checks the splitting of multipart bodies, first over scripted bytes and then over byte-range
 * answers that a client connection fetches from nginx. The scripted tests build a Multipart with
 * multipartOver, take parts with nextPart and compare their headers and data, using small read
 * sizes so that delimiters fall across reads. The broken bodies are sorted by the exception they
 * raise. The nginx tests run inside an IOManager and also check that a multipart answer leaves its
 * connection at the start of the following response, since several requests share one connection.
 */
#include "veltan/http/multipart.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/http_peers.h"
#include "testing/support/scripted_stream.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/socket.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/limited.h"
#include "veltan/streams/socket.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::ScriptedStream;

// `step` is the read size handed to the shared helper; tests pass small values to make a delimiter
// straddle two reads of the part's stream.
std::string readAll(const Stream::ptr& stream, std::size_t step = 100) {
    return testing_support::readAll(*stream, step);
}

// A body as a response body arrives: scripted bytes behind a length limit, which cannot
// search, so the multipart adds its own buffering. `limits` scripts short reads.
Multipart::ptr multipartOver(const std::string& body, const std::string& boundary,
                             std::deque<std::size_t> limits = {}) {
    // The raw stream offers reading only, so finding a delimiter and pushing bytes back both
    // depend on the buffering that the multipart adds.
    auto raw = std::make_shared<ScriptedStream>(body, ScriptedStream::Capabilities::readOnly());
    raw->readLimits = std::move(limits);
    // The limit equals the body's size, so a body that lacks its closing delimiter meets end of
    // data exactly after its last scripted byte.
    return std::make_shared<Multipart>(
        std::make_shared<LimitedStream>(raw, static_cast<std::int64_t>(body.size())), boundary);
}

// RFC 2046 section 5.1.1's example body.
const char kRfcBody[] =
    "This is the preamble.  It is to be ignored, though it\r\n"
    "is a handy place for composition agents to include an\r\n"
    "explanatory note to non-MIME conformant readers.\r\n"
    "\r\n"
    "--simple boundary\r\n"
    "\r\n"
    "This is implicitly typed plain US-ASCII text.\r\n"
    "It does NOT end with a linebreak.\r\n"
    "--simple boundary\r\n"
    "Content-type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "This is explicitly typed plain US-ASCII text.\r\n"
    "It DOES end with a linebreak.\r\n"
    "\r\n"
    "--simple boundary--\r\n"
    "\r\n"
    "This is the epilogue.  It is also to be ignored.\r\n";

TEST(Multipart, ReadsTheRfcExampleInPieces) {
    for (std::size_t step : {1u, 3u, 100u, 10000u}) {
        SCOPED_TRACE(step);
        // A space inside is outside the boundary set; the RFC's boundary is therefore written
        // with the space replaced.
        std::string body = kRfcBody;
        // The replacement has the same 15 characters but no longer matches the search text, so
        // each pass removes one occurrence and the loop ends when find reports npos.
        for (std::size_t at; (at = body.find("simple boundary")) != std::string::npos;) {
            body.replace(at, 15, "simple_boundary");
        }
        // 2000 entries outnumber the bytes of the body, so even at step 1 the script of short
        // reads lasts to the end.
        std::deque<std::size_t> limits(2000, step);
        // The two trailing spaces must be dropped by the constructor; if they were kept, the
        // delimiter would not match the lines in the body.
        auto multipart = multipartOver(body, "simple_boundary  ", limits);
        int finished = 0;
        multipart->onFinished = [&] { ++finished; };

        BodyPart::ptr first = multipart->nextPart();
        ASSERT_TRUE(first);
        // This part has an empty line right after its delimiter, so there are no header fields.
        // The implied text/plain type is not filled in; the type stays empty.
        EXPECT_TRUE(first->headers().contentType.type.empty());
        EXPECT_TRUE(first->headers().extension.empty());
        // The CR LF in front of a delimiter belongs to the delimiter, so the data ends at the full
        // stop.
        EXPECT_EQ(readAll(first->stream(), step),
                  "This is implicitly typed plain US-ASCII text.\r\n"
                  "It does NOT end with a linebreak.");

        BodyPart::ptr second = multipart->nextPart();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->headers().contentType.type, "text");
        EXPECT_EQ(second->headers().contentType.parameters["charset"], "us-ascii");
        // The body has two CR LF pairs before the closing delimiter: the first is data and stays,
        // the second is part of the delimiter.
        EXPECT_EQ(readAll(second->stream(), step),
                  "This is explicitly typed plain US-ASCII text.\r\n"
                  "It DOES end with a linebreak.\r\n");

        // The second call shows that asking again after the end is harmless: it gives null once
        // more, and the counter below proves that onFinished did not run again.
        EXPECT_FALSE(multipart->nextPart());
        EXPECT_FALSE(multipart->nextPart());
        EXPECT_EQ(finished, 1);
    }
}

TEST(Multipart, NextPartSkipsWhatIsLeftOfTheOpenPart) {
    std::string big(200000, 'x');
    // The body opens with the delimiter itself, without the CR LF that m_delimiter starts with, so
    // the first nextPart has to accept it at the very start of the stream.
    auto multipart =
        multipartOver("--b\r\n\r\n" + big + "\r\n--b\r\nContent-Length: 2\r\n\r\nhi\r\n--b--", "b");
    BodyPart::ptr first = multipart->nextPart();
    char some[10];
    // Only 10 of the 200000 bytes are taken; the next nextPart has to drain the other 199990
    // before it can read the second part's headers.
    EXPECT_EQ(first->stream()->read(some, sizeof(some)), 10u);
    BodyPart::ptr second = multipart->nextPart();
    EXPECT_EQ(second->headers().contentLength, 2u);
    EXPECT_EQ(readAll(second->stream()), "hi");
    EXPECT_FALSE(multipart->nextPart());
}

TEST(Multipart, DataThatOnlyResemblesTheDelimiterStaysData) {
    // The first part contains "\r\n--b2", which differs from the delimiter only in its last
    // character, and "\r\n--" directly followed by the real delimiter, so a failed match must not
    // swallow the start of the next one. The real delimiter is followed by a space and a tab,
    // which are allowed before the line end.
    auto multipart = multipartOver(
        "--b1\r\n\r\nline\r\n--b2 not ours\r\n--\r\n--b1 \t\r\n\r\nz\n--b1\r\n--b1--", "b1");
    EXPECT_EQ(readAll(multipart->nextPart()->stream(), 4), "line\r\n--b2 not ours\r\n--");
    // Only CR LF "--" boundary delimits: a lone LF before it leaves it data.
    EXPECT_EQ(readAll(multipart->nextPart()->stream(), 4), "z\n--b1");
    EXPECT_FALSE(multipart->nextPart());
}

TEST(Multipart, AcceptsLoneLineFeedsAfterDelimiters) {
    // Line feeds alone end the delimiter line, the header lines and the closing line, but the CR
    // LF before each "--b" is still there because the delimiter itself requires it.
    auto multipart = multipartOver("pre\r\n--b\nX-A: 1\n\nbody\r\n--b--\n", "b");
    BodyPart::ptr part = multipart->nextPart();
    EXPECT_EQ(part->headers().extension["X-A"], "1");
    EXPECT_EQ(readAll(part->stream()), "body");
    EXPECT_FALSE(multipart->nextPart());
}

TEST(Multipart, RefusesBadBoundaries) {
    // "a b" fails for its inner space, while "   " shrinks to the empty boundary once trailing
    // spaces are dropped.
    for (const char* boundary : {"a b", "semi;colon", "", "   ", "quote\""}) {
        SCOPED_TRACE(boundary);
        // The constructor throws, so the empty body plays no part in the result.
        EXPECT_THROW(multipartOver("", boundary), InvalidMultipartBoundaryException);
    }
}

TEST(Multipart, RefusesBrokenBodies) {
    struct Case {
        const char* body;
        const char* failure;
    };
    // In the first case "\r\n--b" matches and "XYZ" follows, so a longer boundary with the same
    // beginning is refused and not passed over as data. "Bad Header" has a space in the field
    // name. The "incomplete" case ends before the empty line that closes the headers, and the last
    // case ends inside the delimiter line.
    const Case cases[] = {
        {"\r\n--bXYZ\r\n\r\ndata\r\n--b--", "boundary"},
        {"\r\n--b--junk\r\n", "boundary"},
        {"\r\n--b\r\nBad Header: 1\r\n\r\n", "header"},
        {"\r\n--b\r\nX-A: 1\r\n", "incomplete"},
        {"no delimiter at all", "eof"},
        {"\r\n--b\r\n\r\npart data without end", "eof"},
        {"\r\n--b", "eof"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto multipart = multipartOver(c.body, "b");
        // Stays "none" if the loop reaches a null part without an exception, which matches no case
        // and so fails the test.
        std::string failure = "none";
        try {
            while (BodyPart::ptr part = multipart->nextPart()) {
                // The part is read inside the try block because a missing end can surface while
                // reading data as well as in nextPart.
                readAll(part->stream());
            }
        } catch (const InvalidMultipartBoundaryException&) {
            failure = "boundary";
        } catch (const BadMessageHeaderException&) {
            failure = "header";
        } catch (const IncompleteMessageHeaderException&) {
            failure = "incomplete";
        } catch (const UnexpectedEofException&) {
            failure = "eof";
        }
        EXPECT_EQ(failure, c.failure);
    }
}

TEST(Multipart, PartsAndMultipartMayBeDroppedInAnyOrder) {
    auto multipart = multipartOver("--b\r\n\r\nabc\r\n--b--", "b");
    BodyPart::ptr part = multipart->nextPart();
    // This drops the only strong reference, because the part holds its multipart weakly. The
    // part's stream must therefore keep the body stream alive by itself for the read below.
    multipart.reset();
    EXPECT_FALSE(part->multipart());
    EXPECT_EQ(readAll(part->stream()), "abc");
}

// ---------------------------------------------------------------------------------------------
// A multipart/byteranges answer of nginx, read through the client.

class MultipartFromNginx : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NGINX();
        nginx = std::make_unique<testing_support::NginxServer>("");
        testing_support::writeWhole(nginx->documentRoot() / "digits.txt", kDigits);
    }

    template <class F>
    void withConnection(F body) {
        IOManager iom;
        // The lambda holds `iom` and `body` by reference, so its work has to be over before this
        // function returns; stop() below stands between the two.
        iom.schedule([&] {
            Address::ptr address = Address::lookup("127.0.0.1:" + std::to_string(nginx->port()))[0];
            Socket::ptr socket = address->createSocket(iom);
            socket->connect(address);
            body(std::make_shared<ClientConnection>(std::make_shared<SocketStream>(socket, true)));
        });
        iom.stop();
    }

    static Request rangeRequest(ByteRangeSet ranges) {
        Request r;
        r.requestLine.method = GET;
        r.requestLine.uri = "/digits.txt";
        r.request.host = "localhost";
        r.request.range = std::move(ranges);
        return r;
    }

    static constexpr const char* kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Held by pointer so that the server is built in SetUp, after the skip check, and not together
    // with the fixture.
    std::unique_ptr<testing_support::NginxServer> nginx;
};

// Each range is one part with its Content-Range; after the closing delimiter the connection
// serves the next request.
TEST_F(MultipartFromNginx, ReadsEachRangeAsAPart) {
    withConnection([&](const ClientConnection::ptr& connection) {
        // Both ends of a range are inclusive, so {0, 4} is five bytes. {30, kAbsent64} has no end
        // and runs to the last of the 36 bytes, giving the six bytes "uvwxyz".
        auto request = connection->request(rangeRequest({{0, 4}, {10, 14}, {30, kAbsent64}}));
        request->doRequest();
        ASSERT_EQ(request->response().status.status, 206);
        EXPECT_EQ(request->response().entity.contentType.subtype, "byteranges");
        Multipart::ptr multipart = request->responseMultipart();
        // A second call must give the same object, since a new Multipart would start in the middle
        // of a body already being read.
        EXPECT_EQ(request->responseMultipart(), multipart);
        std::vector<std::pair<std::uint64_t, std::string>> parts;
        while (BodyPart::ptr part = multipart->nextPart()) {
            parts.emplace_back(part->headers().contentRange.first, readAll(part->stream(), 3));
            EXPECT_EQ(part->headers().contentRange.instance, 36u);
        }
        EXPECT_EQ(parts, (std::vector<std::pair<std::uint64_t, std::string>>{
                             {0, "01234"}, {10, "abcde"}, {30, "uvwxyz"}}));
        // The null from nextPart was enough to complete the response; finish is not called on this
        // request.
        EXPECT_EQ(request->responseState(), ClientRequest::COMPLETE);

        auto next = connection->request(rangeRequest({{1, 2}}));
        next->doRequest();
        // A single range comes back as a plain body, so it is read from responseStream and not as
        // parts.
        EXPECT_EQ(readAll(next->responseStream()), "12");
        next->finish();
        EXPECT_EQ(connection->outstandingRequests(), 0u);
    });
}

// finish reads an unread multipart answer part by part, also one half read.
TEST_F(MultipartFromNginx, FinishDrainsTheParts) {
    withConnection([&](const ClientConnection::ptr& connection) {
        auto untouched = connection->request(rangeRequest({{0, 1}, {5, 6}}));
        untouched->doRequest();
        // Sent before the first answer has been read, so this request's answer lies behind the
        // untouched one on the same connection and cannot be reached until that one is drained.
        auto halfRead = connection->request(rangeRequest({{0, 1}, {5, 6}, {8, 9}}));
        halfRead->doRequest();
        untouched->finish();
        Multipart::ptr multipart = halfRead->responseMultipart();
        EXPECT_EQ(readAll(multipart->nextPart()->stream()), "01");
        halfRead->finish();
        // finish has already moved this same multipart past its closing delimiter, so no part is
        // left to hand out.
        EXPECT_FALSE(multipart->nextPart());
        auto next = connection->request(rangeRequest({{3, 3}}));
        next->doRequest();
        EXPECT_EQ(readAll(next->responseStream()), "3");
    });
}

TEST_F(MultipartFromNginx, AMultipartAnswerWithoutBoundaryIsRefused) {
    SKIP_WITHOUT_RAW_PEER();
    // The Content-Type names a multipart subtype but has no boundary parameter. The four bytes
    // promised by Content-Length are really sent, so the missing parameter is the only thing wrong
    // with the answer.
    testing_support::RawPeer peer(testing_support::PeerScript().connection().expectHead().send(
        "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges\r\n"
        "Content-Length: 4\r\n\r\n--x\n"));
    IOManager iom;
    // The connection is set up by hand because withConnection connects to nginx's port and not to
    // this peer's.
    iom.schedule([&] {
        Address::ptr address = Address::lookup("127.0.0.1:" + std::to_string(peer.port()))[0];
        Socket::ptr socket = address->createSocket(iom);
        socket->connect(address);
        auto connection =
            std::make_shared<ClientConnection>(std::make_shared<SocketStream>(socket, true));
        auto request = connection->request(rangeRequest({{0, 1}, {3, 4}}));
        request->doRequest();
        EXPECT_THROW(request->responseMultipart(), MissingMultipartBoundaryException);
    });
    iom.stop();
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
