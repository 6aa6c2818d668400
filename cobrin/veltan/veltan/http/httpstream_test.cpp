#include "veltan/http/httpstream.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/http_peers.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::baseChain;
using testing_support::NginxServer;
using testing_support::onIOManager;
using testing_support::PeerScript;
using testing_support::RawPeer;
using testing_support::readUpTo;

std::string readAll(Stream& stream) {
    return testing_support::readAll(stream, 7000);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        out.push_back(text.substr(at, end - at));
    }
    return out;
}

Request requestFor(int port, const std::string& path) {
    Request r;
    r.requestLine.uri = "http://127.0.0.1:" + std::to_string(port) + path;
    return r;
}

std::string pattern(std::size_t size, char salt) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
    }
    return out;
}

// nginx serving one file; its own log records the conditional and range headers of each GET
// and HEAD.
class HTTPStreamAgainstNginx : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NGINX();
        nginx = std::make_unique<NginxServer>(
            "access_log " + (logs / "headers.log").string() + " headers;",
            NginxServer::Options{.tls = false,
                                 .httpBlock = "log_format headers escape=none '$request_method "
                                              "[$http_range] [$http_if_range] [$http_if_match] "
                                              "[$http_if_none_match] $status';"});
        replace(content);
    }

    void replace(const std::string& text) {
        testing_support::writeWhole(nginx->documentRoot() / "f.bin", text);
        // A later modification time: nginx's tag is made of time and size.
        static int step = 0;
        std::filesystem::last_write_time(
            nginx->documentRoot() / "f.bin",
            std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++step * 10));
    }

    // nginx writes a request's line after its answer has left: wait for `count` of them.
    std::vector<std::string> log(std::size_t count) {
        return lines(nginx->logOnce(logs / "headers.log", [&](const std::string& content) {
            return lines(content).size() >= count;
        }));
    }

    HTTPStream::ptr open(IOManager& iom) {
        return std::make_shared<HTTPStream>(requestFor(nginx->port(), "/f.bin"), baseChain(iom));
    }

    std::string content = pattern(100000, 0);
    testing_support::TempDir logs;
    std::unique_ptr<NginxServer> nginx;
};

// From 0: one GET without Range and without If-Match; after a seek back, a ranged GET carrying
// the tag as If-Range. A forward seek within the open answer is read through, not re-asked.
TEST_F(HTTPStreamAgainstNginx, ReadsSeeksAndPinsTheTag) {
    ETag tag;
    onIOManager([&](IOManager& iom) {
        HTTPStream::ptr stream = open(iom);
        EXPECT_EQ(readUpTo(*stream, 10), content.substr(0, 10));
        EXPECT_EQ(stream->seek(50000, Stream::BEGIN), 50000);
        EXPECT_EQ(readAll(*stream), content.substr(50000));
        tag = stream->lastResponse().response.eTag;
        EXPECT_FALSE(tag.unspecified);
        EXPECT_EQ(stream->seek(1000, Stream::BEGIN), 1000);
        EXPECT_EQ(readUpTo(*stream, 100), content.substr(1000, 100));
        EXPECT_EQ(stream->lastResponse().status.status, 206);
        EXPECT_EQ(stream->size(), 100000);
        EXPECT_EQ(stream->eTag(), tag);
        EXPECT_EQ(stream->seek(-10, Stream::END), 99990);
        EXPECT_EQ(readAll(*stream), content.substr(99990));
        // Beyond the known size: end of data without asking.
        stream->seek(200000, Stream::BEGIN);
        EXPECT_EQ(readAll(*stream), "");
        EXPECT_THROW(stream->seek(-1, Stream::BEGIN), std::invalid_argument);
    });
    const std::string quoted = "\"" + tag.value + "\"";
    EXPECT_EQ(log(3), (std::vector<std::string>{
                          "GET [] [] [] [] 200",
                          "GET [bytes=1000-] [" + quoted + "] [] [] 206",
                          "GET [bytes=99990-] [" + quoted + "] [] [] 206",
                      }));
}

// A tag kept from earlier is sent as If-Match; a stale one is refused by the server.
TEST_F(HTTPStreamAgainstNginx, AKeptTagIsSentAsIfMatch) {
    onIOManager([&](IOManager& iom) {
        HTTPStream::ptr stream = open(iom);
        stream->eTag(ETag("stale"));
        try {
            readAll(*stream);
            ADD_FAILURE() << "no exception";
        } catch (const InvalidResponseException& e) {
            EXPECT_EQ(e.request()->response().status.status, 412);
        }
    });
    EXPECT_EQ(log(1).at(0), "GET [] [] [\"stale\"] [] 412");
}

