#include "veltan/streams/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/support/certificates.h"
#include "testing/support/stream_testing.h"
#include "testing/support/testing.h"
#include "veltan/exception.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/handle.h"

namespace Veltan {
namespace {

using testing_support::readAll;

// Certificates made once for the suite: a test CA, leaves signed by it, and a leaf of a CA
// nobody trusts.
class Certificates : public testing_support::TestCertificates {
public:
    Certificates() {
        makeAuthority("ca", "/CN=Test\\ CA");
        makeAuthority("rogue", "/CN=Rogue\\ CA");
        makeRequest("leaf", "/CN=localhost");
        makeRequest("nocn", "/O=Nobody");
        const char* now = "-days 30";
        sign("good", "leaf", "ca", "DNS:localhost,IP:127.0.0.1", now);
        sign("expired", "leaf", "ca", "DNS:localhost",
             "-startdate 20200101000000Z -enddate 20210101000000Z");
        sign("future", "leaf", "ca", "DNS:localhost",
             "-startdate 20400101000000Z -enddate 20410101000000Z");
        sign("wildcard", "leaf", "ca", "DNS:*.test.example", now);
        sign("cnonly", "leaf", "ca", "", now);
        sign("othersan", "leaf", "ca", "DNS:other.example", now);
        sign("barestar", "leaf", "ca", "DNS:*", now);
        sign("nocn", "nocn", "ca", "", now);
        sign("untrusted", "leaf", "rogue", "DNS:localhost", now);
    }
};

using testing_support::TlsServer;

// A blocking TCP connection to the port as a handle stream.
Stream::ptr connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return std::make_shared<HandleStream>(platform::adoptFileDescriptor(fd, 0));
}

// Handle streams report a socket's end as a broken pipe; socket streams return 0. This gives
// the TLS stream the socket form, so that it must tell a cut connection by itself.
class EndAsZero : public FilterStream {
public:
    using FilterStream::FilterStream;
    using Stream::read;
    std::size_t read(void* buffer, std::size_t length) override {
        try {
            return parent()->read(buffer, length);
        } catch (const UnexpectedEofException&) {
            return 0;
        }
    }
    using Stream::write;
    std::size_t write(const void* buffer, std::size_t length) override {
        return parent()->write(buffer, length);
    }
};

// A client context that trusts the test CA.
std::shared_ptr<SSL_CTX> trustingContext(const Certificates& certs, bool verify = true) {
    return testing_support::trustingContext(certs.path("ca.pem"), verify);
}

class SSLStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_certs = new Certificates(); }
    static void TearDownTestSuite() {
        delete s_certs;
        s_certs = nullptr;
    }

    static Certificates* s_certs;
};

Certificates* SSLStreamTest::s_certs = nullptr;

// Bytes go both ways through a verified connection; a write is held until flushed.
TEST_F(SSLStreamTest, DataCrossesAVerifiedConnection) {
    TlsServer server(*s_certs, "good", {"-rev"});
    auto ctx = trustingContext(*s_certs);
    SSLStream stream(connectTo(server.port()), true, true, ctx.get());
    stream.serverNameIndication("localhost");
    stream.connect();
    stream.verifyPeerCertificate();
    stream.verifyPeerCertificate("localhost");
    EXPECT_FALSE(stream.supportsSeek());
    EXPECT_TRUE(stream.supportsRead());

    // The server answers each line reversed; 20 lines make several records each way.
    std::string lines;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        std::string line = std::to_string(i) + std::string(3000, 'a' + i % 26) + "!";
        lines += line + "\n";
        expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    // The first half from plain memory, the rest from a buffer of small pieces, which the
    // stream gathers into whole records.
    const std::size_t half = lines.size() / 2;
    std::size_t written = 0;
    while (written < half) {
        written += stream.write(lines.data() + written, half - written);
    }
    Buffer pieces;
    for (std::size_t at = half; at < lines.size(); at += 100) {
        Buffer piece;
        piece.copyIn(lines.data() + at, std::min<std::size_t>(100, lines.size() - at));
        pieces.copyIn(piece);
    }
    while (pieces.readAvailable() != 0) {
        pieces.consume(stream.write(pieces, pieces.readAvailable()));
    }
    stream.flush();
    std::string answer;
    while (answer.size() < expected.size()) {
        char buffer[4096];
        std::size_t n = stream.read(buffer, sizeof buffer);
        ASSERT_GT(n, 0u);
        answer.append(buffer, n);
    }
    EXPECT_TRUE(answer == expected) << answer.size();
}

