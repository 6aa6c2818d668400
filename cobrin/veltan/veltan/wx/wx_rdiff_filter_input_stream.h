// A toolkit input filter that computes a file's block signature while the file is read.
//
// wxRDiffFilterInputStream passes its parent's data through unchanged and, for every complete
// block of `blockSize` bytes, writes the block's 20-byte digest to a toolkit output stream (the
// sink): one digest per block in file order, the last one for a final partial block (written by
// Finish or by the destructor), none for an empty file. The digest is the SHA of FIPS 180 as
// first published (1993, "SHA-0"), the digest of the storage format; not SHA-1.
//
// The data is meant to be read once from the start: seeking moves the parent (all position
// queries are the parent's) but does not restart the digests. Read errors and end of data are
// the parent's, copied into this stream's error state after each read.
//
// Ownership: the parent and the sink belong to the caller and must outlive the filter (the
// destructor may still write a digest to the sink).
//
// Threads: one thread at a time. Errors: the constructor throws std::invalid_argument
// "blockSize" for a block size of 0 and "digestOut" for a null sink; nothing else throws. A
// failing sink is reported by Finish.
#pragma once

#include <wx/stream.h>

#include <cstdint>

#include "veltan/sha0.h"

class wxRDiffFilterInputStream : public wxFilterInputStream {
public:
    wxRDiffFilterInputStream(wxInputStream& parent, wxOutputStream* digestOut,
                             std::uint32_t blockSize);
    // Completes a partial block as Finish does; the sink's result goes unreported.
    ~wxRDiffFilterInputStream() override;

    bool IsSeekable() const override { return m_parent_i_stream->IsSeekable(); }

    // Completes a partial block, if any. True when every digest so far has reached the sink
    // whole with the sink reporting no error.
    virtual bool Finish();

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override;

private:
    void hashBytes(const unsigned char* data, std::uint32_t length);
    void completeBlock();

    wxOutputStream* m_digestOut;
    Veltan::SHA_CTX m_context;
    std::uint32_t m_blockFill = 0;
    std::uint32_t m_blockSize;
    bool m_sinkFailed = false;
};
