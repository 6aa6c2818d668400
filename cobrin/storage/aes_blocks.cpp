#include "cobrin/storage/aes_blocks.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace Cobrin {

void AesBlockIv(std::uint64_t block, unsigned char iv[16]) {
    for (int i = 0; i < 8; ++i) {
        iv[i] = 0;
        iv[15 - i] = static_cast<unsigned char>(block >> (8 * i));
    }
}

void AesCbcBlocks(const unsigned char* in, unsigned char* out, bool encrypt, std::size_t length,
                  EVP_CIPHER_CTX* key, std::uint64_t firstBlock) {
    if (length % 16 != 0) {
        throw std::invalid_argument("AES-CBC blocks need whole cipher blocks");
    }
    std::uint64_t block = firstBlock;
    unsigned char iv[16];
    while (length > 0) {
        const std::size_t chunk = std::min(length, kCipherChunk);
        AesBlockIv(block, iv);
        int written = 0;
        if (EVP_CipherInit_ex(key, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(key, 0) != 1 ||
            EVP_CipherUpdate(key, out, &written, in, static_cast<int>(chunk)) != 1 ||
            static_cast<std::size_t>(written) != chunk) {
            throw std::runtime_error("AES-CBC failed");
        }
        in += chunk;
        out += chunk;
        length -= chunk;
        ++block;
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