// The records of one write go into space the stream keeps from one flush to the next, while
// a parent that holds what it is given (as the connection's inner buffer does) still shares the
// earlier ones: none may be overwritten before it is sent. Reads into a Buffer take at most
// one record each.
TEST_F(SSLStreamTest, RecordsAParentStillHoldsStayIntactAndBufferReadsTakeARecordAtATime) {
    TlsServer server(*s_certs, "good", {"-rev"});
    auto ctx = trustingContext(*s_certs);
    auto holding = std::make_shared<BufferedStream>(connectTo(server.port()));
    holding->setBufferSize(1 << 20);
    holding->setReturnShortReads(true);
    SSLStream stream(holding, true, true, ctx.get());
    stream.serverNameIndication("localhost");
    stream.connect();

    std::string lines;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        std::string line = std::to_string(i);
        for (int j = 0; j < 3000; ++j) {
            line += static_cast<char>('a' + (i * 7 + j) % 26);
        }
        lines += line + "\n";
        expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    // Writes of several sizes: whole records, a record and a bit, small ones.
    const std::size_t sizes[] = {16384, 20000, 700, 5000, 40000};
    std::size_t written = 0;
    for (std::size_t i = 0; written < lines.size(); ++i) {
        const std::size_t want = std::min(sizes[i % std::size(sizes)], lines.size() - written);
        written += stream.write(lines.data() + written, want);
    }
    stream.flush();

    Buffer answer;
    while (answer.readAvailable() < expected.size()) {
        const std::size_t n = stream.read(answer, 1 << 20);
        ASSERT_GT(n, 0u);
        EXPECT_LE(n, 16384u);
    }
    std::string text(answer.readAvailable(), '\0');
    answer.copyOut(text.data(), text.size());
    EXPECT_TRUE(text == expected) << text.size();
}

