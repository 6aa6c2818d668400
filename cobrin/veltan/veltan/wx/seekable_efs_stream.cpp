/*
 * Turns the push-style export of an encrypted file into a wxWidgets input stream. A worker thread
 * runs the export, whose callback copies each block into a bounded ring; OnSysRead and OnSysSeek
 * take blocks from its head. A lock guards the ring, and four events carry the signals: room in
 * the ring, data in the ring, stop requested and export finished. The export runs only forwards,
 * so seeking back beyond the head block stops the thread and begins again at byte 0.
 */
#include "veltan/wx/seekable_efs_stream.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/efs.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"

using platform::DWORD;
using platform::HANDLE;

EFSExportThread::EFSExportThread(SeekableEFSStream& stream)
    : wxThread(wxTHREAD_JOINABLE), m_stream(stream) {}

wxThread::ExitCode EFSExportThread::Entry() {
    wxLogVerbose("SeekableEFSStream: Beginning buffered read");
    // Blocks for the whole export, calling exportCallback for each block until the file ends or
    // the callback returns an error.
    const DWORD result = platform::ReadEncryptedFileRaw(&exportCallback, this, m_stream.m_context);
    m_stream.m_exportResult = result;
    // An export that the reader stopped ends with ERROR_CANCELLED, which is no failure.
    if (result != 0 && !m_stopped) {
        wxLogError("SeekableEFSStream: ReadEncryptedFileRaw failed (%d)", static_cast<int>(result));
    }
    // Set after the result is stored, because the reader looks at m_exportResult once it sees this
    // event.
    platform::SetEvent(m_stream.m_done);
    return reinterpret_cast<ExitCode>(static_cast<std::uintptr_t>(result));
}

DWORD EFSExportThread::exportCallback(platform::BYTE* data, void* callbackContext,
                                      platform::ULONG length) {
    auto* self = static_cast<EFSExportThread*>(callbackContext);
    SeekableEFSStream& stream = self->m_stream;
    // Stop comes first: once the reader has asked for the end, the rest of the file is not
    // read at all (the reader is waiting to join this thread).
    const HANDLE events[] = {stream.m_stop, stream.m_space};
    const DWORD woken = platform::WaitForMultipleObjects(2, events, FALSE, platform::INFINITE);
    if (woken == platform::WAIT_OBJECT_0) {
        self->m_stopped = true;
        return platform::ERROR_CANCELLED;
    }
    if (woken != platform::WAIT_OBJECT_0 + 1) {
        return platform::GetLastError();
    }
    if (length == 0) {
        return platform::ERROR_SUCCESS;
    }
    SeekableEFSStream::Chunk chunk;
    // A failed allocation must come back as an error code; an exception would have to unwind
    // through the platform's export call.
    chunk.data.reset(new (std::nothrow) platform::BYTE[length]);
    if (chunk.data == nullptr) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    // Copied because the reader gets to the bytes after this callback has returned.
    std::memcpy(chunk.data.get(), data, length);
    chunk.offset = self->m_offset;
    chunk.length = length;
    self->m_offset += length;

    std::lock_guard lock(stream.m_lock);
    // This is the first free slot. In a ring of 4 with head 3 and count 2 it would be slot 1. The
    // wait on m_space above ensures that one is free.
    stream.m_ring[(stream.m_ringHead + stream.m_count) % SeekableEFSStream::kRingSize] =
        std::move(chunk);
    // A full ring clears m_space, so the next callback blocks until consumeHead() frees a slot.
    if (++stream.m_count == SeekableEFSStream::kRingSize) {
        platform::ResetEvent(stream.m_space);
    }
    platform::SetEvent(stream.m_data);
    return platform::ERROR_SUCCESS;
}

SeekableEFSStream::SeekableEFSStream(void* context) : m_context(context) {}

SeekableEFSStream::~SeekableEFSStream() {
    // The thread must have ended before the handles it waits on are closed.
    stopThread();
    for (HANDLE event : {m_space, m_stop, m_data, m_done}) {
        if (event != nullptr) {
            platform::CloseHandle(event);
        }
    }
}

// Can be called before every read or seek: it creates only what is missing. A finished thread
// stays in m_thread, so the export does not run again until stopThread() has cleared it.
bool SeekableEFSStream::start() {
    if (m_space == nullptr) {
        // All four are manual-reset, so they hold their state until it is changed explicitly.
        // Space begins signalled because the ring is empty.
        HANDLE space = platform::CreateEventW(nullptr, TRUE, TRUE, nullptr);
        HANDLE stop = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE data = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE done = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (space == nullptr || stop == nullptr || data == nullptr || done == nullptr) {
            for (HANDLE event : {space, stop, data, done}) {
                if (event != nullptr) {
                    platform::CloseHandle(event);
                }
            }
            return false;
        }
        // Stored only when all four exist, so testing m_space alone is enough elsewhere.
        m_space = space;
        m_stop = stop;
        m_data = data;
        m_done = done;
    }
    if (m_thread == nullptr) {
        auto thread = std::make_unique<EFSExportThread>(*this);
        if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) {
            return false;
        }
        // Kept only once it runs, so stopThread() does not wait for a thread that failed to start.
        m_thread = std::move(thread);
    }
    return true;
}

void SeekableEFSStream::stopThread() {
    if (m_thread != nullptr) {
        platform::SetEvent(m_stop);
        m_thread->Wait();
        m_thread.reset();
    }
}

