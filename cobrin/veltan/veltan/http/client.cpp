/*
 * Runs pipelined HTTP/1.x exchanges over one stream. A connection queues its unfinished requests
 * in the order of their numbers: the front one may read its response, the one at m_currentRequest
 * may write, and fibers whose turn has not come are parked until a finishing or failing request
 * wakes them. An entry leaves the queue when both its sides are over. Marks on the connection hold
 * the number of the response that closed or broke it, and later requests are refused by comparing
 * with them. The connection's mutex guards queue, marks and wake-ups; blocking reads, writes and
 * flushes run outside it.
 */
#include "veltan/http/client.h"

#include <atomic>
#include <cassert>
#include <sstream>

#include "veltan/http/body.h"
#include "veltan/http/chunked.h"
#include "veltan/http/multipart.h"
#include "veltan/http/parser.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/limited.h"
#include "veltan/streams/null.h"
#include "veltan/streams/timeout.h"
#include "veltan/streams/transfer.h"
#include "veltan/timer.h"

namespace Veltan {
namespace HTTP {

namespace {

const Logger::ptr& clientLog() {
    static const Logger::ptr log = lookupLogger("veltan:http:client");
    return log;
}

std::atomic<std::uint32_t> g_connectionCount{0};

ClientRequest::RequestLogger::ptr& installedLogger() {
    static ClientRequest::RequestLogger::ptr logger =
        std::make_shared<ClientRequest::RequestLogger>();
    return logger;
}

// Relies on the order of the State enumerators, which decides who removes a queue entry: a side
// that failed or was cancelled has to count as over just like one that completed.
bool isAtLeastComplete(ClientRequest::State state) {
    return state >= ClientRequest::COMPLETE;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
    return !caseinsensitiveless()(a, b) && !caseinsensitiveless()(b, a);
}

// What a request body stream is switched to when its exchange is cancelled: it refuses every
// operation with OperationAbortedException, so a caller still writing gets an error, not the
// connection.
class CancelledStream : public Stream {
public:
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    void close(CloseType) override {}
    std::size_t read(void*, std::size_t) override { VELTAN_THROW(OperationAbortedException()); }
    std::size_t read(Buffer&, std::size_t) override { VELTAN_THROW(OperationAbortedException()); }
    std::size_t write(const void*, std::size_t) override {
        VELTAN_THROW(OperationAbortedException());
    }
    std::size_t write(const Buffer&, std::size_t) override {
        VELTAN_THROW(OperationAbortedException());
    }
    void flush(bool) override { VELTAN_THROW(OperationAbortedException()); }
};

// Other kinds of stream are left alone. Response callbacks own a reference to their request, so
// clearing them can end its life: callers that go on using the request hold a reference of their
// own.
void clearCallbacks(const Stream::ptr& stream) {
    if (auto notify = std::dynamic_pointer_cast<NotifyStream>(stream)) {
        notify->onEof = nullptr;
        notify->onException = nullptr;
        notify->onClose = nullptr;
    }
}

// Writes all of `text`: streams may take less than asked.
void writeAll(Stream& stream, const std::string& text) {
    Buffer buffer;
    buffer.copyIn(text.data(), text.size());
    while (buffer.readAvailable() > 0) {
        std::size_t written = stream.write(buffer, buffer.readAvailable());
        buffer.consume(written);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ClientConnection

ClientConnection::ClientConnection(Stream::ptr stream, TimerManager* timerManager)
    : m_timerManager(timerManager), m_connectionNumber(++g_connectionCount) {
    initStream(std::move(stream));
    // The end position means that nobody is writing; the first request to arrive then takes the
    // connection without waiting.
    m_currentRequest = m_pendingRequests.end();
    VELTAN_LOG_TRACE(clientLog()) << "ClientConnection " << m_connectionNumber << " = " << this;
    if (m_timerManager) {
        insertTimeoutStream();
    }
}

ClientConnection::~ClientConnection() {
    if (m_idleTimer) {
        m_idleTimer->cancel();
    }
}

void ClientConnection::initStream(Stream::ptr stream) {
    m_stream = std::move(stream);
    // Lines are searched for in the stream and bytes read too far are put back, so a stream that
    // cannot do both gets a buffer on top, which owns it.
    if (!m_stream->supportsUnread() || !m_stream->supportsFind()) {
        auto buffered = std::make_shared<BufferedStream>(m_stream, true);
        buffered->setReturnShortReads(true);
        m_stream = buffered;
    }
}

// The time-out stream goes right above the innermost stream (the socket), below buffering and
// TLS, so that it times the network and not the layers' own work.
void ClientConnection::insertTimeoutStream() {
    // Walks down to the lowest filter and slips the new stream in under it. For a buffer over TLS
    // over a socket that is the TLS layer, giving buffer, TLS, time-out, socket. With no filter at
    // all the time-out stream becomes the top.
    FilterStream* innermost = nullptr;
    for (Stream* s = m_stream.get(); auto filter = dynamic_cast<FilterStream*>(s);
         s = filter->parent().get()) {
        innermost = filter;
    }
    if (innermost) {
        m_timeoutStream =
            std::make_shared<TimeoutStream>(innermost->parent(), *m_timerManager, true);
        innermost->parent(m_timeoutStream);
    } else {
        m_timeoutStream = std::make_shared<TimeoutStream>(m_stream, *m_timerManager, true);
        m_stream = m_timeoutStream;
    }
}

std::shared_ptr<ClientRequest> ClientConnection::request(const Request& request) {
    // Waiting is a second step because it needs the finished object: the queue stores its address.
    // The call returns only when it is this request's turn to write, or throws.
    auto result = std::make_shared<ClientRequest>(shared_from_this(), request);
    result->waitForRequest();
    return result;
}

bool ClientConnection::newRequestsAllowed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The value ~0 in a mark means that no response has closed or failed yet. The answer may be
    // outdated once the lock is released; waitForRequest tests the same conditions again.
    return m_allowNewRequests && m_priorResponseClosed == ~0ull && m_priorResponseFailed == ~0ull &&
           !m_priorRequestFailed;
}

std::uint32_t ClientConnection::outstandingRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::uint32_t>(m_pendingRequests.size());
}

void ClientConnection::writeTimeout(std::uint64_t us) {
    if (!m_timeoutStream) {
        throw std::logic_error("writeTimeout needs a connection with a timer manager");
    }
    m_timeoutStream->setWriteTimeout(us);
}

void ClientConnection::idleTimeout(std::uint64_t us, std::function<void()> dg) {
    if (!m_timerManager) {
        throw std::logic_error("idleTimeout needs a connection with a timer manager");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old timer carries the old interval and callback, so it goes first. With requests pending
    // no timer is started here; scheduleNextResponse starts it after the last response. An
    // interval of ~0 switches the time-out off.
    cancelIdleTimer();
    m_idleTimeout = us;
    m_idleCallback = std::move(dg);
    if (m_idleTimeout != ~0ull && m_pendingRequests.empty()) {
        armIdleTimer();
    }
}

void ClientConnection::armIdleTimer() {
    m_idleTimer = m_timerManager->registerTimer(m_idleTimeout, m_idleCallback);
}

void ClientConnection::cancelIdleTimer() {
    if (m_idleTimer) {
        m_idleTimer->cancel();
        m_idleTimer.reset();
    }
}

void ClientConnection::wantReadTimeout(std::uint64_t us) {
    // Only notes the value, under the caller's lock. Setting the stream is left to
    // applyReadTimeout, which must be called without the lock.
    m_wantedReadTimeout = us;
    ++m_readTimeoutChanges;
}

// Two fibers may apply at once in either order: each applies again until no change came in
// while it set the stream, so the last change wins.
void ClientConnection::applyReadTimeout() {
    if (!m_timeoutStream) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Example: this fiber notes change 4 and sets its value while another raises the count to
        // 5. The counts differ, so the loop runs again and sets the value of change 5.
        const std::uint64_t us = m_wantedReadTimeout;
        const std::uint64_t change = m_readTimeoutChanges;
        lock.unlock();
        m_timeoutStream->setReadTimeout(us);
        lock.lock();
        if (change == m_readTimeoutChanges) {
            return;
        }
    }
}

Stream::ptr ClientConnection::selectBodyStream(const GeneralHeaders& general,
                                               const EntityHeaders& entity, bool forRead,
                                               std::function<void()> onEnd,
                                               std::function<void()> onFailure) {
    return HTTP::selectBodyStream(m_stream, general, entity, forRead, std::move(onEnd),
                                  std::move(onFailure));
}

ClientConnection::RequestList::iterator ClientConnection::find(ClientRequest* request) {
    // Returns the end position for a request that has already left the queue, which callers must
    // expect after a failure. The mutex must be held.
    for (auto it = m_pendingRequests.begin(); it != m_pendingRequests.end(); ++it) {
        if (*it == request) {
            return it;
        }
    }
    return m_pendingRequests.end();
}

void ClientConnection::erase(RequestList::iterator it) {
    // Removing the writer's entry moves the writing turn to the one behind it, so a caller must
    // not advance m_currentRequest as well. Iterators to other entries have to stay valid.
    if (it == m_currentRequest) {
        m_currentRequest = m_pendingRequests.erase(it);
    } else {
        m_pendingRequests.erase(it);
    }
}

void ClientConnection::scheduleNextRequest(ClientRequest* request) {
    // Ends the writing side of a request: flushes if need be, passes the turn to the next, and
    // removes the entry if the response was over first. Closing is decided on the way but done at
    // the end, without the lock, because it may block.
    Stream::CloseType closeType = static_cast<Stream::CloseType>(0);
    bool readTimeoutChanged = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        VELTAN_LOG_TRACE(clientLog()) << request->prefix() << " request complete";
        assert(m_currentRequest != m_pendingRequests.end() && *m_currentRequest == request);
        // With another request queued behind, that one's flush carries these bytes too: of three
        // requests written back to back only the third flushes.
        bool flush = std::next(m_currentRequest) == m_pendingRequests.end();
        if (flush && Scheduler::currentScheduler()) {
            // Requests issued at the same moment by other fibers then share one flush.
            lock.unlock();
            Scheduler::yield();
            lock.lock();
            flush = std::next(m_currentRequest) == m_pendingRequests.end();
        }
        if (flush) {
            // The flush may wait for the network, so it runs without the lock, and other fibers
            // can queue up or read responses meanwhile.
            lock.unlock();
            if (!m_allowNewRequests) {
                closeType = Stream::WRITE;
            }
            VELTAN_LOG_TRACE(clientLog()) << m_connectionNumber << " flushing";
            try {
                m_stream->flush(true);
            } catch (...) {
                request->requestFailed();
                throw;
            }
            lock.lock();
        }
        request->m_requestState = ClientRequest::COMPLETE;
        ++m_currentRequest;
        // The server may answer before the request is fully sent. scheduleNextResponse then left
        // the entry in place, and removing it and closing the connection fall to this side.
        if (isAtLeastComplete(request->m_responseState)) {
            assert(m_pendingRequests.front() == request);
            erase(m_pendingRequests.begin());
            if (request->m_requestNumber >= m_priorResponseClosed ||
                request->m_requestNumber >= m_priorResponseFailed) {
                closeType = Stream::BOTH;
                VELTAN_LOG_TRACE(clientLog()) << m_connectionNumber << " closing";
            }
        }
        if (m_currentRequest != m_pendingRequests.end()) {
            ClientRequest* next = *m_currentRequest;
            // The state is set before the wake-up: waitForRequest tells by HEADERS that it was
            // given the turn and still has an entry.
            next->m_requestState = ClientRequest::HEADERS;
            VELTAN_LOG_TRACE(clientLog()) << next->prefix() << " scheduling request";
            next->wake();
        } else if (m_timeoutStream) {
            // Only now that everything is sent does the wait for an answer count against the read
            // time-out; waitForRequest switched it off when writing began.
            wantReadTimeout(m_readTimeout);
            readTimeoutChanged = true;
        }
    }
    if (readTimeoutChanged) {
        applyReadTimeout();
    }
    // Closing just the write side needs a stream that can do so; otherwise it is left open. Errors
    // are dropped because the request itself has already been sent.
    if (closeType == Stream::BOTH ||
        (closeType == Stream::WRITE && m_stream->supportsHalfClose())) {
        try {
            m_stream->close(closeType);
        } catch (...) {
        }
    }
}

void ClientConnection::scheduleNextResponse(ClientRequest* request) {
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request->m_responseState = ClientRequest::COMPLETE;
        VELTAN_LOG_TRACE(clientLog()) << request->prefix() << " response complete";
        assert(!m_pendingRequests.empty() && m_pendingRequests.front() == request);
        auto nextIt = std::next(m_pendingRequests.begin());
        ClientRequest* next = nextIt == m_pendingRequests.end() ? nullptr : *nextIt;
        // When the request is still being sent, its entry stays for scheduleNextRequest to remove.
        if (isAtLeastComplete(request->m_requestState)) {
            erase(m_pendingRequests.begin());
            close = request->m_requestNumber >= m_priorResponseClosed ||
                    request->m_requestNumber >= m_priorResponseFailed;
        }
        // A next request that has not asked for its response yet is not woken; once this entry is
        // gone, ensureResponse finds that request at the front of the queue.
        if (next && next->m_responseState == ClientRequest::WAITING) {
            m_waitingResponses.erase(next);
            next->m_responseState = ClientRequest::HEADERS;
            VELTAN_LOG_TRACE(clientLog()) << next->prefix() << " scheduling response";
            next->wake();
        }
        // The last response starts the idle period anew; waitForRequest cancels the timer when the
        // connection is used again.
        if (!next && m_idleTimeout != ~0ull && m_timerManager) {
            cancelIdleTimer();
            armIdleTimer();
        }
    }
    if (close && m_stream->supportsHalfClose()) {
        VELTAN_LOG_TRACE(clientLog()) << m_connectionNumber << " closing";
        try {
            m_stream->close(Stream::READ);
        } catch (...) {
        }
    }
}

void ClientConnection::scheduleAllWaitingRequests() {
    VELTAN_LOG_TRACE(clientLog()) << m_connectionNumber << " scheduling all requests";
    // The caller holds the mutex and has already set a failure or closing mark, or the woken
    // fibers would take the connection for usable. Their state stays WAITING, by which
    // waitForRequest knows that the entry is already gone.
    for (auto it = m_currentRequest; it != m_pendingRequests.end();) {
        ClientRequest* request = *it;
        if (request->m_requestState == ClientRequest::WAITING) {
            VELTAN_LOG_TRACE(clientLog()) << request->prefix() << " scheduling request";
            request->wake();
            auto next = std::next(it);
            erase(it);
            it = next;
        } else {
            ++it;
        }
    }
}

void ClientConnection::scheduleAllWaitingResponses() {
    VELTAN_LOG_TRACE(clientLog()) << m_connectionNumber << " scheduling all responses";
    // Only responses behind the earlier mark are given up. With a mark of 3, a fiber waiting for
    // response 4 is woken with ERROR, while 3 itself and those before it are left alone.
    std::uint64_t mark = std::min(m_priorResponseFailed, m_priorResponseClosed);
    auto end = m_currentRequest == m_pendingRequests.end() ? m_pendingRequests.end()
                                                           : std::next(m_currentRequest);
    for (auto it = m_pendingRequests.begin(); it != end;) {
        ClientRequest* request = *it;
        auto next = std::next(it);
        if (request->m_requestNumber > mark) {
            switch (request->m_responseState) {
                // Nobody is parked here; a pending response meets the mark when ensureResponse is
                // called.
                case ClientRequest::PENDING:
                case ClientRequest::ERROR:
                    break;
                case ClientRequest::WAITING:
                    VELTAN_LOG_TRACE(clientLog()) << request->prefix() << " scheduling response";
                    request->m_responseState = ClientRequest::ERROR;
                    request->wake();
                    m_waitingResponses.erase(request);
                    // A request still being written keeps its entry, as m_currentRequest points at
                    // it; the writing side removes it later.
                    if (isAtLeastComplete(request->m_requestState)) {
                        erase(it);
                    }
                    break;
                default:
                    // Responses are read in order: none after the mark can have started.
                    assert(false);
                    break;
            }
        }
        it = next;
    }
}

// ---------------------------------------------------------------------------------------------
// ClientRequest: request side

ClientRequest::ClientRequest(std::shared_ptr<ClientConnection> connection, const Request& request)
    : m_connection(std::move(connection)), m_request(request) {}

ClientRequest::~ClientRequest() {
    // An exchange that is not over is aborted, which ends the connection's use for later requests;
    // a finished one has nothing to cancel. Exceptions must not leave a destructor.
    try {
        cancel(true, false);
    } catch (...) {
    }
    // The caller may still hold the body stream, and its callbacks use a plain pointer to this
    // request.
    clearRequestCallbacks();
}

std::string ClientRequest::prefix() const {
    return std::to_string(m_connection->m_connectionNumber) + "-" + std::to_string(m_requestNumber);
}

void ClientRequest::park(std::unique_lock<std::mutex>& lock) {
    // Recorded while the lock is held, so that a wake-up arriving right after the unlock finds the
    // fiber. The lock is held again on return, and the caller must then read the states anew.
    // Needs a running scheduler.
    m_scheduler = Scheduler::currentScheduler();
    m_fiber = Fiber::currentFiber();
    lock.unlock();
    Scheduler::yieldTo();
    lock.lock();
}

void ClientRequest::wake() {
    // Does nothing for a request that is not parked, and forgets the fiber once scheduled, so a
    // second wake-up cannot resume it twice. The mutex must be held.
    if (m_fiber) {
        m_scheduler->schedule(std::move(m_fiber));
        m_fiber.reset();
        m_scheduler = nullptr;
    }
}

void ClientRequest::throwPriorFailure() {
    // When both marks apply, the announced end of the connection is reported rather than the
    // failure. The mutex must be held, since the marks are read.
    if (m_connection->m_priorResponseClosed <= m_requestNumber) {
        VELTAN_THROW(ConnectionVoluntarilyClosedException());
    }
    VELTAN_THROW(PriorRequestFailedException());
}

void ClientRequest::waitForRequest() {
    ClientConnection& c = *m_connection;
    std::unique_lock<std::mutex> lock(c.m_mutex);
    if (!c.m_allowNewRequests || c.m_priorResponseClosed != ~0ull) {
        // Refused before it is queued. Both states become ERROR so that the destructor finds
        // nothing to cancel and leaves the connection alone.
        m_requestState = m_responseState = ERROR;
        VELTAN_THROW(ConnectionVoluntarilyClosedException());
    }
    if (c.m_priorRequestFailed || c.m_priorResponseFailed != ~0ull) {
        m_requestState = m_responseState = ERROR;
        VELTAN_THROW(PriorRequestFailedException());
    }
    c.cancelIdleTimer();
    bool idle = c.m_currentRequest == c.m_pendingRequests.end();
    // Number and queue position are given under one lock, so the numbers rise along the queue; the
    // comparisons with the marks depend on it.
    m_requestNumber = ++c.m_requestCount;
    auto it = c.m_pendingRequests.insert(c.m_pendingRequests.end(), this);
    if (idle) {
        c.m_currentRequest = it;
        m_requestState = HEADERS;
        VELTAN_LOG_TRACE(clientLog()) << prefix() << " requesting";
        if (c.m_timeoutStream) {
            // While a request is being sent, a slow upload must not run into the read time-out.
            // The lock is released next because applyReadTimeout takes it itself.
            c.wantReadTimeout(~0ull);
            lock.unlock();
            c.applyReadTimeout();
        }
        return;
    }
    VELTAN_LOG_TRACE(clientLog()) << prefix() << " waiting to request";
    park(lock);
    VELTAN_LOG_TRACE(clientLog()) << prefix() << " requesting";
    // A wake-up means either that the turn has come or that the connection is no longer usable;
    // the marks tell which.
    if (c.m_priorResponseClosed == ~0ull && c.m_priorResponseFailed == ~0ull &&
        !c.m_priorRequestFailed) {
        return;
    }
    // The turn was given before this fiber saw the failure, so the entry is still queued and has
    // to be removed here. In the WAITING state it was removed by whoever woke the fiber.
    if (m_requestState == HEADERS) {
        c.erase(c.m_currentRequest);
    }
    m_requestState = m_responseState = ERROR;
    if (c.m_priorResponseClosed != ~0ull) {
        VELTAN_THROW(ConnectionVoluntarilyClosedException());
    }
    VELTAN_THROW(PriorRequestFailedException());
}

bool ClientRequest::requestHasBody() const {
    return hasMessageBody(m_request.requestLine.method, m_request.general, m_request.entity, 0,
                          false);
}

void ClientRequest::doRequest() {
    if (m_requestState > HEADERS) {
        return;
    }
    if (m_requestState != HEADERS) {
        throw std::logic_error("doRequest before the request owns the connection");
    }
    // Checked before a byte is written, so a wrong list leaves the stream untouched. The loop
    // stops short of the last entry, and an empty list passes.
    const CodingList& codings = m_request.general.transferEncoding;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        const std::string& v = codings[i].value;
        if (v != "gzip" && v != "x-gzip" && v != "deflate") {
            throw std::invalid_argument("transfer-coding before the last must be a compression");
        }
    }
    Version& version = m_request.requestLine.version;
    // 255.255 marks a version that is not set. HTTP/1.1 demands a Host field, so without a host
    // the request goes out as 1.0.
    if (version.major == 255 && version.minor == 255) {
        version = m_request.request.host.empty() ? Version{1, 0} : Version{1, 1};
    }
    StringSet& connection = m_request.general.connection;
    bool disallow = false;
    // HTTP/1.0 closes after an answer unless Keep-Alive is agreed; HTTP/1.1 stays open unless
    // close is sent. The fields are added to the stored request, so the logger sees them too.
    if (version == Version{1, 0}) {
        if (!connection.count("close")) {
            connection.insert("Keep-Alive");
        }
        if (!connection.count("Keep-Alive")) {
            connection.insert("close");
            disallow = true;
        }
    } else if (connection.count("close")) {
        disallow = true;
    }
    if (disallow) {
        std::lock_guard<std::mutex> lock(m_connection->m_mutex);
        m_connection->m_allowNewRequests = false;
    }
    // TE concerns only this hop, and HTTP/1.1 requires such a field to be named in Connection.
    if (!m_request.request.te.empty()) {
        connection.insert("TE");
    }
    try {
        // The connection's text of the last head is written over: heads go one at a time.
        std::string& head = m_connection->m_headText;
        head.clear();
        std::ostringstream os(std::move(head));
        os << m_request;
        head = std::move(os).str();
        installedLogger()->logRequest(m_connection->m_connectionNumber, m_requestNumber, m_request,
                                      true);
        writeAll(*m_connection->m_stream, head);
        // With a body the turn to write is kept until the body stream ends and calls requestDone;
        // without one it is passed on at once.
        if (requestHasBody()) {
            m_requestState = BODY;
        } else {
            VELTAN_LOG_TRACE(clientLog()) << prefix() << " no request body";
            m_connection->scheduleNextRequest(this);
        }
    } catch (...) {
        // Does nothing if scheduleNextRequest has already reported a failed flush. Otherwise it
        // may throw a more telling exception, which then replaces the current one.
        requestFailed();
        throw;
    }
}

