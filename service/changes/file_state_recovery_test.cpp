#include "service/changes/file_state_recovery.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/findfile.h"
#include "service/changes/change_monitor_fixture.h"
#include "service/db/file_states.h"
#include "service/db/manifest_fixture.h"
#include "service/db/signature_store.h"
#include "service/db/sqlite_manifest.h"

namespace {

constexpr std::int64_t kBlock = 4096;

class FileStateRecoveryTest : public ChangeMonitorTest {
protected:
    void SetUp() override {
        ChangeMonitorTest::SetUp();
        manifest = new SqliteManifest(wxString(), true, false, 0);
        ASSERT_TRUE(manifest->IsOpen());
    }
    void TearDown() override {
        manifest->Release();
        ChangeMonitorTest::TearDown();
    }
    // `relative` was backed up with `content`: a manifest version of that size, state 1, and
    // the block signature of that content.
    // `alter` changes the header after it was made to describe the version.
    void BackedUp(const std::string& relative, const std::string& content,
                  const std::function<void(SignatureHeader&)>& alter = {}) {
        const std::string version = FixtureVersion(1000, static_cast<long long>(content.size()));
        records.push_back({P(relative).utf8_string(), {version}});
        ASSERT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
        ManifestEntry entry;
        ASSERT_TRUE(ParseManifestEntry(version, entry));
        unsigned char digest[20];
        DecodeHash(entry.hash, digest);
        SignatureHeader header;
        std::unique_ptr<wxMemoryOutputStream> stream;
        std::int64_t length = 0;
        ASSERT_TRUE(NewSignatureStream(header, stream, length, kBlock));
        for (std::size_t at = 0; at == 0 || at < content.size(); at += kBlock) {
            unsigned char digest[20];
            const std::string block = content.substr(at, kBlock);
            SHA1(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
            stream->Write(digest, 20);
        }
        header.SetVersion(entry.backuptime, entry.mtime, entry.filesize, entry.patchsize,
                          std::string(reinterpret_cast<const char*>(digest), 20));
        if (alter)
            alter(header);
        const PathString file(P(relative));
        ASSERT_TRUE(states.SetStates({file}, 1, false));
        ASSERT_TRUE(StoreSignature(*stream, file, states, header));
    }
    void Write(const std::string& relative, const std::string& content) {
        std::filesystem::create_directories((disk / relative).parent_path());
        std::ofstream(disk / relative, std::ios::binary) << content;
    }
    int State(const std::string& relative) { return states.GetState(PathString(P(relative))); }

    SqliteManifest* manifest = nullptr;
    std::vector<FixtureRecord> records;
    FileStates states;
};

TEST_F(FileStateRecoveryTest, RangesAreRebuiltFromTheBlockDigestsOrTheFileIsRebased) {
    const std::string three(3 * kBlock, 'a');
    BackedUp("grown", three);
    // Block 1 changed and two blocks were added.
    std::string grown = three + std::string(2 * kBlock, 'b');
    grown[kBlock + 5] = 'z';
    Write("grown", grown);
    BackedUp("same", "");
    Write("same", "");
    BackedUp("resized", three);
    Write("resized", "x");
    // The manifest's version is not the one the signature describes.
    BackedUp("other", three);
    records.back().versions = {FixtureVersion(2000, 99)};
    ASSERT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h2"))));
    Write("other", three);
    // In state 1, but neither signature nor file.
    ASSERT_TRUE(states.SetStates({PathString(P("missing"))}, 1, false));
    StateSettings::SetRecoverFileStates(true);

    RecoverAllFileStates(*manifest);

    EXPECT_EQ(Sql("SELECT device, filename, type, start, end FROM ops JOIN files ON files.id = "
                  "filename_id ORDER BY filename, ops.rowid"),
              "disk-uuid|/grown|0|4096|8192\n"
              "disk-uuid|/grown|0|12288|20480\n"
              "disk-uuid|/resized|0|0|1\n");
    EXPECT_EQ(State("grown"), 1);
    EXPECT_EQ(State("same"), 1);     // an empty file is one block, unchanged
    EXPECT_EQ(State("resized"), 1);  // its one block differs
    EXPECT_EQ(State("other"), 0);
    EXPECT_EQ(State("missing"), 0);
    EXPECT_FALSE(StateSettings::GetRecoverFileStates());
}

// Ranges the change database did not take (its commit refused) are not a recovery: it stays due
// for the next update, which records them.
TEST_F(FileStateRecoveryTest, ARefusedCommitLeavesTheRecoveryDue) {
    const std::string three(3 * kBlock, 'a');
    BackedUp("grown", three);
    Write("grown", three + std::string(kBlock, 'b'));
    { FilterLogUpdater tables; }
    StateSettings::SetRecoverFileStates(false);
    {
        LockingReader reader;
        RecoverAllFileStates(*manifest);
    }
    EXPECT_TRUE(StateSettings::GetRecoverFileStates());
    EXPECT_EQ(Sql("SELECT count(*) FROM ops"), "0\n");
    RecoverAllFileStates(*manifest);
    EXPECT_FALSE(StateSettings::GetRecoverFileStates());
    EXPECT_EQ(Sql("SELECT start, end FROM ops"), "12288|16384\n");
    EXPECT_EQ(State("grown"), 1);
}

// Any field of the header that differs from the manifest's version means the digests are of
// another version: the file is rebased, no range is made up from them.
TEST_F(FileStateRecoveryTest, ASignatureOfAnotherVersionRebasesTheFile) {
    const std::string content(2 * kBlock, 'a');
    const std::vector<std::pair<std::string, std::function<void(SignatureHeader&)>>> cases = {
        {"backup_time", [](SignatureHeader& h) { h.SetBackupTime(h.BackupTime() + 1); }},
        {"mtime",
         [](SignatureHeader& h) {
             h.SetVersion(h.BackupTime(), h.ModificationTime() + 1, h.FileSize(), h.PatchSize(),
                          h.Digest());
         }},
        {"patch_size",
         [](SignatureHeader& h) {
             h.SetVersion(h.BackupTime(), h.ModificationTime(), h.FileSize(), h.PatchSize() + 1,
                          h.Digest());
         }},
        {"digest", [](SignatureHeader& h) { h.bytes[51] ^= 1; }},
        {"size", [](SignatureHeader& h) { h.SetFileSize(h.FileSize() - 1); }},
        {"kept", nullptr},
    };
    for (const auto& [name, alter] : cases) {
        BackedUp(name, content, alter);
        std::string changed = content;
        changed[0] = 'z';
        Write(name, changed);
    }
    StateSettings::SetRecoverFileStates(true);

    RecoverAllFileStates(*manifest);

    for (const auto& [name, alter] : cases)
        EXPECT_EQ(State(name), alter ? 0 : 1) << name;
    EXPECT_EQ(Sql("SELECT filename, start, end FROM ops JOIN files ON files.id = filename_id"),
              "/kept|0|4096\n");
}

TEST_F(FileStateRecoveryTest, BlindRecoveryKeepsWhatTheLogExplains) {
    const std::string content(kBlock, 'a');
    BackedUp("explained", content);
    BackedUp("late", content);
    BackedUp("unlogged", content);
    for (const char* name : {"explained", "late", "unlogged"})
        Write(name, content + "more");
    // Log times around the files' modification times.
    auto lastWrite = [&](const char* name) {
        platform::WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(platform::GetFileAttributesExW(P(name).wc_str(),
                                                   platform::GetFileExInfoStandard, &data));
        return static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
            data.ftLastWriteTime.dwLowDateTime);
    };
    const std::int64_t written = lastWrite("explained");
    {
        FilterLogUpdater db;
        for (const auto& [name, time] :
             {std::pair<const char*, std::int64_t>{"/explained", written + 10000000},
              {"/late", written + 30000000000LL}}) {
            const FilterLogUpdater::DeviceFile f{"disk-uuid", name};
            db.AddOperation(db.GetOrAddFileId(f), f, 6, time, 0, 0);
        }
    }
    RecoverFromBlindTimestamp(written + 20000000000LL, *manifest);
    // "explained" keeps its log; the others were rechecked: their digests gave a range.
    EXPECT_EQ(Sql("SELECT filename, type FROM ops JOIN files ON id = filename_id ORDER BY "
                  "filename, ops.rowid"),
              "/explained|6\n/late|6\n/late|0\n/unlogged|0\n");
    for (const char* name : {"explained", "late", "unlogged"})
        EXPECT_EQ(State(name), 1) << name;
}

// A file in the place of a backed-up one that is no regular file, or that is reached through a
// folder swapped for a link, is never read: the recovery neither waits on a FIFO, nor reads a
// device without end, nor rebuilds ranges from what a link points at. Each such file is rebased.
TEST_F(FileStateRecoveryTest, FifosDevicesAndFilesBehindLinksAreRebasedUnread) {
    const std::string content(kBlock, 'a');
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path& place)> make;
    };
    const std::filesystem::path elsewhere = disk.parent_path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "file", std::ios::binary) << content;
    const Row rows[] = {
        {"fifo", [](const auto& place) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
        // /dev/zero's numbers: a read of it never ends.
        {"zero",
         [](const auto& place) {
             ASSERT_EQ(::mknod(place.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0)
                 << "device nodes need root";
         }},
        // The folder above the file was swapped for a link to one holding the same content.
        {"swapped/file",
         [&](const auto& place) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), place.parent_path().c_str()), 0);
         }},
    };
    for (const Row& row : rows) {
        BackedUp(row.name, content);
        row.make(disk / row.name);
    }
    // The fixture disk is the one selected root.
    SetRecoveryWalkRoots([this] { return RecoveryRoots{{disk.string()}, {}}; });
    RecoverAllFileStates(*manifest);
    SetRecoveryWalkRoots({});

    EXPECT_EQ(Sql("SELECT count(*) FROM ops"), "0\n");
    for (const Row& row : rows)
        EXPECT_EQ(State(row.name), 0) << row.name;
}

