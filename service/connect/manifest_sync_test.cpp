// The manifest check and download against the storage test service over https: 304 when
// current, a download into a fresh file that becomes current only when whole, a cut download
// resumed by range, a manifest that changes while it is read, damaged text, the service's own
// 404 against a proxy's, kept copies, the users' folders, and a download killed outright.

#include "service/connect/manifest_sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/locations.h"
#include "service/connect/connector_fixture.h"
#include "service/db/db_test_support.h"
#include "service/db/manifest_fixture.h"
#include "service/results/errorcodes.h"
#include "service/settings/cachesettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/announcing_child.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/config.h"

namespace fs = std::filesystem;

namespace {

using connect_testing::ConnectorTest;
using connect_testing::JobThread;

// Counts messages equal to the whole text; a message that merely contains it does not count.
std::size_t Count(testing_support::WxLogCapture& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& [level, message] : log.messages())
        n += message == text;
    return n;
}

// Names of the data folder's manifest files, sorted.
std::vector<std::string> ManifestFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ManifestPath(0).parent_path())) {
        std::string name = entry.path().filename().string();
        // The prefix also takes in journals and dated copies, so comparing the full list shows as
        // well that no attempt left one behind.
        if (name.rfind("manifest.dat", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test plants a manifest in the storage test service's root, runs SyncManifest on a job
// thread through a real connector, and then looks at the handle, the state number, the files on
// disk and the requests the service logged.
class ManifestSync : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        if (!testing_support::StorageServer::available())
            GTEST_SKIP() << "python3 is not installed";
        startServices();
        OptionsSettings::Section()->SetString("interactiveretryparams", "3:10:1.0");
        OptionsSettings::Section()->SetString("noninteractiveretryparams", "3:10:1.0");
        // Nothing creates this file, so no account of the machine running the tests gets into the
        // records and "USERS" is just "All Users".
        SetUserFoldersPasswdFileForTesting((m_root.path() / "no-passwd").string());
    }
    void TearDown() override {
        // The path is a process-wide setting and would otherwise carry over into tests outside
        // this fixture.
        SetUserFoldersPasswdFileForTesting(std::string());
        ConnectorTest::TearDown();
    }

    // A planted manifest of `files` files whose tag (and "_hash") is `hash`, written as `file`
    // under the service's root ("manifests/42" is the served one).
    void plant(int files, const std::string& hash, const std::string& file = "manifests/42") {
        const fs::path path = storage->root() / file;
        testing_support::writeWhole(path, FixtureManifest(FixtureFiles(files), hash));
        // The tag is stored with its quotes, as it appears in the header. It equals the hash
        // inside the text, which is what lets a second check of an unchanged manifest answer "not
        // modified".
        testing_support::writeWhole(path.string() + ".etag", "\"" + hash + "\"");
    }

    // SyncManifest on a job thread; the handle stays with the test.
    int sync(bool* changed = nullptr) {
        int code = 0;
        // The connector lives only inside the job, while the manifest handle belongs to the
        // fixture and can be examined after the thread has ended.
        onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
            VeltanConnector connector(&iom, true, false);
            ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
            code = SyncManifest(manifest, *connector.GetStorageClient(), changed);
        });
        return code;
    }

    std::int64_t files() {
        // Starting from -1 tells a missing manifest apart from an open but empty one, which gives
        // 0.
        std::int64_t count = -1, size = 0;
        if (manifest)
            manifest->GetTotals(-1, count, size);
        return count;
    }

    std::vector<std::string> manifestRequests() {
        std::vector<std::string> out;
        for (const std::string& line : storage->requests()) {
            // A resumed download shows up as a further line, so the number of lines is the number
            // of round trips for the manifest. The lines carry the request headers too.
            if (line.find("/manifest/") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    // Stays open between calls; tests that need the database closed reset it themselves.
    ManifestHandle manifest;
};

TEST_F(ManifestSync, FirstDownloadGoesToAFreshFileThenAnswersNotModified) {
    plant(40, "aaaa000000000000000000000000000000000001");
    bool changed = false;
    ASSERT_EQ(sync(&changed), 0);
    EXPECT_TRUE(changed);
    // Opening the default manifest created number 0; the download went to number 1.
    EXPECT_EQ(StateSettings::GetManifestNumber(), 1);
    EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"manifest.dat", "manifest.dat.1"}));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->GetHash(), "aaaa000000000000000000000000000000000001");
    EXPECT_EQ(files(), 40);
    EXPECT_EQ(manifest->GetUserInfo("USERS", ""), "All Users");

    // Blanked so that the value found after the second check can only have been written by that
    // check.
    manifest->SetUserInfo("USERS", "");
    ASSERT_EQ(sync(&changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(StateSettings::GetManifestNumber(), 1);
    EXPECT_EQ(files(), 40);
    // The user folders are written on every successful check.
    EXPECT_EQ(manifest->GetUserInfo("USERS", ""), "All Users");
    const auto requests = manifestRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The log line is JSON, so the quotes that belong to the tag appear escaped. The second
    // request must carry the hash of the copy just downloaded.
    EXPECT_NE(requests[1].find("\"If-None-Match\": \"\\\"aaaa000000000000000000000000000000000001"),
              std::string::npos)
        << requests[1];
}

TEST_F(ManifestSync, RedownloadSettingForcesOneDownload) {
    plant(5, "bbbb000000000000000000000000000000000001");
    ASSERT_EQ(sync(), 0);
    // The served manifest is unchanged since the first sync, so the setting is the only reason for
    // the second download.
    StateSettings::SetRedownloadManifest(true);
    bool changed = false;
    ASSERT_EQ(sync(&changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(StateSettings::GetRedownloadManifest());
    // Number 1 was current and in use during the second download, so the first free number was 2.
    EXPECT_EQ(StateSettings::GetManifestNumber(), 2);
    EXPECT_EQ(files(), 5);
}

TEST_F(ManifestSync, ACutDownloadResumesWhereItStopped) {
    // Enough files for the compressed answer to run past the 8000 bytes at which it is cut.
    plant(3000, "cccc000000000000000000000000000000000001");
    // Cut well inside the (compressed) answer.
    storage->faults(R"([{"path": "/manifest/", "cut_body_after": 8000}])");
    ASSERT_EQ(sync(), 0);
    EXPECT_EQ(files(), 3000);
    const auto requests = manifestRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request must ask for a range that does not start at byte 0, and If-Range must tie
    // it to the version already partly read. Otherwise the rest of one manifest could be joined to
    // the beginning of another.
    EXPECT_NE(requests[1].find("\"Range\": \"bytes="), std::string::npos) << requests[1];
    EXPECT_EQ(requests[1].find("\"Range\": \"bytes=0-"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("If-Range"), std::string::npos) << requests[1];
}

TEST_F(ManifestSync, AManifestChangedWhileReadIsImportedAgainFromTheStart) {
    plant(3000, "dddd000000000000000000000000000000000001");
    // Written under another name, so it is not served until the fault renames it over the first
    // one. Text and tag are renamed together to keep them matching.
    plant(10, "dddd000000000000000000000000000000000002", "next");
    // The body is cut, and the manifest replaced before the resumed request arrives.
    storage->faults(R"([{"path": "/manifest/", "cut_body_after": 8000,
                        "then_rename": [["next", "manifests/42"],
                                        ["next.etag", "manifests/42.etag"]]}])");
    testing_support::WxLogCapture log;
    ASSERT_EQ(sync(), 0);
    EXPECT_EQ(manifest->GetHash(), "dddd000000000000000000000000000000000002");
    EXPECT_EQ(files(), 10);
    log.flush();
    EXPECT_EQ(Count(log, "manifest changed; restarting download"), 1);
    // The first attempt's file is gone: only the file opened first and the current one.
    EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"manifest.dat", "manifest.dat.1"}));
}

