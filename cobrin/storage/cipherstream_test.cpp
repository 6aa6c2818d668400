#include "cobrin/storage/cipherstream.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cobrin/storage/test_data.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/file.h"
#include "veltan/string.h"

namespace {

using testing_support::readAll;
using testing_support::readWhole;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeWhole;
using Veltan::FileStream;
using Veltan::Stream;

using storage_testing::randomBytes;

std::string hex(const std::string& bytes) {
    return Veltan::hexstringFromData(bytes);
}

std::string chunkIv(std::uint64_t chunk) {
    char text[33];
    std::snprintf(text, sizeof text, "0000000000000000%016llx",
                  static_cast<unsigned long long>(chunk));
    return text;
}

// The reference: `openssl enc` on every 4096-byte chunk with its own IV, the last one padded.
std::string opensslAesChunks(const TempDir& dir, const std::string& plain, const std::string& key) {
    std::string out;
    const std::size_t chunks = plain.size() / 4096 + 1;
    for (std::size_t i = 0; i < chunks; ++i) {
        const bool last = i + 1 == chunks;
        writeWhole(dir / "in", plain.substr(i * 4096, 4096));
        runCommand("openssl enc -aes-256-cbc -K " + hex(key) + " -iv " + chunkIv(i) +
                   (last ? "" : " -nopad") + " -in " + (dir / "in").string() + " -out " +
                   (dir / "out").string());
        out += readWhole(dir / "out");
    }
    return out;
}

Stream::ptr fileWith(const TempDir& dir, const std::string& name, const std::string& data) {
    writeWhole(dir / name, data);
    return std::make_shared<FileStream>((dir / name).string(), FileStream::READ,
                                        FileStream::OPEN_EXISTING);
}

const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// A parent that hands over its own memory in pieces of `piece` bytes, each followed by up to
// `inPlace` bytes it reads into the reader's memory behind them.
struct HandingOver : Stream {
    std::string data;
    std::size_t position = 0;
    std::size_t piece = 0;
    std::size_t inPlace = 0;
    bool supportsRead() override { return true; }
    std::size_t read(void* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, data.size() - position);
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        return n;
    }
    std::size_t read(Veltan::Buffer& buffer, std::size_t length) override {
        std::size_t n = std::min({length, data.size() - position, piece});
        Veltan::Buffer own;
        own.adopt(data.data() + position, n);
        own.produce(n);
        buffer.copyIn(own, n);
        position += n;
        const std::size_t more = std::min({inPlace, length - n, data.size() - position});
        if (more > 0) {
            const Veltan::WsaBuffer space = buffer.writeBuffer(more, false);
            std::memcpy(space.buf, data.data() + position, space.len);
            buffer.produce(space.len);
            position += space.len;
            n += space.len;
        }
        return n;
    }
};

// A parent that fails once at `failAt`, and reads at most `most` bytes at a time: the stream
// gathers a read from several of the parent's.
struct FailingOnce : Stream {
    std::string data;
    std::size_t position = 0;
    std::size_t failAt = ~std::size_t(0);
    std::size_t most = 1000;
    bool failed = false;
    bool supportsRead() override { return true; }
    using Stream::read;
    std::size_t read(void* buffer, std::size_t length) override {
        if (!failed && position >= failAt) {
            failed = true;
            throw std::runtime_error("parent failed");
        }
        // Short reads: the stream gathers a read from several of the parent's.
        const std::size_t n = std::min({length, data.size() - position, most});
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        return n;
    }
};

TEST(AESStream, EncipheringMatchesOpensslChunkByChunk) {
    TempDir dir;
    // Sizes around chunk and block boundaries: an empty file is one padding block, a whole
    // number of chunks gets a chunk holding only the padding; batches cut to what the file has
    // left end inside a chunk when the reads are larger than that.
    for (std::size_t size : {0, 15, 16, 4095, 4096, 3 * 4096 + 100, 20 * 4096 + 5}) {
        const std::string plain = randomBytes(size, static_cast<unsigned>(size));
        const std::string expected = hex(opensslAesChunks(dir, plain, kKey));
        for (std::size_t reads : {1000, 65536}) {
            Cobrin::AESStream stream(fileWith(dir, "plain", plain), kKey, true, 0, 1);
            EXPECT_EQ(hex(readAll(stream, reads)), expected) << size << " by " << reads;
        }
    }
}

