/*
 * Tests the update table, the unit name and the real downloader. The openssl program makes keys
 * and signatures in temporary folders: "private" belongs to the public key the table checks
 * against, "other" signs validly but with a foreign key. Table tests replace the downloader,
 * notifier and install starter with lambdas that record or block, while UpdateDownloadTest runs
 * DownloadUpdatePackage against the account test service. Shutdown joins the download threads and
 * so serves as the wait before results are read.
 */
#include "service/requests/update_versions.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "service/connect/connect_test_fixture.h"
#include "service/pipe/pipe_server.h"
#include "service/requests/update_download.h"
#include "service/requests/update_install.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace brelloc::app {
namespace {

struct Notified {
    wxString command;
    bool required;
    bool manual;
};

// Gives each test a temporary folder with two Ed25519 private keys, and a table that checks
// against the public half of private.pem and records its notifications.
class UpdateVersionsTest : public ::testing::Test {
protected:
    // The table already exists here, but it opens the key file only when it verifies, so writing
    // it now is early enough.
    void SetUp() override {
        const std::string d = dir.path().string();
        ASSERT_EQ(Run("openssl genpkey -algorithm ed25519 -out '" + d + "/private.pem'"), 0);
        ASSERT_EQ(
            Run("openssl pkey -in '" + d + "/private.pem' -pubout -out '" + key.string() + "'"), 0);
        ASSERT_EQ(Run("openssl genpkey -algorithm ed25519 -out '" + d + "/other.pem'"), 0);
    }

public:
    // Public because UpdateDownloadTest, a different fixture, calls it too. The openssl messages
    // are dropped, so only the exit status tells of a failure: 0 is success.
    static int Run(const std::string& command) {
        return std::system((command + " 2>/dev/null").c_str());
    }

protected:
    // A package signed with `signer` ("private" or "other").
    std::filesystem::path Package(const std::string& name, const std::string& signer) {
        const auto path = dir.path() / name;
        // The temporary stream closes at the end of the statement, so openssl signs the whole
        // file. An existing file is truncated, which lets a test restore a changed package by
        // calling this again.
        std::ofstream(path) << "package " << name;
        const std::string d = dir.path().string();
        EXPECT_EQ(Run("openssl pkeyutl -sign -rawin -inkey '" + d + "/" + signer + ".pem' -in '" +
                      path.string() + "' -out '" + path.string() + ".sig'"),
                  0);
        return path;
    }

    // The declaration order matters: `key` is built from `dir`, and `table` from `key`. In
    // reverse, `table` is destroyed first and joins its threads while the mutex and the list they
    // use still exist.
    testing_support::TempDir dir;
    std::filesystem::path key = dir.path() / "update_signing_key.pem";
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Notified> notified;
    UpdateVersionTable table{
        key, [this](const UpdateVersion&, const wxString& command, bool required, bool manual) {
            std::lock_guard lock(mutex);
            notified.push_back({command, required, manual});
        }};
};

TEST_F(UpdateVersionsTest, VersionTextAndRegistrationOnce) {
    // 0x00030004 as low and 0x00020001 as high: the high word supplies the first two numbers.
    EXPECT_EQ(FormatUpdateVersion((3u << 16) | 4u, (2u << 16) | 1u), "2.1.3.4");
    EXPECT_TRUE(table.RegisterUpdateVersion(1, 2, "digest", "https://x/a", "", 1));
    EXPECT_FALSE(table.RegisterUpdateVersion(1, 2, "other", "https://x/b", "", 0));
    UpdateVersion v;
    ASSERT_TRUE(table.Find(1, 2, &v));
    EXPECT_EQ(v.digest, "digest");
}

TEST_F(UpdateVersionsTest, WhatCannotBeDownloadedIsRefusedWithItsText) {
    testing_support::WxLogCapture log;
    EXPECT_FALSE(table.StartUpdate((3u << 16) | 4u, (2u << 16) | 1u));
    log.flush();
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back().second, "Cannot start update unknown version (2.1.3.4).");
    // A host without a downloader starts nothing and leaves the version to a later request.
    table.RegisterUpdateVersion(5, 0, "d", "https://x/5", "", 2);
    EXPECT_FALSE(table.StartUpdate(5, 0));
    log.flush();
    EXPECT_EQ(log.messages().back().second,
              "Downloading client updates is not supported by this host");
    UpdateVersion v;
    ASSERT_TRUE(table.Find(5, 0, &v));
    // A record left marked as downloading would make later requests return true without a
    // download.
    EXPECT_FALSE(v.downloading);
    table.SetDownloader([](const UpdateVersion&, bool) { return wxString(); });
    // True tells only that a download was started; this downloader then fails with an empty path.
    EXPECT_TRUE(table.StartUpdate(5, 0));
    table.Shutdown();
}