TEST_F(ManifestSync, RestartsAreBounded) {
    plant(5, "dcdc000000000000000000000000000000000001");
    // Gives the test a good current copy, number 1, that has to survive the failed downloads.
    ASSERT_EQ(sync(), 0);
    // Every read is cut and finds another manifest when it resumes.
    std::string faults = "[";
    plant(3000, "dcdc000000000000000000000000000000000100");
    // The bound gives i from 0 to 4, five faults for the four downloads allowed, so the service
    // does not run out of changes before the limit is reached.
    for (int i = 0; i <= kMaxManifestRestarts + 1; ++i) {
        const std::string next = "next" + std::to_string(i);
        // Adding 10 keeps the ending at two digits, 10 to 14, so the hashes differ but have equal
        // length.
        plant(3000, "dcdc0000000000000000000000000000000002" + std::to_string(10 + i), next);
        faults += std::string(i ? "," : "") +
                  R"({"path": "/manifest/", "cut_body_after": 8000, "then_rename": [[")" + next +
                  R"(", "manifests/42"], [")" + next + R"(.etag", "manifests/42.etag"]]})";
    }
    storage->faults(faults + "]");
    // When the limit is reached the handle is empty, but the state number and the file list are
    // those from before the sync.
    EXPECT_EQ(sync(), EC_CONFLICT);
    EXPECT_EQ(StateSettings::GetManifestNumber(), 1);
    EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"manifest.dat", "manifest.dat.1"}));
}

