/*
 * Checks the SHA-0 code on two levels: the digests it produces and the raw bytes its running
 * context holds between calls. The digest tests run through the public functions once per
 * implementation, chosen by a process-wide switch that the fixture sets and puts back. The context
 * tests compare whole structures with memcmp, against OpenSSL's SHA-1 and between the two
 * implementations, because saved contexts must resume elsewhere. The last two tests work as a
 * pair: one saves a half-fed context to a directory and starts this binary again, and the other
 * resumes it there and writes the digest back.
 */
#include "veltan/sha0.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/support/testing.h"
#include "veltan/sha0_core.h"

namespace Veltan {
namespace {

std::string hex(const unsigned char* digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < kShaDigestLength; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

std::string oneShot(const std::string& message) {
    unsigned char digest[kShaDigestLength];
    SHA(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    return hex(digest);
}

// Takes the context by value, so SHA_Final clears a copy and the caller can go on updating its
// own.
std::string finish(SHA_CTX context) {
    unsigned char digest[kShaDigestLength];
    EXPECT_EQ(SHA_Final(digest, &context), 1);
    return hex(digest);
}

// Bytes that differ at every position, so a misplaced byte changes the digest.
std::string pattern(size_t length) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // 251 is prime, so the values (7, 138, 18, ...) repeat only after 251 positions, which is
        // no multiple of 64: neighbouring blocks differ. The result depends on nothing but the
        // length, which lets the resumed process rebuild the same message.
        data[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    return data;
}

// Every digest test runs with the CPU's SHA instructions and with the portable code.
class Sha0 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // A skip here bypasses the test body but not TearDown, which then writes the initial false
        // of m_previous, the default setting.
        if (!portable() && !shadetail::cpuHasShaInstructions()) {
            GTEST_SKIP() << "this CPU has no SHA instructions";
        }
        m_previous = shadetail::forcePortableSha0(portable());
    }
    void TearDown() override { shadetail::forcePortableSha0(m_previous); }
    bool portable() const { return GetParam(); }

private:
    bool m_previous = false;
};

INSTANTIATE_TEST_SUITE_P(Implementations, Sha0, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Portable" : "ShaInstructions";
                         });

TEST_P(Sha0, KnownDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The lengths pick different padding paths. 3 bytes fit in one block with the bit count; 56
    // bytes plus the 0x80 marker make 57, past the 56 that leave room for the count, so SHA_Final
    // compresses two blocks; a million bytes are exactly 15625 blocks, so the last one holds
    // padding alone.
    const Case cases[] = {
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneShot(c.message), c.digest) << c.message.size() << " bytes";
    }
}

TEST_P(Sha0, MillionAsInUnevenUpdates) {
    SHA_CTX context;
    SHA_Init(&context);
    // 997 is 15 blocks and 37 bytes, so the pending count keeps shifting: 37 after the first
    // update, 10 after the second. 1003 full chunks make 999991 bytes and the last update adds 9.
    std::string chunk(997, 'a');
    size_t left = 1000000;
    while (left > 0) {
        size_t n = std::min(left, chunk.size());
        ASSERT_EQ(SHA_Update(&context, chunk.data(), n), 1);
        left -= n;
    }
    EXPECT_EQ(finish(context), "3232affa48628a26653b5aaa44541fd90d690603");
}

TEST_P(Sha0, SplitAtEveryBoundaryEqualsOneShot) {
    const std::string message = pattern(200);
    const std::string expected = oneShot(message);
    // With first = 130 the second cut is at 190: 2 bytes are pending, 60 more make 62, and the
    // last 10 complete the block and leave 8. The ends of the range give zero-length updates,
    // which must change nothing.
    for (size_t first = 0; first <= message.size(); ++first) {
        // A second cut a little later exercises a pending block being topped up twice.
        size_t second = std::min(message.size(), first + first % 70);
        SHA_CTX context;
        SHA_Init(&context);
        SHA_Update(&context, message.data(), first);
        SHA_Update(&context, message.data() + first, second - first);
        SHA_Update(&context, message.data() + second, message.size() - second);
        ASSERT_EQ(finish(context), expected) << "cuts at " << first << ", " << second;
    }
}

TEST_P(Sha0, DigestOfACopyLeavesTheContextGoing) {
    SHA_CTX context;
    SHA_Init(&context);
    SHA_Update(&context, "ab", 2);
    EXPECT_EQ(finish(context), oneShot("ab"));
    SHA_Update(&context, "c", 1);
    EXPECT_EQ(finish(context), oneShot("abc"));
}

