// The segmented byte buffer through which all stream data moves.
//
// A Buffer is a list of segments, each a slice of a reference-counted memory block. Readable
// data sits at the front, write space behind it: producers reserve write space, fill it and
// `produce` it; consumers read the front and `consume` it. Handing data from one buffer to
// another (`copyIn` of a Buffer) shares blocks instead of copying bytes, and scatter/gather I/O
// gets the data as a vector of `WsaBuffer` pieces.
//
// Ownership: the buffer owns its segment list; a block is owned jointly by every segment (of
// any buffer) that refers to it and freed with the last, except that a buffer keeps one drained
// block as a spare for its next reserve (reused only once nothing else refers to it). Memory given
// to `adopt` is never owned: the caller keeps it alive while the buffer may write into or hand out
// those bytes. Only readable bytes are ever shared between buffers, and they are never written
// again, so blocks need no lock.
//
// Threads: one fiber at a time uses a buffer. Buffers sharing blocks may live on different
// threads (the reference counts are atomic).
//
// Errors: only std::bad_alloc. Preconditions stated below (lengths not above what is
// available) are the caller's duty and are not tested.
//
// A length argument of `npos` (all ones) means "all that is available".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "veltan/wsabuffer.h"

namespace Veltan {

class Buffer {
public:
    static constexpr std::size_t npos = ~static_cast<std::size_t>(0);

    Buffer();
    // Copies the text (without its terminating NUL) in as readable data.
    explicit Buffer(const char* text);
    ~Buffer();

    // Copying would share write space; move instead, or share readable data with copyIn.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    void swap(Buffer& other) noexcept;

    std::size_t readAvailable() const { return m_readAvailable; }
    std::size_t writeAvailable() const { return m_writeAvailable; }

    // Makes `length` bytes at `memory` write space, without copying and without ownership.
    void adopt(void* memory, std::size_t length);
    // Makes sure at least `length` bytes of write space exist; grows by 2 * length - available,
    // or by the whole spare block when that is large enough.
    void reserve(std::size_t length);
    // Turns the first `length` bytes of write space into readable data.
    void produce(std::size_t length);
    // Drops the first `length` readable bytes.
    void consume(std::size_t length);
    // Keeps only the first `length` readable bytes; write space stays.
    void truncate(std::size_t length);
    // Drops all write space (and the spare block), keeping the readable data.
    void compact();
    // Drops all readable data, and the write space too when `includeWriteSpace` is true.
    void clear(bool includeWriteSpace = true);

    // Appends a copy of `length` bytes, filling write space first; what does not fit goes into
    // one new block of exactly that size.
    void copyIn(const void* data, std::size_t length);
    // Appends the other buffer's first `length` readable bytes by sharing its blocks; the other
    // buffer is unchanged. `other` must not be this buffer.
    void copyIn(const Buffer& other, std::size_t length = npos);
    // Copies the first `length` readable bytes to `data` without consuming them.
    void copyOut(void* data, std::size_t length) const;

    // The first `length` readable bytes as pieces, in order.
    std::vector<WsaBuffer> readBuffers(std::size_t length = npos) const;
    // One contiguous piece of up to `length` readable bytes: the first segment's, or, with
    // `coalesce`, all readable data gathered into one block (which discards all write space).
    WsaBuffer readBuffer(std::size_t length, bool coalesce);
    // Reserves `length` bytes of write space and returns its first `length` bytes as pieces.
    std::vector<WsaBuffer> writeBuffers(std::size_t length = npos);
    // One contiguous piece of up to `length` bytes of write space; with `coalesce` it is
    // exactly `length` bytes (compacting first when the current write piece is too short).
    WsaBuffer writeBuffer(std::size_t length, bool coalesce);

    // Offset of the first `delimiter` byte among the first `length` readable bytes, or -1.
    std::ptrdiff_t find(char delimiter, std::size_t length = npos) const;
    // Offset of the first whole occurrence of `delimiter` (not empty) lying within the first
    // `length` readable bytes, or -1. Occurrences may span segments.
    std::ptrdiff_t find(const std::string& delimiter, std::size_t length = npos) const;

    // Calls `visitor` on each readable piece of the first `length` bytes, in order.
    void visit(const std::function<void(const void*, std::size_t)>& visitor,
               std::size_t length = npos) const;

    // Three-way comparison of the readable data with `length` bytes at `data`, as unsigned
    // bytes; equal prefixes compare by length (readAvailable - length, clamped to int).
    int compare(const void* data, std::size_t length) const;
    // True when the readable data is not exactly `text` (without its NUL).
    bool operator!=(const char* text) const;

private:
    // A slice of a block. `m_block` identifies the block (its first byte); `m_owner` keeps a
    // block made by the buffer alive and is empty for adopted memory.
    class SegmentData {
    public:
        SegmentData() = default;
        explicit SegmentData(std::size_t length);       // a new block
        SegmentData(void* memory, std::size_t length);  // adopted, not owned
        SegmentData slice(std::size_t start, std::size_t length = npos) const;

        // The slice widened to its whole block; only for blocks the buffer made.
        SegmentData whole() const;
        bool owned() const { return m_owner != nullptr; }
        // True when no other slice, of any buffer, refers to this block.
        bool soleOwner() const { return m_owner && m_owner.use_count() == 1; }

        unsigned char* start() const { return m_start; }
        std::size_t length() const { return m_length; }
        const unsigned char* block() const { return m_block; }
        void dropFront(std::size_t count) {
            m_start += count;
            m_length -= count;
        }
        void setLength(std::size_t length) { m_length = length; }

    private:
        std::shared_ptr<unsigned char[]> m_owner;
        unsigned char* m_block = nullptr;
        unsigned char* m_start = nullptr;
        std::size_t m_length = 0;
        std::size_t m_blockLength = 0;
    };

    // One list element: the first `writeIndex` bytes of the slice are readable, the rest is
    // write space.
    struct Segment {
        Segment(SegmentData data, bool full)
            : writeIndex(full ? data.length() : 0), data(std::move(data)) {}
        std::size_t freeSpace() const { return data.length() - writeIndex; }
        unsigned char* writePointer() const { return data.start() + writeIndex; }

        std::size_t writeIndex;
        SegmentData data;
    };
    using SegmentList = std::list<Segment>;

    void placeEmptySegment(SegmentData data);
    void splitWriteSegment();

    SegmentList m_segments;
    std::size_t m_readAvailable = 0;
    std::size_t m_writeAvailable = 0;
    SegmentList::iterator m_writeSegment;
    // The largest block drained by consume since the last allocation, kept for the next
    // reserve: refilling a drained buffer would otherwise allocate and free a large block on
    // every fill. It is reused only once no other buffer refers to it (readers often still hold
    // the drained bytes, shared, while the block is consumed here); a reserve that cannot use
    // it lets it go. Empty when there is none.
    SegmentData m_spare;
};

}  // namespace Veltan
