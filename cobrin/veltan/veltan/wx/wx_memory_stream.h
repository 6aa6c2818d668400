// Two small toolkit streams that fill gaps in wxWidgets' own.
//
// wxMemoryStream is one object that is both an input and an output stream over a growable,
// reference-counted wxMemoryBuffer, with one position shared by reading and writing. It
// collects small records (block digests, saved contexts) and reads them back. Writing past the
// end grows the buffer by what is needed plus 1024 bytes; a gap left by a seek beyond the end
// is filled with zeros. Reading at or past the end sets wxSTREAM_EOF on the input side.
//
// wxNullStream is both an input stream that yields endless zero bytes (it never reports end of
// stream, so read it only with an explicit size) and an output stream that discards everything.
//
// Both override only the toolkit's protected hooks; buffering, Read, Write, SeekI/SeekO,
// LastRead and the error states are the toolkit's. Each base keeps its own error state, so
// pick a side to ask it: `stream.wxInputStream::GetLastError()`.
//
// Ownership: a wxMemoryStream and every wxMemoryBuffer given to it or obtained from GetBuffer
// share one data block, freed with the last of them. The toolkit counts those references
// without atomic operations, so buffers sharing a block must stay on one thread.
//
// Threads: one thread at a time per stream. Errors: nothing is thrown, except std::bad_alloc
// when the block cannot grow.
#pragma once

#include <wx/buffer.h>
#include <wx/stream.h>

#include <cstddef>

class wxMemoryStream : public wxInputStream, public wxOutputStream {
public:
    // An empty buffer with no data block yet.
    wxMemoryStream();
    // Shares the given buffer's block: reading returns its data, writing changes it.
    explicit wxMemoryStream(const wxMemoryBuffer& buffer);
    ~wxMemoryStream() override;

    // A buffer sharing the stream's block; it sees later writes.
    wxMemoryBuffer GetBuffer() const { return m_buffer; }

    wxFileOffset GetLength() const override;
    bool IsSeekable() const override { return true; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    size_t OnSysWrite(const void* buffer, size_t size) override;
    // Both sides: a target before the start is refused with wxInvalidOffset, whatever the mode.
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override;

private:
    wxMemoryBuffer m_buffer;
    // 64-bit like the toolkit's offsets, so that no seek target is cut short.
    std::size_t m_position = 0;
};

class wxNullStream : public wxInputStream, public wxOutputStream {
public:
    wxNullStream() = default;
    ~wxNullStream() override;

    wxFileOffset GetLength() const override { return 0; }
    bool IsSeekable() const override { return false; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    size_t OnSysWrite(const void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override { return 0; }
};
