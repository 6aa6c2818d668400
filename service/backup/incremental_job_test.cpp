// Jobs end to end against the account and storage test services: the first uploads the tree
// through the upload pipeline, the next takes exactly what changes.dat recorded since.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/errors.h"
#include "platform/faults.h"
#include "service/backup/backup_fixture.h"
#include "service/backup/job_services.h"
#include "service/changes/filter_log_updater.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/file_states.h"
#include "service/db/history_store.h"
#include "service/db/invalid_files.h"
#include "service/db/set_contents.h"
#include "service/db/sqlite_manifest.h"
#include "service/helpers/filetime.h"
#include "service/upload/worker_threads.h"
#include "veltan/config.h"

namespace {

using namespace backup_testing;

class IncrementalJobTest : public BackupWithStorageTest {
protected:
    void SetUp() override {
        BackupWithStorageTest::SetUp();
        StartAccount();
        if (IsSkipped())
            return;
        BackupJobServices services = ServiceBackupJobServices();
        // A change monitor answers, so a job after the first merges changes.dat instead of
        // walking; the rule files it would be given are not this test's subject.
        services.checkFilterDriver = [](const JobStop&, bool& present) {
            present = true;
            return 0;
        };
        services.updateFilterRules = nullptr;
        services.runUpload = RunUpload;
        SetBackupJobServices(services);
    }

    // What the change monitor's log would have brought into changes.dat for `path`.
    static void Logged(const fs::path& path, int type, std::int64_t start = 0,
                       std::int64_t end = 0) {
        FilterLogUpdater changes;
        const auto location = VolumeLocationHelper::GetVolumeLocation(W(path));
        const std::int64_t id = changes.GetOrAddFileId(location);
        ASSERT_NE(id, -1);
        ASSERT_TRUE(changes.AddOperation(id, location, type, GetSystemFileTime(), start, end));
    }

    // Runs a job; `chosen` receives its files to prepare as the upload is handed them (the
    // upload takes them out of the map), `flags` the details flags chosen for them.
    std::unique_ptr<BackupAgent> Job(std::map<wxString, std::uint64_t>& chosen) {
        chosen.clear();
        flags.clear();
        return RunJob([this, &chosen](BackupAgent& agent, const std::string& step) {
            if (step != "upload")
                return;
            agent.Chosen()->ForEachQueued(
                [&](const JobFiles::Queued& q) { chosen[q.path.GetFullPath()] = q.weight; });
            agent.Chosen()->ForEachDetail(
                [&](const HistoryDetailsEntry& d) { flags[d.path.GetFullPath()] = d.flags; });
        });
    }
    std::map<wxString, std::uint32_t> flags;
};

TEST_F(IncrementalJobTest, TheNextJobTakesExactlyWhatChangesDatRecorded) {
    // Big enough for a delta signature (its kind's threshold is 256 KiB).
    const std::string big = testing_support::patterned(300 * 1024);
    WriteFile(tree / "big.doc", big);
    WriteFile(tree / "edited.txt", std::string(3000, 'e'));
    WriteFile(tree / "same.txt", "same");
    WriteFile(tree / "sub/removed.txt", "removed");
    WriteFile(tree / "sub/same.txt", "same too");
    SelectFolders({tree});

    std::map<wxString, std::uint64_t> chosen;
    auto first = Job(chosen);
    ASSERT_EQ(first->Result(), 0) << testing::PrintToString(first->StepsReached());
    EXPECT_EQ(chosen.size(), 5u);
    for (const auto& [path, chosenFlags] : flags)
        EXPECT_EQ(chosenFlags & 0xC, 0x4u) << path;
    {
        SqliteManifest* manifest = SqliteManifest::Open(nullptr, wxString(), false, true);
        ASSERT_TRUE(manifest && manifest->IsOpen());
        for (const char* name : {"big.doc", "edited.txt", "same.txt", "sub/removed.txt"})
            EXPECT_TRUE(manifest->HasFile(W(tree / name))) << name;
        manifest->Release();
    }
    FileStates states;
    ASSERT_EQ(states.GetState(PathString(W(tree / "big.doc"))), 1);
    states.Close();

    // One block rewritten in place, a file rewritten through a mapping (the monitor's
    // SECTION_SYNC), a new file, a deleted one; the rest untouched.
    std::string edited = big;
    edited[2 * 4096 + 7] ^= 0x55;
    WriteFile(tree / "big.doc", edited);
    Logged(tree / "big.doc", 0, 2 * 4096, 3 * 4096);
    WriteFile(tree / "edited.txt", std::string(3000, 'f'));
    Logged(tree / "edited.txt", 6);
    WriteFile(tree / "sub/new.txt", "new file");
    Logged(tree / "sub/new.txt", 1);
    fs::remove(tree / "sub/removed.txt");
    Logged(tree / "sub/removed.txt", 3);

    auto second = Job(chosen);
    ASSERT_EQ(second->Result(), 0) << testing::PrintToString(second->StepsReached());
    // A patch weighs its changed bytes, a file backed up before and now sent whole 0, a new
    // file its size.
    const std::map<wxString, std::uint64_t> expected{
        {W(tree / "big.doc"), 4096}, {W(tree / "edited.txt"), 0}, {W(tree / "sub/new.txt"), 8}};
    EXPECT_EQ(chosen, expected);
    EXPECT_EQ(flags.at(W(tree / "big.doc")) & 0xC, 0x8u);
    EXPECT_EQ(flags.at(W(tree / "edited.txt")) & 0xC, 0x4u);
    EXPECT_EQ(flags.at(W(tree / "sub/new.txt")) & 0xC, 0x4u);
    EXPECT_EQ(flags.at(W(tree / "sub/removed.txt")) & 0x40000, 0x40000u);
    EXPECT_EQ(flags.count(W(tree / "same.txt")), 0u);
    EXPECT_EQ(flags.count(W(tree / "sub/same.txt")), 0u);
    EXPECT_EQ(second->History().filesDeleted, 1);

    // The service holds the new content of every changed file.
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, wxString(), false, true);
    ASSERT_TRUE(manifest && manifest->IsOpen());
    EXPECT_TRUE(manifest->HasFile(W(tree / "sub/new.txt")));
    manifest->Release();

