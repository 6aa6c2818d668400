// The library's one byte-stream abstraction.
//
// Files, handles, sockets, TLS, compression, ciphers, hashes and HTTP bodies all implement
// Stream. A stream answers capability queries and offers blocking operations; on an I/O manager
// an operation blocks only the calling fiber. A caller checks the matching capability query
// before an optional operation: calling an unsupported one is a programming error and ends the
// process (std::terminate).
//
// Reads and writes come in two forms each, over caller memory and over a Buffer. The base
// forms of one direction are written in terms of each other, so an implementation overrides
// one form of each direction it serves (and brings the other in with `using Stream::read;` /
// `using Stream::write;`). A read returns the bytes delivered, at most the length asked, and 0
// only at end of stream. A write returns the bytes taken: at least 1 for a non-empty request,
// possibly fewer than asked. The Buffer form of read appends to the caller's buffer; the Buffer
// form of write never consumes the caller's buffer.
//
// Ownership: streams live on the heap and are held by shared pointers (`Stream::ptr`); nothing
// here takes ownership of the caller's memory.
//
// Threads: streams carry no locks. One read and one write may run at the same time on two
// fibers; two reads or two writes on one stream may not. cancelRead/cancelWrite are called from
// another fiber than the one blocked in the operation.
//
// Errors: the base forms add none; exceptions of implementations pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Only the handle type of onRemoteClose: the signals header is heavy and most users of a
// stream never subscribe; those that do include <boost/signals2/connection.hpp>.
namespace boost::signals2 {
class connection;
}

namespace Veltan {

class Buffer;

class Stream {
public:
    using ptr = std::shared_ptr<Stream>;

    // How far close() closes; the values are tested as bits.
    enum CloseType { READ = 1, WRITE = 2, BOTH = 3 };
    // Origin of seek(); the values equal the Windows file-pointer origins.
    enum Anchor { BEGIN = 0, CURRENT = 1, END = 2 };

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;

    virtual bool supportsHalfClose() { return false; }
    virtual bool supportsRead() { return false; }
    virtual bool supportsWrite() { return false; }
    virtual bool supportsSeek() { return false; }
    // True when tell() works; by default exactly when seek() does.
    virtual bool supportsTell() { return supportsSeek(); }
    virtual bool supportsSize() { return false; }
    virtual bool supportsTruncate() { return false; }
    virtual bool supportsFind() { return false; }
    virtual bool supportsUnread() { return false; }

    virtual void close(CloseType type = BOTH) { (void)type; }
    // Base: lets the Buffer form fill the caller's memory directly, copying only when the data
    // landed elsewhere.
    virtual std::size_t read(void* buffer, std::size_t length);
    // Base: reads through the pointer form into the buffer's first contiguous write piece,
    // which may be shorter than `length`.
    virtual std::size_t read(Buffer& buffer, std::size_t length);
    virtual void cancelRead() {}
    // Base: copies the bytes once into a temporary Buffer and calls the Buffer form.
    virtual std::size_t write(const void* buffer, std::size_t length);
    // Base: writes the buffer's first contiguous readable piece through the pointer form.
    virtual std::size_t write(const Buffer& buffer, std::size_t length);
    virtual void cancelWrite() {}
    virtual std::int64_t seek(std::int64_t offset, Anchor anchor);
    virtual std::int64_t size();
    virtual void truncate(std::int64_t size);
    virtual void flush(bool flushParent = true) { (void)flushParent; }
    // Offset of the delimiter within the readable data, reading ahead as needed up to a limit
    // set by `sanitySize` (all ones: the implementation's default). When the data or the limit
    // ends first and `throwIfNotFound` is false: -available - 1, where available is what can be
    // read without reaching a delimiter.
    virtual std::ptrdiff_t find(const std::string& delimiter,
                                std::size_t sanitySize = ~std::size_t(0),
                                bool throwIfNotFound = true);
    virtual std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                                bool throwIfNotFound = true);
    // Gives the first `length` bytes of `buffer` back to the front of the stream.
    virtual void unread(const Buffer& buffer, std::size_t length);
    // Subscribes `slot` to the peer closing its side; base: never called, empty connection.
    virtual boost::signals2::connection onRemoteClose(const std::function<void()>& slot);

    // seek(0, CURRENT); see supportsTell.
    std::int64_t tell() { return seek(0, CURRENT); }

    // The next line, the delimiter being '\n' (kept unless `includeDelimiter` is false). With
    // `eofIsDelimiter`, the end of the data (or of find's search limit) also ends a line, and
    // an empty string means end of stream; otherwise find's exceptions pass (end of stream or
    // limit reached before a newline). Needs supportsFind and supportsRead.
    std::string getDelimited(bool eofIsDelimiter = false, bool includeDelimiter = true);
};

}  // namespace Veltan