// A file that grows while it is read is enciphered whole: the size it had only bounds the
// batches until the stream is past it.
TEST(AESStream, EnciphersAParentThatGrowsWhileRead) {
    TempDir dir;
    const std::string first = randomBytes(100 * 1024, 1);
    const std::string more = randomBytes(50 * 1024 + 7, 2);
    Cobrin::AESStream stream(fileWith(dir, "growing", first), kKey, true, 0, 1);
    std::string got(65536, '\0');
    got.resize(stream.read(got.data(), got.size()));
    {
        std::ofstream out((dir / "growing").string(), std::ios::binary | std::ios::app);
        out << more;
    }
    got += readAll(stream, 65536);
    EXPECT_EQ(hex(got), hex(opensslAesChunks(dir, first + more, kKey)));
}

// An upload asks the enciphering stream's size before it reads, and the batches are fitted to
// the same size: the parent (a file, whose size is a status read) is asked once, and again
// only after a seek.
TEST(AESStream, EncipheringAsksItsParentsSizeOnceUntilASeek) {
    struct Counting : HandingOver {
        int sizesAsked = 0;
        bool supportsSeek() override { return true; }
        bool supportsSize() override { return true; }
        std::int64_t size() override {
            ++sizesAsked;
            return static_cast<std::int64_t>(data.size());
        }
        std::int64_t seek(std::int64_t offset, Anchor) override {
            position = static_cast<std::size_t>(offset);
            return offset;
        }
    };
    TempDir dir;
    const std::string plain = randomBytes(3 * 4096 + 100, 5);
    const std::string expected = hex(opensslAesChunks(dir, plain, kKey));
    auto parent = std::make_shared<Counting>();
    parent->data = plain;
    Cobrin::AESStream stream(parent, kKey, true, 0, 1);
    EXPECT_EQ(stream.size(), static_cast<std::int64_t>(expected.size() / 2));
    EXPECT_EQ(stream.size(), static_cast<std::int64_t>(expected.size() / 2));
    EXPECT_EQ(hex(readAll(stream, 65536)), expected);
    EXPECT_EQ(parent->sizesAsked, 1);

    EXPECT_EQ(stream.seek(0, Stream::BEGIN), 0);
    EXPECT_EQ(hex(readAll(stream, 1000)), expected);
    EXPECT_EQ(parent->sizesAsked, 2);
}

TEST(AESStream, DeciphersOpensslOutputSeeksAndSizes) {
    TempDir dir;
    const std::string plain = randomBytes(5 * 4096 + 777, 7);
    const std::string cipher = opensslAesChunks(dir, plain, kKey);
    Cobrin::AESStream stream(fileWith(dir, "cipher", cipher), kKey, false, 0, 1);
    EXPECT_EQ(stream.size(), static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(readAll(stream, 333), plain);

    // Seeking lands inside chunk 1 (reading it from its start), then from the end.
    EXPECT_EQ(stream.seek(5000, Stream::BEGIN), 5000);
    EXPECT_EQ(testing_support::readUpTo(stream, 100), plain.substr(5000, 100));
    EXPECT_EQ(stream.seek(-10, Stream::END), static_cast<std::int64_t>(plain.size() - 10));
    EXPECT_EQ(readAll(stream), plain.substr(plain.size() - 10));

    // A stream that starts at a later chunk.
    Cobrin::AESStream later(fileWith(dir, "cipher2", cipher), kKey, false, 2 * 4096, 1);
    EXPECT_EQ(readAll(later), plain.substr(2 * 4096));
}

TEST(AESStream, ParallelDecipheringGivesTheSameBytes) {
    TempDir dir;
    const std::string plain = randomBytes(40 * 4096 + 5, 11);
    const std::string cipher = opensslAesChunks(dir, plain, kKey);
    writeWhole(dir / "cipher", cipher);
    Veltan::IOManager iom(4);
    // Read sizes make batches of the least size, of whole tasks and past the data.
    std::vector<std::string> got;
    const std::size_t readSizes[] = {100000, 4096, 1 << 20};
    iom.schedule([&] {
        for (std::size_t readSize : readSizes) {
            Cobrin::AESStream stream(
                std::make_shared<FileStream>((dir / "cipher").string(), FileStream::READ,
                                             FileStream::OPEN_EXISTING),
                kKey);
            got.push_back(readAll(stream, readSize));
        }
    });
    iom.stop();
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], plain) << readSizes[i];
    }
}

