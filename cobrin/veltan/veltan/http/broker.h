// Brokers: the layers between a caller that wants an HTTP exchange and the network.
//
// StreamBroker         turns a URI into a connected byte stream (`getStream`); `cancelPending`
//                      interrupts connects in progress.
// StreamBrokerFilter   a stream broker over another one (its parent), for callers that add
//                      their own concern (a tunnel, a check) and reach the network through it.
// SocketStreamBroker   the innermost stream broker: name lookup, one connect attempt per
//                      address in the resolver's order (each bounded by connectTimeout), a
//                      SocketStream over the first socket that connects. After cancelPending
//                      every connect in progress and every later getStream fails with
//                      OperationAbortedException, for good.
// ConnectionBroker     turns a URI into a ClientConnection and says whether it leads to an HTTP
//                      proxy (proxied: requests on it carry absolute URIs). Holds the TLS and
//                      time-out settings every connection gets; an https connection is given
//                      TLS with server name indication, the chain check (verifyCertificate,
//                      on by default: the context's trust store, the system's when no context
//                      is given) and the host check (verifyHostName), under handshake time-outs.
// ConnectionNoCache    a connection broker that opens a new direct connection for every call.
// RequestBroker        issues one request and returns its ClientRequest with the response head
//                      read. Filters (RequestBrokerFilter) add one concern each over a parent;
//                      BaseRequestBroker at the bottom gets a connection from a connection
//                      broker and sends the request on it, running the body callback on a fiber
//                      of its own. RetryRequestBroker repeats failed requests, RedirectRequest-
//                      Broker follows 301/302/307, UserAgentRequestBroker sets User-Agent.
// CompletionSignal     a one-shot wake-up between fibers (one waiter, or a callback).
// ExceptionSource      the phase of an HTTP failure, attached by BaseRequestBroker as the
//                      error information `errinfo_source`: CONNECTING (no connection was
//                      obtained) or EXCHANGE (the request or response on an established
//                      connection failed). RetryRequestBroker never retries an untagged failure.
//
// Ownership: brokers live on the heap, held by shared pointers; each holds the broker below
// it, so holding the top of a chain keeps all of it. A returned stream or connection belongs to
// the caller. Threads: everything runs on the calling fiber; a chain may be used by several
// fibers at once (brokers keep no per-call state, SocketStreamBroker's lock covers only its
// bookkeeping). A request with a body callback must be issued from a fiber under a Scheduler.
//
// Throws: name lookup and socket errors, TLS errors (OpenSSLException,
// CertificateVerificationException), TimedOutException of the handshake and the exchange,
// OperationAbortedException after a cancel, the HTTP exceptions of the exchange,
// CircularRedirectException for a redirect loop or too many redirects, and
// InvalidResponseException for a redirect from https to plain http (never followed).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/exception/error_info.hpp>

#include "veltan/fiber.h"
#include "veltan/http/http.h"
#include "veltan/socket.h"
#include "veltan/streams/stream.h"
#include "veltan/uri.h"

namespace Veltan {

class IOManager;
class Scheduler;
class TimerManager;

namespace HTTP {

class ClientConnection;
class ClientRequest;

enum ExceptionSource { CONNECTING = 0, EXCHANGE = 1 };
struct tag_source;
using errinfo_source = boost::error_info<tag_source, ExceptionSource>;

// The source attached to the exception, or null when it carries none.
const ExceptionSource* exceptionSource(const boost::exception& exception);

// One wait and one signal; `reset` makes it usable again. In callback mode `signal` runs the
// callback (queued on the given scheduler when there is one) and `wait` must not be called.
// `wait` from a fiber under a scheduler; `signal` from any thread. A second concurrent waiter
// ends the process.
class CompletionSignal {
public:
    CompletionSignal() = default;
    explicit CompletionSignal(std::function<void()> callback, Scheduler* scheduler = nullptr);
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;

    void wait();
    void signal();
    // Back to not signalled; forgets the waiter's scheduler unless in callback mode. Only while
    // nobody waits.
    void reset();

private:
    static constexpr std::intptr_t kSignalled = 1;
    static constexpr std::intptr_t kCallbackMode = 2;

    // 0, kSignalled, kCallbackMode or the waiting Fiber's address.
    std::atomic<std::intptr_t> m_state{0};
    Scheduler* m_scheduler = nullptr;
    Fiber::ptr m_waiter;
    std::function<void()> m_callback;
};

// The URI reduced to scheme and authority (userinfo included): path emptied, query and
// fragment cleared and undefined. Connections are opened to and cached by this key.
URI schemeAndAuthority(const URI& uri);

// A copy of the URI without its userinfo, for log lines and request targets.
URI withoutUserinfo(const URI& uri);

class StreamBroker {
public:
    using ptr = std::shared_ptr<StreamBroker>;
    using weak_ptr = std::weak_ptr<StreamBroker>;

