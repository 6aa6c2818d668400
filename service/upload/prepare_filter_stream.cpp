/*
 * Counts the bytes it passes on from the parent stream; the stop request is tested only in a read
 * that also reports, so a stream of 64 KiB or less is read without that test.
 */
#include "service/upload/prepare_filter_stream.h"

#include <wx/thread.h>

#include "platform/systemstate.h"
#include "service/pipe/progress_pacer.h"

wxPrepareFilterInputStream::wxPrepareFilterInputStream(wxInputStream& parent,
                                                       ProgressPacer* progress)
    : wxFilterInputStream(parent), m_progress(progress), m_lastReport(platform::GetTickCount64()) {}

wxPrepareFilterInputStream::~wxPrepareFilterInputStream() {
    if (m_sinceReport != 0) {
        Report();
    }
}

void wxPrepareFilterInputStream::Report() {
    if (m_progress != nullptr) {
        m_progress->Add(m_sinceReport);
    }
    m_sinceReport = 0;
    m_lastReport = platform::GetTickCount64();
}

size_t wxPrepareFilterInputStream::OnSysRead(void* buffer, size_t size) {
    // End of file does not block later reads, so bytes appended since then can still come through;
    // after another error each further read returns 0 until the error is reset.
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
