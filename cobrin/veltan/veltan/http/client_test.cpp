/*
 * Exercises the HTTP client connection in three layers: the test peers themselves over plain
 * blocking sockets, the pure rules on response heads, and whole exchanges against nginx or a
 * scripted raw peer. The exchange tests start a peer, run a fiber on an I/O manager, open a
 * ClientConnection with connectTo and issue requests through sent or requestStream. Responses on
 * one connection come in request order, so a test working on a single fiber has to read them in
 * that order or it would wait for itself. Requests are kept in variables until their answers are
 * read, since dropping an unfinished one poisons the connection that the rest of the test uses.
 * Raw peers often read to the end of the stream, which is why many tests close the connection
 * stream last.
 */
#include "veltan/http/client.h"
#include "testing/support/log_capture.h"
#include "veltan/http/multipart.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/http_peers.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/body.h"
#include "veltan/http/parser.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/log.h"
#include "veltan/parallel.h"
#include "veltan/sleep.h"
#include "veltan/socket.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/zlib.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::NginxServer;
using testing_support::onIOManager;
using testing_support::PeerScript;
using testing_support::RawPeer;
using testing_support::readAll;

// Sends `request` over a blocking loopback connection and returns all the peer sends until it
// closes (after our half-close).
std::string exchange(int port, const std::string& request) {
    // SOCK_CLOEXEC keeps child processes started by the tests from inheriting the descriptor; an
    // inherited copy would hold the connection open after the close below.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a connection the peer has already dropped into an error
    // return, where the default SIGPIPE would end the whole test process.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Ends on 0, the peer's orderly close, and equally on -1, such as a reset. A reset therefore
    // isn't reported: the caller gets whatever arrived before it, possibly an empty string.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Checks the nginx peer on its own, so that a broken test server shows up here and not as a
// puzzling client failure. Two requests travel on one connection; only the second asks for a
// close, so getting both answers proves keep-alive, and the close is what lets exchange return.
TEST(HttpPeers, NginxServesTheDocumentRootOverKeepAliveAndTls) {
    SKIP_WITHOUT_NGINX();
    NginxServer nginx("location /none { return 404; }", {.tls = true, .httpBlock = ""});
    testing_support::writeWhole(nginx.documentRoot() / "a.txt", "alpha");
    std::string out =
        exchange(nginx.port(),
                 "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                 "GET /none HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // rfind with start position 0 can match only at index 0, so this is a prefix test that doesn't
    // search the rest of the text.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\nalpha"), std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
    EXPECT_NE(nginx.accessLogWith("GET /none").find("GET /none"), std::string::npos);

    // The doubled backslashes leave \r\n for the shell's printf to expand. With -quiet, s_client
    // goes on reading after its input ends, so the request has to ask for a close or the command
    // would not return. -verify_return_error makes a certificate that fails against the given
    // authority or host name break the handshake, leaving no "alpha" to find.
    std::string tls = testing_support::runCommand(
        "printf 'GET /a.txt HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
        "openssl s_client -quiet -verify_return_error -verify_hostname localhost -CAfile " +
        nginx.authority().string() + " -connect 127.0.0.1:" + std::to_string(nginx.tlsPort()) +
        " 2>/dev/null");
    EXPECT_NE(tls.find("alpha"), std::string::npos) << tls;
}

// Checks the scripted peer on its own: one script serves two connections in turn, and what it
// received is recorded for each connection under its index.
TEST(HttpPeers, RawPeerPlaysItsScriptAndRecordsWhatItReceived) {
    SKIP_WITHOUT_RAW_PEER();
    RawPeer peer(PeerScript()
                     .connection()
                     .expectRequest()
                     .send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
                     .expectHead(2)
                     .send(std::string("\0\xff", 2))
                     .connection()
                     .read(1)  // a reset before the client's send could fail that send
                     .reset());
    // Covers both framings the peer must recognise: a chunked POST that ends at its zero chunk,
    // directly followed by a GET that ends at its blank line, with two loose bytes after it.
    std::string request =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nxyz\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\nhi";
    // The explicit length is needed because the expected text holds a NUL byte, where a plain
    // literal would stop. It adds up as 17 for the status line, 19 for Content-Length, 2 for the
    // blank line, 3 for "abc" and 2 for the last bytes: 43.
    EXPECT_EQ(exchange(peer.port(), request),
              std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc\0\xff", 43));
    ASSERT_TRUE(peer.waitFinished(0));
    EXPECT_EQ(peer.received(0), request);
    // The reset makes recv fail before any byte has come, so exchange returns an empty string.
    EXPECT_EQ(exchange(peer.port(), "x"), "");
    ASSERT_TRUE(peer.waitFinished(1));
    EXPECT_EQ(peer.accepted(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Rules of a response head.

TEST(ResponseRules, TransferCodingsDropIdentityAndEndInOneChunked) {
    // When refusal is set, left stays empty and is not compared, because the call throws before
    // the comparison is reached.
    struct Case {
        std::vector<std::string> codings;
        std::vector<std::string> left;
        const char* refusal;  // null: accepted
    };
    // Names match without regard to case but keep their spelling: from "gzip", "IDENTITY",
    // "Chunked" the middle entry goes and "Chunked" stays as written. An "x-" prefix is absent
    // from the message, so "x-compress" is refused as "compress".
    const Case cases[] = {
        {{}, {}, nullptr},
        {{"identity"}, {}, nullptr},
        {{"chunked"}, {"chunked"}, nullptr},
        {{"gzip", "IDENTITY", "Chunked"}, {"gzip", "Chunked"}, nullptr},
        {{"x-gzip", "deflate", "chunked"}, {"x-gzip", "deflate", "chunked"}, nullptr},
        {{"gzip"}, {}, "The last transfer-coding is not chunked."},
        {{"chunked", "chunked"}, {}, "chunked transfer-coding applied multiple times"},
        {{"x-compress", "chunked"}, {}, "compress transfer-coding is unsupported"},
        {{"br", "chunked"}, {}, "Unrecognized transfer-coding: br"},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, since checkTransferCodings edits its argument in place.
        CodingList codings(c.codings.begin(), c.codings.end());
        SCOPED_TRACE(::testing::PrintToString(c.codings));
        try {
            checkTransferCodings(codings);
            // Reached only when nothing was thrown, so a case that names a refusal fails here. The
            // ASSERT leaves the whole test, and the remaining cases don't run.
            ASSERT_EQ(c.refusal, nullptr) << "accepted";
            std::vector<std::string> left;
            for (const auto& coding : codings) {
                left.push_back(coding.value);
            }
            EXPECT_EQ(left, c.left);
        } catch (const InvalidTransferEncodingException& e) {
            // Tested before the comparison below because a null refusal means the case should have
            // been accepted; the message then tells why it was not.
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.refusal);
        }
    }
}

TEST(ResponseRules, WhenTheConnectionCloses) {
    // hasBody is handed in because closesConnection can't tell it from the head alone: the same
    // 200 head has a body for GET and none for an accepted CONNECT.
    struct Case {
        const char* head;
        std::string method;
        bool hasBody;
        bool closes;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", GET, true, false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", GET, true, true},
        {"HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 1\r\n\r\n", GET, true,
         true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", GET, true, true},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n", GET, true,
         false},
        {"HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 1\r\n\r\n", GET, true,
         false},
        // Only the connection's end delimits a body without length, chunks or parts.
        {"HTTP/1.1 200 OK\r\n\r\n", GET, true, true},
        {"HTTP/1.1 204 No Content\r\n\r\n", GET, false, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", GET, true, false},
        {"HTTP/1.1 206 Partial\r\nContent-Type: multipart/byteranges; boundary=x\r\n\r\n", GET,
         true, false},
        // An accepted CONNECT becomes the tunnel; a refused one keeps HTTP.
        {"HTTP/1.1 200 Connection established\r\n\r\n", CONNECT, false, true},
        {"HTTP/1.1 407 Who\r\nContent-Length: 0\r\n\r\n", CONNECT, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Response response;
        ResponseParser parser(response);
        parser.run(std::string(c.head));
        // Without a completely parsed head the response would still hold default fields, and the
        // verdict below would be about those.
        ASSERT_TRUE(parser.complete());
        // closesConnection requires checked codings, so the two calls keep the order the client
        // needs too.
        checkTransferCodings(response.general.transferEncoding);
        EXPECT_EQ(closesConnection(c.method, response, c.hasBody), c.closes);
    }
    // The version is set directly, without the parser, so the exception can come from
    // closesConnection alone.
    Response other;
    other.status.version = Version{2, 0};
    EXPECT_THROW(closesConnection(GET, other, false), BadMessageHeaderException);
}

// ---------------------------------------------------------------------------------------------
// The client against real peers over loopback sockets on an I/O manager.

ClientConnection::ptr connectTo(IOManager& iom, int port, bool timed = false) {
    // The text is a numeric loopback address, and the first result of the lookup is the one used.
    Address::ptr address = Address::lookup("127.0.0.1:" + std::to_string(port))[0];
    Socket::ptr socket = address->createSocket(iom);
    socket->connect(address);
    // With `timed`, the I/O manager doubles as the connection's timer manager, which is what makes
    // time-outs work. Without it, writeTimeout and idleTimeout throw std::logic_error.
    return std::make_shared<ClientConnection>(std::make_shared<SocketStream>(socket, true),
                                              timed ? &iom : nullptr);
}

// Sets no version. An empty host makes the client send an HTTP/1.0 head with "Connection:
// Keep-Alive", which Http10AndBodiesEndingAtClose relies on; any other host gives HTTP/1.1.
Request makeRequest(const std::string& method, const std::string& path,
                    const std::string& host = "localhost") {
    Request r;
    r.requestLine.method = method;
    r.requestLine.uri = path;
    r.request.host = host;
    return r;
}

// Issues `record` on the connection and sends its head.
ClientRequest::ptr sent(const ClientConnection::ptr& connection, const Request& record) {
    // May park the calling fiber until the requests queued earlier have been written, so this has
    // to run on a scheduler's fiber, and not behind a request whose body the same fiber still has
    // to write.
    ClientRequest::ptr request = connection->request(record);
    request->doRequest();
    // The caller must keep the pointer until the answer is read; letting it go earlier aborts the
    // exchange and fails the ones behind it.
    return request;
}

// A stream may take fewer bytes than offered, so the rest is offered again from where it stopped.
// Empty text makes no write call at all, which is why the zero-byte write in the chunked body test
// calls the stream directly.
void writeText(Stream& stream, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        done += stream.write(text.data() + done, text.size() - done);
    }
}

class ClientAgainstNginx : public ::testing::Test {
protected:
    // Done in SetUp so that the fixture's tests need no check of their own.
    void SetUp() override { SKIP_WITHOUT_NGINX(); }
    // Starts a server whose locations each force one kind of answer: /empty a 204 without body,
    // /cut a close without any answer, /gz a body compressed while it is sent, whose length is
    // unknown beforehand and which therefore goes out chunked. The caller owns the server and
    // keeps it outside the fiber code, so that it outlives the connections to it.
    std::unique_ptr<NginxServer> start(const std::string& httpBlock = "") {
        auto nginx = std::make_unique<NginxServer>(
            "location /empty { return 204; }\n"
            "location /cut { return 444; }\n"
            "location /gz { gzip on; gzip_types text/plain; gzip_min_length 1; }\n",
            NginxServer::Options{.tls = false, .httpBlock = httpBlock});
        testing_support::writeWhole(nginx->documentRoot() / "a.txt", "alpha");
        testing_support::writeWhole(nginx->documentRoot() / "b.txt", "bravo");
        std::filesystem::create_directories(nginx->documentRoot() / "gz");
        // 5000 equal characters compress to very little, so a reader that took the compressed
        // bytes for the content could not match the expected text.
        testing_support::writeWhole(nginx->documentRoot() / "gz/c.txt", std::string(5000, 'c'));
        return nginx;
    }
};

// Heads written back to back on one connection; responses read in order, each framed its own
// way: length, none for HEAD, 204 and 304, chunked (gzip on the fly).
TEST_F(ClientAgainstNginx, PipelinesRequestsAndFramesEachResponse) {
    auto nginx = start();
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, nginx->port());
        // Holds every request until the end of the test; one that went out of scope with its
        // answer unread would abort and take the pipeline with it.
        std::vector<ClientRequest::ptr> requests;
        auto issue = [&](Request r) {
            auto request = sent(connection, r);
            requests.push_back(request);
        };
        issue(makeRequest(GET, "/a.txt"));
        issue(makeRequest(HEAD, "/a.txt"));
        issue(makeRequest(GET, "/empty"));
        Request gz = makeRequest(GET, "/gz/c.txt");
        gz.request.acceptEncoding.push_back(AcceptItem{"gzip", -1});
        issue(gz);
        issue(makeRequest(GET, "/b.txt"));
        // All five heads are out and no answer has been read, so none of the exchanges is finished
        // on both sides.
        EXPECT_EQ(connection->outstandingRequests(), 5u);

        EXPECT_EQ(requests[0]->response().status.status, 200);
        // Kept for the conditional request further down, which needs the file's current tag to be
        // answered with 304.
        ETag tag = requests[0]->response().response.eTag;
        EXPECT_EQ(readAll(*requests[0]->responseStream()), "alpha");
        // The length describes the body a GET would get, the five bytes of "alpha". Waiting for
        // those bytes would swallow the start of the 204 head that comes next.
        EXPECT_EQ(requests[1]->response().entity.contentLength, 5u);
        EXPECT_FALSE(requests[1]->hasResponseBody());
        EXPECT_EQ(readAll(*requests[1]->responseStream()), "");
        EXPECT_EQ(requests[2]->response().status.status, 204);
        const Response& chunked = requests[3]->response();
        ASSERT_EQ(chunked.general.transferEncoding.size(), 1u);
        EXPECT_EQ(chunked.general.transferEncoding[0].value, "chunked");
        GzipStream inflate(requests[3]->responseStream(), true);
        EXPECT_EQ(readAll(inflate), std::string(5000, 'c'));
        inflate.close();
        // Getting a proper answer here shows that the chunked body before it was read exactly to
        // its end: a byte too few or too many would spoil this head.
        EXPECT_EQ(readAll(*requests[4]->responseStream()), "bravo");

        Request conditional = makeRequest(GET, "/a.txt");
        conditional.request.ifNoneMatch.insert(tag);
        auto notModified = sent(connection, conditional);
        EXPECT_EQ(notModified->response().status.status, 304);
        EXPECT_EQ(readAll(*notModified->responseStream()), "");
        // The bodies were already read to their ends, so finish has nothing to drain and must
        // leave the connection usable.
        for (auto& r : requests) {
            r->finish();
        }
        EXPECT_TRUE(connection->newRequestsAllowed());
        EXPECT_EQ(connection->outstandingRequests(), 0u);
    });
}

// The server closes after keepalive_requests answers: that answer says so, and the request
// pipelined behind it fails with ConnectionVoluntarilyClosedException.
TEST_F(ClientAgainstNginx, KeepaliveLimitClosesTheConnection) {
    // With a limit of 2, the answer to the request with i = 1 is the last one. The request with i
    // = 2 has been written by then and never gets an answer.
    auto nginx = start("keepalive_requests 2;");
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, nginx->port());
        std::vector<ClientRequest::ptr> requests;
        for (int i = 0; i < 3; ++i) {
            requests.push_back(connection->request(makeRequest(GET, "/a.txt")));
            requests.back()->doRequest();
        }
        EXPECT_EQ(readAll(*requests[0]->responseStream()), "alpha");
        EXPECT_TRUE(requests[1]->response().general.connection.count("close"));
        EXPECT_EQ(readAll(*requests[1]->responseStream()), "alpha");
        // This request was already sent, so its failure comes when its response is asked for; the
        // new request below is refused before it is queued.
        EXPECT_THROW(requests[2]->ensureResponse(), ConnectionVoluntarilyClosedException);
        EXPECT_FALSE(connection->newRequestsAllowed());
        EXPECT_THROW(connection->request(makeRequest(GET, "/a.txt")),
                     ConnectionVoluntarilyClosedException);
    });
}

