/*
 * Drives the configuration database, its merges and the apply of a downloaded configuration over
 * SQLite files in a temporary data root. The usual path is to build a file, change it with plain
 * SQL through a separate connection, run the operation, then read the result back with SQL, so
 * what is compared is what reached the disk and not what an object remembers. The store's settings
 * are replaced by an in-memory object that records writes, forced names and scan requests. Merges
 * take a target and a source with differing row ids, which shows whether child rows are carried
 * over to the right parent. The apply cases work on the live configuration file and on a
 * hand-written server file with fewer tables.
 */
#include "service/db/config_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/server_configuration.h"
#include "service/db/settings_access.h"
#include "testing/support/wx_log_capture.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an own data root and settings object. The settings are reached through a global
// pointer, so SetUp must install them before a database is opened and TearDown must clear the
// pointer while the member still exists.
class ConfigDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { SetDatabaseSettings(&settings); }
    void TearDown() override { SetDatabaseSettings(nullptr); }

    wxString Path(const std::string& name) {
        return wxString::FromUTF8((root.path() / name).string());
    }
    // Answers in the form the expectations rely on: columns joined by "|" and a newline after each
    // row, so one row of two columns reads "2|/b\n".
    std::string Shell(const wxString& path, const std::string& sql) {
        return Sqlite3(fs::path(path.utf8_string()), sql);
    }
    // A configuration file made by the configuration store's own creation texts.
    wxString MakeConfiguration(const std::string& name, const std::string& sql) {
        wxString path = Path(name);
        {
            // The inner scope closes this connection before the caller's SQL edits the file.
            // Opening also writes the key source defaults, so params is not empty in a file made
            // here; queries on it must filter by name or expect those rows.
            ConfigDatabase db(path, true);
            EXPECT_TRUE(db.IsUsable());
        }
        if (!sql.empty())
            Shell(path, sql);
        return path;
    }
    // Resolved on each call, and it names the file that an empty path opens in ConfigDatabase.
    wxString Live() { return wxString::FromUTF8(ConfigurationFilePath().string()); }

    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

TEST_F(ConfigDatabaseTest, NewFileGetsSchemaAndKeySourceDefaultsOnlyWithRecreate) {
    wxString path = Path("new.dat");
    {
        // This first open must fail without leaving anything that stops the second open, on the
        // same path, from creating the schema.
        ConfigDatabase db(path, false);
        EXPECT_FALSE(db.IsUsable());  // no filesystem table: preparing fails
    }
    {
        ConfigDatabase db(path, true);
        ASSERT_TRUE(db.IsUsable());
    }
    // The defaults are stored with forced 0, so a fresh file has parameters but none that count as
    // imposed by an administrator.
    EXPECT_EQ(Shell(path, "SELECT name, value, forced FROM params ORDER BY name"),
              "userinfo.allowed_encryption_key_sources|DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX|0\n"
              "userinfo.forbid_key_sources_if_others_present|ESCROWSELF,ESCROWOTHERS;RANDOM|0\n"
              "userinfo.prompt_save_encryption_key_sources|CUSTOMFROMTEXTBOX|0\n");
    std::string schema = Shell(path, ".schema");
    for (const char* table : {"sets", "fsitems", "rules", "exclusions", "filesystem", "params",
                              "set_names", "network_rules", "external_drives"})
        EXPECT_NE(schema.find(std::string("TABLE ") + table), std::string::npos) << table;
    EXPECT_EQ(Shell(path, "PRAGMA integrity_check"), "ok\n");
}

// The allowed sources are derived on open when their row is missing. An https address yields URL
// alone, while FORCECUSTOM yields the two custom sources without DEFAULT.
TEST_F(ConfigDatabaseTest, KeySourceDefaultsFollowTheKeyUrl) {
    struct Case {
        const char* url;  // null: no parameter
        const char* allowed;
    } cases[] = {{"'FORCECUSTOM'", "CUSTOMFROMFILE,CUSTOMFROMTEXTBOX"},
                 {"'https://keys.example/k'", "URL"},
                 {"''", "DEFAULT"}};
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a file of its own (k0.dat, k1.dat, k2.dat), so defaults derived for one
        // address cannot be found by the next.
        wxString path = MakeConfiguration("k" + std::to_string(n++) + ".dat", "");
        // The creating open has already stored defaults, and the open below would keep them;
        // clearing the table makes it derive them again from the address. The address text is
        // pasted in as an SQL literal, which is why the cases carry their own quotes.
        Shell(path, std::string("DELETE FROM params; INSERT INTO params VALUES "
                                "('userinfo.encryption_key_url', ") +
                        c.url + ", 1)");
        ConfigDatabase db(path, false);
        wxString allowed;
        // Starts as true so that the check for false below proves the call wrote it. The address
        // row is forced, yet the value derived from it is not.
        bool forced = true;
        ASSERT_TRUE(db.GetStringParam("userinfo.allowed_encryption_key_sources", allowed, forced));
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_FALSE(forced);
    }
}

