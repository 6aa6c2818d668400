// The commands that read and write the client's own stores (history, settings, manifest,
// configuration), the support bundle, and the commands that converse with the service, each run
// through Dispatch against a pipe server in a private root.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "service/cli/cli_test_support.h"
#include "service/cli/command_words.h"
#include "service/cli/seeding_commands.h"
#include "service/clistore/activation_commands.h"
#include "service/clistore/restore_command.h"
#include "service/clistore/store_commands.h"
#include "service/db/config_database.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/manifest_fixture.h"
#include "service/db/restore_queue.h"
#include "service/db/settings_access.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/state_database.h"
#include "service/helpers/privileges.h"
#include "service/pipe/restore_messages.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "veltan/config.h"
#include "veltan/log.h"

namespace brelloc::cli {
namespace {

namespace fs = std::filesystem;
using pipe::PipeMessage;
using Id = pipe::PipeMessageId;

// Reads in binary so that CR, LF and byte-order marks arrive unchanged. A file that cannot be
// opened gives an empty string rather than an error, so callers compare with text that is not
// empty.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service side that the conversations of these commands need.
struct ServiceSide : pipe::PipeRequestHandlers {
    // Keeps a reference to the fixture's record, which must therefore outlive this object. The
    // handlers note what reached them there, and the tests wait on those notes by name.
    explicit ServiceSide(Received& received) : received(received) {}
    // Notes the address and password before replying, so a test can check what was sent even when
    // the sign-in is refused. The reply carries loginResult and urlKey as the test last set them.
    void Login(const pipe::LoginPipeMessage& m, const pipe::PipeRequestContext& c) override {
        received.Note("login", (m.username + "|").utf8_string() + m.password);
        auto reply = std::make_unique<pipe::LoginResultPipeMessage>();
        reply->result = loginResult;
        reply->urlKey = urlKey;
        c.Reply(std::move(reply));
    }
    // Sends no reply, so the command can be finished before this note is made; tests wait for it.
    // The key's size is noted instead of its bytes, which lets a random key be compared: 32 bytes
    // with escrow give "17|32|escrow".
    void SetEncryption(const pipe::EncryptionPipeMessage& m,
                       const pipe::PipeRequestContext&) override {
        received.Note("encryption", std::to_string(m.encryption) + "|" +
                                        std::to_string(m.key.size()) + "|" +
                                        (m.escrow ? "escrow" : "-"));
    }
    // Answers the two seeding requests; other ids get no reply here. The progress value 50 and the
    // result 7 differ so that a command which took the first message for its answer would return
    // 50 and fail the test.
    void GenericRequest(const PipeMessage& m, const pipe::PipeRequestContext& c) override {
        if (m.id == Id::QM_CANCEL_DATASEED || m.id == Id::QM_FINISH_DATASEED) {
            // Progress of the running job first: the command must wait past it.
            c.Reply(std::make_unique<PipeMessage>(Id::QM_CANCEL_DATASEED_PROGRESS, 50u));
            c.Reply(std::make_unique<PipeMessage>(m.id == Id::QM_CANCEL_DATASEED
                                                      ? Id::QM_CANCEL_DATASEED_RESULT
                                                      : Id::QM_FINISH_DATASEED_RESULT,
                                                  7u));
        }
    }
    // Accepts the one password "good". Another password gets the result -43 with error 1326, the
    // number the command must print. The progress message sent first belongs to a different
    // request and has to be skipped.
    void ValidateShareCredentials(const pipe::ValidateShareCredentialsPipeMessage& m,
                                  const pipe::PipeRequestContext& c) override {
        c.Reply(std::make_unique<PipeMessage>(Id::QM_CANCEL_DATASEED_PROGRESS, 50u));
        const bool good = m.password == "good";
        c.Reply(std::make_unique<PipeMessage>(Id::QM_VALIDATE_SHARE_CREDS_RESULT,
                                              good ? 0u : static_cast<std::uint32_t>(-43), 0,
                                              good ? 0u : 1326u, m.share));
    }
    // Notes share and password without a reply, so a test has to wait for the note after the
    // command returns.
    void SetNetworkSharePassword(const wxString& share, const wxString& password,
                                 const pipe::PipeRequestContext&) override {
        received.Note("sharepassword", (share + "|" + password).utf8_string());
    }
    // Notes that a start was asked for and takes nothing from the restore queue. A request the
    // command queued is therefore still pending when the test looks.
    void BeginRestore(pipe::JobControls&, const pipe::PipeRequestContext&) override {
        received.Note("restore", "begin");
    }
    // The user id noted comes from the connection's context, not from a field of the message, so
    // the test sees whom the service would act for. The reply is whatever restoreResult holds at
    // that moment.
    void RestoreForUser(const pipe::RestoreForUserPipeMessage& m,
                        const pipe::PipeRequestContext& c) override {
        received.Note("restore for user", std::to_string(c.uid) + "|" + m.file.utf8_string() + "|" +
                                              std::to_string(m.version) + "|" +
                                              m.target.utf8_string());
        c.ReplyResult(Id::QM_RESTORE_FOR_USER, restoreResult);
    }
    Received& received;
    // Atomic because a test changes it between commands while the service is already running.
    std::atomic<std::uint32_t> restoreResult{0};
    std::uint32_t loginResult = 0;
    // Empty stands for a sign-in that brought no key: "/adminkey" then ends with -5, while a
    // ten-character text here becomes a key of size 10.
    std::string urlKey;
};

// What the service library hands the command line: the store commands, no other hook.
HostCommands StoreCommandsOnly() {
    HostCommands host;
    // The hooks left unset matter too: without a local backup controller "/localbackup" has to
    // report a failure instead of claiming that the path was set.
    host.storeCommand = StoreCommand;
    return host;
}

// Gives each test its own state database, in-memory database settings and value cipher on top of
// the private root. The service is not running until a test calls StartService, so tests can also
// see how a command behaves without one.
class CommandsTest : public CliTestRoot {
protected:
    // The base class goes first because the paths used below lie in the root it prepares. The data
    // folder is made before CheckStateDb, which needs a place for state.dat. The settings and the
    // cipher are registered before that database is first used.
    void SetUp() override {
        CliTestRoot::SetUp();
        SetHostCommands(StoreCommandsOnly());
        SetDatabaseSettings(&databaseSettings);
        SettingsSection::SetSecretCodec(&cipher);
        fs::create_directories(DataFilePath("state.dat").parent_path());
        ASSERT_TRUE(CheckStateDb());
    }
    // The cipher and the database settings were registered by address and are members of this
    // fixture. They are unregistered here, before the members are destroyed; otherwise the next
    // test would start with pointers to dead objects.
    void TearDown() override {
        CliTestRoot::TearDown();
        SetHostCommands({});
        SettingsSection::SetSecretCodec(nullptr);
        SetDatabaseSettings(nullptr);
    }
    // Keeps its own pointer to the handlers, so a test can change urlKey, loginResult or
    // restoreResult between two commands without restarting the service.
    void StartService() {
        service = std::make_shared<ServiceSide>(received);
        StartServiceWith(service);
    }
    // Runs SQL directly on the database file, so a test can set up rows, such as an unfinished
    // file, without running a backup.
    std::string State(const std::string& sql) { return Sqlite3(DataFilePath("state.dat"), sql); }
    // Adds one finished row to the history, started five seconds before its end: Backup(2, 2000,
    // -1, 5, 500) runs from 1995 to 2000. The result is stored as a signed number, which the query
    // command later prints in hexadecimal.
    void Backup(int id, int end, int result, int files, int size) {
        State(
            "INSERT INTO history(backup_id, start_date, end_date, result, files, size, type, "
            "reported) VALUES (" +
            std::to_string(id) + "," + std::to_string(end - 5) + "," + std::to_string(end) + "," +
            std::to_string(result) + "," + std::to_string(files) + "," + std::to_string(size) +
            ",1,0)");
    }
    // Replaces the default manifest's content with the given records. The manifest object is gone
    // when this returns, before a command opens the same store. A failed ASSERT leaves only this
    // helper: the calling test goes on, already marked as failed.
    void ImportManifest(const std::vector<FixtureRecord>& records) {
        SqliteManifest manifest(":default:", false, false, -1);
        ASSERT_TRUE(manifest.IsOpen());
        ASSERT_TRUE(
            manifest.Import(std::make_shared<TextStream>(FixtureManifest(records, "h"), 4096)));
    }
    // Standard error is joined to the output, so a failed assertion in the script shows up as a
    // traceback in the returned text, where the caller's comparison fails and prints it.
    std::string Python(const std::string& script) {
        return testing_support::runCommand("python3 -c " + testing_support::shellWord(script) +
                                           " 2>&1");
    }

