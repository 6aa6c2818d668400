/*
 * Runs the system's callback-driven export or import on a fiber, so that read, write and seek can
 * drive it from outside. Both sides share members: the caller sets m_want and a buffer pointer, or
 * m_seekTarget, or one of the negative orders in m_pos, then switches in; the callback acts on
 * them and yields, and the caller works out the result. A failure that leaves the fiber is kept
 * for later calls. The transfer uses the raw context, so it is ended before the context is closed.
 */
#include "veltan/streams/efs.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "platform/efs.h"
#include "platform/errors.h"
#include "platform/wide.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/streams/buffer.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:streams:efs");

// An error code in the text form of log lines.
std::string pathText(const std::wstring& path) {
    std::string text;
    return platform::wideToUtf8(path.c_str(), text) ? text : std::string("<invalid name>");
}

}  // namespace

EFSStream::EFSStream(const std::wstring& path, bool reading) : m_reading(reading) {
    platform::ULONG flags = reading ? 0 : platform::CREATE_FOR_IMPORT;
    platform::DWORD error = platform::OpenEncryptedFileRawW(path.c_str(), flags, &m_context);
    if (error != platform::ERROR_SUCCESS) {
        VELTAN_LOG_ERROR(g_log) << this << " OpenEncryptedFileRawW(" << pathText(path) << ", "
                                << flags << "): " << ErrorText{error};
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "OpenEncryptedFileRawW");
    }
    try {
        makeFiber();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // released here.
        closeContext();
        throw;
    }
}

EFSStream::EFSStream(void* context) : m_context(context), m_reading(true) {
    try {
        makeFiber();
    } catch (...) {
        closeContext();
        throw;
    }
}

EFSStream::~EFSStream() {
    try {
        abortTransfer();
    } catch (...) {
        // The abort only lets the transfer return; what it reports on the way out is of no use
        // to anyone now.
        VELTAN_LOG_ERROR(g_log) << this << " transfer failed while being abandoned";
    }
    closeContext();
}

void EFSStream::makeFiber() {
    // The fiber holds a bare this, so the stream must stay at its address as long as the fiber can
    // run. Nothing is transferred yet; the first switch starts the call.
    m_fiber = std::make_shared<Fiber>([this] { m_reading ? readFiber() : writeFiber(); });
}

void EFSStream::readFiber() {
    platform::DWORD result = platform::ReadEncryptedFileRaw(&exportCallback, this, m_context);
    if (result != platform::ERROR_SUCCESS && result != platform::ERROR_CANCELLED) {
        VELTAN_LOG_ERROR(g_log) << this << " ReadEncryptedFileRaw(" << m_context
                                << "): " << ErrorText{result};
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(result, "ReadEncryptedFileRaw");
    }
}

void EFSStream::writeFiber() {
    platform::DWORD result = platform::WriteEncryptedFileRaw(&importCallback, this, m_context);
    if (result != platform::ERROR_SUCCESS && result != platform::ERROR_CANCELLED) {
        VELTAN_LOG_ERROR(g_log) << this << " WriteEncryptedFileRaw(" << m_context
                                << "): " << ErrorText{result};
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(result, "WriteEncryptedFileRaw");
    }
}

platform::DWORD EFSStream::exportCallback(platform::BYTE* data, void* callbackContext,
                                          platform::ULONG length) {
    auto* self = static_cast<EFSStream*>(callbackContext);
    std::size_t left = length;
    while (left > 0) {
        if (self->m_pos == kAbort) {
            return platform::ERROR_CANCELLED;
        }
        if (self->m_pos == kRestart) {
            // Success lets the system go on to its next block. m_pos still holds kRestart there,
            // so the remaining blocks are passed over in the same way until the export ends by
            // itself.
            return platform::ERROR_SUCCESS;
        }
        // Yields after one copy even if more is wanted. With 100 bytes in the block, a read of 60
        // gets 60 and the next read of 60 gets the remaining 40; data and left survive on the
        // fiber's stack between the two.
        if (self->m_want > 0) {
            std::size_t n = std::min(left, self->m_want);
            self->m_readBuffer->copyIn(data, n);
            self->m_want -= n;
            data += n;
            left -= n;
            Fiber::yield();
        } else {
            std::size_t n = 0;
            // With no read pending, bytes up to m_seekTarget are skipped without yielding. From
            // position 10 to target 50 with 30 bytes left, the block is used up at 40 and the next
            // one gives the last 10.
            if (self->m_seekTarget > self->m_pos) {
                n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(left, self->m_seekTarget - self->m_pos));
            }
            if (n > 0) {
                self->m_pos += static_cast<std::int64_t>(n);
                data += n;
                left -= n;
            } else {
                Fiber::yield();
            }
        }
    }
    return platform::ERROR_SUCCESS;
}

