/*
 * Puts a stream on top of a parent stream. FilterStream hands calls on unchanged and closes the
 * parent only if it owns it; MutatingFilterStream, for filters that alter the bytes, returns to
 * the base Stream's behaviour for calls that depend on the parent's offsets or contents.
 */
#include "veltan/streams/filter.h"

#include <boost/signals2/connection.hpp>

namespace Veltan {

FilterStream::FilterStream(Stream::ptr parent, bool own)
    : m_parent(std::move(parent)), m_own(own) {}

FilterStream::~FilterStream() = default;

void FilterStream::close(CloseType type) {
    // Without ownership the parent stays open for its other users. This is also the one method
    // here that accepts a null parent; the forwarding ones dereference it.
    if (m_own && m_parent) {
        m_parent->close(type);
    }
}

std::int64_t FilterStream::seek(std::int64_t offset, Anchor anchor) {
    return m_parent->seek(offset, anchor);
}

void FilterStream::flush(bool flushParent) {
    // With false there is nothing to do, as no data is held here; with true the whole chain is
    // flushed, because the parent gets true as well.
    if (flushParent) {
        m_parent->flush(true);
    }
}

std::ptrdiff_t FilterStream::find(const std::string& delimiter, std::size_t sanitySize,
                                  bool throwIfNotFound) {
    return m_parent->find(delimiter, sanitySize, throwIfNotFound);
}

std::ptrdiff_t FilterStream::find(char delimiter, std::size_t sanitySize, bool throwIfNotFound) {
    return m_parent->find(delimiter, sanitySize, throwIfNotFound);
}

void FilterStream::unread(const Buffer& buffer, std::size_t length) {
    m_parent->unread(buffer, length);
}

boost::signals2::connection FilterStream::onRemoteClose(const std::function<void()>& slot) {
    return m_parent->onRemoteClose(slot);
}

// The parent's positions and sizes mean nothing for transformed bytes: these are unsupported,
// as in the base stream.

std::int64_t MutatingFilterStream::seek(std::int64_t offset, Anchor anchor) {
    return Stream::seek(offset, anchor);
}

std::int64_t MutatingFilterStream::size() {
    return Stream::size();
}

void MutatingFilterStream::truncate(std::int64_t size) {
    Stream::truncate(size);
}

std::ptrdiff_t MutatingFilterStream::find(const std::string& delimiter, std::size_t sanitySize,
                                          bool throwIfNotFound) {
    // Naming Stream bypasses FilterStream::find, which would search the parent's bytes as they are
    // before the transformation.
    return Stream::find(delimiter, sanitySize, throwIfNotFound);
}

std::ptrdiff_t MutatingFilterStream::find(char delimiter, std::size_t sanitySize,
                                          bool throwIfNotFound) {
    return Stream::find(delimiter, sanitySize, throwIfNotFound);
}

void MutatingFilterStream::unread(const Buffer& buffer, std::size_t length) {
    Stream::unread(buffer, length);
}

}  // namespace Veltan
