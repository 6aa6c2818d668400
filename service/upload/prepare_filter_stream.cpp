#include "service/upload/prepare_filter_stream.h"

#include <wx/thread.h>

#include "platform/systemstate.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;

wxPrepareFilterInputStream::wxPrepareFilterInputStream(
    wxInputStream& parent, brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue)
    : wxFilterInputStream(parent),
      m_pipeQueue(pipeQueue),
      m_lastReport(platform::GetTickCount64()) {}

wxPrepareFilterInputStream::~wxPrepareFilterInputStream() {
    if (m_sinceReport != 0) {
        Report();
    }
}

void wxPrepareFilterInputStream::Report() {
    const std::uint64_t now = platform::GetTickCount64();
    if (m_pipeQueue != nullptr) {
        m_pipeQueue->Push(PipeMessage(PipeMessageId::QM_PREPARE_DATA_PROCESSED, m_sinceReport,
                                      static_cast<std::uint32_t>(now - m_lastReport)));
    }
    m_sinceReport = 0;
    m_lastReport = now;
}

size_t wxPrepareFilterInputStream::OnSysRead(void* buffer, size_t size) {
    if (m_lasterror != wxSTREAM_NO_ERROR && m_lasterror != wxSTREAM_EOF) {
        return 0;
    }
    m_parent_i_stream->Read(buffer, size);
    const size_t n = m_parent_i_stream->LastRead();
    m_sinceReport += n;
    if (m_sinceReport > 65536 && platform::GetTickCount64() - m_lastReport >= 30) {
        Report();
        wxThread* thread = wxThread::This();
        if (thread != nullptr && !wxThread::IsMain() && thread->TestDestroy()) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
    }
    m_lasterror = m_parent_i_stream->GetLastError();
    return n;
}