Stream::ptr ClientRequest::requestStream() {
    if (m_requestState == ERROR) {
        std::lock_guard<std::mutex> lock(m_connection->m_mutex);
        if (m_connection->m_priorResponseClosed <= m_requestNumber) {
            VELTAN_THROW(ConnectionVoluntarilyClosedException());
        }
        VELTAN_THROW(PriorRequestFailedException());
    }
    if (m_requestBodyStream) {
        return m_requestBodyStream;
    }
    doRequest();
    if (requestHasBody()) {
        // The callbacks take a plain pointer: the request owns this stream, and a shared reference
        // back would keep both alive.
        m_requestBodyStream = m_connection->selectBodyStream(
            m_request.general, m_request.entity, false, [this] { requestDone(); },
            [this] { requestFailed(); });
    } else {
        m_requestBodyStream = std::make_shared<LimitedStream>(NullStream::getPtr(), 0, true);
    }
    return m_requestBodyStream;
}

void ClientRequest::clearRequestCallbacks() {
    if (m_requestBodyStream) {
        clearCallbacks(m_requestBodyStream);
    }
}

void ClientRequest::requestDone() {
    VELTAN_LOG_TRACE(clientLog()) << prefix() << " request complete";
    clearRequestCallbacks();
    try {
        // The chunked stream has written only the last-chunk line. The trailer fields and the
        // empty line follow here, before the next request's head can go out on the same stream.
        if (!m_request.general.transferEncoding.empty()) {
            std::ostringstream os;
            os << m_requestTrailer << "\r\n";
            VELTAN_LOG_DEBUG(clientLog()) << prefix() << " " << os.str();
            writeAll(*m_connection->m_stream, os.str());
        }
    } catch (...) {
        requestFailed();
        throw;
    }
    m_connection->scheduleNextRequest(this);
}

