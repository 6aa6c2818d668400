/*
 * Passes writes on to a parent stream and feeds the bytes it took into a running MD5 context,
 * which GetHexDigest reads through a copy. The digest follows the order of writing, not the
 * position: after a seek back, rewritten bytes are hashed as further input.
 */
#include "service/streamhelpers/md5outputstream.h"

#include <new>

wxMD5OutputStream::wxMD5OutputStream(wxOutputStream& parent)
    : wxFilterOutputStream(parent), m_digest(EVP_MD_CTX_new()) {
    if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_md5(), nullptr) != 1)
        throw std::bad_alloc();
}

wxString wxMD5OutputStream::GetHexDigest() const {
    // Finalising a copy keeps the running state for later writes.
    std::unique_ptr<EVP_MD_CTX, DigestFree> copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_digest.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        throw std::bad_alloc();
    static const char hex[] = "0123456789abcdef";
    wxString text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xd4 becomes "d4".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

size_t wxMD5OutputStream::OnSysWrite(const void* buffer, size_t size) {
    m_parent_o_stream->Write(buffer, size);
    // The parent may take less than it was given; hashing only that part keeps the digest equal to
    // what reached it.
    size_t written = m_parent_o_stream->LastWrite();
    EVP_DigestUpdate(m_digest.get(), buffer, written);
    // Callers ask this stream for errors, so the parent's state is copied after each write.
    m_lasterror = m_parent_o_stream->GetLastError();
    return written;
}

wxFileOffset wxMD5OutputStream::OnSysSeek(wxFileOffset pos, wxSeekMode mode) {
    return m_parent_o_stream->SeekO(pos, mode);
}

wxFileOffset wxMD5OutputStream::OnSysTell() const {
    return m_parent_o_stream->TellO();
}

wxFileOffset wxMD5OutputStream::GetLength() const {
    return m_parent_o_stream->GetLength();
}

bool wxMD5OutputStream::IsSeekable() const {
    return m_parent_o_stream->IsSeekable();
}
