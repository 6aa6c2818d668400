// The system-state restore session over hand-made saved writer documents: selection, order and
// progress, each restore method, the registry's replacement at the next start, SYSVOL's layout.

#include "service/restore/system_state_restore.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "platform/pendingreplace.h"
#include "service/db/db_test_support.h"
#include "service/helpers/filesystem.h"
#include "testing/support/testing.h"

namespace brelloc::restore {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    return testing_support::readWhole(path);
}

// Makes the folders on the way and replaces an earlier file. The stream is a temporary, closed at
// the end of the statement, so a Read right after it sees the whole text.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Only for paths that are valid UTF-8: FromUTF8 gives an empty string for other bytes, which is
// why the test with such names uses PathFromBytes.
wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

// googletest builds a new fixture object for each test, so the system root and the staging folder
// are new each time and nothing staged or queued carries over.
class SystemStateRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SYSROOT", sysroot.path().c_str(), 1);
        // Asked for only after SYSROOT is set, so that the lookup already sees the temporary root.
        fs::create_directories(platform::serviceDataDir());
        staging = stagingDir.path();
        // Initialize fails without this document, so it is in place before a test adds its
        // writers.
        Write(staging / "VSS" / "BackupComponents.xml",
              Read(fs::path(RESTORE_TESTDATA) / "BackupComponents.xml"));
    }
    void TearDown() override { ::unsetenv("SYSROOT"); }

    void SaveWriter(const char* fixture, const char* writerId) {
        Write(staging / "VSS" / writerId / "WriterMetadata.xml",
              Read(fs::path(RESTORE_TESTDATA) / fixture));
    }
    // The staged copy of the live `path` (its whole folder path below the staging folder).
    void Stage(const fs::path& path, const std::string& text) {
        // relative_path drops the leading "/", so /tmp/r/srv/a lands in <staging>/tmp/r/srv/a.
        // With the absolute path, operator/ would discard the staging folder and the text would
        // overwrite the live file.
        Write(staging / path.relative_path(), text);
    }
    // `rest` must not begin with "/", or operator/ would drop the system root and name a path of
    // the real system.
    fs::path Sys(const char* rest) const { return sysroot.path() / rest; }
    // The mark tells one state of the hive from another: a test sets it, copies the hive, sets it
    // again, and later reads which of the two is live. A failed ASSERT leaves only this helper;
    // the calling test runs on.
    static void SetMark(const std::string& text) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mark", 0, 0,
                                           platform::KEY_ALL_ACCESS, &key, nullptr),
                  0);
        ASSERT_EQ(platform::RegSetValueEx(key, "v", platform::REG_SZ, text), 0);
        platform::RegCloseKey(key);
    }
    // Empty when the key cannot be opened, so a lost hive does not pass for "live" or "restored".
    static std::string Mark() {
        platform::HKEY key = nullptr;
        std::string text;
        if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mark", 0, platform::KEY_READ,
                                   &key) == 0) {
            platform::RegQueryValueEx(key, "v", nullptr, &text);
            platform::RegCloseKey(key);
        }
        return text;
    }

    TempDataRoot root;
    testing_support::TempDir sysroot, stagingDir;
    fs::path staging;
};