void ClientRequest::requestFailed() {
    if (m_requestState == ERROR) {
        return;
    }
    VELTAN_LOG_TRACE(clientLog()) << prefix() << " request failed";
    clearRequestCallbacks();
    ClientConnection& c = *m_connection;
    std::unique_lock<std::mutex> lock(c.m_mutex);
    c.m_priorRequestFailed = true;
    // The head, or the final flush of a request without a body, failed. What happens to the entry
    // depends on how far the response got.
    if (m_requestState == HEADERS) {
        switch (m_responseState) {
            case PENDING:
                m_responseState = CANCELED;
                c.erase(c.m_currentRequest);
                break;
            case WAITING:
                // A fiber is parked for this response and must be woken to see CANCELED.
                c.m_waitingResponses.erase(this);
                c.erase(c.m_currentRequest);
                VELTAN_LOG_TRACE(clientLog()) << prefix() << " scheduling response";
                m_responseState = CANCELED;
                wake();
                break;
            case HEADERS:
                // Another fiber is reading the response head; cancelling the read gets it out.
                // That fiber removes the entry itself, so only the writing turn moves on.
                c.m_stream->cancelRead();
                ++c.m_currentRequest;
                break;
            case BODY:
                // The body may still be read to its end, and scheduleNextResponse then removes the
                // entry.
                ++c.m_currentRequest;
                break;
            default:
                // The response is already over, so the entry has to be removed here.
                ++c.m_currentRequest;
                c.erase(c.m_pendingRequests.begin());
                break;
        }
    } else if (c.m_currentRequest != c.m_pendingRequests.end() && *c.m_currentRequest == this) {
        // The failure came after the head was sent. The server may already be answering, so the
        // response side is left as it is.
        ++c.m_currentRequest;
        if (isAtLeastComplete(m_responseState)) {
            c.erase(c.m_pendingRequests.begin());
        }
    }
    m_requestState = ERROR;
    c.scheduleAllWaitingRequests();
    // An earlier cause outranks the caller's own exception. With a failure mark of 2, request 3
    // gets PriorRequestFailedException, while for request 2 itself this returns normally and the
    // caller rethrows the original.
    if (c.m_priorResponseClosed <= m_requestNumber) {
        VELTAN_THROW(ConnectionVoluntarilyClosedException());
    }
    if (c.m_priorResponseFailed < m_requestNumber) {
        VELTAN_THROW(PriorRequestFailedException());
    }
}

