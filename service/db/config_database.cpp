/*
 * Keeps a configuration in one SQLite file, with parameters, selected folders, backup sets and
 * network rules, and merges another such file into it. Opening installs the guard, completes the
 * schema, prepares the shared statements and fills in key-source defaults; the parameter and
 * selection calls then reuse those statements. A merge closes the source's connection, attaches
 * its file to the target's, works in one transaction and commits only a real change, after which
 * both sides need their statements prepared anew. SQLite exceptions are logged and answered with
 * false. Two free functions at the end condense forced settings and VSS sets into comparable
 * strings.
 */
#include "service/db/config_database.h"

#include <algorithm>
#include <ctime>

#include <wx/log.h>
#include <wx/tokenzr.h>

#include "platform/admingroup.h"
#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"
#include "veltan/string.h"

namespace {

// SQLite result codes for failures raised here (sqlite3.h would clash with the wrapper's
// authorizer names).
constexpr int kSqliteError = 1;
// Raised by RunMerge when either side is not open, so that case takes the same logged exit as an
// SQL failure.
constexpr int kSqliteMisuse = 21;

// The position of a word is its bit number in ParseEncryptionKeySources: DEFAULT is 1,
// CUSTOMFROMTEXTBOX 2, CUSTOMFROMFILE 4, URL 8, RANDOM 16, ESCROWSELF 32, ESCROWOTHERS 64.
// Reordering or inserting words changes the meaning of masks held by callers.
const char* const kKeySourceWords[] = {"DEFAULT", "CUSTOMFROMTEXTBOX", "CUSTOMFROMFILE", "URL",
                                       "RANDOM",  "ESCROWSELF",        "ESCROWOTHERS"};

const char* const kAllowedSources = "userinfo.allowed_encryption_key_sources";
const char* const kKeyUrl = "userinfo.encryption_key_url";
const char* const kPromptSources = "userinfo.prompt_save_encryption_key_sources";
const char* const kForbidSources = "userinfo.forbid_key_sources_if_others_present";

// Keeps empty pieces, so n separators give n+1 pieces: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece. ParseKeySourceRules relies on this to count the parts of a line.
std::vector<wxString> Split(const wxString& text, wxChar separator) {
    std::vector<wxString> pieces;
    wxString piece;
    for (wxChar c : text) {
        if (c == separator) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    pieces.push_back(piece);
    return pieces;
}

// Compares the text of the paths, not the files they lead to, so another spelling of the live
// file's path does not match.
bool IsLiveConfiguration(const wxString& path) {
    return path == wxString::FromUTF8(ConfigurationFilePath().string());
}

}  // namespace

// Words must match exactly, with no trimming and no change of case; unknown words add nothing and
// repeated ones do no harm. "DEFAULT,URL" gives 1 | 8 = 9, and a text without a known word gives
// 0.
unsigned ParseEncryptionKeySources(const wxString& text) {
    unsigned bits = 0;
    for (const wxString& piece : Split(text, ',')) {
        for (unsigned i = 0; i < std::size(kKeySourceWords); ++i) {
            if (piece == kKeySourceWords[i])
                bits |= 1u << i;
        }
    }
    return bits;
}

// Each line holds two source lists parted by a semicolon and becomes a pair of masks.
// "ESCROWSELF,ESCROWOTHERS;RANDOM" gives (32 | 64, 16) = (96, 16).
std::vector<std::pair<unsigned, unsigned>> ParseKeySourceRules(const wxString& text) {
    std::vector<std::pair<unsigned, unsigned>> rules;
    for (const wxString& line : Split(text, '\n')) {
        std::vector<wxString> pieces = Split(line, ';');
        // A line without exactly two non-empty parts is skipped, so blank lines are harmless. The
        // words are not checked here: a part made of unknown words still yields a rule, with mask
        // 0.
        if (pieces.size() == 2 && !pieces[0].empty() && !pieces[1].empty())
            rules.emplace_back(ParseEncryptionKeySources(pieces[0]),
                               ParseEncryptionKeySources(pieces[1]));
    }
    return rules;
}

// Refuses every ATTACH but the one the merge prepares (with its path bound, so SQL text never
// names a file) and every PRAGMA addressed to another schema than main.
class ConfigDatabase::Guard : public wxSQLite3Authorizer {
public:
    // SQLite asks this while it compiles a statement, so a refusal surfaces as an exception from
    // the prepare or execute call. It applies to a connection only after SetAuthorizer, which is
    // why each open installs it again.
    wxAuthorizationResult Authorize(wxAuthorizationCode type, const wxString& arg1, const wxString&,
                                    const wxString& arg3, const wxString&,
                                    const wxString&) override {
        // For ATTACH the first argument is the file name when it is a literal in the SQL, and
        // empty when the name is a bound parameter. Both the flag and the empty name are therefore
        // required.
        if (type == SQLITE_ATTACH)
            return attaching && arg1.empty() ? SQLITE_OK : SQLITE_DENY;
        if (type == SQLITE_PRAGMA && !arg3.empty() && arg3 != "main")
            return SQLITE_DENY;
        return SQLITE_OK;
    }
    // True only while RunMerge compiles its ATTACH statement.
    bool attaching = false;
};

// The statements shared by the methods, compiled once per connection. They belong to that
// connection, so FinalizeAll has to run before it closes, and PrepareStatements again after a
// reopen.
struct ConfigDatabase::Statements {
    wxSQLite3Statement selectFs, deleteFs, selectParam, listParams, listForced, replaceParam,
        deleteParam;
    void FinalizeAll() {
        for (auto* s : {&selectFs, &deleteFs, &selectParam, &listParams, &listForced, &replaceParam,
                        &deleteParam})
            s->Finalize();
    }
};

// An empty path means the live configuration. SQLite errors do not leave the constructor: an open
// that fails and cannot be repaired ends with the connection closed and m_path empty.
ConfigDatabase::ConfigDatabase(const wxString& path, bool recreateOnError, bool scratch)
    : m_path(path.empty() ? wxString::FromUTF8(ConfigurationFilePath().string()) : path),
      m_recreateOnError(recreateOnError),
      m_scratch(scratch),
      m_guard(std::make_unique<Guard>()),
      m_statements(std::make_unique<Statements>()) {
    try {
        OpenAndPrepare();
    } catch (const wxSQLite3Exception& e) {
        bool repaired = false;
        // Repair is tried only if the caller asked for it, the failure is not a passing one and
        // the file itself opened. A typical case is a file without the filesystem table:
        // CreateSchema does not make that table, so PrepareStatements throws and the repair
        // supplies it.
        if (m_recreateOnError && !IsTransientFailure(e) && m_db.IsOpen()) {
            try {
                // The failed attempt may have prepared some statements already; they are dropped
                // before the schema changes under them.
                FinalizeStatements();
                // Only missing base tables get the full schema; present ones keep their rows.
                if (!ConfigurationSchema::UpgradeSchema(m_db)) {
                    ConfigurationSchema::CreateSchema(&m_db, false);
                    ConfigurationSchema::UpgradeSchema(m_db);
                }
                CreateSchema();
                PrepareStatements();
                EnsureKeySourceDefaults();
                repaired = true;
            } catch (const wxSQLite3Exception& again) {
                // `repaired` stays false here, so the code below still closes the database and
                // reports the first error as well.
                wxLogError("Unable to clear config database: %s", again.GetMessage());
            }
        }
        if (!repaired) {
            wxLogError("Unable to open config store %s: %s", m_path, e.GetMessage());
            FinalizeStatements();
            CloseQuietly(m_db);
            m_path.clear();
        }
    }
    // A memory database has no file behind it, so its path is emptied although the connection
    // stays open.
    if (m_path == ":memory:")
        m_path.clear();
}

ConfigDatabase::~ConfigDatabase() {
    FinalizeStatements();
    CloseQuietly(m_db);
}

// Used for the first open and for the reopen after a merge, so a scratch file is opened as a
// scratch file both times.
void ConfigDatabase::OpenFile() {
    const std::filesystem::path file(m_path.utf8_string());
    if (m_scratch)
        OpenScratchFile(m_db, file, platform::kSharedStoreMode);
    else
        OpenStoreFile(m_db, file, platform::kSharedStoreMode);
}

// The order matters: the guard has to be in place before the SQL that follows, the params table
// has to exist before the statements naming it are compiled, and the defaults are read and written
// through those statements.
void ConfigDatabase::OpenAndPrepare() {
    OpenFile();
    m_db.SetAuthorizer(*m_guard);
    CreateSchema();
    PrepareStatements();
    EnsureKeySourceDefaults();
}

// Makes sure of params and set_names only; the other tables come from ConfigurationSchema. It runs
// at each open and changes nothing when both tables are already in their present form.
void ConfigDatabase::CreateSchema() {
    wxSQLite3Statement s =
        m_db.PrepareStatement("SELECT sql FROM sqlite_master WHERE type='table' AND name='params'");
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    bool create = true;
    if (rs.NextRow()) {
        // The table's own CREATE text shows whether it has the forced column. A params table
        // without it is dropped together with its rows; EnsureKeySourceDefaults then stores the
        // key-source parameters afresh.
        create = !rs.GetString(0).Contains("forced");
        // The read has to end before the DROP, because SQLite refuses to drop a table while a
        // query is still open.
        rs.Finalize();
        if (create)
            m_db.ExecuteUpdate("DROP TABLE params");
    }
    // The value column has no declared type on purpose of the readers: SQLite then keeps each
    // value in the type it was bound with, so the text "1" stays text, and GetParam can tell types
    // apart.
    if (create)
        m_db.ExecuteUpdate(
            "CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n  value          NOT "
            "NULL,\n  forced INTEGER NOT NULL\n);");
    if (!m_db.TableExists("set_names"))
        m_db.ExecuteUpdate("CREATE TABLE set_names(set_id INTEGER, language TEXT, name TEXT)");
}

// Compiling checks the tables, so this throws when filesystem or params is missing. The
// constructor uses that as its test of whether the file needs repair.
void ConfigDatabase::PrepareStatements() {
    Statements& s = *m_statements;
    s.selectFs = m_db.PrepareStatement("SELECT state FROM filesystem WHERE folder=?");
    s.deleteFs = m_db.PrepareStatement("DELETE FROM filesystem WHERE folder=?");
    s.selectParam = m_db.PrepareStatement("SELECT value, forced FROM params WHERE name=?");
    s.listParams = m_db.PrepareStatement("SELECT name FROM params ORDER BY name");
    s.listForced = m_db.PrepareStatement("SELECT name FROM params WHERE forced=1 ORDER BY name");
    // The name is the primary key, so a second write replaces the whole row, its forced mark
    // included.
    s.replaceParam =
        m_db.PrepareStatement("INSERT OR REPLACE INTO params (name, value, forced) VALUES (?,?,?)");
    s.deleteParam = m_db.PrepareStatement("DELETE FROM params WHERE name=?");
}

void ConfigDatabase::FinalizeStatements() {
    m_statements->FinalizeAll();
}

// Fills in the key-source parameters when they are absent or not text, and leaves stored texts
// alone, so later opens write nothing.
void ConfigDatabase::EnsureKeySourceDefaults() {
    wxString text;
    bool forced = false;
    if (!GetStringParam(kAllowedSources, text, forced)) {
        wxString url;
        // Used when no key URL is stored as text. Otherwise the URL parameter decides:
        // "FORCECUSTOM" allows the two custom sources, an empty text allows DEFAULT, and other
        // text allows URL.
        wxString allowed = "DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX";
        int type = kParamText;
        if (GetParam(kKeyUrl, nullptr, nullptr, &url, &forced, &type) && type == kParamText)
            allowed = url == "FORCECUSTOM" ? "CUSTOMFROMFILE,CUSTOMFROMTEXTBOX"
                      : url.empty()        ? "DEFAULT"
                                           : "URL";
        // A failure of the writes must fail the open, not pass silently.
        if (!SetParam(kAllowedSources, allowed) || !SetParam(kPromptSources, "CUSTOMFROMTEXTBOX"))
            throw wxSQLite3Exception(kSqliteError, "Unable to store the key-source defaults");
    }
    if (!GetStringParam(kForbidSources, text, forced) &&
        !SetParam(kForbidSources, "ESCROWSELF,ESCROWOTHERS;RANDOM"))
        throw wxSQLite3Exception(kSqliteError, "Unable to store the key-source defaults");
}

// On entry `*type` may be kParamText to ask for a conversion to text; on return it holds the
// stored type. A value whose type has no matching pointer gives false, but `type` and `forced` are
// filled in by then. When the name is missing, `type` keeps what the caller put there.
bool ConfigDatabase::GetParam(const wxString& name, std::int64_t* integer, wxMemoryBuffer* blob,
                              wxString* text, bool* forced, int* type) {
    if (integer)
        *integer = 0;
    // The wrapper appends to the buffer it is given, so old content would otherwise stay in front
    // of the value.
    if (blob)
        blob->SetDataLen(0);
    if (text)
        text->clear();
    if (forced)
        *forced = false;
    // Has to be worked out before `*type` is overwritten with the stored type below.
    bool textMode = type && *type == kParamText && text;
    try {
        wxSQLite3Statement& s = m_statements->selectParam;
        // The statement is shared and an earlier call may have left it on a row; SQLite accepts
        // new bindings only after a reset.
        s.Reset();
        s.Bind(1, name);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        if (!rs.NextRow())
            return false;
        int stored = rs.GetColumnType(0);
        if (type)
            *type = stored;
        if (forced)
            *forced = rs.GetInt64(1) != 0;
        // In text mode an integer 5 comes back as "5", and the result is true whatever type is
        // stored.
        if (textMode) {
            *text = rs.GetAsString(0);
            return true;
        }
        switch (stored) {
            case kParamInteger:
                if (!integer)
                    return false;
                *integer = rs.GetInt64(0).GetValue();
                return true;
            case kParamText:
                if (!text)
                    return false;
                *text = rs.GetString(0);
                return true;
            case kParamBlob:
                if (!blob)
                    return false;
                rs.GetBlob(0, *blob);
                return true;
            // Reached for the remaining type codes, such as floating-point values, which have no
            // output here.
            default:
                return false;
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error querying config param %s: %s", name, e.GetMessage());
        return false;
    }
}

// Only a stored integer counts, and any non-zero one is true. A text "1" gives false with `value`
// false, though `forced` still reports the row's mark.
bool ConfigDatabase::GetBoolParam(const wxString& name, bool& value, bool& forced) {
    std::int64_t n = 0;
    int type = 0;
    value = false;
    if (!GetParam(name, &n, nullptr, nullptr, &forced, &type) || type != kParamInteger)
        return false;
    value = n != 0;
    return true;
}

bool ConfigDatabase::GetIntParam(const wxString& name, std::int32_t& value, bool& forced) {
    std::int64_t n = 0;
    int type = 0;
    value = 0;
    if (!GetParam(name, &n, nullptr, nullptr, &forced, &type) || type != kParamInteger)
        return false;
    // Turns away values from 2^32 up. 4294967296 fails, while 4294967295 passes and becomes -1 in
    // the cast below; a negative value has a negative upper half and passes, so -5 stays -5.
    if ((n >> 32) > 0)
        return false;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
    return true;
}

// `type` starts as 0, which keeps GetParam out of text mode, so a stored integer is reported as a
// failure with an empty `value` rather than converted.
bool ConfigDatabase::GetStringParam(const wxString& name, wxString& value, bool& forced) {
    int type = 0;
    return GetParam(name, nullptr, nullptr, &value, &forced, &type) && type == kParamText;
}

// Stores the value as text and unforced; a parameter that was forced loses that mark, since the
// whole row is replaced.
bool ConfigDatabase::SetParam(const wxString& name, const wxString& value) {
    try {
        RunInTransaction(m_db, [&] {
            wxSQLite3Statement& s = m_statements->replaceParam;
            s.Reset();
            s.Bind(1, name);
            s.Bind(2, value);
            s.Bind(3, 0);
            s.ExecuteUpdate();
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to set param %s: %s", name, e.GetMessage());
        return false;
    }
}

// Removing a name that is not stored counts as success, because a DELETE that matches no row is no
// error.
bool ConfigDatabase::RemoveParam(const wxString& name) {
    try {
        RunInTransaction(m_db, [&] {
            wxSQLite3Statement& s = m_statements->deleteParam;
            s.Reset();
            s.Bind(1, name);
            s.ExecuteUpdate();
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to remove param %s: %s", name, e.GetMessage());
        return false;
    }
}

// Appends to `names` without clearing it, and a failure part way leaves the names read so far. The
// sorting by name matters to GetForcedConfigChecksum, whose result depends on the order.
bool ConfigDatabase::ListParams(wxArrayString& names, bool forcedOnly) {
    try {
        wxSQLite3Statement& s = forcedOnly ? m_statements->listForced : m_statements->listParams;
        s.Reset();
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow())
            names.Add(rs.GetString(0));
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error listing config params: %s", e.GetMessage());
        return false;
    }
}

// Folders match by their exact text, so entries below a removed folder stay. All go in one
// transaction, and an unknown folder simply deletes nothing.
bool ConfigDatabase::RemoveFilesystemEntries(const wxArrayString& folders) {
    try {
        RunInTransaction(m_db, [&] {
            wxSQLite3Statement& s = m_statements->deleteFs;
            for (const wxString& folder : folders) {
                s.Reset();
                s.Bind(1, folder);
                s.ExecuteUpdate();
            }
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error update config db: %s", e.GetMessage());
        return false;
    }
}

// The whole list goes in as one transaction, so a failure at one path leaves the earlier ones out
// too.
bool ConfigDatabase::AddToSelection(const wxArrayString& paths,
                                    std::optional<std::uint32_t> owner) {
    constexpr int kSelectedWithAllBelow = 0x120;
    try {
        RunInTransaction(m_db, [&] {
            // A file the service has not upgraded since it last started gets the column here.
            ConfigurationSchema::AddSelectionOwners(m_db);
            // Compiled only after the call above, since the INSERT names the owner column and
            // would fail to compile without it.
            wxSQLite3Statement add =
                m_db.PrepareStatement("INSERT INTO filesystem(state,folder,owner) VALUES(?,?,?)");
            for (const wxString& path : paths) {
                // The table has no unique key: an earlier entry of the path goes first.
                wxSQLite3Statement& remove = m_statements->deleteFs;
                // Deleting before each insert also covers a path given twice in `paths`: the
                // second round removes the first one's row, leaving one entry.
                remove.Reset();
                remove.Bind(1, path);
                remove.ExecuteUpdate();
                add.Reset();
                add.Bind(1, kSelectedWithAllBelow);
                add.Bind(2, path);
                if (owner) {
                    // Widened to 64 bits so that an owner above 2147483647 is stored as a positive
                    // number.
                    add.Bind(3, static_cast<wxLongLong>(*owner));
                } else {
                    // NULL keeps "no owner given" apart from an owner of 0.
                    add.BindNull(3);
                }
                add.ExecuteUpdate();
            }
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error update config db: %s", e.GetMessage());
        return false;
    }
}

// This and the next four methods differ only in the kind passed to RunMerge. `source` is closed
// and reopened on the way, so its earlier statements and result sets must not be in use.
bool ConfigDatabase::CopyFilesystemFrom(ConfigDatabase& source) {
    return RunMerge(source, Merge::filesystem, false);
}
bool ConfigDatabase::CopySetsFrom(ConfigDatabase& source) {
    return RunMerge(source, Merge::sets, false);
}
bool ConfigDatabase::MergeSetsFrom(ConfigDatabase& source) {
    return RunMerge(source, Merge::mergeSets, false);
}
bool ConfigDatabase::CopyParamsFrom(ConfigDatabase& source) {
    return RunMerge(source, Merge::params, false);
}
// With `replaceAll` the source's rules replace all rules here; without it, unlocked local rules
// stay and the locked ones follow the source.
bool ConfigDatabase::MergeNetworkRulesFrom(ConfigDatabase& source, bool replaceAll) {
    return RunMerge(source, Merge::networkRules, replaceAll);
}

// A new connection has neither guard nor statements, so both are set again. Schema and defaults
// are not redone: the file already went through them at its first open.
void ConfigDatabase::ReopenAfterMerge() {
    OpenFile();
    m_db.SetAuthorizer(*m_guard);
    PrepareStatements();
}

namespace {

// Every row of every table of the main schema, with its row id, as one text: a configuration is
// a few hundred rows at most.
std::string MainContents(wxSQLite3Database& db) {
    std::vector<wxString> tables;
    {
        // Names main explicitly because the attached source has tables of the same names. The
        // fixed order makes two snapshots comparable, and SQLite's internal tables are left out.
        wxSQLite3ResultSet rs = db.ExecuteQuery(
            "SELECT name FROM main.sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%' "
            "ORDER BY name");
        while (rs.NextRow())
            tables.push_back(rs.GetString(0));
    }
    std::string contents;
    for (const wxString& table : tables) {
        contents += table.utf8_string();
        contents += '\n';
        // Row ids count as content because rules, folders and names refer to a set by its row id.
        // Rows deleted and put back under other ids therefore show as a change.
        wxSQLite3ResultSet rs = db.ExecuteQuery("SELECT quote(rowid), * FROM main." +
                                                QuoteIdentifier(table) + " ORDER BY rowid");
        while (rs.NextRow()) {
            for (int i = 0; i < rs.GetColumnCount(); ++i) {
                // The type too: 1 and '1' are different values to the settings.
                const int type = rs.GetColumnType(i);
                std::string bytes;
                // Blobs are taken as raw bytes, because they need not be valid text and may
                // contain zero bytes.
                if (type == WXSQLITE_BLOB) {
                    int length = 0;
                    const unsigned char* blob = rs.GetBlob(i, length);
                    bytes.assign(reinterpret_cast<const char*>(blob), length);
                } else {
                    bytes = rs.GetAsString(i).utf8_string();
                }
                // The length in front keeps neighbouring values apart: "ab","c" becomes
                // 3:2:ab3:1:c and "a","bc" becomes 3:1:a3:2:bc, where plain joining would give the
                // same text for both.
                contents += std::to_string(type) + ':' + std::to_string(bytes.size()) + ':';
                contents += bytes;
            }
            contents += '\n';
        }
    }
    return contents;
}

}  // namespace

// The three flags record how far the merge has come, so the catch block undoes just the steps that
// were taken. A change to the order of steps has to keep each flag next to the step it describes.
bool ConfigDatabase::RunMerge(ConfigDatabase& source, Merge kind, bool replaceAll) {
    bool sourceClosed = false, attached = false, inTransaction = false;
    // Cleared first so that an earlier merge's finding does not carry over; MergeSets sets it.
    m_forcedSetsFound = false;
    try {
        if (!IsUsable() || !source.IsUsable())
            throw wxSQLite3Exception(kSqliteMisuse, "configuration database not open");
        source.FinalizeStatements();
        source.m_db.Close();
        sourceClosed = true;
        // From here the shared statements are unusable, so both the success path and the catch
        // block prepare them again.
        FinalizeStatements();
        m_guard->attaching = true;
        wxSQLite3Statement attach;
        // The permission is withdrawn on failure as well; otherwise a later ATTACH with a bound
        // name would be let through.
        try {
            attach = m_db.PrepareStatement("ATTACH ? AS source");
        } catch (const wxSQLite3Exception&) {
            m_guard->attaching = false;
            throw;
        }
        m_guard->attaching = false;
        attach.Bind(1, source.m_path);
        attach.ExecuteUpdate();
        attach.Finalize();
        attached = true;
        // Begins after the ATTACH and ends before the DETACH, since SQLite will not detach a
        // database that the open transaction has read.
        m_db.Begin();
        inTransaction = true;
        // A merge that leaves every row as it was is not committed: each job merges the
        // downloaded configuration, and a commit costs the disk's synchronous writes.
        const std::string before = MainContents(m_db);
        switch (kind) {
            case Merge::filesystem:
                m_db.ExecuteUpdate("DELETE FROM filesystem");
                // Copies state and folder only, so the source needs no owner column; in the target
                // that column is left to its default.
                m_db.ExecuteUpdate(
                    "INSERT INTO filesystem (state, folder) SELECT state, folder FROM "
                    "source.filesystem");
                break;
            case Merge::sets:
                // The tables that refer to a set by set_id are emptied along with sets, as their
                // rows would otherwise attach themselves to whichever copied set gets the same row
                // id.
                for (const char* sql :
                     {"DELETE FROM exclusions", "DELETE FROM rules", "DELETE FROM fsitems",
                      "DELETE FROM sets", "DELETE FROM set_names"})
                    m_db.ExecuteUpdate(sql);
                // Row ids are copied too, because set_id in the tables below holds the set's row
                // id. That is what lets those rows be copied with set_id unchanged.
                m_db.ExecuteUpdate(
                    "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, "
                    "force_selection)\nSELECT rowid, guid, name, user, selected, excluded, "
                    "force_rules, force_selection FROM source.sets");
                m_db.ExecuteUpdate(
                    "INSERT INTO rules (set_id, include, type, operator, extensions, size, "
                    "start_date, end_date, and_op_group)\nSELECT set_id, include, type, operator, "
                    "extensions, size, start_date, end_date, and_op_group FROM source.rules");
                m_db.ExecuteUpdate(
                    "INSERT INTO fsitems (set_id, include, folder) SELECT set_id, include, folder "
                    "FROM source.fsitems");
                m_db.ExecuteUpdate(
                    "INSERT INTO exclusions (file) SELECT file FROM source.exclusions");
                m_db.ExecuteUpdate(
                    "INSERT INTO set_names (set_id, language, name) SELECT set_id, language, name "
                    "FROM source.set_names");
                break;
            case Merge::mergeSets:
                MergeSets();
                break;
            case Merge::params:
                m_db.ExecuteUpdate("DELETE FROM params");
                m_db.ExecuteUpdate(
                    "INSERT INTO params (name, value, forced) SELECT name, value, forced FROM "
                    "source.params");
                break;
            case Merge::networkRules:
                MergeNetworkRules(replaceAll);
                break;
        }
        // Compared inside the transaction, after the work is done: a merge that deletes all rows
        // and inserts identical ones under the same ids counts as unchanged and is rolled back.
        const bool changed = MainContents(m_db) != before;
        if (changed)
            m_db.Commit();
        else
            m_db.Rollback();
        inTransaction = false;
        m_db.ExecuteUpdate("DETACH source");
        attached = false;
        source.ReopenAfterMerge();
        sourceClosed = false;
        PrepareStatements();
        // Forced sets ask for a set scan even when the merge changed nothing, whereas the
        // configuration's time moves only with a real change. Merges into other files touch
        // neither setting.
        if (kind == Merge::mergeSets && IsLiveConfiguration(m_path)) {
            if (m_forcedSetsFound)
                GetDatabaseSettings().SetSetScan(true);
            if (changed)
                GetDatabaseSettings().SetLocalConfigMTime(std::time(nullptr));
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        // The undo order mirrors the steps: roll back first, as DETACH fails inside the
        // transaction, then detach, and only then reopen the source.
        if (inTransaction)
            RollbackQuietly(m_db);
        if (attached) {
            try {
                m_db.ExecuteUpdate("DETACH source");
            } catch (const wxSQLite3Exception&) {
            }
        }
        if (sourceClosed) {
            try {
                source.ReopenAfterMerge();
            } catch (const wxSQLite3Exception& again) {
                wxLogError("Unable to reopen configuration %s: %s", source.m_path,
                           again.GetMessage());
                // Marks the source as having no file any more, as the constructor does after a
                // failed open.
                source.m_path.clear();
            }
        }
        // In the order of Merge.
        static const char* const kFailures[] = {
            "Error copying fs config to target database: %s",
            "Error copying sets to target database: %s",
            "Error merging sets to target database: %s",
            "Error copying params to target database: %s",
            "Error merging network rules to target database: %s"};
        wxLogError(kFailures[static_cast<int>(kind)], e.GetMessage());
        // Leaves the target usable after a failed merge. An error here is not logged, as the
        // merge's own failure has just been reported.
        try {
            if (m_db.IsOpen())
                PrepareStatements();
        } catch (const wxSQLite3Exception&) {
        }
        return false;
    }
}

// The guid lists live in a temporary table, so no guid read from the server is ever part of
// SQL text. Lists: 1 rules taken from the server, 2 selection taken, 3 new sets, 4 network
// rules the server unlocked.
namespace {

// The temporary table lives as long as the connection, so an earlier merge may have left it with
// rows. MainContents reads only main, so these lists never count as a change.
void ResetGuidLists(wxSQLite3Database& db) {
    db.ExecuteUpdate(
        "CREATE TEMP TABLE IF NOT EXISTS merge_guids(list INTEGER NOT NULL, guid TEXT NOT NULL)");
    db.ExecuteUpdate("DELETE FROM temp.merge_guids");
}

// Runs `query` and puts every guid of its first column on `list`; returns the guids in order.
std::vector<wxString> FillGuidList(wxSQLite3Database& db, const char* query, int list) {
    std::vector<wxString> guids;
    wxSQLite3ResultSet rs = db.ExecuteQuery(query);
    while (rs.NextRow())
        guids.push_back(rs.GetString(0));
    // All guids are read before the first insert, so the query is finished when writing begins.
    rs.Finalize();
    wxSQLite3Statement insert =
        db.PrepareStatement("INSERT INTO temp.merge_guids(list, guid) VALUES (?, ?)");
    for (const wxString& guid : guids) {
        insert.Reset();
        insert.Bind(1, list);
        insert.Bind(2, guid);
        insert.ExecuteUpdate();
    }
    return guids;
}

// A missing set throws, which reaches the catch block in RunMerge and rolls the whole merge back.
// The alternative, a row id of 0, would attach rows to no set.
std::int64_t RowIdOf(wxSQLite3Database& db, const char* query, const wxString& guid) {
    wxSQLite3Statement s = db.PrepareStatement(query);
    s.Bind(1, guid);
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    if (!rs.NextRow())
        throw wxSQLite3Exception(kSqliteError, "set " + guid + " vanished during the merge");
    return rs.GetInt64(0).GetValue();
}

}  // namespace

// Sets are matched by guid, as row ids differ between the files. The three lists are filled before
// the first update, because the updates change the very flags and rows those queries look at.
void ConfigDatabase::MergeSets() {
    ResetGuidLists(m_db);
    // A flag on either side is enough. With 1 here and 0 in the source, the set takes the source's
    // content a last time and its own flag becomes 0, which releases it.
    std::vector<wxString> rules = FillGuidList(
        m_db,
        "SELECT ts.guid FROM sets AS ts INNER JOIN source.sets AS ss\nON ss.guid=ts.guid WHERE "
        "ss.force_rules=1 OR ts.force_rules=1",
        1);
    std::vector<wxString> selection = FillGuidList(
        m_db,
        "SELECT ts.guid FROM sets AS ts INNER JOIN source.sets AS ss\nON ss.guid=ts.guid WHERE "
        "ss.force_selection=1 OR ts.force_selection=1",
        2);
    std::vector<wxString> added = FillGuidList(
        m_db,
        "SELECT ss.guid FROM source.sets AS ss LEFT OUTER JOIN sets AS ts\nON ss.guid=ts.guid "
        "WHERE ts.guid IS NULL AND (ss.force_rules=1 OR ss.force_selection=1)",
        3);
    m_forcedSetsFound = !rules.empty() || !selection.empty() || !added.empty();
    // Sets the source no longer has keep their content but lose the forced marks, unless
    // local_policy is set. They cannot be on lists 1 or 2, which need the guid on both sides.
    m_db.ExecuteUpdate(
        "UPDATE sets SET force_rules=0, force_selection=0 WHERE local_policy=0 AND NOT EXISTS( "
        "SELECT NULL FROM source.sets AS ss WHERE ss.guid=sets.guid LIMIT 1)");
    // Leaves `selected` alone: list 1 covers the definition of a set, list 2 below only whether it
    // is selected. A guid may be on both.
    m_db.ExecuteUpdate(
        "UPDATE sets SET name= (SELECT name FROM source.sets AS ss WHERE sets.guid=ss.guid),\n"
        "excluded= (SELECT excluded FROM source.sets AS ss WHERE sets.guid=ss.guid),\n"
        "force_rules= (SELECT force_rules FROM source.sets AS ss WHERE sets.guid=ss.guid)\n"
        "WHERE guid IN (SELECT guid FROM temp.merge_guids WHERE list=1)");
    m_db.ExecuteUpdate(
        "UPDATE sets SET selected= (SELECT selected FROM source.sets AS ss WHERE "
        "sets.guid=ss.guid),\nforce_selection= (SELECT force_selection FROM source.sets AS ss "
        "WHERE sets.guid=ss.guid)\nWHERE guid IN (SELECT guid FROM temp.merge_guids WHERE list=2)");
    // Inserted without row ids, so the target assigns its own and no existing set is overwritten.
    m_db.ExecuteUpdate(
        "INSERT INTO sets (guid, name, user, selected, excluded, force_rules, force_selection)\n"
        "SELECT guid, name, user, selected, excluded, force_rules, force_selection FROM "
        "source.sets\nWHERE guid IN (SELECT guid FROM temp.merge_guids WHERE list=3)");
    // Sets that are only on the selection list keep their local rules and folders. The two lists
    // joined here cannot overlap, as one needs the guid in the target and the other needs it
    // absent.
    std::vector<wxString> takeOver = rules;
    takeOver.insert(takeOver.end(), added.begin(), added.end());
    for (const wxString& guid : takeOver) {
        // Two ids for one guid: if the set has row id 7 here and 2 in the source, the source's
        // rows with set_id 2 are inserted below with set_id 7.
        std::int64_t local = RowIdOf(m_db, "SELECT rowid FROM sets WHERE guid=?", guid);
        std::int64_t server = RowIdOf(m_db, "SELECT rowid FROM source.sets WHERE guid=?", guid);
        for (const char* sql :
             {"DELETE FROM rules WHERE set_id=?", "DELETE FROM fsitems WHERE set_id=?",
              "DELETE FROM set_names WHERE set_id=?"}) {
            wxSQLite3Statement s = m_db.PrepareStatement(sql);
            s.Bind(1, static_cast<wxLongLong>(local));
            s.ExecuteUpdate();
        }
        for (const char* sql :
             {"INSERT INTO rules (set_id, include, type, operator, extensions, size, start_date, "
              "end_date, and_op_group)\nSELECT ?, include, type, operator, extensions, size, "
              "start_date, end_date, and_op_group FROM source.rules WHERE source.rules.set_id=?",
              "INSERT INTO fsitems (set_id, include, folder) SELECT ?, include, folder FROM "
              "source.fsitems WHERE source.fsitems.set_id=?",
              "INSERT INTO set_names (set_id, language, name) SELECT ?, language, name FROM "
              "source.set_names WHERE source.set_names.set_id=?"}) {
            wxSQLite3Statement s = m_db.PrepareStatement(sql);
            s.Bind(1, static_cast<wxLongLong>(local));
            s.Bind(2, static_cast<wxLongLong>(server));
            s.ExecuteUpdate();
        }
    }
}

// In the partial merge the locked rules are exchanged for the source's, matched by guid; in the
// full one the tables are copied with their ids, so rule names still point at the right rule.
void ConfigDatabase::MergeNetworkRules(bool replaceAll) {
    // The id is missing from this list because only the full replacement copies it; in the partial
    // merge the target assigns new ids.
    const char* columns =
        "guid, cascade, locked_priority, priority, carrier, bearer, allow_auto_backups, "
        "allow_manual_backups, disallow_backups_larger_than, warn_manual_backups, "
        "allow_restores, disallow_restores_larger_than, warn_restores";
    if (replaceAll) {
        m_db.ExecuteUpdate("DELETE FROM network_rule_names");
        m_db.ExecuteUpdate("DELETE FROM network_rules");
        m_db.ExecuteUpdate(
            wxString::Format("INSERT INTO network_rules (id, %s) SELECT id, %s "
                             "FROM source.network_rules",
                             columns, columns));
        m_db.ExecuteUpdate(
            "INSERT INTO network_rule_names (network_rule_id, language, name) SELECT "
            "network_rule_id, language, name FROM source.network_rule_names");
        return;
    }
    ResetGuidLists(m_db);
    // Has to run before the locked rows are deleted, since it looks for rules still locked here
    // but unlocked in the source. Such a rule is deleted with the locked ones and comes back,
    // unlocked, through list 4; without the list it would disappear.
    std::vector<wxString> unlocked = FillGuidList(
        m_db,
        "SELECT t.guid FROM network_rules t INNER JOIN source.network_rules s ON t.guid=s.guid "
        "WHERE t.locked_priority<>0 AND s.locked_priority=0",
        4);
    // Extends the WHERE clause of both inserts below, so each of them has to give
    // source.network_rules the alias sr and end with that clause.
    wxString suffix = unlocked.empty()
                          ? wxString()
                          : " OR sr.guid IN (SELECT guid FROM temp.merge_guids WHERE list=4)";
    // Names go first, because the subquery finds them through the rules that the next statement
    // deletes.
    m_db.ExecuteUpdate(
        "DELETE FROM network_rule_names WHERE network_rule_id IN (SELECT id FROM network_rules "
        "WHERE locked_priority<>0)");
    m_db.ExecuteUpdate("DELETE FROM network_rules WHERE locked_priority<>0");
    m_db.ExecuteUpdate(wxString::Format("INSERT INTO network_rules (%s) SELECT %s FROM "
                                        "source.network_rules sr WHERE locked_priority<>0",
                                        columns, columns) +
                       suffix);
    // The names are carried over by guid: for a rule with id 3 in the source and 12 here, names
    // stored under 3 are inserted under 12.
    m_db.ExecuteUpdate(
        "INSERT INTO network_rule_names (network_rule_id, language, name) SELECT dr.id, "
        "sn.language, sn.name FROM network_rules dr INNER JOIN source.network_rules sr ON "
        "dr.guid=sr.guid INNER JOIN source.network_rule_names sn ON sn.network_rule_id=sr.id "
        "WHERE sr.locked_priority<>0" +
        suffix);
}

// Hashes each forced parameter's name and value, then each forced set's guid with its two flags; a
// set G with forced rules but a free selection adds "G10". Both lists are sorted, so equal content
// gives equal sums. A database that cannot be opened gives the hash of no input, not an empty
// string.
wxString GetForcedConfigChecksum(const wxString& path) {
    ConfigDatabase db(path, false);
    std::string input;
    wxArrayString names;
    if (db.IsUsable() && db.ListParams(names, true)) {
        for (const wxString& name : names) {
            wxString value;
            bool forced = false;
            // Set again for each name, because GetParam replaces it with the stored type. Text
            // mode also means that an integer 1 and a text "1" add the same characters.
            int type = kParamText;
            if (db.GetParam(name, nullptr, nullptr, &value, &forced, &type))
                input += name.utf8_string() + value.utf8_string();
        }
    }
    try {
        if (db.IsUsable()) {
            wxSQLite3ResultSet rs = db.database().ExecuteQuery(
                "SELECT guid, force_rules, force_selection FROM sets WHERE force_rules=1 OR "
                "force_selection=1 ORDER BY guid");
            while (rs.NextRow()) {
                input += rs.GetString(0).utf8_string();
                input += rs.GetInt64(1) != 0 ? "1" : "0";
                input += rs.GetInt64(2) != 0 ? "1" : "0";
            }
        }
    } catch (const wxSQLite3Exception&) {
    }
    // Reached after a failed query too; the sum then covers what was gathered up to that point.
    return wxString::FromUTF8(Veltan::sha1Hex(input));
}

// Joins guid and folder of each VSS entry in sorted order, so the order in which entries were
// stored does not matter. An empty result means either no such entries or a failed query; only the
// latter is logged.
wxString GetVssSetsSignature(ConfigDatabase& db) {
    try {
        wxString signature;
        wxSQLite3ResultSet rs = db.database().ExecuteQuery(
            "SELECT sets.guid, fsitems.folder FROM sets, fsitems WHERE sets.rowid = "
            "fsitems.set_id AND fsitems.folder LIKE 'VSS/%' ORDER BY guid, folder");
        while (rs.NextRow())
            signature += rs.GetString(0) + rs.GetString(1);
        return signature;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to get VSS set checksum: %s", e.GetMessage());
        return wxString();
    }
}