TEST_F(SystemStateRestoreTest, EverythingSelectedIsRestoredTheRegistryLastWithProgress) {
    SaveWriter("ledger_writer.xml", "4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f");
    SaveWriter("registry_writer.xml", "afbab4a2-367d-4d15-a586-71dbb18f8485");
    Stage(Sys("srv/ledger/a.edb"), "ledger a");
    Stage(Sys("srv/ledger/sub/b.edb"), "ledger b");
    // Staged but outside the writer's file specification, so it must not appear among the live
    // files.
    Stage(Sys("srv/ledger/sub/skip.tmp"), "not the writer's");
    Stage(Sys("srv/journal/j.log"), "journal");
    Write(Sys("srv/ledger/a.edb"), "damaged");
    // The restored hive is the live one as it was; the running system changed since.
    SetMark("restored");
    const fs::path hive = platform::serviceConfigDir() / "registry.db";
    // The copy has to be taken between the two SetMark calls: the staged hive then says "restored"
    // while the live one goes on to say "live".
    Stage(hive, Read(hive));
    SetMark("live");

    WriterRestoreSession session;
    ASSERT_TRUE(session.Initialize({}, W(staging)));
    // The null queue means no clients are told; the percentages are still kept in Progress. A step
    // is 80 / 3 cut to 26, so the run goes 10, 36, 62, 88 and the last post is 100, not 90.
    ASSERT_TRUE(session.Restore(W(staging), nullptr));
    // Three components: 80 / 3 a step, the registry last.
    EXPECT_EQ(session.Progress(), (std::vector<int>{10, 36, 62, 88, 100}));
    const std::vector<VssComponentOutcome> outcomes = session.Components();
    ASSERT_EQ(outcomes.size(), 3u);
    for (const VssComponentOutcome& o : outcomes) {
        EXPECT_EQ(o.status, kRestoreAll) << o.name;
        // Ledger files are in place at once, but the hive is only queued, so the registry alone
        // asks for a restart.
        EXPECT_EQ(o.flags, o.name == "Registry" ? kFlagRestartNeeded : 0) << o.name;
    }
    EXPECT_EQ(Read(Sys("srv/ledger/a.edb")), "ledger a");
    EXPECT_EQ(Read(Sys("srv/ledger/sub/b.edb")), "ledger b");
    EXPECT_FALSE(fs::exists(Sys("srv/ledger/sub/skip.tmp")));
    EXPECT_EQ(Read(Sys("srv/journal/j.log")), "journal");
    // The live hive stays until the service starts next.
    EXPECT_EQ(Mark(), "live");
    // Does by hand what the service does at its start. One hive was queued, so one note comes
    // back, and only now does the mark change.
    const std::vector<std::string> notes = platform::applyPendingReplacements();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(Mark(), "restored") << notes[0];
}

TEST_F(SystemStateRestoreTest, ARestoredHiveThatIsNoHiveReplacesNothing) {
    SaveWriter("registry_writer.xml", "afbab4a2-367d-4d15-a586-71dbb18f8485");
    SetMark("live");
    Stage(platform::serviceConfigDir() / "registry.db", "not a hive");
    WriterRestoreSession session;
    ASSERT_TRUE(session.Initialize({}, W(staging)));
    // True although the component ends as kRestoreNone: a caller has to look at each component's
    // status as well as at this result.
    ASSERT_TRUE(session.Restore(W(staging), nullptr));
    const std::vector<VssComponentOutcome> outcomes = session.Components();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, kRestoreNone);
    EXPECT_TRUE(platform::applyPendingReplacements().empty());
    EXPECT_EQ(Mark(), "live");
    // Stronger than the empty list above: no copy of the rejected file may stay behind in the
    // folder either.
    EXPECT_TRUE(fs::is_empty(platform::pendingReplacementFolder()));
}

TEST_F(SystemStateRestoreTest, TheSelectionNamesWritersWholeOrComponentsExactly) {
    SaveWriter("ledger_writer.xml", "4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f");
    const wxString id = "VSS/4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f/";
    // In order: the whole writer, one component, the same name in another case, and a writer with
    // no saved document. The last two select nothing, unlike an empty selection, which stands for
    // everything.
    const struct {
        std::set<wxString> selection;
        std::set<wxString> restored;
    } cases[] = {
        {{id + "*"}, {"Main", "Journal"}},
        {{id + "Journal"}, {"Journal"}},
        {{id + "journal"}, {}},
        {{"VSS/afbab4a2-367d-4d15-a586-71dbb18f8485/*"}, {}},
    };
    for (const auto& c : cases) {
        WriterRestoreSession session;
        // Succeeds even when nothing matches, and Components can be read before any Restore, so
        // the selection is checked without touching a file.
        ASSERT_TRUE(session.Initialize(c.selection, W(staging)));
        std::set<wxString> selected;
        for (const VssComponentOutcome& o : session.Components()) {
            selected.insert(o.name);
        }
        EXPECT_EQ(selected, c.restored);
    }
}

