// LimitedStream: a window of at most `limit` bytes over its parent, starting where the parent
// stands (HTTP bodies of a known length, pieces of an upload).
//
// Reads end (return 0) once `limit` bytes have passed, without asking the parent; with
// `strict` set, a parent that ends before the limit throws UnexpectedEofException. A write at
// or past the limit throws WriteBeyondEofException; a write that would cross it is cut at it.
// tell() counts the bytes passed and works over any parent; seek goes to the parent when it can
// seek (positions are then the parent's), and otherwise moves nothing and returns the count.
// size() is the limit, or the parent's size when that is smaller. unread gives bytes back to
// the parent and takes them off the count. truncate and find are not supported.
//
// Ownership and threads: as FilterStream (close reaches the parent only when owned). Throws:
// the two exceptions above and whatever the parent throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "veltan/streams/filter.h"

namespace Veltan {

class LimitedStream : public FilterStream {
public:
    using ptr = std::shared_ptr<LimitedStream>;

    LimitedStream(Stream::ptr parent, std::int64_t limit, bool own = true)
        : FilterStream(std::move(parent), own), m_limit(limit) {}

    // Whether an early end of the parent is an error (default false).
    bool strict() const { return m_strict; }
    void strict(bool strict) { m_strict = strict; }

    bool supportsTell() override { return true; }
    bool supportsSize() override { return true; }
    bool supportsTruncate() override { return false; }
    bool supportsFind() override { return false; }
    bool supportsUnread() override { return false; }

    using FilterStream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    using FilterStream::write;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override { Stream::truncate(size); }
    std::ptrdiff_t find(const std::string& delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override {
        return Stream::find(delimiter, sanitySize, throwIfNotFound);
    }
    std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override {
        return Stream::find(delimiter, sanitySize, throwIfNotFound);
    }
    void unread(const Buffer& buffer, std::size_t length) override;

private:
    std::int64_t m_pos = 0;
    std::int64_t m_limit;
    bool m_strict = false;
};

}  // namespace Veltan