    MemoryDatabaseSettings databaseSettings;
    StoredValueCipher cipher;
    // Null until StartService is called.
    std::shared_ptr<ServiceSide> service;
    // Holds the files a user would name on the command line, apart from the client's own data in
    // the private root.
    testing_support::TempDir work;
};

TEST_F(CommandsTest, VssInfoWritesTheDumpToTheDataFolder) {
    const std::filesystem::path file = DataFilePath("vssinfo.txt");
    std::filesystem::create_directories(file.parent_path());
    Outcome run = Command({"/vssinfo"});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // This system has no writers: the dump is there, and empty.
    EXPECT_TRUE(std::filesystem::exists(file));
    // A size of zero is the point of this check: the command must create the file even when there
    // is nothing to write in it.
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(run.out, "");
}

// The launcher sends a store command's word to the service library, whose table must serve it;
// the command line's library, which has none of them, refuses it instead of running anything.
TEST_F(CommandsTest, EveryStoreWordIsServedByTheServiceLibraryOnly) {
    // Walks the same word list the launcher uses, so a word added there without an entry in
    // StoreCommand's table fails here. Both the table and the launcher's test of the raw arguments
    // have to agree.
    for (const char* word : kStoreCommandWords) {
        EXPECT_NE(StoreCommand(word), nullptr) << word;
        const std::string argument = std::string("/") + word;
        const char* argv[] = {"brellocsvc", argument.c_str()};
        EXPECT_TRUE(RunsInServiceLibrary(2, argv)) << word;
    }
    // A word outside the list must yield null, or the table would be claiming commands that belong
    // elsewhere.
    EXPECT_EQ(StoreCommand("backup"), nullptr);
    // With the hooks gone this process behaves like the library that has no store commands. The
    // words must still be recognised, so the answer is result 120 with a message naming the word.
    SetHostCommands({});
    for (const char* word : kStoreCommandWords) {
        Outcome run = Command({std::string("/") + word});
        EXPECT_EQ(run.result, 120) << word;
        EXPECT_EQ(run.err, std::string("Error: ") + word + " is not available in this version\n");
    }
}

TEST_F(CommandsTest, StatusQueriesReadTheHistoryAndSayWhenThereIsNone) {
    struct Case {
        const char* word;
        int result;
        std::string out;
        std::string err;
    };
    // Without any history the first three report failure, yet "/filesbackedup" still prints 0 on
    // standard output. "/quotaused" succeeds, because the cached figure of 250 set below does not
    // need a recorded backup.
    const Case empty[] = {
        {"/lastbackup", 1, "", "No last backup found\n"},
        {"/lastbackupresult", 1, "", "No backups recorded\n"},
        {"/filesbackedup", 1, "0\n", "No backups recorded\n"},
        {"/quotaused", 0, "250\n", ""},
    };
    ASSERT_TRUE(CacheSettings::SetQuotaUsed(250));
    for (const Case& c : empty) {
        Outcome run = Command({c.word});
        EXPECT_EQ(run.result, c.result) << c.word;
        EXPECT_EQ(run.out, c.out) << c.word;
        EXPECT_EQ(run.err, c.err) << c.word;
    }

    // A good backup, then one that failed after sending two of its five files: the unfinished
    // file (flags without any bit of 0x60422) is not counted, nor are its bytes.
    Backup(1, 1000, 0, 10, 1000);
    // The newest backup is the failed one, which separates the queries: "/lastbackup" must go back
    // to the good one ending at 1000, while "/lastbackupresult" reports this one's -1 as ffffffff.
    Backup(2, 2000, -1, 5, 500);
    // File 1 has flags 0 and counts as unfinished, with 40 bytes; file 2 has flags 2, a bit of
    // 0x60422, and counts. Files are then 5 - 1 = 4. The quota is the cached 250 plus this
    // backup's 500 less 40, which makes 710; the 1000 of the earlier backup is not added.
    State(
        "INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime) VALUES (2, 1, 0, 40, 0, 0, 0, 0), "
        "(2, 2, 2, 60, 0, 0, 0, 0)");
    const Case filled[] = {
        {"/lastbackup", 0, "1000\n", ""},
        {"/lastbackupresult", 0, "ffffffff\n", ""},
        {"/filesbackedup", 0, "4\n", ""},
        {"/quotaused", 0, "710\n", ""},
    };
    for (const Case& c : filled) {
        Outcome run = Command({c.word});
        EXPECT_EQ(run.result, c.result) << c.word;
        EXPECT_EQ(run.out, c.out) << c.word;
        EXPECT_EQ(run.err, c.err) << c.word;
    }
    // A partial success counts whole and prints as its 32-bit form.
    Backup(3, 3000, -54, 6, 600);
    // -54 as an unsigned 32-bit number is 2^32 - 54, hence ffffffca. No file details exist for
    // backup 3, and its six files are reported as recorded.
    EXPECT_EQ(Command({"/lastbackupresult"}).out, "ffffffca\n");
    EXPECT_EQ(Command({"/filesbackedup"}).out, "6\n");
}

TEST_F(CommandsTest, UserSettingsReportWhetherTheyWereStored) {
    Outcome run = Command({"/userdisplayname", "Ann's PC"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(StateSettings::GetUserDisplayName(), "Ann's PC");
    // Without a name the command fails; it does not clear the name stored above.
    EXPECT_EQ(Command({"/userdisplayname"}).result, 1);

    // One switch drives two stored settings, the user's choice and the validation flag. Both are
    // checked in both directions, so that a command changing just one of them is noticed.
    EXPECT_EQ(Command({"/enablelocalbackup"}).result, 0);
    EXPECT_TRUE(OptionsSettings::GetLocalBackupUserEnabled());
    EXPECT_TRUE(OptionsSettings::GetLocalBackupValidate());
    EXPECT_EQ(Command({"/disablelocalbackup"}).result, 0);
    EXPECT_FALSE(OptionsSettings::GetLocalBackupUserEnabled());
    EXPECT_FALSE(OptionsSettings::GetLocalBackupValidate());

    // A store that cannot be written is a failure, not a silent success.
    platform::injectFault("RegSetValueEx", 5, 1);
    run = Command({"/userdisplayname", "x"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Failed to store the display name\n");
    // The fault is set up again for the second command. It is cleared straight after that command
    // runs, so that nothing left over reaches the store writes of later tests.
    platform::injectFault("RegSetValueEx", 5, 1);
    run = Command({"/enablelocalbackup"});
    platform::clearInjectedFaults();
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Failed to enable local backup\n");
}

TEST_F(CommandsTest, BackedUpFilesWritesCsvThatACsvReaderReadsBack) {
    // Names a CSV reader would split or bend: comma, quote, CR, LF (the manifest's mark), a
    // leading blank, a byte-order mark of their own, non-ASCII text.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/h/plain.txt", "/h/plain.txt"},
        {"/h/a,b.txt", "/h/a,b.txt"},
        {"/h/say \"hi\".txt", "/h/say \"hi\".txt"},
        {"/h/cr\rhere", "/h/cr\rhere"},
        {"/h/lf\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8Dhere", "/h/lf\nhere"},
        {" /h/lead", " /h/lead"},
        {"/h/\xEF\xBB\xBF"
         "bom",
         "/h/\xEF\xBB\xBF"
         "bom"},
        {"/h/\xC3\xA9t\xC3\xA9", "/h/\xC3\xA9t\xC3\xA9"},
    };
    std::vector<FixtureRecord> records;
    for (const auto& [line, name] : names) {
        records.push_back({line, {FixtureVersion(1000, 10)}});
    }
    const fs::path csv = work.path() / "files.csv";

    // An empty manifest: the mark and the header alone.
    ImportManifest({});
    Outcome run = Command({"/backedupfiles", csv.string()});
    EXPECT_EQ(run.result, 0) << run.err;
    // The mark and "filename" are separate literals since the f would otherwise be read as part of
    // the hex escape. An empty manifest still gives a valid file: the mark, the header and CR LF.
    EXPECT_EQ(ReadAll(csv),
              "\xEF\xBB\xBF"
              "filename\r\n");

    ImportManifest(records);
    // Writes to the file left by the run above. Its old content has to be replaced: an appended
    // listing would bring a second header row, which the comparison below would show as an extra
    // name.
    run = Command({"/backedupfiles", csv.string()});
    EXPECT_EQ(run.result, 0) << run.err;
    // The empty newline setting keeps CR and LF inside quoted fields as they are. The utf-8-sig
    // decoding removes the file's leading mark and leaves the one inside a name. Requiring one
    // column per row catches a comma or quote that was not escaped. Names end in 0x1f, which none
    // of them contains, so a name with a line break cannot pass for two.
    const std::string read = Python(
        "import csv,sys\n"
        "with open('" +
        csv.string() +
        "', newline='', encoding='utf-8-sig') as f:\n"
        "    rows = list(csv.reader(f))\n"
        "assert rows[0] == ['filename'], rows[0]\n"
        "assert all(len(r) == 1 for r in rows), rows\n"
        "sys.stdout.write(''.join(sorted(r[0] + '\\x1f' for r in rows[1:])))\n");
    std::vector<std::string> expected;
    for (const auto& name : names) {
        expected.push_back(name.second + '\x1f');
    }
    // Row order is not part of the check, so both sides are sorted, with the 0x1f already
    // attached. Python sorts by code point and C++ by byte; for UTF-8 text these orders agree.
    std::sort(expected.begin(), expected.end());
    std::string joined;
    for (const std::string& e : expected) {
        joined += e;
    }
    EXPECT_EQ(read, joined);

    // A link planted at the target is not followed; a missing folder is an error.
    const fs::path victim = work.path() / "victim";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the command runs.
    std::ofstream(victim.string()) << "keep";
    fs::create_symlink(victim, work.path() / "link.csv");
    run = Command({"/backedupfiles", (work.path() / "link.csv").string()});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Failed to open file: " + (work.path() / "link.csv").string() + "\n");
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_EQ(Command({"/backedupfiles", (work.path() / "no/such.csv").string()}).result, 1);
    EXPECT_EQ(Command({"/backedupfiles"}).result, 1);
}

TEST_F(CommandsTest, ListingsOfVariablesAndLoggers) {
    // Looking up a variable with a default registers it, which is what makes it appear in the
    // listing. The text variable checks that an empty default still gets its own line.
    Veltan::Config::lookup<std::string>("clitest.empty", std::string(), "An empty text");
    Veltan::Config::lookup<std::uint64_t>("clitest.size", std::uint64_t{42}, "A size");
    Veltan::lookupLogger("brelloc:clitest");
    Outcome run = Command({"/listconfigvars"});
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.out.find("clitest.empty: \n\tType: class Veltan::ConfigVar<std::string>\n"
                           "\tDefault Value: \n\tDescription: An empty text\n\n"),
              std::string::npos)
        << run.out;
    // The listing names types in the Windows spelling, "unsigned __int64" here. The expected text
    // fixes that form, whatever the compiler calls the type.
    EXPECT_NE(run.out.find("clitest.size: \n\tType: class Veltan::ConfigVar<unsigned __int64>\n"
                           "\tDefault Value: 42\n"),
              std::string::npos);
    run = Command({"/listloggers"});
    EXPECT_EQ(run.result, 0);
    // The newline in front makes this match a whole line, not the tail of a longer logger name.
    EXPECT_NE(run.out.find("\nbrelloc:clitest\n"), std::string::npos);
    // A logger with an empty name must not show up as a line holding just a colon. This check
    // covers the first line and the next one covers the lines after it.
    EXPECT_NE(run.out.substr(0, 2), ":\n");
    EXPECT_EQ(run.out.find("\n:\n"), std::string::npos);
}

TEST_F(CommandsTest, BackupSetsAreAddedDumpedAndRemoved) {
    // The backup set commands are tried on a client that counts as configured; the fixture's fresh
    // database does not say so by itself.
    ASSERT_TRUE(StateSettings::SetConfigured(true));
    const fs::path definition = work.path() / "docs.set";
    std::ofstream(definition.string())
        << "SET\nname: \"Docs\"\nguid: {0123ABCD-4567-89EF-0123-456789ABCDEF}\nselected: "
           "yes\n\nPATHS\ninclude: "
        << work.path().string() << "\n";
    Outcome run = Command({"/addbackupset", definition.string()});
    ASSERT_EQ(run.result, 0) << run.err;
    // The set is found by its name, not by its guid. The quotes around the name in the definition
    // are syntax and are gone from the dump.
    run = Command({"/dumpbackupset", "Docs"});
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.out.find("name: Docs\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("include: " + work.path().string()), std::string::npos);

    EXPECT_EQ(Command({"/addbackupset", definition.string()}).result, 0);  // same set again
    // One removal is enough although the set was added twice: the dump that follows finds nothing,
    // and a second removal fails.
    EXPECT_EQ(Command({"/rmbackupset", "Docs"}).result, 0);
    run = Command({"/dumpbackupset", "Docs"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Command({"/rmbackupset", "Docs"}).result, 1);
    EXPECT_EQ(Command({"/addbackupset", (work.path() / "missing.set").string()}).result, 1);
    EXPECT_EQ(Command({"/rmbackupset"}).result, 1);
}

TEST_F(CommandsTest, SupportBundleIsANewCompleteArchive) {
    // The log and the dump file are planted so that the archive has known content to compare byte
    // for byte. The other entries depend on the machine and are mostly checked by name.
    fs::create_directories(platform::serviceLogDir());
    std::ofstream((platform::serviceLogDir() / (platform::productCodeName() + ".log")).string())
        << "a log line\n";
    std::ofstream((DataFilePath("crash1.dmp")).string()) << "dump";
    const fs::path folder = work.path() / "out";
    fs::create_directory(folder);

    Outcome first = Command({"/collectlog", folder.string()});
    ASSERT_EQ(first.result, 0) << first.err;
    ASSERT_FALSE(first.out.empty());
    // The command prints the archive's path and a newline; the last character is cut off to get
    // the path.
    const std::string archive = first.out.substr(0, first.out.size() - 1);
    EXPECT_EQ(fs::path(archive).parent_path(), folder);
    EXPECT_EQ(
        fs::path(archive).filename().string().rfind(platform::productCodeName() + "support_", 0),
        0u);
    // The archive is read by two independent programs, unzip here and Python below, so an error in
    // its structure is not hidden by one tolerant reader.
    EXPECT_NE(
        testing_support::runCommand("unzip -t " + testing_support::shellWord(archive) + " 2>&1")
            .find("No errors detected"),
        std::string::npos);
    // The names are printed last. If an assertion fails, the script stops before that, and the
    // loop below fails with the traceback in its message.
    const std::string entries = Python(
        "import zipfile\n"
        "z = zipfile.ZipFile('" +
        archive +
        "')\n"
        "assert z.testzip() is None\n"
        "assert z.read('" +
        platform::productCodeName() +
        ".log') == b'a log line\\n'\n"
        "assert z.read('crash1.dmp') == b'dump'\n"
        "assert z.read('uname.txt').startswith(b'Linux')\n"
        "print(' '.join(sorted(i.filename for i in z.infolist())))\n");
    for (const char* name : {"os-release.txt", "uname.txt", "lsblk.txt", "findmnt.txt", "ip.txt",
                             "ss.txt", "journal.txt", "crash1.dmp"}) {
        EXPECT_NE(entries.find(name), std::string::npos) << name << ": " << entries;
    }
    struct stat info;
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    // The bundle gathers logs and system details, so no one but its owner may read it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another run never replaces the first archive.
    Outcome second = Command({"/collectlog", folder.string()});
    ASSERT_EQ(second.result, 0);
    EXPECT_NE(second.out, first.out);
    EXPECT_TRUE(fs::exists(archive));

    // Under sudo the archive belongs to the user who ran sudo.
    ::setenv("SUDO_UID", "65534", 1);
    Outcome handed = Command({"/collectlog", folder.string()});
    ::unsetenv("SUDO_UID");
    ASSERT_EQ(handed.result, 0);
    ASSERT_EQ(::stat(handed.out.substr(0, handed.out.size() - 1).c_str(), &info), 0);
    // The run has to be root's for this to hold, since handing a file to another user needs that
    // right. Without the change of owner, mode 0600 would lock out the person who asked for the
    // bundle.
    EXPECT_EQ(info.st_uid, 65534u);

    // A folder that is not there: result 1, nothing created.
    Outcome missing = Command({"/collectlog", (work.path() / "nowhere").string()});
    EXPECT_EQ(missing.result, 1);
    EXPECT_FALSE(fs::exists(work.path() / "nowhere"));
}

TEST_F(CommandsTest, SeedingShareIsCheckedBeforeItIsStored) {
    const std::string usage =
        "Usage:\n\tbrellocsvc /dsunc \"\\\\server\\shareA\" /dsuser \"username\" /dspwd "
        "\"password\"\n";
    struct Case {
        std::vector<std::string> words;
        // Each refusal ends with the usage text, preceded by a reason where the words themselves
        // were right. "/user" in place of "/dsuser" counts as wrong words and gets the usage
        // alone. The paths in the messages show that slashes are turned into backslashes before
        // the check.
        std::string err;
    } refused[] = {
        {{"/dsunc", "//srv/share"}, ""},
        {{"/dsunc", "//srv/share", "/user", "u", "/dspwd", "-"}, ""},
        {{"/dsunc", "//srv/share", "/dsuser", "", "/dspwd", "-"}, "Empty username\n"},
        {{"/dsunc", "//ab", "/dsuser", "u", "/dspwd", "-"}, "UNC path is empty\n"},
        {{"/dsunc", "//server", "/dsuser", "u", "/dspwd", "-"},
         "Invalid UNC path: \\\\server. Share folder is not specified\n"},
        {{"/dsunc", "server/share", "/dsuser", "u", "/dspwd", "-"},
         "Invalid UNC path: server\\share. Path should start with '\\\\'\n"},
    };
    for (const Case& c : refused) {
        // The "-" given as the password makes the command read it from standard input, so the
        // secret does not appear among the arguments.
        Outcome run = Command(c.words, "secret\n");
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.err, c.err + usage);
    }
    // The switches are matched without regard to case. The password contains a comma to show that
    // it is stored and read back whole, and the path is kept in its backslash form.
    Outcome run = Command({"/DSUNC", "//srv/share", "/DSUser", "ann", "/dspwd", "-"}, "pa,ss\n");
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(run.out, "Succeed in storing settings, which will be cleaned once seeding is done\n");
    wxString user, path, password;
    ASSERT_TRUE(StateSettings::GetEdsCredentials(user, path, password));
    EXPECT_EQ(user, "ann");
    EXPECT_EQ(path, "\\\\srv\\share");
    EXPECT_EQ(password, "pa,ss");
}

// What the launcher's local backup controller was asked.
std::string g_destination;
std::string g_shareUser;

TEST_F(CommandsTest, LocalBackupDestinationAndShareCheckedByTheService) {
    StartService();
    const std::string usage =
        "Usage:\n\tbrellocsvc /localbackup \"X:\"\n\tbrellocsvc /localbackup "
        "\"\\\\server\\shareA\" [/user \"username\" /pwd \"password\"]\n";
    struct Case {
        std::vector<std::string> words;
        std::string input;
        int result;
        std::string out;
        std::string err;
    } cases[] = {
        {{"/localbackup"}, "", 1, "", usage},
        {{"/localbackup", "/mnt/x", "extra"}, "", 1, "", ""},
        {{"/localbackup", "//srv/share", "/user", "u"}, "", 1, "", usage},
        {{"/localbackup", "//server"},
         "",
         1,
         "",
         "Invalid UNC path: \\\\server. Share folder is not specified\n"},
        {{"/localbackup", "//srv/share", "/user", "ann", "/pwd", "-"},
         "bad\n",
         5,
         "",
         "Unable to connect. Verify that the path, username and password are correct. Error "
         "1326\n"},
        // No controller to take the destination: said so, after the checks.
        {{"/localbackup", "/mnt/backup"}, "", 1, "", "Failed to set the local backup path\n"},
    };
    for (const Case& c : cases) {
        Outcome run = Command(c.words, c.input);
        EXPECT_EQ(run.result, c.result) << c.words.back();
        EXPECT_EQ(run.out, c.out) << c.words.back();
        EXPECT_EQ(run.err, c.err) << c.words.back();
    }

    // Starts from the same hooks as the other tests and adds the two that take the destination and
    // the share's user, so the path refused above is now accepted.
    HostCommands host = StoreCommandsOnly();
    host.setLocalBackupDrive = [](const std::string& destination) {
        g_destination = destination;
        return true;
    };
    host.storeLocalBackupShareUser = [](const std::string& share, const std::string& user) {
        g_shareUser = share + "|" + user;
        return true;
    };
    SetHostCommands(host);
    EXPECT_EQ(Command({"/localbackup", "/mnt/backup"}).result, 0);
    EXPECT_EQ(g_destination, "/mnt/backup");
    // A progress message that comes before the answer does not count as the answer.
    Outcome run = Command({"/LocalBackup", "//srv/share", "/USER", "ann", "/Pwd", "-"}, "good\n");
    // The recording hooks are taken out again as soon as the command has run; the checks below
    // read what they left in the two globals.
    SetHostCommands(StoreCommandsOnly());
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(run.out, "Succeed in storing settings, which will be cleaned once seeding is done\n");
    // The work is split: the controller gets the destination, the second hook gets share and user,
    // and the password goes to the service alone.
    EXPECT_EQ(g_destination, "\\\\srv\\share");
    EXPECT_EQ(g_shareUser, "\\\\srv\\share|ann");
    // The service does not answer this message, so the command may return before it is handled;
    // the test has to wait for the note.
    EXPECT_EQ(received.WaitFor("sharepassword"), "\\\\srv\\share|good");
}

TEST_F(CommandsTest, SeedingRequestsWaitPastProgressForTheServiceResult) {
    StartService();
    // 7 is the final result ServiceSide sends. Taking the progress message for the answer would
    // give 50.
    EXPECT_EQ(Command({"/cancelseeding"}).result, 7);
    EXPECT_EQ(Command({"/finishseeding"}).result, 7);
    StopService();
    // With no service to answer, the command must come back with the timeout result instead of
    // waiting without end.
    Outcome run = Command({"/cancelseeding"});
    EXPECT_EQ(run.result, kTimeoutResult);
}

TEST_F(CommandsTest, ActivationChoosesTheKeyTheAccountAllows) {
    StartService();
    // Argument errors end before anything is sent.
    EXPECT_EQ(Command({"/activate", "a@b.c"}).result, 160);
    EXPECT_EQ(Command({"/activate", "a@b.c", "-", "/customkeytext"}, "pw\n").result, 160);
    Outcome run = Command({"/keylessactivate", "/email", "a@b.c"});
    EXPECT_EQ(run.result, 160);
    EXPECT_EQ(run.err, "Missing required parameter /pass\n");
    // A switch that follows directly is not taken as the value: "/pass" is not accepted as an
    // address. Unlike the seeding and local backup switches, these are matched by case, so
    // "/EMAIL" is an unknown parameter.
    run = Command({"/keylessactivate", "/email", "/pass"});
    EXPECT_EQ(run.err, "Missing value for parameter /email\n");
    run = Command({"/keylessactivate", "/EMAIL", "x"});
    EXPECT_EQ(run.err, "Unexpected parameter /EMAIL\n");

    // No allowed sources configured: the sign-in succeeds, no key can be chosen.
    run = Command({"/activate", "Ann@B.c", "-"}, "pass word\n");
    EXPECT_EQ(run.result, -5);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(received.WaitFor("login"), "Ann@B.c|pass word");

    ConfigDatabase config(wxString(), true);
    // DEFAULT, URL and RANDOM may be used, and only RANDOM is to be escrowed. The expected texts
    // follow from that: "/randomkey" sends 32 bytes with the escrow mark, and "/escrowedkey" is
    // refused as not allowed.
    ASSERT_TRUE(config.SetParam("userinfo.allowed_encryption_key_sources", "DEFAULT,URL,RANDOM"));
    ASSERT_TRUE(config.SetParam("userinfo.escrow_encryption_key_sources", "RANDOM"));
    struct Case {
        std::vector<std::string> words;
        std::string urlKey;
        int result;
        std::string encryption;
    } cases[] = {
        {{"/activate", "a@b.c", "-", "/defaultkey"}, "", 0, "0|0|-"},
        {{"/activate", "a@b.c", "-", "/adminkey"}, "", -5, ""},
        {{"/activate", "a@b.c", "-", "/adminkey"}, "0123456789", 0, "17|10|-"},
        {{"/activate", "a@b.c", "-", "/randomkey"}, "", 0, "17|32|escrow"},
        {{"/activate", "a@b.c", "-", "/escrowedkey"}, "", -5, ""},
        // No choice: the first allowed source in the order of preference.
        {{"/activate", "a@b.c", "-"}, "k", 0, "17|1|-"},
    };
    for (const Case& c : cases) {
        service->urlKey = c.urlKey;
        // A successful case leaves the client configured. Without this reset a later case that
        // fails would still find the flag set, and its check would fail for the wrong reason.
        ASSERT_TRUE(StateSettings::SetConfigured(false));
        run = Command(c.words, "pw\n");
        // Labels a failure with the key switch at index 3. The last case has three words, so the
        // remainder is 0 and the label falls back to the command instead of reading past the end.
        EXPECT_EQ(run.result, c.result) << c.words[3 % c.words.size()];
        EXPECT_EQ(received.WaitFor("login"), "a@b.c|pw");
        if (!c.encryption.empty()) {
            EXPECT_EQ(received.WaitFor("encryption"), c.encryption);
            EXPECT_TRUE(StateSettings::GetConfigured());
        } else {
            // A sign-in without a usable key must not count as an activation, even though the
            // service accepted the password.
            EXPECT_FALSE(StateSettings::GetConfigured());
        }
    }

    // The service's refusal comes back unchanged, without text.
    service->loginResult = 120;
    run = Command({"/activate", "a@b.c", "-", "/defaultkey"}, "pw\n");
    EXPECT_EQ(run.result, 120);
    EXPECT_EQ(run.err, "");
}

TEST(KeySources, AllowedSourcesDropWhatTheSignInCannotBackAndWhatRulesForbid) {
    // The seven sources are single bits from 1 to 64, which add up to 127. Escrow by others is
    // dropped even when both keys are present; the URL and own-escrow sources go when the sign-in
    // brought no key for them.
    const unsigned all = 127;
    EXPECT_EQ(AllowedKeySources(all, true, true, {}), all & ~kKeyEscrowOthers);
    EXPECT_EQ(AllowedKeySources(all, false, false, {}),
              all & ~(kKeyEscrowOthers | kKeyUrl | kKeyEscrowSelf));
    // A rule applies only while one of its present sources is still allowed, in list order.
    EXPECT_EQ(AllowedKeySources(kKeyDefault | kKeyRandom, true, true,
                                {{kKeyRandom, kKeyDefault}, {kKeyDefault, kKeyRandom}}),
              static_cast<unsigned>(kKeyRandom));
}

TEST_F(CommandsTest, UserAuthenticationNeedsASubdomainAndReportsTheServiceAnswer) {
    // Clears the stored subdomain, which the command would otherwise use when none is given; with
    // neither there is nothing to sign in to, and it prints the usage.
    ASSERT_TRUE(StateSettings::SetSubdomain(""));
    Outcome run = Command({"/userauthenticate"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err,
              "Usage:\n\t /userauthenticate [subdomain name]\n\n/userauthenticate will do the "
              "authentication automatically if you are using network credentials. You need to "
              "specify the subdomain name if you didn't define it by \"/subdomain=\" during "
              "installation.\n");
    StartService();  // network sign-in keeps its "not supported by this host" answer
    run = Command({"/userassistedauthenticate", "corp"});
    EXPECT_EQ(run.result, 1);
    // Compares only the start of the text, because the error after it comes from the sign-in and
    // is not what this test fixes.
    EXPECT_EQ(run.err.rfind("Activation failed with error: ", 0), 0u) << run.err;
    EXPECT_FALSE(StateSettings::GetConfigured());
}

TEST_F(CommandsTest, RestoreQueuesOneVersionForTheCallerAndStartsIt) {
    StartService();
    const std::string file = "/h/report.txt";
    ImportManifest({{file, {FixtureVersion(5000, 10)}}});
    const fs::path target = work.path() / "restored.txt";
    // The results tell the failures apart: 1 for a missing argument, 3 for a file the manifest
    // does not hold, 4 for a target that cannot be written, here because it is a folder.
    EXPECT_EQ(Command({"/restore", file, "-1"}).result, 1);
    EXPECT_EQ(Command({"/restore", "/h/other.txt", "-1", target.string()}).result, 3);
    EXPECT_EQ(Command({"/restore", file, "-1", work.path().string()}).result, 4);  // a folder

    Outcome run = Command({"/restore", file, "-1", target.string()});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(received.WaitFor("restore"), "begin");
    // The queue still holds the request because ServiceSide only notes the start. This shows that
    // the command itself stored it, before or beside asking the service to begin.
    EXPECT_TRUE(RestoreQueue().HasPendingRestore());

    // Under sudo the request is the invoking user's: a target only root may write is refused.
    ::setenv("SUDO_UID", "65534", 1);
    // The folder belongs to root with mode 0700. The command runs as root and could write there,
    // so result 4 can only come from checking the target with the rights of the user in SUDO_UID.
    const fs::path rootOnly = work.path() / "root-only";
    fs::create_directory(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    run = Command({"/restore", file, "-1", (rootOnly / "x.txt").string()});
    ::unsetenv("SUDO_UID");
    EXPECT_EQ(run.result, 4);

    // With the service gone the request stays queued; that is no lack of rights.
    StopService();
    // Names the version by its own number, 5000, where the calls above used -1. The result is 1
    // and not 4, so a caller can tell an absent service from a refused target.
    EXPECT_EQ(Command({"/restore", file, "5000", target.string()}).result, 1);
}

TEST_F(CommandsTest, UnderDirectorySignOnOnlyTheRegisteredUserMayRestore) {
    // The MAU record holds the user's SID, as the network sign-in writes it.
    ASSERT_TRUE(StateSettings::SetMauId(SharedSid::FromUser(1000).ToString()));
    StateSettings::SetAuthType("ldap");
    EXPECT_TRUE(CommandUserIsMau(1000));
    EXPECT_FALSE(CommandUserIsMau(1001));
    ASSERT_TRUE(StateSettings::SetMauId(""));
    // With directory sign-on and no recorded user nobody matches: an empty record must not open
    // the restore to everyone. With the other sign-on type below, the record is not consulted and
    // 1001 passes.
    EXPECT_FALSE(CommandUserIsMau(1000));
    StateSettings::SetAuthType("pelk");
    EXPECT_TRUE(CommandUserIsMau(1001));
}

// The command run as uid and gid 65534 in a child forked at once, before any thread of the
// test starts; the child runs it when Finish lets it, which returns its result and standard
// error.
class CommandAsNobodyLater {
public:
    // Both pipes are made before the fork so that parent and child share them: one carries the go
    // signal, the other the error text. Forking early matters because a child gets only the
    // calling thread, and a lock held by another thread would stay locked in it.
    CommandAsNobodyLater(std::vector<std::string> words, const std::string& input) {
        EXPECT_EQ(::pipe(m_go), 0);
        EXPECT_EQ(::pipe(m_err), 0);
        m_child = ::fork();
        if (m_child == 0) {
            ::close(m_err[0]);
            ::close(m_go[1]);
            char go = 0;
            // Groups are given up before the user id, since after setuid the process would no
            // longer have the right to change them. The read then blocks until Finish writes its
            // byte. A failure in this chain exits with 99, a result none of the tests expects.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
                ::read(m_go[0], &go, 1) != 1) {
                ::_exit(99);
            }
            words.insert(words.begin(), "brellocsvc");
            std::istringstream in(input);
            std::ostringstream out, err;
            CliIo io{in, -1, out, err};
            // Runs the command inside the child, with streams in memory. Its error text goes
            // through the pipe afterwards, and _exit skips the cleanup of the test program, which
            // belongs to the parent. An exit status has eight bits, so a result of -5 would arrive
            // as 251.
            const int result = Dispatch(words, io);
            const std::string text = err.str();
            (void)!::write(m_err[1], text.data(), text.size());
            ::_exit(result & 0xFF);
        }
        ::close(m_go[0]);
        ::close(m_err[1]);
    }
    // Ends a child that was not let go, for instance when a test stops early, and reaps it. The
    // check for a positive id is essential: after Finish or a failed fork it is -1, and kill with
    // -1 would signal every process it may reach.
    ~CommandAsNobodyLater() {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        ::close(m_go[1]);
        ::close(m_err[0]);
    }
    // A copy would close the same descriptors and kill the same child a second time, so tests that
    // need several of these hold them by pointer.
    CommandAsNobodyLater(const CommandAsNobodyLater&) = delete;
    CommandAsNobodyLater& operator=(const CommandAsNobodyLater&) = delete;

    // Lets the child run and collects its outcome; call it once, because afterwards the child is
    // gone. Standard output is not carried over and comes back empty. A child ended by a signal
    // gives the result -1.
    Outcome Finish() {
        EXPECT_EQ(::write(m_go[1], "g", 1), 1);
        std::string err;
        char buffer[512];
        // Reads to the end of the pipe before waiting for the child. In the other order a child
        // with more text than the pipe holds would block in its write while the parent waited for
        // it to exit. The end is reached because the constructor closed the parent's copy of the
        // writing side.
        for (ssize_t got; (got = ::read(m_err[0], buffer, sizeof buffer)) > 0;) {
            err.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        ::waitpid(m_child, &status, 0);
        m_child = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", err};
    }

private:
    int m_go[2] = {-1, -1};
    int m_err[2] = {-1, -1};
    pid_t m_child = -1;
};

// For tests without a running service, where the child may run at once and need not be forked
// ahead of anything.
Outcome CommandAsNobody(std::vector<std::string> words, const std::string& input) {
    return CommandAsNobodyLater(std::move(words), input).Finish();
}

TEST_F(CommandsTest, AdministratorCommandsRefuseOtherUsersBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> words;
        int result;
        std::string err;
    } cases[] = {
        {{"/activate", "a@b.c", "-"}, 5, kAdministratorsOnly},
        {{"/keylessactivate", "/email", "a@b.c", "/pass", "-"}, 5, kAdministratorsOnly},
        {{"/cancelseeding"}, 5, ""},
        {{"/finishseeding"}, 5, ""},
        {{"/localbackup", "//srv/share"}, 5, "You must run this command as an administrator.\n"},
        {{"/dsunc", "//srv/share", "/dsuser", "u", "/dspwd", "-"},
         1,
         "You must run this command as an administrator.\nUsage:\n\tbrellocsvc /dsunc "
         "\"\\\\server\\shareA\" /dsuser \"username\" /dspwd \"password\"\n"},
    };
    for (const Case& c : cases) {
        Outcome run = CommandAsNobody(c.words, "pw\n");
        EXPECT_EQ(run.result, c.result) << c.words[0];
        EXPECT_EQ(run.err, c.err) << c.words[0];
    }
    wxString user, path, password;
    // The refused "/dsunc" must also have left nothing behind in the settings.
    EXPECT_FALSE(StateSettings::GetEdsCredentials(user, path, password));
}

TEST_F(CommandsTest, AUserWhoMayNotOpenTheManifestRestoresThroughTheService) {
    // What the service answers, and what the command makes of it.
    const struct Case {
        std::uint32_t answer;
        int result;
        bool refusal;
    } cases[] = {
        {0, 0, false},
        {platform::ERROR_FILE_NOT_FOUND, 3, false},
        {pipe::kRequestRefused, 5, true},
        {1013, 4, false},  // a target the user may not write
    };
    const std::string target = (work.path() / "restored.txt").string();
    // One child per case, all forked before StartService below brings threads into this process.
    // They wait at their pipes until their turn.
    std::vector<std::unique_ptr<CommandAsNobodyLater>> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        runs.push_back(std::make_unique<CommandAsNobodyLater>(
            std::vector<std::string>{"/restore", "/h/report.txt", "7", target}, ""));
    }
    ImportManifest({{"/h/report.txt", {FixtureVersion(5000, 10)}}});
    // The user reaches the service's socket, not the manifest copy.
    ::chmod(m_root.path().c_str(), 0755);
    ::chmod(DataFilePath("state.dat").parent_path().c_str(), 0700);
    // Started after the folder modes are set: other users may now pass through the root folder to
    // the socket, while the data folder with the manifest is closed to them.
    StartService();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Set before this child is let go, and the children run one after another, so each one
        // meets its own answer.
        service->restoreResult = cases[i].answer;
        const Outcome run = runs[i]->Finish();
        EXPECT_EQ(run.result, cases[i].result) << cases[i].answer;
        // The service sees the child's user id from the connection. Version 7 is passed on as
        // typed although the manifest holds only 5000: the command cannot look it up and leaves
        // that to the service.
        EXPECT_EQ(received.WaitFor("restore for user"), "65534|/h/report.txt|7|" + target);
        // Whether the file was backed up is not told to a user who may not have it.
        EXPECT_EQ(run.err.find("You may restore only files you can read") == 0, cases[i].refusal)
            << run.err;
    }
    // On this path the request goes to the service as a message; the command must not have put
    // anything in the queue itself.
    EXPECT_FALSE(RestoreQueue().HasPendingRestore());
}

TEST_F(CommandsTest, CommandsWithoutAnAgentOrHookSayWhy) {
    // Three arguments are a complete request and give 2, for an agent that does not exist here.
    // With fewer the command stops at its argument check and gives 1.
    Outcome run = Command({"/wts", "1", "2", "3"});
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(run.err, "No per-session agent runs on this system.\n");
    EXPECT_EQ(Command({"/wts", "1"}).result, 1);
    // No hook for this command was set in the fixture, so it has to report a failure instead of
    // passing as done.
    run = Command({"/secureservice"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Failed to configure service with least privileges.\n");
}

}  // namespace
}  // namespace brelloc::cli
