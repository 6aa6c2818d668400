#include "veltan/wx/veltan_wx_stream.h"

#include <wx/thread.h>

#include <exception>
#include <vector>

#include "veltan/exception.h"
#include "veltan/streams/buffer.h"

namespace Veltan {

namespace {

// No correct caller gets here: it checks the capability query first.
[[noreturn]] void unsupported() {
    std::terminate();
}

}  // namespace

VeltanWxStream::VeltanWxStream(wxStreamBase* stream)
    : m_stream(stream),
      m_in(dynamic_cast<wxInputStream*>(stream)),
      m_out(dynamic_cast<wxOutputStream*>(stream)) {}

void VeltanWxStream::ThrowStreamException(wxStreamError error) {
    // IsMain first: it is also true before the toolkit has started its threads, when This()
    // must not be asked.
    if (!wxThread::IsMain()) {
        wxThread* self = wxThread::This();
        if (self != nullptr && self->TestDestroy()) {
            VELTAN_THROW(OperationAbortedException());
        }
    }
    if (error == wxSTREAM_EOF) {
        VELTAN_THROW(UnexpectedEofException());
    }
    VELTAN_THROW(StreamException());
}

void VeltanWxStream::close(CloseType type) {
    if ((type & WRITE) && m_out != nullptr && !m_out->Close()) {
        ThrowStreamException(m_out->GetLastError());
    }
}

std::size_t VeltanWxStream::read(void* buffer, std::size_t length) {
    if (m_in == nullptr) {
        unsupported();
    }
    std::size_t n = m_in->Read(buffer, length).LastRead();
    if (n == 0 && m_in->GetLastError() == wxSTREAM_READ_ERROR) {
        ThrowStreamException(wxSTREAM_READ_ERROR);
    }
    return n;
}

std::size_t VeltanWxStream::write(const void* buffer, std::size_t length) {
    if (m_out == nullptr) {
        unsupported();
    }
    std::size_t n = m_out->Write(buffer, length).LastWrite();
    // A write that takes nothing without a write error (the toolkit stream at its end) must not
    // return 0 either: callers would retry it for ever.
    if (n == 0 && length > 0) {
        ThrowStreamException(m_out->GetLastError());
    }
    return n;
}

std::int64_t VeltanWxStream::seek(std::int64_t offset, Anchor anchor) {
    const auto mode = static_cast<wxSeekMode>(anchor);
    wxFileOffset result = wxInvalidOffset;
    if (m_in != nullptr) {
        result = m_in->SeekI(offset, mode);
        if (result == wxInvalidOffset) {
            ThrowStreamException(m_in->GetLastError());
        }
    }
    if (m_out != nullptr) {
        // When both sides exist they usually share one position (one buffer, one file): moving
        // the output side by the offset again would move a relative seek twice.
        result = m_in != nullptr ? m_out->SeekO(result, wxFromStart) : m_out->SeekO(offset, mode);
        if (result == wxInvalidOffset) {
            ThrowStreamException(m_out->GetLastError());
        }
    }
    return result;
}

std::int64_t VeltanWxStream::size() {
    wxFileOffset length = m_stream->GetLength();
    if (length == wxInvalidOffset) {
        ThrowStreamException(m_stream->GetLastError());
    }
    return length;
}

void VeltanWxStream::unread(const Buffer& buffer, std::size_t length) {
    if (m_in == nullptr) {
        return;
    }
    std::vector<char> bytes(length);
    buffer.copyOut(bytes.data(), length);
    if (m_in->Ungetch(bytes.data(), length) < length) {
        ThrowStreamException(wxSTREAM_NO_ERROR);
    }
}

}  // namespace Veltan