void ClientRequest::cancel(bool abort, bool error) {
    if (isAtLeastComplete(m_requestState) && isAtLeastComplete(m_responseState)) {
        return;
    }
    // The body stream's callbacks may hold the last reference; keep the request alive while
    // they are cleared (nothing to keep during destruction).
    auto self = weak_from_this().lock();
    VELTAN_LOG_TRACE(clientLog()) << prefix() << (abort ? " aborting" : " cancelling");
    if (auto notify = std::dynamic_pointer_cast<NotifyStream>(m_requestBodyStream)) {
        // Cleared before the parent is changed, so that nothing done with the stream afterwards
        // reaches requestDone.
        clearCallbacks(notify);
        notify->parent(std::make_shared<CancelledStream>());
    }
    clearResponseCallbacks();
    bool waiting = m_responseState == WAITING;
    // Only a response whose head is being read has a fiber that will clean up after itself; in any
    // other state the entry has to go now.
    if (m_responseState != HEADERS) {
        abort = true;
    }
    ClientConnection& c = *m_connection;
    bool front = false;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(c.m_mutex);
        // The lowest number wins: if 5 failed and now 3 is cancelled, 3 becomes the mark, and
        // requests 1 and 2 stay below it.
        c.m_priorResponseFailed = std::min(c.m_priorResponseFailed, m_requestNumber);
        State state = error ? ERROR : CANCELED;
        if (m_requestState < COMPLETE) {
            m_requestState = state;
        }
        if (abort && m_responseState < COMPLETE) {
            m_responseState = state;
        }
        auto it = c.find(this);
        if (it != c.m_pendingRequests.end()) {
            queued = true;
            front = it == c.m_pendingRequests.begin();
            if (abort) {
                c.erase(it);
            } else if (c.m_currentRequest == it) {
                ++c.m_currentRequest;
            }
        }
        if (waiting) {
            c.m_waitingResponses.erase(this);
            VELTAN_LOG_TRACE(clientLog()) << prefix() << " scheduling response";
            wake();
        }
        c.scheduleAllWaitingRequests();
        c.scheduleAllWaitingResponses();
    }
    // Ahead of this request others may still be reading their responses, so the read is stopped
    // only for the front one.
    if (queued && front) {
        c.m_stream->cancelRead();
    }
    c.m_stream->cancelWrite();
}

