/*
 * Exercises token expansion against a made-up machine: two user homes under a temporary folder, a
 * password file that names them, a mount list with one fixed and one removable mount, and
 * variables and keys written to the registry. The fixture puts the password file and the volume
 * maps in place before a test body runs; the body then adds its own folders, user-dirs files or
 * registry values and compares the expansions. The last test goes through the selection model's
 * hooks instead of calling the helper directly.
 */
#include "service/selection/special_folder_helper.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/volume_location.h"
#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::writeWhole;

wxArrayString strings(std::initializer_list<wxString> items) {
    wxArrayString result;
    for (const wxString& item : items)
        result.Add(item);
    return result;
}

// Two people with fixture homes: ann (1001) and bob (1002); root and a system account are in
// the password file too and never count as profiles.
class SpecialFolders : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        base = fs::path(machine.path()).string();
        ann = base + "/home/ann";
        bob = base + "/home/bob";
        for (const std::string& home : {ann, bob})
            fs::create_directories(home + "/.config");
        // The malformed line sits before bob's entry, so a reader that stopped there would lose
        // him. The nobody account has a uid far above 1000 but a home that does not exist, and the
        // tests expect the profiles 1001 and 1002 alone.
        writeWhole(base + "/passwd",
                   "root:x:0:0:root:/root:/bin/bash\n"
                   "daemon:x:100:100::/usr/sbin:/usr/sbin/nologin\n"
                   "ann:x:1001:1001::" +
                       ann +
                       ":/bin/bash\n"
                       "broken line\n"
                       "bob:x:1002:1002::" +
                       bob +
                       ":/bin/bash\n"
                       "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
        SpecialFolderHelper::SetPasswdFileForTesting(base + "/passwd");
        // The maps are shared by the whole process, so they are rebuilt for each test. The facts
        // come from the lambda and not from devices, which keeps the result independent of the
        // disks of the machine running the test: "/" is mapped as fixed, "/media/usb" lands in the
        // non-fixed set.
        VolumeLocationHelper::UpdateVolumeMapsFrom(
            {{1, 0, 8, 1, "/", "/", "ext4", "/dev/sda1"},
             {2, 1, 8, 2, "/", "/media/usb", "vfat", "/dev/sdb1"}},
            [](const platform::MountEntry& mount) {
                return VolumeLocationHelper::MountFacts{
                    mount.mountPoint == "/" ? platform::DRIVE_FIXED : platform::DRIVE_REMOVABLE,
                    mount.mountPoint == "/" ? "root-uuid" : "usb-uuid", ""};
            });
    }
    void TearDown() override {
        SpecialFolderHelper::SetPasswdFileForTesting("");
        SettingsTestRoot::TearDown();
    }

    // With `expand` the value is stored as REG_EXPAND_SZ and variables inside it are expanded in
    // turn; as REG_SZ they stay plain text. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void setMachineVariable(const std::string& name, const std::string& value, bool expand) {
        wxRegKey key(
            "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\"
            "Environment");
        ASSERT_TRUE(key.Create());
        ASSERT_EQ(
            platform::RegSetValueEx(key.GetHkey(), name,
                                    expand ? platform::REG_EXPAND_SZ : platform::REG_SZ, value),
            0);
    }

    testing_support::TempDir machine;
    std::string base, ann, bob;
};

TEST_F(SpecialFolders, TokensAndLiteralPercentSigns) {
    // The second case is put together from "/data/", the "/" of the one fixed mount, "x", "%" and
    // "y", giving "/data//x%y"; the doubled slash stays because ExpandTokens does not tidy its
    // results. An unknown token or an unclosed percent sign drops the whole path instead of
    // leaving the text in place.
    const struct {
        const char* path;
        wxArrayString expected;
    } cases[] = {
        {"/data/100%%/x", strings({"/data/100%%/x"})},       // no token: "%%" stays
        {"/data/%alldrives%x%%y", strings({"/data//x%y"})},  // with tokens "%%" is "%"
        {"%ALLDRIVES%", strings({"/"})},                     // mapped fixed mounts only
        {"%no such token%/x", strings({})},
        {"%allsids%", strings({"1001", "1002"})},
        {"/x/%unclosed", strings({})},
    };
    for (const auto& c : cases) {
        wxArrayString paths, sids;
        EXPECT_TRUE(SpecialFolderHelper::ExpandTokens(c.path, paths, sids, true));
        EXPECT_EQ(paths, c.expected) << c.path;
        // paths[i] belongs to sids[i], so the sizes must agree for machine-wide expansions and for
        // empty results too.
        EXPECT_EQ(paths.size(), sids.size());
    }
    wxArrayString paths, sids;
    EXPECT_FALSE(SpecialFolderHelper::ExpandToken("no such token", paths, sids));
    EXPECT_TRUE(paths.empty());
}

