#include "veltan/streams/buffered.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

ConfigVar<unsigned int>::ptr defaultBufferSize() {
    static const ConfigVar<unsigned int>::ptr var = [] {
        auto v = Config::lookup<unsigned int>("stream.buffered.defaultbuffersize", 65536u,
                                              "Default buffer size for new BufferedStreams");
        // Every refill and write-out is counted in blocks of this size.
        v->beforeChange.connect([](const unsigned int& size) { return size != 0; });
        return v;
    }();
    return var;
}

const Logger::ptr& bufferedLog() {
    static const Logger::ptr log = lookupLogger("veltan:streams:buffered");
    return log;
}

const struct BufferedStreamInitialiser {
    BufferedStreamInitialiser() {
        defaultBufferSize();
        bufferedLog();
    }
} g_initialiser;

}  // namespace

struct BufferedStream::ReadTarget {
    Buffer* buffer = nullptr;
    unsigned char* memory = nullptr;
};

BufferedStream::BufferedStream(Stream::ptr parent, bool own)
    : FilterStream(std::move(parent), own), m_bufferSize(defaultBufferSize()->val()) {}

BufferedStream::~BufferedStream() {
    if (m_writeBehind.readAvailable() > 0) {
        const Logger::ptr& log = bufferedLog();
        VELTAN_LOG_ERROR(log) << this << " destroyed with " << m_writeBehind.readAvailable()
                              << " unwritten bytes; they are lost (close or flush first)";
    }
}

void BufferedStream::setBufferSize(std::size_t size) {
    if (size == 0) {
        throw std::invalid_argument("BufferedStream buffer size must not be 0");
    }
    m_bufferSize = size;
}

void BufferedStream::throwPendingWriteError() {
    if (m_writeError) {
        std::exception_ptr error = std::move(m_writeError);
        m_writeError = nullptr;
        std::rethrow_exception(error);
    }
}

void BufferedStream::rewindOverReadAhead() {
    if (!supportsSeek() || m_readAhead.readAvailable() == 0) {
        return;
    }
    const Logger::ptr& log = bufferedLog();
    std::int64_t back = -static_cast<std::int64_t>(m_readAhead.readAvailable());
    VELTAN_LOG_TRACE(log) << this << " parent()->seek(" << back << ", CURRENT)";
    std::int64_t result = parent()->seek(back, CURRENT);
    VELTAN_LOG_DEBUG(log) << this << " parent()->seek(" << back << ", CURRENT): " << result;
    m_readAhead.clear();
}

// ---- reading

std::size_t BufferedStream::read(void* buffer, std::size_t length) {
    ReadTarget target;
    target.memory = static_cast<unsigned char*>(buffer);
    return readInto(target, length);
}

std::size_t BufferedStream::read(Buffer& buffer, std::size_t length) {
    ReadTarget target;
    target.buffer = &buffer;
    return readInto(target, length);
}

std::size_t BufferedStream::takeFromReadAhead(ReadTarget& target, std::size_t length) {
    std::size_t n = std::min(m_readAhead.readAvailable(), length);
    if (n == 0) {
        return 0;
    }
    if (target.buffer) {
        target.buffer->copyIn(m_readAhead, n);
    } else {
        m_readAhead.copyOut(target.memory, n);
        target.memory += n;
    }
    m_readAhead.consume(n);
    return n;
}

std::size_t BufferedStream::readFromParent(ReadTarget& target, std::size_t length) {
    if (target.buffer) {
        return parent()->read(*target.buffer, length);
    }
    std::size_t n = parent()->read(target.memory, length);
    target.memory += n;
    return n;
}

