#include "cobrin/storage/aes_blocks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace Cobrin {

void AesBlockIv(std::uint64_t block, unsigned char iv[16]) {
    for (int i = 0; i < 8; ++i) {
        iv[i] = 0;
        iv[15 - i] = static_cast<unsigned char>(block >> (8 * i));
    }
}

namespace {

constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kAesBlocksPerChunk = kCipherChunk / kAesBlock;
// The most chains one pass takes: its gathered blocks live on the stack.
constexpr std::size_t kMostChainsAtOnce = 64;

void aesUpdate(EVP_CIPHER_CTX* context, const unsigned char* in, unsigned char* out,
               std::size_t length) {
    int written = 0;
    if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(length)) != 1 ||
        static_cast<std::size_t>(written) != length) {
        throw std::runtime_error("AES failed");
    }
}

void cbcRun(EVP_CIPHER_CTX* cbc, const unsigned char* iv, int encrypt, const unsigned char* in,
            unsigned char* out, std::size_t length) {
    if (EVP_CipherInit_ex(cbc, nullptr, nullptr, nullptr, iv, encrypt) != 1) {
        throw std::runtime_error("AES-CBC failed");
    }
    aesUpdate(cbc, in, out, length);
}

// Enciphers the chunks [first, last) of a call side by side: step s enciphers cipher block s of
// every chunk that has one. Only the call's first chunk (from inside) and its last (to inside)
// miss steps, at the start and at the end, so the chunks a step takes are always one run.
struct SideBySide {
    const unsigned char* in;
    unsigned char* out;
    std::uint64_t position;
    std::size_t into;     // bytes of the first chunk before the call
    std::size_t chunks;   // of the call
    std::size_t lastEnd;  // cipher blocks in the last chunk up to the call's end
    const unsigned char* chain;
    EVP_CIPHER_CTX* ecb;

    // Where chunk k's cipher block s lies relative to `in`.
    std::ptrdiff_t at(std::size_t k, std::size_t s) const {
        return static_cast<std::ptrdiff_t>(k * kCipherChunk + s * kAesBlock) -
               static_cast<std::ptrdiff_t>(into);
    }

    void pass(std::size_t first, std::size_t last) const {
        alignas(64) unsigned char gathered[kMostChainsAtOnce * kAesBlock];
        const std::size_t count = last - first;
        for (std::size_t k = first; k < last; ++k) {
            unsigned char* slot = gathered + (k - first) * kAesBlock;
            if (k == 0 && into > 0) {
                std::memcpy(slot, chain, kAesBlock);
            } else {
                AesBlockIv(position / kCipherChunk + k, slot);
            }
        }
        const std::size_t firstStep = into / kAesBlock;
        for (std::size_t s = 0; s < kAesBlocksPerChunk; ++s) {
            const std::size_t lo = first == 0 && s < firstStep ? 1 : 0;
            const std::size_t hi = last == chunks && s >= lastEnd ? count - 1 : count;
            if (lo >= hi) {
                continue;
            }
            for (std::size_t t = lo; t < hi; ++t) {
                XorAesBlock(gathered + t * kAesBlock, in + at(first + t, s));
            }
            aesUpdate(ecb, gathered + lo * kAesBlock, gathered + lo * kAesBlock,
                      (hi - lo) * kAesBlock);
            for (std::size_t t = lo; t < hi; ++t) {
                std::memcpy(out + at(first + t, s), gathered + t * kAesBlock, kAesBlock);
            }
        }
    }
};

}  // namespace

void AesCbcBlocks(const unsigned char* in, unsigned char* out, bool encrypt, std::size_t length,
                  EVP_CIPHER_CTX* key, std::uint64_t firstBlock) {
    if (length % kAesBlock != 0) {
        throw std::invalid_argument("AES-CBC blocks need whole cipher blocks");
    }
    if (EVP_CIPHER_CTX_set_padding(key, 0) != 1) {
        throw std::runtime_error("AES-CBC failed");
    }
    std::uint64_t block = firstBlock;
    unsigned char iv[16];
    while (length > 0) {
        const std::size_t chunk = std::min(length, kCipherChunk);
        AesBlockIv(block, iv);
        cbcRun(key, iv, encrypt ? 1 : 0, in, out, chunk);
        in += chunk;
        out += chunk;
        length -= chunk;
        ++block;
    }
}

void AesCbcEncipherBlocks(const unsigned char* in, unsigned char* out, std::size_t length,
                          std::uint64_t position, const unsigned char* chain, EVP_CIPHER_CTX* cbc,
                          EVP_CIPHER_CTX* ecb, std::size_t chainsAtOnce) {
    const std::size_t into = position % kCipherChunk;
    if (length % kAesBlock != 0 || into % kAesBlock != 0) {
        throw std::invalid_argument("AES-CBC blocks need whole cipher blocks");
    }
    if (into > 0 && chain == nullptr) {
        throw std::invalid_argument("a start inside a block needs its chain value");
    }
    if (length == 0) {
        return;
    }
    const std::size_t chunks = (into + length + kCipherChunk - 1) / kCipherChunk;
    const std::size_t width = std::clamp<std::size_t>(chainsAtOnce, 1, kMostChainsAtOnce);
    if (chunks < 2 || width < 2 || ecb == nullptr) {
        // One chain at a time through CBC.
        unsigned char iv[16];
        for (std::size_t offset = 0; offset < length;) {
            const std::uint64_t at = position + offset;
            const std::size_t n = std::min(kCipherChunk - at % kCipherChunk, length - offset);
            if (at % kCipherChunk == 0) {
                AesBlockIv(at / kCipherChunk, iv);
            } else {
                std::memcpy(iv, chain, kAesBlock);
            }
            cbcRun(cbc, iv, 1, in + offset, out + offset, n);
            offset += n;
        }
        return;
    }
    const std::size_t tail = (into + length) % kCipherChunk;
    const SideBySide call{in,    out,    position,
                          into,  chunks, tail == 0 ? kAesBlocksPerChunk : tail / kAesBlock,
                          chain, ecb};
    // Passes as even as the call allows: a narrow last pass would leave the pipeline idle.
    const std::size_t passes = (chunks + width - 1) / width;
    for (std::size_t p = 0; p < passes; ++p) {
        call.pass(chunks * p / passes, chunks * (p + 1) / passes);
    }
}

std::size_t CheckPkcs7Padding(std::size_t blockSize, std::size_t length,
                              const unsigned char* data) {
    if (blockSize == 0 || length < blockSize) {
        return 0;
    }
    const std::size_t pad = data[length - 1];
    if (pad == 0 || pad > blockSize) {
        return 0;
    }
    for (std::size_t i = 2; i <= pad; ++i) {
        if (data[length - i] != pad) {
            return 0;
        }
    }
    return pad;
}

}  // namespace Cobrin
