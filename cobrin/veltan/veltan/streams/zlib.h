// Compression filters over zlib.
//
// ZlibStream inflates what it reads from its parent or deflates what is written to it; the
// direction is fixed at construction by the parent: a readable parent is decompressed on
// `read`, a write-only parent receives compressed data on `write`. The framing is the zlib
// format (RFC 1950), raw deflate data (RFC 1951) or gzip (RFC 1952). GzipStream is a
// ZlibStream fixed to gzip framing. A decompressing stream must not be written or flushed; a
// compressing one must not be read.
//
// Decompressing: a read returns as soon as any decompressed byte is available and returns 0
// only at the end of the compressed data. With gzip framing, members that follow one another
// (concatenated gzip files) are decompressed as one stream; bytes after the last member that
// do not start another are ignored. Other framings end at the end of their data; whatever
// follows is never read.
//
// Compressing: `write` takes at most one contiguous piece of the caller's buffer per call;
// `flush` emits everything written so far in decodable form (a sync flush); only `close` with
// WRITE or BOTH finishes the data (final block and trailer). A compressing stream destroyed
// without `close` drops its end; that is logged at ERROR on "veltan:streams:zlib".
//
// Ownership: as FilterStream (the parent is held by shared pointer; `own` lets close reach
// it). One fiber at a time; no lock.
//
// Errors: CorruptedZlibStreamException (invalid data), NeedPresetDictionaryException (the data
// asks for a preset dictionary), UnexpectedEofException (the parent ends inside the data),
// std::bad_alloc (zlib out of memory), std::runtime_error with zlib's message (invalid
// parameters at construction). The parent's exceptions pass, except that a std::runtime_error
// from the parent while `write` hands on compressed bytes is swallowed: the bytes wait for the
// next write, flush or close, which report the failure if it persists.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "veltan/streams/buffer.h"
#include "veltan/streams/filter.h"

namespace Veltan {

class ZlibStream : public MutatingFilterStream {
public:
    enum Type {
        ZLIB = 0,     // window bits unchanged
        DEFLATE = 1,  // window bits negated: raw data, no header, no checksum
        GZIP = 2,     // window bits + 16: gzip header and trailer
    };

    // `windowBits` before the framing is applied (8..15); `level` -1 is zlib's default.
    ZlibStream(Stream::ptr parent, Type type, std::int32_t level, std::int32_t windowBits,
               std::int32_t memLevel, std::int32_t strategy, bool own = true);
    // ZLIB framing, window bits 15, default level, memory level 8, default strategy.
    explicit ZlibStream(Stream::ptr parent, bool own = true);
    ~ZlibStream() override;

    using Stream::read;
    using Stream::write;

    void close(CloseType type = BOTH) override;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    void flush(bool flushParent = true) override;

private:
    void start();
    void endState();
    void writeOut();
    void flushCompressor(int mode);
    std::size_t readParent(std::size_t length);
    bool nextGzipMember();

    std::int32_t m_level;
    std::int32_t m_windowBits;
    std::int32_t m_memLevel;
    std::int32_t m_strategy;
    Buffer m_inBuffer;
    Buffer m_outBuffer;
    z_stream m_zstream;
    bool m_closed = true;
    // Fixed at construction from the parent's supportsRead.
    bool m_decompressing;
    bool m_gzip;
    // Decompressing gzip: a member has ended; whether another follows is not known yet.
    bool m_memberEnded = false;
};

// A ZlibStream with gzip framing, window bits 15, default level, memory level 8.
class GzipStream : public ZlibStream {
public:
    explicit GzipStream(Stream::ptr parent, bool own = true);
};

}  // namespace Veltan
