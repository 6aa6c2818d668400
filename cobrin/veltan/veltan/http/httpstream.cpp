/*
 * Presents one HTTP entity as a seekable stream by sending requests through a broker. Reading
 * opens a GET and makes its response body the parent stream; writing opens a PUT and makes its
 * request body the parent. One body is attached at a time; position, size and tag carry over
 * between requests. The PUT runs on a fiber of its own, which hands over its body through
 * m_writeReady and then waits on m_writeFinished. Writers must close, or write the announced
 * length in full, to learn the server's verdict.
 */
#include "veltan/http/httpstream.h"

#include <algorithm>
#include <stdexcept>

#include <boost/signals2/connection.hpp>

#include "veltan/http/client.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/null.h"
#include "veltan/streams/transfer.h"

namespace Veltan {
namespace HTTP {

namespace {

bool known(const ETag& tag) {
    return !tag.unspecified;
}

}  // namespace

HTTPStream::HTTPStream(const Request& requestHeaders, RequestBroker::ptr requestBroker,
                       DelayCallback delayCallback)
    : FilterStream(nullptr, false),
      m_requestHeaders(requestHeaders),
      m_requestBroker(std::move(requestBroker)),
      m_delayCallback(std::move(delayCallback)) {}

// Finishing a request can throw, and a throwing destructor would end the program. Clearing also
// ends a waiting PUT fiber, which holds a pointer to this object.
HTTPStream::~HTTPStream() {
    try {
        clearParent(false);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

// Rewrites the fields every operation sets; the rest stays as the creator set it.
void HTTPStream::prepare(const std::string& method) {
    m_requestHeaders.requestLine.method = method;
    // The same request record serves one operation after another, so a leftover condition would
    // leak: the Range of an earlier read, say, would go out with the next HEAD.
    m_requestHeaders.request.ifMatch.clear();
    m_requestHeaders.request.ifNoneMatch.clear();
    m_requestHeaders.request.ifRange = ETag();
    m_requestHeaders.request.range.clear();
    m_requestHeaders.general.transferEncoding.clear();
    m_requestHeaders.entity.contentLength = kAbsent64;
    m_requestHeaders.entity.contentRange = ContentRange();
}

std::shared_ptr<ClientRequest> HTTPStream::send() {
    std::shared_ptr<ClientRequest> request = m_requestBroker->request(m_requestHeaders, false, {});
    request->ensureResponse();
    return request;
}

// Content-Range wins because Content-Length counts just the part sent: for bytes 100-199/1000 with
// length 100 the size is 1000. With neither, kNoSize records that the server was asked, so stat
// does not ask again.
void HTTPStream::applySize(const Response& response, bool head) {
    if (!head && response.entity.contentRange.instance != kAbsent64) {
        m_entitySize = response.entity.contentRange.instance;
    } else if (response.entity.contentLength != kAbsent64) {
        m_entitySize = response.entity.contentLength;
    } else {
        m_entitySize = kNoSize;
    }
}

void HTTPStream::attach(Stream::ptr stream, bool forWrite) {
    parent(std::move(stream));
    m_parentIsPut = forWrite;
}

void HTTPStream::detach() {
    parent(nullptr);
    m_parentIsPut = false;
}

void HTTPStream::clearParent(bool abort) {
    // Wakes the PUT fiber parked in doWrite, which sees m_abortWrite and throws, and waits until
    // issueWrite reports its end. m_writeReady must be reset first, since the signal that handed
    // over the body would satisfy the wait at once.
    if (m_writeInProgress) {
        m_abortWrite = true;
        m_writeReady.reset();
        m_writeFinished.signal();
        m_writeReady.wait();
        m_abortWrite = false;
    }
    if (!parent()) {
        return;
    }
    std::shared_ptr<ClientRequest>& request = m_parentIsPut ? m_writeRequest : m_readRequest;
    if (request) {
        std::shared_ptr<ClientRequest> held = std::move(request);
        request.reset();
        if (abort) {
            held->cancel(true);
        } else {
            try {
                held->finish();
            } catch (...) {
                detach();
                throw;
            }
        }
    }
    detach();
}

// Learns size and tag with a HEAD, sent just while the size is kUnknown. It drops the current
// body, so a later read has to ask again from m_position.
void HTTPStream::stat() {
    if (m_entitySize != kUnknown) {
        return;
    }
    clearParent(false);
    prepare(HEAD);
    std::shared_ptr<ClientRequest> request = send();
    if (request->response().status.status != 200) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    m_lastResponse = request->response();
    request->finish();
    applySize(m_lastResponse, true);
    const ETag& tag = m_lastResponse.response.eTag;
    if (!known(m_eTag)) {
        if (known(tag)) {
            m_eTag = tag;
        }
    } else if (!(tag == m_eTag)) {
        // A HEAD answer without a tag differs from a known one.
        m_eTag = tag;
        clearParent(false);
        m_position = 0;
        VELTAN_THROW(EntityChangedException());
    }
}

ETag HTTPStream::eTag() {
    stat();
    return m_eTag;
}

// Makes sure a body is attached that continues at m_position, reusing the current one while bytes
// of its range remain.
void HTTPStream::start(std::uint64_t length) {
    if (writing()) {
        clearParent(false);
    }
    if (parent() && m_readRemaining != 0) {
        return;
    }
    if (parent()) {
        // The range was read in full: one more read lets the answer reach its end and
        // release the connection.
        try {
            char byte;
            parent()->read(&byte, 1);
        } catch (...) {
        }
        detach();
    }
    // Sizes that are negative as signed numbers mark an unknown length. At or past a known end no
    // request is sent.
    if (static_cast<std::int64_t>(m_entitySize) >= 0 &&
        static_cast<std::uint64_t>(m_position) >= m_entitySize) {
        attach(NullStream::getPtr(), false);
        return;
    }

    prepare(GET);
    // At 0 If-Match makes the server refuse a changed entity, which surfaces as
    // InvalidResponseException. Further in, If-Range makes it send the whole new entity instead of
    // a piece that would not fit the bytes already read.
    if (known(m_eTag)) {
        if (m_position == 0) {
            m_requestHeaders.request.ifMatch.insert(m_eTag);
        } else {
            m_requestHeaders.request.ifRange = m_eTag;
        }
    }
    if (m_position == 0 && (m_readAdvice == kUnknown || length == kUnknown)) {
        m_readRemaining = kUnknown;
    } else {
        // Read advice widens small reads: at position 100 with length 50 and advice 200, 200 bytes
        // remain and the range is 100-299, its end being inclusive. A kUnknown length gives an
        // open end.
        m_readRemaining =
            (m_position != 0 && length == kUnknown) ? kUnknown : std::max(length, m_readAdvice);
        std::uint64_t first = static_cast<std::uint64_t>(m_position);
        m_requestHeaders.request.range.emplace_back(
            first, m_readRemaining == kUnknown ? kAbsent64 : first + m_readRemaining - 1);
    }

    std::shared_ptr<ClientRequest> request = send();
    const int status = request->response().status.status;
    if (status != 200 && status != 206) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    m_lastResponse = request->response();
    applySize(m_lastResponse, false);

    const ETag& tag = m_lastResponse.response.eTag;
    if (!known(m_eTag)) {
        if (known(tag)) {
            m_eTag = tag;
        }
    } else if (known(tag) && !(tag == m_eTag)) {
        m_eTag = tag;
        if (m_position != 0 && status == 206) {
            request->cancel(true);
            clearParent(false);
        } else {
            // A whole new entity: it stays attached for reading from 0.
            m_readRequest = request;
            attach(request->responseStream(), false);
            m_readRemaining = kUnknown;
        }
        m_position = 0;
        VELTAN_THROW(EntityChangedException());
    }

    Stream::ptr body = request->responseStream();
    if (m_position != 0 && status == 200) {
        // The server ignored the range.
        m_readRemaining = kUnknown;
        transferStream(*body, NullStream::get(), static_cast<std::uint64_t>(m_position), EXACT);
    }
    m_readRequest = request;
    attach(body, false);
}

// Asks with If-None-Match and returns false on 304. Otherwise the body that came with the answer
// is attached, so the next read uses it without another request. Unlike start, a changed tag is
// taken over without an exception and the position stays.
bool HTTPStream::checkModified() {
    if (parent()) {
        clearParent(false);
    }
    prepare(GET);
    // Only the current tag: an older one (or "*" from before any tag was known) left in the
    // set would answer 304 for a changed entity.
    m_requestHeaders.request.ifNoneMatch.insert(m_eTag);
    if (m_position == 0 && m_readAdvice == kUnknown) {
        m_readRemaining = kUnknown;
    } else {
        m_readRemaining = m_readAdvice == 0 ? kUnknown : m_readAdvice;
        std::uint64_t first = static_cast<std::uint64_t>(m_position);
        m_requestHeaders.request.range.emplace_back(
            first, m_readRemaining == kUnknown ? kAbsent64 : first + m_readRemaining - 1);
    }
    std::shared_ptr<ClientRequest> request = send();
    const int status = request->response().status.status;
    if (status != 200 && status != 206 && status != 304) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    m_lastResponse = request->response();
    applySize(m_lastResponse, false);
    if (status == 304) {
        request->finish();
        return false;
    }
    m_eTag = m_lastResponse.response.eTag;
    Stream::ptr body = request->responseStream();
    if (m_position != 0 && status == 200) {
        m_readRemaining = kUnknown;
        try {
            transferStream(*body, NullStream::get(), static_cast<std::uint64_t>(m_position), EXACT);
        } catch (...) {
            // The entity did change, so the answer is still true; with no body attached the next
            // read asks again.
            request->cancel(true);
            return true;
        }
    }
    m_readRequest = request;
    attach(body, false);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::size_t HTTPStream::read(Buffer& buffer, std::size_t length) {
    // Repeats a failed read from m_position, which moves just when bytes arrive, so none are lost
    // or given twice. Failures while asking, in start, are not caught.
    unsigned int localCount = 0;
    unsigned int& count = m_retryCounter ? *m_retryCounter : localCount;
    for (;;) {
        const unsigned int remembered = count;
        const bool hadParent = parent() != nullptr;
        start(length);
        std::size_t result;
        try {
            result = parent()->read(buffer, length);
        } catch (...) {
            // Counts the broker chain added while asking anew are not this read's retries.
            if (!hadParent) {
                count = remembered;
            }
            bool retryable = false;
            try {
                throw;
            } catch (const SocketException&) {
                retryable = true;
            } catch (const UnexpectedEofException&) {
                retryable = true;
            } catch (...) {
            }
            if (!retryable) {
                throw;
            }
            // The body broke off, so the request is cancelled, not finished. The callback gets the
            // raised count and decides by its result whether to go on; without a callback there is
            // no retry.
            clearParent(true);
            if (!m_delayCallback || !m_delayCallback(++count)) {
                throw;
            }
            continue;
        }
        m_position += static_cast<std::int64_t>(result);
        // Position and remainder move by the same amount in opposite directions, so their sum,
        // which seek relies on, holds still during one response.
        m_readRemaining -= result;
        if (result != 0) {
            count = 0;
        }
        return result;
    }
}

std::int64_t HTTPStream::seek(std::int64_t offset, Anchor anchor) {
    std::int64_t target;
    switch (anchor) {
        case BEGIN:
            target = offset;
            break;
        case CURRENT:
            target = offset + m_position;
            break;
        case END:
            stat();
            target = offset + static_cast<std::int64_t>(m_entitySize);
            break;
        default:
            VELTAN_THROW(std::invalid_argument("anchor"));
    }
    if (target < 0) {
        VELTAN_THROW(std::invalid_argument("resulting offset is before the beginning of the file"));
    }
    if (target == m_position) {
        return m_position;
    }
    // Wraps on purpose: after an open-ended request from p > 0 the sum is p - 1, so only a
    // response that started at 0 is skipped through.
    const std::uint64_t reach = static_cast<std::uint64_t>(m_position) + m_readRemaining;
    // A short way forward is read through: at position 100 with 100 bytes left, reach is 200, so a
    // target of 150 skips 50 bytes and keeps the body. A target of 200 takes the path below.
    if (target > m_position && m_readRemaining != kUnknown && reading() &&
        reach > static_cast<std::uint64_t>(target)) {
        try {
            // Reading through this stream, not its parent, keeps the position and remainder up to
            // date.
            transferStream(*this, NullStream::get(),
                           static_cast<std::uint64_t>(target - m_position), EXACT);
        } catch (...) {
            clearParent(true);
            m_position = target;
        }
        return m_position;
    }
    clearParent(false);
    m_position = target;
    return m_position;
}

bool HTTPStream::supportsSize() {
    stat();
    return m_entitySize != kNoSize;
}

std::int64_t HTTPStream::size() {
    stat();
    return static_cast<std::int64_t>(m_entitySize);
}

// ---------------------------------------------------------------------------------------------
// Writing

void HTTPStream::doWrite(const std::shared_ptr<ClientRequest>& request) {
    attach(request->requestStream(), true);
    // Must come before the signal: the writer could finish as soon as it has the body, and a later
    // reset would wipe out that wake-up and leave this fiber waiting.
    m_writeFinished.reset();
    m_writeReady.signal();
    m_writeFinished.wait();
    if (m_abortWrite) {
        VELTAN_THROW(OperationAbortedException());
    }
}

void HTTPStream::issueWrite() {
    try {
        // The broker calls doWrite in the middle of this call, so m_writeRequest is set after the
        // body is complete, not while it is written.
        m_writeRequest = m_requestBroker->request(
            m_requestHeaders, false,
            [this](const std::shared_ptr<ClientRequest>& request) { doWrite(request); });
    } catch (const OperationAbortedException&) {
        if (!m_abortWrite) {
            m_writeException = std::current_exception();
        }
    } catch (...) {
        m_writeException = std::current_exception();
    }
    // Cleared before the signal, on success and failure alike, so a woken waiter does not go on to
    // wait for a fiber that has ended.
    m_writeInProgress = false;
    m_writeReady.signal();
}

std::size_t HTTPStream::write(const Buffer& buffer, std::size_t length) {
    if (parent() && !writing()) {
        clearParent(false);
    }
    if (!parent()) {
        if (m_writeSize == 0) {
            // An empty PUT has no body to write into.
            VELTAN_THROW(WriteBeyondEofException());
        }
        prepare(PUT);
        EntityHeaders& entity = m_requestHeaders.entity;
        const std::uint64_t position = static_cast<std::uint64_t>(m_position);
        if (m_position == 0 && m_writeAdvice == kUnknown) {
            entity.contentLength = m_writeSize;
            m_writeRemaining = m_writeSize;
        } else {
            entity.contentRange.first = position;
            if (m_writeSize == kUnknown) {
                m_writeRemaining = m_writeAdvice;
            } else {
                std::uint64_t rangeLength = std::max<std::uint64_t>(length, m_writeAdvice);
                // With size 250, position 100, length 50 and advice 200, the end is min(300, 250)
                // = 250: 150 bytes remain and the header reads 100-249/250.
                std::uint64_t end = std::min(position + rangeLength, m_writeSize);
                m_writeRemaining = end - position;
                entity.contentLength = m_writeRemaining;
                entity.contentRange.last = end - 1;
                entity.contentRange.instance = m_writeSize;
            }
        }
        if (m_writeSize == kUnknown) {
            m_requestHeaders.general.transferEncoding.push_back(CodingWithParameters("chunked"));
        }
        m_writeException = nullptr;
        m_abortWrite = false;
        m_writeReady.reset();
        m_writeInProgress = true;
        // The broker call lasts as long as the body, so it needs a fiber of its own while this one
        // writes.
        Scheduler::currentScheduler()->schedule([this] { issueWrite(); });
        m_writeReady.wait();
        if (m_writeException) {
            rethrowWithBacktrace(m_writeException);
        }
        if (!writing()) {
            VELTAN_THROW(WriteBeyondEofException());
        }
    }
    // Offers no more than was announced, so fewer bytes than length may be taken. The last
    // announced byte closes the PUT, so a refusal by the server can come out of this write.
    std::size_t result = parent()->write(buffer, std::min<std::uint64_t>(length, m_writeRemaining));
    m_position += static_cast<std::int64_t>(result);
    m_writeRemaining -= result;
    if (m_writeRemaining == 0) {
        close(WRITE);
    }
    return result;
}

void HTTPStream::close(CloseType type) {
    // An empty entity is created here, since write refuses a size of 0. Setting m_writeSize to
    // kUnknown afterwards keeps a second close from sending it again.
    if ((type & WRITE) && m_writeSize == 0) {
        prepare(PUT);
        m_requestHeaders.entity.contentLength = 0;
        std::shared_ptr<ClientRequest> request = send();
        const int status = request->response().status.status;
        if (status != 200 && status != 201) {
            VELTAN_THROW(InvalidResponseException(request));
        }
        request->finish();
        m_writeSize = kUnknown;
        return;
    }
    bool wasWriting = false;
    if (parent()) {
        wasWriting = (type & WRITE) && m_parentIsPut;
        parent()->close(BOTH);
        detach();
    }
    if (wasWriting) {
        // The same handshake as in clearParent but with m_abortWrite unset, so doWrite returns
        // normally and the request completes before its status is read.
        m_writeReady.reset();
        m_writeFinished.signal();
        m_writeReady.wait();
        if (m_writeException) {
            rethrowWithBacktrace(m_writeException);
        }
        m_writeRequest->ensureResponse();
        const int status = m_writeRequest->response().status.status;
        if (status != 200 && status != 201 && status != 207) {
            VELTAN_THROW(InvalidResponseException(m_writeRequest));
        }
        m_lastResponse = m_writeRequest->response();
        std::shared_ptr<ClientRequest> request = std::move(m_writeRequest);
        m_writeRequest.reset();
        request->finish();
    }
    detach();
}

void HTTPStream::truncate(std::int64_t size) {
    if (parent()) {
        clearParent(false);
    }
    prepare(PUT);
    m_requestHeaders.entity.contentLength = 0;
    m_requestHeaders.entity.contentRange.instance = static_cast<std::uint64_t>(size);
    std::shared_ptr<ClientRequest> request = send();
    if (request->response().status.status != 200) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    request->finish();
}

// ---------------------------------------------------------------------------------------------
// Forwarded to the current body; without one there is nothing to forward to.

bool HTTPStream::supportsHalfClose() {
    return parent() && parent()->supportsHalfClose();
}
bool HTTPStream::supportsFind() {
    return parent() && parent()->supportsFind();
}
bool HTTPStream::supportsUnread() {
    return parent() && parent()->supportsUnread();
}
void HTTPStream::cancelRead() {
    if (parent()) {
        parent()->cancelRead();
    }
}
void HTTPStream::cancelWrite() {
    if (parent()) {
        parent()->cancelWrite();
    }
}
void HTTPStream::flush(bool flushParent) {
    if (writing()) {
        parent()->flush(flushParent);
    }
}
std::ptrdiff_t HTTPStream::find(const std::string& delimiter, std::size_t sanitySize,
                                bool throwIfNotFound) {
    // Does not start a request, so searching works on a body that a read has already opened.
    return parent() ? parent()->find(delimiter, sanitySize, throwIfNotFound)
                    : Stream::find(delimiter, sanitySize, throwIfNotFound);
}
std::ptrdiff_t HTTPStream::find(char delimiter, std::size_t sanitySize, bool throwIfNotFound) {
    return parent() ? parent()->find(delimiter, sanitySize, throwIfNotFound)
                    : Stream::find(delimiter, sanitySize, throwIfNotFound);
}
void HTTPStream::unread(const Buffer& buffer, std::size_t length) {
    if (parent()) {
        parent()->unread(buffer, length);
    } else {
        Stream::unread(buffer, length);
    }
}
// The slot belongs to the body attached now; one opened later does not carry it over.
boost::signals2::connection HTTPStream::onRemoteClose(const std::function<void()>& slot) {
    return parent() ? parent()->onRemoteClose(slot) : Stream::onRemoteClose(slot);
}

}  // namespace HTTP
}  // namespace Veltan