// Responses asked for in reverse order: the second asker waits until the first body is read.
TEST_F(ClientAgainstNginx, ResponsesAreReadInRequestOrderAcrossFibers) {
    auto nginx = start();
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, nginx->port());
        auto first = sent(connection, makeRequest(GET, "/a.txt"));
        auto second = sent(connection, makeRequest(GET, "/b.txt"));
        std::vector<std::string> order;
        bool done = false;
        // Runs on a fiber of its own because asking for the second response parks the asker until
        // the first has been read, which is this fiber's task.
        iom.schedule([&] {
            order.push_back("second asks");
            order.push_back(readAll(*second->responseStream()));
            done = true;
        });
        // Lets the other fiber run up to its wait. Without it the second response would not have
        // been asked for, and its state would still be PENDING.
        Scheduler::yield();
        EXPECT_EQ(second->responseState(), ClientRequest::WAITING);
        order.push_back(readAll(*first->responseStream()));
        // A sleep, not a yield: with one thread a yielding fiber keeps the scheduler from ever
        // going idle to poll, and the other fiber's read would never complete.
        while (!done) {
            Veltan::sleep(iom, 1000);
        }
        // "alpha" stands before "bravo" although the second response was asked for first: the turn
        // passes on only when the first body has been read to its end.
        EXPECT_EQ(order, (std::vector<std::string>{"second asks", "alpha", "bravo"}));
    });
}

