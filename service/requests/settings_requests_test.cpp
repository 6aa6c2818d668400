// The settings requests and the bandwidth test through the real pipe: each is answered with
// its result, administrators' requests are refused to another user, and nothing is stored for
// a refused one.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "platform/namedpipe.h"
#include "service/connect/connect_test_fixture.h"
#include "service/db/config_database.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/manifest_fixture.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/state_database.h"
#include "service/helpers/privileges.h"
#include "service/pipe/mau_answer.h"
#include "service/pipe/raw_client_test_support.h"
#include "service/requests/account_requests_fixture.h"
#include "service/requests/bandwidth_job.h"
#include "service/requests/request_handlers.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restores_thread.h"
#include "service/restore/vss_staging.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {
namespace {

using pipe::PipeMessage;
using pipe::PipeMessageType;
using pipe::RawClient;
using Id = pipe::PipeMessageId;

std::int64_t ResultOf(RawClient& client, const pipe::PipeMessageBase& request, Id id) {
    return client.ResultOf(request, id);
}

// The codes are signed but travel in an unsigned field: -42, say, is received as 4294967254.
std::uint32_t Code(std::int32_t code) {
    return static_cast<std::uint32_t>(code);
}

// A folder of the other user's in the test's root (which the child finds in its environment).
wxString StrangersFolder() {
    // A std::string cannot be built from a null pointer, hence the fallback when the variable is
    // not set.
    const char* root = ::getenv(platform::kLocationRootVariable);
    return wxString::FromUTF8(std::string(root ? root : "/nonexistent") + "/stranger");
}

// One request of the list, and what another user gets for it.
struct RequestCase {
    const char* name;
    // Makes the message when it is sent, not when the list is built, as one of them reads the
    // test's root from the environment.
    std::function<std::unique_ptr<pipe::PipeMessageBase>()> make;
    Id id;
    // What the other user should get: true means kRequestRefused, false means 0. For "/etc" the
    // request itself is open to users, but that path is not theirs.
    bool adminOnly;
};

// The child and the test process each build this list from the same code, so an index sent back by
// the child names the same case here. New cases may go anywhere, but the order must not differ
// between the two.
const std::vector<RequestCase>& Requests() {
    static const std::vector<RequestCase> cases = {
        {"proxy password",
         [] { return std::make_unique<pipe::SetProxyAuthInfoPipeMessage>("stolen"); },
         Id::QM_SET_PROXY_AUTH_INFO, true},
        {"share password",
         [] {
             return std::make_unique<pipe::SetNetworkSharePasswordPipeMessage>("//nas/share",
                                                                               "stolen");
         },
         Id::QM_SET_NETWORK_SHARE_PASSWORD, true},
        {"key extraction",
         [] { return std::make_unique<PipeMessage>(Id::QM_EXTRACT_KEY, wxString("/tmp/k")); },
         Id::QM_EXTRACT_KEY, true},
        {"throttle factor",
         [] { return std::make_unique<PipeMessage>(Id::QM_SET_AUTOTHROTTLE, std::uint64_t{5}); },
         Id::QM_SET_AUTOTHROTTLE, true},
        {"bandwidth",
         [] { return std::make_unique<PipeMessage>(Id::QM_SET_BANDWIDTH, std::uint64_t{7}); },
         Id::QM_SET_BANDWIDTH, true},
        {"local backup location",
         [] {
             return std::make_unique<PipeMessage>(Id::QM_SET_LOCAL_BACKUP_LOCATION,
                                                  wxString("/tmp"));
         },
         Id::QM_SET_LOCAL_BACKUP_LOCATION, true},
        // Seeding targets steer where root writes the machine's data.
        {"seeding disks",
         [] { return std::make_unique<PipeMessage>(Id::QM_SELECT_SEED_DEVICES, wxString()); },
         Id::QM_SELECT_SEED_DEVICES, true},
        // The status program acknowledges the seeding alerts for the user at the screen.
        {"seed complete",
         [] { return std::make_unique<PipeMessage>(Id::QM_DATASEEDCOMPLETE_ACKED); },
         Id::QM_DATASEEDCOMPLETE_ACKED, false},
        {"seed error", [] { return std::make_unique<PipeMessage>(Id::QM_DATASEEDERROR_ACKED); },
         Id::QM_DATASEEDERROR_ACKED, false},
        // A user adds only their own files to the selection: root would back up the rest.
        {"another's folder into the selection",
         [] { return std::make_unique<PipeMessage>(Id::QM_ADD_TO_SELECTION, wxString("/etc")); },
         Id::QM_ADD_TO_SELECTION, true},
        // System state is restored as root from what the staging folder holds.
        {"system-state staging",
         [] { return std::make_unique<PipeMessage>(Id::QM_STAGE_SYSTEM_STATE, wxString()); },
         Id::QM_STAGE_SYSTEM_STATE, true},
        // Root runs the package manager on it.
        {"client update install",
         [] {
             return std::make_unique<PipeMessage>(Id::QM_INSTALL_CLIENT_UPDATE, std::uint64_t{1});
         },
         Id::QM_INSTALL_CLIENT_UPDATE, true},
        // The history names every user's files and restores.
        {"history clearing", [] { return std::make_unique<PipeMessage>(Id::QM_CLEAR_HISTORY); },
         Id::QM_CLEAR_HISTORY, true},
        // Their own folder goes in, recorded as theirs.
        {"their own folder into the selection",
         [] { return std::make_unique<PipeMessage>(Id::QM_ADD_TO_SELECTION, StrangersFolder()); },
         Id::QM_ADD_TO_SELECTION, false},
    };
    return cases;
}

// 0 when every request of the list got its answer, else 20 + the index of the first that did
// not.
int AskEveryRequest(RawClient& client) {
    // Runs in the forked child, where a failed expectation would not reach the test's own report.
    // The outcome therefore travels as the exit status: 20 for the first case, 33 for the last of
    // the fourteen.
    const auto& cases = Requests();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Stops at the first wrong answer, so the cases after it are not asked.
        const std::int64_t expected = cases[i].adminOnly ? pipe::kRequestRefused : 0;
        if (ResultOf(client, *cases[i].make(), cases[i].id) != expected) {
            return static_cast<int>(20 + i);
        }
    }
    return 0;
}

