// A plain user's restore of one file through the real pipe, as root runs the service: the user
// (uid 65534, a child forked before any thread starts) gets back their own files byte for byte,
// owned by them; another user's files are refused with one answer whether or not they were
// backed up; a target the user may not write, or reached through a link, gets nothing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <filesystem>

#include "platform/errors.h"
#include "platform/namedpipe.h"
#include "service/db/db_test_support.h"
#include "service/db/manifest_fixture.h"
#include "service/db/settings_access.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/state_database.h"
#include "service/pipe/raw_client_test_support.h"
#include "service/pipe/restore_messages.h"
#include "service/requests/request_handlers.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restore_start.h"
#include "service/restore/restore_test_support.h"
#include "service/restore/restores_thread.h"
#include "service/secrets/userkeys.h"
#include "service/settings/settings_testing.h"

namespace brelloc::app {
namespace {

namespace fs = std::filesystem;
using pipe::RawClient;
using Id = pipe::PipeMessageId;
using restore::test_support::RandomBytes;
using testing_support::readWhole;
using testing_support::writeWhole;

constexpr uid_t kUser = 65534;      // the requester (ForkOtherUserClient's)
constexpr uid_t kStranger = 65533;  // another user, who owns files of their own
constexpr std::int64_t kTargetRefused = 1013;

// The test's folder, whose layout the requester's child knows from its start.
fs::path Work(const fs::path& root) {
    return root / "work";
}

// One request of the user's, and its answer.
struct Ask {
    const char* file;  // below the work folder
    const char* target;
    std::int64_t result;
};

const Ask kAsks[] = {
    {"mine/own.txt", "mine/back.txt", 0},
    {"mine/gone.txt", "mine/gone-back.txt", 0},  // deleted since, from their own folder
    {"mine/never.txt", "mine/x.txt", platform::ERROR_FILE_NOT_FOUND},
    // Another's: refused alike whether it was backed up or not.
    {"other/secret.txt", "mine/x.txt", pipe::kRequestRefused},
    {"other/never.txt", "mine/x.txt", pipe::kRequestRefused},
    {"roots.txt", "mine/x.txt", pipe::kRequestRefused},
    // Gone from a folder that is not theirs: no one can tell whose it was.
    {"roots-gone.txt", "mine/x.txt", pipe::kRequestRefused},
    // Made anew by the user in a folder everyone writes, in place of root's backed-up file.
    {"shared/taken.txt", "mine/x.txt", pipe::kRequestRefused},
    {"../work/mine/own.txt", "mine/x.txt", pipe::kRequestRefused},
    // Targets the user may not write, or reached through a link the user planted.
    {"mine/own.txt", "rootonly/x.txt", kTargetRefused},
    {"mine/own.txt", "mine/to-rootonly/x.txt", kTargetRefused},
    {"mine/own.txt", "mine/linked.txt", kTargetRefused},
    // A link planted once the request was queued.
    {"mine/own.txt", "mine/late.txt", 0},
};

wxString Under(const fs::path& root, const char* relative) {
    return wxString::FromUTF8((Work(root) / relative).string());
}

class UserRestoreTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        m_name = L"\\\\.\\pipe\\restores" + std::to_wstring(::getpid()) + L"_" +
                 std::to_wstring(counter++);
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        const fs::path root = m_root.path();
        ASSERT_EQ(::pipe(m_go), 0);
        m_user = pipe::ForkOtherUserClient(
            platform::namedPipePath(m_name), m_go[0], [root](RawClient& client) {
                int n = 20;
                for (const Ask& ask : kAsks) {
                    const pipe::RestoreForUserPipeMessage request(Under(root, ask.file), -1,
                                                                  Under(root, ask.target));
                    if (client.ResultOf(request, Id::QM_RESTORE_FOR_USER) != ask.result) {
                        return n;
                    }
                    ++n;
                }
                return 0;
            });
        SettingsTestRoot::SetUp();
        if (!testing_support::StorageServer::available()) {
            GTEST_SKIP() << "python3 is not installed";
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act with another user's rights";
        }
        SetDatabaseSettings(&m_settings);
        ASSERT_TRUE(CheckStateDb());
        m_server = std::make_unique<testing_support::StorageServer>();
        m_tls = restore::test_support::TrustingAuthority(m_server->authority());
        fs::permissions(root, fs::perms(0755));
        m_jobs = std::make_unique<pipe::JobControls>(
            [this](pipe::JobKind kind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
                // Held until the test lets the queue run: requests wait queued meanwhile.
                if (kind != pipe::JobKind::restore || !m_run.load()) {
                    return nullptr;
                }
                const std::string uri = m_server->httpsUri();
                auto tls = m_tls;
                return restore::CreateNextRestoreJob(
                    token, &m_pipe->BroadcastQueue(),
                    [uri, tls] {
                        return std::make_unique<restore::test_support::TestDownloads>(uri, tls);
                    },
                    "sudo");
            });
        m_restores = std::make_unique<RestoresController>(*m_jobs);
        m_handlers =
            std::make_shared<ServiceRequestHandlers>(*m_restores, m_updates, m_vss, *m_jobs);
        m_pipe = std::make_unique<pipe::PipeServerThread>(m_name, m_handlers);
        m_pipe->Run();
        ASSERT_TRUE(m_pipe->Manager().WaitReady());
    }
    void TearDown() override {
        if (m_user > 0) {
            ::kill(m_user, SIGKILL);
            ::waitpid(m_user, nullptr, 0);
        }
        ::close(m_go[0]);
        ::close(m_go[1]);
        if (m_restores) {
            m_restores->Stop();
        }
        m_pipe.reset();
        m_handlers.reset();
        m_restores.reset();
        m_jobs.reset();
        SetDatabaseSettings(nullptr);
        SettingsTestRoot::TearDown();
    }

