// A filter that enciphers or deciphers everything passing through it with an OpenSSL EVP
// cipher.
//
// CryptoStream works in one direction: either the caller reads and it transforms what it reads
// from the parent, or the caller writes and it writes the transformed bytes to the parent.
// Passing the object `CryptoStream::ivAtHead` as the IV (its identity counts, not its
// contents) puts the IV at the head of the data: encrypting makes a random IV and emits it
// before the ciphertext, decrypting takes it from the first bytes of the ciphertext. Any other
// IV must have the cipher's IV length; an empty one is refused for ciphers that use an IV.
//
// The last (padded) block is produced when a reading stream reaches the parent's end, and by
// `close` with WRITE or BOTH for a writing stream; `flush` produces none. A writing stream
// destroyed without `close` drops its last block and anything not yet handed on; that is
// logged at ERROR on "veltan:streams:crypto".
//
// A write that enciphers the caller's bytes reports them all taken even when the parent then
// fails: the enciphered bytes wait and are handed on before anything else is enciphered, so
// the failure surfaces on the next write or at close, and no byte is enciphered twice.
//
// Ownership: as FilterStream; the stream owns its cipher context. One fiber at a time; no lock.
//
// Errors: OpenSSLException (ssl.h) for a bad cipher set-up or key length, "incorrect iv
// length", "missing iv" (the data or the writes end inside the IV at the head) and OpenSSL's
// failures of the transformation (a badly padded last block, for one). The parent's
// exceptions pass.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "veltan/streams/buffer.h"
#include "veltan/streams/filter.h"

namespace Veltan {

class CryptoStream : public MutatingFilterStream {
public:
    enum Direction {
        DIRECTION_FROM_PARENT = 0,  // writing when the parent can be written, else reading
        DIRECTION_READ = 1,
        DIRECTION_WRITE = 2,
    };
    enum Operation {
        OPERATION_AUTO = 0,  // encrypt when writing, decrypt when reading
        OPERATION_DECRYPT = 1,
        OPERATION_ENCRYPT = 2,
    };

    // Pass this very object as the IV to carry the IV at the head of the data.
    static const std::string ivAtHead;

    // `key`'s length is the key length. Throws OpenSSLException (context already released).
    CryptoStream(Stream::ptr parent, const EVP_CIPHER* cipher, const std::string& key,
                 const std::string& iv = ivAtHead, Direction direction = DIRECTION_FROM_PARENT,
                 Operation operation = OPERATION_AUTO, bool own = true);
    ~CryptoStream() override;

    using Stream::read;
    using Stream::write;

    bool supportsRead() override { return m_direction == DIRECTION_READ; }
    bool supportsWrite() override { return m_direction == DIRECTION_WRITE; }

    void close(CloseType type = BOTH) override;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;

    // Transforms `source`'s bytes from `offset` up to `length` into `destination`; returns the
    // bytes produced there.
    std::size_t cipher(const Buffer& source, Buffer& destination, std::size_t length,
                       std::size_t offset = 0);
    // Produces the last block into `destination`; returns its length.
    std::size_t final(Buffer& destination);

private:
    struct ContextFree {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };

    void init_iv();
    void writeAll(Buffer& buffer);
    std::size_t readParent(std::size_t length);

    std::string m_iv;
    Direction m_direction;
    Operation m_operation;
    Buffer m_ready;
    Buffer m_staging;
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> m_cipherContext;
    std::size_t m_blockSize = 0;
    bool m_finished = false;
    std::size_t m_ivToExtract = 0;
    // Bytes of the caller enciphered or deciphered so far (writing).
    std::size_t m_taken = 0;
};

}  // namespace Veltan
