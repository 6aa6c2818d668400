/*
 * Exercises the HTTP client's layers from the bottom up: completion signals, socket streams, the
 * TLS stack built over them, then the request brokers that add redirects and retries. The client
 * side of a network test runs as work scheduled on an IOManager, so that blocking calls there wait
 * without stopping other scheduled work. Results go into locals captured by reference, and
 * `stop()` must return before they are checked. The lower layers talk to a bare loopback listener
 * or a TLS server, the request brokers to nginx or to a peer that follows a script. Request tests
 * compare what the server saw with what is left in the caller's record.
 */
#include "veltan/http/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/certificates.h"
#include "testing/support/http_peers.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/sleep.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/ssl.h"
#include "veltan/streams/timeout.h"

namespace Veltan {
namespace HTTP {
namespace {

// A plain loopback listener; the peer side of the socket tests.
struct Listener {
    // `port` has no value before this call; the helper sets it while returning the listening
    // descriptor.
    explicit Listener(int backlog = 16) { fd = testing_support::listenOnLoopback(backlog, port); }
    // The fillers stay open until here, because closing them earlier could free places in the
    // accept queue while a test still counts on its being full.
    ~Listener() {
        ::close(fd);
        for (int f : fillers) {
            ::close(f);
        }
    }
    // Fills the accept queue of a listener made with backlog 0, so that later connects wait.
    void fill() {
        // The sockets are non-blocking, so the loop goes on when a connect cannot complete at
        // once. The result of connect is not looked at, since "in progress" is an expected outcome
        // here.
        for (int i = 0; i < 4; ++i) {
            int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(f);
        }
    }
    URI uri(const std::string& rest = "") const {
        return URI("http://127.0.0.1:" + std::to_string(port) + rest);
    }
    int fd;
    unsigned short port;
    std::vector<int> fillers;
};

// True when `f` throws E or a type derived from it, false when it returns normally. Another
// exception is swallowed, reported as a test failure with its diagnostics, and gives false, so it
// does not escape into the scheduler.
template <class E>
bool throws(const std::function<void()>& f) {
    try {
        f();
    } catch (const E&) {
        return true;
    } catch (...) {
        ADD_FAILURE() << boost::current_exception_diagnostic_information();
    }
    return false;
}

TEST(CompletionSignal, WakesTheWaiterWhicheverComesFirst) {
    // Both orders must work: a signal that comes before the wait has to be remembered, and one
    // that comes after has to wake the waiter.
    for (bool signalFirst : {false, true}) {
        IOManager iom;
        CompletionSignal signal;
        std::vector<std::string> order;
        iom.schedule([&] {
            // In this round the waiter is not even scheduled until the signal is set, so its wait
            // has to return on the remembered signal.
            if (signalFirst) {
                signal.signal();
                order.push_back("signalled");
            }
            iom.schedule([&] {
                order.push_back("waiting");
                signal.wait();
                order.push_back("woken");
            });
            if (!signalFirst) {
                // Sleeping lets the scheduler run the waiter queued above, which records "waiting"
                // and blocks before the signal is given.
                Veltan::sleep(iom, 10'000);
                order.push_back("signalling");
                signal.signal();
            }
        });
        iom.stop();
        if (signalFirst) {
            EXPECT_EQ(order, (std::vector<std::string>{"signalled", "waiting", "woken"}));
        } else {
            EXPECT_EQ(order, (std::vector<std::string>{"waiting", "signalling", "woken"}));
        }
    }
}

TEST(CompletionSignal, ResetMakesItUsableAgain) {
    IOManager iom;
    CompletionSignal signal;
    int woken = 0;
    iom.schedule([&] {
        // In each round the wait blocks until the signaller scheduled just before it has run. The
        // reset comes after the wait and before the next signaller is scheduled, so that the
        // second round starts unsignalled and no signal is lost.
        for (int round = 0; round < 2; ++round) {
            iom.schedule([&] { signal.signal(); });
            signal.wait();
            ++woken;
            signal.reset();
        }
    });
    iom.stop();
    EXPECT_EQ(woken, 2);
}

TEST(CompletionSignal, CallbackModeRunsTheCallbackDirectlyOrOnTheScheduler) {
    int direct = 0;
    // Without a scheduler argument the callback runs inside `signal()`, so the count is already 1
    // on the next line and no IOManager is needed.
    CompletionSignal plain([&] { ++direct; });
    plain.signal();
    EXPECT_EQ(direct, 1);

    IOManager iom;
    bool onScheduler = false;
    bool ranInline = false;
    iom.schedule([&] {
        // `queued` is local to this work item, so the sleep below does two things: it lets the
        // scheduler run the callback, and it keeps the signal alive until that has happened.
        CompletionSignal queued([&] { onScheduler = Scheduler::currentScheduler() == &iom; }, &iom);
        queued.signal();
        ranInline = onScheduler;  // queued: not run yet
        Veltan::sleep(iom, 5'000);
    });
    iom.stop();
    EXPECT_FALSE(ranInline);
    EXPECT_TRUE(onScheduler);
}

TEST(SchemeAndAuthority, KeepsSchemeAndAuthorityOnly) {
    // The userinfo, the capital E of the host and the port are kept as written; path, query and
    // fragment are dropped. StackBuilder::connect uses the same function to get the key that it
    // connects to.
    URI key = schemeAndAuthority(URI("https://u:p@Example.org:8443/a/b?q=1#frag"));
    EXPECT_EQ(key.toString(), "https://u:p@Example.org:8443");
    EXPECT_FALSE(key.queryDefined());
    EXPECT_FALSE(key.fragmentDefined());
    // The counterpart strips just the userinfo and leaves the path in place.
    EXPECT_EQ(withoutUserinfo(URI("http://u:p@h/x")).toString(), "http://h/x");
}

TEST(SocketStreamBroker, ConnectsToHostAndPortAndCarriesBytes) {
    Listener listener;
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
        IOManager iom;
        std::string got;
        iom.schedule([&] {
            // A null first argument selects the blocking variant; the scheduler is the same in
            // both rounds.
            SocketStreamBroker broker(overlapped ? &iom : nullptr, &iom);
            // Path, query and fragment are given on purpose: they must not disturb the connect.
            Stream::ptr stream = broker.getStream(listener.uri("/path?q#f"));
            // A failed ASSERT leaves just this lambda, not the test. `stop()` still runs, and the
            // comparison of `got` after it fails as well.
            ASSERT_TRUE(std::dynamic_pointer_cast<SocketStream>(stream));
            // The connection is already in the listener's queue once getStream has returned, so
            // this blocking accept does not hold up the thread.
            int peer = ::accept(listener.fd, nullptr, nullptr);
            stream->write("ping", 4);
            char buffer[4];
            // MSG_WAITALL waits for the four bytes even if they arrive in pieces; a plain recv
            // could return fewer.
            ASSERT_EQ(::recv(peer, buffer, 4, MSG_WAITALL), 4);
            got.assign(buffer, 4);
            ::close(peer);
        });
        iom.stop();
        EXPECT_EQ(got, "ping");
    }
}

TEST(SocketStreamBroker, FailuresOfLookupConnectAndFilterPassUnchanged) {
    IOManager iom;
    iom.schedule([&] {
        SocketStreamBroker broker(&iom);
        testing_support::ClosedLoopbackPort closed;
        URI refused("http://127.0.0.1:" + std::to_string(closed.port()));
        EXPECT_TRUE(throws<ConnectionRefusedException>([&] { broker.getStream(refused); }));
        // The top-level name "invalid" is reserved and does not resolve, so the lookup fails
        // without depending on a real host.
        EXPECT_TRUE(throws<NameLookupException>(
            [&] { broker.getStream(URI("http://no-such-host.invalid")); }));

        Listener listener;
        int filtered = 0;
        // The filter's exception must leave getStream with its own type. The count of 1 shows that
        // the filter is reached, and that its refusal does not lead to another try.
        broker.socketFilterCallback = [&](const Socket::ptr&) {
            ++filtered;
            throw std::runtime_error("refused by filter");
        };
        EXPECT_TRUE(throws<std::runtime_error>([&] { broker.getStream(listener.uri()); }));
        EXPECT_EQ(filtered, 1);
    });
    iom.stop();
}

// A listener whose queue is full drops connection requests, so that a connect waits.
TEST(SocketStreamBroker, ConnectTimesOut) {
    Listener full(0);
    full.fill();
    IOManager iom;
    bool timedOut = false;
    iom.schedule([&] {
        SocketStreamBroker broker(&iom);
        // Without this limit the connect would go on until the kernel gave up its own retries, far
        // longer than a test can wait.
        broker.connectTimeout = 50'000;
        timedOut = throws<TimedOutException>([&] { broker.getStream(full.uri()); });
    });
    iom.stop();
    EXPECT_TRUE(timedOut);
}

TEST(SocketStreamBroker, CancelPendingAbortsTheConnectAndEveryLaterOne) {
    Listener full(0);
    full.fill();
    // This listener has room in its queue, so a failure to connect to it can come from the earlier
    // cancel alone.
    Listener open;
    IOManager iom;
    bool aborted = false;
    bool laterAborted = false;
    iom.schedule([&] {
        // Shared ownership lets the cancelling work item hold its own reference, so that the
        // broker is still there whichever of the two items ends first.
        auto broker = std::make_shared<SocketStreamBroker>(&iom);
        // The canceller has to be queued before getStream is called, because that call does not
        // return until the connect ends.
        iom.schedule([&iom, broker] {
            Veltan::sleep(iom, 30'000);
            broker->cancelPending();
        });
        aborted = throws<OperationAbortedException>([&] { broker->getStream(full.uri()); });
        // No new cancel is issued here: the first one stays in force for the broker's later
        // connects.
        laterAborted = throws<OperationAbortedException>([&] { broker->getStream(open.uri()); });
    });
    iom.stop();
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(laterAborted);
}

// The filter reaches the network through its parent; cancelling goes down too.
TEST(StreamBrokerFilter, ForwardsToItsParent) {
    // Notes each URI, then passes the call on. It leaves cancelPending alone, so the cancel test
    // below goes through the inherited forwarding.
    struct Recording : StreamBrokerFilter {
        using StreamBrokerFilter::StreamBrokerFilter;
        Stream::ptr getStream(const URI& uri) override {
            seen.push_back(uri.toString());
            return parent()->getStream(uri);
        }
        std::vector<std::string> seen;
    };
    // The bottom of the chain: it opens no connection and counts the cancels that reach it. Its
    // null stream shows that the filter hands back what the parent returned.
    struct Cancelling : StreamBroker {
        Stream::ptr getStream(const URI&) override { return nullptr; }
        void cancelPending() override { ++cancels; }
        int cancels = 0;
    };
    auto bottom = std::make_shared<Cancelling>();
    // With no strong parent given, the filter holds `bottom` weakly; the local variable is what
    // keeps it alive.
    Recording weak(nullptr, bottom);
    EXPECT_EQ(weak.parent(), bottom);
    weak.cancelPending();
    EXPECT_EQ(bottom->cancels, 1);
    EXPECT_EQ(weak.getStream(URI("http://h")), nullptr);
    EXPECT_EQ(weak.seen, std::vector<std::string>{"http://h"});

    StreamBroker::weak_ptr gone;
    {
        // The last strong reference ends with this block, so `gone` has expired by the time the
        // filter below receives it.
        auto temporary = std::make_shared<Cancelling>();
        gone = temporary;
    }
    Recording expired(nullptr, gone);
    EXPECT_EQ(expired.parent(), nullptr);
    expired.cancelPending();  // no parent: nothing to do
    // A parent can be set later too, and replaces the expired one.
    expired.parent(bottom);
    EXPECT_EQ(expired.parent(), bottom);
}

// Two leaves, each signed by an authority of its own: "good" for localhost and 127.0.0.1,
// "other" for other.example.
class Certificates : public testing_support::TestCertificates {
public:
    // Both certificates come from one request and so share its key; they differ in the signing
    // authority and in the names they carry. The request and the authorities must exist before the
    // signing calls that use them.
    Certificates() {
        makeRequest("leaf", "/CN=leaf");
        for (const std::string name : {"good", "other"}) {
            makeAuthority(name + "-ca", "/CN=" + name + "\\ CA");
        }
        sign("good", "leaf", "good-ca", "DNS:localhost,IP:127.0.0.1");
        sign("other", "leaf", "other-ca", "DNS:other.example");
    }

    // A client context that trusts the authority of `name`, verifying during the handshake or
    // not.
    std::shared_ptr<SSL_CTX> trusting(const std::string& name, bool verify) const {
        // The name has to be "good" or "other", since the constructor makes authorities for these
        // two.
        return testing_support::trustingContext(path(name + "-ca.pem"), verify);
    }
};

using testing_support::TlsServer;

// Exposes the stream set-up that every connection broker applies.
struct StackBuilder : ConnectionBroker {
    using ConnectionBroker::ConnectionBroker;
    // Fulfils the base class's interface with an empty result; the tests call connect instead.
    std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(const URI&, bool) override {
        return {};
    }
    // Opens a socket stream to the scheme and authority of `uri`, then lets setupConnectionStream
    // replace `stream` in place. For https the caller gets the outermost layer of the TLS stack,
    // for http the socket stream itself.
    Stream::ptr connect(IOManager& iom, const URI& uri) {
        URI key = schemeAndAuthority(uri);
        // The socket broker is a temporary and is gone after this statement; the stream it made
        // lives on.
        Stream::ptr stream = SocketStreamBroker(&iom).getStream(key);
        setupConnectionStream(key, stream);
        return stream;
    }
};

// Certificates are made once for the suite and shared by its tests, which read them without
// changing them.
class ConnectionStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_certs = new Certificates(); }
    static void TearDownTestSuite() {
        delete s_certs;
        s_certs = nullptr;
    }
    static Certificates* s_certs;
};
Certificates* ConnectionStreamTest::s_certs = nullptr;

TEST_F(ConnectionStreamTest, HttpsGetsBufferedTlsWithoutTheHandshakeTimeouts) {
    TlsServer server(*s_certs, "good", {"-www"});
    auto ctx = s_certs->trusting("good", true);
    IOManager iom;
    std::string answer;
    iom.schedule([&] {
        StackBuilder broker(&iom);
        // The broker gets a plain pointer, so `ctx` is kept outside the lambda, where it outlives
        // the broker and the stream.
        broker.tlsContext = ctx.get();
        // Setting a limit for the handshake is what makes the check further down meaningful: a
        // time-out layer is wanted while shaking hands and must be gone afterwards.
        broker.tlsHandshakeReadTimeout = 5'000'000;
        Stream::ptr stream =
            broker.connect(iom, URI("https://127.0.0.1:" + std::to_string(server.port()) + "/x"));
        // The stack is taken apart from the outside in: buffer, TLS, buffer, socket.
        auto outer = std::dynamic_pointer_cast<BufferedStream>(stream);
        ASSERT_TRUE(outer);
        EXPECT_EQ(outer->bufferSize(), 16384u);
        EXPECT_TRUE(outer->writeWholeBlocks());
        auto tls = std::dynamic_pointer_cast<SSLStream>(outer->parent());
        ASSERT_TRUE(tls);
        auto inner = std::dynamic_pointer_cast<BufferedStream>(tls->parent());
        ASSERT_TRUE(inner);
        // The TLS layer must get whatever has arrived. Waiting for a full buffer could stall when
        // the peer has sent a short record and is itself waiting for a reply.
        EXPECT_TRUE(inner->returnShortReads());
        // The handshake's time-out stream is gone from the stack.
        EXPECT_TRUE(std::dynamic_pointer_cast<SocketStream>(inner->parent()));

        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        stream->write(get.data(), get.size());
        // The request is 18 bytes, far below the 16384 of the outer buffer, which writes whole
        // blocks. Without the flush it would stay there and the read would wait for an answer to a
        // request that was not sent.
        stream->flush();
        char buffer[64];
        std::size_t n = 0;
        // A read may return less than the status line, so the loop collects until it has the 12
        // characters of "HTTP/1.0 200" or the stream ends with a read of 0.
        while (answer.size() < 12 && (n = stream->read(buffer, sizeof buffer)) > 0) {
            answer.append(buffer, n);
        }
    });
    iom.stop();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 200");
}

TEST_F(ConnectionStreamTest, ChecksTheChainAndTheHostAsConfigured) {
    // `served` and `trusted` name entries of Certificates. The host asked for is localhost in each
    // case, which "good" names and "other" does not. In the third row the chain is untrusted but
    // unchecked and the host matches, so it passes; in the last row neither check is on.
    struct Case {
        const char* served;
        const char* trusted;
        bool verifyCertificate;
        bool verifyHostName;
        bool fails;
    } cases[] = {
        // The host check alone still refuses a certificate for another host.
        {"other", "other", false, true, true},
        // The chain check refuses what the context does not trust, even when the handshake
        // itself does not verify.
        {"good", "other", true, false, true},
        {"good", "other", false, true, false},
        {"other", "other", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.served) + " trusted " + c.trusted);
        TlsServer server(*s_certs, c.served, {"-www"});
        // The handshake itself does not verify, so a failure has to come from the broker's own
        // checks once the handshake is done.
        auto ctx = s_certs->trusting(c.trusted, false);
        IOManager iom;
        bool failed = false;
        iom.schedule([&] {
            StackBuilder broker(&iom);
            broker.tlsContext = ctx.get();
            broker.verifyCertificate = c.verifyCertificate;
            broker.verifyHostName = c.verifyHostName;
            try {
                broker.connect(iom, URI("https://localhost:" + std::to_string(server.port())));
            } catch (const CertificateVerificationException&) {
                failed = true;
            }
        });
        iom.stop();
        EXPECT_EQ(failed, c.fails);
    }
}

// With the broker's default options, a trusted chain passes only for the host it names.
TEST_F(ConnectionStreamTest, DefaultsCheckTheHostName) {
    // Each certificate is trusted through its own authority, so the chain is good both times and
    // the host name alone decides.
    for (const char* served : {"good", "other"}) {
        SCOPED_TRACE(served);
        TlsServer server(*s_certs, served, {"-www"});
        auto ctx = s_certs->trusting(served, false);
        IOManager iom;
        bool failed = false;
        iom.schedule([&] {
            StackBuilder broker(&iom);
            broker.tlsContext = ctx.get();
            try {
                broker.connect(iom, URI("https://localhost:" + std::to_string(server.port())));
            } catch (const CertificateVerificationException&) {
                failed = true;
            }
        });
        iom.stop();
        EXPECT_EQ(failed, std::string(served) == "other");
    }
}

// Without a context of the caller's, the system's trust store decides: a private CA fails.
TEST_F(ConnectionStreamTest, DefaultsVerifyAgainstTheSystemTrustStore) {
    // The "good" certificate does name localhost, so the host check cannot be the cause of the
    // failure.
    TlsServer server(*s_certs, "good", {"-www"});
    IOManager iom;
    bool failed = false;
    iom.schedule([&] {
        StackBuilder broker(&iom);
        try {
            broker.connect(iom, URI("https://localhost:" + std::to_string(server.port())));
        } catch (const CertificateVerificationException&) {
            failed = true;
        }
    });
    iom.stop();
    EXPECT_TRUE(failed);
}

TEST(ConnectionStream, HandshakeTimesOut) {
    Listener silent;  // takes connections into its queue and never answers
    IOManager iom;
    bool timedOut = false;
    iom.schedule([&] {
        StackBuilder broker(&iom);
        // The kernel completes the TCP connect from the listener's queue without an accept.
        // Connecting therefore succeeds, and what runs into this limit is the wait for the
        // server's first handshake bytes.
        broker.tlsHandshakeReadTimeout = 50'000;
        URI uri("https://127.0.0.1:" + std::to_string(silent.port));
        timedOut = throws<TimedOutException>([&] { broker.connect(iom, uri); });
    });
    iom.stop();
    EXPECT_TRUE(timedOut);
}

TEST(ConnectionStream, PlainHttpIsLeftAlone) {
    Listener listener;
    IOManager iom;
    iom.schedule([&] {
        StackBuilder broker(&iom);
        Stream::ptr stream = broker.connect(iom, listener.uri("/a"));
        // No buffer or TLS layer is put around the socket for the http scheme.
        EXPECT_TRUE(std::dynamic_pointer_cast<SocketStream>(stream));
    });
    iom.stop();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request brokers against real peers

namespace {

using testing_support::baseChain;
using testing_support::NginxServer;
using testing_support::onIOManager;
using testing_support::PeerScript;
using testing_support::RawPeer;
using testing_support::readAll;

// Sets just the method and the URI. The Host field is left empty, and the broker chain fills it
// in.
Request makeRequest(const std::string& uri, const std::string& method = GET) {
    Request r;
    r.requestLine.method = method;
    r.requestLine.uri = URI(uri);
    return r;
}

std::string bodyOf(const std::shared_ptr<ClientRequest>& request) {
    return readAll(*request->responseStream());
}

// A write may take fewer bytes than offered, so the loop resumes at `done`: if 3 of 10 bytes were
// taken, the next call offers the 7 from offset 3.
void writeText(Stream& stream, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        done += stream.write(text.data() + done, text.size() - done);
    }
}

// A body callback that writes `text` (the record must announce its length) and counts its runs.
BodyCallback writing(const std::string& text, int* runs = nullptr) {
    // The text is captured by value because a redirect or a retry may run the callback again
    // later. `runs` is a plain pointer and must outlive the request.
    return [text, runs](const std::shared_ptr<ClientRequest>& request) {
        // Counted before the stream is opened, so an attempt that fails while writing is included.
        if (runs) {
            ++*runs;
        }
        Stream::ptr body = request->requestStream();
        writeText(*body, text);
        body->close();
    };
}

// A fresh OpenSSL context does not verify during the handshake and loads no system authorities.
// The given file is thus the sole source of trust, and the verdict is left to the broker's checks.
std::shared_ptr<SSL_CTX> trustingFile(const std::filesystem::path& authority) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), authority.c_str(), nullptr);
    return ctx;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// One nginx, plain and TLS, for every test of the suite. /echo answers with what it was asked
// ("method host target"), /creds with the credentials it received.
class BrokersAgainstNginx : public testing_support::NginxSuite<BrokersAgainstNginx> {
public:
    static std::string serverBlock() {
        // "/hop/" adds one x per step (a, ax, axx), so its locations do not repeat, while "/loop"
        // points at itself. "/cross" leads to the same server under the name localhost, which
        // makes it another origin than 127.0.0.1.
        return "location = /echo { return 200 \"$request_method $http_host $request_uri\"; }\n"
               "location = /creds { return 200 "
               "\"$http_authorization|$http_proxy_authorization|$http_cookie\"; }\n"
               "location = /r301 { return 301 /echo; }\n"
               "location = /r302 { return 302 /echo; }\n"
               "location = /r303 { return 303 /echo; }\n"
               "location = /r307 { return 307 /echo; }\n"
               "location = /loop { return 302 /loop; }\n"
               "location ~ ^/hop/(.*)$ { return 302 /hop/$1x; }\n"
               "location = /same { return 302 /creds; }\n"
               "location = /cross { return 302 http://localhost:$server_port/creds; }\n"
               "location = /down { return 302 http://127.0.0.1:$server_port/echo; }\n";
    }
    static NginxServer::Options options() { return {.tls = true, .httpBlock = ""}; }
};

// Direct: origin-form target, Host with the port (not the scheme's default), the caller's URI
// back in the record.
TEST_F(BrokersAgainstNginx, BaseBrokerSendsOriginFormWithHostAndPort) {
    onIOManager([&](IOManager& iom) {
        RequestBroker::ptr broker = baseChain(iom);
        const std::string uri = http("/echo?x=1");
        Request record = makeRequest(uri);
        auto request = broker->request(record);
        EXPECT_EQ(request->response().status.status, 200);
        const std::string host = "127.0.0.1:" + std::to_string(s_nginx->port());
        EXPECT_EQ(bodyOf(request), "GET " + host + " /echo?x=1");
        // The Host filled in for the request stays in the record, whereas the URI is put back as
        // the caller wrote it.
        EXPECT_EQ(record.request.host, host);
        EXPECT_EQ(record.requestLine.uri.toString(), uri);
    });
}

// 301, 302 and 307 are followed with the method and the body callback; a 301 leaves the record
// on the new location. 303 reaches the caller.
TEST_F(BrokersAgainstNginx, RedirectsAreFollowedWithMethodAndBody) {
    // Two body runs mean one for the redirecting location and one for its target. With 303 nothing
    // is followed, so there is one run and the caller sees the status itself.
    struct Case {
        const char* path;
        int status;
        int bodyRuns;
        bool recordMoves;
    } cases[] = {
        {"/r301", 200, 2, true},
        {"/r302", 200, 2, false},
        {"/r307", 200, 2, false},
        {"/r303", 303, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        onIOManager([&](IOManager& iom) {
            auto broker = std::make_shared<RedirectRequestBroker>(baseChain(iom));
            Request record = makeRequest(http(c.path), POST);
            // Has to match the length of "data", which the callback writes on each run.
            record.entity.contentLength = 4;
            int runs = 0;
            auto request = broker->request(record, false, writing("data", &runs));
            EXPECT_EQ(request->response().status.status, c.status);
            EXPECT_EQ(runs, c.bodyRuns);
            if (c.status == 200) {
                // The echoed method shows that POST was kept and not turned into GET on the way.
                EXPECT_EQ(bodyOf(request),
                          "POST 127.0.0.1:" + std::to_string(s_nginx->port()) + " /echo");
            }
            EXPECT_EQ(record.requestLine.uri.toString(), http(c.recordMoves ? "/echo" : c.path));
        });
    }
}

TEST_F(BrokersAgainstNginx, LoopsAndTooManyRedirectsAreCircular) {
    // `requests` is the number of requests that may reach the server. With a limit of 5, "/hop/a"
    // is asked with one to four more x's after the first request, and the fifth redirect answer
    // raises the exception.
    struct Case {
        const char* path;
        std::uint32_t maxRedirects;
        std::size_t requests;
    } cases[] = {
        {"/loop", 70, 1},  // the first redirect points back at once
        {"/hop/a", 5, 5},  // every location new: the 5th redirect answer ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The access log is shared by the suite, so the test compares the growth of the count and
        // not its total.
        const std::size_t before = countOf(s_nginx->accessLog(), c.path);
        onIOManager([&](IOManager& iom) {
            auto broker = std::make_shared<RedirectRequestBroker>(baseChain(iom), c.maxRedirects);
            Request record = makeRequest(http(c.path));
            try {
                broker->request(record);
                ADD_FAILURE() << "no exception";
            } catch (const CircularRedirectException& e) {
                // The exception names the URI the caller asked for, not the last hop; the record
                // is put back to it too.
                EXPECT_EQ(e.uri.toString(), http(c.path));
            }
            EXPECT_EQ(record.requestLine.uri.toString(), http(c.path));
        });
        EXPECT_EQ(countOf(s_nginx->accessLogWith(c.path, before + c.requests), c.path) - before,
                  c.requests);
    }
}

// The caller's credentials go only to the origin they were given for; the record gets them back.
TEST_F(BrokersAgainstNginx, CredentialsStayWithTheirOrigin) {
    // "/creds" answers with Authorization, Proxy-Authorization and Cookie joined by bars. When the
    // three are withheld from the other origin, the two bars are what remains.
    struct Case {
        const char* path;
        const char* received;
    } cases[] = {
        {"/same", "Basic dTpw|Basic cHg6cHc=|session=1"},
        {"/cross", "||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        onIOManager([&](IOManager& iom) {
            auto broker = std::make_shared<RedirectRequestBroker>(baseChain(iom));
            Request record = makeRequest(http(c.path));
            record.request.authorization.scheme = "Basic";
            record.request.authorization.param = "dTpw";
            record.request.proxyAuthorization.scheme = "Basic";
            record.request.proxyAuthorization.param = "cHg6cHc=";
            record.entity.extension["Cookie"] = "session=1";
            auto request = broker->request(record);
            EXPECT_EQ(bodyOf(request), c.received);
            // These checks matter most for "/cross", where the credentials were left out of the
            // second request and must still be in the record afterwards.
            EXPECT_EQ(record.request.authorization.param, "dTpw");
            EXPECT_EQ(record.request.proxyAuthorization.param, "cHg6cHc=");
            EXPECT_EQ(record.entity.extension["Cookie"], "session=1");
        });
    }
}

TEST_F(BrokersAgainstNginx, HttpsRedirectsStayOnHttps) {
    // Kept outside the lambda, since the chain is handed a plain pointer to it.
    auto ctx = trustingFile(s_nginx->authority());
    onIOManager([&](IOManager& iom) {
        auto broker = std::make_shared<RedirectRequestBroker>(baseChain(iom, ctx.get()));
        Request followed = makeRequest(https("/r302"));
        // The redirect to "/echo" names no scheme or host, so it is resolved against the https
        // request; the echoed port is the TLS one.
        EXPECT_EQ(bodyOf(broker->request(followed)),
                  "GET localhost:" + std::to_string(s_nginx->tlsPort()) + " /echo");

        // A redirect from https to http is refused with an exception, and the record keeps the
        // original URI.
        Request refused = makeRequest(https("/down"));
        EXPECT_THROW(broker->request(refused), InvalidResponseException);
        EXPECT_EQ(refused.requestLine.uri.toString(), https("/down"));
    });
    EXPECT_EQ(countOf(s_nginx->accessLogWith("/down"), "/down"), 1u);  // http never asked
}

class BrokersAgainstRawPeer : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_RAW_PEER(); }
    static std::string uri(const RawPeer& peer, const std::string& path = "/x") {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
    }
};

