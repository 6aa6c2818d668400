/*
 * Tests CryptoStream by comparing its output with what the openssl command line makes of the same
 * key, IV and data. Scripted parents stand on the other side: one that takes writes makes the
 * stream a writer, one that gives data makes it a reader, and their limits and errors force short
 * transfers and failures. Test data comes from a seeded generator, so a failing case repeats with
 * the same bytes, apart from the IVs that the stream draws itself.
 */
#include "veltan/streams/crypto.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/log.h"
#include "veltan/streams/ssl.h"

namespace Veltan {
namespace {

using testing_support::readAll;
using testing_support::ScriptedStream;
using testing_support::TempDir;

constexpr auto writeOnly = &ScriptedStream::Capabilities::writeOnly;

constexpr auto readOnly = &ScriptedStream::Capabilities::readOnly;

// Fills the string from a linear congruential generator, whose unsigned arithmetic wraps, so a
// given seed yields the same bytes on each run. The high byte of the state is used because the low
// bits of such a generator repeat after short periods.
std::string bytes(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (char& c : data) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 24);
    }
    return data;
}

std::string hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type matters: a plain char of 0x80 or more may be negative, and the shift would
    // then index before the table. The byte 0xAF gives "af".
    for (unsigned char c : data) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& data) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before openssl opens it.
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// `openssl enc` over the data; throws std::runtime_error when openssl fails.
std::string opensslEnc(const std::string& cipher, const std::string& key, const std::string& iv,
                       const std::string& data, bool decrypt = false) {
    TempDir dir;
    writeFile(dir / "in", data);
    // An empty IV leaves out the -iv option, as the ECB case needs.
    std::string command = "openssl enc -" + cipher + (decrypt ? " -d" : "") + " -K " + hex(key) +
                          (iv.empty() ? "" : " -iv " + hex(iv)) + " -in " + (dir / "in").string() +
                          " -out " + (dir / "out").string() + " 2>/dev/null";
    testing_support::runCommand(command);
    return readFile(dir / "out");
}

// Requires the stream to take each chunk whole. The assertion only leaves this helper, so the
// calling test goes on after a mismatch. Empty data makes no write at all, and chunk must not be 0
// or the loop would not advance.
void writeAll(Stream& stream, const std::string& data, std::size_t chunk) {
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::size_t n = std::min(chunk, data.size() - at);
        ASSERT_EQ(stream.write(data.data() + at, n), n);
    }
}

const std::string kKey = bytes(32, 1);
const std::size_t kSizes[] = {0, 1, 15, 16, 17, 1000, 100000};

TEST(CryptoStream, EncryptsAsOpensslDoesWithTheIvAtHead) {
    for (std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::string plain = bytes(size, 2);
        auto parent = std::make_shared<ScriptedStream>("", writeOnly());
        CryptoStream stream(parent, EVP_aes_256_cbc(), kKey);
        writeAll(stream, plain, 777);
        stream.close();
        // The IV takes 16 bytes and padding adds 1 to 16 more: 15 bytes of plaintext give 16 + 16
        // = 32, while 16 bytes need a whole extra block and give 16 + 32 = 48.
        ASSERT_EQ(parent->written.size(), 16 + (size / 16 + 1) * 16);
        const std::string iv = parent->written.substr(0, 16);
        EXPECT_TRUE(parent->written.substr(16) == opensslEnc("aes-256-cbc", kKey, iv, plain));
    }
}

// Each encryption with the IV at the head draws a fresh IV, so the same plaintext under the
// same key never gives the same ciphertext twice; by writing and by reading alike.
TEST(CryptoStream, EncryptingTheSamePlaintextTwiceUsesTwoIvs) {
    const std::string plain = bytes(100, 4);
    auto encryptByWriting = [&] {
        auto parent = std::make_shared<ScriptedStream>("", writeOnly());
        CryptoStream stream(parent, EVP_aes_256_cbc(), kKey);
        writeAll(stream, plain, 777);
        stream.close();
        return parent->written;
    };
    auto encryptByReading = [&] {
        auto source = std::make_shared<ScriptedStream>(plain, readOnly());
        // The operation has to be named, since a reading stream decrypts by default.
        CryptoStream stream(source, EVP_aes_256_cbc(), kKey, CryptoStream::ivAtHead,
                            CryptoStream::DIRECTION_READ, CryptoStream::OPERATION_ENCRYPT);
        return readAll(stream);
    };
    const std::string first = encryptByWriting();
    const std::string second = encryptByWriting();
    const std::string third = encryptByReading();
    // Each result is 16 bytes of IV and 100 bytes padded to 112, 128 in all.
    ASSERT_EQ(first.size(), second.size());
    ASSERT_EQ(first.size(), third.size());
    EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
    EXPECT_NE(first.substr(0, 16), third.substr(0, 16));
    EXPECT_NE(first.substr(16), second.substr(16));
}