TEST_F(SystemStateRestoreTest, NoSessionWithoutTheBackupsComponentsDocument) {
    // With a good writer document in place, the refusal can only come from the components
    // document.
    SaveWriter("ledger_writer.xml", "4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f");
    // An empty file, a document whose DOCTYPE names an outside file, and one whose root element is
    // never closed.
    for (const std::string& document :
         {std::string(), std::string("<!DOCTYPE x SYSTEM \"/etc/passwd\"><BACKUP_COMPONENTS/>"),
          std::string("<BACKUP_COMPONENTS>")}) {
        Write(staging / "VSS" / "BackupComponents.xml", document);
        WriterRestoreSession session;
        EXPECT_FALSE(session.Initialize({}, W(staging))) << document;
        // Failure codes are negative, and VssRestoreThread::Entry records this one in the history
        // when Initialize fails.
        EXPECT_LT(session.LastResult(), 0);
    }
}

TEST_F(SystemStateRestoreTest, EachRestoreMethodPutsFilesWhereItSays) {
    const fs::path victim = Sys("victim");
    struct Case {
        const char* what;
        std::int32_t method;
        bool present;       // the first destination exists already
        bool linked;        // the first destination is a link to `victim`
        bool alternates;    // every item has an alternate destination
        bool serviceStops;  // for method 3
        std::int32_t status, flags;
        const char* first;  // content of the first destination afterwards ("" missing)
        bool atAlternates;
    };
    // The set is treated as a whole. With method 1, one existing "old" file is enough to restore
    // nothing and report files in use; given alternates, the same state ends as kRestoreAll with
    // both files there and "old" untouched.
    const Case cases[] = {
        {"if can replace: replaced", 2, true, false, false, true, kRestoreAll, 0, "new 1", false},
        {"if not there, one is: none, no alternates", 1, true, false, false, true, kRestoreNone,
         kFlagFilesInUse, "old", false},
        {"if not there, one is: to the alternates", 1, true, false, true, true, kRestoreAll, 0,
         "old", true},
        {"alternate location without one", 4, false, false, false, true, kRestoreNone, 0, "",
         false},
        {"service that will not stop", 3, true, false, false, false, kRestoreNone,
         kFlagServiceNotStopped, "old", false},
        {"stop, restore, start", 3, true, false, false, true, kRestoreAll, 0, "new 1", false},
        {"at the next start: only store files of the service", 5, true, false, false, true,
         kRestoreFailed, 0, "old", false},
        {"never through a link", 2, false, true, false, true, kRestoreNone, kFlagFilesInUse, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, or its dest/one would count as present. remove_all
        // deletes a link itself and not its target.
        fs::remove_all(Sys("dest"));
        fs::remove_all(Sys("alt"));
        // Written anew for each case, so a write through the link would show in the comparison
        // further down.
        Write(victim, "not ours");
        Write(staging / "one", "new 1");
        Write(staging / "two", "new 2");
        fs::create_directories(Sys("dest"));
        if (c.present) {
            Write(Sys("dest/one"), "old");
        }
        if (c.linked) {
            fs::create_symlink(victim, Sys("dest/one"));
        }
        // dest/sub is not made beforehand, so the restore has to create the folder for the second
        // item.
        RestoreSet set = {{W(staging / "one"), W(Sys("dest/one")), {}},
                          {W(staging / "two"), W(Sys("dest/sub/two")), {}}};
        if (c.alternates) {
            set[0].alternate = W(Sys("alt/one"));
            set[1].alternate = W(Sys("alt/two"));
        }
        WriterComponent component;
        const std::int32_t status = DoComponentRestore(
            component, c.method, "ledgerd", set, [&](const wxString&) { return c.serviceStops; });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(component.resultFlags, c.flags);
        // Links come first because fs::exists follows them: dest/one would count as existing
        // through `victim`, although its row has "" as content.
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(Sys("dest/one")));
        } else if (*c.first == '\0') {
            EXPECT_FALSE(fs::exists(Sys("dest/one")));
        } else {
            EXPECT_EQ(Read(Sys("dest/one")), c.first);
        }
        EXPECT_EQ(Read(victim), "not ours");
        if (c.atAlternates) {
            EXPECT_EQ(Read(Sys("alt/one")), "new 1");
            EXPECT_EQ(Read(Sys("alt/two")), "new 2");
            // Its destination was free, yet this item went to the alternate too: a set is not
            // split between the two places.
            EXPECT_FALSE(fs::exists(Sys("dest/sub/two")));
        }
        // Nothing half-written is left beside a destination.
        for (const auto& entry : fs::recursive_directory_iterator(Sys("dest"))) {
            // rfind from position 0 can match only at the start of the name, so this asks whether
            // the name begins with ".one.".
            EXPECT_EQ(entry.path().filename().string().rfind(".one.", 0), std::string::npos);
        }
    }
}

