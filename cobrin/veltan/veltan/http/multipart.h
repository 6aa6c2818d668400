// Reading MIME multipart bodies (RFC 2046 section 5.1), such as a multipart/byteranges answer.
//
// Multipart walks a body stream from delimiter to delimiter: nextPart returns each BodyPart in
// turn, then null once the closing delimiter has been read (onFinished runs once at that
// point; the epilogue stays unread). A BodyPart carries the part's header fields and a stream
// that yields the part's data and ends (returns 0) where the next delimiter begins. Parts are
// read in order: asking for the next part drains what is left of the open one.
//
// Ownership: create a Multipart with std::make_shared (parts refer back to it). The multipart
// holds the body stream and the open part; a part holds its multipart weakly, so dropping the
// multipart and its parts in any order frees them. A body stream that cannot search or push
// back is wrapped in a BufferedStream owned by the multipart.
//
// Threads: one fiber at a time; no locks.
//
// Throws: InvalidMultipartBoundaryException (a boundary with characters outside RFC 2046's
// set or an empty one, from the constructor; a delimiter followed by other than transport
// white space on its line, from nextPart), BadMessageHeaderException and
// IncompleteMessageHeaderException (a part's header lines), UnexpectedEofException (the body
// ends before the next delimiter or inside a delimiter line), and the body stream's failures.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "veltan/http/http.h"
#include "veltan/streams/filter.h"

namespace Veltan {
namespace HTTP {

VELTAN_DEFINE_EXCEPTION(InvalidMultipartBoundaryException, Exception);

class BodyPart;

class Multipart : public std::enable_shared_from_this<Multipart> {
public:
    using ptr = std::shared_ptr<Multipart>;

    // Trailing spaces of `boundary` are dropped.
    Multipart(Stream::ptr stream, std::string boundary);

    std::shared_ptr<BodyPart> nextPart();

    // Runs once, when the closing delimiter has been read.
    std::function<void()> onFinished;

private:
    friend class BodyPart;

    void skipPastDelimiter();
    void readDelimiterLineEnd();

    Stream::ptr m_stream;
    std::string m_delimiter;  // CR LF "--" boundary
    std::shared_ptr<BodyPart> m_currentPart;
    bool m_started = false;
    bool m_finished = false;
};

class BodyPart {
public:
    using ptr = std::shared_ptr<BodyPart>;

    // Reads the part's header lines from the multipart's body stream.
    explicit BodyPart(const Multipart::ptr& multipart);

    EntityHeaders& headers() { return m_headers; }
    // Null once the multipart is gone.
    Multipart::ptr multipart() const { return m_multipart.lock(); }
    Stream::ptr stream() const { return m_stream; }

private:
    EntityHeaders m_headers;
    std::weak_ptr<Multipart> m_multipart;
    Stream::ptr m_stream;
};

// The data of one part: reads the body stream up to (not including) the next delimiter.
// Read-only; close, cancel and flush reach the body stream.
class BodyPartStream : public FilterStream {
public:
    BodyPartStream(Stream::ptr parent, std::string delimiter)
        : FilterStream(std::move(parent)), m_delimiter(std::move(delimiter)) {}

    bool supportsWrite() override { return false; }
    bool supportsSeek() override { return false; }
    bool supportsTell() override { return false; }
    bool supportsSize() override { return false; }
    bool supportsTruncate() override { return false; }
    bool supportsFind() override { return false; }
    bool supportsUnread() override { return false; }

    using Stream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    std::ptrdiff_t find(const std::string& delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    void unread(const Buffer& buffer, std::size_t length) override;

private:
    std::string m_delimiter;
};

}  // namespace HTTP
}  // namespace Veltan