// Chain problems fail the handshake with OpenSSL's verification code. A stream that makes its
// own context trusts the system's store only, so the test CA's leaf fails there too.
TEST_F(SSLStreamTest, BadChainsFailTheHandshake) {
    struct Case {
        const char* cert;
        bool ownContext;
        long code;
    } cases[] = {
        {"expired", false, X509_V_ERR_CERT_HAS_EXPIRED},
        {"future", false, X509_V_ERR_CERT_NOT_YET_VALID},
        {"untrusted", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"good", true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        TlsServer server(*s_certs, c.cert, {"-rev"});
        auto ctx = trustingContext(*s_certs);
        SSLStream stream(connectTo(server.port()), true, true, c.ownContext ? nullptr : ctx.get());
        stream.serverNameIndication("localhost");
        try {
            stream.connect();
            ADD_FAILURE() << "connected";
        } catch (const CertificateVerificationException& e) {
            EXPECT_EQ(e.verifyResult(), c.code) << e.what();
            EXPECT_EQ(*boost::get_error_info<boost::errinfo_api_function>(e),
                      std::string("SSL_connect"));
        }
    }
}

// The name given for the server-name extension is the one the handshake checks.
TEST_F(SSLStreamTest, AWrongHostFailsTheHandshake) {
    TlsServer server(*s_certs, "good", {"-rev"});
    auto ctx = trustingContext(*s_certs);
    SSLStream stream(connectTo(server.port()), true, true, ctx.get());
    stream.serverNameIndication("elsewhere.example");
    try {
        stream.connect();
        ADD_FAILURE() << "connected";
    } catch (const CertificateVerificationException& e) {
        EXPECT_EQ(e.verifyResult(), X509_V_ERR_HOSTNAME_MISMATCH);
    }
}

// Host checks after a handshake that did not verify: the verification result is kept, and the
// host check matches as RFC 6125 says.
TEST_F(SSLStreamTest, HostCheckMatchesNamesAddressesAndWildcards) {
    struct Case {
        const char* cert;
        std::vector<std::pair<std::string, const char*>> hosts;  // host, failure or null
    } cases[] = {
        {"good",
         {{"localhost", nullptr},
          {"LocalHost", nullptr},
          {"127.0.0.1", nullptr},
          {"", nullptr},
          {"127.0.0.2", "No Matching Common Name"},
          {"other", "No Matching Common Name"},
          {std::string("localhost\0.evil", 15), "No Matching Common Name"},
          {"*", "No Matching Common Name"}}},
        {"wildcard",
         {{"a.test.example", nullptr},
          {"A.Test.Example", nullptr},
          {"test.example", "No Matching Common Name"},
          {"b.a.test.example", "No Matching Common Name"}}},
        {"cnonly", {{"localhost", nullptr}, {"127.0.0.1", "No Matching Common Name"}}},
        {"othersan", {{"other.example", nullptr}, {"localhost", "No Matching Common Name"}}},
        {"barestar", {{"localhost", "No Matching Common Name"}, {"*", "No Matching Common Name"}}},
        {"nocn", {{"localhost", "No Common Name"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        TlsServer server(*s_certs, c.cert, {"-rev"});
        auto ctx = trustingContext(*s_certs, false);
        SSLStream stream(connectTo(server.port()), true, true, ctx.get());
        stream.connect();
        EXPECT_NO_THROW(stream.verifyPeerCertificate());
        for (const auto& [host, failure] : c.hosts) {
            SCOPED_TRACE(host);
            if (failure == nullptr) {
                EXPECT_NO_THROW(stream.verifyPeerCertificate(host));
                continue;
            }
            try {
                stream.verifyPeerCertificate(host);
                ADD_FAILURE() << "matched";
            } catch (const CertificateVerificationException& e) {
                EXPECT_STREQ(e.what(), failure);
                EXPECT_EQ(e.verifyResult(), X509_V_ERR_APPLICATION_VERIFICATION);
            }
        }
    }
}

// Without verification in the handshake the chain's result still reaches verifyPeerCertificate.
TEST_F(SSLStreamTest, AnUnverifiedHandshakeKeepsTheChainResult) {
    TlsServer server(*s_certs, "expired", {"-rev"});
    auto ctx = trustingContext(*s_certs, false);
    SSLStream stream(connectTo(server.port()), true, true, ctx.get());
    stream.connect();
    try {
        stream.verifyPeerCertificate();
        ADD_FAILURE() << "verified";
    } catch (const CertificateVerificationException& e) {
        EXPECT_EQ(e.verifyResult(), X509_V_ERR_CERT_HAS_EXPIRED);
        EXPECT_STREQ(e.what(), "certificate has expired");
    }
}

// A peer's close_notify ends the data cleanly; a connection cut without one is an error, also
// when the transport reports its end as an ordinary end of stream. Once a read met that cut, a
// write on the session is a lost connection too (as the reader heard), not an error without a
// code: also on another thread than the reader's, whose last error tells nothing of the cut.
TEST_F(SSLStreamTest, CloseNotifyEndsCleanlyAndACutConnectionThrows) {
    auto ctx = trustingContext(*s_certs);
    {
        SCOPED_TRACE("close_notify");
        TlsServer server(*s_certs, "good", {"-www"});
        SSLStream stream(connectTo(server.port()), true, true, ctx.get());
        stream.connect();
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        stream.write(request.data(), request.size());
        stream.flush();
        std::string page = readAll(stream);
        EXPECT_NE(page.find("HTTP/1.0 200"), std::string::npos) << page;
        EXPECT_EQ(stream.read(nullptr, 0), 0u);
        stream.close();
    }
    for (bool endAsZero : {false, true}) {
        SCOPED_TRACE(endAsZero ? "transport ends with 0" : "transport ends with broken pipe");
        TlsServer server(*s_certs, "good", {});
        Stream::ptr transport = connectTo(server.port());
        if (endAsZero) {
            transport = std::make_shared<EndAsZero>(transport);
        }
        SSLStream stream(transport, true, true, ctx.get());
        stream.connect();
        server.send("part of a body\n");
        char buffer[100];
        std::size_t n = stream.read(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n), "part of a body\n");
        server.kill();
        EXPECT_THROW(readAll(stream), UnexpectedEofException);
        if (!endAsZero) {
            continue;  // the session never saw the end: a write only makes records
        }
        std::string failure = "none";
        std::thread writer([&] {
            const std::string data = "more of the body";
            try {
                stream.write(data.data(), data.size());
            } catch (const UnexpectedEofException&) {
                failure = "lost";
            } catch (const std::exception& e) {
                failure = boost::diagnostic_information(e);
            }
        });
        writer.join();
        EXPECT_EQ(failure, "lost");
    }
}

// A transport that ends in the middle of the handshake fails connect.
TEST_F(SSLStreamTest, AnEndDuringTheHandshakeThrowsUnexpectedEof) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        char hello[16384];
        (void)::read(fd, hello, sizeof hello);  // the client hello, then hang up
        ::close(fd);
    });
    auto transport = std::make_shared<EndAsZero>(connectTo(ntohs(address.sin_port)));
    SSLStream stream(transport, true, true);
    EXPECT_THROW(stream.connect(), UnexpectedEofException);
    peer.join();
    ::close(listener);
}