// Runs a real pipe server in this process and keeps a second client, forked as another user,
// waiting until the test calls ReleaseStranger. The order of SetUp matters: root folder and pipe
// path first, so that the child inherits them, then the fork, then the server. The child is
// released only once the server is up and the test has laid out its data.
class SettingsRequestsTest : public AccountRequestsTest {
protected:
    void SetUp() override {
        // The process id and this counter together keep pipe names apart, between test programs
        // running side by side and between tests of one program.
        static std::atomic<int> counter{0};
        m_name = L"\\\\.\\pipe\\settings" + std::to_wstring(::getpid()) + L"_" +
                 std::to_wstring(counter++);
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        m_path = platform::namedPipePath(m_name);
        // The other user is forked before any thread of the test runs.
        ASSERT_EQ(::pipe(m_go), 0);
        // The child waits for a byte on the read end of m_go before it asks; the write end stays
        // with ReleaseStranger.
        m_stranger = pipe::ForkOtherUserClient(m_path, m_go[0], AskEveryRequest);
        AccountRequestsTest::SetUp();
        ::chmod(m_root.path().c_str(), 0755);
        // The handlers are built on members of the fixture, so TearDown drops them while those
        // members still exist.
        m_handlers = std::make_shared<ServiceRequestHandlers>(m_restores, m_updates, m_vss, m_jobs);
        m_server = std::make_unique<pipe::PipeServerThread>(m_name, m_handlers);
        m_server->Run();
        // Without this wait a client could try to connect before the pipe is there.
        ASSERT_TRUE(m_server->Manager().WaitReady());
    }
    void TearDown() override {
        // A test that did not release the child ends it here and collects it, or it would go on
        // waiting. The check also matters for the value -1: kill with -1 would signal each process
        // that this one may signal.
        if (m_stranger > 0) {
            ::kill(m_stranger, SIGKILL);
            ::waitpid(m_stranger, nullptr, 0);
        }
        ::close(m_go[0]);
        ::close(m_go[1]);
        // The server goes before its handlers, and both before the base fixture takes its
        // surroundings away.
        m_server.reset();
        m_handlers.reset();
        AccountRequestsTest::TearDown();
    }
    // Reads the QM_STATE message that the service sends to a new connection, so that the next
    // message a test receives belongs to its own request.
    std::unique_ptr<RawClient> Connect() {
        auto client = std::make_unique<RawClient>(m_path);
        EXPECT_TRUE(client->connected());
        auto first = client->Receive();
        EXPECT_TRUE(first && first->type == PipeMessageType::QM_STATE);
        return client;
    }
    // conf.dat's file-system selection, "state|folder|owner" lines (no owner: the
    // administrators').
    static std::string SelectionRows() {
        ConfigDatabase conf;
        std::string rows;
        if (!conf.IsUsable()) {
            return rows;
        }
        // An administrator's row has no owner; ifnull makes it an empty text, so the line ends in
        // "|". The order by folder keeps the expected text fixed.
        wxSQLite3ResultSet result = conf.database().ExecuteQuery(
            "SELECT state, folder, ifnull(owner, '') FROM filesystem ORDER BY folder");
        while (result.NextRow()) {
            rows += std::to_string(result.GetInt(0)) + "|" + result.GetString(1).utf8_string() +
                    "|" + result.GetString(2).utf8_string() + "\n";
        }
        return rows;
    }
    // One finished backup and one restore still pending in state.dat.
    static void AddHistory() {
        // Makes sure that state.dat and its tables exist before the rows go in.
        ASSERT_TRUE(CheckStateDb());
        wxSQLite3Database db;
        db.Open(wxString::FromUTF8(DataFilePath("state.dat").string()));
        // An end date of 105 makes this backup a finished one. The restore below has NULL for its
        // end and so counts as pending.
        db.ExecuteUpdate(
            "INSERT INTO history(backup_id, start_date, end_date, result, files, size, type, "
            "reported) VALUES (1, 100, 105, 0, 1, 1, 1, 0)");
        db.ExecuteUpdate(
            "INSERT INTO restores(restore_id, request_time, start_time, end_time, machine_id, "
            "machine_alias, encryption_key, internal) VALUES (8, 1, 170, NULL, 'm', 'a', '', 0)");
    }
    // "backups|restores" left in state.dat.
    static std::string HistoryLeft() {
        wxSQLite3Database db;
        db.Open(wxString::FromUTF8(DataFilePath("state.dat").string()));
        // After AddHistory this reads "1|1"; clearing the history should leave "0|1".
        wxSQLite3ResultSet rs = db.ExecuteQuery(
            "SELECT (SELECT COUNT(*) FROM history), (SELECT COUNT(*) FROM restores)");
        rs.NextRow();
        return std::to_string(rs.GetInt(0)) + "|" + std::to_string(rs.GetInt(1));
    }
    // Lets the other user's client ask and returns its exit status.
    int ReleaseStranger() {
        // One byte lets the child go on. The wait then blocks until it has asked its list and
        // ended, so the caller sees the state after the last request.
        EXPECT_EQ(::write(m_go[1], "g", 1), 1);
        int status = 0;
        EXPECT_EQ(::waitpid(m_stranger, &status, 0), m_stranger);
        // The child is collected now; TearDown must neither signal nor wait for this id again.
        m_stranger = -1;
        // -1 when the child was ended by a signal, so it cannot be taken for the exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::wstring m_name;
    std::filesystem::path m_path;
    int m_go[2] = {-1, -1};
    pid_t m_stranger = -1;
    // The members below are built from this one, so it has to stay above them. The server is last
    // and would be destroyed first.
    pipe::JobControls m_jobs;
    RestoresController m_restores{m_jobs};
    UpdateVersionTable m_updates{"/nonexistent", {}};
    VssFilesBuilder m_vss{[](bool) { return true; }};
    std::shared_ptr<ServiceRequestHandlers> m_handlers;
    std::unique_ptr<pipe::PipeServerThread> m_server;
};

// Each request is checked twice: by its answer on the pipe and by reading the setting back through
// the classes the service uses.
TEST_F(SettingsRequestsTest, AnAdministratorsSettingsAreStoredAndAnswered) {
    auto client = Connect();
    EXPECT_EQ(
        ResultOf(*client, pipe::SetProxyAuthInfoPipeMessage("pr0xy"), Id::QM_SET_PROXY_AUTH_INFO),
        0);
    EXPECT_EQ(UserInfoSettings::GetProxyPass(), "pr0xy");

    // The short form of the message, with a share and a password and no user.
    const auto share = [&](const char* name, const char* password) {
        return ResultOf(*client, pipe::SetNetworkSharePasswordPipeMessage(name, password),
                        Id::QM_SET_NETWORK_SHARE_PASSWORD);
    };
    EXPECT_EQ(share("//nas/share", "sh4re"), 0);
    EXPECT_EQ(SettingsSection("network_auth", false).GetEncryptedString("//nas/share", ""),
              "sh4re");
    EXPECT_EQ(share("//nas/share", ""), 0);  // an empty password deletes it
    EXPECT_EQ(SettingsSection("network_auth", false).GetEncryptedString("//nas/share", ""), "");
    // ERROR_INVALID_PARAMETER: a password without a share is not stored.
    EXPECT_EQ(share("", "x"), 87);

    // The longer form: the user joins the store the message names, the password sealed.
    const auto logon = [&](const char* name, const char* user, const char* password,
                           bool localBackup) {
        // The last argument picks the store: false for backup sets, true for the local backup.
        return ResultOf(*client,
                        pipe::SetNetworkSharePasswordPipeMessage(name, user, password, localBackup),
                        Id::QM_SET_NETWORK_SHARE_PASSWORD);
    };
    EXPECT_EQ(logon("//nas/docs", "ann", "d0cs-Pw", false), 0);
    EXPECT_EQ(SettingsSection("network_user", false).GetString("//nas/docs", ""), "ann");
    // The local backup's store must not learn of a logon meant for the backup sets.
    EXPECT_EQ(SettingsSection("localb_network_user", false).GetString("//nas/docs", ""), "");
    SettingsSection passwords("network_auth", false);
    EXPECT_EQ(passwords.GetEncryptedString("//nas/docs", ""), "d0cs-Pw");
    wxMemoryBuffer sealed;
    // Reads the stored bytes as they are, without decrypting, so that the password can be looked
    // for in them.
    ASSERT_TRUE(passwords.ReadBinary(passwords.MachineKey(), "//nas/docs", sealed));
    EXPECT_EQ(std::string(static_cast<const char*>(sealed.GetData()), sealed.GetDataLen())
                  .find("d0cs-Pw"),
              std::string::npos)
        << "stored sealed";
    EXPECT_EQ(logon("//nas/lb", "bob", "lb-Pw", true), 0);
    EXPECT_EQ(SettingsSection("localb_network_user", false).GetString("//nas/lb", ""), "bob");
    EXPECT_EQ(logon("//nas/x", "", "pw", false), 87) << "a logon names its user";
    // The refusal came before the store was touched, so the password is not there either.
    EXPECT_EQ(SettingsSection("network_auth", false).GetEncryptedString("//nas/x", ""), "");
    // A share forgotten loses its user and its password; the other store's share stays.
    EXPECT_EQ(
        ResultOf(*client, pipe::SetNetworkSharePasswordPipeMessage::Removal("//nas/docs", false),
                 Id::QM_SET_NETWORK_SHARE_PASSWORD),
        0);
    // Removal named the backup sets' store, so user and password are gone there, while bob's entry
    // in the local backup's store remains.
    EXPECT_EQ(SettingsSection("network_user", false).GetString("//nas/docs", ""), "");
    EXPECT_EQ(SettingsSection("network_auth", false).GetEncryptedString("//nas/docs", ""), "");
    EXPECT_EQ(SettingsSection("localb_network_user", false).GetString("//nas/lb", ""), "bob");

    EXPECT_EQ(ResultOf(*client, PipeMessage(Id::QM_SET_AUTOTHROTTLE, std::uint64_t{50}),
                       Id::QM_SET_AUTOTHROTTLE),
              0);
    EXPECT_EQ(OptionsSettings::GetPelkFactor(), 50);
    // From here on the factor counts as forced: the request for 80 is refused and the 50 stored
    // before is still read.
    ASSERT_TRUE(OptionsSettings::Section()->SetForced("pelkfactor", true));
    EXPECT_EQ(ResultOf(*client, PipeMessage(Id::QM_SET_AUTOTHROTTLE, std::uint64_t{80}),
                       Id::QM_SET_AUTOTHROTTLE),
              pipe::kRequestRefused);
    EXPECT_EQ(OptionsSettings::GetPelkFactor(), 50) << "a forced factor stays";

    EXPECT_EQ(ResultOf(*client, PipeMessage(Id::QM_SET_BANDWIDTH, std::uint64_t{123456}),
                       Id::QM_SET_BANDWIDTH),
              0);
    EXPECT_EQ(CacheSettings::GetBandwidth(), 123456);

    // Both alerts are raised first, so that the acknowledgements have something to take back.
    ASSERT_TRUE(StateSettings::SetShipSeedAlert(true));
    ASSERT_TRUE(StateSettings::SetSeedErrorAlert("disk full"));
    EXPECT_EQ(ResultOf(*client, PipeMessage(Id::QM_DATASEEDCOMPLETE_ACKED),
                       Id::QM_DATASEEDCOMPLETE_ACKED),
              0);
    EXPECT_EQ(
        ResultOf(*client, PipeMessage(Id::QM_DATASEEDERROR_ACKED), Id::QM_DATASEEDERROR_ACKED), 0);
    // Read with true as the default: a false can only be a stored value. The "?" in the next line
    // does the same for the text.
    EXPECT_FALSE(StateSettings::Section()->GetBool("shipseedalert", true));
    EXPECT_EQ(StateSettings::Section()->GetString("seederroralert", "?"), "");
}

// Goes through the outcomes in turn: no key, a key into a new file, a file that is already there,
// and a relative path.
TEST_F(SettingsRequestsTest, TheKeyIsExtractedOnlyWhenThereIsOneAndNeverOverAFile) {
    auto client = Connect();
    const auto extract = [&](const std::string& path) {
        return ResultOf(*client, PipeMessage(Id::QM_EXTRACT_KEY, wxString::FromUTF8(path)),
                        Id::QM_EXTRACT_KEY);
    };
    const std::filesystem::path target = m_root.path() / "key.bin";
    // No key has been saved yet. The service reads the key before it makes the file, so nothing
    // may appear at the target.
    EXPECT_EQ(extract(target.string()), Code(EC_USER_KEY_UNAVAILABLE));
    EXPECT_FALSE(std::filesystem::exists(target)) << "no empty key file";

    const std::string key(32, 'k');
    ASSERT_TRUE(SaveUserKey(key));
    EXPECT_EQ(extract(target.string()), 0);
    std::ifstream in(target, std::ios::binary);
    // The file holds the 32 bytes of the key and nothing else, neither a header nor a line end.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), key);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The key may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::ofstream(m_root.path() / "kept") << "mine";
    // The existing file is left as it was; the next lines read "mine" back.
    EXPECT_EQ(extract((m_root.path() / "kept").string()), 80);  // ERROR_FILE_EXISTS
    std::ifstream kept(m_root.path() / "kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
    EXPECT_EQ(extract("relative.bin"), 87);
}

// The test prepares data that each request could change, lets the other user's client ask its
// whole list, and then looks at what changed: their own folder in the selection and the
// acknowledged alert, nothing else of what is checked.
TEST_F(SettingsRequestsTest, AnotherUserIsRefusedTheAdministratorsRequests) {
    ASSERT_GT(m_stranger, 0);
    // With a key stored, the extraction is refused because of who asks, not because there is
    // nothing to extract.
    ASSERT_TRUE(SaveUserKey(std::string(32, 'k')));
    ASSERT_TRUE(StateSettings::SetShipSeedAlert(true));
    AddHistory();
    {
        // Makes conf.dat in a block of its own, so that this connection is closed again before the
        // child's requests reach the file.
        ConfigDatabase created(wxString(), true);
        ASSERT_TRUE(created.IsUsable());
    }
    const std::string theirs = StrangersFolder().utf8_string();
    // Owned by uid 65534 and open to it alone: it meets both conditions for a user's own path,
    // being theirs and being readable to them.
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const int status = ReleaseStranger();
    // A status from 20 up is turned back into the case's name: 33 gives Requests().at(13), their
    // own folder. A lower one means that the child did not get as far as the list.
    EXPECT_EQ(status, 0) << (status >= 20 ? Requests().at(status - 20).name : "no start");
    EXPECT_EQ(UserInfoSettings::GetProxyPass(), "");
    EXPECT_EQ(SettingsSection("network_auth", false).GetEncryptedString("//nas/share", ""), "");
    EXPECT_FALSE(std::filesystem::exists("/tmp/k"));
    // 5 here and 7 in the next line are the values that the refused requests carried.
    EXPECT_NE(OptionsSettings::GetPelkFactor(), 5);
    EXPECT_NE(CacheSettings::GetBandwidth(), 7);
    // Raised above and lowered by the child: acknowledging an alert is open to users who are no
    // administrators.
    EXPECT_FALSE(StateSettings::Section()->GetBool("shipseedalert", true));
    // A single row with the owner 65534. The "/etc" asked for in the same run is missing, as it
    // belongs to someone else.
    EXPECT_EQ(SelectionRows(), "288|" + theirs + "|65534\n") << "only theirs, as theirs";
    // Nothing was cleared: the backup and the restore from AddHistory are both there.
    EXPECT_EQ(HistoryLeft(), "1|1");
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), "");
}