// Batches shared between threads give the bytes one thread gives: deciphered from memory the
// parent hands over in pieces that split blocks, from the reader's memory, across batches that
// begin inside a chunk, and after a parent failure in the middle of a shared batch. The first
// eligible batch of a stream is read alone and the second shared, so every case shares.
TEST(AESStream, SharedBatchesGiveTheSameBytes) {
    const std::string plain = randomBytes(5 * 512 * 1024 + 4096 * 3 + 21, 23);
    std::string cipher;
    {
        // Enciphering one chunk at a time matches openssl (above).
        auto source = std::make_shared<FailingOnce>();
        source->data = plain;
        source->most = plain.size();
        Cobrin::AESStream enciphering(source, kKey, true, 0, 1);
        cipher = readAll(enciphering, 1 << 20);
    }
    const struct {
        std::size_t piece;  // 0: the parent copies into the reader's memory
        std::size_t inPlace;
        std::size_t readSize;
        std::size_t failAt;  // 0: no failure
    } cases[] = {{0, 0, 1 << 20, 0},
                 {1000, 0, 300000, 0},
                 {5000 + 7, 300, 1 << 20, 0},
                 {1 << 20, 0, 1 << 20, 0},
                 {0, 0, 1 << 20, 1536 * 1024 + 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.piece << "+" << c.inPlace << " by " << c.readSize
                                        << " failing at " << c.failAt);
        Veltan::IOManager iom(4);
        Stream::ptr parent;
        if (c.piece > 0) {
            auto handing = std::make_shared<HandingOver>();
            handing->data = cipher;
            handing->piece = c.piece;
            handing->inPlace = c.inPlace;
            parent = handing;
        } else {
            auto failing = std::make_shared<FailingOnce>();
            failing->data = cipher;
            failing->most = 100000;
            if (c.failAt > 0) {
                failing->failAt = c.failAt;
            }
            parent = failing;
        }
        std::string got;
        bool failed = false;
        iom.schedule([&] {
            Cobrin::AESStream stream(parent, kKey);
            std::string piece(c.readSize, '\0');
            for (;;) {
                std::size_t n;
                try {
                    n = stream.read(piece.data(), piece.size());
                } catch (const std::runtime_error&) {
                    failed = true;
                    continue;
                }
                if (n == 0) {
                    break;
                }
                got.append(piece.data(), n);
            }
        });
        iom.stop();
        EXPECT_EQ(failed, c.failAt > 0);
        EXPECT_TRUE(got == plain) << got.size() << " bytes of " << plain.size();
    }
}