TEST_F(UpdateVersionsTest, OnlyAPackageSignedWithTheShippedKeyIsOffered) {
    const auto good = Package("good.deb", "private");
    // forged.deb has a well-formed signature, so only the wrong key can get it refused.
    const auto forged = Package("forged.deb", "other");
    table.SetDownloader([&](const UpdateVersion& v, bool) {
        return wxString(v.low == 1 ? good.string() : forged.string());
    });
    table.RegisterUpdateVersion(1, 0, "d", "https://x/1", "rm -rf / %1", 1);
    table.RegisterUpdateVersion(2, 0, "d", "https://x/2", "", 2);
    // Registered without a StartUpdate, so it must not add to the notifications.
    table.RegisterUpdateVersion(3, 0, "d", "https://x/3", "", 0);
    ASSERT_TRUE(table.StartUpdate(1, 0));
    ASSERT_TRUE(table.StartUpdate(2, 0));
    // Joins both threads, so `notified` can be read below without the mutex.
    table.Shutdown();
    ASSERT_EQ(notified.size(), 1u);
    // The server's command is not run: the package manager installs the verified file.
    EXPECT_EQ(notified[0].command, "/usr/bin/apt-get install -y \"" + good.string() + "\"");
    EXPECT_TRUE(notified[0].required);
    EXPECT_FALSE(notified[0].manual);
    UpdateVersion v;
    ASSERT_TRUE(table.Find(2, 0, &v));
    EXPECT_TRUE(v.downloadedPath.empty());

    // An optional version downloaded on request goes out as the manual install.
    table.SetDownloader([&](const UpdateVersion&, bool) { return wxString(good.string()); });
    // The failed attempt has reset `downloading`, so the same version can be started again.
    ASSERT_TRUE(table.StartUpdate(2, 0));
    table.Shutdown();
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_TRUE(notified[1].manual);
}

TEST_F(UpdateVersionsTest, AVersionIsDownloadedOnceAtATime) {
    std::atomic<int> downloads{0};
    std::mutex gate;
    // Held so that the downloader blocks, and the second StartUpdate meets a record that is still
    // downloading.
    gate.lock();
    table.SetDownloader([&](const UpdateVersion&, bool) {
        ++downloads;
        std::lock_guard wait(gate);
        return wxString();
    });
    table.RegisterUpdateVersion(7, 0, "d", "https://x/7", "", 2);
    EXPECT_TRUE(table.StartUpdate(7, 0));
    EXPECT_TRUE(table.StartUpdate(7, 0));
    // Must come before Shutdown, which would otherwise wait forever for the blocked downloader.
    gate.unlock();
    table.Shutdown();
    EXPECT_EQ(downloads.load(), 1);
    // Once it ended (failed), the next request tries again.
    EXPECT_TRUE(table.StartUpdate(7, 0));
    table.Shutdown();
    EXPECT_EQ(downloads.load(), 2);
}

