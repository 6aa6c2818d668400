/*
 * Keeps the backup manifest in SQLite: files has a row per name, patches and deleted_patches hold
 * the versions, joined by file_id, and user holds key/value pairs. Opening registers two SQL
 * functions, creates missing tables and prepares statements whose text depends on retention. A
 * lookup typically takes Lock(), lets CheckCurrent() move to the copy the settings name, then
 * resets, binds and runs a statement. Many methods log database errors and give an empty or false
 * answer; GetLiveFileNames() and the NewestVersions walk pass them to the caller.
 */
#include "service/db/sqlite_manifest.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <system_error>

#include <sqlite3.h>

#include "platform/admingroup.h"
#include "service/db/crc32c.h"
#include "service/db/database.h"
#include "service/db/invalid_files.h"
#include "service/db/settings_access.h"
#include "service/db/write_generation.h"
#include "veltan/log.h"

namespace fs = std::filesystem;

namespace {

Veltan::Logger::ptr g_log = Veltan::lookupLogger("brelloc:manifest:parse");

// Stands for the copy that the manifest number selects. OpenDatabase() swaps it for a real path at
// each opening, so a new number can lead to another file.
const char* const kDefaultPath = ":default:";

// The column order matters: the inserts give nine values by position, and SELECT * copies rows
// between patches and deleted_patches, so both tables are made from this one text. The primary key
// allows one version per file and backup time in each table.
const char* const kPatchTable =
    "CREATE TABLE %s (\n"
    "    file_id        INTEGER NOT NULL,\n"
    "    backuptime     INTEGER NOT NULL,\n"
    "    mtime          INTEGER NOT NULL,\n"
    "    ctime          INTEGER NOT NULL,\n"
    "    filesize       INTEGER NOT NULL,\n"
    "    compressedsize INTEGER NOT NULL,\n"
    "    hash           BLOB NOT NULL,\n"
    "    patchsize      INTEGER NOT NULL,\n"
    "    attribs        INTEGER NOT NULL,\n"
    "    PRIMARY KEY (file_id, backuptime)\n"
    ")";

std::string Utf8(const wxString& s) {
    wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// The column holds the sum with its bytes reversed, read as a signed 32-bit number: 0x000000FF
// becomes 0xFF000000, stored as -16777216. Comparing it with a plain CRC needs the same
// conversion.
std::int32_t StoredChecksum(std::uint32_t sum) {
    return static_cast<std::int32_t>(__builtin_bswap32(sum));
}

}  // namespace

const char* const SqliteManifest::kNoHash = "0000000000000000000000000000000000000000";
// ReadVersionAt() reads these by position, so both must change together. A checksum column, where
// a query has one, follows at index 8.
const char* const SqliteManifest::kVersionFields =
    "backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs";

// NULL read as 0.
ManifestEntry SqliteManifest::ReadVersionAt(wxSQLite3ResultSet& rs, int first) {
    // `first` is the index of backuptime; the other seven fields follow in the order of
    // kVersionFields. Times and attribs are cut to 32 bits, while the sizes stay signed 64-bit and
    // can carry the -1 that the queries test for.
    ManifestEntry e;
    e.backuptime = static_cast<std::uint32_t>(rs.GetInt64(first).GetValue());
    e.mtime = static_cast<std::uint32_t>(rs.GetInt64(first + 1).GetValue());
    e.ctime = static_cast<std::uint32_t>(rs.GetInt64(first + 2).GetValue());
    e.filesize = rs.GetInt64(first + 3).GetValue();
    e.compressedsize = rs.GetInt64(first + 4).GetValue();
    int length = 0;
    const unsigned char* hash = rs.IsNull(first + 5) ? nullptr : rs.GetBlob(first + 5, length);
    e.hash = EncodeHash(hash, hash ? length : 0);
    e.patchsize = rs.GetInt64(first + 6).GetValue();
    e.attribs = static_cast<std::uint32_t>(rs.GetInt64(first + 7).GetValue());
    return e;
}

// "HasAdditionalSlash"(n, name): the position (from 0, in characters) of the first "/" at n + 1
// or later, else 0. Characters, not bytes, so that it agrees with SUBSTR.
class SqliteManifest::HasAdditionalSlashFunction : public wxSQLite3ScalarFunction {
public:
    // With n = 0 and the name /a/b the search starts at position 1 and gives 2; with n = 2 it
    // starts at 3 and gives 0. No hit can lie at position 0, which leaves 0 free to mean none.
    void Execute(wxSQLite3FunctionContext& ctx) override {
        if (ctx.GetArgCount() < 2 || ctx.IsNull(1)) {
            ctx.SetResult(0);
            return;
        }
        wxString name = ctx.GetString(1);
        long long n = ctx.GetInt64(0).GetValue();
        if (n < 0)
            n = 0;
        size_t found = static_cast<size_t>(n) + 1 <= name.length()
                           ? name.find('/', static_cast<size_t>(n) + 1)
                           : wxString::npos;
        ctx.SetResult(found == wxString::npos ? 0 : static_cast<int>(found));
    }
};

// Turns a SELECT into a walk: SQLite calls this for the rows it steps through, and the name goes
// to the callback that ForEachLiveFile() has set. The result is NULL with or without a callback.
class SqliteManifest::StringCallbackFunction : public wxSQLite3ScalarFunction {
public:
    void Execute(wxSQLite3FunctionContext& ctx) override {
        if (callback) {
            callback->OnFilename(ctx.GetArgCount() > 0 ? ctx.GetString(0) : wxString());
        }
        ctx.SetResultNull();
    }
    FilenameCallback* callback = nullptr;
};

// -1 asks for the copy the settings name at this moment, 0 is the plain manifest.dat, and 3 gives
// manifest.dat.3. An empty path from DataFilePath() is passed on as it is.
fs::path ManifestPath(int number) {
    if (number == -1) {
        number = GetDatabaseSettings().GetManifestNumber();
    }
    fs::path base = DataFilePath("manifest.dat");
    if (number == 0 || base.empty()) {
        return base;
    }
    return fs::path(base.string() + "." + std::to_string(number));
}

// Decides what DeleteOldManifests() may remove: manifest.dat and manifest.dat.12 match, while
// "manifest.dat." and manifest.dat.tmp do not, so other files in the folder stay.
bool IsManifestCopyName(const std::string& name) {
    const std::string base = "manifest.dat";
    if (name.compare(0, base.size(), base) != 0)
        return false;
    if (name.size() == base.size())
        return true;
    if (name.size() < base.size() + 2 || name[base.size()] != '.')
        return false;
    return name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
}

// Tries 0 to 999 in order, so gaps left by deleted copies are used again. If they are taken, the
// answer is 1000, which has not been checked for existence.
int FindFreeManifestNumber() {
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (!fs::exists(ManifestPath(i), ec)) {
            return i;
        }
    }
    return 1000;
}