std::size_t BufferedStream::readInto(ReadTarget& target, std::size_t length) {
    const Logger::ptr& log = bufferedLog();
    if (supportsSeek()) {
        // The parent must see the written bytes before it is read at their position.
        flush(false);
    }
    std::size_t delivered = takeFromReadAhead(target, length);
    VELTAN_LOG_VERBOSE(log) << this << " read(" << length << "): " << delivered
                            << " read from buffer";
    if (delivered == length || (delivered > 0 && m_returnShortReads)) {
        return delivered;
    }
    // From here on the read-ahead is empty: the request took all of it.
    std::size_t parentResult;
    do {
        std::size_t remaining = length - delivered;
        // A block or more still wanted goes from the parent straight to the caller instead of
        // through the read-ahead and a second copy. Asking for exactly what is wanted keeps
        // every result as before: the parent delivers what it would have into the read-ahead,
        // up to the same count.
        const bool direct = remaining >= m_bufferSize;
        std::size_t ask = direct ? remaining : ((remaining - 1) / m_bufferSize + 1) * m_bufferSize;
        VELTAN_LOG_TRACE(log) << this << " parent()->read(" << ask << ")";
        try {
            parentResult = direct ? readFromParent(target, ask) : parent()->read(m_readAhead, ask);
        } catch (...) {
            if (delivered == 0) {
                VELTAN_LOG_VERBOSE(log) << this << " forwarding exception";
                throw;
            }
            // The caller gets what it has; the parent's error comes again on the next read.
            VELTAN_LOG_VERBOSE(log) << this << " swallowing exception";
            return delivered;
        }
        VELTAN_LOG_DEBUG(log) << this << " parent()->read(" << ask << "): " << parentResult;
        delivered += direct ? parentResult : takeFromReadAhead(target, length - delivered);
    } while (delivered < length && !m_returnShortReads && parentResult > 0);
    return delivered;
}

// ---- writing

std::size_t BufferedStream::write(const void* buffer, std::size_t length) {
    throwPendingWriteError();
    m_writeBehind.reserve(std::max(m_bufferSize, length));
    m_writeBehind.copyIn(buffer, length);
    return writeOut(length);
}

std::size_t BufferedStream::write(const Buffer& buffer, std::size_t length) {
    throwPendingWriteError();
    m_writeBehind.copyIn(buffer, length);
    return writeOut(length);
}

std::size_t BufferedStream::writeOut(std::size_t length) {
    const Logger::ptr& log = bufferedLog();
    try {
        while (m_writeBehind.readAvailable() >= m_bufferSize) {
            rewindOverReadAhead();
            std::size_t n = m_writeBehind.readAvailable();
            if (m_writeWholeBlocks) {
                n -= n % m_bufferSize;
            }
            VELTAN_LOG_TRACE(log) << this << " parent()->write(" << n << ")";
            std::size_t result = parent()->write(m_writeBehind, n);
            VELTAN_LOG_DEBUG(log) << this << " parent()->write(" << n << "): " << result;
            m_writeBehind.consume(result);
        }
    } catch (...) {
        std::size_t pending = m_writeBehind.readAvailable();
        if (pending >= length) {
            // None of this call's bytes got through: fail as if nothing had been accepted.
            VELTAN_LOG_VERBOSE(log) << this << " forwarding exception";
            m_writeBehind.truncate(pending - length);
            throw;
        }
        // Part of this call's bytes are in the parent, so failing the call would have the
        // caller send them twice. It is reported as taken; the error is kept for the next
        // write, flush or close so that the unwritten bytes are never silently lost.
        VELTAN_LOG_VERBOSE(log) << this << " swallowing exception";
        m_writeError = std::current_exception();
    }
    return length;
}

void BufferedStream::flush(bool flushParent) {
    const Logger::ptr& log = bufferedLog();
    throwPendingWriteError();
    while (m_writeBehind.readAvailable() > 0) {
        rewindOverReadAhead();
        std::size_t n = m_writeBehind.readAvailable();
        VELTAN_LOG_TRACE(log) << this << " parent()->write(" << n << ")";
        std::size_t result = parent()->write(m_writeBehind, n);
        VELTAN_LOG_DEBUG(log) << this << " parent()->write(" << n << "): " << result;
        m_writeBehind.consume(result);
    }
    if (flushParent) {
        VELTAN_LOG_TRACE(log) << this << " parent()->flush(true)";
        parent()->flush(true);
        VELTAN_LOG_DEBUG(log) << this << " parent()->flush(true): done";
    }
}