// A new version behind a ranged read comes back whole (If-Range): EntityChangedException with
// the position at 0, and reading goes on with the new content. A HEAD shows the change too.
TEST_F(HTTPStreamAgainstNginx, ChangedEntityIsReported) {
    onIOManager([&](IOManager& iom) {
        HTTPStream::ptr stream = open(iom);
        EXPECT_EQ(readUpTo(*stream, 1000), content.substr(0, 1000));
        ETag first = stream->eTag();
        stream->seek(500, Stream::BEGIN);
        std::string next = pattern(90000, 3);
        replace(next);
        EXPECT_THROW(readUpTo(*stream, 10), EntityChangedException);
        EXPECT_EQ(stream->tell(), 0);
        EXPECT_NE(stream->eTag(), first);
        EXPECT_EQ(readAll(*stream), next);

        HTTPStream::ptr pinned = open(iom);
        pinned->eTag(first);
        EXPECT_THROW(pinned->size(), EntityChangedException);
        EXPECT_EQ(pinned->size(), 90000);
    });
}

// 304 while unchanged (nothing attached); a change gives true with the new body attached.
TEST_F(HTTPStreamAgainstNginx, CheckModified) {
    onIOManager([&](IOManager& iom) {
        HTTPStream::ptr stream = open(iom);
        ETag tag = stream->eTag();
        EXPECT_FALSE(stream->checkModified());
        EXPECT_FALSE(stream->checkModified());
        std::string next = pattern(1234, 5);
        replace(next);
        EXPECT_TRUE(stream->checkModified());
        EXPECT_NE(stream->eTag(), tag);
        EXPECT_EQ(readAll(*stream), next);
        EXPECT_FALSE(stream->checkModified());
    });
    std::vector<std::string> got = log(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "HEAD [] [] [] [] 200");
    EXPECT_NE(got[3].find(" 200"), std::string::npos) << got[3];
    // Only the current tag is asked about each time.
    EXPECT_EQ(got[4].find(','), std::string::npos) << got[4];
    EXPECT_NE(got[4].find(" 304"), std::string::npos) << got[4];
}

// A body cut by a reset is asked for again from where it broke, while the delay callback
// allows; a successful read resets the shared count.
TEST(HTTPStreamAgainstRawPeer, RetriesACutBodyFromThePosition) {
    SKIP_WITHOUT_RAW_PEER();
    RawPeer peer(PeerScript()
                     .connection()
                     .expectHead()
                     .send("HTTP/1.1 200 OK\r\nETag: \"t\"\r\nContent-Length: 10\r\n\r\n0123")
                     .sleep(100)
                     .reset()
                     .connection()
                     .expectHead()
                     .send("HTTP/1.1 206 Partial Content\r\nETag: \"t\"\r\n"
                           "Content-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n456789"));
    std::vector<unsigned int> asked;
    unsigned int counter = 0;
    onIOManager([&](IOManager& iom) {
        HTTPStream stream(requestFor(peer.port(), "/x"), baseChain(iom), [&](unsigned int count) {
            asked.push_back(count);
            return count <= 3;
        });
        stream.retryCounter(&counter);
        EXPECT_EQ(readAll(stream), "0123456789");
    });
    EXPECT_EQ(asked, std::vector<unsigned int>{1});
    EXPECT_EQ(counter, 0u);
    ASSERT_TRUE(peer.waitFinished(1));
    std::string second = peer.received(1);
    EXPECT_NE(second.find("\r\nRange: bytes=4-\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("\r\nIf-Range: \"t\"\r\n"), std::string::npos) << second;
}

// Without a known size the PUT is chunked and completes on close; truncate sends an empty PUT
// with the size in Content-Range.
TEST(HTTPStreamAgainstRawPeer, WritesAChunkedPutAndTruncates) {
    SKIP_WITHOUT_RAW_PEER();
    RawPeer peer(PeerScript()
                     .connection()
                     .expectRequest()
                     .send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
                     .connection()
                     .expectRequest()
                     .send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                     .connection()
                     .expectRequest()
                     .send("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"));
    // Small chunks keep the body a plain substring of what the peer received.
    std::string data = pattern(200, 1);
    onIOManager([&](IOManager& iom) {
        HTTPStream stream(requestFor(peer.port(), "/up"), baseChain(iom));
        std::size_t done = 0;
        while (done < data.size()) {
            done += stream.write(data.data() + done, data.size() - done);
        }
        EXPECT_EQ(stream.tell(), 200);
        stream.close(Stream::WRITE);
        EXPECT_EQ(stream.lastResponse().status.status, 201);
        stream.truncate(0);
        EXPECT_THROW(stream.truncate(5), InvalidResponseException);
    });
    ASSERT_TRUE(peer.waitFinished(0));
    std::string first = peer.received(0);
    EXPECT_EQ(first.rfind("PUT /up HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find(data), std::string::npos);
    ASSERT_TRUE(peer.waitFinished(1));
    std::string truncate = peer.received(1);
    EXPECT_NE(truncate.find("Content-Length: 0\r\n"), std::string::npos) << truncate;
    EXPECT_NE(truncate.find("Content-Range: bytes */0\r\n"), std::string::npos) << truncate;
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