// Whether the exception being handled is one that a cut connection explains: the cut itself,
// or the failure of an exchange behind it.
bool explainedByACut() {
    try {
        throw;
    } catch (const PriorRequestFailedException&) {
    } catch (const UnexpectedEofException&) {
    } catch (const SocketException&) {
    } catch (const BrokenPipeException&) {
    } catch (...) {
        // Any other exception, a time-out included, counts as unexplained and fails the test that
        // asks.
        return false;
    }
    return true;
}

// Fibers on four threads pipeline requests on shared timed connections while some answers are
// cut (444: nginx closes without answering). Every exchange ends, in its answer or in a failure
// that the cut explains, and nothing is left waiting: the connection's lock is never held while
// its fiber waits (here for the time-out stream's lock), where a thread blocking on it could
// keep the waiting fiber from ever being run again.
TEST_F(ClientAgainstNginx, FibersOnSeveralThreadsShareConnectionsWhileAnswersAreCut) {
    auto nginx = start();
    // Atomic because fibers on all four threads count here.
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    IOManager iom(4);
    iom.schedule([&] {
        // Each round needs a new connection, because the cut in the round before has left the old
        // one unusable.
        for (int round = 0; round < 30; ++round) {
            ClientConnection::ptr connection = connectTo(iom, nginx->port(), true);
            // 60 seconds, far longer than an exchange with a local server takes. It is set so that
            // the exchanges keep changing the time-out on the time-out stream, whose fiber lock is
            // what this test puts under contention.
            connection->readTimeout(60'000'000);
            std::vector<std::function<void()>> fibers;
            for (int f = 0; f < 16; ++f) {
                // f is captured by value since the loop goes on changing it. The connection and
                // round are captured by reference, so parallel_do must not return before the last
                // of these fibers has ended.
                fibers.push_back([&, f] {
                    for (int k = 0; k < 8; ++k) {
                        // One exchange in each round of 16 × 8 = 128 is cut, and the fiber that
                        // issues it moves on: round 3 cuts the fifth request of fiber 3, round 17
                        // that of fiber 1.
                        const bool cut = f == round % 16 && k == 4;
                        try {
                            auto request =
                                sent(connection, makeRequest(GET, cut ? "/cut" : "/a.txt"));
                            // Serves the cut request as well: with no answer to read,
                            // responseStream throws before the comparison.
                            EXPECT_EQ(readAll(*request->responseStream()), "alpha");
                            request->finish();
                            ++answered;
                        } catch (...) {
                            EXPECT_TRUE(explainedByACut())
                                << boost::current_exception_diagnostic_information();
                            ++failed;
                            // Once an exchange has failed, the connection takes no more requests,
                            // so the remaining turns of this fiber would fail in the same way.
                            // Each fiber thus adds at most one to failed in a round.
                            return;
                        }
                    }
                });
            }
            parallel_do(fibers);
        }
    });
    // The counters are read after this, so stop has to return only once the scheduled fiber is
    // done.
    iom.stop();
    // How many exchanges get through before a cut depends on how the threads interleave, so no
    // exact number can be expected.
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(failed.load(), 0);
}