    // Backs `plain` up as `relative`'s newest version, as the built-in key enciphers it.
    void BackUp(const char* relative, const std::string& plain) {
        BlowfishKeySchedule schedule;
        MakeBuiltInBlowfishKey(schedule);
        const fs::path scratch = m_root.path() / "scratch";
        const std::string stored =
            restore::test_support::Encipher(plain, schedule.key, false, scratch);
        const std::string name = (Work(m_root.path()) / relative).string();
        const std::int64_t version =
            restore::test_support::Plant(*m_server, m_tls.get(), name, stored, scratch);
        m_records.push_back({name,
                             {FixtureVersion(static_cast<unsigned>(version),
                                             static_cast<long long>(stored.size()))}});
    }
    void ImportManifest() {
        SqliteManifest manifest(":default:", false, false, -1);
        ASSERT_TRUE(manifest.IsOpen());
        ASSERT_TRUE(
            manifest.Import(std::make_shared<TextStream>(FixtureManifest(m_records, "h"), 4096)));
    }
    // Lets the user's client ask and returns its exit status.
    int LetUserAsk() {
        EXPECT_EQ(::write(m_go[1], "g", 1), 1);
        int status = 0;
        EXPECT_EQ(::waitpid(m_user, &status, 0), m_user);
        m_user = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Carries out what was queued, and waits for it.
    void RunQueue() {
        // The requests started a thread that found the queue held: let it end first, so the
        // start below makes a thread of its own.
        m_restores->WaitIdle();
        m_run = true;
        m_restores->Start();
        m_restores->WaitIdle();
    }

    wxInitializer m_toolkit;  // pipe threads are the toolkit's threads
    std::wstring m_name;
    int m_go[2] = {-1, -1};
    pid_t m_user = -1;
    MemoryDatabaseSettings m_settings;
    std::unique_ptr<testing_support::StorageServer> m_server;
    std::shared_ptr<SSL_CTX> m_tls;
    std::vector<FixtureRecord> m_records;
    std::atomic<bool> m_run{false};
    std::unique_ptr<pipe::JobControls> m_jobs;
    std::unique_ptr<RestoresController> m_restores;
    UpdateVersionTable m_updates{"/nonexistent", {}};
    VssFilesBuilder m_vss{[](bool) { return true; }};
    std::shared_ptr<ServiceRequestHandlers> m_handlers;
    std::unique_ptr<pipe::PipeServerThread> m_pipe;
};

uid_t OwnerOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(UserRestoreTest, AUserGetsBackOnlyTheirOwnFilesWrittenAsThemWhereTheyMayWrite) {
    const fs::path work = Work(m_root.path());
    const auto folder = [&](const char* name, uid_t owner, fs::perms mode) {
        fs::create_directories(work / name);
        ASSERT_EQ(::chown((work / name).c_str(), owner, owner), 0);
        fs::permissions(work / name, mode);
    };
    const auto file = [&](const char* name, const std::string& content, uid_t owner) {
        writeWhole(work / name, content);
        ASSERT_EQ(::chown((work / name).c_str(), owner, owner), 0);
        fs::permissions(work / name, fs::perms(0600));
    };
    folder("", 0, fs::perms(0755));
    folder("mine", kUser, fs::perms(0700));
    folder("other", kStranger, fs::perms(0700));
    folder("shared", 0, fs::perms(01777));
    folder("rootonly", 0, fs::perms(0755));
    const std::string own = RandomBytes(70000, 1);
    const std::string gone = RandomBytes(5000, 2);
    for (const auto& [name, content] : std::vector<std::pair<const char*, std::string>>{
             {"mine/own.txt", own},
             {"mine/gone.txt", gone},
             {"other/secret.txt", "the stranger's secret"},
             {"roots.txt", "root's"},
             {"roots-gone.txt", "root's, deleted since"},
             {"shared/taken.txt", "root's, in the shared folder"}}) {
        BackUp(name, content);
    }
    ImportManifest();
    file("mine/own.txt", "changed since the backup", kUser);
    file("other/secret.txt", "the stranger's secret", kStranger);
    file("roots.txt", "root's", 0);
    file("shared/taken.txt", "the user's own, made since", kUser);
    fs::create_directory_symlink(work / "rootonly", work / "mine" / "to-rootonly");
    file("victim.txt", "root's, never to be written", 0);
    fs::create_symlink(work / "victim.txt", work / "mine" / "linked.txt");

    ASSERT_EQ(LetUserAsk(), 0) << "20 + the first request answered otherwise than expected";
    fs::create_symlink(work / "victim.txt", work / "mine" / "late.txt");
    RunQueue();

    for (const char* restored : {"back.txt", "gone-back.txt", "late (1).txt"}) {
        const fs::path path = work / "mine" / restored;
        EXPECT_EQ(OwnerOf(path), kUser) << restored;
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << restored;
    }
    EXPECT_EQ(readWhole(work / "mine" / "back.txt"), own);
    EXPECT_EQ(readWhole(work / "mine" / "gone-back.txt"), gone);
    EXPECT_EQ(readWhole(work / "mine" / "late (1).txt"), own);
    EXPECT_TRUE(fs::is_symlink(work / "mine" / "late.txt"));
    EXPECT_EQ(readWhole(work / "victim.txt"), "root's, never to be written");
    EXPECT_FALSE(fs::exists(work / "mine" / "x.txt"));
    EXPECT_TRUE(testing_support::folderEntries(work / "rootonly").empty());
}

}  // namespace
}  // namespace brelloc::app
