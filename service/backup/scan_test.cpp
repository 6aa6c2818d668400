#include "service/backup/scan.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "platform/acl.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/volumes.h"
#include "service/backup/backup_fixture.h"
#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/history.h"
#include "service/selection/configuration_store.h"
#include "testing/support/capabilities.h"

namespace {

using namespace backup_testing;

class ScanTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        StateSettings::SetSetScan(true);
        StateSettings::SetFsScan(true);
        OptionsSettings::SetManifestCleaned();
    }
    void TearDown() override {
        platform::clearInjectedFaults();
        BackupTest::TearDown();
    }
    // One scan of the configuration as it is stored now.
    int Scan(std::set<wxString>& found, std::function<void(ScanEnvironment&)> adjust = {}) {
        ConfigurationStore store;
        ScanEnvironment env;
        env.store = &store;
        env.stop.requested = [this] { return stopNow.load(); };
        env.retryMilliseconds = 10;
        if (adjust)
            adjust(env);
        SetRootList roots;
        CollectSetRoots(store, roots, nullptr, env.stop);
        BackupFileMap files;
        RescanPathSet rescan;
        SnapshotPathMap snapshotPaths;
        HistoryEntry history;
        const int result = DoScan(env, roots, files, rescan, snapshotPaths, components, history);
        found.clear();
        for (const auto& [path, record] : files)
            if (record.flags == 0)
                found.insert(path.GetFullPath());
        unreachable = env.unreachableRoots;
        unlisted = env.unlistedFolders;
        scanned = std::move(files);
        readPaths = std::move(snapshotPaths);
        return result;
    }
    const BackupCandidate* Scanned(const wxString& path) const {
        for (const auto& [p, record] : scanned)
            if (p.GetFullPath() == path)
                return &record;
        return nullptr;
    }
    // The base folders: `folders` and what is below them but `unselected`.
    // With `owner`, each of `folders` is a row that user added.
    void SelectBaseFolders(const std::vector<fs::path>& folders,
                           const std::vector<fs::path>& unselected,
                           std::optional<std::uint32_t> owner = std::nullopt) {
        ConfigurationStore store;
        store.fileSystem = std::make_unique<BackupFilesystem>(1);
        store.selectionOwners.clear();
        for (const fs::path& folder : folders) {
            store.fileSystem->SetFlags(W(folder), kSelMarked | kSelRecursive);
            if (owner)
                store.selectionOwners[W(folder)] = *owner;
        }
        for (const fs::path& folder : unselected)
            store.fileSystem->SetFlags(W(folder), 0);
        wxSQLite3Database db;
        ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, true));
        ASSERT_TRUE(store.SaveFileSystem(db));
    }
    std::atomic<bool> stopNow{false};
    FolderSet unreachable;
    FolderSet unlisted;
    VssComponentFileMap components;  // what the snapshot lists for the next Scan
    BackupFileMap scanned;           // every file of the last Scan, with its record
    SnapshotPathMap readPaths;
};

// The backup sets and the base folders are walked alike: no link followed, no pipe kept,
// default exclusions, exclusion sets and folders left out of the base folders kept out; a
// second scan without a walk gives the same files from the cache.
TEST_F(ScanTest, FindsFilesNotLinksPipesOrExcludedOnes) {
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "deep/er/b.txt", "b");
    WriteFile(tree / "skip/c.txt", "c");
    WriteFile(tree / "cache/d.txt", "d");
    WriteFile(tree / "off/e.txt", "e");
    WriteFile(m_root.path() / "outside/secret", "s");
    fs::create_symlink(m_root.path() / "outside/secret", tree / "link");
    fs::create_directory_symlink(m_root.path() / "outside", tree / "folder-link");
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    defaultExcluded = {W(tree / "cache")};
    for (const bool baseFolders : {false, true}) {
        SCOPED_TRACE(baseFolders ? "base folders" : "backup set");
        SelectFolders(baseFolders ? std::vector<fs::path>{} : std::vector<fs::path>{tree},
                      {tree / "skip"});
        SelectBaseFolders(baseFolders ? std::vector<fs::path>{tree} : std::vector<fs::path>{},
                          {tree / "off"});
        StateSettings::SetSetScan(true);
        StateSettings::SetFsScan(true);
        std::set<wxString> expected{W(tree / "a.txt"), W(tree / "deep/er/b.txt")};
        if (!baseFolders)
            expected.insert(W(tree / "off/e.txt"));
        std::set<wxString> found;
        ASSERT_EQ(Scan(found), 0);
        EXPECT_EQ(found, expected);
        EXPECT_FALSE(StateSettings::GetSetScan());
        EXPECT_FALSE(StateSettings::GetFsScan());
        std::set<wxString> again;
        ASSERT_EQ(Scan(again), 0);
        EXPECT_EQ(again, found);
    }
}

