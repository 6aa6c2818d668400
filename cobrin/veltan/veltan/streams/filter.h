// Bases of the streams that sit on another stream (their parent).
//
// FilterStream forwards what it does not change: capability queries, cancelling, seek, size,
// truncate, find, unread and onRemoteClose go to the parent. close reaches the parent only when
// the filter owns it (`own`), and flush only when asked to flush the parent (then with true,
// so the whole chain flushes). Reads and writes are NOT forwarded: a concrete filter overrides
// one form of each direction it serves.
//
// MutatingFilterStream is the base of filters whose bytes differ from the parent's (ciphers,
// compression, TLS, chunked bodies): positions and sizes of the parent mean nothing there, so
// seek, tell, size, truncate, find and unread are reported unsupported and not forwarded.
//
// Ownership: the filter holds its parent by shared pointer, so holding the top of a stack keeps
// all of it alive whatever `own` says; `own` decides only whether close reaches the parent.
// The parent may be null while a stack is being assembled; operations that reach the parent
// need one (close without a parent does nothing).
//
// Threads and errors: as Stream; the parent's exceptions pass through unchanged.
#pragma once

#include <utility>

#include "veltan/streams/stream.h"

namespace Veltan {

class FilterStream : public Stream {
public:
    explicit FilterStream(Stream::ptr parent, bool own = true);
    ~FilterStream() override;

    Stream::ptr parent() const { return m_parent; }
    // Replaces the parent (the previous one is released); `own` is unchanged.
    void parent(Stream::ptr parent) { m_parent = std::move(parent); }

    bool supportsHalfClose() override { return m_parent->supportsHalfClose(); }
    bool supportsRead() override { return m_parent->supportsRead(); }
    bool supportsWrite() override { return m_parent->supportsWrite(); }
    bool supportsSeek() override { return m_parent->supportsSeek(); }
    bool supportsTell() override { return m_parent->supportsTell(); }
    bool supportsSize() override { return m_parent->supportsSize(); }
    bool supportsTruncate() override { return m_parent->supportsTruncate(); }
    bool supportsFind() override { return m_parent->supportsFind(); }
    bool supportsUnread() override { return m_parent->supportsUnread(); }

    void close(CloseType type = BOTH) override;
    void cancelRead() override { m_parent->cancelRead(); }
    void cancelWrite() override { m_parent->cancelWrite(); }
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override { return m_parent->size(); }
    void truncate(std::int64_t size) override { m_parent->truncate(size); }
    void flush(bool flushParent = true) override;
    std::ptrdiff_t find(const std::string& delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    void unread(const Buffer& buffer, std::size_t length) override;
    boost::signals2::connection onRemoteClose(const std::function<void()>& slot) override;

protected:
    bool ownsParent() const { return m_own; }

private:
    Stream::ptr m_parent;
    bool m_own;
};

class MutatingFilterStream : public FilterStream {
public:
    explicit MutatingFilterStream(Stream::ptr parent, bool own = true)
        : FilterStream(std::move(parent), own) {}

    bool supportsSeek() override { return false; }
    // Through supportsSeek, as the base Stream answers.
    bool supportsTell() override { return Stream::supportsTell(); }
    bool supportsSize() override { return false; }
    bool supportsTruncate() override { return false; }
    bool supportsFind() override { return false; }
    bool supportsUnread() override { return false; }

    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    std::ptrdiff_t find(const std::string& delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override;
    void unread(const Buffer& buffer, std::size_t length) override;
};

}  // namespace Veltan