void BufferedStream::close(CloseType type) {
    const Logger::ptr& log = bufferedLog();
    VELTAN_LOG_VERBOSE(log) << this << " close(" << static_cast<int>(type) << ")";
    if (type & READ) {
        m_readAhead.clear();
    }
    if ((type & WRITE) && (m_writeBehind.readAvailable() > 0 || m_writeError)) {
        try {
            flush(false);
        } catch (...) {
            if (ownsParent()) {
                VELTAN_LOG_TRACE(log)
                    << this << " parent()->close(" << static_cast<int>(type) << ")";
                parent()->close(type);
                VELTAN_LOG_DEBUG(log)
                    << this << " parent()->close(" << static_cast<int>(type) << "): done";
            }
            throw;
        }
    }
    if (ownsParent()) {
        VELTAN_LOG_TRACE(log) << this << " parent()->close(" << static_cast<int>(type) << ")";
        parent()->close(type);
        VELTAN_LOG_DEBUG(log) << this << " parent()->close(" << static_cast<int>(type) << "): done";
    }
}

// ---- positions

std::int64_t BufferedStream::seek(std::int64_t offset, Anchor anchor) {
    const Logger::ptr& log = bufferedLog();
    VELTAN_LOG_TRACE(log) << this << " parent()->tell()";
    std::int64_t parentPos = parent()->tell();
    VELTAN_LOG_DEBUG(log) << this << " parent()->tell(): " << parentPos;
    std::int64_t logical = parentPos - static_cast<std::int64_t>(m_readAhead.readAvailable()) +
                           static_cast<std::int64_t>(m_writeBehind.readAvailable());
    // The end as it will be once pending writes are out: they may extend the parent.
    std::int64_t endPos = -1;
    if (anchor == END && parent()->supportsSize()) {
        VELTAN_LOG_TRACE(log) << this << " parent()->size()";
        std::int64_t parentSize = parent()->size();
        VELTAN_LOG_DEBUG(log) << this << " parent()->size(): " << parentSize;
        endPos = m_writeBehind.readAvailable() > 0 ? std::max(parentSize, logical) : parentSize;
    }

    if ((anchor == CURRENT && offset == 0) || (anchor == BEGIN && offset == logical) ||
        (anchor == END && endPos != -1 && endPos + offset == logical)) {
        return logical;
    }

    flush(false);
    // What can be skipped by consuming buffered bytes; a flush that wrote anything has
    // dropped them and left the parent at `logical`.
    std::int64_t window = static_cast<std::int64_t>(m_readAhead.readAvailable());
    switch (anchor) {
        case BEGIN:
            if (offset >= logical && offset - logical <= window) {
                m_readAhead.consume(static_cast<std::size_t>(offset - logical));
                return offset;
            }
            break;
        case CURRENT:
            if (offset > 0 && offset <= window) {
                m_readAhead.consume(static_cast<std::size_t>(offset));
                return logical + offset;
            }
            offset -= window;
            break;
        case END:
            if (endPos == -1) {
                throw std::invalid_argument("Can't seek from end without known size");
            }
            if (endPos + offset >= logical && endPos + offset - logical <= window) {
                m_readAhead.consume(static_cast<std::size_t>(endPos + offset - logical));
                return endPos + offset;
            }
            break;
        default:
            VELTAN_LOG_FATAL(log) << this << " seek(" << offset << ", " << static_cast<int>(anchor)
                                  << "): no such anchor";
            std::terminate();
    }
    m_readAhead.clear();
    VELTAN_LOG_TRACE(log) << this << " parent()->seek(" << offset << ", "
                          << static_cast<int>(anchor) << ")";
    std::int64_t result = parent()->seek(offset, anchor);
    VELTAN_LOG_DEBUG(log) << this << " parent()->seek(" << offset << ", "
                          << static_cast<int>(anchor) << "): " << result;
    return result;
}

std::int64_t BufferedStream::size() {
    const Logger::ptr& log = bufferedLog();
    VELTAN_LOG_TRACE(log) << this << " parent()->size()";
    std::int64_t s = parent()->size();
    VELTAN_LOG_DEBUG(log) << this << " parent()->size(): " << s;
    if (parent()->supportsTell()) {
        return std::max(s, tell());
    }
    // Without positions bytes can only be appended.
    return s + static_cast<std::int64_t>(m_writeBehind.readAvailable());
}