// Folders are listed ahead of the walk on another thread: over a tree of many more folders
// than are listed ahead, wide and deep, every file is found once with its own size (a listing
// handed to the wrong folder shows as another folder's sizes), and folders the selection, the
// default exclusions or the base folders leave out are left out at any depth.
TEST_F(ScanTest, ATreeOfManyFoldersIsWalkedWhole) {
    std::map<wxString, std::uintmax_t> sizes;
    std::size_t length = 0;
    const auto add = [&](const fs::path& file) {
        WriteFile(file, std::string(++length % 97, 'x'));
        sizes[W(file)] = length % 97;
    };
    for (int a = 0; a < 12; ++a) {
        const fs::path top = tree / ("d" + std::to_string(a));
        add(top / "f.txt");
        for (int b = 0; b < 12; ++b) {
            const fs::path inner = top / ("e" + std::to_string(b));
            add(inner / "f.txt");
            add(inner / "g-h" / "f.txt");
            add(inner / "g" / "f.txt");
            add(inner / "g.txt");
        }
    }
    const fs::path skipped = tree / "d3/e5", defaulted = tree / "d7/e2/g", unwalked = tree / "d9";
    defaultExcluded = {W(defaulted)};
    for (const bool baseFolders : {false, true}) {
        SCOPED_TRACE(baseFolders ? "base folders" : "backup set");
        const fs::path left = baseFolders ? unwalked : skipped;
        SelectFolders(baseFolders ? std::vector<fs::path>{} : std::vector<fs::path>{tree},
                      baseFolders ? std::vector<fs::path>{} : std::vector<fs::path>{skipped});
        SelectBaseFolders(baseFolders ? std::vector<fs::path>{tree} : std::vector<fs::path>{},
                          baseFolders ? std::vector<fs::path>{unwalked} : std::vector<fs::path>{});
        StateSettings::SetSetScan(true);
        StateSettings::SetFsScan(true);
        std::set<wxString> expected;
        for (const auto& [path, size] : sizes) {
            if (!path.StartsWith(W(left) + "/") && !path.StartsWith(W(defaulted) + "/"))
                expected.insert(path);
        }
        std::set<wxString> found;
        ASSERT_EQ(Scan(found), 0);
        EXPECT_EQ(found, expected);
        for (const wxString& path : found) {
            const BackupCandidate* record = Scanned(path);
            ASSERT_NE(record, nullptr) << path;
            EXPECT_EQ(static_cast<std::uintmax_t>(record->size), sizes[path]) << path;
        }
        EXPECT_TRUE(unlisted.empty());
    }
}