    // Nothing changed since: the third job has nothing to take.
    auto third = Job(chosen);
    EXPECT_EQ(third->Result(), 0);
    EXPECT_TRUE(chosen.empty()) << testing::PrintToString(chosen);
}

// A change log that cannot be read when the job chooses its files names too few of them: every
// file that would be patched is taken (compared with its stored signature), none is left out as
// unchanged for want of a logged change. (Another file's logged change keeps the job from
// taking the last job's outcome without a look.)
TEST_F(IncrementalJobTest, AChangeLogThatCannotBeReadTakesEveryPatchableFile) {
    const std::string big = testing_support::patterned(300 * 1024);
    WriteFile(tree / "big.doc", big);
    WriteFile(tree / "small.txt", "small");
    SelectFolders({tree});
    std::map<wxString, std::uint64_t> chosen;
    ASSERT_EQ(Job(chosen)->Result(), 0);
    FileStates states;
    ASSERT_EQ(states.GetState(PathString(W(tree / "big.doc"))), 1);
    states.Close();

    // Changed in place, and the change lost with the log: the scan's merge still reads it,
    // the choice that follows cannot.
    std::string edited = big;
    edited[5 * 4096] ^= 0x55;
    WriteFile(tree / "big.doc", edited);
    Logged(tree / "small.txt", 6);
    auto job = RunJob([&](BackupAgent& agent, const std::string& step) {
        if (step == "selection")
            Sqlite3(DataFilePath("changes.dat"), "DROP TABLE ops;");
        if (step == "upload")
            agent.Chosen()->ForEachQueued(
                [&](const JobFiles::Queued& q) { chosen[q.path.GetFullPath()] = q.weight; });
    });
    EXPECT_EQ(job->Result(), 0) << testing::PrintToString(job->StepsReached());
    EXPECT_EQ(chosen.count(W(tree / "big.doc")), 1u) << "the patchable file was left out";
}