TEST_F(SettingsRequestsTest, AnAdministratorClearsTheFinishedHistoryAndEveryClientHears) {
    AddHistory();
    auto client = Connect();
    client->Send(PipeMessage(Id::QM_CLEAR_HISTORY));
    // The answer and the news, in whichever order their queues hand them out.
    std::int64_t result = -1;
    bool news = false;
    // Goes on until both messages have been seen. When the connection ends the assertion fails, so
    // the loop cannot run on without messages.
    while (result < 0 || !news) {
        auto message = client->Receive();
        ASSERT_TRUE(message) << "the connection ended; result " << result << " news " << news;
        if (message->type != PipeMessageType::PM_GENERIC) {
            continue;
        }
        const auto& generic = static_cast<const PipeMessage&>(*message);
        // A result message names the request it answers in `value` and carries the code in `int1`;
        // a result for another request is passed over.
        if (generic.id == Id::QM_REQUEST_RESULT &&
            generic.value == pipe::toU32(Id::QM_CLEAR_HISTORY)) {
            result = generic.int1;
        }
        news = news || generic.id == Id::QM_HISTORY_UPDATED;
    }
    EXPECT_EQ(result, 0);
    // The finished backup is gone.
    EXPECT_EQ(HistoryLeft(), "0|1") << "the pending restore stays";
}

