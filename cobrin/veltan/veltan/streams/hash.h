// Filters that pass data through unchanged and digest every byte that passes.
//
// HashStream feeds each byte the parent really delivered (read) or took (write) into one running
// digest, in the order the bytes pass; reads and writes on the same stream feed the same
// digest. The digest can be taken at any time without ending it. HashStream is abstract;
// _HashStream<N> supplies the algorithm and holds its context by value, in the byte layout of
// OpenSSL's context structure, because running contexts are stored (resume records) and
// restored later, possibly by another build:
//
//   _HashStream<0>  MD5                    16-byte digest, 92-byte context (MD5_CTX)
//   _HashStream<1>  SHA of FIPS 180 (1993) 20-byte digest, 96-byte context (SHA_CTX)
//   _HashStream<2>  SHA-1                  20-byte digest, 96-byte context (SHA_CTX)
//
// _HashStream<1> is the 1993 SHA (often called SHA-0), not SHA-1; it is the digest of the
// storage format's file hashes and saved upload contexts.
//
// Moving the parent would break the digest, so seek is unsupported (the process ends if it is
// called), except that tell() - a seek by 0 from the current position - is forwarded; size,
// truncate, find and unread are forwarded, though supportsTruncate and supportsUnread say no.
//
// Ownership and threads: as FilterStream. One fiber at a time.
// Errors: the parent's exceptions pass through unchanged; bytes of a failed call are not
// hashed. hash() into memory shorter than hashSize() throws std::invalid_argument "length".
#pragma once

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "veltan/sha0.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/filter.h"

namespace Veltan {

class HashStream : public FilterStream {
public:
    using FilterStream::FilterStream;

    bool supportsSeek() override { return false; }
    bool supportsTruncate() override { return false; }
    bool supportsUnread() override { return false; }

    std::size_t read(void* buffer, std::size_t length) override;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    std::size_t write(const void* buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;

    // Writes the digest of everything hashed so far (hashSize() bytes) to `digest`, which holds
    // `length` bytes; hashing goes on unchanged afterwards.
    virtual void hash(void* digest, std::size_t length) = 0;
    // The raw digest (hashSize() bytes, not hex).
    std::string hash();
    virtual std::size_t hashSize() = 0;
    // A copy of the context's bytes in OpenSSL's layout (92 or 96 bytes).
    virtual Buffer contextBytes() = 0;
    // Forgets everything hashed.
    virtual void resetHash() = 0;
    // Adds bytes to the digest. A subclass may override it to watch the hashed bytes (and must
    // then call this class's version).
    virtual void updateHash(const void* data, std::size_t length) = 0;
};

// Algorithm of each instance: the context type and the digest size.
template <int N>
struct HashTraits;
template <>
struct HashTraits<0> {
    using Context = ::MD5_CTX;
    static constexpr std::size_t kDigestSize = 16;
};
template <>
struct HashTraits<1> {
    using Context = Veltan::SHA_CTX;
    static constexpr std::size_t kDigestSize = 20;
};
template <>
struct HashTraits<2> {
    using Context = ::SHA_CTX;
    static constexpr std::size_t kDigestSize = 20;
};

// The leading underscore is the name the rest of the system uses for this template.
template <int N>
class _HashStream : public HashStream {
public:
    using Context = typename HashTraits<N>::Context;
    static constexpr std::size_t kDigestSize = HashTraits<N>::kDigestSize;
    static constexpr std::size_t kContextSize = sizeof(Context);

    explicit _HashStream(Stream::ptr parent, bool own = true);

    using HashStream::hash;
    void hash(void* digest, std::size_t length) override;
    std::size_t hashSize() override { return kDigestSize; }
    Buffer contextBytes() override;
    void resetHash() override;
    void updateHash(const void* data, std::size_t length) override;

protected:
    // For subclasses that resume a stored digest: takes the bytes of contextBytes() as the
    // running context. False, leaving the context unchanged, when they cannot be a context of
    // this algorithm (wrong length, pending count of a block or more, a bit count that disagrees
    // with it, pending-area bytes past it not zero).
    bool restoreContext(const void* bytes, std::size_t length);
    // The first `length` bytes of contextBytes() (at most kContextSize) into `out`, without the
    // buffer: for subclasses that note the context every few kilobytes.
    void copyContext(void* out, std::size_t length) const;

private:
    Context m_context;
};

extern template class _HashStream<0>;
extern template class _HashStream<1>;
extern template class _HashStream<2>;

}  // namespace Veltan