TEST_F(SpecialFolders, UserFoldersComeFromEachProfile) {
    // "$HOME/" names the home itself and the last value is relative. Bob has no music or videos
    // entry, so the empty results expected below depend on ann's two values being rejected.
    writeWhole(ann + "/.config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\n"
               "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
               "XDG_MUSIC_DIR=\"$HOME/\"\n"
               "XDG_VIDEOS_DIR=\"relative/not/allowed\"\n");
    writeWhole(bob + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + bob + "/Docs\"\n");
    // Only ann's folder is created, yet bob's "Docs" is expected as well: a per-user folder counts
    // without existing on disk.
    fs::create_directories(ann + "/Dokumente");

    wxArrayString paths, sids;
    SpecialFolderHelper::ExpandTokens("%My Documents%/report", paths, sids, true);
    EXPECT_EQ(paths,
              strings({wxString(ann + "/Dokumente/report"), wxString(bob + "/Docs/report")}));
    EXPECT_EQ(sids, strings({"1001", "1002"}));
    // A folder set to the home itself, or not absolute, is no folder.
    EXPECT_TRUE(SpecialFolderHelper::ExpandPath("%my music%").empty());
    EXPECT_TRUE(SpecialFolderHelper::ExpandPath("%my videos%").empty());

    // The doubled token of old configurations means the same folder.
    EXPECT_EQ(SpecialFolderHelper::ExpandPath("%Local %Application Data%%/X"),
              strings({wxString(ann + "/.local/share/X"), wxString(bob + "/.local/share/X")}));
    EXPECT_EQ(SpecialFolderHelper::GetShellFolderForAllUsers("Personal"),
              strings({wxString(ann + "/Dokumente"), wxString(bob + "/Docs")}));
    EXPECT_EQ(SpecialFolderHelper::ExpandPath("%USERPROFILE%/.ssh"),
              strings({wxString(ann + "/.ssh"), wxString(bob + "/.ssh")}));
}

TEST_F(SpecialFolders, AUserCannotClaimAnotherUsersFiles) {
    fs::create_directories(ann + "/private");
    fs::create_symlink(ann, bob + "/anns-home");
    fs::create_directories(base + "/srv/bob-data");
    fs::create_directories(base + "/srv/anns-data");
    // Four entries point at ann's files: by a plain path, through a link, through ".." and in a
    // folder outside both homes. `ann.substr(1)` drops the leading slash, since "/home/../"
    // already ends in one.
    writeWhole(bob + "/.config/user-dirs.dirs",
               "XDG_DOCUMENTS_DIR=\"" + ann +
                   "/private\"\n"                                    // another home
                   "XDG_PICTURES_DIR=\"$HOME/anns-home/private\"\n"  // through a link
                   "XDG_MUSIC_DIR=\"/home/../" +
                   ann.substr(1) +
                   "\"\n"  // through ".."
                   "XDG_VIDEOS_DIR=\"" +
                   base +
                   "/srv/bob-data\"\n"  // his own folder
                   "XDG_TEMPLATES_DIR=\"" +
                   base + "/srv/anns-data\"\n");
    // Giving a folder to another uid takes root, so the check that bob keeps a folder he owns
    // outside his home runs only then.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((base + "/srv/bob-data").c_str(), 1002, 1002), 0);
        ASSERT_EQ(chown((base + "/srv/anns-data").c_str(), 1001, 1001), 0);
    }
    // Ann has no user-dirs.dirs in this test and so no such folders of her own; an empty result
    // therefore means that bob's entry was dropped.
    for (const char* token : {"%my documents%", "%my pictures%", "%my music%", "%templates%"})
        EXPECT_TRUE(SpecialFolderHelper::ExpandPath(token).empty()) << token;
    if (root) {
        EXPECT_EQ(SpecialFolderHelper::ExpandPath("%my videos%"),
                  strings({wxString(base + "/srv/bob-data")}));
    }
    // Machine-wide expansions have no owner and stay.
    EXPECT_EQ(SpecialFolderHelper::ExpandPath("%TEMP%"), strings({"/tmp", "/var/tmp"}));
}

TEST_F(SpecialFolders, EnvironmentVariablesAndTheirLimits) {
    // PROJECTS becomes "/srv/work" because its type allows nested expansion. LITERAL holds the
    // same text as a plain string and comes out unchanged.
    setMachineVariable("PROJECTS", "/srv/%PROJECTSUB%", true);
    setMachineVariable("PROJECTSUB", "work", false);
    setMachineVariable("LITERAL", "/srv/%PROJECTSUB%", false);
    setMachineVariable("SELF", "%SELF%/x", true);
    // Expanding PING gives "%PONG%/a", and PONG inside it gives "%PING%/b". PING is already being
    // expanded there, so it stays as text and the result is "%PING%/b/a".
    setMachineVariable("PING", "%PONG%/a", true);
    setMachineVariable("PONG", "%PING%/b", true);
    // Each link names the next, up to CHAIN19, which names the undefined CHAIN20: far more levels
    // than the nesting limit of 8.
    for (int i = 0; i < 20; ++i)
        setMachineVariable("CHAIN" + std::to_string(i), "%CHAIN" + std::to_string(i + 1) + "%",
                           true);
    // In "50% of %PROJECTSUB%" the text between the first two percent signs, " of ", is no
    // variable. The second sign must still be able to open %PROJECTSUB%, or that token would be
    // missed.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%PROJECTS%/y", "/srv/work/y"},
        {"%LITERAL%", "/srv/%PROJECTSUB%"},
        {"%unknown%/%PROJECTSUB%", "%unknown%/work"},
        {"50% of %PROJECTSUB%", "50% of work"},
        {"%SystemDrive%/x", "/x"},
        {"%SELF%", "%SELF%/x"},
        {"%PING%", "%PING%/b/a"},
    };
    for (const auto& c : cases) {
        wxString text = c.text;
        SpecialFolderHelper::ExpandUserEnvironment(text, wxString());
        EXPECT_EQ(text, c.expected) << c.text;
    }
    wxString chain = "%CHAIN0%";
    SpecialFolderHelper::ExpandUserEnvironment(chain, wxString());
    EXPECT_TRUE(chain.StartsWith("%CHAIN")) << chain;
    wxString home = "%USERPROFILE%";
    SpecialFolderHelper::ExpandUserEnvironment(home, "1002");
    EXPECT_EQ(home, bob);
    // The text is set again because the call before replaced it with bob's home. No profile has
    // the uid 4242, so the variable counts as unknown.
    SpecialFolderHelper::ExpandUserEnvironment(home = "%USERPROFILE%", "4242");
    EXPECT_EQ(home, "%USERPROFILE%");
}

