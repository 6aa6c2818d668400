#include "service/backup/vss_file_list.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

class VssFileListTest : public SettingsTestRoot {};

TEST_F(VssFileListTest, ComponentFilesAreListedUnderTheFirstSetThatAsksForThem) {
    testing_support::TempDir disk;
    const fs::path db = disk.path() / "db";
    for (const char* file : {"a.edb", "notes.txt", "sub/b.edb", "tmp/x.edb"}) {
        fs::create_directories((db / file).parent_path());
        std::ofstream(db / file) << "12345";
    }
    fs::create_directories(platform::serviceDataDir());
    const wxString folder = wxString::FromUTF8(db.string());
    const wxString writer = "4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f";
    WriterSet writers(1);
    writers[0].writerId = writer;
    // The whole tmp folder is excluded, which is why tmp/x.edb is in neither expected list
    // although deep's recursive *.edb covers it.
    writers[0].excludeFiles = {{"*", folder + "/tmp", {}, true}};
    WriterComponent flat, deep, unasked;
    flat.name = "flat";
    flat.added = true;
    // The last field decides whether subfolders are searched: flat has false and yields a.edb
    // alone, deep has true and also reaches sub/b.edb.
    flat.databases = {{"*.edb", folder, {}, false}};
    deep.name = "deep";
    deep.added = true;
    deep.files = {{"*.edb", folder, {}, true}};
    unasked.name = "unasked";
    unasked.files = {{"*", folder, {}, true}};  // not added: never listed
    writers[0].components = {flat, deep, unasked};

    ConfigurationStore store;
    ASSERT_TRUE(store.sets);
    BackupSet first, second;
    first.guid = "11111111-1111-1111-1111-111111111111";
    first.components.SetFlags("VSS/" + writer + "/flat", 288);
    second.guid = "22222222-2222-2222-2222-222222222222";
    // The wildcard asks for the whole writer, so both sets ask for flat and the earlier one gets
    // it. Only this set asks for deep, whose own match on a.edb puts that file in both lists.
    second.components.SetFlags("VSS/" + writer + "/*", 288);
    store.sets->sets = {first, second};

    SetContents cache;
    CollectVssSetFiles(cache, writers, store, {});
    std::set<wxString> inFirst, inSecond;
    for (const SetContents::VssEntry& e : cache.GetVssFilesInBackupSet(first.guid)) {
        inFirst.insert(e.filename);
        EXPECT_EQ(e.size, 5);
    }
    for (const SetContents::VssEntry& e : cache.GetVssFilesInBackupSet(second.guid)) {
        inSecond.insert(e.filename);
    }
    EXPECT_EQ(inFirst, (std::set<wxString>{folder + "/a.edb"}));
    EXPECT_EQ(inSecond, (std::set<wxString>{folder + "/a.edb", folder + "/sub/b.edb"}));

    // For a backup: the selected components' files, read where the snapshot holds them.
    const fs::path snap = disk.path() / "snap";
    fs::copy(db, snap, fs::copy_options::recursive);
    // Written to the live folder after the copy, so c.edb would turn up below if the live tree
    // were searched instead of the snapshot.
    std::ofstream(db / "sub" / "c.edb") << "after the snapshot";
    // Index 1 is deep; the change is made here because the writer holds its own copies of the
    // components.
    writers[0].components[1].selected = true;
    VssComponentFileMap files;
    const wxString snapFolder = wxString::FromUTF8(snap.string());
    CollectSelectedComponentFiles(
        writers, store,
        [&](const wxString& path) { return snapFolder + path.Mid(folder.length()); }, files);
    ASSERT_EQ(files.size(), 1u);
    std::set<wxString> read;
    // Key 1 is the zero-based position of the second set in the store.
    for (const VssComponentFile& f : files[1]) {
        read.insert(f.ReadPath());
        EXPECT_TRUE(f.LogicalPath().StartsWith(folder + "/"));
    }
    EXPECT_EQ(read, (std::set<wxString>{snapFolder + "/a.edb", snapFolder + "/sub/b.edb"}));
}

}  // namespace