// Folders listed ahead on several threads give the walk the files in the same order, with the
// same data, and the same folders it could not list, as its own thread listing alone: nested
// folders (more than are listed ahead), an exclusion set, a default exclusion, links to a file
// and to a folder, a pipe, and folders the walk may not read or not enter (its threads lack
// the capabilities that pass over modes). A stop mid-walk ends it.
TEST_F(ScanTest, ListingAheadOnSeveralThreadsWalksAsItsOwnThreadAlone) {
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 8; ++b) {
            const fs::path inner = tree / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
            WriteFile(inner / "f.txt", std::string(a + b, 'x'));
            WriteFile(inner / "g/h.txt", "h");
            WriteFile(inner / "g-i.txt", "i");
        }
    }
    const fs::path skipped = tree / "d2/e3", defaulted = tree / "d4/e1/g";
    const fs::path unreadable = tree / "d5/e5", unenterable = tree / "d6", deep = tree / "d8/e7/g";
    WriteFile(m_root.path() / "outside/secret", "s");
    fs::create_symlink(m_root.path() / "outside/secret", tree / "d1/link");
    fs::create_directory_symlink(m_root.path() / "outside", tree / "d3/e0/folder-link");
    ASSERT_EQ(::mkfifo((tree / "d7/pipe").c_str(), 0600), 0);
    defaultExcluded = {W(defaulted)};
    ASSERT_EQ(::chmod(unreadable.c_str(), 0311), 0);
    ASSERT_EQ(::chmod(unenterable.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(deep.c_str(), 0), 0);

    struct Walk {
        std::vector<wxString> emitted;
        FolderSet unlisted;
        std::map<wxString, std::pair<std::int64_t, std::int64_t>> files;  // size, mtime
        int result = 0;
    };
    // Each walk runs on a thread without the capabilities, which the listing threads it starts
    // inherit.
    const auto walk = [&](std::size_t threads, std::size_t stopAfter = 0) {
        Walk out;
        std::thread runner([&] {
            DropCapabilityForThisThread(CAP_DAC_OVERRIDE);
            DropCapabilityForThisThread(CAP_DAC_READ_SEARCH);
            StateSettings::SetSetScan(true);
            StateSettings::SetFsScan(true);
            std::set<wxString> found;
            out.result = Scan(found, [&](ScanEnvironment& env) {
                if (threads == 0)
                    env.beforeListing = [](const wxString&) {};
                env.listingThreads = threads;
                env.emitted = [&](const wxString& file) {
                    out.emitted.push_back(file);
                    if (out.emitted.size() == stopAfter)
                        stopNow = true;
                };
            });
            stopNow = false;
        });
        runner.join();
        out.unlisted = unlisted;
        for (const auto& [path, record] : scanned)
            if (record.flags == 0)
                out.files[path.GetFullPath()] = {record.size, record.mtime};
        return out;
    };
    for (const bool baseFolders : {false, true}) {
        SCOPED_TRACE(baseFolders ? "base folders" : "backup set");
        SelectFolders(baseFolders ? std::vector<fs::path>{} : std::vector<fs::path>{tree},
                      baseFolders ? std::vector<fs::path>{} : std::vector<fs::path>{skipped});
        SelectBaseFolders(baseFolders ? std::vector<fs::path>{tree} : std::vector<fs::path>{},
                          baseFolders ? std::vector<fs::path>{skipped} : std::vector<fs::path>{});
        const Walk alone = walk(0);
        ASSERT_EQ(alone.result, 0);
        EXPECT_EQ(alone.unlisted.count(W(unreadable)), 1u);
        EXPECT_EQ(alone.unlisted.count(W(deep)), 1u);
        // What the walk must leave out, at any depth: of 240 files those skipped (3), excluded
        // by default (1), in folders it may not read (3 and 1) or enter (24).
        EXPECT_EQ(alone.files.size(), 240u - 3 - 1 - 3 - 1 - 24);
        for (const wxString& file : alone.emitted) {
            for (const fs::path& out : {skipped, defaulted, unreadable, unenterable, deep})
                EXPECT_FALSE(file.StartsWith(W(out) + "/")) << file;
            EXPECT_FALSE(file.Contains("link") || file.Contains("pipe")) << file;
        }
        for (const std::size_t threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(threads) + " listing threads");
            const Walk ahead = walk(threads);
            ASSERT_EQ(ahead.result, 0);
            EXPECT_EQ(ahead.emitted, alone.emitted);
            EXPECT_EQ(ahead.unlisted, alone.unlisted);
            EXPECT_EQ(ahead.files, alone.files);
        }
        const Walk stopped = walk(3, 5);
        EXPECT_EQ(stopped.result, kJobCancelled);
        EXPECT_LT(stopped.emitted.size(), alone.emitted.size() / 4);
    }
    for (const fs::path& folder : {unreadable, unenterable, deep})
        ::chmod(folder.c_str(), 0755);
}

