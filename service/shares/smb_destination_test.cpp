/*
 * Runs SmbDestination against a real Samba server started for each test. Operations go through the
 * share client, while results are checked, and some situations prepared, directly in the server's
 * folder on disk, so a mistake in the client cannot hide itself. One test follows a file from
 * creation to removal; the other covers how the stored logon is chosen and refused.
 */
#include "service/shares/smb_destination.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/settings_testing.h"
#include "service/settings/settingssection.h"
#include "service/shares/network_share_credentials.h"
#include "testing/support/samba_server.h"

namespace {

using localbackup::EntryFacts;
using localbackup::EntryKind;
using shares::SmbDestination;

class SmbDestinationTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // The settings keep a pointer to m_cipher, which the credentials test needs for storing
        // its password.
        SettingsSection::SetSecretCodec(&m_cipher);
        SKIP_WITHOUT_SAMBA();
        m_server = std::make_unique<testing_support::SambaServer>();
        ASSERT_TRUE(m_server->running()) << m_server->log();
        platform::setSmbPortForTesting(m_server->port());
    }
    // GoogleTest calls this even when SetUp skipped or failed, so m_server may be null and is not
    // used. The codec is withdrawn here because m_cipher is destroyed with the fixture.
    void TearDown() override {
        platform::setSmbPortForTesting(0);
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }

    platform::SmbLogon Logon() const { return {m_server->user(), m_server->password()}; }
    std::string ReadAll(localbackup::DestinationFile& file) {
        std::string data;
        char buffer[70000];
        std::size_t n = 0;
        // For the 200000-byte file the reads bring 70000, 70000, 60000 and then 0, which ends the
        // loop. A failed read ends it too, and shows up as a content mismatch in the caller.
        while (file.Read(buffer, sizeof buffer, &n) && n > 0) {
            data.append(buffer, n);
        }
        return data;
    }

    StoredValueCipher m_cipher;
    std::unique_ptr<testing_support::SambaServer> m_server;
};

