// ProgressStream: a filter that reports how many bytes went through it, per direction, to a
// callback of its own (upload and download progress).
//
// Bytes are collected per direction and reported once at least `threshold` have gathered, in
// one call with the whole count; close and flush report what is left. An empty callback
// switches its direction's reports off. Everything but read, write, close and flush is the
// parent's (FilterStream).
//
// Ownership: as FilterStream; the stream owns copies of the callbacks. Threads: a callback runs
// on the fiber that made the read or write (or the close or flush). Throws: what the parent or
// a callback throws; a callback that throws has had its count reset.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "veltan/streams/filter.h"

namespace Veltan {

class ProgressStream : public FilterStream {
public:
    using ptr = std::shared_ptr<ProgressStream>;
    using Callback = std::function<void(std::size_t)>;

    ProgressStream(Stream::ptr parent, Callback readCallback, Callback writeCallback,
                   std::size_t threshold, bool own = true);

    // Reports what is pending, then closes the parent when owned.
    void close(CloseType type = BOTH) override;
    using FilterStream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    using FilterStream::write;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    // Reports what is pending, then flushes the parent with the same argument.
    void flush(bool flushParent = true) override;

private:
    void reportPending();
    static void report(const Callback& callback, std::size_t& pending);

    Callback m_readCallback;
    Callback m_writeCallback;
    std::size_t m_pendingRead = 0;
    std::size_t m_pendingWrite = 0;
    std::size_t m_threshold;
};

}  // namespace Veltan