void DeleteOldManifests() {
    // Without a known current copy nothing is removed, since the loop could not tell which one to
    // spare.
    fs::path current = ManifestPath(-1);
    fs::path dir = DataFilePath("");
    if (current.empty() || dir.empty()) {
        return;
    }
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (IsManifestCopyName(name) && entry.path() != current && entry.is_regular_file(ec)) {
            fs::remove(entry.path(), ec);
        }
    }
}

// The caller owns the returned object. An empty name opens the numbered default copy; another name
// must belong to an existing regular file, otherwise the result is null. A failure to open the
// database is logged by OpenDatabase() and still yields an object, with its database closed.
SqliteManifest* SqliteManifest::Open(bool* created, const wxString& name, bool readOnly,
                                     bool useRetention) {
    int retention = useRetention ? GetDatabaseSettings().GetDataRetentionDays() : -1;
    if (name.empty()) {
        return new SqliteManifest(kDefaultPath, false, readOnly, retention);
    }
    if (created) {
        *created = false;
    }
    // Only a plain file of the data folder, never a path out of it.
    fs::path plain = fs::path(Utf8(name));
    // has_parent_path() catches names such as a/b and /a; "." and ".." have no parent path and
    // need their own test.
    if (plain.has_parent_path() || name == "." || name == "..") {
        VELTAN_LOG_ERROR(g_log) << "Refusing manifest name '" << Utf8(name) << "'";
        return nullptr;
    }
    fs::path path = DataFilePath(Utf8(name));
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        return nullptr;
    }
    return new SqliteManifest(wxString::FromUTF8(path.string()), false, readOnly, retention);
}

// An empty path means an in-memory store, and such a store ignores readOnly because its tables
// must first be created. The two function objects exist before OpenDatabase() runs, since the
// connection goes on using them for as long as it is open.
SqliteManifest::SqliteManifest(const wxString& path, bool inMemory, bool readOnly,
                               int retentionDays)
    : m_path(path),
      m_inMemory(inMemory || path.empty()),
      m_readOnly(readOnly && !(inMemory || path.empty())),
      m_retentionDays(retentionDays),
      m_hasAdditionalSlash(std::make_unique<HasAdditionalSlashFunction>()),
      m_stringCallback(std::make_unique<StringCallbackFunction>()) {
    OpenDatabase();
}

SqliteManifest::~SqliteManifest() {
    m_nameCache.reset();
    CloseDatabase();
}

void SqliteManifest::OpenDatabase() {
    wxString file = m_path;
    if (m_path == kDefaultPath) {
        // A number pinned by SetManifestNumber() wins over the settings. Otherwise the number used
        // here is remembered for CheckCurrent() to compare against.
        if (!m_pinned) {
            m_currentNumber = GetDatabaseSettings().GetManifestNumber();
        }
        file = wxString::FromUTF8(ManifestPath(m_currentNumber).string());
    }
    try {
        if (m_inMemory) {
            OpenMemoryStore(m_db);
        } else if (m_readOnly) {
            OpenStoreFileReadOnly(m_db, Utf8(file).c_str());
        } else {
            // The programs read the manifest: group-readable, written by the service only.
            OpenStoreFile(m_db, Utf8(file).c_str(), platform::kSharedStoreMode);
        }
        if (!m_readOnly) {
            // SQLite fixes the page size once a database has content, so this stands ahead of
            // loading a file and creating tables.
            m_db.ExecuteUpdate("PRAGMA page_size=4096");
            if (m_inMemory && !file.empty()) {
                LoadDatabaseIntoMemory(m_db, file);
            }
        }
        // SQLite resolves function names when a statement is prepared, so both are registered
        // before PrepareStatements(). HasAdditionalSlash is declared deterministic, as its answer
        // depends on its arguments alone; StringCallback has a side effect and must not be.
        m_db.CreateFunction("HasAdditionalSlash", 2, *m_hasAdditionalSlash, true);
        m_db.CreateFunction("StringCallback", 1, *m_stringCallback);
        CreateSchema();
        PrepareStatements();
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to open " << Utf8(file) << " : " << Utf8(e.GetMessage());
        // Closing also finalizes the statements already prepared, so no partial set stays behind.
        CloseDatabase();
    }
}

void SqliteManifest::CloseDatabase() {
    // SQLite refuses to close a connection that still has prepared statements, so they go first.
    FinalizeStatements();
    try {
        if (m_db.IsOpen()) {
            m_db.Close();
        }
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to close db manifest (potential memleak): "
                                << Utf8(e.GetMessage());
    }
}

void SqliteManifest::CreateSchema() {
    if (m_readOnly) {
        return;
    }
    if (!m_db.TableExists("user")) {
        m_db.ExecuteUpdate(
            "CREATE TABLE user (\n    key   TEXT NOT NULL PRIMARY KEY,\n    value\n)");
    }
    if (!m_db.TableExists("files")) {
        m_db.ExecuteUpdate(
            "CREATE TABLE files (\n    filename TEXT NOT NULL PRIMARY KEY,\n    checksum INTEGER)");
    }
    for (const char* table : {"patches", "deleted_patches"}) {
        if (!m_db.TableExists(table)) {
            m_db.ExecuteUpdate(wxString::Format(kPatchTable, table));
        }
    }
    // True for a files table older than the checksum column. Column and sums are committed
    // together: if a crash could separate them, the next opening would find the column present and
    // leave the sums NULL.
    if (!ColumnExists(m_db, "files", "checksum")) {
        m_db.Begin();
        try {
            m_db.ExecuteUpdate("ALTER TABLE files ADD COLUMN checksum INTEGER");
            RecomputeChecksums();
            m_db.Commit();
        } catch (const wxSQLite3Exception&) {
            RollbackQuietly(m_db);
            throw;
        }
    }
}

