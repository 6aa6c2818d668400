// The 1993 SHA (FIPS 180, later called SHA-0): 20-byte digests over a running context.
//
// The context has exactly the layout of OpenSSL's SHA_CTX on amd64 (96 bytes), and its bytes
// evolve exactly as OpenSSL's did, because running contexts are stored (resume records) and
// restored later, possibly by another process or another build: h0..h4 hold the chaining state,
// Nl/Nh the message length in bits, `data` the pending bytes of the current block in message
// order (the words are only storage; bytes past `num` are always zero) and `num` their count.
//
// SHA_Init, SHA_Update and SHA_Final keep the names and the int results (1 = success) of the
// OpenSSL functions the callers were written against. A context is a plain value: copy it to
// take a digest without ending it. One context belongs to one thread at a time; the functions
// are reentrant and throw nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltan {

struct SHA_CTX {
    std::uint32_t h0, h1, h2, h3, h4;
    std::uint32_t Nl, Nh;
    std::uint32_t data[16];
    unsigned int num;
};

static_assert(sizeof(SHA_CTX) == 96);
static_assert(offsetof(SHA_CTX, h0) == 0 && offsetof(SHA_CTX, h4) == 16);
static_assert(offsetof(SHA_CTX, Nl) == 20 && offsetof(SHA_CTX, Nh) == 24);
static_assert(offsetof(SHA_CTX, data) == 28 && offsetof(SHA_CTX, num) == 92);

inline constexpr size_t kShaDigestLength = 20;
inline constexpr size_t kShaContextLength = sizeof(SHA_CTX);

// A fresh context. Returns 1.
int SHA_Init(SHA_CTX* context);

// Adds `length` bytes. Returns 1; 0 without touching anything when the context is corrupt
// (num of 64 or more, as only a damaged stored context can have).
int SHA_Update(SHA_CTX* context, const void* data, size_t length);

// Writes the 20-byte digest and leaves the context finished (pending bytes cleared, as OpenSSL
// left it); SHA_Init it before reuse. Returns 1; 0 for a corrupt context (nothing written).
int SHA_Final(unsigned char* digest, SHA_CTX* context);

// One-shot digest of `length` bytes into the 20 bytes at `digest`; returns `digest`.
unsigned char* SHA(const unsigned char* data, size_t length, unsigned char* digest);

// Takes a stored context (the raw bytes of a SHA_CTX). False, leaving `context` unchanged, when
// the bytes cannot be a context this code produced: a length other than 96, a pending count of
// 64 or more, a bit count that disagrees with the pending count, or non-zero bytes past it.
bool shaContextFromBytes(const void* bytes, size_t length, SHA_CTX& context);

}  // namespace Veltan