class ClientAgainstRawPeer : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_RAW_PEER(); }
};

// Unusable response heads fail their exchange with the right exception, again on every later
// ask, and the request pipelined behind fails with PriorRequestFailedException.
TEST_F(ClientAgainstRawPeer, UnusableResponseHeadsFailTheExchangeAndLaterOnes) {
    // Accepted answers have no place here: each row ends in a failure, named either by its type
    // or, for refused codings, by the message that tells the reasons apart.
    struct Case {
        std::string answer;
        std::string expected;  // exception type, or the message of an encoding refusal
    };
    const Case cases[] = {
        {"", "UnexpectedEof"},
        {"garbage\r\n\r\n", "BadMessageHeader"},
        {"HTTP/1.1 200 OK\r\nContent-Le", "IncompleteMessageHeader"},
        {"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", "BadMessageHeader"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         "The last transfer-coding is not chunked."},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         "chunked transfer-coding applied multiple times"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: compress, chunked\r\n\r\n",
         "compress transfer-coding is unsupported"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: rot13, chunked\r\n\r\n",
         "Unrecognized transfer-coding: rot13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The peer answers only after both heads have arrived, so the second request is already in
        // the pipeline when the first fails. The close gives the empty answer and the truncated
        // head their end of stream.
        RawPeer peer(PeerScript().expectRequest().expectRequest().send(c.answer).close());
        onIOManager([&](IOManager& iom) {
            auto connection = connectTo(iom, peer.port());
            auto first = sent(connection, makeRequest(GET, "/1"));
            auto second = sent(connection, makeRequest(GET, "/2"));
            // Turns the failure into text so that one column of the table can cover both types and
            // messages. The std::exception handler has to stay last, as it would catch the
            // specific types too.
            auto classify = [&] {
                try {
                    first->ensureResponse();
                } catch (const InvalidTransferEncodingException& e) {
                    return std::string(e.what());
                } catch (const BadMessageHeaderException&) {
                    return std::string("BadMessageHeader");
                } catch (const IncompleteMessageHeaderException&) {
                    return std::string("IncompleteMessageHeader");
                } catch (const UnexpectedEofException&) {
                    return std::string("UnexpectedEof");
                } catch (const std::exception& e) {
                    return std::string("other: ") + e.what();
                }
                return std::string("no failure");
            };
            EXPECT_EQ(classify(), c.expected);
            // By now the rest of the answer has been used up, so reading again would give a
            // different failure for most rows; the same result shows that the first one was kept.
            EXPECT_EQ(classify(), c.expected);
            EXPECT_THROW(second->ensureResponse(), PriorRequestFailedException);
            EXPECT_FALSE(connection->newRequestsAllowed());
            EXPECT_THROW(connection->request(makeRequest(GET, "/3")), PriorRequestFailedException);
        });
    }
}