// Sum of a file's record as the import computes it: the name, then each version's text, the
// deleted versions first, each table oldest first.
void SqliteManifest::RecomputeChecksums() {
    wxSQLite3Statement versions[2];
    const char* tables[2] = {"deleted_patches", "patches"};
    for (int t = 0; t < 2; ++t) {
        versions[t] = m_db.PrepareStatement(wxString::Format(
            "SELECT %s FROM %s\nWHERE file_id=?\nORDER BY backuptime", kVersionFields, tables[t]));
    }
    wxSQLite3Statement update =
        m_db.PrepareStatement("UPDATE files SET checksum= ?2 WHERE rowid= ?1");
    // The names are read in full first, so that no SELECT is still stepping through files while
    // the loop below updates it.
    std::vector<std::pair<wxLongLong, std::string>> files;
    wxSQLite3ResultSet rs = m_db.ExecuteQuery("SELECT rowid, filename FROM files");
    while (rs.NextRow()) {
        files.emplace_back(rs.GetInt64(0), Utf8(rs.GetString(1)));
    }
    rs.Finalize();
    for (const auto& [rowid, name] : files) {
        // The CRC runs on from one text to the next: it starts at 0xFFFFFFFF, takes the name, then
        // the versions, and is inverted once at the end. Changing FormatFileMetadata() or the
        // order would give sums that no longer match those of the import.
        std::uint32_t crc = crc32cUpdate(0xFFFFFFFFu, name.data(), name.size());
        for (auto& stmt : versions) {
            stmt.Reset();
            stmt.Bind(1, rowid);
            wxSQLite3ResultSet vs = stmt.ExecuteQuery();
            while (vs.NextRow()) {
                std::string text = FormatFileMetadata(ReadVersionAt(vs, 0));
                crc = crc32cUpdate(crc, text.data(), text.size());
            }
        }
        update.Reset();
        update.Bind(1, rowid);
        update.Bind(2, StoredChecksum(~crc));
        update.ExecuteUpdate();
    }
}

void SqliteManifest::PrepareStatements() {
    FinalizeStatements();
    Statements& s = m_statements;
    // Retention adds a cutoff parameter, ?2 or ?3, to some statements. The methods that bind it
    // test m_retentionDays > 0 in the same way, because binding a parameter that the text lacks is
    // an error.
    bool retention = m_retentionDays > 0;
    const wxString cols = kVersionFields;
    // A read-only copy may predate the checksum column: its writers are never prepared.
    if (!m_readOnly) {
        s.insertFile = m_db.PrepareStatement("INSERT INTO files (filename, checksum) VALUES (?,?)");
        s.updateFileChecksum =
            m_db.PrepareStatement("UPDATE files SET checksum= ?2 WHERE rowid= ?1");
    }
    s.insertPatch = m_db.PrepareStatement("INSERT INTO patches VALUES (?,?,?,?,?,?,?,?,?)");
    s.insertDeletedPatch =
        m_db.PrepareStatement("INSERT INTO deleted_patches VALUES (?,?,?,?,?,?,?,?,?)");
    // Moving a file's versions takes two statements: copy to the other table, then delete from the
    // first. They belong in one transaction, or a failure in between leaves the versions in both
    // tables.
    s.copyPatchesToDeleted =
        m_db.PrepareStatement("INSERT INTO deleted_patches SELECT * FROM patches WHERE file_id=?");
    s.deletePatches = m_db.PrepareStatement("DELETE FROM patches WHERE file_id=?");
    s.copyDeletedToPatches =
        m_db.PrepareStatement("INSERT INTO patches SELECT * FROM deleted_patches WHERE file_id=?");
    s.deleteDeletedPatches = m_db.PrepareStatement("DELETE FROM deleted_patches WHERE file_id=?");
    // With retention a file is found if it has a row in patches, or one in deleted_patches at or
    // after the cutoff ?2; UNION folds a file meeting both into one row.
    s.selectFileRowid = m_db.PrepareStatement(
        retention ? "SELECT rowid FROM files WHERE filename=?1 AND EXISTS (SELECT NULL FROM "
                    "patches\nWHERE file_id = files.rowid)\nUNION\nSELECT rowid FROM files WHERE "
                    "filename=?1 AND EXISTS (SELECT NULL FROM deleted_patches\nWHERE file_id = "
                    "files.rowid AND backuptime >= ?2)"
                  : "SELECT rowid FROM files WHERE filename=?");
    s.selectDeletedPatch =
        m_db.PrepareStatement("SELECT NULL FROM deleted_patches WHERE file_id=?");
    s.selectVersions = m_db.PrepareStatement(
        "SELECT " + cols +
        " FROM files, patches\nWHERE filename=? AND file_id=files.rowid\nORDER BY backuptime DESC");
    s.selectVersionSinceMtime = m_db.PrepareStatement(
        "SELECT filesize, backuptime FROM files, patches WHERE filename=? AND file_id=files.rowid "
        "AND mtime>=?\nORDER BY backuptime DESC");
    // Of a file's versions before the cutoff only the newest stays visible.
    auto kept = [&](const char* table, const char* cutoff) {
        // With cutoff 1000 and versions at 400, 700 and 1200, 1200 passes the first test, 700
        // passes the second as the newest before 1000, and 400 is hidden. The subquery looks at
        // the named table alone, so patches and deleted_patches can each keep one older version.
        return retention ? wxString::Format(
                               " AND\n(backuptime >= %s OR backuptime = (SELECT "
                               "MAX(p2.backuptime) FROM %s AS p2\n WHERE "
                               "p2.file_id=files.rowid AND p2.backuptime < %s))",
                               cutoff, table, cutoff)
                         : wxString();
    };
    // Rows with filesize -1 are passed over, so an older version with content can still be found
    // behind one. With content at 100 and -1 at 200 in one table and no retention, time 250 gives
    // the version of 100, while existsFileAsOf below finds nothing.
    s.selectVersionsAsOf = m_db.PrepareStatement(
        "SELECT " + cols +
        " FROM files, patches\nWHERE filename= ?1 AND file_id=files.rowid AND backuptime<=?2" +
        kept("patches", "?3") + "\nAND filesize!=-1\nUNION ALL\nSELECT " + cols +
        " FROM files, deleted_patches\nWHERE filename= ?1 AND file_id=files.rowid AND "
        "backuptime<=?2" +
        kept("deleted_patches", "?3") + "\nAND filesize!=-1\nORDER BY backuptime DESC");
    // Keeps the rows with filesize -1, unlike the query above. The checksum goes last so that the
    // version fields keep their positions.
    auto allVersions = [&](bool withChecksum) {
        wxString c = withChecksum ? cols + ", files.checksum" : cols;
        return "SELECT " + c + " FROM files, patches\nWHERE filename= ?1 AND file_id=files.rowid" +
               kept("patches", "?2") + "\nUNION ALL\nSELECT " + c +
               " FROM files, deleted_patches\nWHERE filename= ?1 AND file_id=files.rowid" +
               kept("deleted_patches", "?2") + "\nORDER BY backuptime DESC";
    };
    try {
        s.selectAllVersionsWithChecksum = m_db.PrepareStatement(allVersions(true));
    } catch (const wxSQLite3Exception& e) {
        // An old read-only copy without the checksum column still answers everything else.
        if (!m_readOnly || e.GetErrorCode() != 1) {
            // Code 1 is SQLITE_ERROR, which SQLite gives for an unknown column. CreateSchema() has
            // added the column to a writable manifest, so there the error means something else and
            // is passed on.
            throw;
        }
        // FirstVersion() notices the shorter row by its column count and reports 0 as the
        // checksum.
        s.selectAllVersionsWithChecksum = m_db.PrepareStatement(allVersions(false));
    }
    s.setUserValue = m_db.PrepareStatement("INSERT OR REPLACE INTO user VALUES (?,?)");
    s.getUserValue = m_db.PrepareStatement("SELECT value FROM user WHERE key=?");
    s.listUserKeys = m_db.PrepareStatement("SELECT key FROM user");
    // Picks the newest row at or before ?2 and tests its size afterwards, so if that row has
    // filesize -1 the table gives no match for that time. With retention, ?3 limits which rows can
    // be picked, by the same rule as `kept`.
    auto asOf = [&](const char* table) {
        wxString inner = retention ? wxString::Format(
                                         "\n AND (p2.backuptime >= ?3 OR p2.backuptime = (SELECT "
                                         "MAX(p3.backuptime) FROM %s AS p3\n  WHERE "
                                         "p3.file_id=p1.file_id AND p3.backuptime < ?3))",
                                         table)
                                   : wxString(" ");
        return wxString::Format(
            "SELECT NULL FROM %s AS p1 WHERE file_id= ?1 AND backuptime=\n(SELECT "
            "MAX(p2.backuptime) FROM %s AS p2 WHERE p2.file_id=p1.file_id AND p2.backuptime<= "
            "?2%s)\nAND filesize!=-1",
            table, table, inner);
    };
    s.existsFileAsOf = m_db.PrepareStatement(asOf("patches") + "\nUNION ALL\n" +
                                             asOf("deleted_patches") + "\nLIMIT 1");
    s.forEachLiveName = m_db.PrepareStatement(
        "SELECT StringCallback(filename) FROM files WHERE EXISTS (SELECT NULL FROM patches WHERE "
        "file_id=files.rowid LIMIT 1)");
    s.selectLiveName = m_db.PrepareStatement(
        "SELECT filename FROM files WHERE filename=? AND EXISTS (SELECT NULL FROM patches WHERE "
        "file_id=files.rowid LIMIT 1)");
    s.listLiveNames = m_db.PrepareStatement(
        "SELECT filename FROM files WHERE EXISTS (SELECT NULL FROM patches WHERE "
        "file_id=files.rowid LIMIT 1)");
}