// Bytes after the last whole block are not data, wherever the last block falls in the reader's
// batches: the padding before them is still checked and dropped.
TEST(AESStream, TrailingPartialBlockDoesNotHideThePadding) {
    TempDir dir;
    const struct {
        std::size_t plain;
        std::size_t trailing;
        std::size_t readSize;
    } cases[] = {{4 * 4096 - 1, 5, 333},    {4 * 4096 - 1, 15, 100000}, {16 * 4096 - 1, 1, 65536},
                 {3 * 4096 + 100, 7, 4096}, {8 * 4096 - 16, 9, 16384},  {0, 3, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.plain << "+" << c.trailing << " by " << c.readSize);
        const std::string plain = randomBytes(c.plain, static_cast<unsigned>(c.plain + 1));
        const std::string cipher =
            opensslAesChunks(dir, plain, kKey) + std::string(c.trailing, 'z');
        Cobrin::AESStream stream(fileWith(dir, "cipher", cipher), kKey, false, 0, 1);
        EXPECT_EQ(hex(readAll(stream, c.readSize)), hex(plain));
        EXPECT_EQ(stream.size(), static_cast<std::int64_t>(plain.size()));
    }
}

// Many chunks in one call, from a chunk's start or from inside a chunk (chained to the block
// before), out of place and in place, both ways: every chunk's first block must take its own IV,
// never the block before it.
TEST(AESStream, CiphersRunsOfChunksInOneCall) {
    TempDir dir;
    const std::string plain = randomBytes(40 * 4096, 13);
    const std::string cipher = opensslAesChunks(dir, plain, kKey);
    const struct {
        std::size_t start;
        std::size_t length;
        bool inPlace;
    } cases[] = {{0, 40 * 4096, false},
                 {0, 40 * 4096, true},
                 {3 * 4096, 33 * 4096, false},
                 {17 * 4096, 4096, true},
                 {5 * 4096, 20 * 4096, true},
                 {17 * 4096 + 4080, 32, true},
                 {2 * 4096 + 1600, 20 * 4096, false},
                 {4096 + 16, 16 * 4096 - 16, true},
                 {6 * 4096, 9 * 4096 + 48, false}};
    for (bool encrypt : {false, true}) {
        Cobrin::AESStream stream(fileWith(dir, "data", encrypt ? plain : cipher), kKey, encrypt, 0,
                                 1);
        const std::string& from = encrypt ? plain : cipher;
        const std::string& to = encrypt ? cipher : plain;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (encrypt ? "enciphering " : "deciphering ")
                                            << c.start << "+" << c.length << " " << c.inPlace);
            std::string in = from.substr(c.start, c.length);
            const std::string chain = c.start % 4096 ? cipher.substr(c.start - 16, 16) : "";
            std::string out(in.size(), '\0');
            auto* data = reinterpret_cast<unsigned char*>(in.data());
            unsigned char* target = c.inPlace ? data : reinterpret_cast<unsigned char*>(out.data());
            stream.cipher(
                encrypt, data, target, in.size(), c.start,
                chain.empty() ? nullptr : reinterpret_cast<const unsigned char*>(chain.data()));
            EXPECT_EQ(hex(c.inPlace ? in : out), hex(to.substr(c.start, c.length)));
        }
    }
}

// Reads whose end falls on, just before or just after the last whole block, alone or mixed with
// reads too short to decipher in the caller's memory, so that the held-back last block and the
// padding land in every place of a read.
TEST(AESStream, ReadsEndingAroundTheLastBlock) {
    TempDir dir;
    for (std::size_t size : {3 * 4096 + 100, 4 * 4096}) {
        const std::string plain = randomBytes(size, static_cast<unsigned>(size));
        const std::string cipher = opensslAesChunks(dir, plain, kKey);
        const std::size_t c = cipher.size();
        const std::vector<std::size_t> patterns[] = {
            {c},  {c - 1}, {c + 1}, {c - 16}, {c - 15},        {c - 17}, {32},
            {31}, {33},    {4096},  {4112},   {1, c - 17, 40}, {17, 40}, {5, 4096, 31, 65536}};
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(testing::Message() << size << " by " << testing::PrintToString(pattern));
            Cobrin::AESStream stream(fileWith(dir, "cipher", cipher), kKey, false, 0, 1);
            std::string got;
            for (std::size_t i = 0;; ++i) {
                std::string piece(pattern[i % pattern.size()], '\0');
                const std::size_t n = stream.read(piece.data(), piece.size());
                if (n == 0) {
                    break;
                }
                got.append(piece.data(), n);
            }
            EXPECT_EQ(hex(got), hex(plain));
            EXPECT_EQ(stream.read(&got[0], 1), 0u);
            EXPECT_EQ(stream.size(), static_cast<std::int64_t>(size));
        }
    }
}

