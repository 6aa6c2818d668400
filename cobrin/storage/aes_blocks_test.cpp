/*
 * Checks the block cipher functions from the outside in. AesCbcBlocks, called through run, is
 * compared with the openssl command line, and its output then serves as the reference for
 * AesCbcEncipherBlocks over many ranges, widths and key sizes. Context supplies the keyed EVP
 * contexts for both. The remaining tests cover refused arguments and the recognition of PKCS#7
 * padding.
 */
#include "cobrin/storage/aes_blocks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cobrin/storage/test_data.h"
#include "testing/support/testing.h"

namespace {

using Cobrin::AesCbcBlocks;
using Cobrin::CheckPkcs7Padding;

// 32 bytes, the key length of AES-256, which is the default cipher below. EVP reads as many bytes
// as the cipher needs without being told the string's size, so another cipher needs a key of at
// least its own length.
const std::string kKey(32, '\x5a');

// Owns one EVP context; copying is deleted because two owners would free it twice. No IV is given
// here, since the functions under test set it for each block and ECB uses none.
struct Context {
    explicit Context(bool encrypt, const EVP_CIPHER* cipher = EVP_aes_256_cbc(),
                     const std::string& key = kKey)
        : ctx(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                          nullptr, encrypt ? 1 : 0);
        // With padding on, a deciphering update holds back the last cipher block, and the code
        // under test throws when fewer bytes come out than went in.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    EVP_CIPHER_CTX* ctx;
};

// Uses a fresh context per call, so no chaining state passes from one call to the next. The output
// is as long as the input because nothing is padded; a size that is not a multiple of 16 makes
// AesCbcBlocks throw.
std::string run(const std::string& in, bool encrypt, std::uint64_t block,
                const EVP_CIPHER* cipher = EVP_aes_256_cbc(), const std::string& key = kKey) {
    Context c(encrypt, cipher, key);
    std::string out(in.size(), '\0');
    AesCbcBlocks(reinterpret_cast<const unsigned char*>(in.data()),
                 reinterpret_cast<unsigned char*>(out.data()), encrypt, in.size(), c.ctx, block);
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: a negative char would shift to a negative index. 0x5a gives
    // "5a".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Each 4096-byte block equals what `openssl enc` gives for it alone with the block's IV.
TEST(AesCbcBlocks, EveryBlockIsWhatOpensslEncGivesWithTheBlocksIv) {
    testing_support::TempDir dir;
    // 12320 bytes: three whole blocks and a fourth of 32 bytes, which substr cuts short in the
    // loop.
    const std::string plain = testing_support::patterned(3 * 4096 + 32);
    const std::uint64_t first = 0xFFFFFFFFull;  // the second block's IV carries into bit 32
    const std::string cipher = run(plain, true, first);
    // The first IV ends in four 0xFF bytes; for the second, n is 0x100000000, so iv[11] becomes 1
    // and the four bytes after it 0.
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
    // The second call has to name block 6 itself, as a call knows its place in the data only from
    // that number.
    EXPECT_EQ(run(plain.substr(0, 4096), true, 5) + run(plain.substr(4096), true, 6), whole);
    EXPECT_NE(whole.substr(0, 16), whole.substr(4096, 16));
}

// Blocks enciphered side by side give what one CBC chain per block gives, for every key size,
// however many chains a pass takes, wherever the call starts and ends, in place or not.
TEST(AesCbcEncipherBlocks, EqualsOneCbcChainPerBlock) {
    constexpr std::size_t B = 4096;
    const std::string plain = storage_testing::randomBytes(40 * B, 7);
    // The data's offset in the file: the blocks' numbers carry into bit 32.
    constexpr std::uint64_t kFirst = ((std::uint64_t{1} << 32) - 3) * B;
    // Starts and lengths are multiples of 16 and stay within the 40 blocks of plain. With 12 at
    // once, 17 blocks take two passes, of 8 and 9 chains. In the last case the first chunk has
    // steps 187 to 255 and the second 0 to 24, so steps 25 to 186 have nothing to encipher.
    const struct {
        std::size_t start;
        std::size_t length;
    } cases[] = {
        {0, 0},
        {0, 16},
        {3 * B, B},  // one chain
        {0, 7 * B},  // fewer chains than a pass takes
        {B, 8 * B},
        {2 * B, 9 * B},
        {0, 17 * B},  // passes of unequal width
        {0, 40 * B},
        {3 * B, 9 * B + 160},           // a partial last block
        {3 * B, 2 * B + 16},            // a last block of one cipher block
        {5 * B + 1600, 8 * B},          // a start inside a block, chained to the one before
        {5 * B + 4080, 32},             // two chains of one cipher block each
        {5 * B + 2048, 2048 + 16 * B},  // inside, to a block's end
        {2 * B + 16, B - 16},           // inside, one chain
        {B + 2992, 1504},               // two chains that no step takes together
    };
    // Width 1 takes the plain CBC path, and 1000 is clamped to 64, more than the 40 chains of the
    // longest case, which then fit in one pass.
    const std::size_t widths[] = {1, 2, 8, Cobrin::kAesChainsAtOnce, 16, 64, 1000};
    const std::vector<std::pair<const EVP_CIPHER*, const EVP_CIPHER*>> ciphers = {
        {EVP_aes_128_cbc(), EVP_aes_128_ecb()},
        {EVP_aes_192_cbc(), EVP_aes_192_ecb()},
        {EVP_aes_256_cbc(), EVP_aes_256_ecb()},
    };
    for (const auto& [cbcCipher, ecbCipher] : ciphers) {
        const std::string key = storage_testing::randomBytes(
            static_cast<std::size_t>(EVP_CIPHER_key_length(cbcCipher)), 3);
        const std::string reference = run(plain, true, kFirst / B, cbcCipher, key);
        // Both contexts serve all cases of a key size, so a chaining value left over from an
        // earlier call would show as a wrong result.
        Context cbc(true, cbcCipher, key);
        Context ecb(true, ecbCipher, key);
        for (const auto& c : cases) {
            for (std::size_t width : widths) {
                // In place works because a step reads a chunk's cipher block before writing to the
                // same offset, and later steps read later blocks.
                for (bool inPlace : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << EVP_CIPHER_key_length(cbcCipher) << "-byte key, " << c.start
                                 << "+" << c.length << ", " << width << " at once"
                                 << (inPlace ? ", in place" : ""));
                    std::string in = plain.substr(c.start, c.length);
                    std::string out(in.size(), '\0');
                    // A start inside a block continues its chain from the 16 ciphertext bytes
                    // before it: for B + 2992 those at B + 2976. At a block's start the string
                    // stays empty and a null pointer is passed.
                    const std::string chain =
                        c.start % B ? reference.substr(c.start - 16, 16) : std::string();
                    auto* source = reinterpret_cast<unsigned char*>(in.data());
                    Cobrin::AesCbcEncipherBlocks(
                        source, inPlace ? source : reinterpret_cast<unsigned char*>(out.data()),
                        in.size(), kFirst + c.start,
                        chain.empty() ? nullptr
                                      : reinterpret_cast<const unsigned char*>(chain.data()),
                        cbc.ctx, ecb.ctx, width);
                    EXPECT_EQ(hex(inPlace ? in : out), hex(reference.substr(c.start, c.length)));
                    if (!inPlace) {
                        EXPECT_EQ(in, plain.substr(c.start, c.length)) << "the input changed";
                    }
                }
            }
        }
    }
}

TEST(AesCbcEncipherBlocks, RefusesWhatIsNotWholeCipherBlocks) {
    Context cbc(true);
    Context ecb(true, EVP_aes_256_ecb());
    unsigned char data[2 * 4096] = {};
    const unsigned char chain[16] = {};
    // Each row breaks one rule: a length that is no multiple of 16, a position of 8 although a
    // chain value is given, and an aligned start inside a block without its chain value.
    const struct {
        std::size_t length;
        std::uint64_t position;
        const unsigned char* chain;
    } rows[] = {{4095, 0, nullptr}, {32, 8, chain}, {32, 4096 + 16, nullptr}};
    for (const auto& row : rows) {
        EXPECT_THROW(Cobrin::AesCbcEncipherBlocks(data, data, row.length, row.position, row.chain,
                                                  cbc.ctx, ecb.ctx),
                     std::invalid_argument)
            << row.length << " at " << row.position;
    }
}

TEST(CheckPkcs7Padding, RecognisesOnlyWholeValidPaddings) {
    struct Row {
        std::string tail;
        std::size_t length;
        std::size_t expected;
    };
    // The last byte gives the pad length. 0x11 is 17, over the block size, and 0 is no padding; 02
    // 03 03 fails at the third byte from the end. The single 01 fails because 8 bytes are less
    // than one block. The zero row uses the count constructor, as a literal would end at its first
    // NUL.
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