TEST(Sha0Context, CorruptContextIsRefusedNotOverrun) {
    SHA_CTX context;
    SHA_Init(&context);
    // 64 is the lowest count refused. Accepting it would make the next copy start past the end of
    // `data`.
    context.num = 64;
    SHA_CTX before = context;
    unsigned char digest[kShaDigestLength] = {};
    EXPECT_EQ(SHA_Update(&context, "abc", 3), 0);
    EXPECT_EQ(SHA_Final(digest, &context), 0);
    EXPECT_EQ(std::memcmp(&before, &context, sizeof context), 0);
}

TEST(Sha0Context, StoredContextBytesAreChecked) {
    SHA_CTX live;
    SHA_Init(&live);
    SHA_Update(&live, "hello world", 11);
    SHA_CTX restored;
    ASSERT_TRUE(shaContextFromBytes(&live, sizeof live, restored));
    EXPECT_EQ(std::memcmp(&live, &restored, sizeof live), 0);

    // Damages a copy of the live context, which has num 11 and Nl 88. True means it was refused
    // and the output also kept its earlier bytes.
    auto refused = [&](auto damage) {
        SHA_CTX bad = live;
        damage(bad);
        SHA_CTX out;
        SHA_Init(&out);
        SHA_CTX untouched = out;
        bool ok = shaContextFromBytes(&bad, sizeof bad, out);
        return !ok && std::memcmp(&out, &untouched, sizeof out) == 0;
    };
    EXPECT_TRUE(refused([](SHA_CTX& c) { c.num = 64; }));
    // 88 bits are 11 bytes, which disagrees with a pending count of 12.
    EXPECT_TRUE(refused([](SHA_CTX& c) { c.num = 12; }));
    // 89 bits are not a whole number of bytes.
    EXPECT_TRUE(refused([](SHA_CTX& c) { c.Nl += 1; }));
    // Both counts still agree here, so only the scan for non-zero bytes past the pending ones can
    // refuse it.
    EXPECT_TRUE(refused([](SHA_CTX& c) { reinterpret_cast<unsigned char*>(c.data)[40] = 1; }));
    EXPECT_FALSE(shaContextFromBytes(&live, sizeof live - 1, restored));
}

// The context is the same structure as OpenSSL's SHA-1 context, filled by the same steps; only
// the schedule differs. The SHA-1 instance of this code must therefore leave exactly OpenSSL's
// bytes after any sequence of updates.
TEST(Sha0Context, Sha1InstanceReproducesOpenSslContextBytes) {
    static_assert(sizeof(::SHA_CTX) == sizeof(Veltan::SHA_CTX));
    using Sha1 = shadetail::ShaCore<true>;
    // The low-level SHA-1 calls are deprecated in OpenSSL 3 but are the only way to see the
    // context image that stored contexts must match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ::SHA_CTX theirs;
    // The two contexts start from different fill bytes, so a byte that either init left unwritten
    // would show up in the comparison.
    std::memset(&theirs, 0xA5, sizeof theirs);
    ::SHA1_Init(&theirs);
    Veltan::SHA_CTX ours;
    std::memset(&ours, 0x5A, sizeof ours);
    Sha1::init(&ours);
    ASSERT_EQ(std::memcmp(&theirs, &ours, sizeof ours), 0) << "after init";

    const std::string data = pattern(5000);
    // The lengths add up to 4062, within the 5000 bytes of data. They mix empty, short and
    // multi-block updates: at 58 pending bytes, the 56 that follow complete a block with 6 and
    // leave 50.
    const size_t lengths[] = {0, 1, 2, 55, 56, 63, 64, 65, 3, 61, 127, 128, 129, 1, 1000, 7, 2300};
    size_t offset = 0;
    for (size_t n : lengths) {
        ::SHA1_Update(&theirs, data.data() + offset, n);
        ASSERT_EQ(Sha1::update(&ours, data.data() + offset, n), 1);
        offset += n;
        ASSERT_EQ(std::memcmp(&theirs, &ours, sizeof ours), 0) << "after " << offset << " bytes";
    }
    unsigned char theirDigest[20], ourDigest[20];
    ::SHA1_Final(theirDigest, &theirs);
#pragma GCC diagnostic pop
    Sha1::final(ourDigest, &ours);
    EXPECT_EQ(std::memcmp(theirDigest, ourDigest, 20), 0);
    EXPECT_EQ(std::memcmp(&theirs, &ours, sizeof ours), 0) << "after final";
}

