#include "veltan/http/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/testing.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/sleep.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/ssl.h"
#include "veltan/streams/timeout.h"

extern char** environ;

namespace Veltan {
namespace HTTP {
namespace {

// A plain loopback listener; the peer side of the socket tests.
struct Listener {
    explicit Listener(int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        ::close(fd);
        for (int f : fillers) {
            ::close(f);
        }
    }
    // Fills the accept queue of a listener made with backlog 0, so that later connects wait.
    void fill() {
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

// A port nobody listens on.
int closedPort() {
    Listener gone;
    return gone.port;
}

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
    for (bool signalFirst : {false, true}) {
        IOManager iom;
        CompletionSignal signal;
        std::vector<std::string> order;
        iom.schedule([&] {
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
    CompletionSignal plain([&] { ++direct; });
    plain.signal();
    EXPECT_EQ(direct, 1);

    IOManager iom;
    bool onScheduler = false;
    bool ranInline = false;
    iom.schedule([&] {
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
    URI key = schemeAndAuthority(URI("https://u:p@Example.org:8443/a/b?q=1#frag"));
    EXPECT_EQ(key.toString(), "https://u:p@Example.org:8443");
    EXPECT_FALSE(key.queryDefined());
    EXPECT_FALSE(key.fragmentDefined());
    EXPECT_EQ(withoutUserinfo(URI("http://u:p@h/x")).toString(), "http://h/x");
}

TEST(SocketStreamBroker, ConnectsToHostAndPortAndCarriesBytes) {
    Listener listener;
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
        IOManager iom;
        std::string got;
        iom.schedule([&] {
            SocketStreamBroker broker(overlapped ? &iom : nullptr, &iom);
            Stream::ptr stream = broker.getStream(listener.uri("/path?q#f"));
            ASSERT_TRUE(std::dynamic_pointer_cast<SocketStream>(stream));
            int peer = ::accept(listener.fd, nullptr, nullptr);
            stream->write("ping", 4);
            char buffer[4];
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
        URI refused("http://127.0.0.1:" + std::to_string(closedPort()));
        EXPECT_TRUE(throws<ConnectionRefusedException>([&] { broker.getStream(refused); }));
        EXPECT_TRUE(throws<NameLookupException>(
            [&] { broker.getStream(URI("http://no-such-host.invalid")); }));

        Listener listener;
        int filtered = 0;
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
        broker.connectTimeout = 50'000;
        timedOut = throws<TimedOutException>([&] { broker.getStream(full.uri()); });
    });
    iom.stop();
    EXPECT_TRUE(timedOut);
}

TEST(SocketStreamBroker, CancelPendingAbortsTheConnectAndEveryLaterOne) {
    Listener full(0);
    full.fill();
    Listener open;
    IOManager iom;
    bool aborted = false;
    bool laterAborted = false;
    iom.schedule([&] {
        auto broker = std::make_shared<SocketStreamBroker>(&iom);
        iom.schedule([&iom, broker] {
            Veltan::sleep(iom, 30'000);
            broker->cancelPending();
        });
        aborted = throws<OperationAbortedException>([&] { broker->getStream(full.uri()); });
        laterAborted = throws<OperationAbortedException>([&] { broker->getStream(open.uri()); });
    });
    iom.stop();
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(laterAborted);
}

// The filter reaches the network through its parent; cancelling goes down too.
TEST(StreamBrokerFilter, ForwardsToItsParent) {
    struct Recording : StreamBrokerFilter {
        using StreamBrokerFilter::StreamBrokerFilter;
        Stream::ptr getStream(const URI& uri) override {
            seen.push_back(uri.toString());
            return parent()->getStream(uri);
        }
        std::vector<std::string> seen;
    };
    struct Cancelling : StreamBroker {
        Stream::ptr getStream(const URI&) override { return nullptr; }
        void cancelPending() override { ++cancels; }
        int cancels = 0;
    };
    auto bottom = std::make_shared<Cancelling>();
    Recording weak(nullptr, bottom);
    EXPECT_EQ(weak.parent(), bottom);
    weak.cancelPending();
    EXPECT_EQ(bottom->cancels, 1);
    EXPECT_EQ(weak.getStream(URI("http://h")), nullptr);
    EXPECT_EQ(weak.seen, std::vector<std::string>{"http://h"});

    StreamBroker::weak_ptr gone;
    {
        auto temporary = std::make_shared<Cancelling>();
        gone = temporary;
    }
    Recording expired(nullptr, gone);
    EXPECT_EQ(expired.parent(), nullptr);
    expired.cancelPending();  // no parent: nothing to do
    expired.parent(bottom);
    EXPECT_EQ(expired.parent(), bottom);
}

// Self-signed certificates made by the openssl tool, each its own trust anchor.
class Certificates {
public:
    Certificates() {
        make("good", "DNS:localhost,IP:127.0.0.1");
        make("other", "DNS:other.example");
    }
    std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }

    // A client context that trusts `name`, verifying during the handshake or not.
    std::shared_ptr<SSL_CTX> trusting(const std::string& name, bool verify) const {
        std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_load_verify_locations(ctx.get(), path(name + ".pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        return ctx;
    }

private:
    void make(const std::string& name, const std::string& altNames) {
        testing_support::runCommand(
            "cd " + m_dir.path().string() +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout " +
            name + ".key -out " + name + ".pem -days 30 -subj /CN=" + name +
            " -addext subjectAltName=" + altNames + " 2>&1");
    }
    testing_support::TempDir m_dir;
};

// `openssl s_server -www` on a loopback port, serving one connection; killed at destruction.
class TlsServer {
public:
    TlsServer(const Certificates& certs, const std::string& name) {
        for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
            start(certs, name);
        }
        if (m_pid < 0) {
            throw std::runtime_error("s_server did not start");
        }
    }
    ~TlsServer() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    int port() const { return m_port; }

private:
    void start(const Certificates& certs, const std::string& name) {
        m_port = closedPort();
        std::string log = (m_dir.path() / "server.log").string();
        std::vector<std::string> args = {"openssl",  "s_server",
                                         "-accept",  "127.0.0.1:" + std::to_string(m_port),
                                         "-cert",    certs.path(name + ".pem"),
                                         "-key",     certs.path(name + ".key"),
                                         "-naccept", "1",
                                         "-www"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("cannot start openssl");
        }
        for (int i = 0; i < 2000; ++i) {
            std::ifstream file(log);
            std::string seen((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
            if (seen.find("ACCEPT") != std::string::npos) {
                m_pid = pid;
                return;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                return;  // the port was taken meanwhile
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    testing_support::TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Exposes the stream set-up that every connection broker applies.
struct StackBuilder : ConnectionBroker {
    using ConnectionBroker::ConnectionBroker;
    std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(const URI&, bool) override {
        return {};
    }
    Stream::ptr connect(IOManager& iom, const URI& uri) {
        URI key = schemeAndAuthority(uri);
        Stream::ptr stream = SocketStreamBroker(&iom).getStream(key);
        setupConnectionStream(key, stream);
        return stream;
    }
};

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
    TlsServer server(*s_certs, "good");
    auto ctx = s_certs->trusting("good", true);
    IOManager iom;
    std::string answer;
    iom.schedule([&] {
        StackBuilder broker(&iom);
        broker.tlsContext = ctx.get();
        broker.tlsHandshakeReadTimeout = 5'000'000;
        Stream::ptr stream =
            broker.connect(iom, URI("https://127.0.0.1:" + std::to_string(server.port()) + "/x"));
        auto outer = std::dynamic_pointer_cast<BufferedStream>(stream);
        ASSERT_TRUE(outer);
        EXPECT_EQ(outer->bufferSize(), 16384u);
        EXPECT_TRUE(outer->writeWholeBlocks());
        auto tls = std::dynamic_pointer_cast<SSLStream>(outer->parent());
        ASSERT_TRUE(tls);
        auto inner = std::dynamic_pointer_cast<BufferedStream>(tls->parent());
        ASSERT_TRUE(inner);
        EXPECT_TRUE(inner->returnShortReads());
        // The handshake's time-out stream is gone from the stack.
        EXPECT_TRUE(std::dynamic_pointer_cast<SocketStream>(inner->parent()));

        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        stream->write(get.data(), get.size());
        stream->flush();
        char buffer[64];
        std::size_t n = 0;
        while (answer.size() < 12 && (n = stream->read(buffer, sizeof buffer)) > 0) {
            answer.append(buffer, n);
        }
    });
    iom.stop();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 200");
}

TEST_F(ConnectionStreamTest, ChecksTheChainAndTheHostAsConfigured) {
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
        TlsServer server(*s_certs, c.served);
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

// Without a context of the caller's, the system's trust store decides: a private CA fails.
TEST_F(ConnectionStreamTest, DefaultsVerifyAgainstTheSystemTrustStore) {
    TlsServer server(*s_certs, "good");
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
        EXPECT_TRUE(std::dynamic_pointer_cast<SocketStream>(stream));
    });
    iom.stop();
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
