// The HTTP/1.1 client side of one connection: pipelined exchanges kept strictly in order.
//
// ClientConnection is one connection over one connected byte stream. Any number of fibers may
// issue requests on it at once: request heads and bodies are written one after another in the
// order the requests were queued, and responses are read in that same order. It remembers the
// first failure and an announced close, so that later requests fail early with
// PriorRequestFailedException or ConnectionVoluntarilyClosedException, and runs the idle timer
// by which a connection cache drops connections that sit unused.
//
// ClientRequest is one exchange on a connection: ClientConnection::request queues it and
// returns once it may write; the caller writes the body through requestStream (and closes it)
// or calls doRequest for a request without body, then reads the response head (ensureResponse,
// response) and the body (responseStream or responseMultipart), and calls finish or drops the
// request. Dropping an unfinished request aborts it, which poisons its connection.
//
// ClientRequest::RequestLogger writes every request head sent and every response head read to
// the logger "veltan:http:client" (whole heads at DEBUG, start lines at VERBOSE). Credentials
// never reach the log: every Authorization and Proxy-Authorization value and every Cookie and
// Set-Cookie header is written as "<hidden>".
//
// Ownership: held by shared pointers. Each request holds its connection; the connection
// refers to its requests by plain pointer only. A body stream handed out holds its request
// alive while the response body is read.
//
// Threads: everything runs on the caller's fiber. A request whose turn has not come parks its
// fiber and is rescheduled on its own scheduler by the fiber that hands the turn over. The
// connection's thread mutex guards only bookkeeping; it is never held across a fiber switch or
// I/O. One fiber may write a request body while another reads a response.
//
// Throws: PriorRequestFailedException and ConnectionVoluntarilyClosedException for exchanges
// that an earlier failure or close rules out; UnexpectedEofException when the connection ends
// before a response; BadMessageHeaderException, IncompleteMessageHeaderException and
// InvalidTransferEncodingException for unusable response heads; MissingMultipartBoundaryException;
// OperationAbortedException for a wait that a cancel ended; the stream's own exceptions for the
// exchange that failed first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "veltan/fiber.h"
#include "veltan/http/http.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/stream.h"

namespace Veltan {

class Scheduler;
class Timer;
class TimerManager;
class TimeoutStream;

namespace HTTP {

class ClientRequest;
class Multipart;

// The server announced that it closes the connection after an earlier response, or an earlier
// request asked to close it; a retry on another connection may succeed.
VELTAN_DEFINE_EXCEPTION(ConnectionVoluntarilyClosedException, PriorRequestFailedException);

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    using ptr = std::shared_ptr<ClientConnection>;

    // `stream` is connected; it is wrapped in a BufferedStream unless it can find and unread.
    // With a timer manager a TimeoutStream is inserted right above the innermost stream, and
    // the read, write and idle time-outs become available.
    explicit ClientConnection(Stream::ptr stream, TimerManager* timerManager = nullptr);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Queues a copy of `request` and returns once it owns the write side.
    std::shared_ptr<ClientRequest> request(const Request& request);

    // Whether the connection can take another request (no failure, no close announced).
    bool newRequestsAllowed();
    // Requests queued and not yet finished on both sides.
    std::uint32_t outstandingRequests();

    // Read time-out applied while responses are awaited and nothing is being written;
    // microseconds, ~0 for none.
    void readTimeout(std::uint64_t us) { m_readTimeout = us; }
    // Both need a timer manager (std::logic_error otherwise).
    void writeTimeout(std::uint64_t us);
    // `dg` runs on the timer manager once the connection has been idle for `us`.
    void idleTimeout(std::uint64_t us, std::function<void()> dg);

    std::uint32_t connectionNumber() const { return m_connectionNumber; }
    // The connection stream (buffered, above the time-out stream).
    const Stream::ptr& stream() const { return m_stream; }

    // The body stream of one message: the body-stream selection over this connection stream.
    Stream::ptr selectBodyStream(const GeneralHeaders& general, const EntityHeaders& entity,
                                 bool forRead, std::function<void()> onEnd,
                                 std::function<void()> onFailure);

private:
    friend class ClientRequest;
    using RequestList = std::list<ClientRequest*>;

    void initStream(Stream::ptr stream);
    void insertTimeoutStream();

    void scheduleNextRequest(ClientRequest* request);
    void scheduleNextResponse(ClientRequest* request);
    // With m_mutex held.
    void scheduleAllWaitingRequests();
    void scheduleAllWaitingResponses();
    void armIdleTimer();
    void cancelIdleTimer();
    // With m_mutex held: the read time-out the exchanges now call for.
    void wantReadTimeout(std::uint64_t us);
    // Without m_mutex: gives the time-out stream the latest wanted read time-out. Its setter
    // takes a fiber lock, which may switch fibers: never under m_mutex.
    void applyReadTimeout();
    RequestList::iterator find(ClientRequest* request);
    // Removes `it`, moving m_currentRequest along when it pointed there.
    void erase(RequestList::iterator it);

    Stream::ptr m_stream;
    // Request heads are written one at a time, and response heads read so: the memory of the
    // last one serves the next.
    std::string m_headText;
    Buffer m_headSpace;
    std::mutex m_mutex;
    std::shared_ptr<TimeoutStream> m_timeoutStream;
    std::uint64_t m_readTimeout = ~0ull;
    // What applyReadTimeout applies, and a count of its changes (both under m_mutex).
    std::uint64_t m_wantedReadTimeout = ~0ull;
    std::uint64_t m_readTimeoutChanges = 0;
    std::uint64_t m_idleTimeout = ~0ull;
    std::shared_ptr<Timer> m_idleTimer;
    TimerManager* m_timerManager;
    std::function<void()> m_idleCallback;
    RequestList m_pendingRequests;
    RequestList::iterator m_currentRequest;
    std::set<ClientRequest*> m_waitingResponses;
    bool m_allowNewRequests = true;
    bool m_priorRequestFailed = false;
    std::uint64_t m_requestCount = 0;
    std::uint64_t m_priorResponseFailed = ~0ull;
    std::uint64_t m_priorResponseClosed = ~0ull;
    std::uint32_t m_connectionNumber;
};

class ClientRequest : public std::enable_shared_from_this<ClientRequest> {
public:
    using ptr = std::shared_ptr<ClientRequest>;