// A parent that hands over its own memory in pieces that split blocks, alone or followed by bytes
// it reads into the reader's memory behind them: every byte is deciphered into its place.
TEST(AESStream, DeciphersMemoryTheParentHandsOver) {
    TempDir dir;
    const std::string plain = randomBytes(10 * 4096 + 33, 19);
    const std::string cipher = opensslAesChunks(dir, plain, kKey);
    const struct {
        std::size_t piece;
        std::size_t inPlace;
        std::size_t readSize;
        std::uint32_t parallelism;
    } cases[] = {{1000, 0, 65536, 1},   {3 * 4096 + 7, 0, 4096, 1}, {7, 0, 100, 1},
                 {1000, 500, 65536, 1}, {5000, 300, 8192, 2},       {1 << 20, 0, 65536, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.piece << "+" << c.inPlace << " by " << c.readSize
                                        << " on " << c.parallelism);
        auto parent = std::make_shared<HandingOver>();
        parent->data = cipher;
        parent->piece = c.piece;
        parent->inPlace = c.inPlace;
        Cobrin::AESStream stream(parent, kKey, false, -1, c.parallelism);
        EXPECT_EQ(hex(readAll(stream, c.readSize)), hex(plain));
    }
}

// A parent that fails in the middle of a read loses nothing, deciphering or enciphering (each
// straight in the caller's memory): the next read goes on where the failure left off.
TEST(AESStream, ParentFailureMidReadLosesNoBytes) {
    TempDir dir;
    const std::string plain = randomBytes(6 * 4096 + 50, 17);
    const std::string cipher = opensslAesChunks(dir, plain, kKey);
    for (const bool encrypt : {false, true}) {
        for (std::size_t failAt : {std::size_t(5000), std::size_t(9000), plain.size() - 10}) {
            SCOPED_TRACE(testing::Message()
                         << (encrypt ? "enciphering" : "deciphering") << " failing at " << failAt);
            auto parent = std::make_shared<FailingOnce>();
            parent->data = encrypt ? plain : cipher;
            parent->failAt = failAt;
            Cobrin::AESStream stream(parent, kKey, encrypt, -1, 1);
            std::string got;
            std::string piece(8192, '\0');
            for (;;) {
                std::size_t n;
                try {
                    n = stream.read(piece.data(), piece.size());
                } catch (const std::runtime_error&) {
                    continue;
                }
                if (n == 0) {
                    break;
                }
                got.append(piece.data(), n);
            }
            EXPECT_TRUE(parent->failed);
            EXPECT_EQ(hex(got), hex(encrypt ? cipher : plain));
        }
    }
}

TEST(AESStream, WrongKeyOrDamagedPaddingIsReported) {
    TempDir dir;
    const std::string plain = randomBytes(5000, 3);
    const std::string cipher = opensslAesChunks(dir, plain, kKey);
    std::string wrongKey = kKey;
    wrongKey[0] ^= 1;
    Cobrin::AESStream wrong(fileWith(dir, "a", cipher), wrongKey, false, 0, 1);
    EXPECT_THROW(readAll(wrong), Cobrin::InvalidPaddingException);
    Cobrin::AESStream wrongSize(fileWith(dir, "b", cipher), wrongKey, false, 0, 1);
    EXPECT_THROW(wrongSize.size(), Cobrin::InvalidPaddingException);

    // A last block whose padding byte claims more than a block, made by enciphering a chosen
    // final block without padding.
    std::string forged = plain.substr(4096, 904 - 904 % 16) + std::string(15, 'x') + '\x20';
    writeWhole(dir / "in", forged);
    runCommand("openssl enc -aes-256-cbc -nopad -K " + hex(kKey) + " -iv " + chunkIv(1) + " -in " +
               (dir / "in").string() + " -out " + (dir / "out").string());
    const std::string bad = cipher.substr(0, 4096) + readWhole(dir / "out");
    Cobrin::AESStream damaged(fileWith(dir, "c", bad), kKey, false, 0, 1);
    EXPECT_THROW(readAll(damaged), Cobrin::InvalidPaddingException);
}