void SqliteManifest::FinalizeStatements() {
    Statements& s = m_statements;
    // A statement added to Statements has to be listed here too, or it stays prepared when
    // CloseDatabase() tries to close the connection.
    for (wxSQLite3Statement* stmt : {&s.insertFile,           &s.updateFileChecksum,
                                     &s.insertPatch,          &s.insertDeletedPatch,
                                     &s.copyPatchesToDeleted, &s.deletePatches,
                                     &s.copyDeletedToPatches, &s.deleteDeletedPatches,
                                     &s.selectFileRowid,      &s.selectDeletedPatch,
                                     &s.selectVersions,       &s.selectVersionSinceMtime,
                                     &s.selectVersionsAsOf,   &s.selectAllVersionsWithChecksum,
                                     &s.setUserValue,         &s.getUserValue,
                                     &s.listUserKeys,         &s.existsFileAsOf,
                                     &s.forEachLiveName,      &s.selectLiveName,
                                     &s.listLiveNames}) {
        try {
            stmt->Finalize();
        } catch (const wxSQLite3Exception&) {
        }
    }
}

// Follows a change of the manifest number by closing the old database and opening the one now
// named. A pinned manifest stays where it is, as does one whose number is -1. Call it with the
// lock held and before resetting or binding a statement, since reopening prepares them anew; a
// pointer from GetLiveFileNames() does not outlast the switch.
void SqliteManifest::CheckCurrent() {
    if (m_pinned || m_currentNumber == -1 ||
        GetDatabaseSettings().GetManifestNumber() == m_currentNumber) {
        return;
    }
    DropNameCache();
    CloseDatabase();
    OpenDatabase();
}

void SqliteManifest::SetManifestNumber(int n) {
    const auto hold = Lock();
    if (n == m_currentNumber) {
        return;
    }
    // Unpinning does not reopen: the copy stays in use until CheckCurrent() finds that the
    // settings name another number.
    if (n == -1) {
        m_pinned = false;
        return;
    }
    // Both are set before OpenDatabase(), which builds the default copy's path from this number
    // and, because of the pin, doesn't replace it.
    m_currentNumber = n;
    m_pinned = true;
    DropNameCache();
    CloseDatabase();
    OpenDatabase();
}