// After a job that left nothing to do (an upload that sent every file it chose, or a pass over
// the files that found nothing), a job with nothing changed since takes that job's outcome
// instead of reading every file's rows again, and ends exactly as the full pass does: the same
// steps, figures, history row and nothing chosen.
TEST_F(IncrementalJobTest, ANothingChangedJobEndsAsTheFullPassDidWithoutIt) {
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "sub/b.txt", std::string(5000, 'b'));
    SelectFolders({tree});
    std::map<wxString, std::uint64_t> chosen;
    ASSERT_EQ(Job(chosen)->Result(), 0);
    EXPECT_EQ(chosen.size(), 2u);
    // simple.map went up lately: a job with nothing to send sends nothing.
    StateSettings::SetLastSimpleMap(wxDateTime::Now());
    const auto lastHistory = [] {
        HistoryStore store;
        store.Open();
        auto last = store.GetLastBackup();
        std::pair<std::int64_t, std::int64_t> figures{-1, -1};
        if (last)
            figures = {last->files, last->size};
        return figures;
    };
    auto afterUpload = Job(chosen);
    ASSERT_EQ(afterUpload->Result(), 0) << testing::PrintToString(afterUpload->StepsReached());
    EXPECT_TRUE(afterUpload->TookUnchangedPass());
    const auto afterUploadHistory = lastHistory();

    // The scan cache's rows rewritten as they were: the next job reads them all again.
    SetContents().ExecuteUpdate("UPDATE files SET size=size WHERE 1");
    auto full = Job(chosen);
    ASSERT_EQ(full->Result(), 0) << testing::PrintToString(full->StepsReached());
    EXPECT_FALSE(full->TookUnchangedPass());
    const auto fullHistory = lastHistory();

    auto quick = Job(chosen);
    ASSERT_EQ(quick->Result(), 0) << testing::PrintToString(quick->StepsReached());
    EXPECT_TRUE(quick->TookUnchangedPass());
    for (const BackupAgent* job : {afterUpload.get(), quick.get()}) {
        EXPECT_EQ(job->StepsReached(), full->StepsReached());
        EXPECT_EQ(job->History().files, 2);
        EXPECT_EQ(job->History().files, full->History().files);
        EXPECT_EQ(job->History().size, full->History().size);
        EXPECT_EQ(job->History().filesDeleted, full->History().filesDeleted);
        EXPECT_EQ(job->EstimatedUploadSize(), 0u);
        EXPECT_EQ(job->Chosen()->QueuedCount(), 0u);
        EXPECT_EQ(job->Chosen()->DetailCount(), 0u);
    }
    EXPECT_EQ(lastHistory(), fullHistory);
    EXPECT_EQ(afterUploadHistory, fullHistory);
}

// Only files sent and recorded with no other mark leave nothing for the next pass to do.
TEST(EverythingChosenWasSent, OnlyFilesSentWithNoOtherMark) {
    const struct {
        std::vector<std::uint32_t> flags;
        bool sent;
    } cases[] = {
        {{}, true},
        {{0x7, 0xB, 0x3}, true},  // sent whole, as a patch, without a kind
        {{0x7, 0x5}, false},      // one prepared, not sent
        {{0x7, 0x7 | 0x200}, false},
        {{0x7 | 0x100}, false},  // locked
        {{0x7 | 0x20}, false},   // not sent whole
        {{0x7 | 0x40}, false},   // to be sent whole next
        {{0x7 | 0x80}, false},   // interrupted
        {{0x40000}, false},      // deleted
        {{0x7 | 0x800000}, false},
    };
    for (const auto& c : cases) {
        JobFiles chosen;
        int n = 0;
        for (const std::uint32_t flags : c.flags) {
            HistoryDetailsEntry entry;
            entry.path = PathString(wxString::Format("/t/f%d", ++n));
            entry.flags = flags;
            chosen.Put(entry);
        }
        EXPECT_EQ(EverythingChosenWasSent(chosen), c.sent) << testing::PrintToString(c.flags);
    }
}

