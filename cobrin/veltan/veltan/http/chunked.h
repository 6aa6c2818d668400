// The chunked transfer coding of HTTP/1.1 (RFC 7230 section 4.1) over one direction of a
// message body.
//
// Reading turns the chunk framing into the plain body and reports the end (0) at the last
// chunk, leaving the trailer fields in the parent for the client request to read. A parent
// that ends before the last chunk is an error, never a short body that looks whole. Writing
// sends each non-empty write as one chunk (no buffering); an empty write sends nothing, since
// an empty chunk would end the body. Closing the write side sends the last-chunk line "0"
// once; the trailer and the final empty line are the client request's to write.
//
// A chunk-size line is hexadecimal digits after optional white space and an optional "0x";
// what follows the digits (chunk extensions) is ignored. Lines may end in CRLF or a lone LF.
//
// Ownership: as FilterStream (`own` lets close reach the parent). A read parent must support
// find (the connection stream does). Threads: one fiber at a time; no locks.
//
// Throws: InvalidChunkException (a size line without a number, or one too large; data longer
// than its chunk's size), UnexpectedEofException (the parent ends inside a line or a chunk),
// and the parent's exceptions.
#pragma once

#include <cstdint>
#include <string>

#include "veltan/exception.h"
#include "veltan/streams/filter.h"

namespace Veltan {
namespace HTTP {

struct InvalidChunkException : virtual StreamException {
    enum Type {
        CHUNK_HEADER = 0,  // a chunk-size line without a usable hexadecimal size
        CRLF = 1,          // the line after a chunk's data was not empty
    };
    InvalidChunkException(std::string line, Type type) : line(std::move(line)), type(type) {}

    std::string line;  // the offending line, without its line end
    Type type;
};

class ChunkedStream : public MutatingFilterStream {
public:
    explicit ChunkedStream(Stream::ptr parent, bool own = true);

    void close(CloseType type = BOTH) override;
    using Stream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    using Stream::write;
    std::size_t write(const Buffer& buffer, std::size_t length) override;

private:
    static constexpr std::uint64_t kExpectSize = ~0ull;
    static constexpr std::uint64_t kExpectCrlf = ~0ull - 1;

    std::string readLine();
    void writeAll(const void* data, std::size_t length);

    // Bytes of the current chunk still to read, or one of the two markers; 0 after the last
    // chunk.
    std::uint64_t m_chunkRemaining = kExpectSize;
    bool m_lastChunkWritten = false;
};

}  // namespace HTTP
}  // namespace Veltan
