/*
 * Passes a download's bytes on to the reader while reporting progress to the clients and timing
 * the transfer. The first read announces the file and any resumed offset, each read that brings
 * bytes adds their number to the pacer, and m_total grows until it reaches the expected size or
 * the data ends, which fixes the end time. Everything happens inside read, so nothing is reported
 * or timed unless someone pulls data.
 */
#include "service/restore/restorestream.h"

#include <chrono>

#include "service/pipe/pipe_thread.h"
#include "service/pipe/progress_pacer.h"
#include "veltan/exception.h"

namespace brelloc::restore {

namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void PostToClients(pipe::ThreadSafePipeMessageQueue* queue, const pipe::PipeMessageBase& message) {
    if (queue == nullptr) {
        return;
    }
    try {
        queue->Push(message);
    } catch (const pipe::PipeMessageTooLong&) {
        // A name too long for a frame: the clients miss one line of progress, nothing else.
    }
}

RestoreFilterInputStream::RestoreFilterInputStream(
    Veltan::Stream::ptr parent, ProgressPacer* progress, const wxString& fileName,
    std::int64_t resumeOffset, std::int64_t expectedSize, const std::int32_t* filesRestored,
    std::function<bool()> stopping)
    : FilterStream(std::move(parent), false),
      m_progress(progress),
      m_fileName(fileName),
      m_resumeOffset(resumeOffset),
      m_filesRestored(filesRestored),
      m_expected(expectedSize),
      m_stopping(std::move(stopping)) {}

std::size_t RestoreFilterInputStream::read(void* buffer, std::size_t length) {
    // The transfer's time includes the wait for its first bytes.
    const std::int64_t began = m_started ? 0 : NowMs();
    // If the parent throws here, m_started stays false and the next read takes a new start time
    // and announces the file.
    const std::size_t got = parent()->read(buffer, length);
    using pipe::PipeMessage;
    using pipe::PipeMessageId;
    if (!m_started) {
        m_started = true;
        m_start = began;
        if (m_progress != nullptr && m_progress->NameDue()) {
            PostToClients(m_progress->Queue(),
                          PipeMessage(PipeMessageId::QM_RESTORE_FILE, m_fileName, 0,
                                      static_cast<std::uint32_t>(*m_filesRestored)));
        }
        if (m_resumeOffset > 0) {
            if (m_progress != nullptr) {
                m_progress->Post(PipeMessage(PipeMessageId::QM_RESTORE_DATA_PROCESSED,
                                             static_cast<std::uint64_t>(m_resumeOffset), 0));
            }
            // The offset counts towards m_total because m_expected is the whole file's size: with
            // 600 of 1000 bytes already there, the end is reached after 400 more.
            m_total += m_resumeOffset;
        }
    }
    m_total += static_cast<std::int64_t>(got);
    if (m_progress != nullptr && got != 0) {
        m_progress->Add(got);
    }
    // Asked after the bytes are counted, so on a stop the bytes just read are reported but never
    // reach the caller.
    if (m_stopping && m_stopping()) {
        VELTAN_THROW(Veltan::OperationAbortedException());
    }
    // Deciphered data ends short of the stored size (its padding): its end is the stream's.
    if ((got == 0 || m_total >= m_expected) && m_end == 0) {
        m_end = NowMs();
    }
    return got;
}

}  // namespace brelloc::restore