// A head past a bound (one line, the whole head, the number of fields) fails as a bad head as
// soon as the bound is passed, while the peer still holds the connection open; a head just
// inside every bound is read. A trailer past a bound ends the connection after the body.
TEST_F(ClientAgainstRawPeer, ResponseHeadsAndTrailersAreBounded) {
    auto repeated = [](std::size_t count, const std::string& line) {
        std::string out;
        out.reserve(count * line.size());
        for (std::size_t i = 0; i < count; ++i) {
            out += line;
        }
        return out;
    };
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    // A line of 200 KiB is inside the line bound, so only the sum of such lines matters: four,
    // about 800 KiB, are accepted and six, about 1200 KiB, are refused.
    const std::string bigLine = "X-Big: " + std::string(200 * 1024, 'b') + "\r\n";
    struct Case {
        const char* name;
        std::string head;  // without its blank line, which only the accepted cases get
        bool accepted;
    };
    // The common start already holds one field, Content-Length. Adding kMaxFields - 1 more makes
    // exactly kMaxFields, which is accepted; adding kMaxFields makes one too many. The line past
    // the bound has no line end, so it must be refused while it is still being read.
    const Case cases[] = {
        {"a line past the bound",
         start + "X-Long: " + std::string(Parser::kMaxLineBytes * 3 / 2, 'a'), false},
        {"a long line inside it",
         start + "X-Long: " + std::string(Parser::kMaxLineBytes - 1024, 'a') + "\r\n", true},
        {"a head past the bound", start + repeated(6, bigLine), false},
        {"a large head inside it", start + repeated(4, bigLine), true},
        {"too many fields", start + repeated(Parser::kMaxFields, "A: b\r\n"), false},
        {"many fields inside the bound", start + repeated(Parser::kMaxFields - 1, "A: b\r\n"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused head is sent without its blank line, and the peer then keeps the connection
        // open. Neither the end of the head nor the end of the stream can cause the failure, so a
        // missing bound would show as a test that hangs.
        RawPeer peer(
            PeerScript().expectRequest().send(c.accepted ? c.head + "\r\n" : c.head).readToEnd());
        onIOManager([&](IOManager& iom) {
            auto connection = connectTo(iom, peer.port());
            auto request = sent(connection, makeRequest(GET, "/"));
            if (c.accepted) {
                EXPECT_EQ(request->response().status.status, 200);
            } else {
                EXPECT_THROW(request->ensureResponse(), BadMessageHeaderException);
            }
            // Ends the stream for the peer, which is still reading to its end.
            connection->stream()->close();
        });
    }

    // The trailer line is half as long again as the bound and never ends. The body before it is
    // complete.
    RawPeer peer(PeerScript()
                     .expectRequest()
                     .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "2\r\nhi\r\n0\r\nX-Trailer: " +
                           std::string(Parser::kMaxLineBytes * 3 / 2, 't'))
                     .readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        auto request = sent(connection, makeRequest(GET, "/"));
        // The two body bytes are delivered without an exception; that the trailer was refused
        // shows only in the connection taking no more requests.
        EXPECT_EQ(readAll(*request->responseStream()), "hi");
        EXPECT_FALSE(connection->newRequestsAllowed());
        connection->stream()->close();
    });
}

