/*
 * Exercises the temporary folders on real directories below a test root, then the user profile
 * hives, registry strings and paging file listing. Most folder tests write the options values,
 * call the function and compare paths or modes; the ChooseTempDirectory tests mostly pass lists
 * with invented device names, so one disk can play several volumes. Tests of the process-wide list
 * must call InitTempDirectories after setting "tempdir", because the stored list does not follow
 * the options by itself.
 */
#include "service/helpers/tempfolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/profiles.h"
#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/config.h"

namespace {

namespace fs = std::filesystem;

wxString wx(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    // lstat reports on a link itself instead of its target, so a link cannot pass for the folder
    // it points to.
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    // The mask keeps the sticky bit along with the permissions, which the check for 01777 needs.
    return st.st_mode & 07777;
}

class TempFolders : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // The key must exist before the tests store values in it, and GetTempDirectories reads its
        // values only if it does.
        ASSERT_TRUE(options.Create());
    }
    fs::path root() const { return m_root.path(); }
    fs::path folder(const std::string& name) {
        fs::create_directories(root() / name);
        return root() / name;
    }
    wxInitializer m_toolkit;
    wxLogNull m_quiet;
    wxRegKey options{GetMachineRootKeyPath() + "\\options"};
};

TEST_F(TempFolders, SystemFolderIsPrivateAndSettingsChooseOthers) {
    // With no "tempdir" value stored, the system folder is the whole list.
    auto list = GetTempDirectories();
    ASSERT_EQ(list.size(), 1u);
    const fs::path system = platform::serviceDataDir() / "temp";
    EXPECT_EQ(list[0].path, wx(system) + "/");
    EXPECT_EQ(modeOf(system), 0700u);

    // Two folders on one volume: the first only. Missing folders are skipped.
    wxArrayString entries;
    entries.Add(wx(root() / "missing"));
    entries.Add(wx(folder("a")));
    entries.Add(wx(folder("b")));
    // "missing" fails the folder test, "a" is taken, and "b" is dropped because it has the same
    // device as "a".
    ASSERT_TRUE(options.SetValue("tempdir", entries));
    list = GetTempDirectories();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, wx(root() / "a"));
    EXPECT_FALSE(list[0].device.empty());
    EXPECT_FALSE(list[0].mountRoot.empty());

    // Storing a text changes the value's type, so the list branch is passed over and the folder
    // comes back without a device.
    ASSERT_TRUE(options.SetValue("tempdir", wx(folder("single"))));
    list = GetTempDirectories();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, wx(root() / "single"));
    EXPECT_TRUE(list[0].device.empty());

    // A single folder that does not exist gives way to the system folder.
    ASSERT_TRUE(options.SetValue("tempdir", wx(root() / "gone")));
    EXPECT_EQ(GetTempDirectories().at(0).path, wx(system) + "/");
}

// A temporary-stream folder that cannot take a file is reported with the setting that named it.
TEST_F(TempFolders, AnUnusableStreamFolderIsReported) {
    auto folder = Veltan::Config::lookup<std::string>(
        "veltan.tempdir", std::string(), "Temporary directory (blank for system default)");
    std::ofstream(root() / "plain-file") << "not a folder";
    // A path below a plain file cannot be made into a folder, even by root, so the probe must
    // fail.
    folder->val((root() / "plain-file" / "deeper").string());
    // The fixture's wxLogNull has logging switched off, so it must be on for the capture to
    // receive anything.
    wxLog::EnableLogging(true);
    std::vector<std::pair<wxLogLevel, std::string>> messages;
    {
        testing_support::WxLogCapture log;
        EXPECT_FALSE(GetTempDirectories().empty()) << "the system folder still serves";
        // Flushed before the messages are read, so that none is still pending.
        log.flush();
        messages = log.messages();
    }
    wxLog::EnableLogging(false);
    // The setting is looked up by name and shared, so it is blanked again before other tests can
    // meet it.
    folder->val(std::string());
    const std::string expected = "Invalid value defined for RegKey \"veltan.tempdir\":(" +
                                 (root() / "plain-file" / "deeper").string() + ")";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, wxLOG_Error);
    EXPECT_EQ(messages[0].second, expected);
}

