/*
 * Checks that signatures survive a trip through the file-state database. The fixture installs
 * in-memory settings and builds signatures the way an upload would; the tests read them back,
 * continue one, and damage the stored bytes to see them refused. A file needs a row from
 * UpdateFromScan() before it can take a signature.
 */
#include "service/db/signature_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "testing/support/testing.h"

namespace {

using testing_support::runCommand;

class SignatureStoreTest : public ::testing::Test {
protected:
    SignatureStoreTest() { SetDatabaseSettings(&settings); }
    // Runs before the members are destroyed, so the global pointer is cleared while `settings`
    // still exists.
    ~SignatureStoreTest() override { SetDatabaseSettings(nullptr); }

    // A signature as the upload pipeline leaves it: header with block and file size, then one
    // (patterned) digest per block.
    bool storeFor(const PathString& file, std::int64_t size, std::int64_t block) {
        SignatureHeader header;
        std::unique_ptr<wxMemoryOutputStream> stream;
        std::int64_t length = 0;
        if (!NewSignatureStream(header, stream, length, static_cast<std::uint32_t>(block)))
            return false;
        // One digest per started block: size 8193 with block 4096 gives 8192 / 4096 = 2, plus one,
        // so 3 digests. Size 0 gives one digest too, because -1 / block truncates to 0.
        const std::int64_t digests = ((size - 1) / block) * kDigestLength + kDigestLength;
        const std::string bytes = testing_support::patterned(static_cast<size_t>(digests));
        stream->Write(bytes.data(), bytes.size());
        header.SetFileSize(size);
        return StoreSignature(*stream, file, states, header);
    }

    TempDataRoot root;
    MemoryDatabaseSettings settings;
    FileStates states;
};

// Files made by the system's tools, sparse or allocated, have signatures sized by their length.
TEST_F(SignatureStoreTest, SignaturesOfRealFilesReadBack) {
    const std::string folder = root.path().string();
    runCommand(
        "cd '" + folder +
        "' && truncate -s 0 empty && truncate -s 1G sparse && "
        "fallocate -l 5M allocated && dd if=/dev/zero of=written bs=65552 count=1 2>/dev/null");
    // The sizes are 0, 1 GiB, 5 MiB and 65552 bytes, the last being 65536 + 16, so not a round
    // power of two.
    for (const char* name : {"empty", "sparse", "allocated", "written"}) {
        const std::string path = folder + "/" + name;
        struct stat info {};
        ASSERT_EQ(0, ::stat(path.c_str(), &info)) << name;
        const PathString file(wxString::FromUTF8(path));
        ASSERT_TRUE(states.UpdateFromScan({{file, 1, info.st_size, 0}}));
        std::int64_t block = 0;
        // Called for the block size it puts into `block`; its answer doesn't matter here, as a
        // signature is stored in each case.
        ShouldUseDelta(path, info.st_size, &block, false);
        ASSERT_TRUE(storeFor(file, info.st_size, block)) << name;

        SignatureHeader header;
        wxMemoryBuffer digests;
        ASSERT_TRUE(ReadAdsSignature(file, states, header, digests)) << name;
        EXPECT_EQ(info.st_size, header.FileSize()) << name;
        EXPECT_EQ(static_cast<std::uint32_t>(block), header.BlockSize()) << name;
        EXPECT_EQ(static_cast<size_t>(((info.st_size - 1) / block + 1) * kDigestLength),
                  digests.GetDataLen())
            << name;
    }
}

TEST_F(SignatureStoreTest, AppendContinuesAfterTheHeaderAndCorruptionReadsAsNone) {
    const PathString file("/data/a.bin");
    ASSERT_TRUE(states.UpdateFromScan({{file, 1, 100, 0}}));
    SignatureHeader header;
    wxMemoryBuffer digests;
    EXPECT_FALSE(ReadAdsSignature(file, states, header, digests));  // none stored yet
    EXPECT_EQ(nullptr, OpenSignatureStream(file, states));

    ASSERT_TRUE(storeFor(file, 100, 4096));
    std::int64_t length = 0;
    std::unique_ptr<wxMemoryOutputStream> stream;
    ASSERT_TRUE(LoadSignatureForAppend(file, length, states, header, stream));
    EXPECT_EQ(kSignaturePrefixLength, length);
    EXPECT_EQ(4096u, header.BlockSize());
    EXPECT_EQ(100, header.FileSize());
    EXPECT_EQ(kSignaturePrefixLength, stream->TellO());

    // A file absent from the states cannot take a signature.
    EXPECT_FALSE(storeFor(PathString("/data/unknown"), 100, 4096));

    // A stored header claiming a huge file does not match its digests: no signature.
    wxMemoryBuffer stored;
    ASSERT_TRUE(states.GetRdiff(stored, file));
    auto* bytes = static_cast<unsigned char*>(stored.GetData());
    // Byte 27 of the blob: 4 for the magic, 16 to the size field, and 7 to the highest byte of
    // that little-endian number.
    bytes[4 + 16 + 7] = 0x7F;  // file size near 2^63
    ASSERT_TRUE(states.SetRdiff(file, stored));
    EXPECT_FALSE(ReadAdsSignature(file, states, header, digests));
    EXPECT_EQ(0u, digests.GetDataLen());
    // `bytes` still points into `stored`, so the damaged size from above is written again along
    // with the bad magic; the append check stops at the magic.
    bytes[0] ^= 0xFF;  // wrong magic
    ASSERT_TRUE(states.SetRdiff(file, stored));
    EXPECT_FALSE(LoadSignatureForAppend(file, length, states, header, stream));
}

}  // namespace