// The server drops a kept-alive connection as the request arrives (its keep-alive time-out):
// an idempotent request is repeated on a fresh connection; a POST whose body went out only when
// the caller says it is safe to repeat.
TEST_F(BrokersAgainstRawPeer, RetriesOnAFreshConnectionOnlyWhatIsSafeToRepeat) {
    struct Case {
        std::string method;
        bool repeatNonIdempotent;
        bool retried;
    } cases[] = {
        {GET, false, true},
        {POST, false, false},
        {POST, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (c.repeatNonIdempotent ? " repeatable" : ""));
        // The first connection takes a request and closes without an answer; the second answers
        // properly. When no retry is made, the second half of the script goes unused.
        RawPeer peer(
            PeerScript().connection().expectRequest().close().connection().expectRequest().send(
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        onIOManager([&](IOManager& iom) {
            std::vector<unsigned int> counts;
            // The callback is asked before a repeat and gets the number of the retry. Its limit of
            // 3 is not reached here: the first retry succeeds, so the recorded numbers are just
            // {1}.
            auto broker = std::make_shared<RetryRequestBroker>(baseChain(iom), [&](unsigned n) {
                counts.push_back(n);
                return n < 3;
            });
            broker->repeatNonIdempotent = c.repeatNonIdempotent;
            Request record = makeRequest(uri(peer), c.method);
            BodyCallback body;
            int runs = 0;
            if (c.method == POST) {
                record.entity.contentLength = 4;
                body = writing("data", &runs);
            }
            if (c.retried) {
                auto request = broker->request(record, false, body);
                EXPECT_EQ(bodyOf(request), "ok");
                EXPECT_EQ(counts, std::vector<unsigned int>{1});
            } else {
                try {
                    broker->request(record, false, body);
                    ADD_FAILURE() << "no exception";
                } catch (const UnexpectedEofException& e) {
                    // The error carries the stage at which it arose: the connection was made, so
                    // the failure belongs to the exchange.
                    ASSERT_TRUE(exceptionSource(e));
                    EXPECT_EQ(*exceptionSource(e), EXCHANGE);
                }
                // A request that must not be repeated does not even get as far as the delay
                // callback.
                EXPECT_TRUE(counts.empty());
            }
            if (body) {
                // A retried POST sends its body again from the start, so the callback runs twice.
                EXPECT_EQ(runs, c.retried ? 2 : 1);
            }
        });
        EXPECT_EQ(peer.accepted(), c.retried ? 2u : 1u);
        // The peer works independently of the client, so its first connection has to be finished
        // before the bytes it received are read.
        ASSERT_TRUE(peer.waitFinished(0));
        // One blank line means one request head: the repeat went to the new connection and not to
        // the dropped one.
        EXPECT_EQ(countOf(peer.received(0), "\r\n\r\n"), 1u);
    }
}

// A connect that always fails is tried while the callback agrees, then its error comes through
// tagged CONNECTING.
TEST(RetryRequestBroker, GivesUpWhenTheDelayCallbackSaysSo) {
    testing_support::ClosedLoopbackPort closed;
    const int port = closed.port();
    onIOManager([&](IOManager& iom) {
        std::vector<unsigned int> counts;
        auto broker = std::make_shared<RetryRequestBroker>(baseChain(iom), [&](unsigned n) {
            counts.push_back(n);
            // Calls 1 to 3 return true and each allows another connect; call 4 returns false and
            // ends it. That makes four attempts, the numbers 1 to 4 in `counts`, and 4 in the
            // shared counter.
            return n <= 3;
        });
        unsigned int shared = 0;
        // The broker writes through this pointer, so `shared` has to stay in scope for as long as
        // requests are made.
        broker->retryCounter = &shared;
        Request record = makeRequest("http://127.0.0.1:" + std::to_string(port) + "/x");
        try {
            broker->request(record);
            ADD_FAILURE() << "no exception";
        } catch (const ConnectionRefusedException& e) {
            ASSERT_TRUE(exceptionSource(e));
            EXPECT_EQ(*exceptionSource(e), CONNECTING);
        }
        EXPECT_EQ(counts, (std::vector<unsigned int>{1, 2, 3, 4}));
        EXPECT_EQ(shared, 4u);
    });
}

// A body callback whose own source fails: its error reaches the caller even though the server
// answered 200.
TEST_F(BrokersAgainstRawPeer, BodySourceFailureReachesTheCaller) {
    RawPeer peer(PeerScript()
                     .expectHead()
                     .send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                     .readToEnd());
    onIOManager([&](IOManager& iom) {
        RequestBroker::ptr broker = baseChain(iom);
        Request record = makeRequest(uri(peer), PUT);
        // Ten bytes are announced but the callback throws after three, so the body is left
        // incomplete by its own source and not by the connection.
        record.entity.contentLength = 10;
        try {
            broker->request(record, false, [](const std::shared_ptr<ClientRequest>& request) {
                writeText(*request->requestStream(), "abc");
                VELTAN_THROW(FileNotFoundException());
            });
            ADD_FAILURE() << "no exception";
        } catch (const FileNotFoundException& e) {
            // No stage is attached, which lets the caller tell its own failure from one of
            // connecting or of the exchange.
            EXPECT_FALSE(exceptionSource(e));
        }
    });
}

// The server answers early and drops the connection while the body is being written: the body
// fails because the exchange did, and the caller gets the answer. The peer resets only once the
// client has read the answer's head, which a reset arriving first would have discarded.
TEST_F(BrokersAgainstRawPeer, BodyFailedByTheExchangeLeavesTheAnswer) {
    RawPeer peer(PeerScript()
                     .expectHead()
                     .send("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n")
                     .await("answer read")
                     .reset());
    // Uses the request logger as a hook: logResponse is called once the client has the answer, and
    // it releases the peer's "answer read" step, after which the peer resets.
    struct AnswerSignal : ClientRequest::RequestLogger {
        explicit AnswerSignal(const RawPeer& peer) : peer(peer) {}
        void logResponse(std::uint32_t, std::uint64_t, const Request&, const Response&) override {
            peer.signal("answer read");
        }
        const RawPeer& peer;
    };
    // The logger is set for the whole process, so it would reach later tests if left in place.
    ClientRequest::setRequestLogger(std::make_shared<AnswerSignal>(peer));
    // Declared after `peer` and so destroyed before it: the logger, which holds a reference to the
    // peer, is removed first, also when the test is left early.
    struct Restore {
        ~Restore() { ClientRequest::setRequestLogger(nullptr); }
    } restore;
    onIOManager([&](IOManager& iom) {
        RequestBroker::ptr broker = baseChain(iom);
        Request record = makeRequest(uri(peer), PUT);
        // 256 MiB, or 4096 chunks of 65536 bytes, is far more than the socket buffers hold, so the
        // client is still writing when the reset arrives.
        const std::uint64_t size = 256ull << 20;
        record.entity.contentLength = size;
        bool bodyFailed = false;
        auto request = broker->request(record, false, [&](const std::shared_ptr<ClientRequest>& r) {
            const std::string chunk(1 << 16, 'x');
            // The failure is noted and thrown on, because the broker has to see it to decide
            // between the answer and the error.
            try {
                Stream::ptr body = r->requestStream();
                for (std::uint64_t sent = 0; sent < size; sent += chunk.size()) {
                    writeText(*body, chunk);
                }
            } catch (...) {
                bodyFailed = true;
                throw;
            }
        });
        // Shows that the body really was cut short; without this check, a body that went through
        // whole would pass the test too.
        EXPECT_TRUE(bodyFailed);
        EXPECT_EQ(request->response().status.status, 413);
    });
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