// Contexts saved by one implementation are resumed by the other, so both must leave the same
// bytes after every update, whole blocks and pending tails alike.
TEST(Sha0Context, BothImplementationsLeaveTheSameBytes) {
    if (!shadetail::cpuHasShaInstructions()) {
        GTEST_SKIP() << "this CPU has no SHA instructions";
    }
    const std::string data = pattern(20000);
    // Together 16078 bytes. The 64 * 37 update arrives with 4 bytes pending, so it compresses the
    // topped-up block alone and then 36 blocks in one call, which tests the state carried from
    // block to block.
    const size_t lengths[] = {0,  1, 63,   64, 65,      127, 128,  129,
                              55, 9, 4096, 3,  64 * 37, 1,   8192, 777};
    SHA_CTX accelerated, portable;
    SHA_Init(&accelerated);
    SHA_Init(&portable);
    // The setter is also the only way to read the setting; the value it returns is put back at the
    // end.
    const bool previous = shadetail::forcePortableSha0(false);
    size_t offset = 0;
    for (size_t n : lengths) {
        // SHA_Update picks its implementation on each call, so the switch must be set before every
        // one.
        shadetail::forcePortableSha0(false);
        SHA_Update(&accelerated, data.data() + offset, n);
        shadetail::forcePortableSha0(true);
        SHA_Update(&portable, data.data() + offset, n);
        offset += n;
        ASSERT_EQ(std::memcmp(&accelerated, &portable, sizeof portable), 0)
            << "after " << offset << " bytes";
    }
    unsigned char fromAccelerated[kShaDigestLength], fromPortable[kShaDigestLength];
    shadetail::forcePortableSha0(false);
    SHA_Final(fromAccelerated, &accelerated);
    shadetail::forcePortableSha0(true);
    SHA_Final(fromPortable, &portable);
    shadetail::forcePortableSha0(previous);
    EXPECT_EQ(hex(fromAccelerated), hex(fromPortable));
    EXPECT_EQ(std::memcmp(&accelerated, &portable, sizeof portable), 0) << "after final";
}

// A context saved as its raw 96 bytes resumes in another process (the test binary itself, run
// with a filter) and gives the digest of the whole message. The other process uses the other
// implementation.
const char kResumeEnv[] = "VELTAN_SHA0_RESUME_DIR";
const char kResumePortableEnv[] = "VELTAN_SHA0_RESUME_PORTABLE";
// 1000 bytes are 15 blocks and 40 bytes, so the saved context carries pending data as well as
// chaining state. Both processes must use the same split and message length.
const size_t kResumeSplit = 1000;

TEST_P(Sha0, SavedContextResumesInAnotherProcess) {
    testing_support::TempDir dir;
    const std::string message = pattern(2345);
    SHA_CTX context;
    SHA_Init(&context);
    SHA_Update(&context, message.data(), kResumeSplit);
    {
        // The enclosing scope closes the file, so its bytes are written out before the other
        // process reads them.
        std::ofstream out(dir / "context", std::ios::binary);
        out.write(reinterpret_cast<const char*>(&context), sizeof context);
    }
    char self[PATH_MAX];
    // readlink adds no terminator; the byte held back leaves room for the one written below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The child gets the opposite setting. Asked for SHA instructions on a CPU without them, it
    // still runs the portable code, since the choice checks the CPU too.
    testing_support::runCommand(std::string(kResumeEnv) + "='" + dir.path().string() + "' " +
                                kResumePortableEnv + "=" + (portable() ? "0" : "1") + " '" + self +
                                "' --gtest_also_run_disabled_tests"
                                " --gtest_filter=Sha0Child.DISABLED_ResumeStoredContext");
    std::ifstream in(dir / "digest");
    std::string digest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // If the child failed before writing, the file cannot be opened, the string stays empty and
    // this comparison fails.
    EXPECT_EQ(digest, oneShot(message));
}

// The other half of the test above; does nothing unless that test started it.
TEST(Sha0Child, DISABLED_ResumeStoredContext) {
    const char* dir = std::getenv(kResumeEnv);
    if (dir == nullptr) {
        GTEST_SKIP() << "run by Sha0.SavedContextResumesInAnotherProcess";
    }
    std::ifstream in(std::string(dir) + "/context", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SHA_CTX context;
    // A refused context would leave `context` uninitialised, so the test must stop here.
    ASSERT_TRUE(shaContextFromBytes(bytes.data(), bytes.size(), context));
    const char* portable = std::getenv(kResumePortableEnv);
    // The setting is not put back: the filter makes this the one test the started process runs.
    shadetail::forcePortableSha0(portable != nullptr && std::string(portable) == "1");
    const std::string message = pattern(2345);
    SHA_Update(&context, message.data() + kResumeSplit, message.size() - kResumeSplit);
    // The temporary stream closes at the end of the statement, which completes the file the parent
    // reads.
    std::ofstream(std::string(dir) + "/digest") << finish(context);
}

}  // namespace
}  // namespace Veltan