// Streams of one key share its contexts: read in turns, in both directions and across chunks
// (which takes the side-by-side context too), each gives what a stream of its own gives.
TEST(AESStream, StreamsSharingContextsCipherAsStreamsOfTheirOwn) {
    TempDir dir;
    const std::string big = randomBytes(5 * 4096 + 7, 21);
    const std::string small = randomBytes(100, 22);
    auto own = [&](const std::string& plain) {
        Cobrin::AESStream stream(fileWith(dir, "own", plain), kKey, true, 0, 1);
        return readAll(stream);
    };
    const std::string bigCipher = own(big);
    const std::string smallCipher = own(small);

    const auto contexts = Cobrin::AESStream::contexts(kKey, true);
    Cobrin::AESStream a(fileWith(dir, "a", big), contexts, true, 0, 1);
    Cobrin::AESStream b(fileWith(dir, "b", small), contexts, true, 0, 1);
    Cobrin::AESStream c(fileWith(dir, "c", bigCipher), contexts, false, 0, 1);
    std::string outA, outB, outC;
    char piece[3000];
    for (bool more = true; more;) {
        const std::size_t na = a.read(piece, sizeof piece);
        outA.append(piece, na);
        const std::size_t nb = b.read(piece, 40);
        outB.append(piece, nb);
        const std::size_t nc = c.read(piece, 1000);
        outC.append(piece, nc);
        more = na + nb + nc != 0;
    }
    EXPECT_EQ(hex(outA), hex(bigCipher));
    EXPECT_EQ(hex(outB), hex(smallCipher));
    EXPECT_EQ(hex(outC), hex(big));

    const std::string key = "blowfish key 16b";
    Cobrin::BlowfishStream reference(fileWith(dir, "bf", small), key, true, 0, 1);
    const std::string expected = readAll(reference);
    const auto blowfish = Cobrin::BlowfishStream::contexts(key, true);
    for (int i = 0; i < 2; ++i) {
        Cobrin::BlowfishStream shared(fileWith(dir, "bf", small), blowfish, true, 0, 1);
        EXPECT_EQ(hex(readAll(shared, 24)), hex(expected)) << i;
    }
}

TEST(BlowfishStream, MatchesOpensslLegacyEcb) {
    TempDir dir;
    const std::string key = "blowfish key 16b";
    const std::string plain = randomBytes(2 * 4096 + 13, 5);
    writeWhole(dir / "in", plain);
    runCommand("openssl enc -bf-ecb -provider legacy -provider default -K " + hex(key) + " -in " +
               (dir / "in").string() + " -out " + (dir / "out").string());
    const std::string reference = readWhole(dir / "out");

    Cobrin::BlowfishStream encipher(fileWith(dir, "p", plain), key, true, 0, 1);
    EXPECT_EQ(hex(readAll(encipher)), hex(reference));
    Cobrin::BlowfishStream decipher(fileWith(dir, "c", reference), key, false, 0, 1);
    EXPECT_EQ(decipher.size(), static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(readAll(decipher, 77), plain);

    // The zero key on the zero block: the published Blowfish test value.
    Cobrin::BlowfishStream zero(fileWith(dir, "zero", std::string(8, '\0')), std::string(8, '\0'),
                                true, 0, 1);
    EXPECT_EQ(hex(readAll(zero)).substr(0, 16), "4ef997456198dd78");

    // A trailing partial block is not data: 12 bytes are 8.
    Cobrin::BlowfishStream partial(fileWith(dir, "t", reference.substr(0, 12)), key, false, 0, 1);
    EXPECT_EQ(partial.size(), 8);
}

}  // namespace
