// Block-cipher streams over stored file data: the parent's bytes enciphered or deciphered in
// independent 4096-byte chunks, so that any position is reached by deciphering one chunk, the
// plaintext size is known from the last chunk alone, and chunks decipher in parallel.
//
// CryptoStream   the chunked reader (a MutatingFilterStream that reads only). Padding is
//                PKCS#7 with one cipher block as its unit: enciphering appends it at the end,
//                deciphering checks and removes it. A padding that does not check (a wrong key,
//                corrupted or cut data) raises InvalidPaddingException rather than yield wrong
//                bytes; a trailing partial block is not part of the data and is dropped.
// AESStream      AES-CBC (key of 16, 24 or 32 bytes), the chain restarted for every chunk with
//                the IV 8 zero bytes + the chunk number as a big-endian 64-bit value. The
//                chunks of one call are enciphered side by side (AesCbcEncipherBlocks).
// BlowfishStream Blowfish-ECB (key of 4 to 56 bytes) through OpenSSL's legacy provider, which
//                is loaded once on first use.
//
// Deciphering a read of two blocks or more gathers the ciphertext in the caller's memory and
// deciphers it there, all but its last whole block, which is kept back until the parent tells
// whether it is the one that holds the padding: the data is read once and written once.
//
// Parallelism: 0 takes the current scheduler's thread count on the first read. A read works on
// batches of at least parallelism x 4 chunks, more when the caller asks for more (up to 64
// chunks a thread). With 2 or more threads on a scheduler and a batch of 256 KiB or more, a
// batch may be shared: cut at chunk boundaries into units of 8 chunks that the reading fiber
// and up to parallelism - 1 helpers take in turn until none is left; the reader never waits
// for a helper that has not started, only for units taken and not yet done. Shared batches
// decipher straight from memory the parent hands over, as one thread does. Whether to share
// is measured, not assumed: waking helpers costs more than it gains when the machine has no
// processor free, so the stream times its batches both ways and shares only while that is
// the faster, trying the slower way again one batch in 16 (the first eligible batch is read
// alone, the second shared). Each unit takes a cipher context of its own; the key is only
// read. Deciphering needs no re-initialisation per chunk.
//
// Ownership: as FilterStream. One fiber at a time per stream.
// Throws: OpenSSLException for a key the cipher refuses (at construction) or a cipher failure,
// InvalidPaddingException, and the parent's exceptions unchanged.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltan/exception.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/filter.h"

namespace Cobrin {

// The padding at the end of deciphered data does not check: wrong key or damaged data.
struct InvalidPaddingException : virtual Veltan::StreamException {
    const char* what() const noexcept override {
        return "Invalid padding in deciphered data (wrong key or damaged data)";
    }
};

class CryptoStream : public Veltan::MutatingFilterStream {
public:
    using ptr = std::shared_ptr<CryptoStream>;

    ~CryptoStream() override;

    bool supportsHalfClose() override { return parent()->supportsHalfClose(); }
    bool supportsRead() override { return parent()->supportsRead(); }
    bool supportsWrite() override { return false; }
    bool supportsSeek() override { return parent()->supportsSeek(); }
    bool supportsTell() override { return parent()->supportsSeek(); }
    bool supportsSize() override { return parent()->supportsSize(); }