TEST_F(SystemStateRestoreTest, ReplicatedFoldersGetTheirLayoutAndFilesNeverThroughTheLinks) {
    SaveWriter("sysvol_writer.xml", "d76f5a28-3092-4589-ba48-2958fb88ce29");
    const fs::path root = Sys("SYSVOL");
    // sysvol/corp becomes a link to domain, so copying this file through it would put "through the
    // link" into domain/Policies/gpt.ini, which must read "policy" below.
    Stage(root / "sysvol/corp/Policies/gpt.ini", "through the link");
    Stage(root / "domain/Policies/gpt.ini", "policy");
    Stage(root / "domain/scripts/logon.sh", "script");
    WriterRestoreSession session([](const wxString&) { return true; });
    ASSERT_TRUE(session.Initialize({}, W(staging)));
    // Has to come before Restore, which uses the value when it handles the component.
    session.SetAuthoritative(false);
    session.Restore(W(staging), nullptr);
    const std::vector<VssComponentOutcome> outcomes = session.Components();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, kRestoreAll);
    EXPECT_TRUE(fs::is_symlink(root / "sysvol/corp"));
    EXPECT_EQ(fs::read_symlink(root / "sysvol/corp"), root / "domain");
    EXPECT_TRUE(fs::is_symlink(root / "staging areas/corp"));
    EXPECT_EQ(Read(root / "domain/Policies/gpt.ini"), "policy");
    EXPECT_EQ(Read(root / "domain/scripts/logon.sh"), "script");

    // A registration-database set of two files is not restored at all.
    WriterRecord w;
    WriterComponent c;
    c.files.push_back({"*", W(Sys("complus")), {}, false});
    Stage(Sys("complus/a.clb"), "a");
    Stage(Sys("complus/b.clb"), "b");
    // Both staged files match "*", and a count other than one ends the restore before anything is
    // put back.
    EXPECT_EQ(RestoreComRegDb(w, c, W(staging), {}), kRestoreNone);
    EXPECT_EQ(c.resultFlags, kFlagNoMethod);
}

// A staged file whose name is not UTF-8, in a folder whose name is not either, is found and
// restored under the very same bytes.
TEST_F(SystemStateRestoreTest, NamesThatAreNotTextAreRestoredByteForByte) {
    // 0xff never occurs in UTF-8, and 0xe9 needs continuation bytes that "caf\xe9" lacks, so
    // neither name survives a conversion to text that expects UTF-8.
    const fs::path live = Sys("data\xff");
    Stage(live / "caf\xe9", "staged");
    WriterFileDescriptor files;
    files.path = PathFromBytes(live.string());
    files.fileSpecification = "*";
    files.recursive = true;
    WriterComponent component;
    component.files.push_back(files);
    const RestoreSet set =
        BuildRestoreSet(component, WriterRecord(), PathFromBytes(staging.string()));
    ASSERT_EQ(set.size(), 1u);
    // Compared as bytes, since a replaced or dropped character could look alike as text.
    EXPECT_EQ(PathBytes(set[0].destination), (live / "caf\xe9").string());
    EXPECT_EQ(DoComponentRestore(component, 2, "ledgerd", set, {}), kRestoreAll);
    EXPECT_EQ(Read(live / "caf\xe9"), "staged");
}

}  // namespace
}  // namespace brelloc::restore