TEST(CryptoStream, DecryptsOpensslOutputWithTheIvAtHead) {
    const std::string iv = bytes(16, 3);
    for (std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::string plain = bytes(size, 4);
        const std::string data = iv + opensslEnc("aes-256-cbc", kKey, iv, plain);

        auto source = std::make_shared<ScriptedStream>(data, readOnly());
        CryptoStream reader(source, EVP_aes_256_cbc(), kKey);
        EXPECT_TRUE(readAll(reader, 100) == plain);
        EXPECT_EQ(reader.read(nullptr, 0), 0u);

        // Writing, with the IV arriving a few bytes at a time.
        auto sink = std::make_shared<ScriptedStream>("", writeOnly());
        CryptoStream writer(sink, EVP_aes_256_cbc(), kKey, CryptoStream::ivAtHead,
                            CryptoStream::DIRECTION_FROM_PARENT, CryptoStream::OPERATION_DECRYPT);
        // The first 10 bytes go in as 3, 3, 3 and 1, so the 16-byte IV is still incomplete. The
        // next call brings its last 6 bytes together with ciphertext, and the stream has to split
        // that write.
        writeAll(writer, data.substr(0, 10), 3);
        writeAll(writer, data.substr(10), 4096);
        writer.close();
        EXPECT_TRUE(sink->written == plain);
    }
}

TEST(CryptoStream, ShortParentReadsAndWrites) {
    const std::string plain = bytes(5000, 5);
    const std::string iv = bytes(16, 6);
    const std::string data = iv + opensslEnc("aes-256-cbc", kKey, iv, plain);

    auto source = std::make_shared<ScriptedStream>(data, readOnly());
    for (int i = 0; i < 3000; ++i) {
        // The limits run from 1 to 5 bytes, so the 16-byte IV cannot arrive in one parent read.
        // They add up to 9000 bytes, enough to cover the 5024 bytes of IV and ciphertext.
        source->readLimits.push_back(1 + i % 5);
    }
    CryptoStream reader(source, EVP_aes_256_cbc(), kKey);
    EXPECT_TRUE(readAll(reader, 1) == plain);

    auto sink = std::make_shared<ScriptedStream>("", writeOnly());
    for (int i = 0; i < 3000; ++i) {
        sink->writeLimits.push_back(1 + i % 7);
    }
    CryptoStream writer(sink, EVP_aes_256_cbc(), kKey, iv);
    writeAll(writer, plain, 1000);
    writer.close();
    // With an explicit IV the stream writes only ciphertext, so the IV is put in front here to
    // match data.
    EXPECT_TRUE(iv + sink->written == data);
}

struct CipherCase {
    const char* name;  // openssl's
    const EVP_CIPHER* (*cipher)();
    std::size_t keyLength;
    std::size_t ivLength;
};
const CipherCase kCiphers[] = {
    {"aes-128-cbc", EVP_aes_128_cbc, 16, 16}, {"aes-192-cbc", EVP_aes_192_cbc, 24, 16},
    {"aes-256-ctr", EVP_aes_256_ctr, 32, 16}, {"aes-256-cfb", EVP_aes_256_cfb128, 32, 16},
    {"aes-256-ofb", EVP_aes_256_ofb, 32, 16}, {"aes-256-ecb", EVP_aes_256_ecb, 32, 0},
};

TEST(CryptoStream, OtherCiphersAndModesBothWays) {
    // 3001 is not a multiple of 16, so CBC and ECB pad it to 3008 bytes, while CTR, CFB and OFB
    // give exactly 3001.
    const std::string plain = bytes(3001, 7);
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        const std::string key = bytes(c.keyLength, 8);
        const std::string iv = bytes(c.ivLength, 9);
        const std::string expected = opensslEnc(c.name, key, iv, plain);

        auto sink = std::make_shared<ScriptedStream>("", writeOnly());
        CryptoStream writer(sink, c.cipher(), key, iv);
        writeAll(writer, plain, 100);
        writer.close();
        EXPECT_TRUE(sink->written == expected);

        auto source = std::make_shared<ScriptedStream>(expected, readOnly());
        CryptoStream reader(source, c.cipher(), key, iv);
        EXPECT_TRUE(readAll(reader, 333) == plain);

        // Encrypting while reading, with the IV at the head.
        auto plainSource = std::make_shared<ScriptedStream>(plain, readOnly());
        CryptoStream encryptingReader(plainSource, c.cipher(), key, CryptoStream::ivAtHead,
                                      CryptoStream::DIRECTION_READ,
                                      CryptoStream::OPERATION_ENCRYPT);
        std::string out = readAll(encryptingReader, 4096);
        // Guards the substr calls below, which throw when they start beyond the end. For ECB the
        // IV length is 0, so nothing stands at the head and the whole output is ciphertext.
        ASSERT_GE(out.size(), c.ivLength);
        EXPECT_TRUE(out.substr(c.ivLength) ==
                    opensslEnc(c.name, key, out.substr(0, c.ivLength), plain));
    }
}