// Returns the stream to byte 0 without starting a new export; the next start() does that. The
// thread is joined first, so nothing can refill the ring while it is cleared. m_stop must be
// reset, or the new export would cancel at its first callback.
void SeekableEFSStream::restart() {
    stopThread();
    std::lock_guard lock(m_lock);
    for (Chunk& chunk : m_ring) {
        chunk = Chunk();
    }
    m_ringHead = 0;
    m_count = 0;
    m_position = 0;
    m_consumedEnd = 0;
    m_exportResult = 0;
    if (m_space != nullptr) {
        platform::SetEvent(m_space);
        platform::ResetEvent(m_data);
        platform::ResetEvent(m_done);
        platform::ResetEvent(m_stop);
    }
}

bool SeekableEFSStream::waitForDataOrDone() {
    const HANDLE events[] = {m_data, m_done};
    return platform::WaitForMultipleObjects(2, events, FALSE, platform::INFINITE) !=
           platform::WAIT_FAILED;
}

// The pointer may be used after the lock is released, since the export thread writes only to free
// slots. It goes stale at consumeHead() or restart(). Null after a successful wait means that the
// export has ended and the ring is empty.
const SeekableEFSStream::Chunk* SeekableEFSStream::head() {
    std::lock_guard lock(m_lock);
    return m_count == 0 ? nullptr : &m_ring[m_ringHead];
}

void SeekableEFSStream::consumeHead() {
    {
        std::lock_guard lock(m_lock);
        Chunk& chunk = m_ring[m_ringHead];
        m_consumedEnd = std::max(m_consumedEnd, chunk.offset + chunk.length);
        chunk = Chunk();
        m_ringHead = (m_ringHead + 1) % kRingSize;
        // Reset under the lock, so it cannot erase the signal for a block that the export thread
        // is just adding.
        if (--m_count == 0) {
            platform::ResetEvent(m_data);
        }
        platform::SetEvent(m_space);
    }
    // Waits with the lock released, because the export thread needs it to add the next block.
    waitForDataOrDone();
}

bool SeekableEFSStream::exportFailed() const {
    return platform::WaitForSingleObject(m_done, 0) == platform::WAIT_OBJECT_0 &&
           m_exportResult != 0;
}

namespace {

// Comparing first keeps the subtraction from wrapping, and no sum can overflow. Offset 100 and
// length 50 cover 100 to 149.
bool contains(std::uint64_t offset, std::uint32_t length, std::uint64_t position) {
    return position >= offset && position - offset < length;
}

}  // namespace

size_t SeekableEFSStream::OnSysRead(void* buffer, size_t size) {
    if (!start() || !waitForDataOrDone()) {
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }
    const Chunk* chunk = head();
    if (chunk == nullptr) {
        m_lasterror = exportFailed() ? wxSTREAM_READ_ERROR : wxSTREAM_EOF;
        return 0;
    }
    if (!contains(chunk->offset, chunk->length, m_position)) {
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }
    char* out = static_cast<char*>(buffer);
    size_t copied = 0;
    while (copied < size) {
        const std::uint64_t end = chunk->offset + chunk->length;
        // Copies up to the end of the block or of the request. At position 120 in a block covering
        // 100 to 149, a request for 100 bytes takes 30 here and the rest from the blocks after it.
        const size_t count =
            static_cast<size_t>(std::min<std::uint64_t>(size - copied, end - m_position));
        std::memcpy(out + copied, chunk->data.get() + (m_position - chunk->offset), count);
        copied += count;
        m_position += count;
        if (m_position == end) {
            consumeHead();
            chunk = head();
            if (chunk == nullptr) {
                m_lasterror = copied == 0 ? wxSTREAM_EOF : wxSTREAM_NO_ERROR;
                return copied;
            }
        }
    }
    m_lasterror = wxSTREAM_NO_ERROR;
    return size;
}

wxFileOffset SeekableEFSStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
    std::uint64_t origin = 0;
    switch (mode) {
        case wxFromStart:
            break;
        case wxFromCurrent:
            origin = m_position;
            break;
        case wxFromEnd:
            // The total is learned only when the export ends.
            origin = m_consumedEnd;
            break;
        default:
            return wxInvalidOffset;
    }
    wxFileOffset target;
    // Refuses a target that overflows or lies before the start, leaving the position unchanged.
    if (__builtin_add_overflow(static_cast<wxFileOffset>(origin), offset, &target) || target < 0) {
        return wxInvalidOffset;
    }
    return seekTo(static_cast<std::uint64_t>(target));
}

wxFileOffset SeekableEFSStream::seekTo(std::uint64_t target) {
    if (target == m_position) {
        return static_cast<wxFileOffset>(target);
    }
    if (!start() || !waitForDataOrDone()) {
        return wxInvalidOffset;
    }
    for (;;) {
        const Chunk* chunk = head();
        if (chunk == nullptr) {
            if (target < m_consumedEnd) {
                if (exportFailed()) {
                    m_position = m_consumedEnd;
                    return wxInvalidOffset;
                }
                restart();
                return seekTo(target);
            }
            // A target past the end is clamped to the end, so the returned offset can be smaller
            // than the one asked for.
            m_position = m_consumedEnd;
            return static_cast<wxFileOffset>(m_consumedEnd);
        }
        // The head block is still in memory, so moving within it, even backwards, needs no new
        // export.
        if (contains(chunk->offset, chunk->length, target)) {
            m_position = target;
            return static_cast<wxFileOffset>(target);
        }
        // Earlier blocks have been released, so going back means exporting from the start and
        // skipping forward to the target.
        if (target < m_position) {
            restart();
            return seekTo(target);
        }
        consumeHead();
    }
}