// Below a row a user added, a file is read to rebuild its ranges only when that user may read
// it; one they may not read is rebased unread. The same row as the administrators' reads all.
TEST_F(FileStateRecoveryTest, AUsersRowIsReadOnlyAsFarAsThatUserMay) {
    constexpr uid_t kUser = 65534, kOther = 65533;
    for (const std::filesystem::path& at : {m_root.path(), disk})
        ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
    const std::string content(2 * kBlock, 'a');
    std::string changed = content;
    changed[kBlock] = 'z';
    struct Row {
        const char* name;
        uid_t uid;
        mode_t mode;
        bool theirs;  // readable by the user
    };
    const Row rows[] = {
        {"mine", kUser, 0600, true},
        {"public", 0, 0644, true},
        {"others", kOther, 0600, false},
        {"closed/inside", kOther, 0644, false},
    };
    for (const bool users : {true, false}) {
        SCOPED_TRACE(users ? "the user's row" : "the administrators' row");
        // Each round its own files: a rebased file keeps no signature to read again.
        const std::string round = users ? "user/" : "admins/";
        for (const Row& row : rows) {
            const std::string name = round + row.name;
            BackedUp(name, content);
            Write(name, changed);
            ASSERT_EQ(::chown((disk / name).c_str(), row.uid, row.uid), 0);
            ASSERT_EQ(::chmod((disk / name).c_str(), row.mode), 0);
        }
        ASSERT_EQ(::chown((disk / round / "closed").c_str(), kOther, kOther), 0);
        ASSERT_EQ(::chmod((disk / round / "closed").c_str(), 0700), 0);
        SetRecoveryWalkRoots([&] {
            RecoveryRoots roots{{disk.string()}, {}};
            if (users)
                roots.owners[disk.string()] = kUser;
            return roots;
        });
        RecoverAllFileStates(*manifest);
        SetRecoveryWalkRoots({});
        for (const Row& row : rows)
            EXPECT_EQ(State(round + row.name), row.theirs || !users ? 1 : 0) << row.name;
    }
}

TEST_F(FileStateRecoveryTest, WithoutAManifestEverythingIsRebased) {
    BackedUp("a", "x");
    {
        FilterLogUpdater db;
        const FilterLogUpdater::DeviceFile f{"disk-uuid", "/a"};
        db.AddOperation(db.GetOrAddFileId(f), f, 0, 1, 0, 1);
    }
    // The default manifest is a folder here: it cannot be opened.
    std::filesystem::create_directories(DataFilePath("manifest.dat"));
    SqliteManifest* slot = nullptr;
    EXPECT_FALSE(GetRecoveryManifest(slot));
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(State("a"), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM files; SELECT count(*) FROM ops"), "0\n0\n");
    // A given manifest is shared, not opened again.
    slot = manifest;
    EXPECT_TRUE(GetRecoveryManifest(slot));
    EXPECT_EQ(slot, manifest);
    manifest->Release();
}

}  // namespace
