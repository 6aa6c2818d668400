/*
 * Implements a byte queue over a linked list of segments, each a view into a block of memory that
 * segments and buffers can share. Bytes enter by copying, by sharing another buffer's blocks, or
 * by the caller filling the memory from writeBuffers and then calling produce; they leave through
 * consume. Fully readable segments come first, then the write segment, readable up to writeIndex
 * and free after it, then empty ones. m_writeSegment is the end iterator exactly when
 * m_writeAvailable is 0, and changes to the list have to keep this and both totals right.
 */
#include "veltan/streams/buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace Veltan {

namespace {

constexpr std::size_t kMaxPiece = UINT32_MAX;

// Appends [start, start + length) as pieces no longer than a WsaBuffer can describe.
void appendPieces(std::vector<WsaBuffer>& out, unsigned char* start, std::size_t length) {
    // A length of 0 adds no entry. For example, 5 GiB becomes pieces of 4294967295 and 1073741825
    // bytes.
    while (length > 0) {
        std::size_t piece = std::min(length, kMaxPiece);
        out.push_back(WsaBuffer{static_cast<std::uint32_t>(piece), start});
        start += piece;
        length -= piece;
    }
}

WsaBuffer onePiece(unsigned char* start, std::size_t length) {
    return WsaBuffer{static_cast<std::uint32_t>(std::min(length, kMaxPiece)), start};
}

}  // namespace

// The memory starts uninitialised. m_block is read from m_owner and m_start from m_block, so the
// members must be declared in that order.
Buffer::SegmentData::SegmentData(std::size_t length)
    : m_owner(std::make_shared_for_overwrite<unsigned char[]>(length)),
      m_block(m_owner.get()),
      m_start(m_block),
      m_length(length),
      m_blockLength(length) {}

// Sets no owner: the caller has to keep the memory alive while segments refer to it.
Buffer::SegmentData::SegmentData(void* memory, std::size_t length)
    : m_block(static_cast<unsigned char*>(memory)), m_start(m_block), m_length(length) {}

// Goes back to the full block, including bytes already dropped from the front, so that consume can
// keep it for reuse.
Buffer::SegmentData Buffer::SegmentData::whole() const {
    SegmentData result(*this);
    result.m_start = m_block;
    result.m_length = m_blockLength;
    return result;
}

// Shares the block and copies no bytes. `start` counts from this view's start, and the range is
// not checked against m_length.
Buffer::SegmentData Buffer::SegmentData::slice(std::size_t start, std::size_t length) const {
    SegmentData result(*this);
    result.m_start += start;
    result.m_length = length == npos ? m_length - start : length;
    return result;
}

Buffer::Buffer() : m_writeSegment(m_segments.end()) {}

Buffer::Buffer(const char* text) : Buffer() {
    copyIn(text, std::strlen(text));
}

Buffer::~Buffer() = default;

Buffer::Buffer(Buffer&& other) noexcept : Buffer() {
    swap(other);
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        Buffer old(std::move(other));
        swap(old);
    }
    return *this;
}

void Buffer::swap(Buffer& other) noexcept {
    // List iterators stay valid across a swap, except the end iterators, which do not move.
    bool thisAtEnd = m_writeSegment == m_segments.end();
    bool otherAtEnd = other.m_writeSegment == other.m_segments.end();
    m_segments.swap(other.m_segments);
    std::swap(m_readAvailable, other.m_readAvailable);
    std::swap(m_writeAvailable, other.m_writeAvailable);
    std::swap(m_writeSegment, other.m_writeSegment);
    std::swap(m_spare, other.m_spare);
    // The swapped iterator would still be the end of the other list, so it is set to this list's
    // own end.
    if (otherAtEnd) {
        m_writeSegment = m_segments.end();
    }
    if (thisAtEnd) {
        other.m_writeSegment = other.m_segments.end();
    }
}

