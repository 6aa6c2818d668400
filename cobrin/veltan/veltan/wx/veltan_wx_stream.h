// A library Stream over a toolkit (wxWidgets) stream, so that code written against Stream -
// transfers, hash and cipher streams, the storage client - reads from or writes to a toolkit
// stream.
//
// The adaptor reads when the toolkit object is a wxInputStream and writes when it is a
// wxOutputStream (both, for an object that is both); it seeks and sizes when the toolkit stream
// is seekable, and unread gives bytes back with the toolkit's Ungetch. find and truncate are
// unsupported (the process ends if they are called, as for every Stream).
//
// Ownership: the toolkit stream belongs to the caller and must outlive the adaptor, which never
// deletes or closes it except through close(WRITE).
//
// Threads: one thread at a time, like the toolkit stream.
//
// Errors: the toolkit's error states become exceptions (ThrowStreamException): end of stream
// from a failed seek, size or close is UnexpectedEofException, any other failure
// StreamException. On a toolkit worker thread whose stop has been requested, every failure is
// OperationAbortedException, so that the thread leaves a long transfer promptly. End of data
// during read is no failure: read returns 0.
#pragma once

#include <wx/stream.h>

#include <cstddef>
#include <cstdint>

#include "veltan/streams/stream.h"

namespace Veltan {

class VeltanWxStream : public Stream {
public:
    // For an object that is both input and output, pass either base: the other is found.
    explicit VeltanWxStream(wxStreamBase* stream);

    using Stream::read;
    using Stream::write;

    bool supportsRead() override { return m_in != nullptr; }
    bool supportsWrite() override { return m_out != nullptr; }
    bool supportsSeek() override { return m_stream->IsSeekable(); }
    bool supportsSize() override { return m_stream->IsSeekable(); }
    bool supportsUnread() override { return m_in != nullptr; }

    // Closes the output side (the toolkit's Close) when `type` includes WRITE.
    void close(CloseType type = BOTH) override;
    std::size_t read(void* buffer, std::size_t length) override;
    std::size_t write(const void* buffer, std::size_t length) override;
    // Moves the input side, then puts the output side at the same place.
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;
    void unread(const Buffer& buffer, std::size_t length) override;

    // Throws the exception for a toolkit error state (see the head of this file).
    [[noreturn]] static void ThrowStreamException(wxStreamError error);

private:
    wxStreamBase* m_stream;
    wxInputStream* m_in;
    wxOutputStream* m_out;
};

}  // namespace Veltan