// The programs cannot read the sealed record of the machine administrator user: the service
// tells each connection's user whether they are that user, naming the account only as the
// machine's "displayuser" allows.
TEST_F(SettingsRequestsTest, TheServiceTellsTheAskingUserWhetherTheyAreTheMachineAdministrator) {
    auto client = Connect();
    const wxString self = SharedSid::FromUser(::geteuid()).ToString();
    // The next uid, simply an id that differs from the asking user's.
    const wxString other = SharedSid::FromUser(::geteuid() + 1).ToString();
    ASSERT_TRUE(StateSettings::SetMauName("ann@corp"));
    // A refusal needs a sign-in type other than "pelk" and a stored id that is neither empty nor
    // the user's own. The first three rows each lack one of these and are let through. The last
    // two are refused, and the name goes along only where displayUser is true.
    struct Case {
        const char* authType;
        wxString mauId;
        bool displayUser;
        bool refused;
        const char* name;
    } cases[] = {
        {"pelk", other, true, false, ""},    {"ldap", self, true, false, ""},
        {"ldap", "", true, false, ""},       {"ldap", other, true, true, "ann@corp"},
        {"solvane", other, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.authType) + " " + c.mauId.utf8_string());
        ASSERT_TRUE(StateSettings::SetAuthType(c.authType));
        ASSERT_TRUE(StateSettings::SetMauId(c.mauId));
        ASSERT_TRUE(
            SettingsAccess::SetBool(OptionsSettings::Section(), "displayuser", c.displayUser));
        client->Send(PipeMessage(Id::QM_CHECK_MAU));
        std::optional<pipe::MauAnswer> answer;
        // Messages of another kind give no MauAnswer and are skipped until the right one comes.
        while (!answer) {
            auto message = client->Receive();
            ASSERT_TRUE(message) << "the connection ended";
            answer = pipe::ReadMauAnswer(*message);
        }
        EXPECT_EQ(c.refused, answer->refused);
        EXPECT_EQ(c.name, answer->name);
    }
}

