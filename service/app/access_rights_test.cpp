/*
 * Runs the key tree and access functions in the settings test root and reads the results back. The
 * key tests start from a small source tree built in SetUp. The securing test lays out files with
 * chosen modes and owners, calls SecureServiceInstallation, and compares each file's mode with its
 * row. Owners and groups are checked only when running as root, since an ordinary user cannot give
 * files away; without root the test ends before the case of the foreign folder.
 */
#include "service/app/access_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/admingroup.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/privileges.h"
#include "service/settings/settings_testing.h"

namespace brelloc::app {
namespace {

class KeyTreeTest : public SettingsTestRoot {
protected:
    // The caller must close the returned handle. A key that exists is simply opened, and missing
    // parents are made on the way.
    platform::HKEY Create(const std::string& path) {
        platform::HKEY key = nullptr;
        platform::DWORD disposition = 0;
        EXPECT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, 0, platform::KEY_ALL_ACCESS,
                                           &key, &disposition),
                  0);
        return key;
    }
    // Turns both kinds of absence into marker text, so one comparison can tell a missing key from
    // a missing value.
    std::string Value(const std::string& path, const std::string& name) {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, platform::KEY_READ, &key) != 0) {
            return "<no key>";
        }
        platform::DWORD type = 0;
        std::string data;
        const bool found = platform::RegQueryValueEx(key, name, &type, &data) == 0;
        platform::RegCloseKey(key);
        return found ? data : "<no value>";
    }
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // Creating the deepest key makes src and a as its parents. The key a holds no value of its
        // own, so a copy has to pass through an empty key to reach deep.
        platform::HKEY a = Create("Software\\t\\src\\a\\deep");
        platform::RegSetValueEx(a, "v", 1, "deep");
        platform::RegCloseKey(a);
        platform::HKEY src = Create("Software\\t\\src");
        platform::RegSetValueEx(src, "top", 1, "1");
        platform::RegCloseKey(src);
    }
};

TEST_F(KeyTreeTest, CopiesValuesAndSubkeysAndRefusesAnExistingKeyUntouched) {
    EXPECT_EQ(CopyKeyTree(HKEY_LOCAL_MACHINE, "Software\\t\\src", HKEY_LOCAL_MACHINE,
                          "Software\\t\\dst", true, true, false),
              0);
    EXPECT_EQ(Value("Software\\t\\dst", "top"), "1");
    EXPECT_EQ(Value("Software\\t\\dst\\a\\deep", "v"), "deep");

    platform::HKEY other = Create("Software\\t\\other");
    platform::RegSetValueEx(other, "mine", 1, "kept");
    platform::RegCloseKey(other);
    // The refusal must come before any copying: "mine" is still there, and the source's "top" has
    // not arrived.
    EXPECT_EQ(CopyKeyTree(HKEY_LOCAL_MACHINE, "Software\\t\\src", HKEY_LOCAL_MACHINE,
                          "Software\\t\\other", true, true, false),
              platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Value("Software\\t\\other", "mine"), "kept");
    EXPECT_EQ(Value("Software\\t\\other", "top"), "<no value>");
}

TEST_F(KeyTreeTest, DeletesTheWholeTree) {
    EXPECT_EQ(DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\t\\src"), 0);
    // The answer is "<no key>", not "<no value>", so the keys themselves are gone and not just
    // their contents.
    EXPECT_EQ(Value("Software\\t\\src\\a\\deep", "v"), "<no key>");
    EXPECT_EQ(Value("Software\\t\\src", "top"), "<no key>");
}

// The folders and the stores the programs open go to root and the administrators' group; what
// is the service's alone stays so, and nothing of another user is adopted but a store file.
TEST_F(KeyTreeTest, SecuringSharesTheStoresWithTheAdministratorsAndRefusesForeignFolders) {
    namespace fs = std::filesystem;
    const auto config = platform::serviceConfigDir();
    const auto data = platform::serviceDataDir();
    fs::create_directories(config);
    fs::create_directories(data);
    ::chmod(config.c_str(), 0777);
    ::chmod(data.c_str(), 0777);
    const bool root = ::geteuid() == 0;
    gid_t admins = 0;
    const bool haveGroup = platform::groupIdOf(platform::adminGroupName(), &admins);
    // The mode and owner are what the file starts with. Where the expected mode equals the
    // starting one, as with resume.dat, the file must have been passed over.
    struct File {
        fs::path path;
        mode_t mode;
        uid_t owner;
        mode_t expected;  // 0: a link, left alone
    };
    const File files[] = {
        {data / "state.dat", 0640, 0, 0660},
        {data / "manifest.dat.12", 0600, 0, 0660},
        {data / "changes.dat-journal", 0644, 0, 0660},
        {config / "conf.dat", 0640, 12345, 0660},  // made by an administrator's program
        {config / "registry.db", 0600, 0, 0664},   // the machine settings: everyone reads them
        {data / "resume.dat", 0600, 0, 0600},      // the service's alone
        {data / "manifest.dat.x", 0600, 0, 0600},  // not a copy of the manifest
    };
    for (const File& f : files) {
        if (!fs::exists(f.path))  // the live machine hive stays whole
            std::ofstream(f.path).put('x');
        ::chmod(f.path.c_str(), f.mode);
        if (root) {
            // The owner's number serves as the group too, so conf.dat starts as 12345:12345 and
            // has to end up with uid 0.
            ASSERT_EQ(::chown(f.path.c_str(), f.owner, f.owner), 0);
        }
    }
    // The link bears the name of a shared store but points to a private file. If it were followed,
    // resume.dat would turn from 0600 to 0660 and fail its own row.
    fs::create_symlink(data / "resume.dat", data / "backuptimehashes.dat");

    EXPECT_TRUE(SecureServiceInstallation());
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask 07777 keeps the setgid bit in the comparison, not just the permission bits.
    EXPECT_EQ(st.st_mode & 07777, platform::kSharedFolderMode);
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, platform::kSharedOpenFolderMode);
    if (root && haveGroup) {
        EXPECT_EQ(st.st_gid, admins);
    }
    for (const File& f : files) {
        ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
        EXPECT_EQ(st.st_mode & 07777, f.expected) << f.path;
        // Picks the files shared with the group: 0660 and 0664 both give 0060 here, while 0600
        // gives 0 and is not checked for its owner.
        if (root && (f.expected & 0060) == 0060) {
            EXPECT_EQ(st.st_uid, 0u) << f.path;
            if (haveGroup) {
                EXPECT_EQ(st.st_gid, admins) << f.path;
            }
        }
    }
    EXPECT_TRUE(fs::is_symlink(data / "backuptimehashes.dat")) << "a link is never followed";

    if (!root)
        return;
    // A data folder that someone else made is not adopted.
    ASSERT_EQ(::chown(data.c_str(), 12345, 12345), 0);
    // Only the owner and group have changed since the call that succeeded, so the refusal must
    // come from them.
    EXPECT_FALSE(SecureServiceInstallation());
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
}

}  // namespace
}  // namespace brelloc::app