// A folder a user added to the selection is walked with that user's rights, as the kernel
// gives them (owner, groups, ACLs; none of root's): their own files and what they may read are
// kept, another user's private files, root's group-only files and a folder they cannot enter
// are left out (the folder as unlisted, its files not taken for gone), and so is a selected
// file they may not read.
TEST_F(ScanTest, AUsersRowsTakeOnlyWhatThatUserMayRead) {
    constexpr std::uint32_t kUser = 65534, kOther = 65533;
    const auto make = [&](const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
        WriteFile(path, "x");
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    // The user may reach the tree.
    ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);
    make(tree / "mine", kUser, kUser, 0600);
    make(tree / "public", 0, 0, 0644);
    make(tree / "others", kOther, kOther, 0600);
    make(tree / "roots-group", 0, 0, 0640);
    make(tree / "granted", 0, 0, 0600);
    ASSERT_EQ(
        platform::grantFileAcl((tree / "granted").string(), false, kUser, platform::ACL_PERM_READ),
        0u);
    make(tree / "closed/inside", kOther, kOther, 0644);
    ASSERT_EQ(::chown((tree / "closed").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod((tree / "closed").c_str(), 0700), 0);
    make(tree / "open/deeper", kUser, kUser, 0600);
    const fs::path lone = m_root.path() / "lone";
    make(lone, kOther, kOther, 0600);

    SelectFolders({}, {});
    SelectBaseFolders({tree, lone}, {}, kUser);
    std::set<wxString> found;
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found, (std::set<wxString>{W(tree / "mine"), W(tree / "public"), W(tree / "granted"),
                                         W(tree / "open/deeper")}));
    EXPECT_EQ(unlisted, FolderSet{W(tree / "closed")});

    // The same rows as the administrators' take everything.
    SelectBaseFolders({tree, lone}, {});
    StateSettings::SetFsScan(true);
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found,
              (std::set<wxString>{W(tree / "mine"), W(tree / "public"), W(tree / "others"),
                                  W(tree / "roots-group"), W(tree / "granted"),
                                  W(tree / "closed/inside"), W(tree / "open/deeper"), W(lone)}));
}

// Every name is found, walked into and cached: a name that is not UTF-8 (a folder and a file)
// under its escaped text, one beyond U+FFFF and one with a line end as they are.
TEST_F(ScanTest, FindsNamesThatAreNotUtf8OrHoldLineEnds) {
    WriteFile(tree / "caf\xE9/in \xFF", "a");
    WriteFile(tree / "smile \xF0\x9F\x98\x80", "b");
    WriteFile(tree / "two\nlines", "c");
    SelectFolders({tree}, {});
    const std::set<wxString> expected{W(tree) + wxString(L"/caf\U0010FDE9/in \U0010FDFF"),
                                      W(tree) + wxString(L"/smile \U0001F600"),
                                      W(tree) + wxString(L"/two\nlines")};
    std::set<wxString> found;
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found, expected);
    std::set<wxString> again;
    ASSERT_EQ(Scan(again), 0);
    EXPECT_EQ(again, expected);
}

// A file something is mounted on is never selected, whether the volumes say where mount points
// lie (the walk then asks only in their folders) or not (it asks of every file).
TEST_F(ScanTest, AFileThatIsAMountPointIsNotSelected) {
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "sub/mounted", "m");
    WriteFile(tree / "sub/plain", "p");
    const wxString mounted = W(tree / "sub/mounted");
    SelectFolders({tree});
    for (const bool drivesListed : {true, false}) {
        SCOPED_TRACE(drivesListed);
        SelectionHooks hooks;
        hooks.isVolumeMountPoint = [&](const wxString& path) { return path == mounted; };
        if (drivesListed)
            hooks.getMappedDrives = [&] { return std::set<wxString>{"/", mounted + "/"}; };
        SetSelectionHooks(hooks);
        StateSettings::SetSetScan(true);
        std::set<wxString> found;
        ASSERT_EQ(Scan(found), 0);
        EXPECT_EQ(found, (std::set<wxString>{W(tree / "a.txt"), W(tree / "sub/plain")}));
    }
}

