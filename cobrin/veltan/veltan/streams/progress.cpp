/*
 * Adds up the bytes the parent really moved, reads and writes apart, and hands each total to its
 * callback when it reaches the threshold. close and flush report the remainders before they touch
 * the parent.
 */
#include "veltan/streams/progress.h"

#include <utility>

namespace Veltan {

ProgressStream::ProgressStream(Stream::ptr parent, Callback readCallback, Callback writeCallback,
                               std::size_t threshold, bool own)
    : FilterStream(std::move(parent), own),
      m_readCallback(std::move(readCallback)),
      m_writeCallback(std::move(writeCallback)),
      m_threshold(threshold) {}

void ProgressStream::report(const Callback& callback, std::size_t& pending) {
    if (callback && pending != 0) {
        // Clearing the count before the call means a callback that uses this stream again cannot
        // report the same bytes twice.
        std::size_t count = pending;
        pending = 0;
        callback(count);
    }
}

void ProgressStream::reportPending() {
    report(m_readCallback, m_pendingRead);
    report(m_writeCallback, m_pendingWrite);
}

std::size_t ProgressStream::read(Buffer& buffer, std::size_t length) {
    std::size_t result = parent()->read(buffer, length);
    m_pendingRead += result;
    // One read may jump past the threshold: with a threshold of 10 and 8 pending, reading 5
    // reports 13.
    if (m_pendingRead >= m_threshold) {
        report(m_readCallback, m_pendingRead);
    }
    return result;
}

std::size_t ProgressStream::write(const Buffer& buffer, std::size_t length) {
    std::size_t result = parent()->write(buffer, length);
    m_pendingWrite += result;
    if (m_pendingWrite >= m_threshold) {
        report(m_writeCallback, m_pendingWrite);
    }
    return result;
}

void ProgressStream::close(CloseType type) {
    reportPending();
    FilterStream::close(type);
}

void ProgressStream::flush(bool flushParent) {
    reportPending();
    parent()->flush(flushParent);
}

}  // namespace Veltan
