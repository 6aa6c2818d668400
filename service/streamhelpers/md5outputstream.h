// A toolkit output filter that computes the MD5 digest of everything its parent accepts, so a
// file is written and fingerprinted in one pass. Writes pass to the parent; position, length
// and seeking are the parent's.
//
// One thread at a time, as toolkit streams are. Construction throws std::bad_alloc when OpenSSL
// cannot make a digest context.
#pragma once

#include <openssl/evp.h>
#include <wx/stream.h>

#include <memory>

class wxMD5OutputStream : public wxFilterOutputStream {
public:
    // The parent is borrowed and must outlive this stream.
    explicit wxMD5OutputStream(wxOutputStream& parent);

    // The MD5 of the bytes accepted so far, 32 lower-case hexadecimal digits; writing may go on.
    wxString GetHexDigest() const;

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset pos, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override;

public:
    wxFileOffset GetLength() const override;
    bool IsSeekable() const override;

private:
    struct DigestFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, DigestFree> m_digest;
};
