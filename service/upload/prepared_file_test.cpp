#include "service/upload/prepared_file.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "cobrin/storage/cipherstream.h"
#include "service/db/crc32c.h"
#include "service/db/sqlite_manifest.h"
#include "service/settings/settings_testing.h"
#include "service/settings/statesettings.h"
#include "service/upload/held_bytes.h"

namespace {

class ManifestRecordTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        manifest = std::make_unique<SqliteManifest>(
            wxString::FromUTF8((m_root.path() / "manifest.test").string()), false, false, 0);
        ASSERT_TRUE(manifest->IsOpen());
    }

    std::unique_ptr<PreparedFile> File(const std::string& name, std::uint32_t backuptime,
                                       std::int64_t size, std::uint32_t seed) {
        ManifestEntry e;
        e.backuptime = backuptime;
        e.mtime = 1000;
        e.ctime = 900;
        e.filesize = size;
        e.compressedsize = -1;
        e.patchsize = size;
        e.hash = std::string(40, 'a');
        const std::string text = FormatFileMetadata(e);
        const std::uint32_t sum = __builtin_bswap32(~crc32cUpdate(seed, text.data(), text.size()));
        return std::make_unique<PreparedFile>(
            wxString::FromUTF8(name), Cobrin::DirtyRanges{}, std::string(20, '\xaa'), e, 0, sum,
            nullptr, nullptr, wxString(), nullptr, std::string(), std::string(), false, nullptr);
    }

    std::unique_ptr<SqliteManifest> manifest;
};

// The versions of a batch and the manifest's running hash go in together; a file still
// unsent (backup time 0) changes neither; the stored checksum chains over name and versions.
TEST_F(ManifestRecordTest, BatchRowsAndHashAreRecordedTogether) {
    auto a = File("/d/a", 100, 32, ChecksumSeed("/d/a", std::nullopt));
    auto b = File("/d/b", 0, 48, ChecksumSeed("/d/b", std::nullopt));
    std::vector<PreparedFile*> batch = {a.get(), b.get()};
    ASSERT_TRUE(PreparedFile::AddToManifest(batch, *manifest));
    EXPECT_EQ(std::string(manifest->GetHash().utf8_str()),
              PreparedFile::ExtendManifestHash({a.get()}, ""));
    std::int32_t stored = 0;
    auto latest = manifest->GetPatchInfo(&stored, "/d/a", -1);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->filesize, 32);
    const std::string all = std::string("/d/a") + FormatFileMetadata(a->Entry());
    EXPECT_EQ(static_cast<std::uint32_t>(stored),
              __builtin_bswap32(crc32c(all.data(), all.size())));
    EXPECT_FALSE(manifest->GetPatchInfo(nullptr, "/d/b", -1));

    // The next version continues the chain from the stored sum.
    auto again = File("/d/a", 200, 64, ChecksumSeed("/d/a", stored));
    ASSERT_TRUE(PreparedFile::AddToManifest({again.get()}, *manifest));
    manifest->GetPatchInfo(&stored, "/d/a", -1);
    const std::string both = all + FormatFileMetadata(again->Entry());
    EXPECT_EQ(static_cast<std::uint32_t>(stored),
              __builtin_bswap32(crc32c(both.data(), both.size())));
}

// The running hash goes over a batch's stored versions in the order the service stored them
// (their backup times), whatever order their answers came in; an unsent file is left out.
TEST_F(ManifestRecordTest, RunningHashFollowsTheOrderTheServiceStoredTheVersionsIn) {
    auto link = [](const std::string& hash, const std::string& name) {
        const std::string text = hash + name + std::string(40, 'a');
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        std::string hex;
        for (unsigned char c : digest)
            hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        return hex;
    };
    auto later = File("/d/later", 200, 16, 0xFFFFFFFF);
    auto unsent = File("/d/unsent", 0, 16, 0xFFFFFFFF);
    auto earlier = File("/d/earlier", 150, 16, 0xFFFFFFFF);
    const std::string start = std::string(40, '7');
    EXPECT_EQ(PreparedFile::ExtendManifestHash({later.get(), unsent.get(), earlier.get()}, start),
              link(link(start, "/d/earlier"), "/d/later"));
    EXPECT_EQ(PreparedFile::ExtendManifestHash({later.get()}, ""), link("", "/d/later"));
}

// A failure inside the batch leaves neither rows nor a new "_hash" behind, and asks the next
// job to download the manifest again.
TEST_F(ManifestRecordTest, FailedBatchChangesNothingAndAsksForTheManifest) {
    manifest->database().ExecuteUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.filename = '/d/bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    manifest->SetHash("0123456789012345678901234567890123456789");
    StateSettings::SetRedownloadManifest(false);
    auto good = File("/d/good", 100, 16, 0xFFFFFFFF);
    auto bad = File("/d/bad", 101, 16, 0xFFFFFFFF);
    EXPECT_FALSE(PreparedFile::AddToManifest({good.get(), bad.get()}, *manifest));
    EXPECT_EQ(manifest->GetHash(), "0123456789012345678901234567890123456789");
    EXPECT_FALSE(manifest->GetPatchInfo(nullptr, "/d/good", -1));
    EXPECT_TRUE(StateSettings::GetRedownloadManifest());
}