TEST_F(ManifestSync, DamagedTextLeavesThePreviousCopyCurrent) {
    plant(20, "eeee000000000000000000000000000000000001");
    ASSERT_EQ(sync(), 0);
    // A record whose sum disagrees.
    std::string text =
        FixtureManifest(FixtureFiles(30), "eeee000000000000000000000000000000000002");
    // Finds the first colon after the "file7" line and steps one past it, to the first character
    // of the value there.
    const std::size_t covered = text.find(':', text.find("file7\n")) + 1;
    // Swaps the character for a different one in either case. The length and layout stay as they
    // were, so only the record's sum can reveal the damage.
    text[covered] = text[covered] == '1' ? '2' : '1';
    testing_support::writeWhole(storage->root() / "manifests/42", text);
    testing_support::writeWhole(storage->root() / "manifests/42.etag",
                                "\"eeee000000000000000000000000000000000002\"");
    EXPECT_EQ(sync(), EC_UNEXPECTED_RESPONSE);
    EXPECT_FALSE(manifest);
    EXPECT_EQ(StateSettings::GetManifestNumber(), 1);
    EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"manifest.dat", "manifest.dat.1"}));
    // The failed sync emptied the handle, so the default manifest is opened again to see which
    // copy is current.
    ManifestHandle current(SqliteManifest::Open(nullptr, "", false, false));
    EXPECT_EQ(current->GetHash(), "eeee000000000000000000000000000000000001");
}

TEST_F(ManifestSync, OnlyTheStorageServicesOwn404EmptiesTheCopy) {
    plant(20, "ffff000000000000000000000000000000000001");
    ASSERT_EQ(sync(), 0);
    fs::remove(storage->root() / "manifests/42");
    fs::remove(storage->root() / "manifests/42.etag");
    // The answer to the manifest request itself is a 404, which SyncManifest treats as "no
    // manifest yet": it returns 0 and leaves an open, empty copy.
    storage->faults(R"([{"path": "/manifest/", "status": 404}])");
    EXPECT_EQ(sync(), 0);
    EXPECT_EQ(files(), 0);
    EXPECT_EQ(manifest->GetHash(), SqliteManifest::kNoHash);

    // A proxy that refuses the tunnel with 404 (the storage test service answers CONNECT so).
    plant(20, "ffff000000000000000000000000000000000002");
    // Fills the copy again, so that the proxy case below has something to lose.
    ASSERT_EQ(sync(), 0);
    OptionsSettings::Section()->SetInt("proxytype", 1);
    // The storage test service doubles as the proxy. The 404 now answers the CONNECT and not a GET
    // of the manifest, so IsStorageNotFound is false and the copy must be kept.
    OptionsSettings::Section()->SetString("proxy",
                                          wxString::Format("127.0.0.1:%d", storage->port()));
    Veltan::Config::lookup<bool>("connect.proxyfallback", true, "")->val(false);
    storage->faults(R"([{"path": "/manifest/", "status": 404}])");
    // EXPECT and not ASSERT, so that a failure still reaches the next line, which restores the
    // process-wide setting.
    EXPECT_EQ(sync(), EC_NOT_FOUND);
    Veltan::Config::lookup<bool>("connect.proxyfallback", true, "")->val(true);
    ManifestHandle current(SqliteManifest::Open(nullptr, "", false, false));
    EXPECT_EQ(current->GetHash(), "ffff000000000000000000000000000000000002");
}