// What the service hands to the installing unit, and what the unit would find there.
TEST_F(UpdateVersionsTest, OnlyTheVerifiedCopyOfADownloadedPackageIsInstalled) {
    const auto good = Package("good.deb", "private");
    table.SetDownloader([&](const UpdateVersion&, bool) { return wxString(good.string()); });
    table.RegisterUpdateVersion(1, 0, "d", "https://x/1", "", 2);
    table.RegisterUpdateVersion(2, 0, "d", "https://x/2", "", 2);  // never downloaded
    ASSERT_TRUE(table.StartUpdate(1, 0));
    table.Shutdown();
    const auto folder = dir.path() / "update";
    const auto copy = folder / "client-update.deb";
    std::vector<std::filesystem::path> started;
    std::string startedBytes;
    bool starts = true;
    auto starter = [&](const std::filesystem::path& package) {
        started.push_back(package);
        std::ifstream in(package, std::ios::binary);
        // Read during the call, because later installations replace or remove the copy.
        startedBytes.assign(std::istreambuf_iterator<char>(in), {});
        return starts;
    };
    // A host without a starter installs nothing.
    EXPECT_EQ(table.InstallUpdate(1, 0), pipe::kNotSupported);

    table.SetInstaller(folder, starter);
    // A registered version without a download and an unknown version (9) give the same result.
    EXPECT_EQ(table.InstallUpdate(2, 0), pipe::kUpdateNotDownloaded);
    EXPECT_EQ(table.InstallUpdate(9, 0), pipe::kUpdateNotDownloaded);
    EXPECT_TRUE(started.empty());

    EXPECT_EQ(table.InstallUpdate(1, 0), 0u);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], copy);
    EXPECT_EQ(startedBytes, "package good.deb");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());

    // Changed after its download (the downloaded file is not what was signed): refused before
    // anything starts, and no unverified copy stays behind.
    std::ofstream(good, std::ios::app) << " and more";
    // The old signature no longer fits the longer file. Both copies succeed, so the refusal comes
    // from the check of the copy.
    EXPECT_EQ(table.InstallUpdate(1, 0), pipe::kUpdateNotVerified);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(copy));

    // The service manager refusing the unit is a failure, not a success.
    Package("good.deb", "private");
    starts = false;
    EXPECT_EQ(table.InstallUpdate(1, 0), pipe::kUpdateNotStarted);
    // The count rose from 1 to 2: this time the package verified and the starter itself refused.
    EXPECT_EQ(started.size(), 2u);
}

TEST(UpdateInstallUnit, TheInstanceNameCarriesThePathWhole) {
    // The cases cover an escaped '-', a space, a doubled and a trailing slash, a dot inside and at
    // the front, UTF-8 bytes, shell characters and the root path. In the second, // becomes one
    // '-', .x keeps its dot, and the two bytes of the accented letter are escaped one by one.
    const struct {
        const char* path;
        const char* unit;
    } cases[] = {
        {"/var/lib/brelloc/update/client-update.deb",
         "brelloc-update@var-lib-brelloc-update-client\\x2dupdate.deb.service"},
        {"/tmp/a b//.x/\xc3\xa9/", "brelloc-update@tmp-a\\x20b-.x-\\xc3\\xa9.service"},
        {"/.hidden/$(id);x", "brelloc-update@\\x2ehidden-\\x24\\x28id\\x29\\x3bx.service"},
        {"/", "brelloc-update@-.service"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateInstallUnit(c.path), c.unit) << c.path;
    }
}

// ---- the service's downloader against the account test service ----

