/*
 * Checks how an UpdateVersionTable registers versions, downloads them, verifies their signatures
 * and reports an installable package. The fixture makes two ed25519 key pairs with the openssl
 * tool and hands the table the public half of only one, so a package signed with the other must be
 * rejected. Each download test injects a downloader that returns a local path, calls StartUpdate,
 * then Shutdown, and only then looks at the results. Notifications arrive through a callback that
 * appends to a list under a mutex.
 */
#include "service/app/update_versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace brelloc::app {
namespace {

struct Notified {
    wxString command;
    bool required;
    bool manual;
};

class UpdateVersionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string d = dir.path().string();
        ASSERT_EQ(Run("openssl genpkey -algorithm ed25519 -out '" + d + "/private.pem'"), 0);
        ASSERT_EQ(
            Run("openssl pkey -in '" + d + "/private.pem' -pubout -out '" + key.string() + "'"), 0);
        ASSERT_EQ(Run("openssl genpkey -algorithm ed25519 -out '" + d + "/other.pem'"), 0);
    }

    static int Run(const std::string& command) {
        // Zero means success; openssl's error text is dropped, so a failure shows only as a
        // non-zero status.
        return std::system((command + " 2>/dev/null").c_str());
    }

    // A package signed with `signer` ("private" or "other").
    std::filesystem::path Package(const std::string& name, const std::string& signer) {
        const auto path = dir.path() / name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before openssl reads it.
        std::ofstream(path) << "package " << name;
        const std::string d = dir.path().string();
        // The detached signature goes beside the package as "<path>.sig". EXPECT is used because
        // ASSERT cannot return from a function that yields a value.
        EXPECT_EQ(Run("openssl pkeyutl -sign -rawin -inkey '" + d + "/" + signer + ".pem' -in '" +
                      path.string() + "' -out '" + path.string() + ".sig'"),
                  0);
        return path;
    }

    testing_support::TempDir dir;
    std::filesystem::path key = dir.path() / "update_signing_key.pem";
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Notified> notified;
    // Declared last, so the key path and everything the callback touches are constructed before
    // the table and destroyed after it. The key file itself is written later, in SetUp.
    UpdateVersionTable table{
        key, [this](const UpdateVersion&, const wxString& command, bool required, bool manual) {
            std::lock_guard lock(mutex);
            notified.push_back({command, required, manual});
        }};
};

TEST_F(UpdateVersionsTest, VersionTextAndRegistrationOnce) {
    // The low half comes first: high (2, 1) and low (3, 4) print as 2.1.3.4.
    EXPECT_EQ(FormatUpdateVersion((3u << 16) | 4u, (2u << 16) | 1u), "2.1.3.4");
    EXPECT_TRUE(table.RegisterUpdateVersion(1, 2, "digest", "https://x/a", "", 1));
    // The same low and high pair is refused, and the first digest stays.
    EXPECT_FALSE(table.RegisterUpdateVersion(1, 2, "other", "https://x/b", "", 0));
    UpdateVersion v;
    ASSERT_TRUE(table.Find(1, 2, &v));
    EXPECT_EQ(v.digest, "digest");
}

TEST_F(UpdateVersionsTest, UnknownVersionIsRefusedWithItsText) {
    testing_support::WxLogCapture log;
    EXPECT_FALSE(table.StartUpdate((3u << 16) | 4u, (2u << 16) | 1u));
    log.flush();
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back().second, "Cannot start update unknown version (2.1.3.4).");
}

TEST_F(UpdateVersionsTest, OnlyAPackageSignedWithTheShippedKeyIsOffered) {
    const auto good = Package("good.deb", "private");
    const auto forged = Package("forged.deb", "other");
    table.SetDownloader([&](const UpdateVersion& v, bool) {
        return wxString(v.low == 1 ? good.string() : forged.string());
    });
    table.RegisterUpdateVersion(1, 0, "d", "https://x/1", "rm -rf / %1", 1);
    table.RegisterUpdateVersion(2, 0, "d", "https://x/2", "", 2);
    // Registered but never started, so it must not add a notification.
    table.RegisterUpdateVersion(3, 0, "d", "https://x/3", "", 0);
    ASSERT_TRUE(table.StartUpdate(1, 0));
    ASSERT_TRUE(table.StartUpdate(2, 0));
    // The list is read without the mutex below, which relies on Shutdown having waited for both
    // downloads.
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
    ASSERT_TRUE(table.StartUpdate(2, 0));
    table.Shutdown();
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_TRUE(notified[1].manual);
}

TEST_F(UpdateVersionsTest, AVersionIsDownloadedOnceAtATime) {
    std::atomic<int> downloads{0};
    std::mutex gate;
    // Held before any download starts, so the first one blocks inside the downloader while the
    // second request arrives. It must be released before Shutdown, which would otherwise wait
    // forever.
    gate.lock();
    table.SetDownloader([&](const UpdateVersion&, bool) {
        ++downloads;
        std::lock_guard wait(gate);
        return wxString();
    });
    table.RegisterUpdateVersion(7, 0, "d", "https://x/7", "", 2);
    EXPECT_TRUE(table.StartUpdate(7, 0));
    EXPECT_TRUE(table.StartUpdate(7, 0));
    gate.unlock();
    table.Shutdown();
    EXPECT_EQ(downloads.load(), 1);
    // Once it ended (failed), the next request tries again.
    EXPECT_TRUE(table.StartUpdate(7, 0));
    table.Shutdown();
    EXPECT_EQ(downloads.load(), 2);
}

}  // namespace
}  // namespace brelloc::app