// A deletion version moves the live rows of the file to the deleted table.
TEST_F(ManifestRecordTest, DeletionVersionMovesTheFileToTheDeletedTable) {
    auto a = File("/d/a", 100, 32, 0xFFFFFFFF);
    ASSERT_TRUE(PreparedFile::AddToManifest({a.get()}, *manifest));
    auto gone = File("/d/a", 200, -1, 0xFFFFFFFF);
    ASSERT_TRUE(PreparedFile::AddToManifest({gone.get()}, *manifest));
    EXPECT_FALSE(manifest->HasFile("/d/a"));
    auto latest = manifest->GetPatchInfo(nullptr, "/d/a", -1);
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->IsDeletion());
}

// The send thread records batches while the prepare thread looks up baselines in the same
// manifest: a reader sees whole batches only, and neither thread steps the other's statement
// or name cache.
TEST_F(ManifestRecordTest, BaselineLookupsWhileBatchesAreRecordedSeeWholeBatches) {
    auto base = File("/d/base", 100, 32, 0xFFFFFFFF);
    ASSERT_TRUE(PreparedFile::AddToManifest({base.get()}, *manifest));
    constexpr int kBatches = 40;
    constexpr int kBatchSize = 16;
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    auto lookups = [&] {
        while (!done.load()) {
            std::int32_t stored = 0;
            auto latest = manifest->GetPatchInfo(&stored, "/d/base", -1);
            std::int64_t count = 0, size = 0;
            if (!latest || latest->filesize != 32 || !manifest->HasFile("/d/base") ||
                !manifest->GetTotals(0, count, size) || (count - 1) % kBatchSize != 0) {
                faults.fetch_add(1);
            }
        }
    };
    std::thread first(lookups), second(lookups);
    for (int b = 0; b < kBatches; ++b) {
        std::vector<std::unique_ptr<PreparedFile>> files;
        std::vector<PreparedFile*> batch;
        for (int i = 0; i < kBatchSize; ++i) {
            files.push_back(File("/w/" + std::to_string(b) + "/" + std::to_string(i),
                                 static_cast<std::uint32_t>(200 + b), 16, 0xFFFFFFFF));
            batch.push_back(files.back().get());
        }
        EXPECT_TRUE(PreparedFile::AddToManifest(batch, *manifest));
    }
    done.store(true);
    first.join();
    second.join();
    EXPECT_EQ(faults.load(), 0);
    std::int64_t count = 0, size = 0;
    ASSERT_TRUE(manifest->GetTotals(0, count, size));
    EXPECT_EQ(count, 1 + kBatches * kBatchSize);
}

// The contexts the keys keep for their streams follow the keys: set again after a use (or a
// copy's changed), a stream enciphers under the key given now, never an earlier one.
TEST(UploadKeysTest, StreamsFollowTheKeyGivenNow) {
    const std::string plain(5000, 'p');
    auto read = [&](const Veltan::Stream::ptr& stream) {
        std::string out(20000, '\0');
        std::size_t n = 0;
        while (std::size_t got = stream->read(out.data() + n, out.size() - n)) {
            n += got;
        }
        out.resize(n);
        return out;
    };
    auto memory = [&]() -> Veltan::Stream::ptr {
        auto held = HeldBytesStream::Reserve(plain.size());
        held->write(plain.data(), plain.size());
        held->seek(0, Veltan::Stream::BEGIN);
        return held;
    };
    const std::string aes1(32, '\x11'), aes2(32, '\x22'), fish = "blowfish key 16b";
    const std::string byAes1 = read(std::make_shared<Cobrin::AESStream>(memory(), aes1, true));
    const std::string byAes2 = read(std::make_shared<Cobrin::AESStream>(memory(), aes2, true));
    const std::string byFish = read(std::make_shared<Cobrin::BlowfishStream>(memory(), fish, true));
    ASSERT_NE(byAes1, byAes2);

    UploadKeys keys;
    EXPECT_EQ(read(keys.Encipher(memory())), plain);
    keys.aes = aes1;
    EXPECT_EQ(read(keys.Encipher(memory())), byAes1);
    EXPECT_EQ(read(keys.Encipher(memory(), 1)), byAes1);
    UploadKeys copy = keys;
    copy.aes = aes2;
    EXPECT_EQ(read(copy.Encipher(memory())), byAes2);
    EXPECT_EQ(read(keys.Encipher(memory())), byAes1);
    keys.aes.clear();
    keys.blowfish = fish;
    EXPECT_EQ(read(keys.Encipher(memory())), byFish);
    keys.aes = aes2;
    EXPECT_EQ(read(keys.Encipher(memory())), byAes2);
}

}  // namespace