TEST_F(TempFolders, NamesAlternateAndAvoidVolumesWhenTheyCan) {
    // Both folders are really on one disk; ChooseTempDirectory compares just the device text, so
    // invented numbers are enough.
    const std::vector<TempDirectory> list = {
        {wx(folder("one")) + "/", "1:1", "/one"},
        {wx(folder("two")) + "/", "2:2", "/two"},
    };
    std::set<wxString> seen;
    wxString previous;
    // Successive counter values alternate between even and odd, so with two folders each name must
    // lie in the other folder than the last. No file is created in the loop, so no number is
    // skipped.
    for (int i = 0; i < 6; ++i) {
        wxString mount;
        const wxString name = ChooseTempDirectory("", kNoSpaceCheck, &list, &mount);
        ASSERT_FALSE(name.empty());
        const wxString folderOfName = name.BeforeLast('/') + "/";
        EXPECT_NE(folderOfName, previous);
        EXPECT_EQ(mount, folderOfName == list[0].path ? "/one" : "/two");
        EXPECT_TRUE(name.AfterLast('/').StartsWith("brelloc_"));
        EXPECT_TRUE(seen.insert(name).second);
        previous = folderOfName;
    }
    // Excluding 1:1 leaves one candidate, so each draw lands in the second folder whatever the
    // counter says.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(ChooseTempDirectory("1:1", kNoSpaceCheck, &list).StartsWith(list[1].path));
    // Avoiding the only volume still gives a name there.
    const std::vector<TempDirectory> only = {list[0]};
    EXPECT_TRUE(ChooseTempDirectory("1:1", kNoSpaceCheck, &only).StartsWith(list[0].path));
    // A taken name is skipped.
    const wxString first = ChooseTempDirectory("", kNoSpaceCheck, &only);
    std::ofstream(first.utf8_string()) << "x";
    EXPECT_NE(ChooseTempDirectory("", kNoSpaceCheck, &only), first);
}

TEST_F(TempFolders, FreeSpaceBeyondTheReserve) {
    const std::vector<TempDirectory> list = {{wx(folder("one")) + "/", "1:1", ""}};
    EXPECT_FALSE(ChooseTempDirectory("", 0, &list).empty());
    // 2^62 bytes is far more than the disk has free, yet still fits the signed comparison.
    EXPECT_TRUE(ChooseTempDirectory("", std::uint64_t{1} << 62, &list).empty());
    // The same 2^62 as a reserve makes free space minus reserve negative, so even a need of 0
    // bytes is refused.
    ASSERT_TRUE(options.SetValue("tempextra", "4611686018427387904"));
    // The options are shut down and started again so that the new reserve takes effect.
    OptionsSettings::Shutdown();
    OptionsSettings::Init();
    EXPECT_TRUE(ChooseTempDirectory("", 0, &list).empty());
    // kNoSpaceCheck leaves out both the reserve and the free-space query, so the folder qualifies
    // again.
    EXPECT_FALSE(ChooseTempDirectory("", kNoSpaceCheck, &list).empty());
}

TEST_F(TempFolders, DeletedFolderLeavesTheProcessList) {
    // The list keeps one folder per volume, so a list of two takes two real file systems.
    SKIP_WITHOUT_PEER(fs::is_directory("/dev/shm"), "a second file system (/dev/shm)");
    const fs::path shm = fs::path("/dev/shm") / ("helpers-test-" + std::to_string(::getpid()));
    fs::create_directories(shm);
    wxArrayString entries;
    // Added first because GetFirstTempDirectory must return it below.
    entries.Add(wx(folder("doomed")));
    entries.Add(wx(shm));
    ASSERT_TRUE(options.SetValue("tempdir", entries));
    InitTempDirectories();
    auto list = GetTempDirectoryList();
    ASSERT_EQ(list.size(), 2u) << "/dev/shm shares the test root's file system";
    EXPECT_EQ(GetFirstTempDirectory(), wx(root() / "doomed") + "/");
    fs::remove(root() / "doomed");
    // Two successive draws cover both folders, so by the second one the deleted folder has been
    // tried. That draw removes it from the stored list and still returns a name in the other
    // folder.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ChooseTempDirectory("", kNoSpaceCheck).StartsWith(wx(shm) + "/"));
    list = GetTempDirectoryList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, wx(shm) + "/");

    // The pattern takes anything after the prefix, so the name with an extension goes too and only
    // "keep" stays.
    std::ofstream((shm / "brelloc_7").string()) << "x";
    std::ofstream((shm / "brelloc_8.tmp").string()) << "x";
    std::ofstream((shm / "keep").string()) << "x";
    CleanPreparedFiles();
    EXPECT_EQ(testing_support::folderEntries(shm), (std::vector<std::string>{"keep"}));
    fs::remove_all(shm);
    CleanPreparedFiles();  // a folder that cannot be listed only logs
}

// A folder's name is bytes: one that is not UTF-8 is used, and its prepared files, whatever
// their names, are cleaned out.
TEST_F(TempFolders, AFolderNamedInBytesThatAreNotTextIsWalked) {
    // The byte 0xFF does not occur in UTF-8, so this name survives only if it is carried as bytes.
    const fs::path odd = folder("t\xff");
    wxArrayString entries;
    entries.Add(PathFromBytes(odd.string()));
    ASSERT_TRUE(options.SetValue("tempdir", entries));
    InitTempDirectories();
    ASSERT_EQ(GetTempDirectoryList().size(), 1u);
    EXPECT_EQ(PathBytes(GetFirstTempDirectory()), odd.string() + "/");
    EXPECT_EQ(PathBytes(ChooseTempDirectory("", kNoSpaceCheck)).rfind(odd.string() + "/", 0), 0u);
    // Two names carry the prefix, one of them with a byte that is not UTF-8, and both must go. The
    // last shows that such a byte alone does not get a file deleted.
    for (const char* name : {"brelloc_7", "brelloc_\xfe", "keep\xfe"}) {
        std::ofstream((odd / name).string()) << "x";
    }
    CleanPreparedFiles();
    EXPECT_EQ(testing_support::folderEntries(odd), (std::vector<std::string>{"keep\xfe"}));
}