TEST_F(ScanTest, VanishedRenamedAndUnlistableFiles) {
    WriteFile(tree / "keep.txt", "k");
    WriteFile(tree / "gone.txt", "g");
    WriteFile(tree / "sub/old-name.txt", "o");
    WriteFile(tree / "locked/x.txt", "x");
    SelectFolders({tree});
    std::set<wxString> found;
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found.size(), 4u);

    fs::remove(tree / "gone.txt");
    StateSettings::SetSetScan(true);
    ASSERT_EQ(Scan(found,
                   [&](ScanEnvironment& env) {
                       env.beforeListing = [&](const wxString& folder) {
                           if (folder == W(tree / "sub"))
                               fs::rename(tree / "sub/old-name.txt", tree / "sub/new-name.txt");
                           if (folder == W(tree / "locked"))
                               platform::injectFault("FindFirstFileW",
                                                     platform::ERROR_ACCESS_DENIED);
                       };
                   }),
              0);
    EXPECT_EQ(found, (std::set<wxString>{W(tree / "keep.txt"), W(tree / "sub/new-name.txt")}));
}

// A local user who owns a folder inside the selection swaps a folder for a link between the
// listing of its parent and its own: the walk never lists through the link, and the folder is
// one that could not be listed (its files kept), never one whose files were deleted.
TEST_F(ScanTest, AFolderSwappedForALinkMidWalkIsNeitherFollowedNorTakenForDeleted) {
    const fs::path outside = m_root.path() / "outside";
    WriteFile(outside / "y/z/secret.txt", "s");
    WriteFile(outside / "y/secret.txt", "s");
    WriteFile(outside / "z/secret.txt", "s");
    struct Swap {
        const char* replaced;  // below the tree, swapped when "x/y" is about to be listed
        fs::path target;
    };
    const Swap swaps[] = {{"x", outside}, {"x/y", outside / "y"}, {"x/y", "/proc/self/root"}};
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.target.string() + " at " + swap.replaced);
        const fs::path base = tree / std::to_string(&swap - swaps);
        WriteFile(base / "top.txt", "t");
        WriteFile(base / "x/x.txt", "x");
        WriteFile(base / "x/y/y.txt", "y");
        WriteFile(base / "x/y/z/z.txt", "z");
        SelectFolders({base});
        std::set<wxString> found;
        ASSERT_EQ(
            Scan(found,
                 [&](ScanEnvironment& env) {
                     env.beforeListing = [&](const wxString& folder) {
                         if (folder != W(base / "x/y") || fs::is_symlink(base / swap.replaced))
                             return;
                         fs::rename(base / swap.replaced, base / "moved");
                         fs::create_directory_symlink(swap.target, base / swap.replaced);
                     };
                 }),
            0);
        EXPECT_EQ(found, (std::set<wxString>{W(base / "top.txt"), W(base / "x/x.txt")}));
        EXPECT_EQ(unlisted, FolderSet{W(base / "x/y")});
    }
}

TEST_F(ScanTest, NothingSelectedGivesTheJobFilesOnly) {
    SelectFolders({});
    std::set<wxString> found;
    EXPECT_EQ(Scan(found), kScanNothingSelected);
    EXPECT_TRUE(found.empty());
}