    virtual ~StreamBroker() = default;
    virtual Stream::ptr getStream(const URI& uri) = 0;
    virtual void cancelPending() {}
};

class StreamBrokerFilter : public StreamBroker {
public:
    explicit StreamBrokerFilter(StreamBroker::ptr parent,
                                StreamBroker::weak_ptr weakParent = StreamBroker::weak_ptr())
        : m_parent(std::move(parent)), m_weakParent(std::move(weakParent)) {}

    // The parent, else the weak parent locked (empty once it expired).
    StreamBroker::ptr parent() const;
    // Sets the parent and forgets the weak one.
    void parent(StreamBroker::ptr parent);

    void cancelPending() override;

private:
    StreamBroker::ptr m_parent;
    StreamBroker::weak_ptr m_weakParent;
};

class SocketStreamBroker : public StreamBroker {
public:
    using ptr = std::shared_ptr<SocketStreamBroker>;

    // Without an I/O manager sockets block the thread; with a scheduler the name lookup runs
    // on it (the calling fiber moves there and back).
    explicit SocketStreamBroker(IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr)
        : m_ioManager(ioManager), m_scheduler(scheduler) {}

    // Looks up "host:port", else "host:scheme", else "host", and connects to the addresses in
    // order; the last address's error when none connects.
    Stream::ptr getStream(const URI& uri) override;
    void cancelPending() override;

    // Bounds each connect; ~0: none. A connected socket keeps no send time-out.
    std::uint64_t connectTimeout = ~0ull;
    // Called with each new socket before its connect; may set options or throw to refuse.
    std::function<void(const Socket::ptr&)> socketFilterCallback;

private:
    std::mutex m_mutex;  // guards m_pending and the setting of m_cancelled
    std::atomic<bool> m_cancelled{false};
    std::list<Socket::ptr> m_pending;
    IOManager* m_ioManager;
    Scheduler* m_scheduler;
};

class ConnectionBroker {
public:
    using ptr = std::shared_ptr<ConnectionBroker>;
    using weak_ptr = std::weak_ptr<ConnectionBroker>;

    explicit ConnectionBroker(TimerManager* timerManager = nullptr)
        : m_timerManager(timerManager) {}
    virtual ~ConnectionBroker() = default;

    // (connection, proxied).
    virtual std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(
        const URI& uri, bool forceNewConnection = false) = 0;

    TimerManager* timerManager() const { return m_timerManager; }

    // The peer's chain must verify against the context's trust store (the system's when
    // tlsContext is null).
    bool verifyCertificate = true;
    // The peer's certificate must name the host.
    bool verifyHostName = true;
    // Microseconds; ~0: none. Without a timer manager the handshake has no time-out, the read
    // time-out has no effect, and the write and idle time-outs must stay ~0.
    std::uint64_t readTimeout = ~0ull;
    std::uint64_t writeTimeout = ~0ull;
    std::uint64_t idleTimeout = ~0ull;
    std::uint64_t tlsHandshakeReadTimeout = ~0ull;
    std::uint64_t tlsHandshakeWriteTimeout = ~0ull;
    // Borrowed; must outlive every connection made. Null: the TLS stream's own context.
    SSL_CTX* tlsContext = nullptr;

protected:
    // For an https key: puts the TLS stack on `stream` (buffered, TLS, buffered 16384 with
    // whole-block writes), shakes hands and checks the peer as configured. Other keys: nothing.
    void setupConnectionStream(const URI& key, Stream::ptr& stream);
    // A new connection over the stream with the read and write time-outs applied.
    std::shared_ptr<ClientConnection> newConnection(const Stream::ptr& stream);

private:
    TimerManager* m_timerManager;
};

class ConnectionNoCache : public ConnectionBroker {
public:
    explicit ConnectionNoCache(StreamBroker::ptr streamBroker, TimerManager* timerManager = nullptr)
        : ConnectionBroker(timerManager), m_streamBroker(std::move(streamBroker)) {}

    // Always a new direct connection; proxied is false.
    std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(
        const URI& uri, bool forceNewConnection = false) override;

private:
    StreamBroker::ptr m_streamBroker;
};

// Receives the new request on a fiber of its own; writes and finishes the request body. May
// throw.
using BodyCallback = std::function<void(const std::shared_ptr<ClientRequest>&)>;

class RequestBroker {
public:
    using ptr = std::shared_ptr<RequestBroker>;
    using weak_ptr = std::weak_ptr<RequestBroker>;

