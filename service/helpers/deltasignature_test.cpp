/*
 * Checks signature reading and writing and the delta policy, mainly through tables of cases. The
 * reading test feeds hand-built byte strings from stored() to the reader, so that headers and
 * digest counts can contradict each other. The round trip starts from NewSignatureStream instead.
 * The policy tests use paths in a temporary folder where a result depends on the file system, and
 * invented paths where the name alone decides.
 */
#include "service/helpers/deltasignature.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/testing.h"

namespace {

constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Lays out magic, header and filler digests independently of NewSignatureStream. `digestBytes`
// need not match the sizes in the header, which is how the damaged signatures are made.
std::string stored(std::int64_t fileSize, std::uint32_t blockSize, std::size_t digestBytes,
                   std::uint32_t magic = kSignatureMagic) {
    SignatureHeader header;
    header.SetBlockSize(blockSize);
    header.SetFileSize(fileSize);
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((magic >> (8 * i)) & 0xFF);
    bytes.append(reinterpret_cast<const char*>(header.bytes.data()), header.bytes.size());
    bytes.append(digestBytes, '\x5A');
    return bytes;
}

TEST(DeltaSignature, ReadAcceptsOnlyPlausibleDigestCounts) {
    struct Case {
        const char* what;
        std::string bytes;
        std::int64_t fileSize, blockSize;  // -1: from the header
        bool ok;
        std::size_t digests;
    };
    // The digest counts follow from the sizes: 1048576 / 65536 is 16 blocks, so 320 bytes. The
    // case with the caller's sizes needs 40 bytes for 65537, though its header alone would ask for
    // 20. INT64_MAX with blocks of 1 would overflow if the block count were multiplied by 20
    // before being checked.
    const Case cases[] = {
        {"empty file has one digest", stored(0, 4096, 20), -1, -1, true, 20},
        {"sixteen blocks", stored(1048576, 65536, 320), -1, -1, true, 320},
        {"two blocks", stored(65552, 65536, 40), -1, -1, true, 40},
        {"16 bytes shorter variant", stored(65552, 65536, 20), -1, -1, true, 20},
        {"neither count", stored(65552, 65536, 30), -1, -1, false, 0},
        {"truncated digests", stored(1048576, 65536, 100), -1, -1, false, 0},
        {"caller's sizes win", stored(0, 4096, 40), 65537, 65536, true, 40},
        {"extra bytes are left unread", stored(0, 4096, 60), -1, -1, true, 20},
        {"negative size", stored(-5, 4096, 20), -1, -1, false, 0},
        {"block size zero", stored(100, 0, 20), -1, -1, false, 0},
        {"huge size with a tiny block", stored(INT64_MAX, 1, 20), -1, -1, false, 0},
        {"too many digests for any signature", stored(200 * GiB, 1024, 20), -1, -1, false, 0},
        {"bad magic", stored(0, 4096, 20, 0x4D524101), -1, -1, false, 0},
        {"short header", stored(0, 4096, 0).substr(0, 30), -1, -1, false, 0},
    };
    for (const Case& c : cases) {
        wxMemoryInputStream in(c.bytes.data(), c.bytes.size());
        // Fresh objects for each case, so an empty buffer after a failure is not left over from
        // the case before.
        SignatureHeader header;
        wxMemoryBuffer digests;
        EXPECT_EQ(ReadRdiffSignature(header, &in, digests, c.fileSize, c.blockSize), c.ok)
            << c.what;
        EXPECT_EQ(digests.GetDataLen(), c.digests) << c.what;
    }
    SignatureHeader header;
    wxMemoryBuffer digests;
    EXPECT_FALSE(ReadRdiffSignature(header, nullptr, digests, -1, -1));
}

TEST(DeltaSignature, NewStreamReadsBackWithItsBlockSize) {
    SignatureHeader header;
    std::unique_ptr<wxMemoryOutputStream> out;
    std::int64_t length = 0;
    ASSERT_TRUE(NewSignatureStream(header, out, length, 4096));
    EXPECT_EQ(length, 60);
    EXPECT_EQ(header.BlockSize(), 4096u);
    EXPECT_EQ(header.FileSize(), 0);
    // The new header has file size 0, for which the reader expects exactly one digest; a second
    // one would remain unread.
    const std::string digest(20, '\x11');
    out->Write(digest.data(), digest.size());

    std::string bytes(out->GetLength(), '\0');
    out->CopyTo(bytes.data(), bytes.size());
    wxMemoryInputStream in(bytes.data(), bytes.size());
    SignatureHeader read;
    wxMemoryBuffer digests;
    ASSERT_TRUE(ReadRdiffSignature(read, &in, digests, -1, -1));
    EXPECT_EQ(read.BlockSize(), 4096u);
    EXPECT_EQ(std::string(static_cast<const char*>(digests.GetData()), digests.GetDataLen()),
              digest);
}

TEST(DeltaPolicy, KindAndSizeChooseDeltaAndBlockSize) {
    testing_support::TempDir temp;
    // The file is not created: the policy looks at the path and the size passed in. The cases
    // using it expect the temporary folder to be on a local file system.
    const std::string local = (temp / "video.bin").string();
    struct Case {
        std::string path;
        std::int64_t size;
        bool encrypted;
        bool delta;
        std::int64_t block;
    };
    // 10 MiB shows the effect of `encrypted`: the local row asks for more than 16 MiB and refuses,
    // the default row asks for more than 4 MiB and accepts. 1024 GiB in 4 MiB blocks is 262144
    // digests, or 5242880 bytes, so the block size need not grow. Refused files have their block
    // size checked too.
    const Case cases[] = {
        {"/data/Report.DOC", 300 * KiB, false, true, 64 * KiB},
        {"/data/Report.DOC", 200 * KiB, false, false, 64 * KiB},
        {"/data/sheet.xls", 256 * KiB, false, false, 64 * KiB},  // must exceed the threshold
        {"/c/Repair/Backup/ServiceState/x.dat", 300 * KiB, false, true, 64 * KiB},
        {local, 10 * MiB, false, false, 4 * MiB},
        {local, 10 * MiB, true, true, 1 * MiB},
        {local, 1024 * GiB, false, true, 4 * MiB},
        {"/mail/box.PST", 100 * GiB, false, true, 32 * KiB},
        {"/mail/box.ost", 4 * MiB + 1, false, true, 16 * KiB},
        {"//server/share/data.bin", 5 * MiB, false, true, 1 * MiB},
        {local, -1, false, false, 4 * MiB},
    };
    for (const Case& c : cases) {
        std::int64_t block = 0;
        EXPECT_EQ(ShouldUseDelta(c.path, c.size, &block, c.encrypted), c.delta)
            << c.path << " " << c.size;
        EXPECT_EQ(block, c.block) << c.path << " " << c.size;
        // The cheap test before the path is looked at never refuses what the policy takes.
        if (c.delta) {
            EXPECT_TRUE(MayUseDelta(c.size)) << c.path << " " << c.size;
        }
    }
    // A null block size pointer is allowed when just the decision is wanted.
    EXPECT_TRUE(ShouldUseDelta("/data/Report.doc", 300 * KiB, nullptr, false));
    // One byte over the threshold passes while the exact threshold does not, for the office row
    // and for the shortcut alike.
    EXPECT_TRUE(ShouldUseDelta("/data/Report.doc", 256 * KiB + 1, nullptr, false));
    EXPECT_TRUE(MayUseDelta(256 * KiB + 1));
    EXPECT_FALSE(MayUseDelta(256 * KiB));
    EXPECT_FALSE(MayUseDelta(-1));
}

TEST(DeltaPolicy, BlockSizeGrowsUntilTheDigestsFit) {
    struct Case {
        std::int64_t first, size, block;
    };
    // Size 0 needs no blocks and keeps the first size. For 2^62 bytes even 2 GiB blocks leave 2^31
    // digests, far over the limit, so the cap on the block size ends the loop there.
    const Case cases[] = {
        {16 * KiB, 100 * GiB, 32 * KiB},
        {4 * MiB, 1024 * GiB, 4 * MiB},
        {16 * KiB, 0, 16 * KiB},
        {16 * KiB, std::int64_t{1} << 62, 0x80000000LL},  // stops at 2 GiB
    };
    for (const Case& c : cases)
        EXPECT_EQ(FitDeltaBlockSize(c.first, c.size), c.block) << c.size;
}

}  // namespace

TEST(DeltaPolicy, SharesAreNetworkPathsAndLocalFoldersAreNot) {
    testing_support::TempDir dir;
    const struct {
        std::string path;
        bool local;
    } cases[] = {
        {"//server/share/a.txt", false},
        {"/", true},
        {dir.path().string(), true},
        {(dir.path() / "missing" / "file").string(), true},  // nothing to examine: not a share
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLocalPath(c.path), c.local) << c.path;
}