// With nothing to read, the new segment goes to the front and becomes the write segment, so its
// whole length is contiguous for the next write. Otherwise it goes last, and free space already
// there is filled first.
void Buffer::placeEmptySegment(SegmentData data) {
    std::size_t length = data.length();
    if (m_readAvailable == 0) {
        m_segments.emplace_front(std::move(data), false);
        m_writeSegment = m_segments.begin();
    } else {
        m_segments.emplace_back(std::move(data), false);
        if (m_writeAvailable == 0) {
            m_writeSegment = std::prev(m_segments.end());
        }
    }
    m_writeAvailable += length;
}

void Buffer::adopt(void* memory, std::size_t length) {
    // An empty write segment would break "no write segment exactly when no write space".
    if (length == 0) {
        return;
    }
    placeEmptySegment(SegmentData(memory, length));
}

void Buffer::reserve(std::size_t length) {
    if (m_writeAvailable >= length) {
        return;
    }
    // Grows to twice the request: with 200 bytes free and 1000 asked for, 1800 are added, making
    // 2000.
    std::size_t grow = 2 * length - m_writeAvailable;
    // A block that someone else still shares cannot be reused, as new writes would change the
    // bytes they read.
    if (m_spare.soleOwner() && m_spare.length() >= grow) {
        placeEmptySegment(std::move(m_spare));
        m_spare = SegmentData();
        return;
    }
    m_spare = SegmentData();
    placeEmptySegment(SegmentData(grow));
}

// Turns bytes the caller has already written into readable ones. `length` must not exceed
// m_writeAvailable, or the total wraps around.
void Buffer::produce(std::size_t length) {
    m_readAvailable += length;
    m_writeAvailable -= length;
    while (length > 0) {
        Segment& segment = *m_writeSegment;
        std::size_t take = std::min(segment.freeSpace(), length);
        segment.writeIndex += take;
        length -= take;
        // A full segment cannot stay the write segment; the next one is empty, or the end if no
        // space is left.
        if (segment.freeSpace() == 0) {
            ++m_writeSegment;
        }
    }
}

// `length` must not exceed m_readAvailable. A 100-byte segment with 60 readable bytes, all
// consumed, shrinks to 40 free bytes and stays in the list.
void Buffer::consume(std::size_t length) {
    m_readAvailable -= length;
    while (length > 0) {
        Segment& segment = m_segments.front();
        std::size_t take = std::min(segment.writeIndex, length);
        segment.data.dropFront(take);
        segment.writeIndex -= take;
        length -= take;
        if (segment.data.length() == 0) {
            // The larger block is kept: it serves more refills, and a spare still shared now
            // is usually let go by its reader before the next refill.
            if (segment.data.owned() && segment.data.whole().length() > m_spare.length()) {
                m_spare = segment.data.whole();
            }
            // Length 0 means no free space either, so this is not the write segment and
            // m_writeSegment stays valid.
            m_segments.pop_front();
        }
    }
}

// Cuts the write segment into two views of the same block, so that segments can be inserted before
// the free part or erased up to it. With 30 of 100 bytes written, the result is a full segment of
// 30 and an empty one of 70.
void Buffer::splitWriteSegment() {
    if (m_writeSegment == m_segments.end() || m_writeSegment->writeIndex == 0) {
        return;
    }
    Segment& segment = *m_writeSegment;
    m_segments.insert(m_writeSegment, Segment(segment.data.slice(0, segment.writeIndex), true));
    segment.data = segment.data.slice(segment.writeIndex);
    segment.writeIndex = 0;
}

void Buffer::truncate(std::size_t length) {
    if (length == m_readAvailable) {
        return;
    }
    splitWriteSegment();
    m_readAvailable = length;
    // After the split, exactly the segments before the write segment are readable.
    auto it = m_segments.begin();
    std::size_t remaining = length;
    // For segments of 10, 20 and 30 bytes cut to 15, the first is kept, the second shortened to 5
    // and the third erased. `length` must be at most the old readable total.
    while (it != m_writeSegment && remaining >= it->writeIndex) {
        remaining -= it->writeIndex;
        ++it;
    }
    if (remaining > 0) {
        it->writeIndex = remaining;
        // Shortening the view too leaves no free space in front of the write segment.
        it->data.setLength(remaining);
        ++it;
    }
    m_segments.erase(it, m_writeSegment);
}