TEST_F(ManifestSync, KeptCopiesAreOfTheLiveFile) {
    plant(20, "abab000000000000000000000000000000000001");
    ASSERT_EQ(sync(), 0);
    manifest.reset();
    plant(7, "abab000000000000000000000000000000000002");
    // Switched on only after the first sync, so exactly one download, the second, keeps a copy.
    OptionsSettings::Section()->SetBool("saveoldmans", true);
    ASSERT_EQ(sync(), 0);
    std::vector<std::string> names = ManifestFiles();
    ASSERT_EQ(names.size(), 4u);  // manifest.dat, .1, .1.<date>, .2
    // In sorted order the dated copy of number 1 comes right after "manifest.dat.1" and before
    // "manifest.dat.2". Its name shows that the current file was copied and not the unnumbered
    // one.
    const std::string kept = names[2];
    EXPECT_EQ(kept.rfind("manifest.dat.1.", 0), 0u) << kept;
    SqliteManifest copy(wxString::FromUTF8((ManifestPath(0).parent_path() / kept).string()), false,
                        true, -1);
    ASSERT_TRUE(copy.IsOpen());
    // The older hash shows that the copy was taken before the new manifest became current.
    EXPECT_EQ(copy.GetHash(), "abab000000000000000000000000000000000001");
}

TEST_F(ManifestSync, UserFoldersOfTheMachinesAccounts) {
    const fs::path home = m_root.path() / "home" / "ann";
    fs::create_directories(home / ".config");
    // Deliberately not called "Desktop": the record's key has to come from the variable and its
    // value from the folder.
    fs::create_directories(home / "Bureau");
    testing_support::writeWhole(home / ".config" / "user-dirs.dirs",
                                "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_MUSIC_DIR=\"/etc\"\n");
    const fs::path passwd = m_root.path() / "passwd";
    // The uid is not that of the user running the test, so ann owns none of the folders made here.
    // Bureau is accepted purely for lying inside the home, and "/etc" fails both tests. The daemon
    // account is expected to be left out of the list.
    testing_support::writeWhole(passwd, "ann:x:" + std::to_string(getuid() + 1000) +
                                            ":1000::" + home.string() + ":/bin/sh\n" +
                                            "daemon:x:1:1::/:/bin/sh\n");
    SetUserFoldersPasswdFileForTesting(passwd.string());
    plant(1, "acac000000000000000000000000000000000001");
    ASSERT_EQ(sync(), 0);
    EXPECT_EQ(manifest->GetUserInfo("USERS", ""), "All Users|ann");
    EXPECT_EQ(manifest->GetUserInfo("ann\\Desktop", ""), (home / "Bureau").string());
    // Outside the home and not the user's own: not recorded.
    EXPECT_EQ(manifest->GetUserInfo("ann\\Music", "none"), "none");
}