// Taken from the clock at each call, so the window moves on while the manifest is open. 30 days
// put the cutoff 2,592,000 seconds back; LL makes the product 64-bit, so a large day count doesn't
// overflow an int.
std::int64_t SqliteManifest::RetentionCutoff() const {
    return m_retentionDays > 0
               ? static_cast<std::int64_t>(std::time(nullptr)) - m_retentionDays * 86400LL
               : 0;
}

// Gives defaultValue for a missing key and on a database error alike, so the result doesn't tell
// them apart.
wxString SqliteManifest::GetUserInfo(const wxString& key, const wxString& defaultValue) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        wxSQLite3Statement& s = m_statements.getUserValue;
        s.Reset();
        s.Bind(1, key);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        return rs.NextRow() ? rs.GetString(0) : defaultValue;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to get user info key '" << Utf8(key)
                                << "': " << Utf8(e.GetMessage());
        return defaultValue;
    }
}

void SqliteManifest::SetUserInfo(const wxString& key, const wxString& value) {
    const auto hold = Lock();
    if (m_readOnly) {
        return;
    }
    try {
        CheckCurrent();
        // A value stored as it is stays: a write commits (and syncs) the file, and every
        // backup sets the user folders again.
        wxSQLite3Statement& get = m_statements.getUserValue;
        get.Reset();
        get.Bind(1, key);
        bool same = false;
        {
            wxSQLite3ResultSet rs = get.ExecuteQuery();
            // A stored NULL counts as different; GetString() would read it as an empty string and
            // make it look equal to an empty value.
            same = rs.NextRow() && !rs.IsNull(0) && rs.GetString(0) == value;
        }
        get.Reset();
        if (same) {
            return;
        }
        wxSQLite3Statement& s = m_statements.setUserValue;
        s.Reset();
        s.Bind(1, key);
        s.Bind(2, value);
        s.ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to set user info key '" << Utf8(key)
                                << "': " << Utf8(e.GetMessage());
    }
}

void SqliteManifest::GetUserKeys(wxArrayString& keys) {
    const auto hold = Lock();
    keys.Clear();
    try {
        CheckCurrent();
        wxSQLite3Statement& s = m_statements.listUserKeys;
        s.Reset();
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow()) {
            keys.Add(rs.GetString(0));
        }
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to list user info keys: " << Utf8(e.GetMessage());
    }
}

wxString SqliteManifest::GetHash() {
    return GetUserInfo("_hash", kNoHash);
}

void SqliteManifest::SetHash(const wxString& hash) {
    if (!m_readOnly) {
        SetUserInfo("_hash", hash);
    }
}

// Empties the four tables in one transaction, so a failure leaves the old content whole. The user
// table goes too, so GetHash() falls back to its default afterwards. The name cache is dropped
// once the commit has gone through.
void SqliteManifest::Clear() {
    const auto hold = Lock();
    if (m_readOnly) {
        return;
    }
    try {
        CheckCurrent();
        m_db.Begin();
        try {
            for (const char* sql : {"DELETE FROM deleted_patches", "DELETE FROM patches",
                                    "DELETE FROM files", "DELETE FROM user"}) {
                m_db.ExecuteUpdate(sql);
            }
            m_db.Commit();
        } catch (const wxSQLite3Exception&) {
            RollbackQuietly(m_db);
            throw;
        }
        DropNameCache();
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to clear manifest: " << Utf8(e.GetMessage());
    }
}

// Expects a statement that is reset, bound and ordered newest first, and reads one row of it.
// *checksum is written only if a row is found, so without one it keeps the caller's value.
std::unique_ptr<ManifestEntry> SqliteManifest::FirstVersion(wxSQLite3Statement& stmt,
                                                            std::int32_t* checksum) {
    std::unique_ptr<ManifestEntry> entry;
    {
        wxSQLite3ResultSet rs = stmt.ExecuteQuery();
        if (rs.NextRow()) {
            entry = std::make_unique<ManifestEntry>(ReadVersionAt(rs, 0));
            if (checksum) {
                *checksum = rs.GetColumnCount() > 8 ? rs.GetInt(8) : 0;
            }
        }
    }
    // Left on its row, the statement would hold the file's read lock until the next lookup.
    stmt.Reset();
    return entry;
}

// `time` picks the query: 0 is the newest version in patches, -1 the newest in both tables within
// retention, and another value the newest at or before it whose filesize isn't -1, also within
// retention. Null means no match, an error or a refused request.
std::unique_ptr<ManifestEntry> SqliteManifest::GetPatchInfo(std::int32_t* checksum,
                                                            const wxString& name,
                                                            std::int64_t time) {
    const auto hold = Lock();
    // The query behind -1 is the one that selects files.checksum, so the other times have no
    // checksum to give.
    if (checksum && time != -1) {
        VELTAN_LOG_ERROR(g_log)
            << "Invalid GetPatchInfo request for checksum and not the latest patch.";
        return nullptr;
    }
    try {
        CheckCurrent();
        Statements& s = m_statements;
        wxSQLite3Statement* stmt;
        if (time == 0) {
            stmt = &s.selectVersions;
            stmt->Reset();
            stmt->Bind(1, name);
        } else if (time == -1) {
            return NewestVersion(checksum, name);
        } else {
            stmt = &s.selectVersionsAsOf;
            stmt->Reset();
            stmt->Bind(1, name);
            stmt->Bind(2, wxLongLong(time));
            if (m_retentionDays > 0)
                stmt->Bind(3, wxLongLong(RetentionCutoff()));
        }
        return FirstVersion(*stmt, checksum);
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error retrieving patch line for " << Utf8(name) << " at "
                                << time << ": " << Utf8(e.GetMessage());
        return nullptr;
    }
}

// Takes no lock and catches nothing: GetPatchInfo() and GetNewestVersions() hold the lock, have
// called CheckCurrent() and handle the exceptions.
std::unique_ptr<ManifestEntry> SqliteManifest::NewestVersion(std::int32_t* checksum,
                                                             const wxString& name) {
    wxSQLite3Statement& stmt = m_statements.selectAllVersionsWithChecksum;
    stmt.Reset();
    stmt.Bind(1, name);
    if (m_retentionDays > 0)
        stmt.Bind(2, wxLongLong(RetentionCutoff()));
    return FirstVersion(stmt, checksum);
}

