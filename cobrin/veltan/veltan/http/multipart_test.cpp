#include "veltan/http/multipart.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/limited.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::ScriptedStream;

std::string readAll(const Stream::ptr& stream, std::size_t step = 100) {
    std::string out;
    std::string piece(step, '\0');
    while (std::size_t n = stream->read(piece.data(), step)) {
        out.append(piece.data(), n);
    }
    return out;
}

// A body as a response body arrives: scripted bytes behind a length limit, which cannot
// search, so the multipart adds its own buffering. `limits` scripts short reads.
Multipart::ptr multipartOver(const std::string& body, const std::string& boundary,
                             std::deque<std::size_t> limits = {}) {
    auto raw = std::make_shared<ScriptedStream>(body, ScriptedStream::Capabilities::readOnly());
    raw->readLimits = std::move(limits);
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
        for (std::size_t at; (at = body.find("simple boundary")) != std::string::npos;) {
            body.replace(at, 15, "simple_boundary");
        }
        std::deque<std::size_t> limits(2000, step);
        auto multipart = multipartOver(body, "simple_boundary  ", limits);
        int finished = 0;
        multipart->onFinished = [&] { ++finished; };

        BodyPart::ptr first = multipart->nextPart();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->headers().contentType.type.empty());
        EXPECT_TRUE(first->headers().extension.empty());
        EXPECT_EQ(readAll(first->stream(), step),
                  "This is implicitly typed plain US-ASCII text.\r\n"
                  "It does NOT end with a linebreak.");

        BodyPart::ptr second = multipart->nextPart();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->headers().contentType.type, "text");
        EXPECT_EQ(second->headers().contentType.parameters["charset"], "us-ascii");
        EXPECT_EQ(readAll(second->stream(), step),
                  "This is explicitly typed plain US-ASCII text.\r\n"
                  "It DOES end with a linebreak.\r\n");

        EXPECT_FALSE(multipart->nextPart());
        EXPECT_FALSE(multipart->nextPart());
        EXPECT_EQ(finished, 1);
    }
}

TEST(Multipart, NextPartSkipsWhatIsLeftOfTheOpenPart) {
    std::string big(200000, 'x');
    auto multipart =
        multipartOver("--b\r\n\r\n" + big + "\r\n--b\r\nContent-Length: 2\r\n\r\nhi\r\n--b--", "b");
    BodyPart::ptr first = multipart->nextPart();
    char some[10];
    EXPECT_EQ(first->stream()->read(some, sizeof(some)), 10u);
    BodyPart::ptr second = multipart->nextPart();
    EXPECT_EQ(second->headers().contentLength, 2u);
    EXPECT_EQ(readAll(second->stream()), "hi");
    EXPECT_FALSE(multipart->nextPart());
}

TEST(Multipart, DataThatOnlyResemblesTheDelimiterStaysData) {
    auto multipart =
        multipartOver("--b1\r\n\r\nline\r\n--b2 not ours\r\n--\r\n--b1 \t\r\n\r\nz\n--b1--", "b1");
    EXPECT_EQ(readAll(multipart->nextPart()->stream(), 4), "line\r\n--b2 not ours\r\n--");
    EXPECT_EQ(readAll(multipart->nextPart()->stream(), 4), "z\n");
    EXPECT_FALSE(multipart->nextPart());
}

TEST(Multipart, AcceptsLoneLineFeedsAfterDelimiters) {
    auto multipart = multipartOver("pre\r\n--b\nX-A: 1\n\nbody\r\n--b--\n", "b");
    BodyPart::ptr part = multipart->nextPart();
    EXPECT_EQ(part->headers().extension["X-A"], "1");
    EXPECT_EQ(readAll(part->stream()), "body");
    EXPECT_FALSE(multipart->nextPart());
}

TEST(Multipart, RefusesBadBoundaries) {
    for (const char* boundary : {"a b", "semi;colon", "", "   ", "quote\""}) {
        SCOPED_TRACE(boundary);
        EXPECT_THROW(multipartOver("", boundary), InvalidMultipartBoundaryException);
    }
}

TEST(Multipart, RefusesBrokenBodies) {
    struct Case {
        const char* body;
        const char* failure;
    };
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
        std::string failure = "none";
        try {
            while (BodyPart::ptr part = multipart->nextPart()) {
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
    multipart.reset();
    EXPECT_FALSE(part->multipart());
    EXPECT_EQ(readAll(part->stream()), "abc");
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
