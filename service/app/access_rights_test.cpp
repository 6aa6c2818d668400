#include "service/app/access_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errors.h"
#include "platform/locations.h"
#include "service/settings/settings_testing.h"

namespace brelloc::app {
namespace {

class KeyTreeTest : public SettingsTestRoot {
protected:
    platform::HKEY Create(const std::string& path) {
        platform::HKEY key = nullptr;
        platform::DWORD disposition = 0;
        EXPECT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, 0, platform::KEY_ALL_ACCESS,
                                           &key, &disposition),
                  0);
        return key;
    }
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
    EXPECT_EQ(CopyKeyTree(HKEY_LOCAL_MACHINE, "Software\\t\\src", HKEY_LOCAL_MACHINE,
                          "Software\\t\\other", true, true, false),
              platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Value("Software\\t\\other", "mine"), "kept");
    EXPECT_EQ(Value("Software\\t\\other", "top"), "<no value>");
}

TEST_F(KeyTreeTest, DeletesTheWholeTree) {
    EXPECT_EQ(DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\t\\src"), 0);
    EXPECT_EQ(Value("Software\\t\\src\\a\\deep", "v"), "<no key>");
    EXPECT_EQ(Value("Software\\t\\src", "top"), "<no key>");
}

TEST_F(KeyTreeTest, SecuringLeavesNoFolderWritableByOthersAndRefusesForeignOnes) {
    const auto config = platform::serviceConfigDir();
    const auto data = platform::serviceDataDir();
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(data);
    ::chmod(config.c_str(), 0777);
    ::chmod(data.c_str(), 0777);
    EXPECT_TRUE(SecureServiceInstallation());
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A data folder that someone else made is not adopted.
    ASSERT_EQ(::chown(data.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(SecureServiceInstallation());
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
}

}  // namespace
}  // namespace brelloc::app