// Writer component files: those the snapshot lists join the job read through the snapshot,
// members of the set that asked for them; a job whose snapshot lists none for that set takes
// them as the cache kept them, read where they are. A default-excluded one stays out either way.
TEST_F(ScanTest, WriterComponentFilesFromTheSnapshotElseAsCached) {
    const fs::path snapshot = m_root.path() / "snapshot";
    for (const char* name : {"data.db", "skip.log"}) {
        WriteFile(tree / "app" / name, "live");
        WriteFile(snapshot / "app" / name, "copy");
        fs::last_write_time(snapshot / "app" / name,
                            fs::last_write_time(tree / "app" / name) - std::chrono::hours(48));
    }
    const wxString data = W(tree / "app/data.db");
    const wxString skip = W(tree / "app/skip.log");
    defaultExcluded = {skip};
    {
        ConfigurationStore store;
        BackupFilesystem parts(1);
        parts.SetFlags("VSS/writer/app", 288);
        store.sets->sets.clear();
        store.sets->sets.push_back(BackupSet("33333333-3333-3333-3333-333333333333", "Writer", {},
                                             {}, BackupFilesystem(1), parts, BackupFilesystem(1),
                                             true, true, false, false, false, false, 1));
        ASSERT_TRUE(store.Save());
    }
    SetMembershipMap membership;
    const auto keep = [&](ScanEnvironment& env) {
        env.keepMembership = [&](SetMembershipMap& m) { membership = std::move(m); };
    };
    std::int64_t mtimes[2] = {};
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed by the snapshot" : "as cached");
        components.clear();
        if (listed) {
            for (const char* name : {"data.db", "skip.log"})
                components[0].push_back({W(tree / "app"), W(snapshot / "app"), name, 1234});
        }
        std::set<wxString> found;
        ASSERT_EQ(Scan(found, keep), 0);
        const BackupCandidate* record = Scanned(data);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->flags, file_flags::kWriterComponent);
        EXPECT_EQ(record->size, 1234);
        mtimes[listed ? 0 : 1] = record->mtime;
        EXPECT_EQ(Scanned(skip), nullptr);
        EXPECT_EQ(readPaths.count(data), listed ? 1u : 0u);
        if (listed) {
            EXPECT_EQ(readPaths[data], W(snapshot / "app/data.db"));
        }
        std::vector<std::uint16_t> sets;
        for (const auto& [path, refs] : membership)
            if (path.GetFullPath() == data)
                sets = refs;
        EXPECT_EQ(sets, std::vector<std::uint16_t>{0});
    }
    EXPECT_LT(mtimes[0], mtimes[1]);  // the snapshot's copy, then the file itself
}

// A walk that was stopped leaves the settings that ask for it, so the next job walks again.
TEST_F(ScanTest, AStoppedWalkIsDoneAgainByTheNextJob) {
    WriteFile(tree / "a/1.txt", "1");
    WriteFile(tree / "b/2.txt", "2");
    SelectFolders({tree});
    std::set<wxString> found;
    EXPECT_EQ(Scan(found,
                   [&](ScanEnvironment& env) {
                       env.beforeListing = [&](const wxString&) { stopNow = true; };
                   }),
              kJobCancelled);
    EXPECT_TRUE(StateSettings::GetSetScan());
    EXPECT_TRUE(StateSettings::GetBaseFolders().empty());
    stopNow = false;
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_FALSE(StateSettings::GetSetScan());
    EXPECT_EQ(StateSettings::GetBaseFolders().length(), 32u);
}

// A job without the change monitor walks in full every time: over a tree that did not change
// it leaves the scan cache's file as it was, as a job without a walk does; a changed file's row is
// rewritten and a deleted file's row goes.
TEST_F(ScanTest, AFullWalkOverAnUnchangedTreeWritesNothing) {
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "sub/b.txt", "b");
    WriteFile(tree / "sub/c.txt", "c");
    SelectFolders({tree});
    std::set<wxString> found;
    ASSERT_EQ(Scan(found), 0);
    const fs::path cache = DataFilePath("cache.dat");
    const std::string before = DatabaseChangeCounter(cache);
    StateSettings::SetSetScan(true);
    StateSettings::SetFsScan(true);
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(DatabaseChangeCounter(cache), before);
    // Nor does a job that merges the (empty) change log without a walk.
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(DatabaseChangeCounter(cache), before);

    fs::remove(tree / "sub/b.txt");
    WriteFile(tree / "a.txt", "longer");
    StateSettings::SetSetScan(true);
    StateSettings::SetFsScan(true);
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found, (std::set<wxString>{W(tree / "a.txt"), W(tree / "sub/c.txt")}));
    EXPECT_EQ(Sqlite3(cache, "SELECT path, size FROM files ORDER BY path"),
              (tree / "a.txt").string() + "|6\n" + (tree / "sub/c.txt").string() + "|1\n");
}

