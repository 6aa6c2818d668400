// The update and final steps shared by the 1993 SHA and, in tests only, a SHA-1 instance of the
// same code: the two differ only in the one-bit rotation of the message schedule, so running the
// SHA-1 instance against OpenSSL's SHA-1 proves that this code fills the context byte for byte
// as OpenSSL does. Internal to sha0.cpp and its test.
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

// kRotate false: FIPS 180 (1993); true: SHA-1.
template <bool kRotate>
struct ShaCore {
    static constexpr size_t kBlock = 64;

    static void blocks(SHA_CTX* c, const unsigned char* p, size_t count) {
        std::uint32_t w[80];
        for (; count > 0; --count, p += kBlock) {
            for (int t = 0; t < 16; ++t) {
                w[t] = loadBigEndian(p + 4 * t);
            }
            for (int t = 16; t < 80; ++t) {
                std::uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
                w[t] = kRotate ? rotl(x, 1) : x;
            }
            std::uint32_t a = c->h0, b = c->h1, cc = c->h2, d = c->h3, e = c->h4;
            auto round = [&](std::uint32_t f, std::uint32_t k, std::uint32_t wt) {
                std::uint32_t temp = rotl(a, 5) + f + e + k + wt;
                e = d;
                d = cc;
                cc = rotl(b, 30);
                b = a;
                a = temp;
            };
            for (int t = 0; t < 20; ++t) {
                round((b & cc) | (~b & d), 0x5A827999u, w[t]);
            }
            for (int t = 20; t < 40; ++t) {
                round(b ^ cc ^ d, 0x6ED9EBA1u, w[t]);
            }
            for (int t = 40; t < 60; ++t) {
                round((b & cc) | (b & d) | (cc & d), 0x8F1BBCDCu, w[t]);
            }
            for (int t = 60; t < 80; ++t) {
                round(b ^ cc ^ d, 0xCA62C1D6u, w[t]);
            }
            c->h0 += a;
            c->h1 += b;
            c->h2 += cc;
            c->h3 += d;
            c->h4 += e;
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

    static int update(SHA_CTX* c, const void* input, size_t length) {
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
            blocks(c, pending, 1);
            p += room;
            length -= room;
            c->num = 0;
            // Stored contexts carry these bytes: keep them zero past `num`, as OpenSSL did.
            std::memset(pending, 0, kBlock);
        }
        size_t whole = length / kBlock;
        if (whole > 0) {
            blocks(c, p, whole);
            p += whole * kBlock;
            length -= whole * kBlock;
        }
        if (length > 0) {
            std::memcpy(pending, p, length);
            c->num = static_cast<unsigned int>(length);
        }
        return 1;
    }

    static int final(unsigned char* digest, SHA_CTX* c) {
        if (c->num >= kBlock) {
            return 0;
        }
        auto* pending = reinterpret_cast<unsigned char*>(c->data);
        size_t n = c->num;
        pending[n++] = 0x80;
        if (n > kBlock - 8) {
            std::memset(pending + n, 0, kBlock - n);
            blocks(c, pending, 1);
            n = 0;
        }
        std::memset(pending + n, 0, kBlock - 8 - n);
        storeBigEndian(pending + kBlock - 8, c->Nh);
        storeBigEndian(pending + kBlock - 4, c->Nl);
        blocks(c, pending, 1);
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

}  // namespace Veltan::shadetail
