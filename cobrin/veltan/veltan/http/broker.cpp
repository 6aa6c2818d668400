/*
 * Carries a client request from its URI to a response through stacked brokers. Stream brokers
 * connect sockets, connection brokers add TLS and a ClientConnection, BaseRequestBroker runs the
 * exchange, and the request filters above it repeat, redirect or amend what they pass to parent().
 * They share the caller's Request and change it in place, so the layers that rewrite its URI also
 * put it back. Failures are tagged CONNECTING or EXCHANGE on their way up, and RetryRequestBroker
 * decides by that tag.
 */
#include "veltan/http/broker.h"

#include <atomic>
#include <exception>
#include <optional>
#include <set>

#include "veltan/exception.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/ssl.h"
#include "veltan/streams/timeout.h"
#include "veltan/timer.h"

namespace Veltan {
namespace HTTP {

// Null when the exception carries no tag. The pointer leads into the exception and is good only as
// long as that lives.
const ExceptionSource* exceptionSource(const boost::exception& exception) {
    return boost::get_error_info<errinfo_source>(exception);
}

// ---------------------------------------------------------------------------------------------
// CompletionSignal

CompletionSignal::CompletionSignal(std::function<void()> callback, Scheduler* scheduler)
    : m_state(kCallbackMode), m_scheduler(scheduler), m_callback(std::move(callback)) {}

// m_state is 0 while idle, holds the fiber's address while one waits, and gets the kSignalled bit
// from signal(). Whichever of wait and signal comes second sees the other's mark, so no wake-up is
// lost.
void CompletionSignal::wait() {
    m_scheduler = Scheduler::currentScheduler();
    Fiber::ptr self = Fiber::currentFiber();
    // Stored before the exchange below publishes the fiber, because signal() may take m_waiter as
    // soon as that succeeds.
    m_waiter = self;
    std::intptr_t expected = 0;
    if (m_state.compare_exchange_strong(expected, reinterpret_cast<std::intptr_t>(self.get()))) {
        // m_waiter keeps the fiber alive from here; a reference left on its own sleeping stack
        // would have the fiber hold itself.
        self.reset();
        Scheduler::yieldTo();
        return;
    }
    // The exchange failed, so nobody will take the stored fiber. If the signal had already come,
    // the wait is over without sleeping.
    m_waiter.reset();
    if (expected != kSignalled) {
        // A second waiter, or a wait in callback mode: nobody could wake it.
        std::terminate();
    }
}

void CompletionSignal::signal() {
    if (m_state.load() == kCallbackMode) {
        if (m_scheduler) {
            // In callback mode the state does not change, so every signal runs the callback once,
            // queued on the scheduler if there is one and inline otherwise.
            m_scheduler->schedule(m_callback);
        } else {
            m_callback();
        }
        return;
    }
    std::intptr_t old = m_state.load();
    // A failed exchange reloads `old`, so the bit is always added to the current state.
    while (!m_state.compare_exchange_weak(old, old | kSignalled)) {
    }
    // What remains without the bit is the waiter's address. With 0 nobody waits yet, and a later
    // wait() finds the bit.
    if ((old & ~kSignalled) != 0) {
        // Once the fiber is queued it may run and destroy this object: take what is needed
        // first.
        Fiber::ptr waiter = std::move(m_waiter);
        Scheduler* scheduler = m_scheduler;
        scheduler->schedule(std::move(waiter));
    }
}

// Needed before another wait(): after a wake-up the state still holds the old fiber's address, and
// wait() would terminate on it. After a signal without a waiter it would return at once.
void CompletionSignal::reset() {
    if (m_callback) {
        m_state = kCallbackMode;
    } else {
        m_state = 0;
        // Cleared in waiting mode only, where wait() sets it again; callback mode keeps the
        // scheduler given at construction.
        m_scheduler = nullptr;
    }
    m_waiter.reset();
}

// ---------------------------------------------------------------------------------------------
// URI forms

URI schemeAndAuthority(const URI& uri) {
    URI key(uri);
    key.path.segments.clear();
    key.setQuery(std::string());
    key.queryDefined(false);
    key.fragment(std::string());
    key.fragmentDefined(false);
    return key;
}

URI withoutUserinfo(const URI& uri) {
    URI result(uri);
    if (result.authority.userinfoDefined()) {
        result.authority.userinfo(std::string());
        result.authority.userinfoDefined(false);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Stream brokers

StreamBroker::ptr StreamBrokerFilter::parent() const {
    // An owned parent comes first. The weak one may be gone already, and the result is then null.
    if (m_parent) {
        return m_parent;
    }
    return m_weakParent.lock();
}

void StreamBrokerFilter::parent(StreamBroker::ptr parent) {
    m_parent = std::move(parent);
    m_weakParent.reset();
}

void StreamBrokerFilter::cancelPending() {
    if (StreamBroker::ptr p = parent()) {
        p->cancelPending();
    }
}

// Tries the addresses in the order of the lookup and keeps the first that connects. While it
// connects, each socket is listed in m_pending so that cancelPending can reach it from outside.
Stream::ptr SocketStreamBroker::getStream(const URI& uri) {
    if (m_cancelled) {
        VELTAN_THROW(OperationAbortedException());
    }
    std::string lookup = uri.authority.host();
    if (uri.authority.portDefined()) {
        lookup += ":" + std::to_string(uri.authority.port());
    } else if (uri.schemeDefined()) {
        lookup += ":" + uri.scheme();
    }
    std::vector<Address::ptr> addresses;
    {
        // The inner braces limit the stay on m_scheduler to the lookup; the sockets are handled
        // after the switcher is gone.
        SchedulerSwitcher switcher(m_scheduler);
        addresses = Address::lookup(lookup);
    }
    Socket::ptr connected;
    for (std::size_t i = 0; i < addresses.size() && !connected; ++i) {
        const Address::ptr& address = addresses[i];
        Socket::ptr socket =
            m_ioManager ? address->createSocket(*m_ioManager) : address->createSocket();
        // A list iterator stays valid while other calls add and remove their own sockets, so each
        // call can erase exactly its entry.
        std::list<Socket::ptr>::iterator entry;
        {
            std::lock_guard lock(m_mutex);
            // Checked under the lock that cancelPending takes: a socket is either listed in time
            // to be cancelled or is never connected.
            if (m_cancelled) {
                VELTAN_THROW(OperationAbortedException());
            }
            entry = m_pending.insert(m_pending.end(), socket);
        }
        try {
            // Limits the connect only and is lifted right after it. The filter callback runs later
            // and can still replace the value.
            socket->sendTimeout = connectTimeout;
            if (socketFilterCallback) {
                socketFilterCallback(socket);
            }
            socket->connect(address);
            socket->sendTimeout = ~0ull;
            std::lock_guard lock(m_mutex);
            m_pending.erase(entry);
            connected = socket;
        } catch (...) {
            {
                std::lock_guard lock(m_mutex);
                m_pending.erase(entry);
            }
            // Only the last address reports its failure: with three, the errors of the first two
            // are dropped. After a cancellation the next round stops at the m_cancelled check.
            if (i + 1 == addresses.size()) {
                throw;
            }
        }
    }
    return std::make_shared<SocketStream>(connected);
}

// Lasting: m_cancelled stays set, so later getStream calls fail as well. The lock keeps sockets
// from leaving the list during the loop.
void SocketStreamBroker::cancelPending() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    for (const Socket::ptr& socket : m_pending) {
        socket->cancelConnect();
        socket->cancelSend();
        socket->cancelReceive();
    }
}

// ---------------------------------------------------------------------------------------------
// Connection brokers

void ConnectionBroker::setupConnectionStream(const URI& key, Stream::ptr& stream) {
    // Any other scheme keeps the stream as it is. For https it is replaced by a stack, from the
    // top: buffer, TLS, buffer, and the socket stream that came in.
    if (!key.schemeDefined() || key.scheme() != "https") {
        return;
    }
    TimeoutStream::ptr timeoutStream;
    Stream::ptr bottom = stream;
    // Without a timer manager the handshake gets no time-out here.
    if (m_timerManager) {
        timeoutStream = std::make_shared<TimeoutStream>(bottom, *m_timerManager);
        timeoutStream->setReadTimeout(tlsHandshakeReadTimeout);
        timeoutStream->setWriteTimeout(tlsHandshakeWriteTimeout);
        bottom = timeoutStream;
    }
    auto inner = std::make_shared<BufferedStream>(bottom);
    inner->setReturnShortReads(true);
    // An IPv6 literal keeps its brackets in the URI; the certificate names the bare address.
    std::string host = key.authority.host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // "[::1]" has 5 characters; the 3 from index 1 on are "::1".
        host = host.substr(1, host.size() - 2);
    }
    auto tls = std::make_shared<SSLStream>(inner, true, true, tlsContext);
    // Has to precede connect, because the name travels in the first handshake message.
    tls->serverNameIndication(host);
    tls->connect();
    // The certificate is known only after the handshake. Both checks run before the new stream is
    // handed out, so a failure throws before any request is written.
    if (verifyCertificate) {
        tls->verifyPeerCertificate();
    }
    if (verifyHostName) {
        tls->verifyPeerCertificate(host);
    }
    if (timeoutStream) {
        // The handshake time-outs end with the handshake.
        inner->parent(timeoutStream->parent());
    }
    auto outer = std::make_shared<BufferedStream>(tls);
    outer->setBufferSize(16384);
    outer->setReturnShortReads(true);
    outer->setWriteWholeBlocks(true);
    // Assigned last: if anything above throws, the caller's pointer still refers to the plain
    // stream.
    stream = outer;
}

std::shared_ptr<ClientConnection> ConnectionBroker::newConnection(const Stream::ptr& stream) {
    auto connection = std::make_shared<ClientConnection>(stream, m_timerManager);
    // ~0ull means not set and leaves the connection's own value alone.
    if (readTimeout != ~0ull) {
        connection->readTimeout(readTimeout);
    }
    if (writeTimeout != ~0ull) {
        connection->writeTimeout(writeTimeout);
    }
    return connection;
}

std::pair<std::shared_ptr<ClientConnection>, bool> ConnectionNoCache::getConnection(
    const URI& uri, bool /*forceNewConnection*/) {
    // Every call opens a stream of its own, so a forced new connection needs no special handling.
    // The false returned makes BaseRequestBroker send the target without scheme and authority.
    URI key = schemeAndAuthority(uri);
    Stream::ptr stream = m_streamBroker->getStream(key);
    setupConnectionStream(key, stream);
    return {newConnection(stream), false};
}

// ---------------------------------------------------------------------------------------------
// Request brokers

RequestBroker::ptr RequestBrokerFilter::parent() const {
    if (m_parent) {
        return m_parent;
    }
    return m_weakParent.lock();
}

namespace {

// Tags the exception being handled, when it can carry error information.
void tagCurrent(ExceptionSource source) {
    // Rethrowing gives access to the exception in flight by reference, so the tag is still on it
    // when the caller's own `throw;` continues. Call this only inside a handler; with no current
    // exception the rethrow would terminate.
    try {
        throw;
    } catch (boost::exception& e) {
        e << errinfo_source(source);
    } catch (...) {
    }
}

int defaultPort(const URI& uri) {
    if (uri.schemeDefined()) {
        if (uri.scheme() == "http") {
            return 80;
        }
        if (uri.scheme() == "https") {
            return 443;
        }
    }
    // No port equals -1, so for other schemes an explicit port always goes into the Host header.
    return -1;
}

// Scheme, host and effective port, compared as the normalised forms would.
bool sameOrigin(const URI& a, const URI& b) {
    URI left(a);
    URI right(b);
    left.normalize();
    right.normalize();
    return left.scheme() == right.scheme() && left.authority.host() == right.authority.host() &&
           left.authority.port() == right.authority.port();
}

// The body fiber's work and results. It lives on the requesting fiber's stack, which waits
// for the body fiber on every way out; the fiber is handed one pointer, so the scheduler's
// function holds it in place.
struct BodyState {
    const std::shared_ptr<ClientRequest>& request;
    const BodyCallback& callback;
    CompletionSignal signal;
    std::exception_ptr exception;
    // Has a meaning only when `exception` is set.
    bool exceptionWasExchange = false;
};

// Runs on the body fiber and lets no exception out; failures are left in `state` for the
// requesting fiber to judge.
void runBodyCallback(BodyState& state) {
    const std::shared_ptr<ClientRequest>& request = state.request;
    try {
        state.callback(request);
    } catch (...) {
        // A failure of the exchange itself leaves the response to speak for it; a failure of
        // the body's own source reaches the caller.
        state.exceptionWasExchange = request->requestState() == ClientRequest::ERROR;
        if (state.exceptionWasExchange) {
            tagCurrent(EXCHANGE);
        }
        // Taken after the tagging, so a later rethrow carries EXCHANGE. A failure of the body's
        // own source gets no tag here, and RetryRequestBroker passes untagged failures on at once.
        state.exception = std::current_exception();
        try {
            // The message cannot be completed any more; left alone, the requesting fiber might
            // wait for a response to half a request.
            request->cancel();
        } catch (...) {
            // The stored failure is what the caller hears of.
        }
    }
    // Must be the last use of `state`: the requesting fiber may leave its stack frame as soon as
    // it wakes.
    state.signal.signal();
}

}  // namespace

// Sets Host, gets a connection, shortens the target, sends, puts the URI back and then waits for
// the response. With a body callback a second fiber writes the body meanwhile, so every way out
// after it is scheduled first waits for its signal.
std::shared_ptr<ClientRequest> BaseRequestBroker::request(Request& requestHeaders,
                                                          bool forceNewConnection,
                                                          const BodyCallback& bodyCallback) {
    const bool isConnect = requestHeaders.requestLine.method == CONNECT;
    // Whatever happens, the record leaves with the caller's URI. Only a CONNECT replaces it
    // whole; any other request changes no more than its scheme and authority, which are all
    // that is kept (a copy of the whole URI per request showed in a first backup's profile).
    struct RestoreUri {
        Request& record;
        std::optional<URI> whole;
        std::string scheme;
        bool schemeDefined;
        URI::Authority authority;
        // Called once after sending and again by the destructor; repeating it does no harm, as it
        // only assigns saved values.
        void operator()() {
            URI& uri = record.requestLine.uri;
            if (whole) {
                uri = *whole;
                return;
            }
            uri.scheme(scheme);
            uri.schemeDefined(schemeDefined);
            uri.authority = authority;
        }
        ~RestoreUri() { (*this)(); }
    } restore{requestHeaders,
              isConnect ? std::optional<URI>(requestHeaders.requestLine.uri) : std::nullopt,
              requestHeaders.requestLine.uri.scheme(),
              requestHeaders.requestLine.uri.schemeDefined(),
              requestHeaders.requestLine.uri.authority};
    // The record's own URI until the target is rewritten below, after the last use of this.
    const URI& callerUri = isConnect ? *restore.whole : requestHeaders.requestLine.uri;

    if (!isConnect) {
        std::string host = callerUri.authority.host();
        if (callerUri.authority.portDefined() &&
            callerUri.authority.port() != defaultPort(callerUri)) {
            host += ":" + std::to_string(callerUri.authority.port());
        }
        requestHeaders.request.host = host;
    } else {
        if (callerUri.path.segments.size() < 2) {
            VELTAN_THROW(std::invalid_argument("CONNECT without a tunnel target"));
        }
        URI target;
        target.authority = callerUri.path.segments[1];
        requestHeaders.requestLine.uri = target;
    }

    ConnectionBroker::ptr connectionBroker =
        m_connectionBroker ? m_connectionBroker : m_weakConnectionBroker.lock();
    if (!connectionBroker) {
        VELTAN_THROW(OperationAbortedException()) << errinfo_source(CONNECTING);
    }
    std::pair<std::shared_ptr<ClientConnection>, bool> connection;
    try {
        connection = connectionBroker->getConnection(callerUri, forceNewConnection);
    } catch (boost::exception& e) {
        e << errinfo_source(CONNECTING);
        throw;
    }

    if (!isConnect) {
        URI& target = requestHeaders.requestLine.uri;
        // A path such as //x/y has the segments "", "", "x", "y". Sent alone it would read as an
        // authority, so the absolute form is kept for it.
        const auto& segments = target.path.segments;
        const bool looksLikeAuthority =
            target.path.isAbsolute() && segments.size() > 2 && segments[1].empty();
        if (!connection.second && !looksLikeAuthority) {
            target.scheme(std::string());
            target.schemeDefined(false);
            target.authority.userinfo(std::string());
            target.authority.host(std::string());
            target.authority.port(-1);
            target.authority.userinfoDefined(false);
            target.authority.portDefined(false);
            target.authority.hostDefined(false);
        } else {
            // An absolute target never carries credentials to the proxy or the server.
            if (target.authority.userinfoDefined()) {
                target.authority.userinfo(std::string());
                target.authority.userinfoDefined(false);
            }
        }
    }

    std::shared_ptr<ClientRequest> request;
    try {
        request = connection.first->request(requestHeaders);
    } catch (boost::exception& e) {
        e << errinfo_source(EXCHANGE);
        throw;
    }
    // Lives in this frame, and the body fiber gets only its address.
    std::optional<BodyState> bodyState;
    BodyState* body = nullptr;
    if (!bodyCallback) {
        try {
            request->doRequest();
        } catch (boost::exception& e) {
            e << errinfo_source(EXCHANGE);
            throw;
        }
    } else {
        body = &bodyState.emplace(request, bodyCallback);
        Scheduler* scheduler = Scheduler::currentScheduler();
        scheduler->schedule([body] { runBodyCallback(*body); });
    }
    try {
        restore();
    } catch (...) {
        if (body) {
            // Even here the frame must not go away under the running body fiber.
            body->signal.wait();
        }
        throw;
    }

    try {
        request->ensureResponse();
    } catch (...) {
        tagCurrent(EXCHANGE);
        if (body) {
            body->signal.wait();
            // With no response to return, any failure of the body takes precedence over the one
            // from waiting.
            if (body->exception) {
                std::rethrow_exception(body->exception);
            }
        }
        throw;
    }
    if (body) {
        body->signal.wait();
        // A server may answer, say with a 401, before it has read the whole body. The write then
        // fails on the exchange, but the response is valid and is returned; only a failure of the
        // body's own source overrides it.
        if (body->exception && !body->exceptionWasExchange) {
            std::rethrow_exception(body->exception);
        }
    }
    return request;
}

namespace {

bool isIdempotent(const std::string& method) {
    // Methods whose repetition has the same effect as a single request; a POST is not among them.
    return method == GET || method == HEAD || method == PUT || method == DELETE ||
           method == OPTIONS || method == TRACE;
}

}  // namespace

std::shared_ptr<ClientRequest> RetryRequestBroker::request(Request& requestHeaders,
                                                           bool forceNewConnection,
                                                           const BodyCallback& bodyCallback) {
    unsigned int localCount = 0;
    // A counter supplied from outside can be shared with others, so it is accessed atomically
    // although it is a plain integer.
    unsigned int& count = retryCounter ? *retryCounter : localCount;
    std::atomic_ref<unsigned int> counter(count);
    // Decides inside the handler: returns to retry, rethrows to give up.
    auto retryOrRethrow = [&](const boost::exception& e, bool connectingToo, bool exchangeToo,
                              bool store) {
        const ExceptionSource* source = exceptionSource(e);
        // Untagged failures are never repeated. A CONNECTING failure may be repeated for every
        // method, since the request had not been sent.
        if (!source || (*source == CONNECTING && !connectingToo) ||
            (*source == EXCHANGE && !exchangeToo)) {
            throw;
        }
        // A failure on an established connection may have reached the server.
        if (*source == EXCHANGE && !repeatNonIdempotent &&
            !isIdempotent(requestHeaders.requestLine.method)) {
            throw;
        }
        // With the counter at 2 both forms give attempt 3, but only the stored one leaves 3 behind
        // for the next failure.
        unsigned int attempt = store ? counter.fetch_add(1) + 1 : counter.load() + 1;
        // Returning false gives up; without a callback the attempt number sets no limit.
        if (m_delayCallback && !m_delayCallback(attempt)) {
            throw;
        }
    };
    for (;;) {
        try {
            // The body callback runs again on each round and must be able to produce the body from
            // its start.
            std::shared_ptr<ClientRequest> result =
                parent()->request(requestHeaders, forceNewConnection, bodyCallback);
            counter.store(0);
            return result;
        } catch (const SocketException& e) {
            // The flags say whether CONNECTING and EXCHANGE failures may be repeated and whether
            // the counter keeps them. An unexpected end of data, for instance, is repeated only
            // for EXCHANGE and is counted. Types without a handler here pass straight through.
            retryOrRethrow(e, true, true, true);
        } catch (const PriorRequestFailedException& e) {
            retryOrRethrow(e, false, true, false);
        } catch (const PriorConnectionFailedException& e) {
            retryOrRethrow(e, true, true, false);
        } catch (const UnexpectedEofException& e) {
            retryOrRethrow(e, false, true, true);
        }
    }
}

std::shared_ptr<ClientRequest> RedirectRequestBroker::request(Request& requestHeaders,
                                                              bool forceNewConnection,
                                                              const BodyCallback& bodyCallback) {
    URI callerUri = requestHeaders.requestLine.uri;
    // Holds the first URI from the start, so a redirect back to it is caught too.
    std::set<URI> seen{callerUri};
    std::uint32_t redirects = 0;
    // The caller's credentials, kept back while the requests go to another origin.
    struct Credentials {
        AuthParams authorization;
        AuthParams proxyAuthorization;
        // Empty when the caller had no Cookie, so that restore adds none.
        std::optional<std::string> cookie;
    };
    std::optional<Credentials> withheld;
    const URI askedFor = callerUri;
    auto restore = [&] {
        // After 302 or 307 this is the URI the caller gave; after a 301 it is the new location.
        requestHeaders.requestLine.uri = callerUri;
        // After a permanent move to another origin the record targets that origin now: the
        // credentials meant for the first one stay out of it.
        if (withheld && sameOrigin(callerUri, askedFor)) {
            requestHeaders.request.authorization = withheld->authorization;
            requestHeaders.request.proxyAuthorization = withheld->proxyAuthorization;
            if (withheld->cookie) {
                requestHeaders.entity.extension["Cookie"] = *withheld->cookie;
            }
            withheld.reset();
        }
    };
    try {
        for (;;) {
            std::shared_ptr<ClientRequest> request =
                parent()->request(requestHeaders, forceNewConnection, bodyCallback);
            const Response& response = request->response();
            const int status = response.status.status;
            const bool follow = (status == 301 && follow301) || (status == 302 && follow302) ||
                                (status == 307 && follow307);
            if (!follow) {
                restore();
                return request;
            }
            // The limit itself is not reached: with 3, two redirects are followed and the third
            // throws.
            if (++redirects == m_maxRedirects) {
                VELTAN_THROW(CircularRedirectException(callerUri));
            }
            // The layer below has put the full URI back by now, so a relative Location can be
            // resolved against it.
            const URI current = requestHeaders.requestLine.uri;
            URI next = URI::resolveReference(current, response.response.location);
            if (current.schemeDefined() && current.scheme() == "https" &&
                (!next.schemeDefined() || next.scheme() != "https")) {
                VELTAN_THROW(InvalidResponseException("redirect away from https refused", request));
            }
            // A repeated URI ends a loop such as A, B, A before the limit does.
            if (!seen.insert(next).second) {
                VELTAN_THROW(CircularRedirectException(callerUri));
            }
            if (!sameOrigin(current, next) && !withheld) {
                // Saved only at the first change of origin. Going from A to B stores A's
                // credentials; from B to C they are only cleared again, and a return to A within
                // the chain does not bring them back.
                Credentials saved;
                saved.authorization = requestHeaders.request.authorization;
                saved.proxyAuthorization = requestHeaders.request.proxyAuthorization;
                auto cookie = requestHeaders.entity.extension.find("Cookie");
                if (cookie != requestHeaders.entity.extension.end()) {
                    saved.cookie = cookie->second;
                    requestHeaders.entity.extension.erase(cookie);
                }
                requestHeaders.request.authorization = AuthParams();
                requestHeaders.request.proxyAuthorization = AuthParams();
                withheld = std::move(saved);
            } else if (!sameOrigin(current, next)) {
                requestHeaders.request.authorization = AuthParams();
                requestHeaders.request.proxyAuthorization = AuthParams();
                requestHeaders.entity.extension.erase("Cookie");
            }
            requestHeaders.requestLine.uri = next;
            if (status == 301) {
                callerUri = next;
            }
            request->finish();
        }
    } catch (...) {
        // A failed chain, too, leaves the record with the caller's URI and, where allowed, the
        // credentials.
        restore();
        throw;
    }
}

std::shared_ptr<ClientRequest> UserAgentRequestBroker::request(Request& requestHeaders,
                                                               bool forceNewConnection,
                                                               const BodyCallback& bodyCallback) {
    // Replaces whatever user agent the record held, and the value stays there after the call.
    requestHeaders.request.userAgent = m_userAgent;
    return parent()->request(requestHeaders, forceNewConnection, bodyCallback);
}

}  // namespace HTTP
}  // namespace Veltan