// The answer to a staging request.
std::unique_ptr<PipeMessage> StagingAnswer(RawClient& client, const PipeMessage& request) {
    // Returns the whole message instead of a code, as the tests also need the restore's id in
    // `int2` and the folder or listing in `text`. Null means that the connection ended first.
    client.Send(request);
    while (auto message = client.Receive()) {
        if (message->type != PipeMessageType::PM_GENERIC) {
            continue;
        }
        auto& generic = static_cast<PipeMessage&>(*message);
        if (generic.id == Id::QM_REQUEST_RESULT &&
            generic.value == pipe::toU32(Id::QM_STAGE_SYSTEM_STATE)) {
            // A copy, because `message` is destroyed when the loop's turn ends.
            return std::make_unique<PipeMessage>(generic);
        }
    }
    return nullptr;
}

// state.dat, and the local manifest: a backup at 1000 with system state (its metadata, the
// configuration and the listing) and one file of a system-state set, plus `more`.
void ImportSystemStateBackup(const std::vector<FixtureRecord>& more = {}) {
    ASSERT_TRUE(CheckStateDb());  // as the service makes it at its start
    std::vector<FixtureRecord> records = {
        {"VSS/BackupComponents.xml", {FixtureVersion(1000, 40)}},
        {"VSS/writer1/component.xml", {FixtureVersion(1000, 50)}},
        {"conf.dat", {FixtureVersion(1000, 60)}},
        {"simple.map", {FixtureVersion(1000, 70)}},
        {"/etc/system.cfg", {FixtureVersion(1000, 80)}},
    };
    // The extra records join the same backup, so one bad name among them affects the request for
    // all of it.
    records.insert(records.end(), more.begin(), more.end());
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, wxString(), false, false);
    ASSERT_TRUE(manifest && manifest->IsOpen());
    EXPECT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
    // Gives back the manifest that Open handed out; the import above must be finished by then.
    manifest->Release();
}

// "requester|internal" of the restore, then one "manifest path > target" line per file.
std::string QueuedRestore(std::int64_t id) {
    EXPECT_TRUE(CheckStateDb());
    wxSQLite3Database db;
    db.Open(wxString::FromUTF8(DataFilePath("state.dat").string()));
    wxSQLite3Statement request =
        db.PrepareStatement("SELECT requester, internal FROM restores WHERE restore_id = ?");
    request.Bind(1, wxLongLong(id));
    wxSQLite3ResultSet row = request.ExecuteQuery();
    // "none" lets a test show that a refused request left no restore behind.
    if (!row.NextRow()) {
        return "none";
    }
    std::string text = std::to_string(row.GetInt(0)) + "|" + std::to_string(row.GetInt(1)) + "\n";
    // Sorted by manifest path, byte by byte, so capitals come first: the VSS files, then conf.dat,
    // then simple.map.
    wxSQLite3Statement files = db.PrepareStatement(
        "SELECT manifest_path, target_path FROM restore_files WHERE restore_id = ? ORDER BY 1");
    files.Bind(1, wxLongLong(id));
    wxSQLite3ResultSet rows = files.ExecuteQuery();
    while (rows.NextRow()) {
        text += rows.GetString(0).utf8_string() + " > " + rows.GetString(1).utf8_string() + "\n";
    }
    return text;
}

