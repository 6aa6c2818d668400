// A restore whose targets lie on a network share, against smbd and the storage test service:
// the share is connected with the logon stored for it and the files land there byte for byte;
// a share that cannot be connected ends the job with the share code before anything is written.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "platform/smbclient.h"
#include "service/db/db_test_support.h"
#include "service/db/restore_queue.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"
#include "service/pipe/pipe_thread.h"
#include "service/restore/restore_test_support.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/settings_testing.h"
#include "service/settings/settingssection.h"
#include "service/shares/network_share_credentials.h"
#include "service/shares/smb_destination.h"
#include "testing/support/samba_server.h"
#include "testing/support/storage_server.h"

namespace {

namespace fs = std::filesystem;
using brelloc::restore::RestoreAgent;
using brelloc::restore::RestoreKeys;
using brelloc::restore::RestoreRequest;
using brelloc::restore::test_support::RandomBytes;
using testing_support::readWhole;

class RestoreToShareTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        SettingsSection::SetSecretCodec(&m_cipher);
        SetDatabaseSettings(&m_settings);
        ASSERT_TRUE(CheckStateDb());
        SKIP_WITHOUT_SAMBA();
        if (!testing_support::StorageServer::available()) {
            GTEST_SKIP() << "python3 is not installed";
        }
        m_samba = std::make_unique<testing_support::SambaServer>();
        ASSERT_TRUE(m_samba->running()) << m_samba->log();
        platform::setSmbPortForTesting(m_samba->port());
        m_storage = std::make_unique<testing_support::StorageServer>();
        m_tls = brelloc::restore::test_support::TrustingAuthority(m_storage->authority());
        m_keys.aes = RandomBytes(32, 1);
        m_keys.blowfish = {RandomBytes(56, 2)};
        // What start-up installs.
        brelloc::restore::SetShareTargetOpener([](const std::string& share) {
            return std::unique_ptr<localbackup::Destination>(
                shares::SmbDestination::OpenWithStoredLogon(share, false, false));
        });
    }
    void TearDown() override {
        brelloc::restore::SetShareTargetOpener(nullptr);
        platform::setSmbPortForTesting(0);
        SetDatabaseSettings(nullptr);
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }

    void StoreLogon(const std::string& password) {
        shares::NetworkShareCredentials credentials(false);
        const wxString share = wxString::FromUTF8(m_samba->share());
        ASSERT_TRUE(credentials.SetUser(share, wxString::FromUTF8(m_samba->user())));
        ASSERT_TRUE(credentials.SetPassword(share, wxString::FromUTF8(password)));
    }

    // `plain` stored with the AES key as `name`'s new version; its manifest entry to `target`.
    RestoreFileEntry Plant(const std::string& name, const std::string& plain,
                           const std::string& target, bool overwrite = true) {
        const fs::path scratch = m_root.path() / "scratch";
        const std::string stored =
            brelloc::restore::test_support::Encipher(plain, *m_keys.aes, true, scratch);
        const std::int64_t version =
            brelloc::restore::test_support::Plant(*m_storage, m_tls.get(), name, stored, scratch);
        return RestoreFileEntry(wxString::FromUTF8(name), wxString::FromUTF8(target),
                                static_cast<std::int64_t>(stored.size()), overwrite, 0, 1600000000,
                                version, 0, 0);
    }

    // Queues `files` for `requester` and runs the request; its result.
    std::int32_t Restore(const std::vector<RestoreFileEntry>& files, bool admin = true,
                         std::int64_t* id = nullptr) {
        RestoreQueue queue;
        const std::int64_t restoreId = queue.StartRequest("m-1", "alias", std::string(), 0);
        EXPECT_GT(queue.AddFiles(files, restoreId), 0);
        RestoreRequest request = brelloc::restore::test_support::NextRequest(m_keys);
        request.requesterIsAdmin = admin;
        request.requester = admin ? 0 : 65534;
        request.requesterGroup = admin ? 0 : 65534;
        if (id) {
            *id = restoreId;
        }
        const std::string uri = m_storage->httpsUri();
        auto tls = m_tls;
        RestoreAgent agent(std::move(request), m_token, &m_pipe, [uri, tls] {
            return std::make_unique<brelloc::restore::test_support::TestDownloads>(uri, tls);
        });
        const std::int32_t result = agent.Entry();
        while (m_pipe.Pop()) {
        }
        return result;
    }

    StoredValueCipher m_cipher;
    MemoryDatabaseSettings m_settings;
    std::unique_ptr<testing_support::SambaServer> m_samba;
    std::unique_ptr<testing_support::StorageServer> m_storage;
    std::shared_ptr<SSL_CTX> m_tls;
    RestoreKeys m_keys;
    brelloc::pipe::JobToken m_token;
    brelloc::pipe::ThreadSafePipeMessageQueue m_pipe;
};