void Buffer::compact() {
    m_spare = SegmentData();
    splitWriteSegment();
    m_segments.erase(m_writeSegment, m_segments.end());
    m_writeSegment = m_segments.end();
    m_writeAvailable = 0;
}

void Buffer::clear(bool includeWriteSpace) {
    if (includeWriteSpace) {
        m_spare = SegmentData();
        m_segments.clear();
        m_writeSegment = m_segments.end();
        m_readAvailable = 0;
        m_writeAvailable = 0;
        return;
    }
    m_readAvailable = 0;
    if (m_writeSegment != m_segments.end()) {
        // Slicing off the written part leaves the free bytes as they were, so m_writeAvailable
        // needs no change.
        m_writeSegment->data = m_writeSegment->data.slice(m_writeSegment->writeIndex);
        m_writeSegment->writeIndex = 0;
    }
    m_segments.erase(m_segments.begin(), m_writeSegment);
}

void Buffer::copyIn(const void* data, std::size_t length) {
    auto source = static_cast<const unsigned char*>(data);
    while (m_writeSegment != m_segments.end() && length > 0) {
        Segment& segment = *m_writeSegment;
        std::size_t take = std::min(segment.freeSpace(), length);
        std::memcpy(segment.writePointer(), source, take);
        segment.writeIndex += take;
        m_readAvailable += take;
        m_writeAvailable -= take;
        source += take;
        length -= take;
        if (segment.freeSpace() == 0) {
            ++m_writeSegment;
        }
    }
    // The loop ended with no write space left, so the rest gets a block of its exact size at the
    // end: with 10 bytes free, 25 bytes split into 10 and 15.
    if (length > 0) {
        SegmentData block(length);
        std::memcpy(block.start(), source, length);
        m_segments.emplace_back(std::move(block), true);
        m_readAvailable += length;
    }
}

void Buffer::copyIn(const Buffer& other, std::size_t length) {
    if (length == npos) {
        length = other.m_readAvailable;
    }
    if (length == 0) {
        return;
    }
    // The shared pieces are inserted before the free space, so the write segment must have no
    // readable part of its own.
    splitWriteSegment();
    bool first = true;
    for (auto it = other.m_segments.begin(); it != other.m_segments.end() && length > 0; ++it) {
        std::size_t take = std::min(it->writeIndex, length);
        if (take == 0) {
            break;
        }
        const SegmentData& piece = it->data;
        bool extended = false;
        if (first && m_readAvailable > 0 && m_writeSegment != m_segments.begin()) {
            // Consecutive pieces of one block handed over one after the other stay one segment.
            Segment& last = *std::prev(m_writeSegment);
            // Bytes 0 to 99 of a block followed by its bytes 100 to 149 give one segment of 150.
            // Only the first piece is tested against the old end.
            if (last.data.block() == piece.block() &&
                last.data.start() + last.data.length() == piece.start()) {
                last.writeIndex += take;
                last.data.setLength(last.data.length() + take);
                extended = true;
            }
        }
        if (!extended) {
            m_segments.insert(m_writeSegment, Segment(piece.slice(0, take), true));
        }
        first = false;
        m_readAvailable += take;
        length -= take;
    }
}

void Buffer::copyOut(void* data, std::size_t length) const {
    auto target = static_cast<unsigned char*>(data);
    for (auto it = m_segments.begin(); it != m_segments.end() && length > 0; ++it) {
        std::size_t take = std::min(it->writeIndex, length);
        std::memcpy(target, it->data.start(), take);
        target += take;
        length -= take;
    }
}