void BufferedStream::truncate(std::int64_t size) {
    const Logger::ptr& log = bufferedLog();
    bool mustFlush = !parent()->supportsTell();
    if (!mustFlush) {
        VELTAN_LOG_TRACE(log) << this << " parent()->tell()";
        std::int64_t parentPos = parent()->tell();
        VELTAN_LOG_DEBUG(log) << this << " parent()->tell(): " << parentPos;
        mustFlush = parentPos + static_cast<std::int64_t>(m_writeBehind.readAvailable()) >= size;
    }
    if (mustFlush) {
        flush(false);
    }
    // Dropping the read-ahead without moving the parent back would skip those bytes and put
    // later writes in the wrong place.
    rewindOverReadAhead();
    m_readAhead.clear();
    VELTAN_LOG_TRACE(log) << this << " parent()->truncate(" << size << ")";
    parent()->truncate(size);
    VELTAN_LOG_DEBUG(log) << this << " parent()->truncate(" << size << "): done";
}

// ---- find and unread

template <class Delimiter>
std::ptrdiff_t BufferedStream::findDelimiter(const Delimiter& delimiter,
                                             std::size_t delimiterLength, std::size_t sanitySize,
                                             FindStop& stop) {
    const Logger::ptr& log = bufferedLog();
    if (supportsSeek()) {
        flush(false);
    }
    if (sanitySize == ~std::size_t(0)) {
        sanitySize = 2 * m_bufferSize;
    }
    // The delimiter may start anywhere from 0 to sanitySize and must lie wholly inside.
    std::size_t limit = sanitySize + delimiterLength;
    if (limit < sanitySize) {
        limit = ~std::size_t(0);
    }
    for (;;) {
        std::size_t avail = m_readAhead.readAvailable();
        if (avail > 0) {
            std::ptrdiff_t at = m_readAhead.find(delimiter, std::min(avail, limit));
            if (at >= 0) {
                stop = FindStop::FOUND;
                return at;
            }
        }
        if (avail >= limit) {
            stop = FindStop::LIMIT;
            // Refills are whole blocks, so more than the limit may be buffered; what the caller
            // may read without reaching a delimiter stops at the first one beyond the limit.
            std::ptrdiff_t beyond = m_readAhead.find(delimiter);
            std::size_t clean = beyond >= 0 ? static_cast<std::size_t>(beyond) : avail;
            return -static_cast<std::ptrdiff_t>(clean) - 1;
        }
        VELTAN_LOG_TRACE(log) << this << " parent()->read(" << m_bufferSize << ")";
        std::size_t result = parent()->read(m_readAhead, m_bufferSize);
        VELTAN_LOG_DEBUG(log) << this << " parent()->read(" << m_bufferSize << "): " << result;
        if (result == 0) {
            stop = FindStop::END_OF_DATA;
            return -static_cast<std::ptrdiff_t>(m_readAhead.readAvailable()) - 1;
        }
    }
}

// The throws stay in the overloads so that the exception names the one that was called.

std::ptrdiff_t BufferedStream::find(const std::string& delimiter, std::size_t sanitySize,
                                    bool throwIfNotFound) {
    if (delimiter.empty()) {
        throw std::invalid_argument("BufferedStream::find: empty delimiter");
    }
    FindStop stop;
    std::ptrdiff_t result = findDelimiter(delimiter, delimiter.size(), sanitySize, stop);
    if (throwIfNotFound && stop == FindStop::LIMIT) {
        VELTAN_THROW(BufferOverflowException());
    }
    if (throwIfNotFound && stop == FindStop::END_OF_DATA) {
        VELTAN_THROW(UnexpectedEofException());
    }
    return result;
}

std::ptrdiff_t BufferedStream::find(char delimiter, std::size_t sanitySize, bool throwIfNotFound) {
    FindStop stop;
    std::ptrdiff_t result = findDelimiter(delimiter, 1, sanitySize, stop);
    if (throwIfNotFound && stop == FindStop::LIMIT) {
        VELTAN_THROW(BufferOverflowException());
    }
    if (throwIfNotFound && stop == FindStop::END_OF_DATA) {
        VELTAN_THROW(UnexpectedEofException());
    }
    return result;
}

void BufferedStream::unread(const Buffer& buffer, std::size_t length) {
    // Blocks are shared, not copied: the given bytes, then what was already there.
    Buffer front;
    front.copyIn(buffer, length);
    front.copyIn(m_readAhead);
    m_readAhead = std::move(front);
}

}  // namespace Veltan