void ClientRequest::finish() {
    if (m_requestState != COMPLETE) {
        cancel(true, false);
        return;
    }
    if (!hasResponseBody()) {
        return;
    }
    if (m_response.entity.contentType.type == "multipart") {
        std::shared_ptr<Multipart> multipart = m_responseMultipart.lock();
        // A body handed out and since dropped cannot be drained, as only weak references are kept
        // here; one never handed out is opened now just to be skipped.
        if (!multipart && !m_responseBodyTaken) {
            multipart = responseMultipart();
        }
        if (!multipart) {
            cancel(true, false);
            return;
        }
        while (multipart->nextPart()) {
        }
        return;
    }
    Stream::ptr body = m_responseBodyStream.lock();
    if (!body && !m_responseBodyTaken) {
        body = responseStream();
    }
    if (!body) {
        cancel(true, false);
        return;
    }
    // Reading to the end fires the stream's callback, so responseDone runs and the next response
    // can start.
    transferStream(*body, NullStream::get());
}

// ---------------------------------------------------------------------------------------------
// Rules of a response head

void checkTransferCodings(CodingList& codings) {
    // Identity means no coding and is removed from the caller's list, so that afterwards an empty
    // list says that the body is not chunked.
    for (auto it = codings.begin(); it != codings.end();) {
        it = equalsIgnoringCase(it->value, "identity") ? codings.erase(it) : std::next(it);
    }
    if (codings.empty()) {
        return;
    }
    // Without chunked as the outermost coding the end of the body could not be told from the
    // framing. "gzip, chunked" passes; "chunked, gzip" is refused here and "chunked, chunked"
    // below.
    if (!equalsIgnoringCase(codings.back().value, "chunked")) {
        VELTAN_THROW(InvalidTransferEncodingException("The last transfer-coding is not chunked."));
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        const std::string& v = codings[i].value;
        if (equalsIgnoringCase(v, "deflate") || equalsIgnoringCase(v, "gzip") ||
            equalsIgnoringCase(v, "x-gzip")) {
            continue;
        }
        if (equalsIgnoringCase(v, "chunked")) {
            VELTAN_THROW(
                InvalidTransferEncodingException("chunked transfer-coding applied multiple times"));
        }
        if (equalsIgnoringCase(v, "compress") || equalsIgnoringCase(v, "x-compress")) {
            VELTAN_THROW(
                InvalidTransferEncodingException("compress transfer-coding is unsupported"));
        }
        VELTAN_THROW(InvalidTransferEncodingException("Unrecognized transfer-coding: " + v));
    }
}