// Follows one staging folder through its life: the metadata is queued, the sets are listed, one
// set is queued, and the metadata is filled up again. The later steps depend on the files that the
// earlier ones left in the folder.
TEST_F(SettingsRequestsTest, AnAdministratorStagesSystemStateInAPrivateFolderOfTheService) {
    ImportSystemStateBackup();
    auto client = Connect();
    // An empty text asks for a new staging folder and the system state's metadata.
    auto answer = StagingAnswer(*client, PipeMessage(Id::QM_STAGE_SYSTEM_STATE, wxString()));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->int1, 0u);
    // `int2` is the id of the queued restore; 0 would mean that nothing was left to fetch.
    ASSERT_GT(answer->int2, 0u);
    const std::string folder = answer->text.utf8_string();
    EXPECT_EQ(restore::CheckStagingDirectory(folder), "") << "root's own, 0700, in its place";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream time(folder + "/backuptime");
    std::string line;
    EXPECT_TRUE(std::getline(time, line));
    // The time of the backup that the staged files come from, here the 1000 of the imported
    // records.
    EXPECT_EQ(line, "1000");
    // The first line is requester 0 and internal 1. /etc/system.cfg is in the backup too but not
    // in this list, as it belongs to a set that has not been chosen yet.
    EXPECT_EQ(QueuedRestore(answer->int2),
              "0|1\n"
              "VSS/BackupComponents.xml > " +
                  folder +
                  "/VSS/BackupComponents.xml\n"
                  "VSS/writer1/component.xml > " +
                  folder +
                  "/VSS/writer1/component.xml\n"
                  "conf.dat > " +
                  folder +
                  "/conf.dat\n"
                  "simple.map > " +
                  folder + "/simple.map\n")
        << "the metadata alone, as the service's own restore";

    // Once the metadata is there, the files of a chosen set follow into the same folder; what
    // is staged already is not asked for again.
    std::ofstream(folder + "/simple.map") << "CATEGORIES\n5:3|[VSS] System state\n6:1|Documents\n"
                                             "\nFILES\n/etc/system.cfg|5\n/home/u/doc|6\n\n";
    // The test puts files into the folder by hand, in place of the queued restore.
    std::filesystem::create_directories(folder + "/VSS");
    std::ofstream(folder + "/conf.dat") << "x";
    // The program cannot read the folder: the service lists its sets.
    auto listing = StagingAnswer(*client, PipeMessage(Id::QM_STAGE_SYSTEM_STATE, answer->text));
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->int1, 0u);
    // The lines between CATEGORIES and the first empty line, passed on as they stand.
    EXPECT_EQ(listing->text, "5:3|[VSS] System state\n6:1|Documents\n");
    auto sets =
        StagingAnswer(*client, PipeMessage(Id::QM_STAGE_SYSTEM_STATE, answer->text + "\n5"));
    ASSERT_TRUE(sets);
    EXPECT_EQ(sets->int1, 0u);
    // Set 5 holds /etc/system.cfg alone; /home/u/doc belongs to 6 and is not queued. The file
    // keeps its full path below the folder.
    EXPECT_EQ(QueuedRestore(sets->int2), "0|1\n/etc/system.cfg > " + folder + "/etc/system.cfg\n");
    std::filesystem::create_directories(folder + "/etc");
    // With the file in place, asking for the same set again queues nothing, and `int2` comes back
    // as 0.
    std::ofstream(folder + "/etc/system.cfg") << "staged";
    auto again =
        StagingAnswer(*client, PipeMessage(Id::QM_STAGE_SYSTEM_STATE, answer->text + "\n5"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->int1, 0u);
    EXPECT_EQ(again->int2, 0u) << "nothing left to restore";

    // Staging the metadata again into the same folder (a staging restore cut short) asks only
    // for what is missing there, and for nothing once all is there.
    const auto refill = [&] {
        // The folder alone as text would list the sets; the 1 that goes with it asks for the
        // metadata to be filled up.
        return StagingAnswer(*client,
                             PipeMessage(Id::QM_STAGE_SYSTEM_STATE, 1, 0, 0, answer->text));
    };
    auto missing = refill();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->int1, 0u);
    EXPECT_EQ(missing->text, answer->text);
    // conf.dat and simple.map were written above, so just the two VSS files are still missing.
    EXPECT_EQ(QueuedRestore(missing->int2),
              "0|1\n"
              "VSS/BackupComponents.xml > " +
                  folder +
                  "/VSS/BackupComponents.xml\n"
                  "VSS/writer1/component.xml > " +
                  folder + "/VSS/writer1/component.xml\n");
    // With both VSS files written as well, the next request finds nothing to fetch.
    std::ofstream(folder + "/VSS/BackupComponents.xml") << "x";
    std::filesystem::create_directories(folder + "/VSS/writer1");
    std::ofstream(folder + "/VSS/writer1/component.xml") << "x";
    auto whole = refill();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->int1, 0u);
    EXPECT_EQ(whole->int2, 0u) << "nothing left to restore";
}

// Three ways out of the folder are tried: a name in the backup, a link in place of the parent
// folder, and a folder named by the client. Each must be refused and leave no restore queued.
TEST_F(SettingsRequestsTest, StagingNeverLeavesTheServicesPrivateFolder) {
    // A backed-up name that climbs out of the folder refuses the whole request.
    ImportSystemStateBackup({{"VSS/../../escaped", {FixtureVersion(1000, 10)}}});
    auto client = Connect();
    // Widens the code to 64 bits so that a lost connection has a value of its own and is not
    // mistaken for an answer.
    const auto stage = [&](const wxString& text) {
        auto answer = StagingAnswer(*client, PipeMessage(Id::QM_STAGE_SYSTEM_STATE, text));
        return answer ? std::int64_t{answer->int1} : RawClient::kConnectionEnded;
    };
    // "VSS/../../escaped" would land beside the staging folder. The other records are fine, yet
    // none of them is staged.
    EXPECT_EQ(stage(wxString()), 123) << "ERROR_INVALID_NAME";
    EXPECT_EQ(QueuedRestore(1), "none");

    // The staging folders' parent replaced by a link: refused, nothing made where it points.
    ImportSystemStateBackup();
    const std::filesystem::path elsewhere = m_root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // A link cannot be made where the name is taken, so the folder has to go first.
    std::filesystem::remove_all(DataFilePath("vssrestore"));
    std::filesystem::create_symlink(elsewhere, DataFilePath("vssrestore"));
    EXPECT_EQ(stage(wxString()), 5) << "ERROR_ACCESS_DENIED";
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(QueuedRestore(1), "none");

    // The set files go only into a staging folder of the service's.
    std::filesystem::create_directories(elsewhere / "VSS");
    // Gives the foreign folder the files of a real staging folder, so that it is turned down for
    // where it is and not for what it lacks.
    std::ofstream(elsewhere / "conf.dat") << "x";
    std::ofstream(elsewhere / "simple.map") << "CATEGORIES\n5:3|s\n\nFILES\n/etc/system.cfg|5\n";
    // One folder lies outside the service's place; the other starts below "vssrestore" but has
    // ".." in it. Choosing sets, listing them and filling up must all answer 267
    // (ERROR_DIRECTORY).
    for (const std::string& folder :
         {elsewhere.string(), (DataFilePath("vssrestore") / "x").string() + "/../elsewhere"}) {
        EXPECT_EQ(stage(wxString::FromUTF8(folder) + "\n5"), 267) << folder;
        EXPECT_EQ(stage(wxString::FromUTF8(folder)), 267) << folder;
        auto refill = StagingAnswer(
            *client, PipeMessage(Id::QM_STAGE_SYSTEM_STATE, 1, 0, 0, wxString::FromUTF8(folder)));
        ASSERT_TRUE(refill);
        EXPECT_EQ(refill->int1, 267u) << folder;
    }
    EXPECT_EQ(QueuedRestore(1), "none");
}

