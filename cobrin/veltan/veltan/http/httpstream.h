// One HTTP resource presented as a random-access Stream.
//
// Reading issues a GET for the current position (open-ended "bytes=position-" when it is not 0)
// and reads its body; a seek or a failure drops the response and the next read asks again.
// Writing sends a PUT whose body is what the caller writes (chunked while the total size is
// unknown, with a Content-Range when it does not start at 0); close with WRITE completes it.
// stat asks with a HEAD for the size and entity tag, truncate sends an empty PUT with a
// Content-Range, checkModified is a conditional GET. Once the stream knows the resource's
// entity tag, later requests carry it (If-Match at 0, If-Range elsewhere) and an answer with
// another tag raises EntityChangedException after moving the position back to 0. Socket
// failures and early ends while reading a body are retried from the current position for as
// long as the delay callback says so.
//
// Ownership: the stream holds its request broker, the current request and its body stream.
// Held by shared pointer or owned directly; not copyable.
//
// Threads: one caller at a time, on a fiber under a scheduler. A PUT runs on a second fiber
// scheduled on the caller's scheduler; the two hand over through two completion signals.
//
// Throws: InvalidResponseException (empty message, carrying the request) for an unexpected
// status; EntityChangedException; std::invalid_argument for a seek before the start; the
// broker's, the request's and the body streams' failures.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "veltan/http/broker.h"
#include "veltan/http/http.h"
#include "veltan/streams/filter.h"

namespace Veltan {
namespace HTTP {

class ClientRequest;

class HTTPStream : public FilterStream {
public:
    using ptr = std::shared_ptr<HTTPStream>;
    // Asked after a read failure with the retry count (from 1); true retries.
    using DelayCallback = std::function<bool(unsigned int count)>;

    HTTPStream(const Request& requestHeaders, RequestBroker::ptr requestBroker,
               DelayCallback delayCallback = {});
    ~HTTPStream() override;
    HTTPStream(const HTTPStream&) = delete;
    HTTPStream& operator=(const HTTPStream&) = delete;

    // Learns the size and entity tag with a HEAD, once.
    void stat();
    // stat, then the tag the stream is pinned to.
    ETag eTag();
    // Pins the stream to a tag kept from earlier; set before the first request.
    void eTag(const ETag& tag) { m_eTag = tag; }
    // False on 304 (nothing attached); otherwise true with the new answer attached for reading
    // from the current position and the tag replaced by the answer's.
    bool checkModified();
    // Headers of the latest answer the stream accepted.
    const Response& lastResponse() const { return m_lastResponse; }
    // A retry count shared with the creator (its retry brokers count into it); null: a count
    // local to each read.
    void retryCounter(unsigned int* counter) { m_retryCounter = counter; }

    // Makes sure a readable answer for the current position is attached; `length` is what the
    // caller wants to read (~0 when unknown).
    void start(std::uint64_t length = ~0ull);
    // Drops the current answer or PUT: finished normally, or torn down with `abort`. A PUT
    // being written is always abandoned.
    void clearParent(bool abort = false);

    bool supportsHalfClose() override;
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsTell() override { return true; }
    bool supportsSize() override;
    bool supportsTruncate() override { return true; }
    bool supportsFind() override;
    bool supportsUnread() override;

    void close(CloseType type = BOTH) override;
    using Stream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    void cancelRead() override;
    using Stream::write;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    void cancelWrite() override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    // -2 when the server gave no size.
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    void flush(bool flushParent = true) override;
    std::ptrdiff_t find(const std::string& delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    void unread(const Buffer& buffer, std::size_t length) override;
    boost::signals2::connection onRemoteClose(const std::function<void()>& slot) override;

private:
    static constexpr std::uint64_t kUnknown = ~0ull;
    static constexpr std::uint64_t kNoSize = ~0ull - 1;

    void prepare(const std::string& method);
    std::shared_ptr<ClientRequest> send();
    void applySize(const Response& response, bool head);
    void doWrite(const std::shared_ptr<ClientRequest>& request);
    void issueWrite();
    void attach(Stream::ptr parent, bool forWrite);
    void detach();
    bool reading() const { return parent() && !m_parentIsPut; }
    bool writing() const { return parent() && m_parentIsPut; }

    Request m_requestHeaders;
    Response m_lastResponse;
    RequestBroker::ptr m_requestBroker;
    ETag m_eTag;
    std::int64_t m_position = 0;
    std::uint64_t m_entitySize = kUnknown;
    std::uint64_t m_writeSize = kUnknown;
    std::uint64_t m_readAdvice = kUnknown;
    std::uint64_t m_writeAdvice = kUnknown;
    std::uint64_t m_readRemaining = 0;
    std::uint64_t m_writeRemaining = 0;
    DelayCallback m_delayCallback;
    unsigned int* m_retryCounter = nullptr;
    bool m_writeInProgress = false;
    bool m_abortWrite = false;
    bool m_parentIsPut = false;
    CompletionSignal m_writeReady;
    CompletionSignal m_writeFinished;
    std::shared_ptr<ClientRequest> m_writeRequest;
    std::shared_ptr<ClientRequest> m_readRequest;
    std::exception_ptr m_writeException;
};

}  // namespace HTTP
}  // namespace Veltan
