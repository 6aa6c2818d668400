// The machine identity over fixture sources (a machine-id file and a sysfs-like folder), and the
// old local-backup value's migration.
#include "service/settings/machineidentity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"

namespace fs = std::filesystem;
using testing_support::runCommand;
using testing_support::writeWhole;

namespace {

// Gives each test its own machine-id file and device folder under m_root. Identity values are kept
// per process, so the fixture has to reset them around each test as well as supply the files.
class MachineIdentityTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        fs::create_directories(net());
        writeWhole(m_root / "machine-id", "0123456789abcdef0123456789abcdef\n");
        useSources();
    }
    void TearDown() override {
        // Empty paths bring back the system's sources and drop the values computed from the
        // fixture, which the next test in this process would otherwise be given.
        SetMachineIdentitySourcesForTesting("", "");
        SettingsTestRoot::TearDown();
    }
    fs::path net() const { return m_root / "net"; }
    // Call this again after changing the fixture files: kept values are forgotten only here, so
    // without it a changed file goes unnoticed.
    void useSources() {
        SetMachineIdentitySourcesForTesting((m_root / "machine-id").string(), net().string());
    }
    // Lays out one device as sysfs does. A physical one has assignment type 0, which Linux uses
    // for a permanent address, and a "device" link; a virtual one has type 3 and no link.
    void addDevice(const std::string& name, const std::string& address, bool physical) {
        fs::create_directories(net() / name);
        writeWhole(net() / name / "address", address + "\n");
        writeWhole(net() / name / "addr_assign_type", physical ? "0\n" : "3\n");
        if (physical) {
            // The target is made first so that the link resolves and does not dangle.
            fs::create_directories(m_root / "bus" / name);
            fs::create_directory_symlink(m_root / "bus" / name, net() / name / "device");
        }
    }
    // The SHA-1 of `hex`'s bytes, computed by the shell's tools for comparison.
    std::string shellSha1(const std::string& hexBytes) {
        std::string escaped;
        // Takes two digits at a time, so the text needs an even number of them; "1b" is 27 and
        // becomes \033. Escapes let zero bytes through, which a command line could not carry raw.
        for (size_t i = 0; i + 1 < hexBytes.size(); i += 2) {
            char octal[8];
            // All three octal digits are written, because printf reads up to three and would
            // otherwise take a digit from what follows.
            std::snprintf(octal, sizeof octal, "\\%03o",
                          static_cast<unsigned>(std::stoi(hexBytes.substr(i, 2), nullptr, 16)));
            escaped += octal;
        }
        // sha1sum prints the digest and then a file name; the first 40 characters are the digest
        // alone.
        return runCommand("printf '" + escaped + "' | sha1sum").substr(0, 40);
    }
};

TEST_F(MachineIdentityTest, HashesFollowTheSourcesAndIgnoreVirtualDevices) {
    // By name eno1 comes first, but its address sorts after that of enp3s0, so hashing in name
    // order would fail the comparison below.
    addDevice("eno1", "00:1b:21:aa:bb:cc", true);
    addDevice("enp3s0", "00:0a:0b:0c:0d:0e", true);
    const std::string sid = shellSha1("0123456789abcdef0123456789abcdef");
    const std::string mac = shellSha1(
        "000a0b0c0d0e"
        "001b21aabbcc");  // sorted
    EXPECT_EQ(sid, GetMachineSidHash().utf8_string());
    EXPECT_EQ(mac, GetMacAddressHash().utf8_string());
    const std::string host = GetComputerNameCached().utf8_string();
    ASSERT_FALSE(host.empty());
    std::string hostHex;
    // As unsigned char, a byte above 127 prints as two digits; a negative char would be widened
    // and print eight.
    for (unsigned char c : host) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hostHex += two;
    }
    // The hashes enter as 20 raw bytes each, since shellSha1 turns their 40 digits back into
    // bytes.
    const std::string id = shellSha1(hostHex + sid + mac);
    EXPECT_EQ(id, RootSettings::GetMachineId().utf8_string());

    // A container runtime, a bridge and a VPN link appear: a new process computes the same.
    addDevice("docker0", "02:42:ac:11:00:01", false);
    addDevice("veth9f1", "be:ef:00:00:00:01", false);
    addDevice("wg0", "", false);
    // Stands in for the new process: without it the kept hashes would be compared with themselves.
    useSources();
    EXPECT_EQ(mac, GetMacAddressHash().utf8_string());
    EXPECT_EQ(id, RootSettings::GetMachineId().utf8_string());

    // No machine id and no devices: the SHA-1 of nothing.
    fs::remove_all(net());
    fs::remove(m_root / "machine-id");
    // Both sources are now missing, not just empty, so this also checks that an unreadable source
    // counts as no bytes.
    useSources();
    const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    EXPECT_EQ(empty, GetMachineSidHash().utf8_string());
    EXPECT_EQ(empty, GetMacAddressHash().utf8_string());
}

