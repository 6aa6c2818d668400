/*
 * Checks that hashing streams pass data through unchanged, digest exactly the bytes that passed,
 * and can hand their running state to another stream. A scripted parent supplies or collects the
 * bytes and can be told to move only a few per call or to fail. MD5 and SHA-1 results are compared
 * with the openssl tool, and SHA-0 with the one-shot function and fixed vectors. Throughout the
 * helpers, algorithm 0 is MD5, 1 is SHA-0 and 2 is SHA-1, matching the template argument and the
 * order of the tables of expected values.
 */
#include "veltan/streams/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/support/scripted_stream.h"
#include "testing/support/testing.h"
#include "veltan/sha0.h"
#include "veltan/string.h"

namespace Veltan {
namespace {

using testing_support::ScriptedStream;

// A xorshift generator with a fixed seed, so every run hashes the same bytes. The seed must not be
// zero, since shifts and xors would keep a zero state at zero for ever.
std::string pseudoRandom(std::size_t length) {
    std::string bytes(length, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

std::string sha0(const std::string& data) {
    unsigned char digest[kShaDigestLength];
    SHA(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// Gives tests the restoring hook that the upload's subclass uses.
template <int N>
class ResumableHashStream : public _HashStream<N> {
public:
    using _HashStream<N>::_HashStream;
    using _HashStream<N>::restoreContext;
};

// The result is typed as the base class, but the object is always a ResumableHashStream, which
// restore() relies on. The caller keeps its own pointer to the parent to script and inspect it.
std::shared_ptr<HashStream> makeHash(int algorithm, Stream::ptr parent) {
    switch (algorithm) {
        case 0:
            return std::make_shared<ResumableHashStream<0>>(parent);
        case 1:
            return std::make_shared<ResumableHashStream<1>>(parent);
        default:
            return std::make_shared<ResumableHashStream<2>>(parent);
    }
}

// restoreContext is not part of HashStream, so the stream is cast down without a check. The
// algorithm must be the one given to makeHash for this stream, or the cast names the wrong type.
bool restore(HashStream& stream, int algorithm, const std::string& bytes) {
    switch (algorithm) {
        case 0:
            return static_cast<ResumableHashStream<0>&>(stream).restoreContext(bytes.data(),
                                                                               bytes.size());
        case 1:
            return static_cast<ResumableHashStream<1>&>(stream).restoreContext(bytes.data(),
                                                                               bytes.size());
        default:
            return static_cast<ResumableHashStream<2>&>(stream).restoreContext(bytes.data(),
                                                                               bytes.size());
    }
}

std::string bytesOf(const Buffer& buffer) {
    std::string text(buffer.readAvailable(), '\0');
    buffer.copyOut(text.data(), text.size());
    return text;
}

// The four ways data passes: read or write, over memory or a Buffer, with the parent moving at
// most a few bytes a call so that every call is short.
enum class Path { ReadMemory, ReadBuffer, WriteMemory, WriteBuffer };

// Passes `data` through the stream along `path`; returns what arrived on the other side.
std::string passThrough(HashStream& stream, ScriptedStream& parent, Path path,
                        const std::string& data) {
    // Taken one per call, the 200 limits outlast the large test data: with requests of 5000 bytes,
    // one round of six moves at most 1 + 7 + 4096 + 3 + 5000 + 100 = 9207 bytes, and 33 rounds
    // make 303831, above 300001.
    const std::vector<std::size_t> limits = {1, 7, 4096, 3, 65536, 100};
    for (std::size_t i = 0; i < 200; ++i) {
        parent.readLimits.push_back(limits[i % limits.size()]);
        parent.writeLimits.push_back(limits[i % limits.size()]);
    }
    std::string out;
    if (path == Path::ReadMemory || path == Path::ReadBuffer) {
        // Declared outside the loop so that successive reads append to it. This also shows that a
        // read hashes only its own bytes and not those already in the buffer.
        Buffer buffer;
        std::vector<char> chunk(5000);
        for (;;) {
            std::size_t n = 0;
            if (path == Path::ReadMemory) {
                n = stream.read(chunk.data(), chunk.size());
                out.append(chunk.data(), n);
            } else {
                n = stream.read(buffer, chunk.size());
            }
            // A read of zero bytes is the end of the stream; a short read is not.
            if (n == 0) {
                break;
            }
        }
        return path == Path::ReadMemory ? out : bytesOf(buffer);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        // A short write advances done only by what was taken, so the remaining bytes are offered
        // again. The digest comes out wrong if a stream hashes what was offered instead of what
        // was accepted.
        std::size_t length = std::min<std::size_t>(data.size() - done, 5000);
        if (path == Path::WriteMemory) {
            done += stream.write(data.data() + done, length);
        } else {
            // Built anew each time, because the write does not remove the accepted bytes from the
            // buffer.
            Buffer buffer;
            buffer.copyIn(data.data() + done, length);
            done += stream.write(buffer, length);
        }
    }
    // This is everything the parent ever received, so each parent serves one pass only.
    return parent.written;
}

class HashStreamDigests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 300001 bytes are 4687 blocks of 64 and 33 bytes more, so the digest also has to finish a
        // partly filled block.
        s_data = pseudoRandom(300001);
        testing_support::TempDir dir;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl reads it.
        std::ofstream(dir / "data", std::ios::binary) << s_data;
        // Reference digests from the openssl tool over the same bytes.
        auto dgst = [&](const char* name) {
            // With -r the tool prints the hex digest first, then a space and the file name. The
            // text before the first space is turned into raw bytes, the form that hash() returns.
            std::string line = testing_support::runCommand(std::string("openssl dgst -") + name +
                                                           " -r " + (dir / "data").string());
            return dataFromHexstring(line.substr(0, line.find(' ')));
        };
        s_md5 = dgst("md5");
        s_sha1 = dgst("sha1");
    }

    static std::string s_data;
    static std::string s_md5;
    static std::string s_sha1;
};

std::string HashStreamDigests::s_data;
std::string HashStreamDigests::s_md5;
std::string HashStreamDigests::s_sha1;

TEST_F(HashStreamDigests, EveryPathGivesTheReferenceDigestAndPassesDataUnchanged) {
    // SHA-0 has no reference tool; its one-shot is checked against the standard's vectors below.
    const std::string expected[] = {s_md5, sha0(s_data), s_sha1};
    for (int algorithm = 0; algorithm < 3; ++algorithm) {
        for (Path path :
             {Path::ReadMemory, Path::ReadBuffer, Path::WriteMemory, Path::WriteBuffer}) {
            SCOPED_TRACE(::testing::Message()
                         << "algorithm " << algorithm << " path " << static_cast<int>(path));
            // A new parent and stream for each combination, so every digest starts empty and
            // nothing written earlier is counted.
            auto parent = std::make_shared<ScriptedStream>(s_data);
            auto stream = makeHash(algorithm, parent);
            EXPECT_EQ(passThrough(*stream, *parent, path, s_data), s_data);
            EXPECT_EQ(stream->hash(), expected[algorithm]);
            // Taking the digest does not end it.
            EXPECT_EQ(stream->hash(), expected[algorithm]);
        }
    }
}

TEST_F(HashStreamDigests, SavedContextResumedInAnotherStreamGivesTheSameDigest) {
    const std::string expected[] = {s_md5, sha0(s_data), s_sha1};
    const std::size_t contextSizes[] = {92, 96, 96};
    // 123457 is 1929 blocks of 64 and one byte, so the saved context carries a pending count of 1.
    const std::size_t half = 123457;  // not a block boundary: pending bytes travel too
    for (int algorithm = 0; algorithm < 3; ++algorithm) {
        SCOPED_TRACE(::testing::Message() << "algorithm " << algorithm);
        // No limits are scripted here, so each write is taken whole; the digests below depend on
        // that, as the returned counts are not looked at.
        auto first = makeHash(algorithm, std::make_shared<ScriptedStream>());
        first->write(s_data.data(), half);
        std::string saved = bytesOf(first->contextBytes());
        ASSERT_EQ(saved.size(), contextSizes[algorithm]);

        auto second = makeHash(algorithm, std::make_shared<ScriptedStream>());
        ASSERT_TRUE(restore(*second, algorithm, saved));
        second->write(s_data.data() + half, s_data.size() - half);
        EXPECT_EQ(second->hash(), expected[algorithm]);
        // The first stream is unaffected by the copy it handed out.
        first->write(s_data.data() + half, s_data.size() - half);
        EXPECT_EQ(first->hash(), expected[algorithm]);
    }
}

TEST(HashStream, Sha0InstanceIsThe1993ShaNotSha1) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The second message has 56 bytes, leaving 8 in its block. The padding byte and the 8-byte
    // length need 9, so finishing it takes a second block.
    const Case cases[] = {
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
    };
    for (const Case& c : cases) {
        auto parent = std::make_shared<ScriptedStream>(c.message);
        _HashStream<1> stream(parent);
        // In two parts, as in one.
        char buffer[64];
        // For "abc" the reads return 2, then 1, then 0, which ends the loop.
        std::size_t n = stream.read(buffer, 2);
        while (std::size_t more = stream.read(buffer + n, sizeof(buffer) - n)) {
            n += more;
        }
        EXPECT_EQ(std::string(buffer, n), c.message);
        EXPECT_EQ(hexstringFromData(stream.hash()), c.digest);
    }
}

TEST(HashStream, ContextBytesHaveTheLayoutOfTheStoredStructure) {
    const std::string data = pseudoRandom(1000);
    _HashStream<1> stream(std::make_shared<ScriptedStream>());
    stream.write(data.data(), data.size());
    // Inside this namespace the name means Veltan::SHA_CTX, the type that _HashStream<1> holds,
    // and not OpenSSL's. The 1000 bytes leave 40 pending, so the comparison covers a partly filled
    // data area as well.
    SHA_CTX reference;
    SHA_Init(&reference);
    SHA_Update(&reference, data.data(), data.size());
    EXPECT_EQ(bytesOf(stream.contextBytes()),
              std::string(reinterpret_cast<const char*>(&reference), sizeof(reference)));
}

TEST(HashStream, RestoreRefusesBytesThatCannotBeAContext) {
    for (int algorithm = 0; algorithm < 3; ++algorithm) {
        SCOPED_TRACE(::testing::Message() << "algorithm " << algorithm);
        auto stream = makeHash(algorithm, std::make_shared<ScriptedStream>());
        // Three bytes stay pending, so the pending count is 3 and the other 61 bytes of the data
        // area must be zero.
        stream->write("abc", 3);
        const std::string before = stream->hash();
        std::string good = bytesOf(stream->contextBytes());

        std::string shortBytes = good.substr(0, good.size() - 1);
        std::string badCount = good;
        // The count is the last 4-byte field, and this is its low byte on a little-endian machine:
        // 3 becomes 64, one more than the largest count allowed.
        badCount[badCount.size() - 4] = 64;  // pending count of a whole block
        std::string junkAfterPending = good;
        // The byte just before the count: offset 87 of 92 for MD5 and 91 of 96 for the other two.
        junkAfterPending[badCount.size() - 5] = 1;  // last byte of the pending area
        for (const std::string& bad : {shortBytes, badCount, junkAfterPending}) {
            EXPECT_FALSE(restore(*stream, algorithm, bad));
            // An equal digest shows that the refused bytes did not replace the running context,
            // not even in part.
            EXPECT_EQ(stream->hash(), before);
        }
    }
}

TEST(HashStream, OnlyBytesThatPassAreHashed) {
    // A parent write that takes 3 of 10 bytes adds only those 3.
    auto parent = std::make_shared<ScriptedStream>();
    parent->writeLimits = {3};
    _HashStream<0> stream(parent);
    EXPECT_EQ(stream.write("abcdefghij", 10), 3u);
    EXPECT_EQ(stream.hash(), md5("abc"));

    // A failing parent call hashes nothing.
    parent->writeError = std::make_exception_ptr(BrokenPipeException());
    // The scripted error strikes this one call; the later write of "gh" goes through again.
    EXPECT_THROW(stream.write("xyz", 3), BrokenPipeException);
    EXPECT_EQ(stream.hash(), md5("abc"));

    // Reads and writes feed one digest.
    parent->data = "def";
    char buffer[8];
    EXPECT_EQ(stream.read(buffer, sizeof(buffer)), 3u);
    EXPECT_EQ(stream.hash(), md5("abcdef"));

    // After a reset only later bytes count.
    stream.resetHash();
    EXPECT_EQ(stream.hash(), md5(""));
    stream.write("gh", 2);
    EXPECT_EQ(stream.hash(), md5("gh"));
}

TEST(HashStream, DigestIntoMemoryChecksTheLength) {
    _HashStream<1> stream(std::make_shared<ScriptedStream>());
    EXPECT_EQ(stream.hashSize(), 20u);
    // One byte more than the digest needs, so the checks can tell both that a refused call writes
    // nothing and that a successful one stops after 20 bytes.
    std::string digest(21, 'x');
    EXPECT_THROW(stream.hash(digest.data(), 19), std::invalid_argument);
    EXPECT_EQ(digest, std::string(21, 'x'));
    stream.hash(digest.data(), digest.size());
    EXPECT_EQ(digest.substr(0, 20), sha0(""));
    EXPECT_EQ(digest[20], 'x');
}

TEST(HashStream, CapabilitiesAndTell) {
    ScriptedStream::Capabilities caps;
    // The parent can do all of this, so each refusal below comes from the hash stream itself.
    caps.seek = caps.size = caps.truncate = caps.unread = caps.find = true;
    auto parent = std::make_shared<ScriptedStream>("0123456789", caps);
    _HashStream<0> stream(parent);
    EXPECT_TRUE(stream.supportsRead());
    EXPECT_TRUE(stream.supportsWrite());
    EXPECT_TRUE(stream.supportsFind());
    EXPECT_TRUE(stream.supportsSize());
    EXPECT_TRUE(stream.supportsTell());
    EXPECT_FALSE(stream.supportsSeek());
    EXPECT_FALSE(stream.supportsTruncate());
    EXPECT_FALSE(stream.supportsUnread());
    char buffer[4];
    stream.read(buffer, 4);
    EXPECT_EQ(stream.tell(), 4);
    EXPECT_EQ(stream.size(), 10);
    // The result counts from the current position: after four bytes read, '8' at index 8 is 4
    // bytes ahead.
    EXPECT_EQ(stream.find('8'), 4);
    // The seek runs in a child process, so its end does not take the test program along. BEGIN
    // matters here, since an offset of 0 from CURRENT would be forwarded as tell().
    EXPECT_DEATH(stream.seek(0, Stream::BEGIN), "");
}

}  // namespace
}  // namespace Veltan
