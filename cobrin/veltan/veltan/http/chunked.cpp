/*
 * Translates between a plain message body and its chunked wire form, in either direction. Reading
 * is a small state machine held in one counter: it expects a size line, counts down the chunk's
 * data, expects the empty line behind it, and starts over until a size of 0 ends the body for
 * good. Writing keeps no such state; each call frames its own data, and closing adds the
 * last-chunk line. Short writes of the parent are repeated until everything is out.
 */
#include "veltan/http/chunked.h"

#include <cstdio>

#include "veltan/log.h"
#include "veltan/streams/buffer.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {

namespace {

Logger::ptr g_log = lookupLogger("veltan:http:chunked");

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The chunk size of a size line. Signs are refused (a negative size would land on the reader's
// markers), and so is a size that does not fit below them.
bool parseChunkSize(const std::string& line, std::uint64_t& size) {
    std::size_t i = 0;
    while (i < line.size() && isSpace(line[i])) {
        ++i;
    }
    // The prefix is skipped only when a hexadecimal digit follows it; a bare "0x" reads as the
    // digit 0 with the x ignored.
    if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
        hexDigitValue(line[i + 2]) >= 0) {
        i += 2;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < line.size() && hexDigitValue(line[i]) >= 0; ++i, ++digits) {
        // From here on four more bits would push digits out at the top. Seventeen f digits stop
        // here; sixteen pass and are refused below as one of the markers.
        if (value > (~0ull >> 4)) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint64_t>(hexDigitValue(line[i]));
    }
    if (digits == 0 || value >= ~0ull - 1) {
        return false;
    }
    size = value;
    return true;
}

}  // namespace

ChunkedStream::ChunkedStream(Stream::ptr parent, bool own)
    : MutatingFilterStream(std::move(parent), own) {}

std::string ChunkedStream::readLine() {
    std::string line = parent()->getDelimited(false, false);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void ChunkedStream::writeAll(const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        std::size_t written = parent()->write(bytes, length);
        bytes += written;
        length -= written;
    }
}

std::size_t ChunkedStream::read(Buffer& buffer, std::size_t length) {
    // The line end of a used-up chunk and the next size line are read in the same call, so the
    // reader is not handed a 0 between two chunks, which it would take for the end of the body.
    if (m_chunkRemaining == kExpectCrlf) {
        std::string line = readLine();
        VELTAN_LOG_TRACE(g_log) << this << " read CRLF '" << line << "'";
        if (!line.empty()) {
            VELTAN_THROW(InvalidChunkException(line, InvalidChunkException::CRLF));
        }
        m_chunkRemaining = kExpectSize;
    }
    if (m_chunkRemaining == kExpectSize) {
        std::string line = readLine();
        VELTAN_LOG_DEBUG(g_log) << this << " read chunk header '" << line << "'";
        std::uint64_t size = 0;
        if (!parseChunkSize(line, size)) {
            m_chunkRemaining = 0;
            VELTAN_THROW(InvalidChunkException(line, InvalidChunkException::CHUNK_HEADER));
        }
        m_chunkRemaining = size;
    }
    if (m_chunkRemaining == 0 || length == 0) {
        return 0;
    }
    // Capped at the chunk's end, so the line end, the next size line and the trailer are not taken
    // for data.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_chunkRemaining));
    std::size_t result = parent()->read(buffer, want);
    if (result == 0) {
        // The connection ended before the last chunk: the body is incomplete.
        VELTAN_THROW(UnexpectedEofException());
    }
    m_chunkRemaining -= result;
    // 0 is kept for the last chunk, so a used-up chunk switches to the marker at once.
    if (m_chunkRemaining == 0) {
        m_chunkRemaining = kExpectCrlf;
    }
    return result;
}

std::size_t ChunkedStream::write(const Buffer& buffer, std::size_t length) {
    if (length == 0) {
        return 0;
    }
    char header[24];
    int headerLength =
        std::snprintf(header, sizeof(header), "%llx\r\n", static_cast<unsigned long long>(length));
    VELTAN_LOG_DEBUG(g_log) << this << " writing chunk header "
                            << std::string(header, static_cast<std::size_t>(headerLength));
    writeAll(header, static_cast<std::size_t>(headerLength));
    // The caller's buffer is const, so a copy is consumed as the parent accepts it.
    Buffer data;
    data.copyIn(buffer, length);
    while (data.readAvailable() > 0) {
        data.consume(parent()->write(data, data.readAvailable()));
    }
    writeAll("\r\n", 2);
    return length;
}

void ChunkedStream::close(CloseType type) {
    if ((type & WRITE) && !m_lastChunkWritten && supportsWrite()) {
        VELTAN_LOG_VERBOSE(g_log) << this << " writing EOF";
        // Set first: a failed write leaves the body broken either way, and a second last-chunk
        // line would be read as the start of the next message.
        m_lastChunkWritten = true;
        writeAll("0\r\n", 3);
    }
    if (ownsParent() && parent()) {
        parent()->close(type);
    }
}

}  // namespace HTTP
}  // namespace Veltan