// entries[i] and checksums[i] answer names[i]; a name without a version gets null and 0. The
// lookups run in one transaction, so they see the same state of the database and don't take the
// file lock anew for each name.
void SqliteManifest::GetNewestVersions(const std::vector<wxString>& names,
                                       std::vector<std::unique_ptr<ManifestEntry>>& entries,
                                       std::vector<std::int32_t>& checksums) {
    entries.clear();
    entries.resize(names.size());
    checksums.assign(names.size(), 0);
    const auto hold = Lock();
    std::size_t i = 0;
    bool began = false;
    try {
        CheckCurrent();
        // Inside a caller's transaction the lookups share it already.
        if (m_db.GetAutoCommit()) {
            m_db.Begin();
            began = true;
        }
        // Each lookup resets its statement (FirstVersion): no read stays open after the batch.
        for (; i < names.size(); ++i) {
            entries[i] = NewestVersion(&checksums[i], names[i]);
        }
        if (began) {
            m_db.Commit();
        }
    } catch (const wxSQLite3Exception& e) {
        // `i` equals names.size() if the commit itself failed; there is then no name to print, and
        // the answers already read are kept.
        VELTAN_LOG_ERROR(g_log) << "Error retrieving patch line for "
                                << (i < names.size() ? Utf8(names[i]) : std::string()) << ": "
                                << Utf8(e.GetMessage());
        try {
            // The failed lookup may have left its statement on a row, so it is reset before the
            // rollback.
            m_statements.selectAllVersionsWithChecksum.Reset();
            if (began) {
                m_db.Rollback();
            }
        } catch (const wxSQLite3Exception&) {
        }
        for (; i < names.size(); ++i) {
            entries[i].reset();
            checksums[i] = 0;
        }
    }
}

// The same lookup as GetPatchInfo() with time 0, copied into the caller's entry, which stays as it
// was if the result is false.
bool SqliteManifest::GetPatchLine(const wxString& name, ManifestEntry& entry) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        wxSQLite3Statement& s = m_statements.selectVersions;
        s.Reset();
        s.Bind(1, name);
        std::unique_ptr<ManifestEntry> found = FirstVersion(s, nullptr);
        if (!found) {
            return false;
        }
        entry = *found;
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error retrieving patch line for " << Utf8(name)
                                << " at 0: " << Utf8(e.GetMessage());
        return false;
    }
}

// Holds the manifest's lock until the object is destroyed, so other threads wait at Lock()
// meanwhile. Retention isn't applied, and a size of -1 is passed on. Neither this nor Next()
// catches database errors.
SqliteManifest::NewestVersions::NewestVersions(SqliteManifest& manifest) : m_hold(manifest.Lock()) {
    manifest.CheckCurrent();
    // Each table is read in its own order, one pass apiece: a join would look up every
    // file's versions in patches at random, and a job with nothing to do spends most of its
    // time there. The newest version per file is kept by file id; the names then come in their
    // bytes' order from the files table's key index, which holds the rowid too.
    wxSQLite3ResultSet versions =
        manifest.m_db.ExecuteQuery("SELECT file_id, backuptime, mtime, filesize FROM patches");
    // Take the rows 7/100, 7/200, 3/50, 7/150 as file/time. 7/200 replaces 7/100, 3/50 is added,
    // and so is 7/150, because the last entry is no longer file 7. Sorting gives 3/50, 7/200,
    // 7/150, and the unique step drops 7/150.
    while (versions.NextRow()) {
        const Newest version{versions.GetInt64(0).GetValue(), versions.GetInt64(1).GetValue(),
                             versions.GetInt64(2).GetValue(), versions.GetInt64(3).GetValue()};
        // A file's versions mostly follow each other: only the newer one of them is kept.
        if (!m_newest.empty() && m_newest.back().fileId == version.fileId) {
            if (version.time > m_newest.back().time)
                m_newest.back() = version;
            continue;
        }
        m_newest.push_back(version);
    }
    versions.Finalize();
    // Newest first within a file, so that the first of each file stays.
    std::sort(m_newest.begin(), m_newest.end(), [](const Newest& a, const Newest& b) {
        return a.fileId != b.fileId ? a.fileId < b.fileId : a.time > b.time;
    });
    m_newest.erase(
        std::unique(m_newest.begin(), m_newest.end(),
                    [](const Newest& a, const Newest& b) { return a.fileId == b.fileId; }),
        m_newest.end());
    m_rows = manifest.m_db.ExecuteQuery("SELECT filename, rowid FROM files ORDER BY filename");
}

// Finds each file id in m_newest by binary search, which relies on the constructor's sort by file
// id. A later call overwrites the fields, so copy what must last.
bool SqliteManifest::NewestVersions::Next() {
    while (m_rows.NextRow()) {
        const std::int64_t id = m_rows.GetInt64(1).GetValue();
        const auto found = std::lower_bound(
            m_newest.begin(), m_newest.end(), id,
            [](const Newest& n, std::int64_t fileId) { return n.fileId < fileId; });
        if (found == m_newest.end() || found->fileId != id) {
            continue;  // a file without a version in patches
        }
        int length = 0;
        const unsigned char* text = m_rows.GetBlob(0, length);
        m_name.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        m_time = found->time;
        m_mtime = found->mtime;
        m_size = found->size;
        return true;
    }
    return false;
}

// Appends to the list without clearing it, newest first and from both tables. An error midway is
// logged and leaves the versions read so far.
std::vector<ManifestEntry>& SqliteManifest::GetPatchLines(std::vector<ManifestEntry>& list,
                                                          const wxString& name,
                                                          const DelimitedList* invalid) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        wxSQLite3Statement& s = m_statements.selectAllVersionsWithChecksum;
        s.Reset();
        s.Bind(1, name);
        if (m_retentionDays > 0)
            s.Bind(2, wxLongLong(RetentionCutoff()));
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow()) {
            ManifestEntry e = ReadVersionAt(rs, 0);
            // Invalid versions are looked up by name and backup time as decimal text, so this
            // format has to match the list's.
            if (invalid && invalid->Contains(name, wxString::Format("%u", e.backuptime))) {
                continue;
            }
            list.push_back(std::move(e));
        }
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error retrieving patch lines for " << Utf8(name) << ": "
                                << Utf8(e.GetMessage());
    }
    return list;
}

