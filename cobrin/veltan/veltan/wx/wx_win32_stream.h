// Toolkit (wxWidgets) streams over the platform layer's file handles.
//
// wxWin32InputStream reads a file handle; wxWin32OutputStream writes one and, as an input
// stream too, reads it. Every call is a synchronous call on the handle (open it without
// FILE_FLAG_OVERLAPPED), and the handle's own file pointer is the stream's position, shared by
// reading and writing. Both streams say they are not seekable (so the toolkit skips forward by
// reading), although their seek hooks move the file pointer.
//
// Reading at the end of the file sets wxSTREAM_EOF, not an error. Other failures set the
// toolkit's error state (wxSTREAM_READ_ERROR, wxSTREAM_WRITE_ERROR), or give wxInvalidOffset
// for seeks, tells and lengths, and are logged at the toolkit's error level with the platform's
// error code and its text appended, as " (error <code>: <text>)".
//
// Ownership: with `own` true the stream closes the handle when it is destroyed; otherwise the
// caller closes it after the stream is gone. Threads: one thread at a time. Nothing throws.
#pragma once

#include <wx/stream.h>

#include "platform/types.h"

class wxWin32InputStream : public wxInputStream {
public:
    wxWin32InputStream(platform::HANDLE handle, bool own);
    // Reads a disk file from `from` by positioned reads: the handle's file pointer is neither
    // used nor moved, and seeks and tells make no call. `expectedSize` (the size the file had
    // when opened, or wxInvalidOffset) is taken for its end when a read comes up short there:
    // the stream is then at its end without reading again. A file that grew is read on.
    wxWin32InputStream(platform::HANDLE handle, bool own, wxFileOffset from,
                       wxFileOffset expectedSize);
    ~wxWin32InputStream() override;

    // The file's size (GetFileSizeEx); wxInvalidOffset when the handle has none (a pipe).
    wxFileOffset GetLength() const override;
    bool IsSeekable() const override { return false; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override;

private:
    platform::HANDLE m_handle;
    bool m_own;
    bool m_positioned = false;
    wxFileOffset m_position = 0;
    wxFileOffset m_expectedSize = wxInvalidOffset;
    bool m_atExpectedEnd = false;
};

// The output side comes first; each side keeps its own toolkit error state, so ask a side:
// `stream.wxOutputStream::GetLastError()`.
class wxWin32OutputStream : public wxOutputStream, public wxInputStream {
public:
    wxWin32OutputStream(platform::HANDLE handle, bool own);
    ~wxWin32OutputStream() override;

    // Cuts (or extends) the file at the handle's current file pointer. False, logged, when
    // the handle refuses (no write access, not a file).
    bool Truncate();

    wxFileOffset GetLength() const override;
    bool IsSeekable() const override { return false; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    size_t OnSysWrite(const void* buffer, size_t size) override;
    // Both sides: the handle has one file pointer.
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override;

private:
    platform::HANDLE m_handle;
    bool m_own;
};