TEST(CryptoStream, CorruptedPaddingFails) {
    const std::string iv = bytes(16, 10);
    std::string data = iv + opensslEnc("aes-256-cbc", kKey, iv, bytes(100, 11));
    // Under CBC a changed ciphertext byte garbles the whole last block once decrypted, including
    // the 12 padding bytes that follow the 100 bytes of plaintext. Key, IV and data are fixed, so
    // the outcome does not vary between runs.
    data.back() ^= 0x5a;
    // The reference refuses it too.
    EXPECT_THROW(opensslEnc("aes-256-cbc", kKey, iv, data.substr(16), true), std::runtime_error);

    CryptoStream reader(std::make_shared<ScriptedStream>(data, readOnly()), EVP_aes_256_cbc(),
                        kKey);
    EXPECT_THROW(readAll(reader, 4096), OpenSSLException);

    auto sink = std::make_shared<ScriptedStream>("", writeOnly());
    CryptoStream writer(sink, EVP_aes_256_cbc(), kKey, CryptoStream::ivAtHead,
                        CryptoStream::DIRECTION_WRITE, CryptoStream::OPERATION_DECRYPT);
    // All 128 bytes are accepted, because the padding can be judged only once close says that no
    // more data follows.
    writeAll(writer, data, 4096);
    EXPECT_THROW(writer.close(), OpenSSLException);
}

// Returns the exception's text, or "no exception" when construction succeeds. The IV is passed on
// by reference, which keeps its identity, so an empty string from a caller is not mistaken for
// ivAtHead.
std::string constructionError(const std::string& key, const std::string& iv,
                              const EVP_CIPHER* cipher = EVP_aes_256_cbc()) {
    try {
        CryptoStream stream(std::make_shared<ScriptedStream>("", writeOnly()), cipher, key, iv);
    } catch (const OpenSSLException& e) {
        return e.what();
    }
    return "no exception";
}

TEST(CryptoStream, RefusesBadKeysAndIvs) {
    EXPECT_EQ(constructionError(kKey, bytes(8, 1)), "incorrect iv length");
    // An empty IV would mean the zero IV under CBC.
    EXPECT_EQ(constructionError(kKey, std::string()), "incorrect iv length");
    EXPECT_NE(constructionError(kKey.substr(0, 16), bytes(16, 1)), "no exception");
    // A cipher without an IV takes the empty one.
    EXPECT_EQ(constructionError(kKey, std::string(), EVP_aes_256_ecb()), "no exception");
}

TEST(CryptoStream, MissingIv) {
    for (const std::string& data : {std::string(), bytes(10, 12)}) {
        CryptoStream reader(std::make_shared<ScriptedStream>(data, readOnly()), EVP_aes_256_cbc(),
                            kKey);
        try {
            char byte;
            reader.read(&byte, 1);
            ADD_FAILURE() << "no exception";
        } catch (const OpenSSLException& e) {
            EXPECT_STREQ(e.what(), "missing iv");
        }
    }
    auto sink = std::make_shared<ScriptedStream>("", writeOnly());
    CryptoStream writer(sink, EVP_aes_256_cbc(), kKey, CryptoStream::ivAtHead,
                        CryptoStream::DIRECTION_WRITE, CryptoStream::OPERATION_DECRYPT);
    // The 5 bytes count as taken although they are only part of the IV; the lack shows at close,
    // when no more can come.
    EXPECT_EQ(writer.write("12345", 5), 5u);
    try {
        writer.close();
        ADD_FAILURE() << "no exception";
    } catch (const OpenSSLException& e) {
        EXPECT_STREQ(e.what(), "missing iv");
    }
}

