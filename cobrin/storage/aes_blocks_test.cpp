#include "cobrin/storage/aes_blocks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/support/testing.h"

namespace {

using Cobrin::AesCbcBlocks;
using Cobrin::CheckPkcs7Padding;

const std::string kKey(32, '\x5a');

struct Context {
    explicit Context(bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(kKey.data()), nullptr,
                          encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
    EVP_CIPHER_CTX* ctx;
};

std::string run(const std::string& in, bool encrypt, std::uint64_t block) {
    Context c(encrypt);
    std::string out(in.size(), '\0');
    AesCbcBlocks(reinterpret_cast<const unsigned char*>(in.data()),
                 reinterpret_cast<unsigned char*>(out.data()), encrypt, in.size(), c.ctx, block);
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Each 4096-byte block equals what `openssl enc` gives for it alone with the block's IV.
TEST(AesCbcBlocks, EveryBlockIsWhatOpensslEncGivesWithTheBlocksIv) {
    testing_support::TempDir dir;
    const std::string plain = testing_support::patterned(3 * 4096 + 32);
    const std::uint64_t first = 0xFFFFFFFFull;  // the second block's IV carries into bit 32
    const std::string cipher = run(plain, true, first);
    for (std::size_t at = 0, n = first; at < plain.size(); at += 4096, ++n) {
        const std::string part = plain.substr(at, 4096);
        testing_support::writeWhole(dir / "in", part);
        unsigned char iv[16];
        Cobrin::AesBlockIv(n, iv);
        const std::string cmd = "openssl enc -aes-256-cbc -nopad -K " + hex(kKey) + " -iv " +
                                hex(std::string(reinterpret_cast<char*>(iv), 16)) + " -in " +
                                (dir / "in").string();
        EXPECT_EQ(testing_support::runCommand(cmd), cipher.substr(at, part.size()))
            << "block " << n;
    }
    EXPECT_EQ(run(cipher, false, first), plain);
}

TEST(AesCbcBlocks, SeparateCallsPerBlockEqualOneCall) {
    const std::string plain = testing_support::patterned(8192);
    const std::string whole = run(plain, true, 5);
    EXPECT_EQ(run(plain.substr(0, 4096), true, 5) + run(plain.substr(4096), true, 6), whole);
    EXPECT_NE(whole.substr(0, 16), whole.substr(4096, 16));
}

TEST(CheckPkcs7Padding, RecognisesOnlyWholeValidPaddings) {
    struct Row {
        std::string tail;
        std::size_t length;
        std::size_t expected;
    };
    const std::vector<Row> rows = {
        {std::string(16, '\x10'), 16, 16},    {std::string(16, '\x11'), 16, 0},
        {std::string(16, '\x00'), 16, 0},     {std::string("\x02\x03\x03"), 16, 0},
        {std::string("\x03\x03\x03"), 16, 3}, {std::string("\x01"), 8, 0},
    };
    for (const Row& row : rows) {
        std::string data(row.length > row.tail.size() ? row.length - row.tail.size() : 0, 'x');
        data += row.tail;
        data.resize(row.length, '\x01');
        EXPECT_EQ(
            CheckPkcs7Padding(16, data.size(), reinterpret_cast<const unsigned char*>(data.data())),
            row.expected)
            << hex(row.tail) << " in " << row.length;
    }
}

}  // namespace