// Whatever the pass over the files would see differently since the last unchanged pass makes
// the next job take the full pass: a logged change, a write of the file states, the invalid
// versions, the scan cache (rows rewritten as they were too) or the manifest, a manifest the
// service holds otherwise, a selection or default exclusion that changed, a map due, a rebase.
TEST_F(IncrementalJobTest, AnythingThePassWouldSeeDifferentlyTakesTheFullPass) {
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "b.txt", "bb");
    SelectFolders({tree});
    std::map<wxString, std::uint64_t> chosen;
    const auto manifestSql = [](const char* sql) {
        SqliteManifest* manifest = SqliteManifest::Open(nullptr, wxString(), false, true);
        ASSERT_TRUE(manifest && manifest->IsOpen());
        {
            const auto hold = manifest->Lock();
            manifest->database().ExecuteUpdate(sql);
        }
        manifest->Release();
    };
    const struct {
        const char* event;
        std::function<void()> apply;
        bool uploads;
    } events[] = {
        {"a change logged",
         [&] {
             WriteFile(tree / "a.txt", "edited");
             Logged(tree / "a.txt", 6);
         },
         true},
        {"a file state written", [&] { FileStates().SetFullState(PathString(W(tree / "b.txt"))); },
         false},
        {"an invalid version recorded",
         [&] { InvalidFilesHelper().Add(W(tree / "none.txt"), "1"); }, false},
        {"a scan cache row rewritten as it was",
         [&] { SetContents().ExecuteUpdate("UPDATE files SET size=size WHERE 1"); }, false},
        {"a manifest row written",
         [&] { manifestSql("UPDATE files SET checksum=checksum+1 WHERE 1"); }, false},
        {"a version deleted at the service by another client",
         [&] {
             onJobThread([&](connect_testing::JobThread& thread, Veltan::IOManager& iom) {
                 VeltanConnector connector(&iom, true, false);
                 ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
                 connector.GetStorageClient()->_delete((tree / "b.txt").string());
             });
         },
         true},
        {"a default exclusion added", [&] { defaultExcluded.push_back(W(tree / "none")); }, false},
        {"a selection changed", [&] { SelectFolders({tree}, {tree / "none"}); }, false},
        {"simple.map due", [&] { StateSettings::SetLastSimpleMap(wxDateTime(std::time_t{0})); },
         true},
        {"a rebase asked for", [&] { OptionsSettings::SetRebase(true); }, true},
    };
    ASSERT_EQ(Job(chosen)->Result(), 0);
    for (const auto& e : events) {
        StateSettings::SetLastSimpleMap(wxDateTime::Now());
        bool settled = false;
        for (int i = 0; i < 3 && !settled; ++i) {
            auto job = Job(chosen);
            ASSERT_EQ(job->Result(), 0) << e.event;
            settled = job->TookUnchangedPass();
        }
        ASSERT_TRUE(settled) << e.event;
        e.apply();
        auto job = Job(chosen);
        EXPECT_EQ(job->Result(), 0) << e.event;
        EXPECT_FALSE(job->TookUnchangedPass()) << e.event;
        const std::vector<std::string> steps = job->StepsReached();
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "upload") == 1, e.uploads)
            << e.event << testing::PrintToString(steps);
    }
}

// A folder that is there but cannot be listed looks empty to a full walk: its files must not be
// sent as deleted, while a file really gone beside it still is.
TEST_F(IncrementalJobTest, FilesOfAFolderThatCannotBeListedAreNotDeleted) {
    BackupJobServices services = GetBackupJobServices();
    // No change monitor: every job walks the selection in full.
    services.checkFilterDriver = [](const JobStop&, bool& present) {
        present = false;
        return 0;
    };
    SetBackupJobServices(services);
    WriteFile(tree / "gone.txt", "gone");
    WriteFile(tree / "stays.txt", "stays");
    WriteFile(tree / "locked/kept.txt", "kept");
    WriteFile(tree / "locked/deeper/kept too.txt", "kept too");
    SelectFolders({tree});
    std::map<wxString, std::uint64_t> chosen;
    auto first = Job(chosen);
    ASSERT_EQ(first->Result(), 0) << testing::PrintToString(first->StepsReached());
    ASSERT_EQ(chosen.size(), 4u);

    fs::remove(tree / "gone.txt");
    const wxString locked = W(tree / "locked");
    services.beforeListing = [locked](const wxString& folder) {
        if (folder == locked)
            platform::injectFault("FindFirstFileW", platform::ERROR_ACCESS_DENIED);
    };
    SetBackupJobServices(services);
    auto second = Job(chosen);
    platform::clearInjectedFaults();
    ASSERT_EQ(second->Result(), 0) << testing::PrintToString(second->StepsReached());
    EXPECT_EQ(second->History().filesDeleted, 1);
    EXPECT_EQ(flags.at(W(tree / "gone.txt")) & 0x40000, 0x40000u);
    for (const char* name : {"locked/kept.txt", "locked/deeper/kept too.txt"})
        EXPECT_EQ(flags.count(W(tree / name)) ? flags.at(W(tree / name)) & 0x40000 : 0, 0u) << name;

    // Listable again: nothing more is deleted.
    services.beforeListing = nullptr;
    SetBackupJobServices(services);
    auto third = Job(chosen);
    ASSERT_EQ(third->Result(), 0) << testing::PrintToString(third->StepsReached());
    EXPECT_EQ(third->History().filesDeleted, 0);
}