TEST(CryptoStream, ParentWriteFailureNeverEnciphersBytesTwice) {
    const std::string a = bytes(100, 13), b = bytes(200, 14), c = bytes(300, 15);
    auto sink = std::make_shared<ScriptedStream>("", writeOnly());
    CryptoStream writer(sink, EVP_aes_256_cbc(), kKey);
    writeAll(writer, a, a.size());

    // The bytes are enciphered, then the parent fails: they count as taken.
    sink->writeError = std::make_exception_ptr(BrokenPipeException());
    EXPECT_EQ(writer.write(b.data(), b.size()), b.size());
    // The test does not clear writeError itself, so finding it empty shows that the parent did
    // raise it during the write that still reported 200 bytes.
    EXPECT_FALSE(sink->writeError);

    // Still failing: the pending bytes fail first, nothing of c is taken, the caller retries.
    sink->writeError = std::make_exception_ptr(BrokenPipeException());
    EXPECT_THROW(writer.write(c.data(), c.size()), BrokenPipeException);
    writeAll(writer, c, c.size());
    writer.close();

    const std::string iv = sink->written.substr(0, 16);
    // Decrypting the whole output gives a, b and c once and in order. Bytes of b lost at the
    // failure, or c enciphered on the refused call as well as on the retry, would break the
    // equality.
    EXPECT_TRUE(opensslEnc("aes-256-cbc", kKey, iv, sink->written.substr(16), true) == a + b + c);
}

// Collects the ERROR statements of one logger while attached.
class ErrorCapture : public LogSink {
public:
    explicit ErrorCapture(const char* name) : m_logger(lookupLogger(name)) {}
    // Takes the shared pointer to this same object because a constructor cannot supply one to the
    // logger. The old level is saved here for detach, so the two calls go in pairs and in this
    // order.
    void attach(const std::shared_ptr<ErrorCapture>& self) {
        m_level = m_logger->level();
        m_logger->setLevel(Log::ERROR, false);
        m_logger->addSink(self);
    }
    void detach(const std::shared_ptr<ErrorCapture>& self) {
        m_logger->removeSink(self);
        m_logger->setLevel(m_level, false);
    }
    void log(const std::string&, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level level, const std::string& text, const char*, int) override {
        if (level <= Log::ERROR) {
            texts.push_back(text);
        }
    }
    std::vector<std::string> texts;

private:
    Logger::ptr m_logger;
    Log::Level m_level = Log::NONE;
};

TEST(CryptoStream, DestroyedWithoutCloseSaysSo) {
    auto capture = std::make_shared<ErrorCapture>("veltan:streams:crypto");
    capture->attach(capture);
    auto sink = std::make_shared<ScriptedStream>("", writeOnly());
    {
        CryptoStream unfinished(sink, EVP_aes_256_cbc(), kKey);
        writeAll(unfinished, "some data", 9);
    }
    {
        CryptoStream closed(sink, EVP_aes_256_cbc(), kKey);
        writeAll(closed, "some data", 9);
        closed.close();
        // Neither a writer that was given nothing nor a reader dropped before its end has output
        // to lose, so both go without a message and the count below stays at 1.
        CryptoStream untouched(sink, EVP_aes_256_cbc(), kKey);
        const std::string iv = bytes(16, 16);
        CryptoStream abandonedReader(std::make_shared<ScriptedStream>(
                                         iv + opensslEnc("aes-256-cbc", kKey, iv, "x"), readOnly()),
                                     EVP_aes_256_cbc(), kKey);
    }
    capture->detach(capture);
    EXPECT_EQ(capture->texts.size(), 1u);
}

TEST(CryptoStream, CloseReachesParentOnlyWhenOwned) {
    for (bool own : {false, true}) {
        auto sink = std::make_shared<ScriptedStream>("", writeOnly());
        CryptoStream stream(sink, EVP_aes_256_cbc(), kKey, CryptoStream::ivAtHead,
                            CryptoStream::DIRECTION_FROM_PARENT, CryptoStream::OPERATION_AUTO, own);
        EXPECT_TRUE(stream.supportsWrite());
        EXPECT_FALSE(stream.supportsRead());
        // Closing without a write still produces a complete result: 16 bytes of IV and one block
        // of padding, the 32 bytes expected below.
        stream.close(Stream::WRITE);
        stream.close(Stream::WRITE);  // finished: nothing more
        EXPECT_EQ(sink->written.size(), 32u);
        // The second close reaches an owned parent again even though the stream has no more bytes
        // to write, hence 2.
        EXPECT_EQ(sink->closes.size(), own ? 2u : 0u);
    }
}

}  // namespace
}  // namespace Veltan
