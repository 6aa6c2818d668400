// wxPrepareFilterInputStream: the toolkit input filter every file preparation reads through. It
// passes the parent's bytes on, reports read progress on the pipe (QM_PREPARE_DATA_PROCESSED,
// at most once per 30 ms and only after more than 64 KiB; the rest when it is destroyed), and
// turns a stop request of the reading thread into a read error, so that every reader above
// fails at once.
//
// Ownership: the parent belongs to the caller and must outlive the filter. One thread at a
// time; the pipe queue is thread-safe. Nothing throws.
#pragma once

#include <wx/stream.h>

#include <cstdint>

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

class wxPrepareFilterInputStream : public wxFilterInputStream {
public:
    wxPrepareFilterInputStream(wxInputStream& parent,
                               brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue);
    ~wxPrepareFilterInputStream() override;

    bool IsSeekable() const override { return m_parent_i_stream->IsSeekable(); }
    wxFileOffset GetLength() const override { return m_parent_i_stream->GetLength(); }

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override {
        return m_parent_i_stream->SeekI(offset, mode);
    }
    wxFileOffset OnSysTell() const override { return m_parent_i_stream->TellI(); }

private:
    void Report();

    brelloc::pipe::ThreadSafePipeMessageQueue* m_pipeQueue;
    std::uint64_t m_lastReport;
    std::uint64_t m_sinceReport = 0;
};