platform::DWORD EFSStream::importCallback(platform::BYTE* data, void* callbackContext,
                                          platform::ULONG* length) {
    auto* self = static_cast<EFSStream*>(callbackContext);
    if (self->m_pos == kAbort) {
        return platform::ERROR_CANCELLED;
    }
    if (self->m_want > 0) {
        std::size_t n = std::min<std::size_t>(*length, self->m_want);
        self->m_writeBuffer->copyOut(data, n);
        *length = static_cast<platform::ULONG>(n);
        self->m_want -= n;
        // The system receives this block only when the next switch lets the callback return, so
        // the last block written waits for close.
        Fiber::yield();
    } else {
        *length = 0;  // the raw form is complete
    }
    return platform::ERROR_SUCCESS;
}

void EFSStream::switchIn() {
    try {
        m_fiber->call();
    } catch (...) {
        m_failure = std::current_exception();
        throw;
    }
}

void EFSStream::throwIfFailed() const {
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
}

std::size_t EFSStream::read(Buffer& buffer, std::size_t length) {
    throwIfFailed();
    if (length == 0 || m_fiber->state() == Fiber::FINISHED) {
        return 0;
    }
    buffer.reserve(length);
    m_readBuffer = &buffer;
    m_want = length;
    try {
        switchIn();
    } catch (...) {
        m_readBuffer = nullptr;
        m_want = 0;
        throw;
    }
    std::size_t result = length - m_want;
    m_pos += static_cast<std::int64_t>(result);
    m_readBuffer = nullptr;
    // A read cut short by the end of a block must not leave a request that a later seek's
    // switch would serve into a buffer that is gone.
    m_want = 0;
    return result;
}

std::size_t EFSStream::write(const Buffer& buffer, std::size_t length) {
    throwIfFailed();
    if (length == 0 || m_fiber->state() == Fiber::FINISHED) {
        return 0;
    }
    m_writeBuffer = &buffer;
    m_want = length;
    try {
        switchIn();
    } catch (...) {
        m_writeBuffer = nullptr;
        m_want = 0;
        throw;
    }
    std::size_t result = length - m_want;
    m_pos += static_cast<std::int64_t>(result);
    m_writeBuffer = nullptr;
    m_want = 0;
    return result;
}

std::int64_t EFSStream::seek(std::int64_t offset, Anchor anchor) {
    if (!m_reading) {
        return Stream::seek(offset, anchor);  // unsupported
    }
    if (anchor == END) {
        throw std::invalid_argument("anchor == END is not supported");
    }
    if (anchor == CURRENT) {
        offset += m_pos;
    }
    if (offset < 0) {
        throw std::invalid_argument("negative offset");
    }
    throwIfFailed();
    m_seekTarget = offset;
    // Going back means starting over: from 100 to 30, the running export is drained, the fiber
    // reset and m_pos set to 0, and the switch below then skips 30 bytes.
    if (offset < m_pos) {
        if (m_fiber->state() != Fiber::FINISHED) {
            m_pos = kRestart;
            switchIn();
        }
        m_fiber->reset();
        m_pos = 0;
        m_want = 0;
    }
    if (offset == m_pos || m_fiber->state() == Fiber::FINISHED) {
        return m_pos;
    }
    switchIn();
    // If the export ends before the target, this is the position where it ended, not the requested
    // offset.
    return m_pos;
}

void EFSStream::abortTransfer() {
    // A fiber that never started or has finished has no transfer waiting, so there is nothing to
    // end.
    if (m_fiber && m_fiber->state() == Fiber::SUSPENDED) {
        m_pos = kAbort;
        switchIn();
    }
}

void EFSStream::close(CloseType /*type*/) {
    try {
        if (!m_reading && m_fiber->state() == Fiber::SUSPENDED) {
            // A want of 0 makes the import callback report a length of 0, which ends the data. An
            // import that was never written to is not suspended, so it is not started here either.
            m_want = 0;
            switchIn();
        }
        abortTransfer();
    } catch (...) {
        closeContext();
        throw;
    }
    closeContext();
}

void EFSStream::closeContext() {
    if (m_context != nullptr && m_ownsContext) {
        platform::CloseEncryptedFileRaw(m_context);
    }
    // Clearing the pointer makes a later call, such as the destructor's after close, do nothing.
    m_context = nullptr;
}

}  // namespace Veltan
