#include "veltan/http/multipart.h"

#include <algorithm>
#include <cstring>

#include "veltan/http/body.h"
#include "veltan/http/parser.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/null.h"
#include "veltan/streams/transfer.h"

namespace Veltan {
namespace HTTP {

namespace {

const char kBoundaryCharacters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";

bool isTransportPadding(char c) {
    return c == ' ' || c == '\r' || c == '\t';
}

void discard(Stream& stream, std::size_t length) {
    while (length > 0) {
        Buffer scratch;
        std::size_t got = stream.read(scratch, length);
        if (got == 0) {
            VELTAN_THROW(UnexpectedEofException());
        }
        length -= got;
    }
}

}  // namespace

Multipart::Multipart(Stream::ptr stream, std::string boundary) : m_stream(std::move(stream)) {
    while (!boundary.empty() && boundary.back() == ' ') {
        boundary.pop_back();
    }
    // An empty boundary would make every CR LF "--" in the data a delimiter.
    if (boundary.empty() || boundary.find_first_not_of(kBoundaryCharacters) != std::string::npos) {
        VELTAN_THROW(InvalidMultipartBoundaryException());
    }
    m_delimiter = "\r\n--" + boundary;
    if (!m_stream->supportsFind() || !m_stream->supportsUnread()) {
        m_stream = std::make_shared<BufferedStream>(m_stream);
    }
}

// Reads and drops everything up to and including the next delimiter. The search window is
// bounded, so a long preamble is skipped in steps instead of being held in memory.
void Multipart::skipPastDelimiter() {
    const std::size_t keep = m_delimiter.size() - 1;
    for (;;) {
        std::ptrdiff_t at = m_stream->find(m_delimiter, ~std::size_t(0), false);
        if (at >= 0) {
            discard(*m_stream, static_cast<std::size_t>(at) + m_delimiter.size());
            return;
        }
        auto available = static_cast<std::size_t>(-at - 1);
        if (available <= keep) {
            // The search stops short of its window only at the end of the data.
            VELTAN_THROW(UnexpectedEofException());
        }
        discard(*m_stream, available - keep);
    }
}

void Multipart::readDelimiterLineEnd() {
    char bytes[2];
    std::size_t got = 0;
    while (got < 2) {
        std::size_t n = m_stream->read(bytes + got, 2 - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got == 2 && bytes[0] == '-' && bytes[1] == '-') {
        m_finished = true;
        // The closing delimiter may end the data without a line end (RFC 2046 makes the CR LF
        // before the epilogue optional).
        std::string rest = m_stream->getDelimited(true, false);
        if (!std::all_of(rest.begin(), rest.end(), isTransportPadding)) {
            VELTAN_THROW(InvalidMultipartBoundaryException());
        }
        return;
    }
    if (got == 2 && bytes[0] == '\r' && bytes[1] == '\n') {
        return;
    }
    if (got >= 1 && bytes[0] == '\n') {
        // A lone LF ended the line; the byte after it belongs to the part.
        if (got == 2) {
            Buffer back;
            back.copyIn(bytes + 1, 1);
            m_stream->unread(back, 1);
        }
        return;
    }
    if (got > 0) {
        Buffer back;
        back.copyIn(bytes, got);
        m_stream->unread(back, got);
    }
    std::string rest = m_stream->getDelimited(false, false);
    if (!std::all_of(rest.begin(), rest.end(), isTransportPadding)) {
        VELTAN_THROW(InvalidMultipartBoundaryException());
    }
}

std::shared_ptr<BodyPart> Multipart::nextPart() {
    if (m_finished) {
        return m_currentPart;
    }
    if (m_currentPart) {
        // Held here: the end of the data releases the part, and with it the stream.
        Stream::ptr open = m_currentPart->stream();
        transferStream(*open, NullStream::get());
        m_currentPart.reset();
    }
    if (!m_started && m_stream->find(m_delimiter.substr(2), m_delimiter.size(), false) == 0) {
        // The first delimiter may open the body without the CR LF before it.
        discard(*m_stream, m_delimiter.size() - 2);
    } else {
        skipPastDelimiter();
    }
    m_started = true;
    readDelimiterLineEnd();
    if (m_finished) {
        if (onFinished) {
            onFinished();
        }
        return m_currentPart;
    }
    m_currentPart = std::make_shared<BodyPart>(shared_from_this());
    return m_currentPart;
}

BodyPart::BodyPart(const Multipart::ptr& multipart) : m_multipart(multipart) {
    TrailerParser parser(m_headers);
    parser.run(multipart->m_stream);
    if (parser.error()) {
        VELTAN_THROW(BadMessageHeaderException());
    }
    if (!parser.complete()) {
        VELTAN_THROW(IncompleteMessageHeaderException());
    }
    auto notify = std::make_shared<NotifyStream>(
        std::make_shared<BodyPartStream>(multipart->m_stream, multipart->m_delimiter));
    std::weak_ptr<Multipart> weak = multipart;
    notify->onEof = [weak] {
        if (Multipart::ptr owner = weak.lock()) {
            owner->m_currentPart.reset();
        }
    };
    m_stream = notify;
}

std::size_t BodyPartStream::read(Buffer& buffer, std::size_t length) {
    std::ptrdiff_t at = parent()->find(m_delimiter, length, false);
    if (at >= 0) {
        length = std::min(length, static_cast<std::size_t>(at));
    }
    if (length == 0) {
        return 0;
    }
    std::size_t result = parent()->read(buffer, length);
    if (result == 0) {
        // The body ended before the delimiter: the part is incomplete, not short.
        VELTAN_THROW(UnexpectedEofException());
    }
    return result;
}

std::int64_t BodyPartStream::seek(std::int64_t offset, Anchor anchor) {
    return Stream::seek(offset, anchor);
}
std::int64_t BodyPartStream::size() {
    return Stream::size();
}
void BodyPartStream::truncate(std::int64_t size) {
    Stream::truncate(size);
}
std::ptrdiff_t BodyPartStream::find(const std::string& delimiter, std::size_t sanitySize,
                                    bool throwIfNotFound) {
    return Stream::find(delimiter, sanitySize, throwIfNotFound);
}
std::ptrdiff_t BodyPartStream::find(char delimiter, std::size_t sanitySize, bool throwIfNotFound) {
    return Stream::find(delimiter, sanitySize, throwIfNotFound);
}
void BodyPartStream::unread(const Buffer& buffer, std::size_t length) {
    Stream::unread(buffer, length);
}

}  // namespace HTTP
}  // namespace Veltan