// The entries point into the segments, so they must not be used once those bytes are consumed or
// the list is rebuilt.
std::vector<WsaBuffer> Buffer::readBuffers(std::size_t length) const {
    if (length == npos) {
        length = m_readAvailable;
    }
    std::vector<WsaBuffer> result;
    result.reserve(m_segments.size());
    for (auto it = m_segments.begin(); it != m_segments.end() && length > 0; ++it) {
        std::size_t take = std::min(it->writeIndex, length);
        appendPieces(result, it->data.start(), take);
        length -= take;
    }
    return result;
}

WsaBuffer Buffer::readBuffer(std::size_t length, bool coalesce) {
    if (length == npos) {
        length = m_readAvailable;
    }
    if (m_readAvailable == 0) {
        return WsaBuffer{0, nullptr};
    }
    const Segment& front = m_segments.front();
    if (front.writeIndex >= length) {
        return onePiece(front.data.start(), length);
    }
    if (!coalesce) {
        return onePiece(front.data.start(), front.writeIndex);
    }
    SegmentData gathered;
    // Gathers all readable bytes, not just `length`. Free space in the write segment is used when
    // it is large enough, which saves an allocation.
    if (m_writeSegment != m_segments.end() && m_writeSegment->freeSpace() >= m_readAvailable) {
        // The write segment's own readable bytes lie before its free space, so the copy
        // cannot overlap its source.
        copyOut(m_writeSegment->writePointer(), m_readAvailable);
        gathered = m_writeSegment->data.slice(m_writeSegment->writeIndex, m_readAvailable);
    } else {
        gathered = SegmentData(m_readAvailable);
        copyOut(gathered.start(), m_readAvailable);
    }
    // For owned memory, `gathered` has its own share of the block and keeps it while the old
    // segments go. The remaining write space goes with them, hence the 0 below.
    m_segments.clear();
    m_segments.emplace_back(std::move(gathered), true);
    m_writeSegment = m_segments.end();
    m_writeAvailable = 0;
    return onePiece(m_segments.front().data.start(), length);
}

std::vector<WsaBuffer> Buffer::writeBuffers(std::size_t length) {
    if (length == npos) {
        length = m_writeAvailable;
    }
    std::vector<WsaBuffer> result;
    if (length == 0) {
        return result;
    }
    reserve(length);
    result.reserve(m_segments.size());
    for (auto it = m_writeSegment; it != m_segments.end() && length > 0; ++it) {
        std::size_t take = std::min(it->freeSpace(), length);
        appendPieces(result, it->writePointer(), take);
        length -= take;
    }
    return result;
}

WsaBuffer Buffer::writeBuffer(std::size_t length, bool coalesce) {
    if (length == 0) {
        return WsaBuffer{0, nullptr};
    }
    if (m_writeAvailable == 0) {
        reserve(length);
        return onePiece(m_writeSegment->writePointer(), length);
    }
    if (m_writeSegment->freeSpace() >= length) {
        return onePiece(m_writeSegment->writePointer(), length);
    }
    if (coalesce) {
        // Dropping the scattered free space first makes reserve add one block of twice `length`,
        // which is contiguous.
        compact();
        reserve(length);
        return onePiece(m_writeSegment->writePointer(), length);
    }
    return onePiece(m_writeSegment->writePointer(), m_writeSegment->freeSpace());
}

std::ptrdiff_t Buffer::find(char delimiter, std::size_t length) const {
    if (length == npos) {
        length = m_readAvailable;
    }
    std::size_t passed = 0;
    for (auto it = m_segments.begin(); it != m_segments.end() && length > 0; ++it) {
        std::size_t take = std::min(it->writeIndex, length);
        if (take == 0) {
            break;
        }
        const void* hit = std::memchr(it->data.start(), delimiter, take);
        if (hit != nullptr) {
            // With segments "abc" and "def", 'e' gives 3 + 1 = 4, an offset from the first
            // readable byte.
            return static_cast<std::ptrdiff_t>(
                passed + (static_cast<const unsigned char*>(hit) - it->data.start()));
        }
        passed += take;
        length -= take;
    }
    return -1;
}

