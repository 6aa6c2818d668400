#include "service/restore/restorestream.h"

#include <chrono>

#include "platform/systemstate.h"
#include "service/pipe/pipe_thread.h"
#include "veltan/exception.h"

namespace brelloc::restore {

namespace {

constexpr std::uint32_t kReportBytes = 65536;
constexpr std::uint64_t kReportMs = 30;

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
    Veltan::Stream::ptr parent, pipe::ThreadSafePipeMessageQueue* queue, const wxString& fileName,
    std::int64_t resumeOffset, std::int64_t expectedSize, const std::int32_t* filesRestored,
    std::function<bool()> stopping)
    : FilterStream(std::move(parent), false),
      m_queue(queue),
      m_lastReport(platform::GetTickCount64()),
      m_fileName(fileName),
      m_resumeOffset(resumeOffset),
      m_filesRestored(filesRestored),
      m_expected(expectedSize),
      m_stopping(std::move(stopping)) {}

std::size_t RestoreFilterInputStream::read(void* buffer, std::size_t length) {
    const std::size_t got = parent()->read(buffer, length);
    using pipe::PipeMessage;
    using pipe::PipeMessageId;
    if (m_total == 0) {
        m_start = NowMs();
        PostToClients(m_queue, PipeMessage(PipeMessageId::QM_RESTORE_FILE, m_fileName, 0,
                                           static_cast<std::uint32_t>(*m_filesRestored)));
        if (m_resumeOffset > 0) {
            PostToClients(m_queue, PipeMessage(PipeMessageId::QM_RESTORE_DATA_PROCESSED,
                                               static_cast<std::uint64_t>(m_resumeOffset), 0));
            m_total += m_resumeOffset;
        }
    }
    m_total += static_cast<std::int64_t>(got);
    m_unreported += static_cast<std::uint32_t>(got);
    const std::uint64_t now = platform::GetTickCount64();
    if ((m_unreported > kReportBytes && now - m_lastReport >= kReportMs) ||
        (m_unreported > 0 && got < length)) {
        PostToClients(m_queue, PipeMessage(PipeMessageId::QM_RESTORE_DATA_PROCESSED,
                                           static_cast<std::uint64_t>(m_unreported),
                                           static_cast<std::uint32_t>(now - m_lastReport)));
        m_unreported = 0;
        m_lastReport = now;
    }
    if (m_stopping && m_stopping()) {
        VELTAN_THROW(Veltan::OperationAbortedException());
    }
    if (m_total >= m_expected) {
        m_end = NowMs();
    }
    return got;
}

}  // namespace brelloc::restore
