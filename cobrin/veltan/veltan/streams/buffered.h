// A filter that puts a read-ahead buffer and a write-behind buffer between its user and its
// parent.
//
// Reads are served from `readAhead`, refilled from the parent in whole multiples of the buffer
// size, except that a read still wanting a block or more once `readAhead` is empty reads the
// parent straight into the caller's memory or Buffer (asking for what it wants), so large reads
// are not copied twice. Writes collect in `writeBehind` and reach the parent once a block's worth
// is pending, or on flush and close. The stream also gives byte streams that lack them `find` (look
// ahead for a delimiter without consuming) and `unread` (give bytes back to the front).
//
// The buffer size starts as "stream.buffered.defaultbuffersize" (read once, at construction).
// On a seekable parent the logical position is the parent's minus what `readAhead` holds plus
// what `writeBehind` holds; seek, size and truncate keep to it.
//
// Write-out errors: a parent error while passing on earlier bytes fails the write when none of
// its own bytes got through (nothing accepted, the buffer as before the call). Once some did,
// the write returns its full length (its bytes are taken and held for a later attempt) and the
// error is kept: the next write, flush or close throws that same exception, once (on a
// seekable parent so do read, seek, find and truncate, which flush first); after it a flush
// tries the pending bytes again.
//
// Destruction discards both buffers without flushing: call close (or flush) to deliver written
// bytes. Bytes dropped that way are logged at ERROR.
//
// Ownership: holds its parent by shared pointer (see FilterStream); `own` decides only whether
// close reaches it.
//
// Threads: no locks. On a parent that cannot seek, reads use only `readAhead` and writes only
// `writeBehind`, so one fiber may read while another writes; on a seekable parent both
// directions touch both buffers and must not run at once. Never two reads or two writes at once.
//
// Throws: the parent's exceptions (see above for writes; a read that has already delivered
// bytes returns them and leaves the error to the next read). find throws
// BufferOverflowException when no delimiter lies within its limit and UnexpectedEofException
// when the data ends first (both only with throwIfNotFound), std::invalid_argument for an
// empty delimiter. seek from END over a parent without a size throws std::invalid_argument
// "Can't seek from end without known size". setBufferSize(0) throws std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "veltan/streams/buffer.h"
#include "veltan/streams/filter.h"

namespace Veltan {

class BufferedStream : public FilterStream {
public:
    explicit BufferedStream(Stream::ptr parent, bool own = true);
    // Discards both buffers; unwritten bytes are logged at ERROR.
    ~BufferedStream() override;

    std::size_t bufferSize() const { return m_bufferSize; }
    void setBufferSize(std::size_t size);
    // A read returns as soon as it has delivered something instead of reading the parent
    // again until the request is filled.
    bool returnShortReads() const { return m_returnShortReads; }
    void setReturnShortReads(bool value) { m_returnShortReads = value; }
    // Write-outs pass only whole multiples of the buffer size and keep the rest (flush passes
    // everything).
    bool writeWholeBlocks() const { return m_writeWholeBlocks; }
    void setWriteWholeBlocks(bool value) { m_writeWholeBlocks = value; }

    bool supportsFind() override { return supportsRead(); }
    bool supportsUnread() override {
        return supportsRead() && !(supportsWrite() && supportsSeek());
    }

    void close(CloseType type = BOTH) override;
    std::size_t read(void* buffer, std::size_t length) override;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    std::size_t write(const void* buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    void flush(bool flushParent = true) override;
    std::ptrdiff_t find(const std::string& delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    void unread(const Buffer& buffer, std::size_t length) override;

private:
    // Where a read delivers: a caller's Buffer or a caller's memory.
    struct ReadTarget;

    std::size_t readInto(ReadTarget& target, std::size_t length);
    std::size_t takeFromReadAhead(ReadTarget& target, std::size_t length);
    // Reads the parent into the caller's destination, bypassing the read-ahead.
    std::size_t readFromParent(ReadTarget& target, std::size_t length);
    std::size_t writeOut(std::size_t length);
    // Puts a seekable parent back at the logical position (ignoring pending writes) and drops
    // the read-ahead.
    void rewindOverReadAhead();
    void throwPendingWriteError();
    enum class FindStop { FOUND, LIMIT, END_OF_DATA };
    template <class Delimiter>
    std::ptrdiff_t findDelimiter(const Delimiter& delimiter, std::size_t delimiterLength,
                                 std::size_t sanitySize, FindStop& stop);

    std::size_t m_bufferSize;
    bool m_returnShortReads = false;
    bool m_writeWholeBlocks = false;
    Buffer m_readAhead;
    Buffer m_writeBehind;
    // A write-out error swallowed by a write that had already passed on some of its bytes;
    // thrown by the next write, flush or close.
    std::exception_ptr m_writeError;
};

}  // namespace Veltan