// close sends close_notify, takes the peer's, and closes the parent even when not owned.
TEST_F(SSLStreamTest, CloseShutsDownAndClosesTheParent) {
    TlsServer server(*s_certs, "good", {"-www"});
    auto ctx = trustingContext(*s_certs);
    Stream::ptr transport = connectTo(server.port());
    SSLStream stream(transport, true, false, ctx.get());
    stream.connect();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    stream.write(request.data(), request.size());
    stream.flush();
    readAll(stream);
    stream.close();
    char byte;
    EXPECT_THROW(transport->read(&byte, 1), BadHandleException);
    EXPECT_NO_THROW(stream.close());
}

// A half close touches only its own direction: after close(READ) the session still writes
// (no close_notify went out); close(WRITE) sends the notice, which the peer answers with its
// own, and what the peer sent before it is still read.
TEST_F(SSLStreamTest, HalfClosesKeepTheOtherDirection) {
    auto ctx = trustingContext(*s_certs);
    auto writeLine = [](SSLStream& stream, const std::string& line) {
        for (std::size_t done = 0; done < line.size();) {
            done += stream.write(line.data() + done, line.size() - done);
        }
        stream.flush();
    };
    {
        SCOPED_TRACE("READ");
        TlsServer server(*s_certs, "good", {"-rev"});
        SSLStream stream(connectTo(server.port()), true, true, ctx.get());
        stream.connect();
        stream.close(Stream::READ);
        EXPECT_NO_THROW(writeLine(stream, "written after the read side closed\n"));
        std::string answer;
        char buffer[256];
        while (answer.find('\n') == std::string::npos) {
            std::size_t n = stream.read(buffer, sizeof buffer);
            ASSERT_GT(n, 0u) << answer;
            answer.append(buffer, n);
        }
        EXPECT_NE(answer.find("desolc edis daer eht retfa nettirw"), std::string::npos) << answer;
        EXPECT_NO_THROW(stream.close());
    }
    {
        SCOPED_TRACE("WRITE");
        TlsServer server(*s_certs, "good", {});
        SSLStream stream(connectTo(server.port()), true, true, ctx.get());
        stream.connect();
        writeLine(stream, "hello\n");
        server.send("sent before the notice\n");
        char buffer[256];
        std::size_t n = stream.read(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n), "sent before the notice\n");
        stream.close(Stream::WRITE);
        // The peer's close_notify, sent in answer to ours: a clean end, not a cut.
        EXPECT_EQ(readAll(stream), "");
        EXPECT_THROW(writeLine(stream, "too late\n"), OpenSSLException);
        EXPECT_NO_THROW(stream.close());
    }
}

// The server-mode context gets a usable self-signed certificate.
TEST(SSLStream, SelfSignedCertificateIsSoundAndServerModeTakesIt) {
    SelfSignedCertificate made = createSelfSignedCertificate(42);
    X509* cert = made.certificate.get();
    EXPECT_EQ(EVP_PKEY_get_bits(made.key.get()), 2048);
    EXPECT_EQ(EVP_PKEY_get_base_id(made.key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 42);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
              1);
    EXPECT_EQ(days, 365);
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    EXPECT_STREQ(text, "/C=United States/CN=Veltan Default Self-signed Certificate");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_check_ca(cert), 1);
    EXPECT_EQ(X509_verify(cert, made.key.get()), 1);

    // A server-mode stream's context accepts it at the default security level.
    ERR_clear_error();
    SSLStream server(std::make_shared<EndAsZero>(nullptr), false);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SSLStream, ExceptionsCarryTheirTexts) {
    CertificateVerificationException byCode(X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_STREQ(byCode.what(), "certificate has expired");
    CertificateVerificationException byText("No Subject Name");
    EXPECT_EQ(byText.verifyResult(), X509_V_ERR_APPLICATION_VERIFICATION);

    ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
    EXPECT_THROW(hasOpenSSLError(), std::bad_alloc);
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
    EXPECT_TRUE(hasOpenSSLError());
    EXPECT_NE(OpenSSLException().what(), std::string());
    EXPECT_FALSE(hasOpenSSLError());
}

}  // namespace
}  // namespace Veltan