std::ptrdiff_t Buffer::find(const std::string& delimiter, std::size_t length) const {
    if (length == npos || length > m_readAvailable) {
        length = m_readAvailable;
    }
    const std::size_t size = delimiter.size();
    if (size == 0 || size > length) {
        return -1;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(delimiter.data());
    // A candidate's first byte must lie below this offset for the whole text to fit.
    const std::size_t candidateEnd = length - size + 1;

    // Compares text[1..] with the readable bytes that follow offset `at` of segment `it`.
    auto restMatches = [&](SegmentList::const_iterator it, std::size_t at) {
        std::size_t matched = 1;
        ++at;
        // Runs on into later segments without an end check, because candidateEnd guarantees that
        // enough readable bytes follow.
        while (matched < size) {
            if (at == it->writeIndex) {
                ++it;
                at = 0;
                continue;
            }
            std::size_t take = std::min(it->writeIndex - at, size - matched);
            if (std::memcmp(it->data.start() + at, text + matched, take) != 0) {
                return false;
            }
            matched += take;
            at += take;
        }
        return true;
    };

    std::size_t base = 0;
    for (auto it = m_segments.begin(); it != m_segments.end() && base < candidateEnd; ++it) {
        std::size_t readable = it->writeIndex;
        if (readable == 0) {
            break;
        }
        // Limits where a match may start, not where it ends: with segments "ab:" and ":cd", "::"
        // is found at 2 and finishes in the second one.
        std::size_t limit = std::min(readable, candidateEnd - base);
        const unsigned char* start = it->data.start();
        std::size_t at = 0;
        while (at < limit) {
            const void* hit = std::memchr(start + at, text[0], limit - at);
            if (hit == nullptr) {
                break;
            }
            std::size_t position = static_cast<const unsigned char*>(hit) - start;
            if (restMatches(it, position)) {
                return static_cast<std::ptrdiff_t>(base + position);
            }
            // Continues one byte after the failed candidate, so overlapping ones are found: "aab"
            // in "aaab" fails at 0 and matches at 1.
            at = position + 1;
        }
        base += readable;
    }
    return -1;
}

void Buffer::visit(const std::function<void(const void*, std::size_t)>& visitor,
                   std::size_t length) const {
    if (length == npos) {
        length = m_readAvailable;
    }
    for (auto it = m_segments.begin(); it != m_segments.end() && length > 0; ++it) {
        std::size_t take = std::min(it->writeIndex, length);
        if (take == 0) {
            break;
        }
        // The visitor must not change this buffer's segments, as the loop still holds an iterator
        // into the list.
        visitor(it->data.start(), take);
        length -= take;
    }
}

int Buffer::compare(const void* data, std::size_t length) const {
    auto other = static_cast<const unsigned char*>(data);
    // Only the common length is compared bytewise; if that is equal, the longer side is greater,
    // so "abc" against "abcd" gives -1.
    std::size_t left = std::min(m_readAvailable, length);
    for (auto it = m_segments.begin(); it != m_segments.end() && left > 0; ++it) {
        std::size_t take = std::min(it->writeIndex, left);
        int result = std::memcmp(it->data.start(), other, take);
        if (result != 0) {
            return result;
        }
        other += take;
        left -= take;
    }
    // The length difference of buffers over 2 GiB does not fit an int; keep its sign.
    if (m_readAvailable >= length) {
        return static_cast<int>(std::min<std::size_t>(m_readAvailable - length, INT_MAX));
    }
    return -static_cast<int>(std::min<std::size_t>(length - m_readAvailable, INT_MAX));
}

bool Buffer::operator!=(const char* text) const {
    std::size_t length = std::strlen(text);
    return m_readAvailable != length || compare(text, length) != 0;
}

}  // namespace Veltan