// A params table of the older shape cannot say what is forced, so opening replaces it and its rows
// are lost. A table that has the column must come through the same open untouched.
TEST_F(ConfigDatabaseTest, ParamsWithoutForcedColumnAreReplacedOthersKept) {
    wxString old =
        MakeConfiguration("old.dat",
                          "DROP TABLE params; CREATE TABLE params(name TEXT PRIMARY KEY, value);"
                          "INSERT INTO params VALUES ('options.x', 1)");
    wxString keep = MakeConfiguration("keep.dat", "INSERT INTO params VALUES ('options.x', 1, 1)");
    // Both are opened without recreateOnError: replacing the params table does not depend on that
    // flag.
    ConfigDatabase a(old, false), b(keep, false);
    bool value = false, forced = false;
    EXPECT_FALSE(a.GetBoolParam("options.x", value, forced));
    EXPECT_TRUE(b.GetBoolParam("options.x", value, forced));
    EXPECT_TRUE(value && forced);
}

TEST_F(ConfigDatabaseTest, ParameterReadsByType) {
    wxString path = MakeConfiguration(
        "p.dat",
        "INSERT INTO params VALUES ('i.one', 1, 0), ('i.big', 4294967296, 0), ('i.neg', -1, 1), "
        "('t.text', '007', 0), ('b.blob', x'00ff', 0), ('f.float', 1.5, 0)");
    ConfigDatabase db(path, false);
    wxString text;
    bool forced = false;
    std::int32_t n = 0;
    // A stored integer is refused here although it could be written as text; only GetParam with
    // the text type asked for converts.
    EXPECT_FALSE(db.GetStringParam("i.one", text, forced));
    // The type is both input and output. Entering as kParamText asks for conversion, and it comes
    // back as kParamInteger, the stored type, with "1" in the text.
    int type = kParamText;
    EXPECT_TRUE(db.GetParam("i.one", nullptr, nullptr, &text, &forced, &type));
    EXPECT_EQ(text, "1");
    EXPECT_EQ(type, kParamInteger);
    // 4294967296 is 2^32, one above the largest value accepted. Cutting it to its low 32 bits
    // would give 0, so refusing it keeps a wrong number from passing as a real one.
    EXPECT_FALSE(db.GetIntParam("i.big", n, forced));
    // A negative value is within the limit, and its low 32 bits read as a signed number give -1
    // again.
    EXPECT_TRUE(db.GetIntParam("i.neg", n, forced));
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(forced);
    EXPECT_TRUE(db.GetStringParam("t.text", text, forced));
    EXPECT_EQ(text, "007");
    wxMemoryBuffer blob;
    // Reset because the last call left a stored type here. A leftover kParamText would ask for
    // conversion to text instead of the blob.
    type = 0;
    EXPECT_TRUE(db.GetParam("b.blob", nullptr, &blob, nullptr, &forced, &type));
    EXPECT_EQ(blob.GetDataLen(), 2u);
    type = 0;
    std::int64_t i = 0;
    // Outputs for integer, blob and text are all offered and the call still fails, since FLOAT has
    // no output. The type is reported even so, which lets a caller tell this from a missing
    // parameter.
    EXPECT_FALSE(db.GetParam("f.float", &i, &blob, &text, &forced, &type));
    EXPECT_EQ(type, kParamFloat);

    // The quote in the value would end an SQL literal early if the text were pasted into the
    // statement; it has to arrive as the four characters it is.
    EXPECT_TRUE(db.SetParam("options.x", "it's"));
    EXPECT_TRUE(db.RemoveParam("t.text"));
    EXPECT_EQ(Shell(path, "SELECT value, typeof(value), forced FROM params WHERE name='options.x'"),
              "it's|text|0\n");
    wxArrayString forcedNames;
    EXPECT_TRUE(db.ListParams(forcedNames, true));
    // Only 'i.neg' was inserted with forced 1. The parameter set above and the key source defaults
    // have forced 0 and must not be listed.
    EXPECT_EQ(forcedNames.size(), 1u);
}

TEST(KeySources, ParseWordsAndRules) {
    // DEFAULT is 1 and URL is 8, and their OR is 9.
    EXPECT_EQ(ParseEncryptionKeySources("DEFAULT,URL"), 9u);
    // Pieces are not trimmed: the second one is " URL" with its leading space, matches no word and
    // adds nothing, which leaves 1.
    EXPECT_EQ(ParseEncryptionKeySources("DEFAULT, URL"), 1u);
    EXPECT_EQ(ParseEncryptionKeySources(""), 0u);
    // Only the first line has exactly two non-empty pieces. The second ends in a further
    // separator, the third has three pieces and the last starts with an empty one.
    auto rules = ParseKeySourceRules("ESCROWSELF,ESCROWOTHERS;RANDOM\nURL;RANDOM;\nA;B;C\n;URL");
    ASSERT_EQ(rules.size(), 1u);
    // ESCROWSELF (32) and ESCROWOTHERS (64) make 96; RANDOM is 16.
    EXPECT_EQ(rules[0], std::make_pair(96u, 16u));
}