    using Stream::read;
    std::size_t read(void* buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;

    // Enciphers or deciphers `length` bytes (whole blocks) of `in` into `out`, which may be
    // `in`. `position` is the offset of the first byte in the stream, a whole number of blocks;
    // when it is not a chunk's start, `chain` is the ciphertext block before it (null
    // otherwise). Any thread; concurrent calls on disjoint memory are allowed.
    virtual void cipher(bool encrypt, const unsigned char* in, unsigned char* out,
                        std::size_t length, std::uint64_t position, const unsigned char* chain) = 0;
    // Removes and counts a checked padding at the end of `buffer` (whole blocks, at least one);
    // 0 when the buffer is not such. Throws InvalidPaddingException.
    virtual std::size_t unpad(std::vector<unsigned char>& buffer);
    virtual void pad(std::vector<unsigned char>& buffer);

    std::uint32_t blockSize() const { return m_blockSize; }
    std::uint32_t chunkSize() const { return m_chunkSize; }

protected:
    // `startOffset` (a multiple of the chunk size) is where the parent is sought to when it
    // can seek and the offset is not negative.
    CryptoStream(bool encrypt, std::uint32_t blockSize, std::uint32_t chunkSize, bool own,
                 std::int64_t startOffset, std::uint32_t parallelism, Veltan::Stream::ptr parent);

private:
    // Memory that is not cleared when it grows: every byte is written before it is read.
    class RawBuffer {
    public:
        unsigned char* data() { return m_data.get(); }
        std::size_t size() const { return m_size; }
        // At least `size` bytes afterwards, the first `keep` of them kept.
        void grow(std::size_t size, std::size_t keep);

    private:
        std::unique_ptr<unsigned char[]> m_data;
        std::size_t m_size = 0;
    };

    // `length` bytes of a batch at `at` in the output, read from `source`, which may be that
    // very place; whole blocks unless it is the batch's in-place tail still being gathered.
    struct Span {
        const unsigned char* source;
        std::size_t at;
        std::size_t length;
    };
    struct Share;

    std::size_t handOut(unsigned char* to, std::size_t length);
    std::size_t readBatch(unsigned char* to, std::size_t length, std::size_t batch);
    // The parent's size, asked once (again after a seek); kParentSizeUnknown when it has none.
    std::int64_t parentSize();
    // `batch` cut down to what the parent has left.
    std::size_t fitToParent(std::size_t batch);
    // Whether a batch of `length` bytes is worth the helpers' hand-offs.
    bool parallelPays(std::size_t length) const;
    // Deciphers into the caller's memory; 0 at the end or when a read is too short for it.
    std::size_t readDirect(unsigned char* to, std::size_t length, std::size_t batch);
    // Reads the parent into the caller's memory and enciphers it there, keeping back only a
    // partial block; 0 when a read is too short for it (or when only a partial block came).
    std::size_t encipherDirect(unsigned char* to, std::size_t length, std::size_t batch);
    // Ciphers `length` bytes at `in` (the input's first bytes) into `out`, which may be `in`.
    void run(const unsigned char* in, unsigned char* out, std::size_t length);
    // The same from `count` spans that cover the batch [0, length) in order.
    void run(const Span* spans, std::size_t count, unsigned char* out, std::size_t length);
    // Ciphers [from, to) of the batch on the calling thread.
    void runRange(const Span* spans, std::size_t count, unsigned char* out, std::size_t from,
                  std::size_t to);
    // The padding length of the plaintext block at `block`, checked through unpad.
    std::size_t lastBlockPadding(const unsigned char* block);
    void fill(std::size_t wanted);
    void process(std::size_t length, unsigned char* out = nullptr);
    void clearBuffers();

    bool m_encrypt;
    // Bytes [begin, end) of each buffer are live.
    RawBuffer m_input;
    std::size_t m_inBegin = 0;
    std::size_t m_inEnd = 0;
    RawBuffer m_output;
    std::size_t m_outBegin = 0;
    std::size_t m_outEnd = 0;
    // Stream offset of the input's first byte; and the ciphertext block before it, for when
    // that offset is not a chunk's start.
    std::uint64_t m_inputPosition;
    unsigned char m_chain[16] = {};
    std::uint64_t m_position;
    std::uint64_t m_size = ~0ull;
    // The parent's size when first read (-1: not asked yet).
    static constexpr std::int64_t kParentSizeUnknown = -2;
    std::int64_t m_parentSize = -1;
    bool m_end = false;
    bool m_parentEnded = false;
    std::uint32_t m_blockSize;
    std::uint32_t m_chunkSize;
    std::uint32_t m_parallelism;
    // A parallel batch's spans and the parent's memory they read, kept between reads so as
    // not to be allocated again.
    std::vector<Span> m_spans;
    std::vector<Veltan::Buffer> m_held;
    // Whether the batch being read is shared between threads; the time a MiB has taken read
    // alone and shared (0: not yet timed), batches timed, and batches ciphered.
    bool m_shareBatch = false;
    double m_microsPerMiB[2] = {0, 0};
    std::uint64_t m_timedBatches = 0;
    std::uint64_t m_runs = 0;
};

// Cipher contexts of one key, reused across calls, threads and the streams that share them.
class CipherContextPool {
public:
    // `encrypt`: the direction of the context made at once (a key `cipher` refuses throws).
    // `sideBySide`: an ECB form of `cipher` that enciphering contexts may carry as well.
    CipherContextPool(const EVP_CIPHER* cipher, const std::string& key, bool encrypt,
                      const EVP_CIPHER* sideBySide = nullptr);
    ~CipherContextPool();
    CipherContextPool(const CipherContextPool&) = delete;
    CipherContextPool& operator=(const CipherContextPool&) = delete;