TEST_F(ManifestSync, AKilledDownloadLeavesThePreviousCopyCurrent) {
    plant(20, "cdcd000000000000000000000000000000000001");
    ASSERT_EQ(sync(), 0);
    manifest.reset();
    // Large enough that the import is still under way when the child announces itself.
    plant(20000, "cdcd000000000000000000000000000000000002");
    ::setenv("CONNECTOR_CHILD_ROOT", m_root.path().c_str(), 1);
    ::setenv("CONNECTOR_CHILD_BUNDLE", (m_root.path() / "authorities.pem").c_str(), 1);
    // Starts this same test program again, with the filter set to the disabled child test. The two
    // variables are set just for the start: the child inherits them, and the parent drops them
    // afterwards.
    testing_support::AnnouncingChild child = testing_support::spawnAnnouncing(
        {"/proc/self/exe", "--gtest_filter=ManifestSyncChild.DISABLED_Download",
         "--gtest_also_run_disabled_tests"},
        m_root.path() / "child.log", "the downloading child", true);
    ::unsetenv("CONNECTOR_CHILD_ROOT");
    ::unsetenv("CONNECTOR_CHILD_BUNDLE");
    // What was already read while starting the child may hold the announcement. Output is gathered
    // in one string because a single read may end in the middle of the word.
    std::string output = child.firstLine + "\n" + child.rest;
    while (output.find("IMPORTING") == std::string::npos) {
        testing_support::waitReadable({child.output}, "the child's import");
        char buffer[4096];
        ssize_t n = ::read(child.output, buffer, sizeof buffer);
        // A result of 0 means the child closed its output without announcing the import; its log
        // is then added to the failure message.
        ASSERT_GT(n, 0) << output << testing_support::readWhole(m_root.path() / "child.log");
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
    ::close(child.input);
    // Confirms that the signal ended the child. SIGKILL runs no destructors, so DownloadAttempt
    // had no chance to remove its file.
    ASSERT_TRUE(WIFSIGNALED(status));

    // The killed attempt's file is there; the current copy is the previous one, whole.
    EXPECT_EQ(StateSettings::GetManifestNumber(), 1);
    EXPECT_TRUE(fs::exists(ManifestPath(2)));
    // Checked with SQLite directly, so the result does not depend on the manifest class under
    // test.
    EXPECT_EQ(Sqlite3(ManifestPath(1), "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(Sqlite3(ManifestPath(1), "SELECT count(*) FROM files;"), "20\n");
    ManifestHandle current(SqliteManifest::Open(nullptr, "", false, false));
    EXPECT_EQ(current->GetHash(), "cdcd000000000000000000000000000000000001");
    current.reset();

    // The next download clears the remains and completes.
    ASSERT_EQ(sync(), 0);
    EXPECT_EQ(files(), 20000);
    // Number 2 and not 3: the remains were deleted first, which made 2 the first free number
    // again.
    EXPECT_EQ(ManifestFiles(),
              (std::vector<std::string>{"manifest.dat", "manifest.dat.1", "manifest.dat.2"}));
    EXPECT_EQ(Sqlite3(ManifestPath(2), "PRAGMA integrity_check;"), "ok\n");
}

// The child of AKilledDownloadLeavesThePreviousCopyCurrent: a download over the parent's
// settings and services that says so once its import is under way, then waits to be killed.
class AnnouncingSettings : public connect_testing::StateDatabaseSettings {
public:
    bool CurrentThreadAskedToEnd() override {
        // The import polls this method, so the 5000th call falls in the middle of it. Returning
        // false until then keeps the download from being taken as cancelled.
        if (++m_lines == 5000) {
            std::fputs("IMPORTING\n", stdout);
            // Standard output is a pipe here and therefore buffered; without the flush the parent
            // would wait for a line that never leaves the process.
            std::fflush(stdout);
            for (;;)
                ::pause();
        }
        return false;
    }

private:
    int m_lines = 0;
};

TEST(ManifestSyncChild, DISABLED_Download) {
    const char* root = std::getenv("CONNECTOR_CHILD_ROOT");
    const char* bundle = std::getenv("CONNECTOR_CHILD_BUNDLE");
    // Running disabled tests by hand would come here without the variables, and the child makes no
    // sense without the parent's services.
    if (!root || !bundle)
        GTEST_SKIP() << "run by AKilledDownloadLeavesThePreviousCopyCurrent";
    ::setenv(platform::kLocationRootVariable, root, 1);
    // The root variable has just been changed, so folders remembered from before must be dropped
    // before the settings sections are initialised.
    ResetSettingsFoldersForTesting();
    OptionsSettings::Init();
    CacheSettings::Init();
    UserInfoSettings::Init();
    StateSettings::Init();
    ASSERT_TRUE(InitSslContextFrom(bundle, fs::path(root) / "no-system-certs"));
    wxInitializer toolkit;
    // The settings object and the handle are declared before the thread and outlive it, since the
    // job uses both until Wait returns.
    AnnouncingSettings settings;
    SetDatabaseSettings(&settings);
    ManifestHandle handle;
    connect_testing::JobThread thread([&](JobThread& self, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&self, false, nullptr, nullptr, {}), 0);
        SyncManifest(handle, *connector.GetStorageClient(), nullptr);
    });
    ASSERT_EQ(thread.Run(), wxTHREAD_NO_ERROR);
    thread.Wait();
    // Reached only if the job came to an end by itself, without stopping in the pause loop.
    FAIL() << "the download ended before it was killed";
}

}  // namespace