TEST_F(SpecialFolders, RegistryTokensWithFallbacks) {
    wxRegKey key("HKEY_LOCAL_MACHINE\\Software\\Fixture");
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetValue("Dir", wxString(base + "/srv/reg")));
    wxRegKey sub("HKEY_LOCAL_MACHINE\\Software\\Fixture\\Alpha");
    ASSERT_TRUE(sub.Create());
    ASSERT_TRUE(wxRegKey("HKEY_LOCAL_MACHINE\\Software\\Fixture\\Beta").Create());

    // Tokens nested in a registry token are written with doubled percent signs, and the text after
    // "|" is used when the value is missing, so the second case falls back to "%TEMP%" and its two
    // folders. The last two cases list names under the key: the subkeys Alpha and Beta, and the
    // single value Dir.
    const struct {
        const char* path;
        wxArrayString expected;
    } cases[] = {
        {"%HKLM\\Software\\Fixture\\Dir%/x", strings({wxString(base + "/srv/reg/x")})},
        {"%hklm\\Software\\Fixture\\Missing|%%TEMP%%%", strings({"/tmp", "/var/tmp"})},
        {"%hklm\\Software\\Fixture\\Missing%", strings({})},
        {"/k/%hklm\\Software\\Fixture\\%%allkeys%%%", strings({"/k/Alpha", "/k/Beta"})},
        {"/v/%hklm\\Software\\Fixture\\%%allvaluenames%%%", strings({"/v/Dir"})},
    };
    for (const auto& c : cases) {
        wxArrayString paths, sids;
        SpecialFolderHelper::ExpandTokens(c.path, paths, sids, true);
        EXPECT_EQ(paths, c.expected) << c.path;
    }
}

TEST_F(SpecialFolders, ExpansionsOnNonFixedMountsAndSharesAreFiltered) {
    setMachineVariable("STICK", "/media/usb/data", false);
    setMachineVariable("SHARE", "//server/share/dept", false);
    EXPECT_TRUE(SpecialFolderHelper::ExpandPath("%STICK%").empty());
    EXPECT_EQ(SpecialFolderHelper::ExpandPath("%SHARE%"), strings({"//server/share/dept"}));
    std::set<wxString> allowed{"//server/share"};
    EXPECT_EQ(SpecialFolderHelper::ExpandPath("%SHARE%", &allowed),
              strings({"//server/share/dept"}));
    // "//server/sha" is a prefix of the share's text but not a folder above it, so a plain prefix
    // comparison would wrongly let the share through.
    allowed = {"//server/sha"};
    EXPECT_TRUE(SpecialFolderHelper::ExpandPath("%SHARE%", &allowed).empty());
}

TEST_F(SpecialFolders, TheSelectionModelExpandsThroughTheseHelpers) {
    // The hooks are process-wide, so they are saved here and put back at the end. The checks
    // between are EXPECTs, which let the test run on to that last step after a failure.
    const SelectionHooks saved = GetSelectionHooks();
    InstallVolumeSelectionHooks();
    std::vector<wxString> paths;
    for (const ExpandedPath& expanded : ExpandSelectionPath("%USERPROFILE%/x", nullptr))
        paths.push_back(expanded.path);
    EXPECT_EQ(paths, (std::vector<wxString>{wxString(ann + "/x"), wxString(bob + "/x")}));
    EXPECT_EQ(GetMappedDrives(), (std::set<wxString>{"/"}));
    // The stick counts as a network path because it is not on a fixed mount.
    EXPECT_TRUE(SelectionIsNetworkPath("/media/usb/a"));
    // A literal share path yields nothing without allowed shares, whereas ExpandPath keeps a share
    // that came from a variable.
    EXPECT_TRUE(ExpandSelectionPath("//server/share/x", nullptr).empty());
    SetSelectionHooks(saved);
}

}  // namespace