TEST_F(SmbDestinationTest, AStoreFolderOnAShareKeepsFilesWhole) {
    auto destination = SmbDestination::Open(m_server->share() + "/backups/host", Logon(), true);
    ASSERT_TRUE(destination) << platform::GetLastError();
    EXPECT_EQ(destination->Describe(), m_server->share() + "/backups/host");
    EXPECT_EQ(destination->VolumeIdentity(), m_server->share());
    EXPECT_TRUE(destination->StillThere());
    EXPECT_FALSE(destination->KeepsOwners());
    const auto root = m_server->sharePath() / "backups" / "host";

    ASSERT_TRUE(destination->MakeFolders("home/ann", 0700));
    ASSERT_TRUE(destination->MakeFolders("home/ann", 0700));  // an existing folder is fine
    const std::string data = testing_support::patterned(200000);
    auto file = destination->CreateNew("home/ann/report.doc");
    ASSERT_TRUE(file);
    // Without a working Restart these 9 bytes would stay in front and the file would hold 200009
    // bytes.
    ASSERT_TRUE(file->Write("first try", 9));
    ASSERT_TRUE(file->Restart());  // a retried copy starts over
    ASSERT_TRUE(file->Write(data.data(), data.size()));
    localbackup::FileMetadata metadata;
    // Whole seconds, since a fraction would be lost on the share and the comparison with Stat
    // would fail. The two times differ so that swapping them would be noticed.
    metadata.atimeNs = 1600000000LL * 1000000000;
    metadata.mtimeNs = 1500000000LL * 1000000000;
    ASSERT_TRUE(file->SetMetadata(metadata));
    ASSERT_TRUE(file->Close());
    EXPECT_EQ(testing_support::readWhole(root / "home/ann/report.doc"), data);

    // The name is taken, and creating must not replace the finished copy.
    EXPECT_FALSE(destination->CreateNew("home/ann/report.doc"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);

    EntryFacts facts;
    ASSERT_TRUE(destination->Stat("home/ann/report.doc", &facts));
    EXPECT_EQ(facts.kind, EntryKind::file);
    EXPECT_EQ(facts.size, data.size());
    EXPECT_EQ(facts.mtimeNs, metadata.mtimeNs);
    ASSERT_TRUE(destination->Stat("home/ann/none", &facts));
    EXPECT_EQ(facts.kind, EntryKind::missing);
    ASSERT_TRUE(destination->Stat("", &facts));
    EXPECT_EQ(facts.kind, EntryKind::folder);

    std::vector<localbackup::DestinationEntry> entries;
    ASSERT_TRUE(destination->List("home", &entries));
    // Exactly one entry also shows that "." and ".." are not listed.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "ann");
    EXPECT_EQ(entries[0].kind, EntryKind::folder);

    auto reader = destination->OpenRead("home/ann/report.doc");
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadAll(*reader), data);
    ASSERT_TRUE(reader->Close());

    // Written on the server's disk, behind the client's back, to give the renames a source.
    testing_support::writeWhole(root / "home/ann/old", "older");
    EXPECT_FALSE(destination->Rename("home/ann/old", "home/ann/report.doc", false));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(testing_support::readWhole(root / "home/ann/report.doc"), data);
    ASSERT_TRUE(destination->Rename("home/ann/old", "home/ann/report.doc", true));
    EXPECT_EQ(testing_support::readWhole(root / "home/ann/report.doc"), "older");
    // Even with replace, a folder is not a permitted target.
    EXPECT_FALSE(destination->Rename("home/ann/report.doc", "home", true));

    // In turn: climbing out, an empty piece in the middle, a "." piece, a leading slash and a
    // trailing slash.
    for (const char* bad : {"../x", "home//ann", "home/./ann", "/home", "home/"}) {
        EXPECT_FALSE(destination->CreateNew(bad)) << bad;
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_NAME) << bad;
    }
    EXPECT_FALSE(destination->RemoveFolder("home/ann"));  // not empty
    ASSERT_TRUE(destination->RemoveFile("home/ann/report.doc"));
    ASSERT_TRUE(destination->RemoveFolder("home/ann"));
    std::uint64_t free = 0;
    ASSERT_TRUE(destination->FreeSpace(&free));
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(destination->CompressFolder("home"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
}

TEST_F(SmbDestinationTest, OpensWithTheLocalBackupSharesStoredLogonOnly) {
    const std::string root = m_server->share() + "/store";
    // Nothing is stored yet, so this fails before the server is contacted.
    EXPECT_FALSE(SmbDestination::OpenWithStoredLogon(root, true));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_LOGON_FAILURE);

    // The same mode that OpenWithStoredLogon uses by default; a logon stored here is the one it
    // looks up.
    shares::NetworkShareCredentials local(true);
    const wxString share = wxString::FromUTF8(m_server->share());
    ASSERT_TRUE(local.SetUser(share, wxString::FromUTF8(m_server->user())));
    ASSERT_TRUE(local.SetPassword(share, "wrong"));
    // Now a logon is found and the server refuses it, so the same code arrives through connect.
    EXPECT_FALSE(SmbDestination::OpenWithStoredLogon(root, true));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_LOGON_FAILURE);

    ASSERT_TRUE(local.SetPassword(share, wxString::FromUTF8(m_server->password())));
    auto destination = SmbDestination::OpenWithStoredLogon(root, true);
    ASSERT_TRUE(destination) << platform::GetLastError();
    EXPECT_TRUE(std::filesystem::is_directory(m_server->sharePath() / "store"));
    // The folder is empty, so a plain remove is enough. The connection stays up, and StillThere
    // must notice the loss from the kind Stat reports.
    std::filesystem::remove(m_server->sharePath() / "store");
    EXPECT_FALSE(destination->StillThere());
}

}  // namespace