    // A context and the chain value it holds in a chaining mode: its last ciphertext block
    // (zeros at first), kept up to date by whoever ciphers with it.
    struct Context {
        EVP_CIPHER_CTX* cipher = nullptr;
        unsigned char chain[16] = {};
        EVP_CIPHER_CTX* sideBySide = nullptr;
    };

    // Runs `body` with a context set up for the key and `encrypt`, padding off. A context
    // whose body failed is freed: what it holds is not known.
    // The context's ECB form of the cipher, made on first use (null without one).
    EVP_CIPHER_CTX* sideBySide(Context& context);

    template <class F>
    void with(bool encrypt, F&& body) {
        std::unique_ptr<Context, Release> context(take(encrypt));
        body(*context);
        give(encrypt, context.release());
    }

private:
    struct Release {
        void operator()(Context* context) const;
    };
    Context* take(bool encrypt);
    void give(bool encrypt, Context* context);

    const EVP_CIPHER* m_cipher;
    const EVP_CIPHER* m_sideBySide;
    std::string m_key;
    std::mutex m_mutex;
    std::vector<Context*> m_free[2];  // by direction: decrypt, encrypt
};

class AESStream : public CryptoStream {
public:
    AESStream(Veltan::Stream::ptr parent, const std::string& key, bool encrypt = false,
              std::int64_t startOffset = 0, std::uint32_t parallelism = 0, bool own = true);
    // Over the contexts of `contexts(key, ...)`: streams of one key share them, so that a
    // stream sets up no cipher of its own (that cost more than enciphering a small file).
    AESStream(Veltan::Stream::ptr parent, std::shared_ptr<CipherContextPool> contexts,
              bool encrypt = false, std::int64_t startOffset = 0, std::uint32_t parallelism = 0,
              bool own = true);
    // The contexts of `key`, one made now in the direction `encrypt` (throws for a key the
    // cipher refuses).
    static std::shared_ptr<CipherContextPool> contexts(const std::string& key, bool encrypt);

    void cipher(bool encrypt, const unsigned char* in, unsigned char* out, std::size_t length,
                std::uint64_t position, const unsigned char* chain) override;

private:
    std::shared_ptr<CipherContextPool> m_contexts;
};

class BlowfishStream : public CryptoStream {
public:
    BlowfishStream(Veltan::Stream::ptr parent, const std::string& key, bool encrypt = false,
                   std::int64_t startOffset = 0, std::uint32_t parallelism = 0, bool own = true);
    // As AESStream's.
    BlowfishStream(Veltan::Stream::ptr parent, std::shared_ptr<CipherContextPool> contexts,
                   bool encrypt = false, std::int64_t startOffset = 0,
                   std::uint32_t parallelism = 0, bool own = true);
    static std::shared_ptr<CipherContextPool> contexts(const std::string& key, bool encrypt);

    void cipher(bool encrypt, const unsigned char* in, unsigned char* out, std::size_t length,
                std::uint64_t position, const unsigned char* chain) override;

private:
    std::shared_ptr<CipherContextPool> m_contexts;
};

}  // namespace Cobrin
