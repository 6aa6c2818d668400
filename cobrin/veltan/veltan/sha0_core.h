// The update and final steps shared by the 1993 SHA and, in tests only, a SHA-1 instance of the
// same code: the two differ only in the one-bit rotation of the message schedule, so running the
// SHA-1 instance against OpenSSL's SHA-1 proves that this code fills the context byte for byte
// as OpenSSL does. Internal to sha0.cpp, its test and its benchmark.
//
// The compression of whole blocks is a parameter of update and final: the portable code below,
// or for the 1993 SHA the CPU's SHA instructions where present (sha0.cpp chooses at run time).
#pragma once

#include <cstring>

#include "veltan/sha0.h"

namespace Veltan::shadetail {

inline std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline std::uint32_t loadBigEndian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void storeBigEndian(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Compresses `count` consecutive 64-byte blocks into the chaining state h0..h4.
using BlockFunction = void (*)(SHA_CTX* ctx, const unsigned char* p, size_t count);

// kRotate false: FIPS 180 (1993); true: SHA-1.
template <bool kRotate>
struct ShaCore {
    static constexpr size_t kBlock = 64;

    // One round with the five working variables passed in their rotated roles, so that no
    // values move between registers: b is rotated in place and e receives the new a.
    template <int kGroup>
    static void round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                      std::uint32_t& e, std::uint32_t w) {
        std::uint32_t f, k;
        if constexpr (kGroup == 0) {
            f = d ^ (b & (c ^ d));
            k = 0x5A827999u;
        } else if constexpr (kGroup == 1) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if constexpr (kGroup == 2) {
            f = (b & c) | (d & (b | c));
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        e += rotl(a, 5) + f + k + w;
        b = rotl(b, 30);
    }

    // The schedule word of round t (t >= 16), kept in a ring of the last 16.
    static std::uint32_t schedule(std::uint32_t* w, int t) {
        std::uint32_t x = w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15];
        w[t & 15] = kRotate ? rotl(x, 1) : x;
        return w[t & 15];
    }

    // Five rounds from t on; after them the variables are back in their starting roles.
    template <int kGroup>
    static void fiveRounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                           std::uint32_t& e, std::uint32_t* w, int t) {
        auto word = [&](int i) { return i < 16 ? w[i] : schedule(w, i); };
        round<kGroup>(a, b, c, d, e, word(t));
        round<kGroup>(e, a, b, c, d, word(t + 1));
        round<kGroup>(d, e, a, b, c, word(t + 2));
        round<kGroup>(c, d, e, a, b, word(t + 3));
        round<kGroup>(b, c, d, e, a, word(t + 4));
    }

    static void portableBlocks(SHA_CTX* ctx, const unsigned char* p, size_t count) {
        std::uint32_t w[16];
        for (; count > 0; --count, p += kBlock) {
            for (int t = 0; t < 16; ++t) {
                w[t] = loadBigEndian(p + 4 * t);
            }
            std::uint32_t a = ctx->h0, b = ctx->h1, c = ctx->h2, d = ctx->h3, e = ctx->h4;
            for (int t = 0; t < 20; t += 5) {
                fiveRounds<0>(a, b, c, d, e, w, t);
            }
            for (int t = 20; t < 40; t += 5) {
                fiveRounds<1>(a, b, c, d, e, w, t);
            }
            for (int t = 40; t < 60; t += 5) {
                fiveRounds<2>(a, b, c, d, e, w, t);
            }
            for (int t = 60; t < 80; t += 5) {
                fiveRounds<3>(a, b, c, d, e, w, t);
            }
            ctx->h0 += a;
            ctx->h1 += b;
            ctx->h2 += c;
            ctx->h3 += d;
            ctx->h4 += e;
        }
    }

    static int init(SHA_CTX* c) {
        std::memset(c, 0, sizeof *c);
        c->h0 = 0x67452301u;
        c->h1 = 0xEFCDAB89u;
        c->h2 = 0x98BADCFEu;
        c->h3 = 0x10325476u;
        c->h4 = 0xC3D2E1F0u;
        return 1;
    }

    static int update(SHA_CTX* c, const void* input, size_t length,
                      BlockFunction compress = &ShaCore::portableBlocks) {
        if (c->num >= kBlock) {
            return 0;
        }
        if (length == 0) {
            return 1;
        }
        const auto* p = static_cast<const unsigned char*>(input);
        auto* pending = reinterpret_cast<unsigned char*>(c->data);

        // The bit count wraps at 2^64 bits, carried from the low word into the high one.
        std::uint32_t low = c->Nl + (static_cast<std::uint32_t>(length) << 3);
        if (low < c->Nl) {
            ++c->Nh;
        }
        c->Nh += static_cast<std::uint32_t>(length >> 29);
        c->Nl = low;

        if (c->num != 0) {
            size_t room = kBlock - c->num;
            if (length < room) {
                std::memcpy(pending + c->num, p, length);
                c->num += static_cast<unsigned int>(length);
                return 1;
            }
            std::memcpy(pending + c->num, p, room);
            compress(c, pending, 1);
            p += room;
            length -= room;
            c->num = 0;
            // Stored contexts carry these bytes: keep them zero past `num`, as OpenSSL did.
            std::memset(pending, 0, kBlock);
        }
        size_t whole = length / kBlock;
        if (whole > 0) {
            compress(c, p, whole);
            p += whole * kBlock;
            length -= whole * kBlock;
        }
        if (length > 0) {
            std::memcpy(pending, p, length);
            c->num = static_cast<unsigned int>(length);
        }
        return 1;
    }

    static int final(unsigned char* digest, SHA_CTX* c,
                     BlockFunction compress = &ShaCore::portableBlocks) {
        if (c->num >= kBlock) {
            return 0;
        }
        auto* pending = reinterpret_cast<unsigned char*>(c->data);
        size_t n = c->num;
        pending[n++] = 0x80;
        if (n > kBlock - 8) {
            std::memset(pending + n, 0, kBlock - n);
            compress(c, pending, 1);
            n = 0;
        }
        std::memset(pending + n, 0, kBlock - 8 - n);
        storeBigEndian(pending + kBlock - 8, c->Nh);
        storeBigEndian(pending + kBlock - 4, c->Nl);
        compress(c, pending, 1);
        c->num = 0;
        std::memset(pending, 0, kBlock);
        storeBigEndian(digest, c->h0);
        storeBigEndian(digest + 4, c->h1);
        storeBigEndian(digest + 8, c->h2);
        storeBigEndian(digest + 12, c->h3);
        storeBigEndian(digest + 16, c->h4);
        return 1;
    }
};

// The 1993 SHA's compression with the SHA-1 round instructions and an SSE schedule; callable
// only when cpuHasShaInstructions() is true.
void sha0BlocksWithShaInstructions(SHA_CTX* ctx, const unsigned char* p, size_t count);
bool cpuHasShaInstructions();

// What SHA_Update, SHA_Final and SHA use: false (the default) takes the SHA instructions where
// the CPU has them, true forces the portable code. Returns the previous setting. Lets tests and
// benchmarks run both; safe to call from any thread, but a context must not be between the two
// settings mid-call (a call in progress keeps the one it started with).
bool forcePortableSha0(bool force);

}  // namespace Veltan::shadetail