bool closesConnection(const std::string& method, const Response& response, bool hasBody) {
    bool close;
    const Version& version = response.status.version;
    const GeneralHeaders& general = response.general;
    // 1.0 ends the connection unless the answer agrees to Keep-Alive, 1.1 only when it says close.
    // Any other version is refused.
    if (version == Version{1, 0}) {
        close =
            !general.connection.count("Keep-Alive") && !general.proxyConnection.count("Keep-Alive");
    } else if (version == Version{1, 1}) {
        close = general.connection.count("close") != 0;
    } else {
        VELTAN_THROW(BadMessageHeaderException());
    }
    if (general.proxyConnection.count("close")) {
        close = true;
    }
    // Without a length or chunks, only the connection's end delimits the body.
    if (hasBody && general.transferEncoding.empty() && response.entity.contentLength == kAbsent64 &&
        response.entity.contentType.type != "multipart") {
        close = true;
    }
    // An accepted CONNECT turns the connection into the tunnel.
    if (method == CONNECT && response.status.status == 200) {
        close = true;
    }
    return close;
}

// ---------------------------------------------------------------------------------------------
// ClientRequest: response side

void ClientRequest::ensureResponse() {
    if (m_responseException) {
        std::rethrow_exception(m_responseException);
    }
    if (m_responseState == BODY || m_responseState == COMPLETE) {
        return;
    }
    ClientConnection& c = *m_connection;
    // An exchange cancelled or failed before its response was read has no response; it must
    // not read as the default record.
    if (m_responseState == CANCELED) {
        VELTAN_THROW(OperationAbortedException());
    }
    if (m_responseState == ERROR) {
        std::lock_guard<std::mutex> lock(c.m_mutex);
        throwPriorFailure();
    }
    try {
        {
            std::unique_lock<std::mutex> lock(c.m_mutex);
            // Equality is included, so a request whose own exchange set the mark does not start
            // reading either.
            if (m_requestNumber >= c.m_priorResponseFailed ||
                m_requestNumber >= c.m_priorResponseClosed) {
                if (isAtLeastComplete(m_requestState)) {
                    auto it = c.find(this);
                    if (it != c.m_pendingRequests.end()) {
                        c.erase(it);
                    }
                }
                m_responseState = ERROR;
                throwPriorFailure();
            }
            bool waiting = c.m_pendingRequests.empty() || c.m_pendingRequests.front() != this;
            if (waiting) {
                c.m_waitingResponses.insert(this);
                m_responseState = WAITING;
                VELTAN_LOG_TRACE(clientLog()) << prefix() << " waiting for response";
                park(lock);
                VELTAN_LOG_TRACE(clientLog()) << prefix() << " reading response";
                // The waker has set the state: HEADERS when it is this response's turn, otherwise
                // the reason for giving up.
                if (m_responseState == CANCELED) {
                    VELTAN_THROW(OperationAbortedException());
                }
                if (m_responseState == ERROR) {
                    throwPriorFailure();
                }
            } else {
                m_responseState = HEADERS;
                VELTAN_LOG_TRACE(clientLog()) << prefix() << " reading response";
            }
        }
        try {
            // Interim responses (100 Continue, 102, 103) precede the real one; 101 ends HTTP on
            // this connection and is the answer.
            for (;;) {
                // Started afresh, or the fields of a skipped interim response would mix with those
                // of the real one.
                m_response = Response();
                ResponseParser parser(m_response);
                std::uint64_t consumed = parser.run(*c.m_stream, c.m_headSpace);
                // The state can change during the read, when another fiber cancels the exchange;
                // what was parsed is then not to be used.
                if (m_responseState == ERROR || m_responseState == CANCELED) {
                    VELTAN_THROW(OperationAbortedException());
                }
                // A head refused at its first byte was still sent: only silence is an end.
                if (parser.error()) {
                    VELTAN_THROW(BadMessageHeaderException());
                }
                if (consumed == 0) {
                    VELTAN_THROW(UnexpectedEofException());
                }
                if (!parser.complete()) {
                    VELTAN_THROW(IncompleteMessageHeaderException());
                }
                std::int32_t status = m_response.status.status;
                if (status >= 100 && status < 200 && status != 101) {
                    VELTAN_LOG_TRACE(clientLog())
                        << prefix() << " skipping interim response " << status;
                    continue;
                }
                break;
            }
            installedLogger()->logResponse(c.m_connectionNumber, m_requestNumber, m_request,
                                           m_response);

            // Goes first, because closesConnection tests whether this list is empty and must not
            // be misled by an identity entry.
            checkTransferCodings(m_response.general.transferEncoding);
            const std::string& method = m_request.requestLine.method;
            bool hasBody = hasMessageBody(method, m_response.general, m_response.entity,
                                          m_response.status.status, false);
            bool tunnel = method == CONNECT && m_response.status.status == 200;
            bool close = closesConnection(method, m_response, hasBody);
            if (close) {
                std::lock_guard<std::mutex> lock(c.m_mutex);
                // Set before the waiting fibers are woken, which learn from it that the connection
                // ends with this response.
                c.m_priorResponseClosed = m_requestNumber;
                if (!hasBody && isAtLeastComplete(m_requestState) && !c.m_pendingRequests.empty() &&
                    c.m_pendingRequests.front() == this) {
                    c.erase(c.m_pendingRequests.begin());
                }
                m_responseState = hasBody ? BODY : COMPLETE;
                c.scheduleAllWaitingRequests();
                c.scheduleAllWaitingResponses();
            } else {
                m_responseState = BODY;
            }
            // After an accepted CONNECT the stream belongs to the tunnel, so it is neither closed
            // nor passed on to a next response.
            if (!hasBody && !tunnel) {
                VELTAN_LOG_TRACE(clientLog()) << prefix() << " no response body";
                if (close) {
                    if (c.m_stream->supportsHalfClose()) {
                        try {
                            c.m_stream->close(Stream::READ);
                        } catch (...) {
                        }
                    }
                } else {
                    c.scheduleNextResponse(this);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(c.m_mutex);
            // After a failed read it is unknown where the next response would begin, so all later
            // ones are given up.
            c.m_priorResponseFailed = std::min(c.m_priorResponseFailed, m_requestNumber);
            m_responseState = ERROR;
            if (!c.m_pendingRequests.empty() && c.m_pendingRequests.front() == this) {
                if (isAtLeastComplete(m_requestState)) {
                    c.erase(c.m_pendingRequests.begin());
                }
                c.scheduleAllWaitingRequests();
                c.scheduleAllWaitingResponses();
            }
            if (c.m_priorResponseClosed <= m_requestNumber) {
                VELTAN_THROW(ConnectionVoluntarilyClosedException());
            }
            if (c.m_priorResponseFailed < m_requestNumber) {
                VELTAN_THROW(PriorRequestFailedException());
            }
            throw;
        }
    } catch (...) {
        // Kept so that a second call reports the same failure instead of reading on in a broken
        // stream.
        m_responseException = std::current_exception();
        throw;
    }
}

const Response& ClientRequest::response() {
    ensureResponse();
    return m_response;
}

bool ClientRequest::hasResponseBody() {
    ensureResponse();
    if (m_responseBodyTaken) {
        return true;
    }
    return hasMessageBody(m_request.requestLine.method, m_response.general, m_response.entity,
                          m_response.status.status, true);
}

Stream::ptr ClientRequest::responseStream() {
    // The body is handed out once. Further calls return the same stream while the caller keeps it,
    // and null after that.
    if (m_responseBodyTaken) {
        return m_responseBodyStream.lock();
    }
    ensureResponse();
    if (isAtLeastComplete(m_responseState)) {
        return NullStream::getPtr();
    }
    // The callbacks keep the request alive for as long as they are set on the stream. The request
    // holds the stream only weakly, so this makes no cycle.
    auto self = shared_from_this();
    Stream::ptr body = m_connection->selectBodyStream(
        m_response.general, m_response.entity, true, [self] { self->responseDone(); },
        [self] { self->cancel(true, true); });
    m_responseBodyTaken = true;
    m_responseBodyStream = body;
    return body;
}

std::shared_ptr<Multipart> ClientRequest::responseMultipart() {
    if (std::shared_ptr<Multipart> multipart = m_responseMultipart.lock()) {
        return multipart;
    }
    ensureResponse();
    const StringMap& parameters = m_response.entity.contentType.parameters;
    auto boundary = parameters.find("boundary");
    if (boundary == parameters.end()) {
        VELTAN_THROW(MissingMultipartBoundaryException());
    }
    // The body's own end is not reported, only its failure: the response is over when the
    // multipart reader has finished and calls onFinished.
    auto self = shared_from_this();
    Stream::ptr body = m_connection->selectBodyStream(
        m_response.general, m_response.entity, true, nullptr, [self] { self->cancel(true, true); });
    m_responseBodyStream = body;
    auto multipart = std::make_shared<Multipart>(body, boundary->second);
    multipart->onFinished = [self] { self->responseDone(); };
    m_responseBodyTaken = true;
    m_responseMultipart = multipart;
    return multipart;
}

Stream::ptr ClientRequest::stream() {
    ensureResponse();
    // The bare connection, as needed after CONNECT or a switch of protocols, when the bytes are no
    // longer HTTP messages.
    return m_connection->m_stream;
}

void ClientRequest::clearResponseCallbacks() {
    if (Stream::ptr body = m_responseBodyStream.lock()) {
        clearCallbacks(body);
    }
}

void ClientRequest::responseDone() {
    VELTAN_LOG_TRACE(clientLog()) << prefix() << " response complete";
    // Not during destruction: the body's callbacks hold the request, so it is alive here.
    auto self = shared_from_this();
    Stream::ptr body = m_responseBodyStream.lock();
    auto notify = std::dynamic_pointer_cast<NotifyStream>(body);
    if (!notify) {
        return;
    }
    // Without this, reaching the end while draining below could call responseDone again.
    clearCallbacks(notify);
    // A multipart body without length or chunking delimits itself: the reader stopped after its
    // closing delimiter, and the next response starts there. Draining the layers would read the
    // connection to its end, swallowing the answers behind it.
    const bool selfDelimited = m_response.general.transferEncoding.empty() &&
                               m_response.entity.contentLength == kAbsent64 &&
                               m_response.entity.contentType.type == "multipart";
    // What the reader left unread of each framing layer is consumed, down to the layer that
    // delimits the body, so the next response starts where it should.
    for (Stream::ptr layer = selfDelimited ? nullptr : notify->parent();
         auto filter = dynamic_cast<FilterStream*>(layer.get()); layer = filter->parent()) {
        // Example: a gzip layer over a chunked one. The gzip data can end before the last-chunk
        // line is read, so the chunked layer is drained as well and takes in that line.
        bool delimiting =
            dynamic_cast<ChunkedStream*>(filter) || dynamic_cast<LimitedStream*>(filter);
        try {
            transferStream(*layer, NullStream::get());
        } catch (...) {
            VELTAN_LOG_TRACE(clientLog()) << prefix() << " Ignoring exception";
        }
        // Below this layer lies the connection itself, and draining that would swallow the next
        // response.
        if (delimiting) {
            break;
        }
    }
    // The trailer and the final empty line are still in the stream. If they cannot be read, the
    // start of the next response is unknown, and the connection is given up.
    if (!m_response.general.transferEncoding.empty()) {
        TrailerParser parser(m_responseTrailer);
        try {
            parser.run(m_connection->m_stream);
        } catch (...) {
            cancel(true, false);
            return;
        }
        if (parser.error() || !parser.complete()) {
            cancel(true, false);
            return;
        }
        VELTAN_LOG_DEBUG(clientLog()) << prefix() << " " << m_responseTrailer;
    }
    m_connection->scheduleNextResponse(this);
}

// ---------------------------------------------------------------------------------------------
// Request logger

void ClientRequest::setRequestLogger(RequestLogger::ptr logger) {
    installedLogger() = logger ? std::move(logger) : std::make_shared<RequestLogger>();
}

Request ClientRequest::hideCredentials(const Request& request) {
    // Works on a copy, so the request itself keeps its credentials. The authentication scheme
    // stays readable.
    Request copy = request;
    for (AuthParams* credentials :
         {&copy.request.authorization, &copy.request.proxyAuthorization}) {
        if (!credentials->scheme.empty()) {
            credentials->param = "<hidden>";
            credentials->parameters.clear();
        }
    }
    auto cookie = copy.entity.extension.find("Cookie");
    if (cookie != copy.entity.extension.end()) {
        cookie->second = "<hidden>";
    }
    return copy;
}

Response ClientRequest::hideCredentials(const Response& response) {
    Response copy = response;
    auto cookie = copy.entity.extension.find("Set-Cookie");
    if (cookie != copy.entity.extension.end()) {
        cookie->second = "<hidden>";
    }
    return copy;
}

void ClientRequest::RequestLogger::logRequest(std::uint32_t connection, std::uint64_t request,
                                              const Request& head, bool hide) {
    const Logger::ptr& log = clientLog();
    // The copy with hidden values is made only at the debug level; otherwise the request line has
    // to do.
    if (log->enabled(Log::DEBUG)) {
        VELTAN_LOG_DEBUG(log) << connection << "-" << request << " "
                              << (hide ? hideCredentials(head) : head);
    } else {
        VELTAN_LOG_VERBOSE(log) << connection << "-" << request << " " << head.requestLine;
    }
}

void ClientRequest::RequestLogger::logResponse(std::uint32_t connection, std::uint64_t request,
                                               const Request&, const Response& head) {
    const Logger::ptr& log = clientLog();
    if (log->enabled(Log::DEBUG)) {
        VELTAN_LOG_DEBUG(log) << connection << "-" << request << " " << hideCredentials(head);
    } else {
        VELTAN_LOG_VERBOSE(log) << connection << "-" << request << " " << head.status;
    }
}

}  // namespace HTTP
}  // namespace Veltan