// `bytes` as a JSON string whose characters are the bytes (the test service answers with the
// body encoded as Latin-1).
std::string JsonBytes(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Two digits per byte, high half first: 0xa5 gives a5, and a 16-byte MD5 gives 32 digits.
    for (unsigned int i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

class UpdateDownloadTest : public connect_testing::ConnectTest {
protected:
    void SetUp() override {
        ConnectTest::SetUp();
        const std::string d = m_keys.path().string();
        for (const char* name : {"private", "other"}) {
            ASSERT_EQ(UpdateVersionsTest::Run("openssl genpkey -algorithm ed25519 -out '" + d +
                                              "/" + name + ".pem'"),
                      0);
        }
        ASSERT_EQ(UpdateVersionsTest::Run("openssl pkey -in '" + d +
                                          "/private.pem' -pubout -out '" + m_key.string() + "'"),
                  0);
    }
    // The detached signature of `bytes` by `signer`.
    std::string Sign(const std::string& bytes, const std::string& signer) {
        const std::string d = m_keys.path().string();
        // The same two file names serve for each call; the result is returned as bytes, so the
        // next call may overwrite them.
        std::ofstream(m_keys.path() / "data") << bytes;
        EXPECT_EQ(
            UpdateVersionsTest::Run("openssl pkeyutl -sign -rawin -inkey '" + d + "/" + signer +
                                    ".pem' -in '" + d + "/data' -out '" + d + "/data.sig'"),
            0);
        std::ifstream in(m_keys.path() / "data.sig", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing_support::TempDir m_keys;
    std::filesystem::path m_key = m_keys.path() / "update_signing_key.pem";
};

TEST_F(UpdateDownloadTest, OnlyAWholeSignedPackageIsOffered) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    const std::string package = "package bytes 2.1.3.4";
    const std::string forged = "package bytes of someone else";
    // Each package is answered at its address and its signature at the same address plus .sig;
    // /u/missing.deb has no answer, for the fourth case.
    start(R"("answers": {"/u/good.deb": {"body": )" + JsonBytes(package) +
          R"(}, "/u/good.deb.sig": {"body": )" + JsonBytes(Sign(package, "private")) +
          R"(}, "/u/forged.deb": {"body": )" + JsonBytes(forged) +
          R"(}, "/u/forged.deb.sig": {"body": )" + JsonBytes(Sign(forged, "other")) + "}}");
    std::vector<std::pair<std::uint32_t, wxString>> offered;
    std::mutex mutex;
    // Declared after `offered` and `mutex`, so it is destroyed before them.
    UpdateVersionTable table(m_key,
                             [&](const UpdateVersion& v, const wxString& command, bool, bool) {
                                 std::lock_guard lock(mutex);
                                 offered.emplace_back(v.low, command);
                             });
    table.SetDownloader(DownloadUpdatePackage);
    // Each refused case fails for one reason: forged.deb has the right digest but a foreign
    // signature, the third has a valid signature but the digest of other bytes, the fourth has no
    // package.
    struct Case {
        std::uint32_t low;
        const char* address;
        std::string digest;
        bool offered;
    } cases[] = {
        {1, "/u/good.deb", Md5Hex(package), true},
        {2, "/u/forged.deb", Md5Hex(forged), false},       // a bad signature
        {3, "/u/good.deb", Md5Hex(package + "x"), false},  // the digest does not match
        {4, "/u/missing.deb", Md5Hex(package), false},     // nothing there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        testing_support::WxLogCapture log;
        ASSERT_TRUE(table.RegisterUpdateVersion(c.low, 0, c.digest, c.address, "", 2));
        ASSERT_TRUE(table.StartUpdate(c.low, 0));
        table.Shutdown();
        UpdateVersion v;
        ASSERT_TRUE(table.Find(c.low, 0, &v));
        EXPECT_EQ(!v.downloadedPath.empty(), c.offered);
        std::lock_guard lock(mutex);
        // The last entry bears this version's number only if this case was offered.
        EXPECT_EQ(!offered.empty() && offered.back().first == c.low, c.offered);
        if (c.offered) {
            std::ifstream in(v.downloadedPath.utf8_string(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
            EXPECT_TRUE(std::filesystem::exists(v.downloadedPath.utf8_string() + ".sig"));
        }
    }
    EXPECT_EQ(offered.size(), 1u);
}

}  // namespace
}  // namespace brelloc::app
