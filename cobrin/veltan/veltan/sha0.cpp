#include "veltan/sha0.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <utility>

#include "veltan/sha0_core.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace Veltan {

namespace shadetail {

#if defined(__x86_64__)

bool cpuHasShaInstructions() {
    static const bool has = [] {
        unsigned int eax, ebx, ecx, edx;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
            return false;
        }
        const bool ssse3 = ecx & bit_SSSE3, sse41 = ecx & bit_SSE4_1;
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
            return false;
        }
        return ssse3 && sse41 && (ebx & bit_SHA);
    }();
    return has;
}

// Everything from here to the pop may use the SHA and SSE4.1 instructions; none of it runs
// unless cpuHasShaInstructions() said yes. Only intrinsics are called inside, so no inline
// function compiled for these instructions can be shared with callers on other CPUs.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sha,ssse3,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sha,ssse3,sse4.1")
#endif

namespace {

// Lanes hold words latest first (lane 3 is the earliest word), the order the SHA-1 round
// instructions take them in.
//
// The 1993 schedule is W[t] = W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], without SHA-1's rotation,
// so the SHA-1 schedule instructions cannot finish it; it is linear, so four words are
// W[t-16..t-13] ^ W[t-14..t-11] (sha1msg1, which rotates nothing) ^ W[t-8..t-5] ^
// W[t-3..t-1] shifted in, and the last word then takes in W[t], computed in the same vector.
inline __m128i nextWords(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
    __m128i x = _mm_xor_si128(_mm_sha1msg1_epu32(w16, w12), w8);
    x = _mm_xor_si128(x, _mm_slli_si128(w4, 4));
    return _mm_xor_si128(x, _mm_srli_si128(x, 12));
}

// Four rounds of group kRound (0..19). `e` enters as the state saved before the previous group
// (or, for the first group, the chaining E in lane 3) and leaves as the state before this one.
template <int kRound>
inline void fourRounds(__m128i& abcd, __m128i& e, __m128i w) {
    __m128i ew = kRound == 0 ? _mm_add_epi32(e, w) : _mm_sha1nexte_epu32(e, w);
    e = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, ew, kRound / 5);
}

template <int... kRound>
inline void eightyRounds(__m128i& abcd, __m128i& e, __m128i* w,
                         std::integer_sequence<int, kRound...>) {
    // The ring of the last sixteen words: slot i & 3 holds words 4i..4i+3 once computed.
    ((kRound >= 4 ? (w[kRound & 3] = nextWords(w[kRound & 3], w[(kRound + 1) & 3],
                                               w[(kRound + 2) & 3], w[(kRound + 3) & 3]))
                  : w[kRound & 3],
      fourRounds<kRound>(abcd, e, w[kRound & 3])),
     ...);
}

}  // namespace

void sha0BlocksWithShaInstructions(SHA_CTX* ctx, const unsigned char* p, size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_set_epi32(static_cast<int>(ctx->h0), static_cast<int>(ctx->h1),
                                 static_cast<int>(ctx->h2), static_cast<int>(ctx->h3));
    __m128i e = _mm_set_epi32(static_cast<int>(ctx->h4), 0, 0, 0);
    for (; count > 0; --count, p += 64) {
        const __m128i abcdBefore = abcd, eBefore = e;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                    byteSwap);
        }
        eightyRounds(abcd, e, w, std::make_integer_sequence<int, 20>());
        // sha1nexte rotates the saved state into the fifth chaining word and adds the old one.
        e = _mm_sha1nexte_epu32(e, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    ctx->h0 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 3));
    ctx->h1 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 2));
    ctx->h2 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 1));
    ctx->h3 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 0));
    ctx->h4 = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

bool cpuHasShaInstructions() {
    return false;
}

void sha0BlocksWithShaInstructions(SHA_CTX*, const unsigned char*, size_t) {
    std::terminate();
}

#endif

namespace {

std::atomic<bool>& portableForced() {
    static std::atomic<bool> forced{false};
    return forced;
}

}  // namespace

bool forcePortableSha0(bool force) {
    return portableForced().exchange(force);
}

}  // namespace shadetail

namespace {

using Core = shadetail::ShaCore<false>;

shadetail::BlockFunction compression() {
    if (shadetail::cpuHasShaInstructions() &&
        !shadetail::portableForced().load(std::memory_order_relaxed)) {
        return &shadetail::sha0BlocksWithShaInstructions;
    }
    return &Core::portableBlocks;
}

}  // namespace

// The stored form is the in-memory image on little-endian machines; a big-endian build would
// need explicit conversion of the words before its contexts could be exchanged.
static_assert(std::endian::native == std::endian::little);

int SHA_Init(SHA_CTX* context) {
    return Core::init(context);
}

int SHA_Update(SHA_CTX* context, const void* data, size_t length) {
    return Core::update(context, data, length, compression());
}

int SHA_Final(unsigned char* digest, SHA_CTX* context) {
    return Core::final(digest, context, compression());
}

unsigned char* SHA(const unsigned char* data, size_t length, unsigned char* digest) {
    SHA_CTX context;
    const shadetail::BlockFunction compress = compression();
    Core::init(&context);
    Core::update(&context, data, length, compress);
    Core::final(digest, &context, compress);
    return digest;
}

bool shaContextFromBytes(const void* bytes, size_t length, SHA_CTX& context) {
    if (length != sizeof(SHA_CTX)) {
        return false;
    }
    SHA_CTX candidate;
    std::memcpy(&candidate, bytes, sizeof candidate);
    if (candidate.num >= 64 || candidate.Nl % 8 != 0 || (candidate.Nl / 8) % 64 != candidate.num) {
        return false;
    }
    const auto* pending = reinterpret_cast<const unsigned char*>(candidate.data);
    for (size_t i = candidate.num; i < 64; ++i) {
        if (pending[i] != 0) {
            return false;
        }
    }
    context = candidate;
    return true;
}

}  // namespace Veltan