// Interim answers are read past; the final answer and the next pipelined one stay in step.
TEST_F(ClientAgainstRawPeer, InterimResponsesAreSkipped) {
    // All four heads arrive together after both requests. If an interim answer were counted as a
    // final one, the first request would see 100 and the second 103, where 200 and 204 are
    // expected.
    RawPeer peer(PeerScript()
                     .expectRequest()
                     .expectRequest()
                     .send("HTTP/1.1 100 Continue\r\n\r\n"
                           "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
                           "HTTP/1.1 204 No Content\r\n\r\n")
                     .readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        auto first = sent(connection, makeRequest(GET, "/1"));
        auto second = sent(connection, makeRequest(GET, "/2"));
        EXPECT_EQ(first->response().status.status, 200);
        EXPECT_EQ(readAll(*first->responseStream()), "hi");
        EXPECT_EQ(second->response().status.status, 204);
        EXPECT_TRUE(connection->newRequestsAllowed());
    });
}

// An HTTP/1.0 exchange: the request asks for keep-alive; an answer without it closes the
// connection for later requests. A body without length runs to the connection's end.
TEST_F(ClientAgainstRawPeer, Http10AndBodiesEndingAtClose) {
    // The script covers two connections: the first answers only one of two requests, the second
    // sends a body that nothing but the close can end.
    RawPeer peer(PeerScript()
                     .expectRequest()
                     .expectRequest()
                     .send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi")
                     .connection()
                     .expectRequest()
                     .send("HTTP/1.1 200 OK\r\n\r\nuntil the end")
                     .close());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        // The empty host is what makes these two requests HTTP/1.0.
        auto first = sent(connection, makeRequest(GET, "/1", ""));
        auto second = sent(connection, makeRequest(GET, "/2", ""));
        EXPECT_EQ(readAll(*first->responseStream()), "hi");
        // The answer to the first request carried no Keep-Alive, so the second fails without
        // waiting for an answer, even though its head was sent.
        EXPECT_THROW(second->ensureResponse(), ConnectionVoluntarilyClosedException);
        EXPECT_FALSE(connection->newRequestsAllowed());

        auto other = connectTo(iom, peer.port());
        auto request = sent(other, makeRequest(GET, "/3"));
        EXPECT_EQ(readAll(*request->responseStream()), "until the end");
        EXPECT_FALSE(other->newRequestsAllowed());
    });
    ASSERT_TRUE(peer.waitFinished(0));
    // Compares just the start of what was received, since the second request's head follows it. No
    // Host line may stand between these two lines and the blank one.
    EXPECT_EQ(peer.received(0).rfind("GET /1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0), 0u)
        << peer.received(0);
}

// A multipart answer without length or chunking ends with its closing delimiter: the answer
// pipelined behind it is read on the same connection, not swallowed as more of the body.
TEST_F(ClientAgainstRawPeer, SelfDelimitedMultipartLeavesTheNextAnswer) {
    // The head gives neither a length nor chunks, so the boundary is the only sign of where the
    // body ends and the next status line begins.
    RawPeer peer(PeerScript()
                     .expectRequest()
                     .expectRequest()
                     .send("HTTP/1.1 206 Partial Content\r\n"
                           "Content-Type: multipart/byteranges; boundary=XY\r\n\r\n"
                           "--XY\r\nContent-Range: bytes 0-1/4\r\n\r\nab\r\n"
                           "--XY\r\nContent-Range: bytes 2-3/4\r\n\r\ncd\r\n"
                           "--XY--\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")
                     .readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        auto first = sent(connection, makeRequest(GET, "/1"));
        auto second = sent(connection, makeRequest(GET, "/2"));
        Multipart::ptr multipart = first->responseMultipart();
        std::vector<std::string> parts;
        // The loop needs its third call, the one that returns null: it reads past the closing
        // delimiter, and that completes the response. Stopping after two parts would leave the
        // second request waiting for its turn on this same fiber.
        while (BodyPart::ptr part = multipart->nextPart()) {
            parts.push_back(readAll(*part->stream()));
        }
        EXPECT_EQ(parts, (std::vector<std::string>{"ab", "cd"}));
        EXPECT_EQ(second->response().status.status, 200);
        EXPECT_EQ(readAll(*second->responseStream()), "next");
        EXPECT_TRUE(connection->newRequestsAllowed());
    });
}

// A request asking to close stops new requests once its head is sent, and the write side is
// shut after the flush: the peer sees the end of the request stream before it answers.
TEST_F(ClientAgainstRawPeer, RequestAskingToCloseHalfClosesAfterItsHead) {
    // The peer reads to the end before it answers. Without the shutdown of the client's write
    // side, both ends would wait for each other.
    RawPeer peer(PeerScript()
                     .expectRequest()
                     .readToEnd()
                     .send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")
                     .close());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        Request r = makeRequest(GET, "/1");
        r.general.connection.insert("close");
        auto request = sent(connection, r);
        EXPECT_FALSE(connection->newRequestsAllowed());
        EXPECT_THROW(connection->request(makeRequest(GET, "/2")),
                     ConnectionVoluntarilyClosedException);
        // Only the write side was shut, so the answer still comes through.
        EXPECT_EQ(readAll(*request->responseStream()), "done");
    });
}