// A local user swaps a folder of the selection for a link to a folder outside it after the scan
// found its file and before the upload opens it: the upload never reads through the link (the
// file fails to open and is flagged so, the job says files failed to open); the others open.
// With the folder back, the next job takes the full pass and chooses that file again.
TEST_F(IncrementalJobTest, AFolderSwappedForALinkBeforeTheUploadIsNotReadThrough) {
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "sub/file.txt", "mine");
    const fs::path outside = m_root.path() / "outside";
    WriteFile(outside / "file.txt", "not the user's to back up");
    SelectFolders({tree});
    auto job = RunJob([&](BackupAgent&, const std::string& step) {
        if (step != "upload")
            return;
        fs::rename(tree / "sub", m_root.path() / "moved");
        fs::create_directory_symlink(outside, tree / "sub");
    });
    EXPECT_NE(job->Result(), 0);
    ASSERT_NE(job->Chosen(), nullptr);
    const auto moved = job->Chosen()->Find(PathString(W(tree / "sub/file.txt")));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->flags & 0x200, 0x200u);
    const auto kept = job->Chosen()->Find(PathString(W(tree / "a.txt")));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->flags & 0x200, 0u);

    fs::remove(tree / "sub");
    fs::rename(m_root.path() / "moved", tree / "sub");
    StateSettings::SetLastSimpleMap(wxDateTime::Now());
    std::map<wxString, std::uint64_t> chosen;
    auto next = Job(chosen);
    EXPECT_EQ(next->Result(), 0);
    EXPECT_FALSE(next->TookUnchangedPass());
    EXPECT_EQ(chosen.count(W(tree / "sub/file.txt")), 1u) << testing::PrintToString(chosen);
}

// Jobs keep their manifest's "_hash" equal to the storage service's manifest tag: uploads sent
// side by side in several batches, and deletions, extend both the same way, so the next job is
// answered "not modified" and downloads nothing (a download switches to a fresh manifest file).
// A change another client made, or a version planted in the service's store, makes the next job
// download the manifest, after which the two agree again.
TEST_F(IncrementalJobTest, UnchangedManifestIsNotDownloadedAgainAndAChangedOneIs) {
    BackupJobServices services = GetBackupJobServices();
    services.checkFilterDriver = [](const JobStop&, bool& present) {
        present = false;
        return 0;
    };
    SetBackupJobServices(services);
    auto perBatch = Veltan::Config::lookup<unsigned int>("minibackup.files", 1000u,
                                                         "Maximum number of files in a minibackup");
    const std::string savedPerBatch = perBatch->toString();
    perBatch->fromString("7");
    auto job = [this] {
        auto agent = RunJob();
        EXPECT_EQ(agent->Result(), 0) << testing::PrintToString(agent->StepsReached());
        return StateSettings::GetManifestNumber();
    };
    for (int i = 0; i < 40; ++i)
        WriteFile(tree / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)),
                  std::string(100 + i, static_cast<char>('a' + i % 26)));
    SelectFolders({tree});
    const std::int64_t first = job();

    // Edited, added and deleted files: the chain goes on over uploads and deletions.
    WriteFile(tree / "d0/f0", "edited");
    WriteFile(tree / "d1/new", "new");
    fs::remove(tree / "d2/f2");
    EXPECT_EQ(job(), first);
    EXPECT_EQ(job(), first);  // nothing changed

    // Another client of this computer deletes a file at the service.
    onJobThread([&](connect_testing::JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        connector.GetStorageClient()->_delete((tree / "d1/f1").string());
    });
    const std::int64_t downloaded = job();
    EXPECT_NE(downloaded, first);
    EXPECT_EQ(job(), downloaded);

    // A version planted in the service's store, behind every client's back.
    std::string hex;
    for (unsigned char c : (tree / "planted").string())
        hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    WriteFile(storage->root() / "objects" / std::to_string(kContainer) / hex / "7.json",
              R"({"versionId": 7, "stime": 7, "mtime": 7, "ctime": 7, "size": 0})");
    const std::int64_t again = job();
    EXPECT_NE(again, downloaded);
    EXPECT_EQ(job(), again);
    perBatch->fromString(savedPerBatch);
}

}  // namespace