TEST_F(TempFolders, PublicFolderIsSharedAndSticky) {
    const wxString pub = GetPublicTempDirectory();
    EXPECT_EQ(pub, wx(platform::serviceDataDir() / "public-temp") + "/");
    EXPECT_EQ(modeOf(pub.utf8_string()), 01777u);
    wxString stored;
    // The first call records the folder it made, so the value can be read back here.
    ASSERT_TRUE(options.QueryValue("publictempdir", stored));
    EXPECT_EQ(stored, pub);
    // A stored folder that exists wins over the default, and gets its slash even though the value
    // has none.
    ASSERT_TRUE(options.SetValue("publictempdir", wx(folder("chosen"))));
    EXPECT_EQ(GetPublicTempDirectory(), wx(root() / "chosen") + "/");
}

// A link where the public folder belongs is not taken for it.
TEST_F(TempFolders, PublicFolderRefusesALink) {
    fs::create_directories(platform::serviceDataDir());
    const fs::path elsewhere = folder("elsewhere");
    // Compared again at the end: refusing the link must also leave its target's mode alone, not
    // open it up to 01777.
    const unsigned before = modeOf(elsewhere);
    fs::create_directory_symlink(elsewhere, platform::serviceDataDir() / "public-temp");
    EXPECT_NE(GetPublicTempDirectory(), wx(platform::serviceDataDir() / "public-temp") + "/");
    EXPECT_EQ(modeOf(elsewhere), before);
}

using Profiles = TempFolders;

TEST_F(Profiles, NestedAcquisitionsListUsersUntilTheLastRelease) {
    // All three users get a hive file they own, but 500 is absent from the expected map. Giving
    // the files away with chown needs the rights of root.
    for (unsigned uid : {500u, 1000u, 1234u}) {
        const fs::path hive = platform::userConfigDir(uid) / "registry.db";
        fs::create_directories(hive.parent_path());
        std::ofstream(hive.string()) << "";
        ASSERT_EQ(0, ::chown(hive.c_str(), uid, uid));
    }
    EXPECT_TRUE(UserProfileHives::Roots().empty());
    // Acquired twice, so the first release must leave the list as it was and only the second
    // empties it.
    UserProfileHives::Acquire();
    UserProfileHives::Acquire();
    const std::map<wxString, wxString> expected = {
        {"HKEY_USERS\\1000", "S-1-22-1-1000"},
        {"HKEY_USERS\\1234", "S-1-22-1-1234"},
    };
    EXPECT_EQ(UserProfileHives::Roots(), expected);
    UserProfileHives::Release();
    EXPECT_EQ(UserProfileHives::Roots(), expected);
    UserProfileHives::Release();
    EXPECT_TRUE(UserProfileHives::Roots().empty());
}

TEST_F(Profiles, RegistryStringsNeverCreateKeys) {
    const wxString path = GetMachineRootKeyPath() + "\\options";
    WriteRegistryString(path, "value", "text");
    EXPECT_EQ(ReadRegistryString("value", path), "text");
    EXPECT_EQ(ReadRegistryString("absent", path), "");
    // Writing below a key that does not exist must be dropped without creating the key, and
    // reading there gives an empty text.
    WriteRegistryString(path + "\\newkey", "value", "text");
    EXPECT_FALSE(wxRegKey(path + "\\newkey").Exists());
    EXPECT_EQ(ReadRegistryString("value", path + "\\newkey"), "");
}

TEST(PagingFiles, FromTheSwapList) {
    std::vector<wxString> handed;
    // Refusing the first file stops the listing, so at most one path is collected.
    const bool result = AddPagingFilesToFilesystem([&](const wxString& path) {
        handed.push_back(path);
        return false;
    });
    // Whatever this machine swaps to: files are handed over one at a time until refused.
    if (result) {
        EXPECT_EQ(platform::GetLastError(), 0u);
        EXPECT_EQ(handed.size(), 1u);
    } else {
        EXPECT_EQ(platform::GetLastError(), 1010u);
        EXPECT_TRUE(handed.empty());
    }
    // The callback would accept everything, so the failure can come only from the enumeration,
    // whose error must reach the caller.
    platform::injectFault("EnumPageFilesW", platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(AddPagingFilesToFilesystem([](const wxString&) { return true; }));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
}

}  // namespace
