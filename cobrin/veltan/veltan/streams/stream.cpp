/*
 * Supplies the defaults a concrete stream inherits. The raw-memory and Buffer forms of read, and
 * likewise of write, are each built on the other, so a stream must override at least one form of
 * each pair it supports; with neither, the two call each other without end. The optional
 * operations terminate the process, and getDelimited builds on find and read.
 */
#include "veltan/streams/stream.h"

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "veltan/exception.h"
#include "veltan/streams/buffer.h"

namespace Veltan {

namespace {

// No correct caller gets here: it checks the capability query first.
[[noreturn]] void unsupported() {
    std::terminate();
}

}  // namespace

std::size_t Stream::read(void* buffer, std::size_t length) {
    Buffer internal;
    // Lends the caller's memory as write space, so a Buffer read that fills it in place needs no
    // copy.
    internal.adopt(buffer, length);
    std::size_t result = read(internal, length);
    if (result == 0) {
        return 0;
    }
    std::vector<WsaBuffer> pieces = internal.readBuffers(result);
    if (pieces.front().buf == buffer && pieces.front().len == result) {
        return result;
    }
    auto begin = static_cast<unsigned char*>(buffer);
    auto end = begin + length;
    bool overlaps = false;
    for (const WsaBuffer& piece : pieces) {
        auto start = static_cast<unsigned char*>(piece.buf);
        if (start >= begin && start < end) {
            overlaps = true;
            break;
        }
    }
    // Pieces may lie in the caller's memory but out of place: with 10 bytes elsewhere followed by
    // 5 at the start of `buffer`, copying the 10 first would destroy the 5.
    if (!overlaps) {
        internal.copyOut(buffer, result);
        return result;
    }
    // Copying straight back would overwrite pieces not yet copied.
    std::unique_ptr<unsigned char[]> staging(new unsigned char[result]);
    internal.copyOut(staging.get(), result);
    std::memcpy(buffer, staging.get(), result);
    return result;
}

std::size_t Stream::read(Buffer& buffer, std::size_t length) {
    WsaBuffer piece = buffer.writeBuffer(length, false);
    std::size_t result = read(piece.buf, piece.len);
    // Only the bytes actually read become readable; if read throws, none do.
    buffer.produce(result);
    return result;
}

std::size_t Stream::write(const void* buffer, std::size_t length) {
    Buffer internal;
    internal.copyIn(buffer, length);
    return write(internal, length);
}

std::size_t Stream::write(const Buffer& buffer, std::size_t length) {
    // Without coalescing readBuffer only looks at the buffer.
    WsaBuffer piece = const_cast<Buffer&>(buffer).readBuffer(length, false);
    // Offers one contiguous piece and consumes nothing, so the caller must advance by the result
    // and call again for the rest.
    return write(piece.buf, piece.len);
}

std::int64_t Stream::seek(std::int64_t, Anchor) {
    unsupported();
}

std::int64_t Stream::size() {
    unsupported();
}

void Stream::truncate(std::int64_t) {
    unsupported();
}

std::ptrdiff_t Stream::find(const std::string&, std::size_t, bool) {
    unsupported();
}

std::ptrdiff_t Stream::find(char, std::size_t, bool) {
    unsupported();
}

void Stream::unread(const Buffer&, std::size_t) {
    unsupported();
}

boost::signals2::connection Stream::onRemoteClose(const std::function<void()>&) {
    // The callback is dropped; the connection returned belongs to no signal.
    return boost::signals2::connection();
}

std::string Stream::getDelimited(bool eofIsDelimiter, bool includeDelimiter) {
    std::ptrdiff_t offset = find('\n', ~std::size_t(0), !eofIsDelimiter);
    // A delimiter at offset 2 gives length 3; a result of -6 means none was found and 5 bytes
    // remain.
    std::size_t length =
        offset >= 0 ? static_cast<std::size_t>(offset) + 1 : static_cast<std::size_t>(-offset - 1);
    std::string result(length, '\0');
    // find has made the bytes available, so one read normally delivers them all; a stream
    // that delivers less is read again rather than leaving zero bytes in the line.
    std::size_t filled = 0;
    while (filled < length) {
        std::size_t got = read(result.data() + filled, length - filled);
        if (got == 0) {
            VELTAN_THROW(UnexpectedEofException());
        }
        filled += got;
    }
    // Without a delimiter the last byte is data and must stay.
    if (offset >= 0 && !includeDelimiter) {
        result.pop_back();
    }
    return result;
}

}  // namespace Veltan
