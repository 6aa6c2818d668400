/*
 * Runs key escrow and update download against the account test service, with real files in the
 * system temp folder. Key tests set a machine id, sign in and compare the returned map with an
 * expected one. Download tests have the service answer with a fixed payload, then check the
 * returned path, the folder's content and the number of requests the service saw. That request
 * count is what tells a reused file from one downloaded again.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "service/connect/connect_test_fixture.h"
#include "service/connect/qvl.h"
#include "service/helpers/tempfolders.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/settings/wxregkey.h"
#include "testing/support/wx_log_capture.h"

using connect_testing::ConnectTest;
namespace fs = std::filesystem;

namespace {

// Computes the digest directly with OpenSSL, so the expected value does not come from the code
// under test.
std::string Md5Hex(const std::string& data) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// Supplies the machine id and the signed-in account that the key request depends on.
class KeysUpdateTest : public ConnectTest {
protected:
    // Stored as bytes; the getter shows them as lower-case hex.
    static void setMachineId(unsigned char id) {
        // One byte is enough: 0xbb reads back as "bb", which can equal an id in the service's key
        // list. A failed ASSERT leaves only this helper, and the calling test goes on.
        wxRegKey key(GetMachineRootKeyPath());
        ASSERT_TRUE(key.Create());
        wxMemoryBuffer bytes;
        bytes.AppendByte(static_cast<char>(id));
        ASSERT_TRUE(key.SetValue("MachineId", bytes));
    }
    void signIn() {
        StateSettings::SetPartnerId(-1);
        StateSettings::SetUsername("ann");
        UserInfoSettings::SetPassword("pw");
    }
};

// Keys with the same bytes merge into one entry; this machine's id survives.
TEST_F(KeysUpdateTest, SharedKeysMergeUnderOneId) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    // The service lists bb before aa, so a merged "laptop/desk" shows that descriptions are joined
    // in id order and not in the order of the answer.
    start(R"("users": [{"user": "ann", "password": "pw"}], "keys": [
               {"name": "bb", "label": "desk", "key": "c2FtZQ=="},
               {"name": "aa", "label": "laptop", "key": "c2FtZQ=="},
               {"name": "cc", "label": "nas", "key": "b3RoZXI="}])");
    signIn();
    // Without merge all three entries stay. Machine dd owns none of the ids, so the lowest one,
    // aa, survives; machine bb keeps its own id although aa sorts first.
    struct Case {
        bool merge;
        unsigned char self;
        std::map<wxString, wxString> expected;  // id -> description
    } cases[] = {
        {false, 0xdd, {{"aa", "laptop"}, {"bb", "desk"}, {"cc", "nas"}}},
        {true, 0xdd, {{"aa", "laptop/desk"}, {"cc", "nas"}}},
        {true, 0xbb, {{"bb", "laptop/desk"}, {"cc", "nas"}}},
    };
    for (const Case& c : cases) {
        setMachineId(c.self);
        EscrowedKeyMap keys;
        run([&](QVL& qvl) { ASSERT_EQ(qvl.GetEncryptionKeys(keys, c.merge), 0); });
        std::map<wxString, wxString> got;
        for (const auto& [id, entry] : keys)
            got[id] = entry.first;
        EXPECT_EQ(got, c.expected) << c.merge << " " << int(c.self);
        // The first entry is aa or bb in each case, so it must carry the shared key whether or not
        // a merge took place.
        EXPECT_EQ(keys.begin()->second.second, "same");
    }
}

// Adds canned installer answers and views of the temp folder to the key fixture.
class UpdateDownloadTest : public KeysUpdateTest {
protected:
    // Pasted into JSON without escaping below, so it must stay free of quotes and backslashes.
    static constexpr const char* kPayload = "installer bytes";
    void startWithInstaller() {
        start(std::string(R"("answers": {"/updates/client.deb": {"body": ")") + kPayload +
              R"("}, "/updates/missing.deb": {"status": 404}})");
    }
    wxString download(const std::string& url, const std::string& hash, bool automatic) {
        wxString path;
        run([&](QVL& qvl) { path = qvl.DownloadClientVersion(url, hash, automatic); });
        return path;
    }
    static std::string read(const wxString& path) {
        std::ifstream in(path.utf8_string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Returns bare names as a set, so comparisons do not depend on the order in which the
    // directory is listed.
    static std::set<std::string> folder() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(GetSystemTempDirectory().utf8_string()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(UpdateDownloadTest, VerifiedInstallerIsKeptAndReused) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    startWithInstaller();
    const std::string digest = Md5Hex(kPayload);
    const std::string dir = GetSystemTempDirectory().utf8_string();
    // Two leftovers with another digest: the automatic download must remove the first and leave
    // the manual one.
    std::ofstream(dir + "brelloc-autoupdate-0ld.deb") << "old";
    std::ofstream(dir + "brelloc-manualupdate-0ld.deb") << "manual";

    wxString path = download("/updates/client.deb", digest, true);
    EXPECT_EQ(path, dir + "brelloc-autoupdate-" + digest + ".deb");
    EXPECT_EQ(read(path), kPayload);
    EXPECT_EQ(folder(), (std::set<std::string>{"brelloc-autoupdate-" + digest + ".deb",
                                               "brelloc-manualupdate-0ld.deb"}));
    // Still whole: taken again without a download.
    EXPECT_EQ(download("/updates/client.deb", digest, true), path);
    // Still one request after two calls, so the second was served from disk.
    EXPECT_EQ(paths().size(), 1u);
    // Changed on disk: downloaded anew.
    std::ofstream(path.utf8_string()) << "tampered";
    // The absolute form of the URL leads to the same file name, because the name takes only the
    // extension from the URL.
    EXPECT_EQ(download(service->uri("/updates/client.deb"), digest, true), path);
    EXPECT_EQ(read(path), kPayload);
    EXPECT_EQ(paths().size(), 2u);
}

TEST_F(UpdateDownloadTest, UnverifiedDownloadsLeaveNothing) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    startWithInstaller();
    testing_support::WxLogCapture log;
    // Capitals pass the name check, so this case really downloads the file and fails at the digest
    // comparison.
    std::string upper = Md5Hex(kPayload);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first two cases reach the service and fail afterwards; the last two are refused for a
    // digest with slashes and an extension with a semicolon.
    struct Case {
        const char* url;
        std::string digest;
        const char* logged;
    } cases[] = {
        {"/updates/client.deb", upper, "does not match hash"},
        {"/updates/missing.deb", Md5Hex(kPayload), "Failed to download update file"},
        {"/updates/client.deb", "../../etc/x", "unusable digest"},
        {"/updates/client.d;b", Md5Hex(kPayload), "unusable digest"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a message from an earlier one cannot satisfy the search.
        log.clear();
        EXPECT_TRUE(download(c.url, c.digest, false).empty()) << c.url << " " << c.digest;
        log.flush();
        std::string all;
        for (const auto& [level, text] : log.messages())
            all += text + "\n";
        EXPECT_NE(all.find(c.logged), std::string::npos) << all;
        // Neither a finished file nor a partial one may remain.
        EXPECT_TRUE(folder().empty()) << c.digest;
    }
    // Two requests for four cases: the unusable names were turned away before anything was sent.
    EXPECT_EQ(paths().size(), 2u);
}

}  // namespace