// The local backup's location: a folder on a local disk without detours, or a share where the
// administrator allows them.
TEST_F(SettingsRequestsTest, TheLocalBackupLocationIsAFolderOnALocalDiskWithoutDetours) {
    auto client = Connect();
    const auto set = [&](const std::string& path) {
        return ResultOf(*client,
                        PipeMessage(Id::QM_SET_LOCAL_BACKUP_LOCATION, wxString::FromUTF8(path)),
                        Id::QM_SET_LOCAL_BACKUP_LOCATION);
    };
    const std::filesystem::path disk = m_root.path() / "disk";
    std::filesystem::create_directories(disk / "inner");
    std::filesystem::create_symlink(disk, m_root.path() / "link");
    std::ofstream(m_root.path() / "file") << "x";

    // One case for each way to be turned down. The second names a folder that does exist and is
    // refused for its ".." alone, while a link as the last part and a link on the way have
    // different codes.
    const struct {
        std::string path;
        std::int64_t result;
    } refused[] = {
        {"relative/folder", 87},
        {(disk / ".." / "disk").string(), 87},
        {(m_root.path() / "link").string(), 3},               // a link is no folder
        {(m_root.path() / "link" / "inner").string(), 1921},  // ERROR_CANT_RESOLVE_FILENAME
        {(m_root.path() / "missing").string(), 2},
        {(m_root.path() / "file").string(), 3},
        {"/proc", 50},  // ERROR_NOT_SUPPORTED: not a disk
        {"", 87},
    };
    for (const auto& [path, result] : refused) {
        EXPECT_EQ(set(path), result) << path;
        // Checked after each refusal, so that a path stored by mistake is tied to the case that
        // did it.
        EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), "") << path;
    }

    EXPECT_EQ(set(disk.string()), 0);
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), wxString::FromUTF8(disk.string()));
    std::size_t stores = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(disk)) {
        // Counts the folders below `disk` apart from "inner", which the test made itself; what
        // remains is what the service created.
        stores += entry.is_directory() && entry.path() != disk / "inner" ? 1 : 0;
    }
    EXPECT_GT(stores, 0u) << "the store folder is made";

    // A share, only where local backups to shares are allowed, named whole; one that cannot be
    // reached is not taken.
    const char* const shares[] = {"//127.0.0.1/nothing-here/backups", "\\\\127.0.0.1\\nothing"};
    for (const char* share : shares) {
        // Local backups to shares are still off, so 50 (ERROR_NOT_SUPPORTED) comes back without an
        // attempt to reach the server.
        EXPECT_EQ(set(share), 50) << share;
    }
    ASSERT_TRUE(OptionsSettings::Section()->SetBool("localnetworkbackup", true));
    // The option is on now, so the names themselves are judged: a server without a share, an empty
    // part and a ".." all give 87.
    for (const char* share :
         {"//server", "//server/", "//server//folder", "//server/share/../x", "\\\\server"}) {
        EXPECT_EQ(set(share), 87) << share;
    }
    for (const char* share : shares) {
        // Well-formed names that lead nowhere. The code depends on how the connection fails, so
        // just a failure is asked for.
        EXPECT_NE(set(share), 0) << share;
    }
    // The folder accepted earlier is still the location after all the refused shares.
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), wxString::FromUTF8(disk.string()));

    ASSERT_TRUE(OptionsSettings::Section()->SetForced("localbackuppath", true));
    // A folder that would otherwise pass, so the refusal can only come from the forced setting.
    EXPECT_EQ(set((disk / "inner").string()), pipe::kRequestRefused);
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), wxString::FromUTF8(disk.string()))
        << "a forced location stays";
}

TEST_F(SettingsRequestsTest, AddingToTheSelectionTakesExistingPathsWithoutDetours) {
    auto client = Connect();
    const auto add = [&](const std::string& path) {
        return ResultOf(*client, PipeMessage(Id::QM_ADD_TO_SELECTION, wxString::FromUTF8(path)),
                        Id::QM_ADD_TO_SELECTION);
    };
    {
        // Creates conf.dat and closes it again before the first request is sent.
        ConfigDatabase created(wxString(), true);
        ASSERT_TRUE(created.IsUsable());
    }
    const std::filesystem::path docs = m_root.path() / "docs";
    std::filesystem::create_directories(docs / "sub");
    std::filesystem::create_symlink(docs, m_root.path() / "link");
    // Starts as false, so that the true after the first add is the request's doing.
    ASSERT_TRUE(StateSettings::SetFsScan(false));

    // The closing slash is dropped before storing, so this path and the one without it are the
    // same entry.
    EXPECT_EQ(add(docs.string() + "/"), 0);
    EXPECT_EQ(SelectionRows(), "288|" + docs.string() + "|\n");
    EXPECT_TRUE(StateSettings::GetFsScan()) << "the next backup reads the selection again";
    // Adding the path a second time succeeds and leaves the one row.
    EXPECT_EQ(add(docs.string()), 0);
    EXPECT_EQ(SelectionRows(), "288|" + docs.string() + "|\n") << "one entry a path";

    // A link on the way and a ".." are both refused, although the folders they lead to exist.
    EXPECT_EQ(add((m_root.path() / "link" / "sub").string()), 87);
    EXPECT_EQ(add((docs / ".." / "docs").string()), 87);
    EXPECT_EQ(add("relative"), 87);
    // ERROR_FILE_NOT_FOUND: the path is well formed, but nothing is there.
    EXPECT_EQ(add((docs / "missing").string()), 2);
    EXPECT_EQ(SelectionRows(), "288|" + docs.string() + "|\n");
}

