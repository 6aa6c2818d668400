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

// The length (1 to `blockSize`) of a valid PKCS#7 padding at the end of the `length` bytes at
// `data`; 0 when there is none. A wrong key shows here: the padding of the deciphered last
// block does not check (by chance about once in 256 it does, so callers that choose between
// keys check more than this).
std::size_t CheckPkcs7Padding(std::size_t blockSize, std::size_t length, const unsigned char* data);

}  // namespace Cobrin