// Steps back from `time` until a version is neither a deletion nor marked invalid. With 300
// invalid and 200 good, time 0 finds 300, then 299 finds 200. Without a list from the caller, the
// invalid marks are fetched once up front.
std::unique_ptr<ManifestEntry> SqliteManifest::GetPreviousValidPatchInfo(
    const wxString& name, std::int64_t time, const DelimitedList* invalid) {
    const auto hold = Lock();
    std::unique_ptr<DelimitedList> own;
    if (!invalid) {
        own = std::make_unique<DelimitedList>();
        InvalidFilesHelper helper;
        helper.Get(*own);
        invalid = own.get();
    }
    while (true) {
        // GetPatchInfo() takes the lock again while it is held here, so Lock() has to allow
        // nesting on one thread.
        std::unique_ptr<ManifestEntry> e = GetPatchInfo(nullptr, name, time);
        if (!e) {
            return nullptr;
        }
        if (!e->IsDeletion() && !invalid->Contains(name, wxString::Format("%u", e->backuptime))) {
            return e;
        }
        if (e->backuptime <= 1) {
            return nullptr;  // nothing can be older (time 0 would ask for the newest again)
        }
        // The lookup includes the time itself, so one second less leaves out the version just
        // rejected. After a start with 0, which looks at patches alone, the next round searches
        // deleted_patches as well.
        time = static_cast<std::int64_t>(e->backuptime) - 1;
    }
}

// Takes the newest version in patches whose mtime is at or after the given one; its size must
// match and it must not be marked invalid. A file saved again with a later mtime finds no row, so
// the answer is false, as it is on an error.
bool SqliteManifest::IsVersionCurrent(const wxString& name, std::int64_t mtime, std::int64_t size,
                                      const DelimitedList& invalid) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        wxSQLite3Statement& s = m_statements.selectVersionSinceMtime;
        s.Reset();
        s.Bind(1, name);
        s.Bind(2, wxLongLong(mtime));
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        if (!rs.NextRow()) {
            return false;
        }
        if (invalid.Contains(name, wxString::Format("%lld", rs.GetInt64(1).GetValue()))) {
            return false;
        }
        return rs.GetInt64(0).GetValue() == size;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error retrieving patch line for " << Utf8(name) << " : "
                                << Utf8(e.GetMessage());
        return false;
    }
}

// Loads the names with a row in patches once and keeps the set, so that later HasFile() calls cost
// a hash lookup. The manifest owns the set, and the pointer ends when the cache is dropped. Null
// means the thread was asked to end; database errors reach the caller.
const std::unordered_set<std::string>* SqliteManifest::GetLiveFileNames() {
    const auto hold = Lock();
    if (m_nameCache) {
        return m_nameCache.get();
    }
    CheckCurrent();
    auto names = std::make_unique<std::unordered_set<std::string>>();
    wxSQLite3Statement& s = m_statements.listLiveNames;
    s.Reset();
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    while (true) {
        // A cancelled load throws its partial set away; if it were cached, later lookups would
        // miss names.
        if (GetDatabaseSettings().CurrentThreadAskedToEnd()) {
            return nullptr;
        }
        if (!rs.NextRow()) {
            break;
        }
        int length = 0;
        const unsigned char* text = rs.GetBlob(0, length);
        names->emplace(reinterpret_cast<const char*>(text), length);
    }
    m_nameCache = std::move(names);
    return m_nameCache.get();
}

bool SqliteManifest::HasFile(const wxString& name) {
    const auto hold = Lock();
    try {
        const std::unordered_set<std::string>* names = GetLiveFileNames();
        return names && names->count(Utf8(name)) > 0;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Failed to look up " << Utf8(name)
                                << " in manifest: " << Utf8(e.GetMessage());
        return false;
    }
}

// The callback runs inside SQLite's step with the manifest's lock held, so a slow one holds up
// other threads.
void SqliteManifest::ForEachLiveFile(FilenameCallback& callback) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        m_stringCallback->callback = &callback;
        wxSQLite3Statement& s = m_statements.forEachLiveName;
        s.Reset();
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        // Stepping is enough: StringCallback in the SELECT passes on the name, and the NULL it
        // returns is not read.
        while (rs.NextRow()) {
        }
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to traverse non-deleted files in manifest: "
                                << Utf8(e.GetMessage());
    }
    // Reached after a database error as well, so the function doesn't keep a pointer to a callback
    // that may be gone.
    m_stringCallback->callback = nullptr;
}

// Lists a file if its newest version in patches has a compressedsize other than -1 and no version
// since `time` has -1 there. With time 1000, versions 500 (-1) and 1200 (300) put a file on the
// list; 1100 (-1) and 1200 (300) do not. DISTINCT is needed because the join gives a row per
// version.
std::vector<PathString>& SqliteManifest::GetFilesToRebase(std::vector<PathString>& files,
                                                          std::int64_t time) {
    const auto hold = Lock();
    files.clear();
    try {
        CheckCurrent();
        wxSQLite3Statement q = m_db.PrepareStatement(
            "SELECT DISTINCT filename FROM files, patches AS p0 WHERE p0.file_id=files.rowid AND "
            "NOT EXISTS (SELECT NULL FROM patches AS p1 WHERE p1.file_id=files.rowid AND   "
            "p1.backuptime = (SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE "
            "p1.file_id=p2.file_id) AND   p1.compressedsize=-1) AND NOT EXISTS (SELECT NULL FROM "
            "patches AS p1 WHERE p1.file_id=files.rowid AND   p1.backuptime >= ? AND "
            "p1.compressedsize=-1) ");
        q.Bind(1, wxLongLong(time));
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        while (rs.NextRow())
            files.emplace_back(rs.GetString(0));
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Failed to determine files that need to be rebased: "
                                << Utf8(e.GetMessage());
    }
    return files;
}