// ---- the bandwidth test ----

class BandwidthTestRequest : public connect_testing::ConnectTest {
protected:
    void TearDown() override {
        // The server goes before the base fixture stops what the tests connect to.
        m_server.reset();
        ConnectTest::TearDown();
    }
    void StartPipe() {
        static std::atomic<int> counter{0};
        m_name = L"\\\\.\\pipe\\bandwidth" + std::to_wstring(::getpid()) + L"_" +
                 std::to_wstring(counter++);
        // The bandwidth test as the service's job factory makes it.
        m_jobs = std::make_shared<pipe::JobControls>(
            [this](pipe::JobKind kind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
                // The lambda looks at m_server when a job starts and not when it is made; m_server
                // is set a few lines further down, after m_jobs. A bandwidth job must therefore
                // not be started before that.
                if (kind == pipe::JobKind::bandwidthTest) {
                    return std::make_unique<BandwidthTest>(token, m_server->BroadcastQueue());
                }
                // Other kinds of job stay as the pipe makes them by default.
                return pipe::MakeDefaultJob(kind, token);
            });
        m_server = std::make_unique<pipe::PipeServerThread>(
            m_name, std::make_shared<pipe::PipeRequestHandlers>(), m_jobs);
        m_server->Run();
        ASSERT_TRUE(m_server->Manager().WaitReady());
    }

    // Starts wxWidgets for the members below; as the first of them it is also destroyed last.
    wxInitializer m_toolkit;
    std::wstring m_name;
    std::shared_ptr<pipe::JobControls> m_jobs;
    std::unique_ptr<pipe::PipeServerThread> m_server;
};

TEST_F(BandwidthTestRequest, RunsAgainstTheAccountServiceAndTellsEveryClientTheEnd) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start("");
    StartPipe();
    // One client asks and the other just listens, which shows that the news goes out to clients
    // that did not ask.
    RawClient asker(platform::namedPipePath(m_name));
    RawClient watcher(platform::namedPipePath(m_name));
    // The first message on a new connection is not part of the test and is read away, for both
    // clients.
    ASSERT_NE(asker.Receive(), nullptr);
    ASSERT_NE(watcher.Receive(), nullptr);
    EXPECT_EQ(
        ResultOf(asker, PipeMessage(Id::QM_START_BANDWIDTH_TEST), Id::QM_START_BANDWIDTH_TEST), 0);
    std::uint64_t announced = 0;
    std::uint64_t progress = 0;
    std::int64_t finished = -1;
    // Reads up to the finishing message, adding up the progress on the way. `finished` starts
    // below 0, and an unsigned code put into it cannot be negative, so the loop ends with the
    // first finish.
    while (finished < 0) {
        auto message = watcher.ReceiveType(PipeMessageType::PM_GENERIC);
        ASSERT_NE(message, nullptr);
        const auto& generic = static_cast<const PipeMessage&>(*message);
        if (generic.id == Id::QM_START_BANDWIDTH_TEST) {
            announced = generic.value;
        } else if (generic.id == Id::QM_BANDWIDTH_TEST_PROGRESS) {
            progress += generic.value;
        } else if (generic.id == Id::QM_FINISH_BANDWIDTH_TEST) {
            finished = generic.int1;
        }
    }
    EXPECT_EQ(finished, 0);
    // 0x100000 is 1048576 bytes, one mebibyte. The size announced, the sum of the progress and the
    // upload's content length must agree on it.
    EXPECT_EQ(announced, 0x100000u);
    EXPECT_EQ(progress, 0x100000u);
    // The upload is the last request that the account service received.
    const Veltan::JSON::Object upload = requests().back();
    EXPECT_EQ(boost::get<std::string>(upload.at("path")), "/dev/null");
    EXPECT_EQ(boost::get<std::string>(
                  boost::get<Veltan::JSON::Object>(upload.at("headers")).at("content-length")),
              "1048576");
    // The token came back: the next test starts.
    m_jobs->StopBandwidthTest();
    EXPECT_FALSE(m_jobs->Token(pipe::JobKind::bandwidthTest).IsBusy());
}

TEST_F(BandwidthTestRequest, AFailedTestIsBroadcastWithItsCode) {
    // No account service at all: the upload fails, and the clients still learn the end.
    testing_support::ClosedLoopbackPort closed;
    OptionsSettings::Section()->SetString("bhost",
                                          wxString::Format("https://127.0.0.1:%d", closed.port()));
    StartPipe();
    RawClient client(platform::namedPipePath(m_name));
    ASSERT_NE(client.Receive(), nullptr);
    client.Send(PipeMessage(Id::QM_START_BANDWIDTH_TEST));
    for (;;) {
        auto message = client.ReceiveType(PipeMessageType::PM_GENERIC);
        ASSERT_NE(message, nullptr);
        const auto& generic = static_cast<const PipeMessage&>(*message);
        if (generic.id == Id::QM_FINISH_BANDWIDTH_TEST) {
            // The code depends on how the upload failed; what counts is that it is not 0 and that
            // the finish is announced at all.
            EXPECT_NE(generic.int1, 0u);
            break;
        }
    }
}

}  // namespace
}  // namespace brelloc::app