TEST(SetRootsDigest, IsTheMd5OfTheUtf16Roots) {
    // MD5 of "/a" as UTF-16LE (2f 00 61 00), then of nothing at all.
    EXPECT_EQ(ComputeSetRootsDigest({"/", "a"}), ComputeSetRootsDigest({"/a"}));
    EXPECT_EQ(ComputeSetRootsDigest({}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ComputeSetRootsDigest({"/a"}),
              wxString::FromUTF8(
                  testing_support::runCommand("printf '/\\000a\\000' | md5sum | cut -c1-32"))
                  .Trim());
}

// A selected folder whose volume the file-system table names but that is not mounted: its
// files are unreachable, not deleted. Runs in a private mount namespace (ScanMounts.Run), where
// a file-system table of the test's own is bound over /etc/fstab.
const char* const kInsideNamespace = "BACKUP_TEST_IN_NAMESPACE";

TEST_F(ScanTest, DISABLED_InNamespaceUnmountedVolumeIsUnreachable) {
    if (std::getenv(kInsideNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of ScanMounts.Run";
    const fs::path volume = tree / "volume";
    fs::create_directories(volume);
    WriteFile(tree / "local.txt", "l");
    const fs::path table = m_root.path() / "fstab";
    WriteFile(table, "/dev/disk/by-label/NOSUCH " + volume.string() + " ext4 defaults 0 2\n");
    testing_support::runCommand("mount --bind " + table.string() + " /etc/fstab");
    SelectFolders({tree, volume});
    std::set<wxString> found;
    EXPECT_EQ(Scan(found), 0);
    EXPECT_EQ(found, std::set<wxString>{W(tree / "local.txt")});
    EXPECT_EQ(unreachable, FolderSet{W(volume)});
    testing_support::runCommand("umount /etc/fstab");
}

// The change monitor never logs a file system it does not watch (a tmpfs) or could not mark (a
// disk it lists so): a selection holding one is walked by every job, or an edit there would go
// unsent while the job succeeds.
TEST_F(ScanTest, DISABLED_InNamespaceAMountTheMonitorCannotSeeIsWalkedEveryJob) {
    if (std::getenv(kInsideNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of ScanMounts.Run";
    const fs::path ram = tree / "ram";
    const fs::path disk = tree / "disk";
    fs::create_directories(ram);
    fs::create_directories(disk);
    testing_support::runCommand("mount -t tmpfs none " + ram.string());
    const fs::path image = m_root.path() / "disk.img";
    testing_support::runCommand("truncate -s 32M " + image.string() + " && mkfs.ext4 -q " +
                                image.string() + " && mount -o loop " + image.string() + " " +
                                disk.string());
    struct stat mounted {};
    ASSERT_EQ(::stat(disk.c_str(), &mounted), 0);
    ASSERT_TRUE(platform::writeMonitorUnmarked({{major(mounted.st_dev), minor(mounted.st_dev)}}));
    WriteFile(tree / "disk.txt", "d");
    WriteFile(ram / "a.txt", "a");
    WriteFile(disk / "a.txt", "a");
    SelectFolders({tree});
    std::set<wxString> found;
    ASSERT_EQ(Scan(found), 0);
    ASSERT_EQ(found,
              (std::set<wxString>{W(tree / "disk.txt"), W(ram / "a.txt"), W(disk / "a.txt")}));

    WriteFile(ram / "b.txt", "b");  // nothing logs either
    WriteFile(disk / "b.txt", "b");
    ASSERT_EQ(Scan(found), 0);
    EXPECT_EQ(found.count(W(ram / "b.txt")), 1u);
    EXPECT_EQ(found.count(W(disk / "b.txt")), 1u);
    ASSERT_TRUE(platform::writeMonitorUnmarked({}));
    testing_support::runCommand("umount " + disk.string());
    testing_support::runCommand("umount " + ram.string());
}

TEST(ScanMounts, Run) {
    const bool root = geteuid() == 0;
    const bool tools = std::system("command -v unshare mkfs.ext4 losetup >/dev/null") == 0;
    SKIP_WITHOUT_PEER(root && tools, "real mounts need root, unshare, mkfs.ext4 and losetup");
    std::string output;
    ASSERT_TRUE(testing_support::runTestsInMountNamespace(kInsideNamespace,
                                                          "*DISABLED_InNamespace*", output))
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

}  // namespace