// Counts the files under the prefix and adds up one size per file. With max() as the single
// aggregate, SQLite takes the bare filesize column from the row holding the maximum, so the size
// is that of the newest version whose filesize isn't -1. Another aggregate beside it would lose
// this.
bool SqliteManifest::GetExternalDriveTotalFilesAndSize(const wxString& prefix, std::int64_t& count,
                                                       std::int64_t& size) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        // The prefix is a folder name, not a pattern: its "_" and "%" are escaped.
        wxSQLite3Statement q = m_db.PrepareStatement(
            "select count(file_id), sum(filesize) from (select file_id,max(backuptime), filesize "
            "from patches where file_id in (select rowid from files where filename like ?1 escape "
            "'\\') and filesize!=-1 group by file_id order by file_id)");
        q.Bind(1, wxString::FromUTF8(EscapeLike(Utf8(prefix)) + "%"));
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        if (!rs.NextRow())
            return false;
        count = rs.GetInt64(0, 0).GetValue();
        // sum() over no rows is NULL, and the second argument makes that 0.
        size = rs.GetInt64(1, 0).GetValue();
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error in GetExternalDriveTotalFilesAndSize() "
                                << Utf8(e.GetMessage());
        return false;
    }
}

bool SqliteManifest::HasAnyPatch() {
    const auto hold = Lock();
    try {
        CheckCurrent();
        return IsOpen() && m_db.ExecuteQuery("SELECT NULL FROM patches LIMIT 1\n").NextRow();
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to look for versions: " << Utf8(e.GetMessage());
        return false;
    }
}

// Gives the distinct times of versions whose filesize isn't -1, oldest first. The index is tried
// first, and the full query serves copies without it. Unlike the version lookups, retention hides
// times before the cutoff even if a file's newest older version lies there. False means an error,
// a closed database or a request to end.
bool SqliteManifest::GetBackupTimes(std::vector<std::int64_t>& times) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        if (!IsOpen())
            return false;
        bool retention = m_retentionDays > 0;
        // The index lookup wants times strictly later, so the cutoff is lowered by one: 1000
        // becomes 999, and a backup at 1000 still counts. Without retention, 0 matches the
        // backuptime > 0 of the query below.
        if (GetBackupTimesByIndex(retention ? RetentionCutoff() - 1 : 0, times))
            return true;
        times.clear();
        wxSQLite3Statement q = m_db.PrepareStatement(
            retention
                ? "SELECT DISTINCT backuptime FROM patches WHERE backuptime >= ?1 AND "
                  "filesize != -1 UNION SELECT DISTINCT backuptime FROM deleted_patches WHERE "
                  "backuptime >= ?1 AND filesize != -1 ORDER BY backuptime\n"
                : "SELECT DISTINCT backuptime FROM patches WHERE backuptime > 0 AND filesize "
                  "!= -1 UNION SELECT DISTINCT backuptime FROM deleted_patches WHERE "
                  "backuptime > 0 AND filesize != -1 ORDER BY backuptime\n");
        if (retention)
            q.Bind(1, wxLongLong(RetentionCutoff()));
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        while (true) {
            // Also ends the work if GetBackupTimesByIndex() stopped for this reason, as its false
            // doesn't say why.
            if (GetDatabaseSettings().CurrentThreadAskedToEnd())
                return false;
            if (!rs.NextRow())
                break;
            if (rs.IsNull(0) || rs.GetInt64(0).GetValue() < 0)
                continue;
            times.push_back(rs.GetInt64(0).GetValue());
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to list backup times: " << Utf8(e.GetMessage());
        return false;
    }
}

bool SqliteManifest::GetBackupTimesByIndex(std::int64_t after, std::vector<std::int64_t>& times) {
    // A copy imported with the index of backup times: one seek per distinct time, where the
    // plain query reads every version. Copies without the index answer false.
    std::set<std::int64_t> found;
    for (const char* table : {"patches", "deleted_patches"}) {
        wxSQLite3Statement next;
        try {
            // INDEXED BY makes the prepare fail if the index doesn't exist, where a plain query
            // would quietly scan the table.
            next = m_db.PrepareStatement(wxString::Format(
                "SELECT backuptime FROM %s INDEXED BY %s_by_time WHERE backuptime > ?1 AND "
                "filesize != -1 ORDER BY backuptime LIMIT 1",
                table, table));
        } catch (const wxSQLite3Exception&) {
            return false;  // no such index
        }
        // Jumps from one distinct time to the next: with 100, 100, 200 and a start of 0, the
        // lookups give 100, then 200, then no row.
        for (std::int64_t from = after;;) {
            if (GetDatabaseSettings().CurrentThreadAskedToEnd())
                return false;
            next.Reset();
            next.Bind(1, wxLongLong(from));
            wxSQLite3ResultSet rs = next.ExecuteQuery();
            if (!rs.NextRow() || rs.IsNull(0))
                break;
            from = rs.GetInt64(0).GetValue();
            found.insert(from);
        }
    }
    // The set has merged and sorted the times of both tables; the caller's vector is first written
    // here, so giving up earlier leaves it alone.
    times.assign(found.begin(), found.end());
    return true;
}

WriteGeneration SqliteManifest::Generation() {
    const auto hold = Lock();
    CheckCurrent();
    if (m_readOnly || m_inMemory || !m_db.IsOpen()) {
        return {};
    }
    const char* name = sqlite3_db_filename(SqliteHandle(m_db), "main");
    if (!name || !*name) {
        return {};
    }
    // The file's change counter (header bytes 24-27) moves with every transaction that wrote
    // to it, and a rollback takes it back with the pages. Read under a read transaction, so
    // that no commit lands between the two.
    WriteGeneration generation;
    try {
        RunInSavepoint(m_db, "manifest_generation", [&] {
            // A savepoint alone takes no lock; this query is the first read and so starts the read
            // transaction.
            m_db.ExecuteScalar("SELECT count(*) FROM sqlite_master");
            std::ifstream file(name, std::ios::binary);
            unsigned char header[28] = {};
            if (file.read(reinterpret_cast<char*>(header), sizeof header)) {
                generation.identity = std::string("manifest ") + name;
                // The counter is big-endian: bytes 00 00 01 02 give 258. The top byte is widened
                // to 64 bits before its shift, so a value of 128 or more doesn't end up in the
                // sign bit of an int.
                generation.count = (std::int64_t{header[24]} << 24) | (header[25] << 16) |
                                   (header[26] << 8) | header[27];
            }
        });
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Cannot read the manifest's generation: "
                                << Utf8(e.GetMessage());
        return {};
    }
    return generation;
}