// A chunked request body: a zero-byte write does not end it, the close writes the last chunk
// and the trailer; the answer may arrive before the body is complete.
TEST_F(ClientAgainstRawPeer, ChunkedRequestBodyAndEarlyResponse) {
    // expectHead waits for the head alone, so the answer goes out while the client still has body
    // bytes to write.
    RawPeer peer(PeerScript()
                     .expectHead()
                     .send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly")
                     .readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        Request post = makeRequest(POST, "/upload");
        // Without a Content-Length, chunked coding is what tells the server where the body ends.
        post.general.transferEncoding.emplace_back("chunked");
        auto request = connection->request(post);
        Stream::ptr body = request->requestStream();
        writeText(*body, "hel");
        // The connection stream is buffered. Without the flush the head might never reach the
        // peer, which would not answer, and the read below would wait forever.
        body->flush();
        EXPECT_EQ(request->response().status.status, 200);
        EXPECT_EQ(readAll(*request->responseStream()), "early");
        EXPECT_EQ(connection->outstandingRequests(), 1u);  // its body is still being written
        EXPECT_EQ(body->write("", 0), 0u);
        writeText(*body, "lo");
        body->close();
        EXPECT_EQ(request->requestState(), ClientRequest::COMPLETE);
        // The response was read earlier, so closing the body completes the second half of the
        // exchange and takes it off the connection.
        EXPECT_EQ(connection->outstandingRequests(), 0u);
        // The peer reads to the end of the stream, and waitFinished below can succeed only once
        // that end has come.
        connection->stream()->close();
    });
    ASSERT_TRUE(peer.waitFinished(0));
    std::string sent = peer.received(0);
    EXPECT_NE(sent.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << sent;
    // Skips the head and its blank line (4 bytes). Each of the two text writes became a chunk of
    // its own, 3 and 2 bytes long, and the zero-byte write left no trace; an early "0" chunk would
    // have cut off "lo".
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n");
}

// A request abandoned before its body is complete poisons the connection: the request queued
// behind it and every later one fail with PriorRequestFailedException.
TEST_F(ClientAgainstRawPeer, AFailedRequestFailsThePipelineBehindIt) {
    RawPeer peer(PeerScript().readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        Request post = makeRequest(POST, "/upload");
        // Ten bytes are promised and three written, so finish finds the body seven bytes short and
        // can only cancel: the server would take anything sent next for the missing bytes.
        post.entity.contentLength = 10;
        auto first = connection->request(post);
        writeText(*first->requestStream(), "abc");
        bool secondFailed = false;
        // Queued from another fiber because request parks until the first body is complete. On
        // this fiber it would never return, since the line that ends the first request comes
        // later.
        iom.schedule([&] {
            try {
                connection->request(makeRequest(GET, "/2"));
            } catch (const PriorRequestFailedException&) {
                secondFailed = true;
            }
        });
        Scheduler::yield();  // the second request now waits for the write turn
        first->finish();
        // The cancel has made the waiting fiber ready, but it has yet to run; this gives it the
        // turn to catch its exception.
        Scheduler::yield();
        EXPECT_TRUE(secondFailed);
        EXPECT_THROW(connection->request(makeRequest(GET, "/3")), PriorRequestFailedException);
        // The abandoned request reports its own abort, whereas those behind it report a prior
        // failure.
        EXPECT_THROW(first->ensureResponse(), OperationAbortedException);
    });
}

// A server that stalls trips the read time-out; the exchange pipelined behind fails with it.
TEST_F(ClientAgainstRawPeer, StalledResponseTimesOut) {
    // The status line arrives but the head never ends, so the stall falls in the middle of reading
    // a head and not before it.
    RawPeer peer(
        PeerScript().expectRequest().expectRequest().send("HTTP/1.1 200 OK\r\n").sleep(10000));
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port(), true);
        // 100 ms. Unlike the setters for the write and idle time-outs, this one just stores the
        // value and doesn't throw without a timer manager, so leaving out the `true` above would
        // show only as a long wait.
        connection->readTimeout(100'000);
        auto first = sent(connection, makeRequest(GET, "/1"));
        auto second = sent(connection, makeRequest(GET, "/2"));
        EXPECT_THROW(first->ensureResponse(), TimedOutException);
        EXPECT_THROW(second->ensureResponse(), PriorRequestFailedException);
    });
}

// The idle callback runs once, after the last response completed.
TEST_F(ClientAgainstRawPeer, IdleTimeoutRunsOnceAfterTheLastResponse) {
    RawPeer peer(PeerScript().expectRequest().send("HTTP/1.1 204 No Content\r\n\r\n").readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port(), true);
        int idle = 0;
        // 50 ms of idleness. The callback refers to a local variable, so it must not run after
        // this function has returned; the sleep below leaves it ample time.
        connection->idleTimeout(50'000, [&] { ++idle; });
        auto request = sent(connection, makeRequest(GET, "/1"));
        EXPECT_EQ(request->response().status.status, 204);
        // The 204 has no body, so reading its head completes the exchange and the idle time starts
        // to count only now.
        EXPECT_EQ(idle, 0);
        // Four times the idle time: a timer that kept repeating would have raised the count above
        // 1. Sleeping on the manager also leaves it free to run the timer.
        Veltan::sleep(iom, 200'000);
        EXPECT_EQ(idle, 1);
        connection->stream()->close();
    });
}

