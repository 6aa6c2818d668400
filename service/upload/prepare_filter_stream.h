// wxPrepareFilterInputStream: the toolkit input filter every file preparation reads through. It
// passes the parent's bytes on, hands the bytes read to the thread's progress (at most once per
// 30 ms and only after more than 64 KiB; the rest when it is destroyed), and turns a stop
// request of the reading thread into a read error, so that every reader above fails at once.
//
// Ownership: the parent and the progress belong to the caller and must outlive the filter. One
// thread at a time. Nothing throws.
#pragma once

#include <wx/stream.h>

#include <cstdint>

class ProgressPacer;

class wxPrepareFilterInputStream : public wxFilterInputStream {
public:
    // `progress` null: nothing is reported.
    wxPrepareFilterInputStream(wxInputStream& parent, ProgressPacer* progress);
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

    ProgressPacer* m_progress;
    std::uint64_t m_lastReport;
    std::uint64_t m_sinceReport = 0;
};