    enum State : std::uint32_t { PENDING, WAITING, HEADERS, BODY, COMPLETE, ERROR, CANCELED };

    // Writes request and response heads to "veltan:http:client". Install a subclass with
    // setRequestLogger (meant for start-up; not synchronised with logging in progress).
    class RequestLogger {
    public:
        using ptr = std::shared_ptr<RequestLogger>;
        virtual ~RequestLogger() = default;
        virtual void logRequest(std::uint32_t connection, std::uint64_t request,
                                const Request& head, bool hideCredentials);
        virtual void logResponse(std::uint32_t connection, std::uint64_t request,
                                 const Request& requestHead, const Response& head);
    };
    // An empty pointer installs the default logger again.
    static void setRequestLogger(RequestLogger::ptr logger);
    // Copies with every credential replaced by "<hidden>", as the logger writes them.
    static Request hideCredentials(const Request& request);
    static Response hideCredentials(const Response& response);

    // Use ClientConnection::request.
    ClientRequest(std::shared_ptr<ClientConnection> connection, const Request& request);
    ~ClientRequest();
    ClientRequest(const ClientRequest&) = delete;
    ClientRequest& operator=(const ClientRequest&) = delete;

    Request& request() { return m_request; }
    std::uint64_t requestNumber() const { return m_requestNumber; }
    const std::shared_ptr<ClientConnection>& connection() const { return m_connection; }
    State requestState() const { return m_requestState; }
    State responseState() const { return m_responseState; }
    EntityHeaders& requestTrailer() { return m_requestTrailer; }
    const EntityHeaders& responseTrailer() const { return m_responseTrailer; }

    // Writes the head (once); completes the request part when it has no body.
    void doRequest();
    // The body stream, the same on every call; close it when the body is written. A request
    // without body gets a stream that takes no bytes.
    Stream::ptr requestStream();

    // Reads, checks and keeps the response head (in turn); a failure is thrown again on every
    // later call. Interim 1xx responses other than 101 are read past.
    void ensureResponse();
    const Response& response();
    // Whether the response has a body (an empty one included).
    bool hasResponseBody();
    // The response body; the shared null stream when there is none; empty when the body was
    // handed out before and is gone.
    Stream::ptr responseStream();
    // The response body as a multipart reader over the Content-Type's "boundary", the same
    // reader while the caller holds it; reading past its closing delimiter completes the
    // response. Throws MissingMultipartBoundaryException when the boundary is absent.
    std::shared_ptr<Multipart> responseMultipart();
    // The connection stream itself, after the head: a CONNECT tunnel.
    Stream::ptr stream();

    // `abort` tears down the exchange even when its response is not being read; `error` marks
    // the states ERROR rather than CANCELED.
    void cancel(bool abort = false, bool error = false);
    // Ends the exchange so the connection can serve the next: an unsent body cancels it, an
    // unread response body is drained (a multipart one part by part).
    void finish();

private:
    friend class ClientConnection;

    void waitForRequest();
    void requestDone();
    void requestFailed();
    void responseDone();
    bool requestHasBody() const;
    // Parks the calling fiber until the connection schedules it (m_mutex held on entry,
    // released while parked, held again on return).
    void park(std::unique_lock<std::mutex>& lock);
    void wake();
    [[noreturn]] void throwPriorFailure();
    void clearRequestCallbacks();
    void clearResponseCallbacks();
    std::string prefix() const;

    std::shared_ptr<ClientConnection> m_connection;
    std::uint64_t m_requestNumber = 0;
    Scheduler* m_scheduler = nullptr;
    Fiber::ptr m_fiber;
    Request m_request;
    Response m_response;
    EntityHeaders m_requestTrailer;
    EntityHeaders m_responseTrailer;
    // The request side (which writes the head and body) and the response side (which reads the
    // answer) run on different fibers, often on different threads, and each reads the other's
    // state without the connection's mutex; steps that depend on both states take the mutex.
    std::atomic<State> m_requestState{WAITING};
    std::atomic<State> m_responseState{PENDING};
    std::exception_ptr m_responseException;
    bool m_responseBodyTaken = false;
    Stream::ptr m_requestBodyStream;
    std::weak_ptr<Stream> m_responseBodyStream;
    std::weak_ptr<Multipart> m_responseMultipart;
};

// Rules a response head is held to; pure functions of the head.
//
// checkTransferCodings drops every "identity" entry and throws InvalidTransferEncodingException
// (saying why) unless what remains is empty or ends with "chunked" after only "gzip",
// "x-gzip" and "deflate".
void checkTransferCodings(CodingList& codings);
// Whether the connection closes once the response to a `method` request has been read: an
// HTTP/1.0 answer without Keep-Alive (Connection or Proxy-Connection), an HTTP/1.1 answer with
// "close", a Proxy-Connection "close", a body (`hasBody`) that only the connection's end can
// delimit, and an accepted CONNECT. The codings must have been checked. Throws
// BadMessageHeaderException for a version other than 1.0 and 1.1.
bool closesConnection(const std::string& method, const Response& response, bool hasBody);

}  // namespace HTTP
}  // namespace Veltan