TEST_F(ConfigDatabaseTest, ForcedChecksumCoversForcedParamsAndSets) {
    // Creates conf.dat with its schema. The checksum function is then called without a path and
    // reads that same file.
    ConfigDatabase live(wxString(), true);
    ASSERT_TRUE(live.IsUsable());
    // The file has parameters but no forced ones, and no sets, so this is the SHA-1 of zero bytes.
    EXPECT_EQ(GetForcedConfigChecksum(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    Shell(Live(),
          "INSERT INTO params VALUES ('options.a', 5, 1); INSERT INTO sets(guid, name, "
          "force_rules, force_selection) VALUES ('g1', 'n', 1, 0)");
    // sha1("options.a5" "g1" "1" "0")
    std::string expected =
        testing_support::runCommand("printf 'options.a5g110' | sha1sum | cut -c1-40");
    // The command's output ends in a newline, which the checksum lacks, so one is added before
    // comparing. The hashed text has no separators: name "options.a", value "5", guid "g1", then
    // "1" and "0" for the two flags.
    EXPECT_EQ(GetForcedConfigChecksum().utf8_string() + "\n", expected);
}

// Works on the raw connection, where the authorizer is the only thing that can refuse.
TEST_F(ConfigDatabaseTest, AuthorizerRefusesAttachAndForeignPragma) {
    ConfigDatabase db(Path("a.dat"), true);
    ASSERT_TRUE(db.IsUsable());
    std::string other = (root.path() / "other.db").string();
    EXPECT_THROW(db.database().ExecuteUpdate("ATTACH '" + wxString::FromUTF8(other) + "' AS x"),
                 wxSQLite3Exception);
    // SQLite would create a missing file on ATTACH. The authorizer is asked while the statement is
    // being prepared, so a refusal leaves no file behind.
    EXPECT_FALSE(fs::exists(other));
    // The refusal hangs on the schema name: this one is "temp", and only "main" is let through.
    EXPECT_THROW(db.database().ExecuteQuery("PRAGMA temp.table_info('x')"), wxSQLite3Exception);
}

// The merges, with both sides built by the store's creation texts.
class MergeTest : public ConfigDatabaseTest {};

// Sets are matched by guid, and each forced part is taken by itself. 'rules' has only its rules
// forced, so it gets the server's name, rules and folders but keeps selected 1 against the
// server's 0. 'gone' is absent from the source and loses its locks but not its row. 'policy' is
// absent too, yet local_policy 1 keeps its locks. 'added' arrives because its selection is forced.
TEST_F(MergeTest, MergeSetsTakesOnlyForcedParts) {
    wxString target = MakeConfiguration(
        "t.dat",
        "INSERT INTO sets(rowid, guid, name, selected, force_rules, force_selection, "
        "local_policy) VALUES (1, 'keep', 'local', 1, 0, 0, 0), (2, 'rules', 'old', 1, 0, 0, 0), "
        "(3, 'gone', 'g', 0, 1, 1, 0), (4, 'policy', 'p', 0, 1, 1, 1);"
        "INSERT INTO rules(set_id, include, type) VALUES (1, 1, 7), (2, 1, 8);"
        "INSERT INTO fsitems VALUES (2, 1, '/old');");
    // The quote in the file name checks that the path is bound when the source is attached. Set 13
    // has a guid that would match every row if it were pasted into a condition; it is not forced
    // and must not appear in the target.
    wxString source = MakeConfiguration(
        "it's source.dat",
        "INSERT INTO sets(rowid, guid, name, selected, force_rules, force_selection) VALUES "
        "(10, 'keep', 'server', 0, 0, 0), (11, 'rules', 'new', 0, 1, 0), "
        "(12, 'added', 'a', 1, 0, 1), (13, 'x'' OR ''1''=''1', 'q', 0, 0, 0);"
        "INSERT INTO rules(set_id, include, type) VALUES (11, 0, 9), (12, 1, 10);"
        "INSERT INTO fsitems VALUES (11, 1, '/new'), (12, 1, '/added');"
        "INSERT INTO set_names VALUES (11, 'de', 'neu');");
    ConfigDatabase t(target, false), s(source, false);
    ASSERT_TRUE(t.MergeSetsFrom(s));
    EXPECT_EQ(Shell(target,
                    "SELECT guid, name, selected, force_rules, force_selection FROM sets ORDER BY "
                    "guid"),
              "added|a|1|0|1\n"
              "gone|g|0|0|0\n"
              "keep|local|1|0|0\n"
              "policy|p|0|1|1\n"
              "rules|new|1|1|0\n");
    // Joining through the target's own rowids shows that set_id was translated: source ids 11 and
    // 12 belong to other rows here. Type 8, the old rule of 'rules', is gone, while type 7 of the
    // unforced 'keep' remains.
    EXPECT_EQ(Shell(target,
                    "SELECT s.guid, r.type FROM rules r JOIN sets s ON s.rowid=r.set_id ORDER BY "
                    "r.type"),
              "keep|7\nrules|9\nadded|10\n");
    EXPECT_EQ(Shell(target,
                    "SELECT s.guid, f.folder FROM fsitems f JOIN sets s ON s.rowid=f.set_id "
                    "ORDER BY 2"),
              "added|/added\nrules|/new\n");
    EXPECT_EQ(Shell(target, "SELECT name FROM set_names"), "neu\n");
    // The source stays usable after it was attached.
    wxString value;
    bool forced;
    // Goes through a prepared statement of the source object, so it also shows that its connection
    // and statements work again after the merge.
    EXPECT_TRUE(s.GetStringParam("userinfo.allowed_encryption_key_sources", value, forced));
}

// With replaceAll false, locked_priority decides. 'mine' is unlocked and local, so it stays.
// 'lockedold' has priority 5 but is absent from the source, so it goes. 'unlocked' is known to
// both sides and takes the source's 0. 'lockednew' is added for its priority 3, while 'free' is
// neither locked nor known here and is left out.
TEST_F(MergeTest, NetworkRulesKeepUnlockedLocalOnes) {
    const std::string cols =
        "INSERT INTO network_rules (id, guid, cascade, locked_priority, priority, carrier, "
        "bearer, allow_auto_backups, allow_manual_backups, warn_manual_backups, allow_restores, "
        "warn_restores) VALUES ";
    wxString target = MakeConfiguration(
        "t.dat", cols +
                     "(1, 'mine', 0, 0, 1, '', '', 1, 1, 0, 1, 0), (2, 'lockedold', 0, 5, 1, '', "
                     "'', 1, 1, 0, 1, 0), (3, 'unlocked', 0, 5, 1, '', '', 1, 1, 0, 1, 0);"
                     "INSERT INTO network_rule_names VALUES (2, 'en', 'old');");
    wxString source = MakeConfiguration(
        "s.dat", cols +
                     "(7, 'lockednew', 0, 3, 1, '', '', 0, 0, 0, 0, 0), (8, 'unlocked', 0, 0, "
                     "1, '', '', 0, 0, 0, 0, 0), (9, 'free', 0, 0, 1, '', '', 0, 0, 0, 0, 0);"
                     "INSERT INTO network_rule_names VALUES (7, 'en', 'new'), (8, 'en', 'u');");
    ConfigDatabase t(target, false), s(source, false);
    ASSERT_TRUE(t.MergeNetworkRulesFrom(s, false));
    EXPECT_EQ(Shell(target, "SELECT guid, locked_priority FROM network_rules ORDER BY guid"),
              "lockednew|3\nmine|0\nunlocked|0\n");
    // Names hang on the rule's id, so they must go and come with their rules: 'old' leaves with
    // 'lockedold', and 'u' must be found under whatever id 'unlocked' has in the target.
    EXPECT_EQ(Shell(target,
                    "SELECT r.guid, n.name FROM network_rule_names n JOIN network_rules r ON "
                    "r.id=n.network_rule_id ORDER BY 1"),
              "lockednew|new\nunlocked|u\n");
    // With replaceAll true the whole table is exchanged: 'mine' disappears, 'free' is now taken,
    // and the ids are the source's own.
    ASSERT_TRUE(t.MergeNetworkRulesFrom(s, true));
    EXPECT_EQ(Shell(target, "SELECT id, guid FROM network_rules ORDER BY id"),
              "7|lockednew\n8|unlocked\n9|free\n");
}

TEST_F(MergeTest, CopiesReplaceTablesAndFailureLeavesTargetWhole) {
    wxString target = MakeConfiguration(
        "t.dat",
        "INSERT INTO filesystem(state, folder) VALUES (1, '/a'); INSERT INTO sets(guid, name) "
        "VALUES ('g', "
        "'n'); INSERT INTO exclusions VALUES ('/x'); INSERT INTO params VALUES ('o.k', 1, 0)");
    wxString source = MakeConfiguration(
        "s.dat",
        "INSERT INTO filesystem(state, folder) VALUES (2, '/b'); INSERT INTO params VALUES "
        "('o.i', 3, 1), ('o.b', x'01', 0), ('o.t', '3', 0)");
    ConfigDatabase t(target, false), s(source, false);
    ASSERT_TRUE(t.CopyFilesystemFrom(s));
    ASSERT_TRUE(t.CopySetsFrom(s));
    ASSERT_TRUE(t.CopyParamsFrom(s));
    EXPECT_EQ(Shell(target, "SELECT state, folder FROM filesystem"), "2|/b\n");
    // The source has no sets and no exclusions. An empty source table empties the target's table;
    // it does not mean "nothing to copy".
    EXPECT_EQ(Shell(target, "SELECT count(*) FROM sets; SELECT count(*) FROM exclusions"),
              "0\n0\n");
    // The storage class has to survive the copy: 3 stays an integer and '3' stays text, since
    // GetStringParam and the checks by type depend on it. The filter leaves out the key source
    // defaults.
    EXPECT_EQ(Shell(target,
                    "SELECT name, typeof(value), forced FROM params WHERE name LIKE 'o.%' "
                    "ORDER BY name"),
              "o.b|blob|0\no.i|integer|1\no.t|text|0\n");

    // A source without the table: the merge fails and the target keeps what it had.
    Shell(source, "DROP TABLE filesystem");
    // recreateOnError is false, so opening does not build the dropped table again, which would
    // turn the expected failure into a copy of an empty table.
    ConfigDatabase broken(source, false);
    EXPECT_FALSE(t.CopyFilesystemFrom(broken));
    EXPECT_EQ(Shell(target, "SELECT state, folder FROM filesystem"), "2|/b\n");
    bool value, forced;
    // The stored value is 3, and reading it as a bool succeeds.
    EXPECT_TRUE(t.GetBoolParam("o.i", value, forced));  // statements prepared again
}

// Merging into the live conf.dat has effects beyond the file: a forced set asks for a new scan of
// the sets, and the time of the change is noted in the settings.
TEST_F(MergeTest, MergeOfLiveConfigurationAsksForSetScan) {
    ConfigDatabase live(wxString(), true);
    wxString source = MakeConfiguration(
        "s.dat", "INSERT INTO sets(guid, name, force_rules) VALUES ('g', 'n', 1)");
    ConfigDatabase s(source, false);
    ASSERT_TRUE(live.MergeSetsFrom(s));
    EXPECT_TRUE(settings.setScan.load());
    EXPECT_NE(settings.localConfigMTime.load(), 0);
}

// Applying a downloaded configuration.
class ApplyTest : public ConfigDatabaseTest {
protected:
    // Builds a server file by hand, with only these four tables and without local_policy in sets,
    // so applying must cope with absent tables and columns. The caller's SQL runs after the tables
    // exist and may drop or extend them. The file name is fixed, so an earlier server file must be
    // removed first or the CREATE statements fail.
    wxString MakeServer(const std::string& sql) {
        wxString path = Path("server.dat");
        Shell(path,
              "CREATE TABLE sets (guid TEXT NOT NULL, name TEXT NOT NULL, user INTEGER DEFAULT 0, "
              "selected INTEGER DEFAULT 0, excluded INTEGER DEFAULT 0, force_rules INTEGER "
              "DEFAULT 0, force_selection INTEGER DEFAULT 0);"
              "CREATE TABLE fsitems (set_id INTEGER NOT NULL, include INTEGER NOT NULL, folder "
              "TEXT NOT NULL);"
              "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
              "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL, forced "
              "INTEGER NOT NULL);" +
                  sql);
        return path;
    }
    // Reads in binary mode so that the comparison covers the file byte for byte.
    static std::string Bytes(const wxString& path) {
        std::ifstream in(path.utf8_string(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

// A server file may hold triggers, views and SQL-like text in its values. Each trigger leaves a
// row in canary if it fires, and pwned.db would exist if the ATTACH text were ever executed. Only
// rows may cross over into the live file, never schema.
TEST_F(ApplyTest, SchemaTextOfTheServerFileNeverRuns) {
    std::string pwned = (root.path() / "pwned.db").string();
    wxString server = MakeServer(
        "INSERT INTO params VALUES ('options.forcefs', 1, 1), ('options.note', 'ATTACH ''" + pwned +
        "'' AS p', 0), ('options.localb_network_user', 'u', 0);"
        "INSERT INTO filesystem(state, folder) VALUES (1, '/home/x''); DROP TABLE sets; --');"
        "INSERT INTO sets(guid, name, force_rules) VALUES ('g', 'n', 1);"
        "CREATE TABLE canary(x);"
        "CREATE TRIGGER t1 AFTER INSERT ON params BEGIN INSERT INTO canary VALUES (1); END;"
        "CREATE TRIGGER t2 AFTER DELETE ON params BEGIN INSERT INTO canary VALUES (2); END;"
        "CREATE TRIGGER t3 AFTER INSERT ON filesystem BEGIN INSERT INTO canary VALUES (3); END;"
        "CREATE VIEW v AS SELECT * FROM sets;");
    // Taken after the file is complete and before the apply, since the triggers would only fire on
    // writes to the server file.
    std::string before = Bytes(server);
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    EXPECT_EQ(Bytes(server), before);  // never written to
    EXPECT_EQ(Shell(server, "SELECT count(*) FROM canary"), "0\n");
    EXPECT_FALSE(fs::exists(pwned));
    std::string schema = Shell(Live(), ".schema");
    EXPECT_EQ(schema.find("TRIGGER"), std::string::npos);
    EXPECT_EQ(schema.find("VIEW"), std::string::npos);
    // The folder name comes through as plain data, quote and all, and the sets table it speaks of
    // is still there for the next query.
    EXPECT_EQ(Shell(Live(), "SELECT folder FROM filesystem"), "/home/x'); DROP TABLE sets; --\n");
    EXPECT_EQ(Shell(Live(), "SELECT guid, name FROM sets"), "g|n\n");
    // The network share parameters are not kept in the live file, though the server sent one.
    EXPECT_EQ(Shell(Live(), "SELECT count(*) FROM params WHERE name LIKE 'options.localb%'"),
              "0\n");
    // The forced options.forcefs came with a new folder selection, so a scan of the file selection
    // is requested, and the option itself is written to the settings and marked forced.
    EXPECT_TRUE(settings.fsScan.load());
    EXPECT_TRUE(settings.written.count("options.forcefs"));
    EXPECT_TRUE(settings.forcedNames.count("options.forcefs"));
    // No private copy stays behind.
    for (const auto& entry : fs::directory_iterator(fs::path(Live().utf8_string()).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find("serverconf"), std::string::npos);
}

// Every job applies the downloaded configuration again: one that changes no row of conf.dat
// writes nothing there (no commit, no new merge time); one that changes a row does.
TEST_F(ApplyTest, AConfigurationAppliedAgainUnchangedWritesNothing) {
    wxString server = MakeServer(
        "INSERT INTO params VALUES ('options.x', 1, 0);"
        "INSERT INTO sets(guid, name, force_rules) VALUES ('g', 'n', 1);"
        "INSERT INTO fsitems VALUES (1, 1, '/home');");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    const fs::path live(Live().utf8_string());
    // Taken after the first apply, which does write; equality later means that no further commit
    // changed the file.
    const std::string counter = DatabaseChangeCounter(live);
    // The first apply set this time, so it is cleared to make a new one visible.
    settings.localConfigMTime = 0;
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    EXPECT_EQ(DatabaseChangeCounter(live), counter);
    EXPECT_EQ(settings.localConfigMTime.load(), 0);

    Shell(server, "UPDATE params SET value=2 WHERE name='options.x'");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    EXPECT_NE(DatabaseChangeCounter(live), counter);
    EXPECT_EQ(Shell(Live(), "SELECT value FROM params WHERE name='options.x'"), "2\n");
    // The set is matched by its guid, so a new name alone counts as a changed row and is carried
    // into the existing set.
    Shell(server, "UPDATE sets SET name='renamed'");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    EXPECT_EQ(Shell(Live(), "SELECT name FROM sets WHERE guid='g'"), "renamed\n");
    EXPECT_NE(settings.localConfigMTime.load(), 0);
}

// A file that cannot be taken as plain tables is refused as a whole, with the server named as the
// cause and not the local file. In the first case a known table name belongs to a view; in the
// second a row with foreign SQL is put straight into the schema table.
TEST_F(ApplyTest, UnusableServerFilesAreRefused) {
    std::string pwned = (root.path() / "pwned2.db").string();
    struct Case {
        const char* what;
        std::string sql;
    } cases[] = {
        {"known table as a view",
         "DROP TABLE sets; CREATE VIEW sets AS SELECT 'g' AS guid, 'n' "
         "AS name, 0 AS force_rules;"},
        {"planted schema text",
         "PRAGMA writable_schema=ON; INSERT INTO sqlite_master VALUES "
         "('table', 'evil', 'evil', 0, 'ATTACH ''" +
             pwned + "'' AS p');"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // MakeServer uses the same name each time and its CREATE statements would fail on the last
        // case's tables. On the first pass there is nothing to remove, which is no error.
        fs::remove(fs::path(Path("server.dat").utf8_string()));
        wxString server = MakeServer(c.sql);
        EXPECT_EQ(ApplyServerConfiguration(server, wxString(), true), kApplyServerUnusable);
        EXPECT_FALSE(fs::exists(pwned));
    }
    wxString text = Path("text.dat");
    std::ofstream(text.utf8_string()) << "not a database at all, not at all, not at all\n";
    EXPECT_EQ(ApplyServerConfiguration(text, wxString(), true), kApplyServerUnusable);
    EXPECT_FALSE(fs::exists(text.utf8_string() + ".bad"));  // the download is left alone
}

TEST_F(ApplyTest, VersionAndOptionRules) {
    wxString server = MakeServer("INSERT INTO params VALUES ('state.config_version', 2, 1)");
    EXPECT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyUpgradeRequired);
    // The version is checked before anything is applied, so a configuration that is too new leaves
    // no half-written settings.
    EXPECT_EQ(settings.writes.load(), 0);

    fs::remove(fs::path(server.utf8_string()));
    server = MakeServer(
        "INSERT INTO params VALUES ('state.config_version', 1, 1), ('options.big', 4294967296, "
        "1), ('options.plain', 'v', 0), ('scheduling.when', 3, 1), ('userinfo.k', x'0102', 1)");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    // The version passes the check and is stored in the live params, as the last query here shows,
    // but it is not handed on as a setting.
    EXPECT_FALSE(settings.written.count("state.config_version"));
    // Forced, but 4294967296 does not fit 32 bits, so it is skipped and the rest of the
    // configuration is still applied.
    EXPECT_FALSE(settings.written.count("options.big"));
    EXPECT_FALSE(settings.written.count("options.plain"));  // neither forced nor applied all
    EXPECT_EQ(settings.written["scheduling.when"].number, 3u);
    EXPECT_EQ(settings.written["userinfo.k"].bytes, std::string("\x01\x02"));
    EXPECT_EQ(Shell(Live(), "SELECT value FROM params WHERE name='state.config_version'"), "1\n");

    // Forced locally but no longer by the server: written once, then no more.
    Shell(server.utf8_string(), "UPDATE params SET forced=0 WHERE name='scheduling.when'");
    Shell(server.utf8_string(), "UPDATE params SET value=4 WHERE name='scheduling.when'");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    // The last apply left the option forced on this side, so the server's 4 is still written
    // although it is no longer forced there. That apply also drops the mark, so the next one sees
    // it forced on neither side and the later 5 is not written.
    EXPECT_EQ(settings.written["scheduling.when"].number, 4u);
    EXPECT_FALSE(settings.forcedNames.count("scheduling.when"));
    Shell(server.utf8_string(), "UPDATE params SET value=5 WHERE name='scheduling.when'");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    EXPECT_EQ(settings.written["scheduling.when"].number, 4u);

    // Marks an option that no forced row in conf.dat backs up. Clearing must remove only this one:
    // userinfo.k was applied as forced and keeps its mark.
    settings.SetForced("options.stale", true);
    ClearStaleForcedFlags();
    EXPECT_FALSE(settings.forcedNames.count("options.stale"));
    EXPECT_TRUE(settings.forcedNames.count("userinfo.k"));
}

// A share path is usable only with a user and a password. With the user missing, neither path nor
// password is set and the path's row stays in conf.dat; once the user arrives, all three are set
// together and no row of them remains there.
TEST_F(ApplyTest, NetworkShareBackupPathNeedsItsCredentials) {
    wxString server = MakeServer(
        "INSERT INTO params VALUES ('options.localbackuppath', '//nas/backup', 1), "
        "('options.localb_network_auth', 'secret', 0)");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    EXPECT_EQ(settings.localBackupPath, "");
    EXPECT_EQ(settings.sharePassword, "");
    // The pattern matches the path and both credential names, so the single row also shows that
    // the password was not kept in conf.dat.
    EXPECT_EQ(Shell(Live(), "SELECT name FROM params WHERE name LIKE 'options.local%' ORDER BY 1"),
              "options.localbackuppath\n");

    Shell(server.utf8_string(),
          "INSERT INTO params VALUES ('options.localb_network_user', 'me', 0)");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    EXPECT_EQ(settings.localBackupPath, "//nas/backup");
    EXPECT_EQ(settings.shareUser, "me");
    EXPECT_EQ(settings.sharePassword, "secret");
    EXPECT_EQ(Shell(Live(), "SELECT count(*) FROM params WHERE name LIKE 'options.local%'"), "0\n");
}

TEST_F(ApplyTest, BusyLocalConfigurationFailsAndStaysWhole) {
    // Creates the file before the lock is taken, so the apply meets an existing but busy
    // configuration and not a missing one.
    ConfigDatabase live(wxString(), true);
    Shell(Live(), "INSERT INTO sets(guid, name) VALUES ('g', 'mine')");
    wxString server = MakeServer("INSERT INTO sets(guid, name) VALUES ('s', 'server')");
    // Shortens the wait for the lock below. The value is global to the store, so the default has
    // to be put back before the test ends.
    SetStoreBusyTimeout(50);
    wxSQLite3Database holder;
    holder.Open(Live());
    // Holds the file against other connections until the COMMIT, so the apply cannot get at it at
    // any step.
    holder.ExecuteUpdate("BEGIN EXCLUSIVE");
    wxString failed;
    // A non-fatal check, so the lock is released and the timeout restored even if it fails.
    EXPECT_NE(ApplyServerConfiguration(server, wxString(), true, &failed), kApplyDone);
    holder.ExecuteUpdate("COMMIT");
    holder.Close();
    SetStoreBusyTimeout(kBusyTimeoutMs);
    EXPECT_EQ(Shell(Live(), "SELECT guid, name FROM sets"), "g|mine\n");
    EXPECT_EQ(Shell(Live(), "PRAGMA integrity_check"), "ok\n");
    EXPECT_TRUE(fs::exists(Live().utf8_string()));
    // Busy must not be taken for damaged: the file is neither set aside under another name nor
    // built anew.
    EXPECT_FALSE(fs::exists(Live().utf8_string() + ".bad"));
}

// Two merges are made to fail by triggers in the live file: the folder copy and the parameter
// copy. The name reported is that of the first, while the sets merge, which no trigger stops,
// still takes effect.
TEST_F(ApplyTest, FirstFailedMergeIsReported) {
    ConfigDatabase live(wxString(), true);
    Shell(Live(),
          "INSERT INTO filesystem(state, folder) VALUES (1, '/mine');"
          "CREATE TRIGGER refuse BEFORE INSERT ON filesystem BEGIN SELECT RAISE(ABORT, 'no'); END;"
          "CREATE TRIGGER refuse2 BEFORE INSERT ON params WHEN NEW.name='options.x' BEGIN "
          "SELECT RAISE(ABORT, 'no'); END;");
    wxString server = MakeServer(
        "INSERT INTO filesystem(state, folder) VALUES (2, '/server'); INSERT INTO sets(guid, name) "
        "VALUES ('s', "
        "'server'); INSERT INTO params VALUES ('options.x', 1, 0)");
    wxString failed;
    EXPECT_EQ(ApplyServerConfiguration(server, wxString(), true, &failed), kApplyLocalUnusable);
    EXPECT_EQ(failed, "CopyFilesystemFrom");
    // The copy clears the old rows before inserting new ones, so '/mine' is still here only
    // because the failed merge was rolled back.
    EXPECT_EQ(Shell(Live(), "SELECT folder FROM filesystem"), "/mine\n");
    EXPECT_EQ(Shell(Live(), "SELECT guid FROM sets"), "s\n");  // later merges still ran
}

// The programs write conf.dat themselves; a locked set changed or removed there is set back
// before the service reads the sets again, and what is not locked stays as the program wrote it.
TEST_F(ApplyTest, LockedSetsChangedBehindTheServiceAreSetBack) {
    // This server file also has a rules table. 'rules' is locked in its rules and 'pick' in its
    // selection, so both kinds of lock are covered.
    wxString server = MakeServer(
        "CREATE TABLE rules (set_id INTEGER NOT NULL, include INTEGER NOT NULL, type INTEGER NOT "
        "NULL, operator INTEGER DEFAULT 0, extensions TEXT DEFAULT '', size INTEGER DEFAULT 0, "
        "start_date INTEGER DEFAULT 0, end_date INTEGER DEFAULT 0, and_op_group INTEGER NOT "
        "NULL DEFAULT 0);"
        "INSERT INTO sets(rowid, guid, name, selected, force_rules, force_selection) VALUES "
        "(1, 'rules', 'Locked rules', 0, 1, 0), (2, 'pick', 'Locked choice', 1, 0, 1);"
        "INSERT INTO rules(set_id, include, type, extensions) VALUES (1, 1, 0, 'doc');"
        "INSERT INTO fsitems VALUES (1, 1, '/srv/docs');");
    ASSERT_EQ(ApplyServerConfiguration(server, wxString(), false), kApplyDone);
    const fs::path kept = DataFilePath("lockedsets.dat");
    ASSERT_TRUE(fs::exists(kept));
    // The mask leaves just the permission bits, which must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The server's own file is gone by now: the kept copy is what counts.
    fs::remove(fs::path(server.utf8_string()));
    // The state each case must return to. It names sets by guid and leaves out row ids, so a set
    // that was removed may come back under another id.
    const std::string settled =
        Shell(Live(),
              "SELECT guid, name, selected, force_rules, force_selection FROM sets ORDER "
              "BY guid;SELECT extensions FROM rules;SELECT folder FROM fsitems");
    // With nothing changed, nothing is set back; the cases below then rely on 1 meaning their own
    // edit.
    EXPECT_EQ(RestoreLockedSets(), 0);

    // Each edit touches one locked set, and the answer counts sets, not rows: clearing a lock and
    // renaming is still 1. The cases share one live file, so each also depends on the one before
    // having been undone completely. The removal deletes the child rows first because it finds
    // them through the set's row.
    struct Case {
        const char* what;
        const char* edit;
    } cases[] = {
        {"rules changed", "UPDATE rules SET extensions='exe'"},
        {"rule removed", "DELETE FROM rules"},
        {"folder added",
         "INSERT INTO fsitems SELECT rowid, 1, '/etc' FROM sets WHERE guid='rules'"},
        {"lock cleared and renamed",
         "UPDATE sets SET force_rules=0, name='Mine' WHERE guid='rules'"},
        {"locked choice unchecked", "UPDATE sets SET selected=0 WHERE guid='pick'"},
        {"locked set removed",
         "DELETE FROM rules WHERE set_id IN (SELECT rowid FROM sets WHERE guid='rules');"
         "DELETE FROM fsitems WHERE set_id IN (SELECT rowid FROM sets WHERE guid='rules');"
         "DELETE FROM sets WHERE guid='rules'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shell(Live(), c.edit);
        // Created anew for each case, so a warning from an earlier one cannot satisfy the check.
        testing_support::WxLogCapture log;
        EXPECT_EQ(RestoreLockedSets(), 1);
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const auto& m) {
            return m.first == wxLOG_Warning &&
                   m.second.find("Refused a change to the backup set \"") != std::string::npos;
        }));
        EXPECT_EQ(Shell(Live(),
                        "SELECT guid, name, selected, force_rules, force_selection FROM "
                        "sets ORDER BY guid;SELECT extensions FROM rules;SELECT folder "
                        "FROM fsitems"),
                  settled);
    }
    // Unlocked sets are the users' to change.
    Shell(Live(),
          "INSERT INTO sets(guid, name, user, selected) VALUES ('free', 'Free', 1, 0);"
          "UPDATE sets SET selected=1 WHERE guid='free'");
    // The new set has neither lock, so its row and its changed selection stay and it adds nothing
    // to the count.
    EXPECT_EQ(RestoreLockedSets(), 0);
    EXPECT_EQ(Shell(Live(), "SELECT selected FROM sets WHERE guid='free'"), "1\n");
}

}  // namespace