// Collects the lines of "veltan:http:client".
// Every credential is logged as "<hidden>" and sent as given; VERBOSE logs the start lines.
TEST_F(ClientAgainstRawPeer, RequestLoggerHidesEveryCredential) {
    testing_support::LogCapture log("veltan:http:client", Log::INFO);
    std::string second;  // the second exchange's log prefix
    RawPeer peer(
        PeerScript()
            .expectRequest()
            .send("HTTP/1.1 200 OK\r\nSet-Cookie: session=s3cr3t\r\nContent-Length: 0\r\n\r\n")
            .expectRequest()
            .send("HTTP/1.1 204 No Content\r\n\r\n")
            .readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        // DEBUG logs whole heads, the only level of the two used here at which header values could
        // appear in the log.
        log.setLevel(Log::DEBUG);
        Request r = makeRequest(GET, "/1");
        // The secrets sit in different places: a single parameter after the scheme, a named
        // parameter, and a header the client has no field for and keeps as an extension. Each
        // needs its own handling when hidden.
        r.request.authorization.scheme = "Bearer";
        r.request.authorization.param = "t0ken";
        r.request.proxyAuthorization.scheme = "Digest";
        r.request.proxyAuthorization.parameters["response"] = "d1gest";
        r.entity.extension["Cookie"] = "id=c00kie";
        auto request = sent(connection, r);
        // Reads the response head too, which brings the Set-Cookie line into the log without an
        // explicit call to response.
        request->finish();
        // Hiding works on a copy; the request itself must keep the real value.
        EXPECT_EQ(request->request().request.authorization.param, "t0ken");

        log.setLevel(Log::VERBOSE);
        auto next = sent(connection, makeRequest(GET, "/2"));
        next->finish();
        // Log lines start with the connection number and the request's number on that connection,
        // so the second exchange of connection 7 would be "7-2 ".
        second = std::to_string(connection->connectionNumber()) + "-2 ";
        connection->stream()->close();
    });
    std::string logged;
    for (const auto& line : log.lines()) {
        // The capture may hold lines of other loggers, which play no part in this check.
        if (line.logger == "veltan:http:client") {
            logged += line.text + "\n";
        }
    }
    // The scheme names are left out because they may be logged. "s3cr3t" came from the server, so
    // response heads are checked as well.
    for (const char* secret : {"t0ken", "d1gest", "c00kie", "s3cr3t"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
    }
    EXPECT_NE(logged.find("Authorization: Bearer <hidden>"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Proxy-Authorization: Digest <hidden>"), std::string::npos);
    EXPECT_NE(logged.find("Cookie: <hidden>"), std::string::npos);
    EXPECT_NE(logged.find("Set-Cookie: <hidden>"), std::string::npos);
    // The newline is the one added while collecting, so the entry must end with the start line: at
    // VERBOSE no header follows.
    EXPECT_NE(logged.find(second + "GET /2 HTTP/1.1\n"), std::string::npos);
    EXPECT_NE(logged.find(second + "HTTP/1.1 204 No Content\n"), std::string::npos);
    ASSERT_TRUE(peer.waitFinished(0));
    std::string sent = peer.received(0);
    // Guards against hiding too much: the peer must have received the real values.
    for (const char* secret : {"Bearer t0ken", "d1gest", "Cookie: id=c00kie"}) {
        EXPECT_NE(sent.find(secret), std::string::npos) << secret;
    }
}

// An installed logger sees every head; installing none restores the default.
TEST_F(ClientAgainstRawPeer, InstalledRequestLoggerIsUsed) {
    // Replaces both methods without calling the base, so while it is installed nothing is written
    // to the log by way of the default logger.
    struct Counting : ClientRequest::RequestLogger {
        int requests = 0;
        int responses = 0;
        void logRequest(std::uint32_t, std::uint64_t, const Request&, bool hide) override {
            EXPECT_TRUE(hide);
            ++requests;
        }
        void logResponse(std::uint32_t, std::uint64_t, const Request&, const Response&) override {
            ++responses;
        }
    };
    auto counting = std::make_shared<Counting>();
    // Installed before any connection exists, since the change is not synchronised with logging in
    // progress.
    ClientRequest::setRequestLogger(counting);
    RawPeer peer(PeerScript().expectRequest().send("HTTP/1.1 204 No Content\r\n\r\n").readToEnd());
    onIOManager([&](IOManager& iom) {
        auto connection = connectTo(iom, peer.port());
        auto request = sent(connection, makeRequest(GET, "/1"));
        request->finish();
        connection->stream()->close();
    });
    // The logger is shared by the whole process, so it is put back before the checks and later
    // tests log as usual. The fibers are done by now, and the local pointer keeps the counters
    // readable.
    ClientRequest::setRequestLogger(nullptr);
    EXPECT_EQ(counting->requests, 1);
    EXPECT_EQ(counting->responses, 1);
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
