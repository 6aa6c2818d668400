/*
 * Hashes bytes on their way from the parent to the caller and writes a digest whenever a block
 * fills. OnSysRead cuts what the parent returned at block boundaries; hashBytes feeds the running
 * context and counts the bytes, and completeBlock writes the digest and starts afresh. A block may
 * span several reads, its progress kept in m_context and m_blockFill.
 */
#include "veltan/wx/wx_rdiff_filter_input_stream.h"

#include <stdexcept>

#include "veltan/exception.h"

wxRDiffFilterInputStream::wxRDiffFilterInputStream(wxInputStream& parent, wxOutputStream* digestOut,
                                                   std::uint32_t blockSize)
    : wxFilterInputStream(parent), m_digestOut(digestOut), m_blockSize(blockSize) {
    // A block size of 0 would never complete a block while still taking bytes from it.
    if (blockSize == 0) {
        VELTAN_THROW(std::invalid_argument("blockSize"));
    }
    if (digestOut == nullptr) {
        VELTAN_THROW(std::invalid_argument("digestOut"));
    }
    Veltan::SHA_Init(&m_context);
}

wxRDiffFilterInputStream::~wxRDiffFilterInputStream() {
    // Finish leaves the fill at 0, so a digest it has written is not written again here.
    if (m_blockFill > 0) {
        completeBlock();
    }
}

bool wxRDiffFilterInputStream::Finish() {
    if (m_blockFill > 0) {
        completeBlock();
    }
    return !m_sinkFailed;
}

size_t wxRDiffFilterInputStream::OnSysRead(void* buffer, size_t size) {
    const size_t n = m_parent_i_stream->Read(buffer, size).LastRead();
    m_lasterror = m_parent_i_stream->GetLastError();
    const auto* data = static_cast<const unsigned char*>(buffer);
    size_t remaining = n;
    // With blocks of 4096 and 4000 bytes already in the block, a read of 5000 takes 96, then 4096,
    // and leaves 808 for the next block.
    while (m_blockFill + remaining >= m_blockSize) {
        const std::uint32_t take = m_blockSize - m_blockFill;
        hashBytes(data + (n - remaining), take);
        remaining -= take;
        completeBlock();
    }
    if (remaining > 0) {
        // The loop leaves less than one block, so the cast to 32 bits loses nothing.
        hashBytes(data + (n - remaining), static_cast<std::uint32_t>(remaining));
    }
    return n;
}

wxFileOffset wxRDiffFilterInputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
    return m_parent_i_stream->SeekI(offset, mode);
}

wxFileOffset wxRDiffFilterInputStream::OnSysTell() const {
    return m_parent_i_stream->TellI();
}

void wxRDiffFilterInputStream::hashBytes(const unsigned char* data, std::uint32_t length) {
    Veltan::SHA_Update(&m_context, data, length);
    m_blockFill += length;
}

void wxRDiffFilterInputStream::completeBlock() {
    unsigned char digest[Veltan::kShaDigestLength];
    Veltan::SHA_Final(digest, &m_context);
    Veltan::SHA_Init(&m_context);
    m_blockFill = 0;
    m_digestOut->Write(digest, sizeof(digest));
    // The flag is never cleared, so Finish still reports an early failure after later digests
    // succeed.
    if (m_digestOut->LastWrite() != sizeof(digest) ||
        m_digestOut->GetLastError() != wxSTREAM_NO_ERROR) {
        m_sinkFailed = true;
    }
}