TEST_F(MachineIdentityTest, PresetMachineIdWinsAndTheComputedOneIsKept) {
    const wxString computed = RootSettings::GetMachineId();
    EXPECT_EQ(40u, computed.length());
    ASSERT_TRUE(RootSettings::SetMachineName("m"));  // makes the root key
    wxRegKey root(GetMachineRootKeyPath());
    // A preset may have any length, and its leading zero must survive in the text.
    const unsigned char preset[] = {0x01, 0xAB};
    wxMemoryBuffer bytes;
    bytes.AppendData(preset, sizeof preset);
    ASSERT_TRUE(root.SetValue("MachineId", bytes));
    EXPECT_EQ("01ab", RootSettings::GetMachineId());
    // An empty preset counts as none, so the computed identifier comes back.
    ASSERT_TRUE(root.SetValue("MachineId", wxMemoryBuffer()));
    EXPECT_EQ(computed, RootSettings::GetMachineId());
    // Kept for the process: a device added later does not change it until sources are reset.
    addDevice("eth9", "00:11:22:33:44:55", true);
    EXPECT_EQ(computed, RootSettings::GetMachineId());
}

TEST_F(MachineIdentityTest, DomainValuesAndRelativeNames) {
    EXPECT_EQ("", GetDomainId());
    ASSERT_TRUE(RootSettings::SetMachineName("m"));
    wxRegKey root(GetMachineRootKeyPath());
    ASSERT_TRUE(root.SetValue("domain_id", wxString("{0F1E2D3C-0000-0000-0000-000000000001}")));
    EXPECT_EQ("{0F1E2D3C-0000-0000-0000-000000000001}", GetDomainId());
    EXPECT_EQ("", GetComputerOU());
    EXPECT_EQ("", GetUserPrincipalName());

    // In these literals two backslashes stand for one. One or three before a comma escape it; two
    // are an escaped backslash, so that comma ends the first name.
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"CN=PC1,OU=Sales,DC=example,DC=com", "OU=Sales,DC=example,DC=com"},
        {"CN=Doe\\, John,OU=Staff,DC=x", "OU=Staff,DC=x"},
        {"CN=back\\\\,OU=Staff", "OU=Staff"},
        {"CN=three\\\\\\,still,OU=Staff", "OU=Staff"},
        {"CN=alone", "CN=alone"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wxString(c.expected), StripFirstRelativeName(c.name)) << c.name;
}

TEST_F(MachineIdentityTest, OldLocalBackupValueMovesIntoItsParts) {
    ASSERT_TRUE(RootSettings::SetMachineName(""));
    wxRegKey root(GetMachineRootKeyPath());
    ASSERT_TRUE(
        root.SetValue("LocalBackupStore", wxString("/mnt/Backups/PelkLocalBackup/OFFICE-PC")));
    // This read triggers the move, so it has to come before the check that the old value is gone.
    EXPECT_EQ("OFFICE-PC", RootSettings::GetMachineName());
    EXPECT_FALSE(root.HasValue("LocalBackupStore"));
    EXPECT_EQ("PelkLocalBackup", RootSettings::GetLocalBackupDirectoryName());
    EXPECT_EQ("/mnt/Backups/", OptionsSettings::GetLocalBackupPath());

    // Nothing to migrate: values stay as they are.
    ASSERT_TRUE(RootSettings::SetMachineName("NEW"));
    EXPECT_EQ("NEW", RootSettings::GetMachineName());

    // A value without its three parts is left in place, not split into a guess.
    ASSERT_TRUE(root.SetValue("LocalBackupStore", wxString("/OFFICE-PC")));
    EXPECT_EQ("NEW", RootSettings::GetMachineName());
    EXPECT_TRUE(root.HasValue("LocalBackupStore"));
}

TEST_F(MachineIdentityTest, ForcedLocalBackupPathIsNotOverwrittenByTheMigration) {
    ASSERT_TRUE(OptionsSettings::SetLocalBackupPath("/forced/"));
    wxRegKey forced(GetForcedRootKeyPath());
    ASSERT_TRUE(forced.Create());
    // The flag lives under the forced root, named by section and value with a dot between them.
    ASSERT_TRUE(forced.SetValue("options.localbackuppath", 1L));
    ASSERT_TRUE(OptionsSettings::IsLocalBackupPathForced());
    wxRegKey root(GetMachineRootKeyPath());
    ASSERT_TRUE(root.SetValue("LocalBackupStore", wxString("/srv/b/Dir/PC")));
    // This getter migrates before it reads, so "/srv/b/" would show here if the move ignored the
    // forced flag. The other two parts are not forced and still move.
    EXPECT_EQ("/forced/", OptionsSettings::GetLocalBackupPath());
    EXPECT_EQ("PC", RootSettings::GetMachineName());
    EXPECT_EQ("Dir", RootSettings::GetLocalBackupDirectoryName());
}

}  // namespace
