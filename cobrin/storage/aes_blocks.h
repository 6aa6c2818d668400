// Stored file data is enciphered in independent 4096-byte blocks, so that any block can be
// enciphered or deciphered alone (patches send block-aligned ranges, a resumed upload starts in
// the middle, a restore probes the last block). Block n uses AES-CBC with the IV of 8 zero bytes
// followed by n as a big-endian 64-bit number; no chaining value crosses a block boundary.
// PKCS#7 padding to the cipher block is added once, at the end of a file's data.
//
// Pure functions over the caller's memory; any thread (one EVP context per thread at a time).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Cobrin {

inline constexpr std::size_t kCipherChunk = 4096;

// The IV of block `block`.
void AesBlockIv(std::uint64_t block, unsigned char iv[16]);

// Runs AES-CBC over `length` bytes (a multiple of 16) of `in` into `out` (distinct buffers),
// block by block, the first being block `firstBlock`. `key` is an EVP context already set up
// with an AES-CBC cipher, the key and the direction `encrypt`, padding off; only its IV is set
// here. Throws std::runtime_error when OpenSSL fails (it does not for valid arguments).
void AesCbcBlocks(const unsigned char* in, unsigned char* out, bool encrypt, std::size_t length,
                  EVP_CIPHER_CTX* key, std::uint64_t firstBlock);

// `into` xor= `with`, one cipher block of 16 bytes.
inline void XorAesBlock(unsigned char* into, const unsigned char* with) {
    for (std::size_t half = 0; half < 16; half += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, into + half, 8);
        std::memcpy(&b, with + half, 8);
        a ^= b;
        std::memcpy(into + half, &a, 8);
    }
}

// Chains enciphered side by side by default (measured in bench/cipher_bench.cpp).
inline constexpr std::size_t kAesChainsAtOnce = 12;

// Enciphers `length` bytes (a multiple of 16) of `in` into `out`, which may be `in`, giving
// what AesCbcBlocks gives: `position` is the offset of `in` in the data, a multiple of 16; when
// it is inside a block, `chain` is the ciphertext block before it. CBC enciphering is serial
// within a block but the blocks are independent, so up to `chainsAtOnce` of them are enciphered
// side by side: their next cipher blocks, each xor its chain value, go through one ECB update,
// which the library pipelines. A call within one block, or without `ecb`, takes the CBC path
// alone. `cbc` and `ecb` are encrypting contexts with the same key (AES-CBC and AES-ECB),
// padding off; `cbc`'s IV is set here. Throws std::invalid_argument for a length or position not in
// whole cipher blocks or a missing chain value, std::runtime_error when OpenSSL fails.
void AesCbcEncipherBlocks(const unsigned char* in, unsigned char* out, std::size_t length,
                          std::uint64_t position, const unsigned char* chain, EVP_CIPHER_CTX* cbc,
                          EVP_CIPHER_CTX* ecb, std::size_t chainsAtOnce = kAesChainsAtOnce);

// The length (1 to `blockSize`) of a valid PKCS#7 padding at the end of the `length` bytes at
// `data`; 0 when there is none. A wrong key shows here: the padding of the deciphered last
// block does not check (by chance about once in 256 it does, so callers that choose between
// keys check more than this).
std::size_t CheckPkcs7Padding(std::size_t blockSize, std::size_t length, const unsigned char* data);

}  // namespace Cobrin