    virtual ~RequestBroker() = default;
    // `requestHeaders` is in/out: the brokers set its Host header and User-Agent list, and it
    // holds the caller's URI again when the call returns (except after a 301 redirect).
    virtual std::shared_ptr<ClientRequest> request(Request& requestHeaders,
                                                   bool forceNewConnection = false,
                                                   const BodyCallback& bodyCallback = {}) = 0;
};

class RequestBrokerFilter : public RequestBroker {
public:
    explicit RequestBrokerFilter(RequestBroker::ptr parent,
                                 RequestBroker::weak_ptr weakParent = RequestBroker::weak_ptr())
        : m_parent(std::move(parent)), m_weakParent(std::move(weakParent)) {}

    // The parent, else the weak parent locked (empty once it expired).
    RequestBroker::ptr parent() const;

private:
    RequestBroker::ptr m_parent;
    RequestBroker::weak_ptr m_weakParent;
};

class BaseRequestBroker : public RequestBroker {
public:
    explicit BaseRequestBroker(ConnectionBroker::ptr connectionBroker,
                               ConnectionBroker::weak_ptr weakConnectionBroker = {})
        : m_connectionBroker(std::move(connectionBroker)),
          m_weakConnectionBroker(std::move(weakConnectionBroker)) {}

    // Sets Host (with the port when it is not the scheme's default), sends the request in
    // origin form (absolute, without userinfo, through an HTTP proxy), runs the body callback
    // and reads the response head. A CONNECT names the proxy in its URI and the tunnel's
    // "host:port" as the path's second segment. Failures are tagged with their source.
    std::shared_ptr<ClientRequest> request(Request& requestHeaders, bool forceNewConnection = false,
                                           const BodyCallback& bodyCallback = {}) override;

private:
    ConnectionBroker::ptr m_connectionBroker;
    ConnectionBroker::weak_ptr m_weakConnectionBroker;
};

// Repeats a request that failed with a socket error or an early end of data, or because a
// shared connection attempt or an earlier pipelined request failed, while `delayCallback`
// (given the attempt count, pausing as it likes) answers true; without a callback, at once and
// without limit. A failure on an established connection (EXCHANGE) may have reached the server,
// so it is repeated only for the idempotent methods (GET, HEAD, PUT, DELETE, OPTIONS, TRACE)
// unless `repeatNonIdempotent` says the caller's requests are safe to repeat.
class RetryRequestBroker : public RequestBrokerFilter {
public:
    using DelayCallback = std::function<bool(unsigned int count)>;

    RetryRequestBroker(RequestBroker::ptr parent, DelayCallback delayCallback)
        : RequestBrokerFilter(std::move(parent)), m_delayCallback(std::move(delayCallback)) {}

    std::shared_ptr<ClientRequest> request(Request& requestHeaders, bool forceNewConnection = false,
                                           const BodyCallback& bodyCallback = {}) override;

    // The caller's count, shared by fibers (incremented atomically, reset to 0 on success);
    // null: a count local to each call.
    unsigned int* retryCounter = nullptr;
    bool repeatNonIdempotent = false;

private:
    DelayCallback m_delayCallback;
};

// Follows 301, 302 and 307 answers (each switchable) with the same method, headers and body
// callback, at most maxRedirects - 1 times. A Location on another origin (scheme, host, port)
// is requested without the caller's Authorization, Proxy-Authorization and Cookie headers
// (the record gets them back when the call ends); a Location that leaves https for http is
// refused with InvalidResponseException.
class RedirectRequestBroker : public RequestBrokerFilter {
public:
    explicit RedirectRequestBroker(RequestBroker::ptr parent, std::uint32_t maxRedirects = 70)
        : RequestBrokerFilter(std::move(parent)), m_maxRedirects(maxRedirects) {}

    std::shared_ptr<ClientRequest> request(Request& requestHeaders, bool forceNewConnection = false,
                                           const BodyCallback& bodyCallback = {}) override;

    bool follow301 = true;
    bool follow302 = true;
    bool follow307 = true;

private:
    std::uint32_t m_maxRedirects;
};

// Replaces the record's User-Agent list with its own.
class UserAgentRequestBroker : public RequestBrokerFilter {
public:
    UserAgentRequestBroker(RequestBroker::ptr parent, ProductOrCommentList userAgent)
        : RequestBrokerFilter(std::move(parent)), m_userAgent(std::move(userAgent)) {}

    std::shared_ptr<ClientRequest> request(Request& requestHeaders, bool forceNewConnection = false,
                                           const BodyCallback& bodyCallback = {}) override;

private:
    ProductOrCommentList m_userAgent;
};

}  // namespace HTTP
}  // namespace Veltan