TEST_F(RestoreToShareTest, FilesLandOnTheShareByteForByte) {
    StoreLogon(m_samba->password());
    const fs::path shared = m_samba->sharePath();
    fs::create_directories(shared / "kept");
    testing_support::writeWhole(shared / "kept" / "notes.txt", "what the share holds now");
    const std::string big = RandomBytes(brelloc::restore::kResumableSize + 70000, 5);
    const std::string small = RandomBytes(3000, 6);
    const std::string old = RandomBytes(900, 7);
    const std::string share = m_samba->share();
    // Either way of writing a share path; folders made on the way; an existing file replaced
    // for an administrator.
    std::int64_t id = 0;
    EXPECT_EQ(Restore({Plant("/home/a/big.bin", big, share + "/restored/deep/big.bin"),
                       Plant("/home/a/small.txt", small, "\\\\127.0.0.1\\share\\small.txt"),
                       Plant("/home/a/notes.txt", old, share + "/kept/notes.txt")},
                      true, &id),
              0);
    EXPECT_EQ(readWhole(shared / "restored" / "deep" / "big.bin"), big);
    EXPECT_EQ(readWhole(shared / "small.txt"), small);
    EXPECT_EQ(readWhole(shared / "kept" / "notes.txt"), old);
    struct stat st {};
    ASSERT_EQ(::stat((shared / "small.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    // No part file stays on the share, nor anything in the service's staging folder.
    for (const auto& entry : fs::recursive_directory_iterator(shared)) {
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << entry.path();
    }
    EXPECT_TRUE(testing_support::folderEntries(platform::serviceDataDir() / "temp").empty());
    int result = -1;
    EXPECT_TRUE(RestoreQueue().CheckRestoreStatus(id, result));
    EXPECT_EQ(result, 0);

    // Someone who is no administrator never replaces what a share holds: a copy name.
    EXPECT_EQ(Restore({Plant("/home/a/small.txt", old, share + "/small.txt")}, false), 0);
    EXPECT_EQ(readWhole(shared / "small.txt"), small);
    EXPECT_EQ(readWhole(shared / "small (1).txt"), old);
}

TEST_F(RestoreToShareTest, AShareThatCannotBeConnectedEndsTheJobBeforeAnyWrite) {
    const fs::path local = m_root.path() / "local";
    const std::string share = m_samba->share();
    struct Case {
        const char* what;
        std::string password;  // empty: no logon stored
        std::string target;
    };
    const Case cases[] = {
        {"wrong password", "not the password", share + "/x/file.txt"},
        {"no stored logon", "", share + "/x/file.txt"},
        {"a share no logon is stored for", m_samba->password(), "//127.0.0.1/nosuch/file.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.password.empty()) {
            StoreLogon(c.password);
        } else {
            shares::NetworkShareCredentials(false).RemoveShare(wxString::FromUTF8(share));
        }
        std::int64_t id = 0;
        // A local file of the same request is not written either.
        EXPECT_EQ(
            Restore({Plant("/home/a/local.txt", "local bytes", (local / "local.txt").string()),
                     Plant("/home/a/file.txt", "share bytes", c.target)},
                    true, &id),
            EC_SHARE_CONNECT_FAILED);
        EXPECT_FALSE(fs::exists(local));
        EXPECT_FALSE(fs::exists(m_samba->sharePath() / "x"));
        // Never read as the local path it would be without its first separator.
        EXPECT_FALSE(fs::exists("/127.0.0.1"));
        int result = 0;
        EXPECT_TRUE(RestoreQueue().CheckRestoreStatus(id, result));
        EXPECT_EQ(result, EC_SHARE_CONNECT_FAILED);
    }
}

TEST(RestoreTargetCheck, ASharePathIsNoLocalPath) {
    // A file below a share is queued whoever asks (the share's logon decides); a share path
    // that names no file, or leaves its folder, is refused.
    struct Case {
        const char* target;
        bool accepted;
    };
    for (const Case& c : {Case{"//srv/share/x/file.txt", true},
                          Case{"\\\\srv\\share\\file.txt", true}, Case{"//srv/share", false},
                          Case{"//srv", false}, Case{"//srv/share/../etc/passwd", false}}) {
        SCOPED_TRACE(c.target);
        std::vector<RestoreFileEntry> files{
            RestoreFileEntry("/home/a/f", c.target, 16, false, 0, 1, 1, 0, 0)};
        EXPECT_EQ(CheckRestoreTargets(65534, files).empty(), c.accepted)
            << CheckRestoreTargets(65534, files);
    }
}

}  // namespace
