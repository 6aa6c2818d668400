// The keys-not-to-restore merge over real hives: the live machine hive of a private root, and a
// restored copy of it taken before the running system changed.

#include "service/restore/registry_merge.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/locations.h"
#include "service/db/db_test_support.h"
#include "testing/support/testing.h"

namespace brelloc::restore {
namespace {

namespace fs = std::filesystem;
using platform::HKEY;

std::string Dword(std::uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
}

std::string List(std::initializer_list<std::string> texts) {
    std::string data;
    for (const std::string& t : texts) {
        data += t + '\0';
    }
    return data + '\0';
}

void Set(HKEY root, const std::string& path, const std::string& name, const std::string& data,
         platform::DWORD type = platform::REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(root, path, 0, 0, platform::KEY_ALL_ACCESS, &key, nullptr),
              platform::ERROR_SUCCESS)
        << path;
    ASSERT_EQ(platform::RegSetValueEx(key, name, type, data), platform::ERROR_SUCCESS) << path;
    platform::RegCloseKey(key);
}

// The value's data, "<no key>" or "<no value>".
std::string Get(HKEY root, const std::string& path, const std::string& name) {
    HKEY key = nullptr;
    if (platform::RegOpenKeyEx(root, path, 0, platform::KEY_READ, &key) != 0) {
        return "<no key>";
    }
    std::string data = "<no value>";
    platform::RegQueryValueEx(key, name, nullptr, &data);
    platform::RegCloseKey(key);
    return data;
}

class RegistryMergeTest : public ::testing::Test {
protected:
    // The restored copy is the machine hive as it was; the live one then moves on.
    void SetUp() override {
        const std::string set = "SYSTEM\\ControlSet002\\";
        Set(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", "Current", Dword(2), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, set + "Control\\BackupRestore\\KeysNotToRestore", "Restored",
            List({"CurrentControlSet\\Control\\FromRestoredList\\"}), platform::REG_MULTI_SZ);
        Set(HKEY_LOCAL_MACHINE, set + "Control\\Name", "Computer", "restored-name");
        Set(HKEY_LOCAL_MACHINE, set + "Control\\Name\\Old", "v", "restored");
        Set(HKEY_LOCAL_MACHINE, set + "Control\\FromRestoredList", "v", "restored");
        Set(HKEY_LOCAL_MACHINE, set + "Control\\Other", "x", "restored");
        // Services: A starts later here than live, B earlier, C has no start, D only here.
        Set(HKEY_LOCAL_MACHINE, set + "Services\\A", "Start", Dword(3), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, set + "Services\\A", "Image", "restored");
        Set(HKEY_LOCAL_MACHINE, set + "Services\\B", "Start", Dword(2), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, set + "Services\\C", "Image", "restored");
        Set(HKEY_LOCAL_MACHINE, set + "Services\\D", "Start", Dword(1), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Setting", "restored");
        Set(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Other", "restored");
        copy = root.path() / "staging" / "~MRrestored.tmp";
        fs::create_directories(copy.parent_path());
        fs::copy_file(platform::serviceConfigDir() / "registry.db", copy);
        for (const char* hive : {"SYSTEM", "SOFTWARE"}) {
            ASSERT_EQ(platform::RegDeleteTree(HKEY_LOCAL_MACHINE, hive), platform::ERROR_SUCCESS);
        }

        const std::string live = "SYSTEM\\CurrentControlSet\\";
        Set(HKEY_LOCAL_MACHINE, live + "Control\\BackupRestore\\KeysNotToRestore", "List",
            List({"CurrentControlSet\\Control\\Name\\", "CurrentControlSet\\Services\\*",
                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Setting",
                  "CurrentControlSet\\Control\\Name\\Absent", "Missing\\Key\\",
                  // Texts that leave the hive's key, each with a live key it would copy.
                  "..\\Secret\\", "HKEY_USERS\\1000\\x\\", "CurrentControlSet\\..\\Secret\\",
                  "CurrentControlSet\\\\Secret\\", "\\Secret\\"}),
            platform::REG_MULTI_SZ);
        Set(HKEY_LOCAL_MACHINE, live + "Control\\Name", "Computer", "live-name");
        Set(HKEY_LOCAL_MACHINE, live + "Control\\Name\\New", "v", "live");
        Set(HKEY_LOCAL_MACHINE, live + "Control\\FromRestoredList", "v", "live");
        Set(HKEY_LOCAL_MACHINE, live + "Control\\Other", "x", "live");
        Set(HKEY_LOCAL_MACHINE, live + "Services\\A", "Start", Dword(2), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, live + "Services\\B", "Start", Dword(3), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, live + "Services\\C", "Start", Dword(2), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, live + "Services\\E", "Start", Dword(4), platform::REG_DWORD);
        Set(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Setting", "live");
        Set(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Other", "live");
        for (const char* secret :
             {"SYSTEM\\..\\Secret", "SYSTEM\\HKEY_USERS\\1000\\x", "SYSTEM\\Secret",
              "SYSTEM\\CurrentControlSet\\..\\Secret", "SYSTEM\\CurrentControlSet\\Secret"}) {
            Set(HKEY_LOCAL_MACHINE, secret, "v", "live secret");
        }
    }

    TempDataRoot root;
    fs::path copy;
};

TEST_F(RegistryMergeTest, ListedKeysComeFromTheRunningSystemAndTheRestFromTheCopy) {
    ASSERT_TRUE(MergeKeysNotToRestore(copy.string()));
    HKEY restored = nullptr;
    ASSERT_EQ(platform::RegLoadAppKey(copy.string(), &restored, platform::KEY_READ), 0);
    const std::string set = "SYSTEM\\ControlSet002\\";
    const struct {
        std::string path, name, data;
    } expected[] = {
        // A whole key: replaced, below the copy's own control set.
        {set + "Control\\Name", "Computer", "live-name"},
        {set + "Control\\Name\\Old", "v", "<no key>"},
        {set + "Control\\Name\\New", "v", "live"},
        {"SYSTEM\\CurrentControlSet\\Control\\Name", "Computer", "<no key>"},
        // Listed by the copy's own list only.
        {set + "Control\\FromRestoredList", "v", "live"},
        // Not listed.
        {set + "Control\\Other", "x", "restored"},
        // Every service: an earlier live start wins, a later one does not, a missing one
        // loses, and services on one side only end up present.
        {set + "Services\\A", "Start", Dword(2)},
        {set + "Services\\A", "Image", "<no value>"},
        {set + "Services\\B", "Start", Dword(2)},
        {set + "Services\\C", "Start", Dword(2)},
        {set + "Services\\D", "Start", Dword(1)},
        {set + "Services\\E", "Start", Dword(4)},
        // One value of the other hive key.
        {"SOFTWARE\\Vendor", "Setting", "live"},
        {"SOFTWARE\\Vendor", "Other", "restored"},
        // Missing on the live side: nothing made.
        {set + "Control\\Name", "Absent", "<no value>"},
        {"SYSTEM\\Missing\\Key", "", "<no key>"},
        // Refused texts copy nothing.
        {"SYSTEM\\..\\Secret", "v", "<no key>"},
        {"SYSTEM\\HKEY_USERS", "v", "<no key>"},
        {"SYSTEM\\Secret", "v", "<no key>"},
        {set + "Secret", "v", "<no key>"},
        {set + "..\\Secret", "v", "<no key>"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(Get(restored, e.path, e.name), e.data) << e.path << " " << e.name;
    }
    platform::RegCloseKey(restored);
    // The running system was only read.
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Name", "Computer"),
              "live-name");
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Other"), "live");
}

TEST_F(RegistryMergeTest, ACopyThatIsNoHiveOrHasNoReadableControlSetIsRefused) {
    // The control set named by a value of the wrong type cannot be mapped.
    HKEY restored = nullptr;
    ASSERT_EQ(platform::RegLoadAppKey(copy.string(), &restored, platform::KEY_ALL_ACCESS), 0);
    Set(restored, "SYSTEM\\Select", "Current", "2");
    platform::RegCloseKey(restored);
    EXPECT_FALSE(MergeKeysNotToRestore(copy.string()));

    testing_support::writeWhole(copy, "not a hive");
    EXPECT_FALSE(MergeKeysNotToRestore(copy.string()));
    EXPECT_EQ(testing_support::readWhole(copy), "not a hive");
    EXPECT_FALSE(MergeKeysNotToRestore((root.path() / "absent").string()));
}

TEST(RegistryMergeMap, CurrentControlSetMapsOnlyAsALeadingNameAndOnlyWithASet) {
    EXPECT_EQ(MapControlSet("currentcontrolset\\Services", "ControlSet001"),
              "ControlSet001\\Services");
    EXPECT_EQ(MapControlSet("CurrentControlSet\\Services", ""), "CurrentControlSet\\Services");
    EXPECT_EQ(MapControlSet("Setup\\CurrentControlSet", "ControlSet001"),
              "Setup\\CurrentControlSet");
}

}  // namespace
}  // namespace brelloc::restore
