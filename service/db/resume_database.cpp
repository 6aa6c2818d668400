/*
 * Keeps the resume state of uploads and downloads in a SQLite file, through statements prepared
 * once per object. The constructor opens the file, creates the tables and then prepares the
 * statements; if that fails, the database is closed and later calls answer false or empty from
 * their IsOpen check. Upload rows in three tables share the file name as key, so a changed hash
 * clears all three together. A download row only proposes an offset, which is checked against the
 * part file on disk before it is returned. A statement is reset before it is bound again.
 */
#include "service/db/resume_database.h"

#include <wx/log.h>

#include <optional>

#include "platform/findfile.h"
#include "service/db/database.h"

namespace {

// Indexes into both kStatements and m_s. The order must match the order of the SQL texts, so a new
// statement goes into both lists at the same place and raises the 13 in the array sizes and the
// loop.
enum {
    storeBackup,
    getBackup,
    removeBackup,
    storeRestore,
    fileNames,
    getRestore,
    removeRestore,
    storeRdiff,
    getRdiff,
    removeRdiff,
    storeSha,
    getSha,
    removeSha,
};

// datetime('now') gives 19 characters of UTC text, which stay text even in an INTEGER column
// because SQLite cannot convert them to a number. Their text order is also their time order, which
// Cleanup relies on.
const char* const kStatements[13] = {
    "INSERT OR REPLACE INTO backup (timestamp, filename, hash, resume_token) VALUES "
    "(datetime('now'), ?, ?, ?)",
    "SELECT resume_token, hash FROM backup WHERE filename = ?",
    "DELETE FROM backup WHERE filename = ?",
    "INSERT OR REPLACE INTO restore (timestamp, manifest_path, version_id, local_path, "
    "key_index, written) VALUES (datetime('now'), ?, ?, ?, ?, ?)",
    "select b.filename as filename from backup b union select r.filename as filename from "
    "rdiffs r union select s.filename as filename from sha_ctx s",
    "SELECT local_path, key_index, written FROM restore WHERE manifest_path = ? AND version_id = ?",
    "DELETE FROM restore WHERE manifest_path = ? AND version_id = ?",
    "INSERT OR REPLACE INTO rdiffs (timestamp, filename, rdiff) VALUES (datetime('now'), ?, ?)",
    "SELECT rdiff FROM rdiffs WHERE filename = ?",
    "DELETE FROM rdiffs WHERE filename = ?",
    "INSERT OR REPLACE INTO sha_ctx (timestamp, filename, ctxdata) VALUES (datetime('now'), ?, "
    "?)",
    "SELECT ctxdata FROM sha_ctx WHERE filename = ?",
    "DELETE FROM sha_ctx WHERE filename = ?",
};

// Copies by length, so bytes after a zero byte survive, and the copy outlives the statement's
// reset, which ends SQLite's blob pointer. NULL and a zero-length blob both give an empty string.
std::string Bytes(wxSQLite3ResultSet& rs, int column) {
    int length = 0;
    const unsigned char* data = rs.IsNull(column) ? nullptr : rs.GetBlob(column, length);
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// The size of the regular file at `path`; none for a folder, a device, a link or a missing name.
std::optional<std::int64_t> RegularFileSize(const wxString& path) {
    platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!platform::GetFileAttributesExW(path.wc_str(), platform::GetFileExInfoStandard, &data))
        return std::nullopt;
    constexpr platform::DWORD kNotRegular = platform::FILE_ATTRIBUTE_DIRECTORY |
                                            platform::FILE_ATTRIBUTE_DEVICE |
                                            platform::FILE_ATTRIBUTE_REPARSE_POINT;
    if ((data.dwFileAttributes & kNotRegular) != 0)
        return std::nullopt;
    // Joins two 32-bit halves: high 1 and low 5 give 4294967301. Without widening before the shift
    // the high half would be lost.
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

}  // namespace

std::int64_t FindResumeOffset(const wxString& path, std::int64_t expectedSize,
                              std::int64_t writtenExtent) {
    const std::optional<std::int64_t> size = RegularFileSize(path);
    if (!size || *size > expectedSize) {
        return -1;
    }
    // A pre-allocated part file is full length from the start; only the recorded extent
    // tells what was written (a block of zeros may be data).
    std::int64_t usable = std::min<std::int64_t>(std::max<std::int64_t>(writtenExtent, 0), *size);
    // Integer division drops the partial block: an extent of 10000 in a file of 9000 bytes is
    // first limited to 9000, then 9000 / 4096 = 2 gives 8192. Less than 4096 usable bytes resume
    // at 0.
    return usable / 4096 * 4096;
}

ResumeDatabase::ResumeDatabase() {
    try {
        OpenStoreFile(*this, DataFilePath("resume.dat"), 0600);
        // Tables and the `written` column must exist before the loop below, since SQLite checks
        // names when it compiles a statement.
        CreateTables();
        for (int i = 0; i < 13; ++i) {
            m_s[i] = PrepareStatement(kStatements[i]);
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to open resume db: %s", e.GetMessage());
        // A statement still alive can keep SQLite from closing the connection. Each has its own
        // try, so one failure does not keep the others from being finalized.
        for (auto& s : m_s) {
            try {
                s.Finalize();
            } catch (const wxSQLite3Exception&) {
            }
        }
        CloseQuietly(*this);
    }
}

// Finalizes in the body because the statement members are destroyed only after it, when the
// connection is already closed. The catch matters: an exception leaving a destructor ends the
// program.
ResumeDatabase::~ResumeDatabase() {
    try {
        for (auto& s : m_s)
            s.Finalize();
        if (IsOpen())
            Close();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to close resume db: %s", e.GetMessage());
    }
}

void ResumeDatabase::CreateTables() {
    const struct {
        const char* table;
        const char* create;
        const char* index;
    } tables[] = {
        {"backup",
         "CREATE TABLE backup (timestamp INTEGER NOT NULL, filename TEXT PRIMARY KEY, hash BLOB "
         "NOT NULL, resume_token BLOB NOT NULL)",
         "CREATE INDEX idxBackupTimestamp ON backup (timestamp)"},
        {"restore",
         "CREATE TABLE restore (timestamp INTEGER NOT NULL, manifest_path TEXT NOT NULL, "
         "version_id INTEGER NOT NULL, local_path TEXT NOT NULL, key_index INTEGER NOT NULL, "
         "PRIMARY KEY (manifest_path, version_id))",
         "CREATE INDEX idxRestoreTimestamp ON restore (timestamp)"},
        {"rdiffs",
         "CREATE TABLE rdiffs (timestamp INTEGER NOT NULL, filename TEXT PRIMARY KEY, rdiff BLOB "
         "NOT NULL)",
         "CREATE INDEX idxRdiffTimestamp ON rdiffs (timestamp)"},
        {"sha_ctx",
         "CREATE TABLE sha_ctx(timestamp INTEGER NOT NULL, filename TEXT PRIMARY KEY, ctxdata "
         "BLOB NOT NULL)",
         "CREATE INDEX idxShaCtxTimestamp ON sha_ctx (timestamp)"},
    };
    for (const auto& t : tables) {
        if (!TableExists(t.table)) {
            // Table and index are created in one transaction. Later starts look only for the
            // table, so one left without its index would stay that way.
            Begin();
            try {
                ExecuteUpdate(t.create);
                ExecuteUpdate(t.index);
                Commit();
            } catch (const wxSQLite3Exception&) {
                RollbackQuietly(*this);
                throw;
            }
        }
    }
    // The extent written of each download; rows from before it have none (resume at 0).
    if (!ColumnExists(*this, "restore", "written")) {
        // A table just created above lacks the column too and gets it here, so new and old files
        // end up with the same columns.
        ExecuteUpdate("ALTER TABLE restore ADD COLUMN written INTEGER");
    }
}

bool ResumeDatabase::Run(wxSQLite3Statement& stmt, const char* failure) {
    try {
        stmt.ExecuteUpdate();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError(failure, e.GetMessage());
        return false;
    }
}

// Serves the statements whose first parameter is the file name; a blob is the second. True means
// the statement ran, so removing a name without a row also gives true.
bool ResumeDatabase::RunForName(int which, const wxString& filename, const wxMemoryBuffer* blob,
                                const char* failure) {
    if (!IsOpen())
        return false;
    wxSQLite3Statement& s = m_s[which];
    s.Reset();
    s.Bind(1, filename);
    if (blob)
        s.Bind(2, *blob);
    return Run(s, failure);
}

bool ResumeDatabase::StoreBackupInfo(const wxString& filename, const std::string& hash,
                                     const std::string& token) {
    if (!IsOpen())
        return false;
    wxSQLite3Statement& s = m_s[storeBackup];
    s.Reset();
    s.Bind(1, filename);
    // Bound with a length, so hash and token may hold zero bytes. An empty one becomes a
    // zero-length blob, which passes NOT NULL where a null would not.
    s.Bind(2, reinterpret_cast<const unsigned char*>(hash.data()), static_cast<int>(hash.size()));
    s.Bind(3, reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
    return Run(s, "Unable to store backup resume info: %s");
}

// Both outputs are emptied first and again after an error, so a false answer comes with empty
// strings.
bool ResumeDatabase::GetBackupInfo(const wxString& filename, std::string& token,
                                   std::string& hash) {
    token.clear();
    hash.clear();
    if (!IsOpen())
        return false;
    try {
        wxSQLite3Statement& s = m_s[getBackup];
        s.Reset();
        s.Bind(1, filename);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        const bool found = rs.NextRow();
        if (found) {
            token = Bytes(rs, 0);
            hash = Bytes(rs, 1);
        }
        // Left on its row, the statement would hold the file's read lock, and another
        // connection's commit (the restore's flusher, the next batch) would wait out its busy
        // time-out.
        s.Reset();
        return found;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to query backup resume info: %s", e.GetMessage());
        token.clear();
        hash.clear();
        return false;
    }
}

std::string ResumeDatabase::GetResumeToken(const wxString& filename, const std::string& hash) {
    std::string token;
    std::string stored;
    if (!GetBackupInfo(filename, token, stored)) {
        return std::string();
    }
    if (stored == hash) {
        return token;
    }
    // Signature and hash state belong to the same old content as the token. With "h1" stored and
    // "h2" asked for, this removes the rows, and the next call finds nothing.
    RemoveFile(filename);
    return std::string();
}

bool ResumeDatabase::RemoveBackupInfo(const wxString& filename) {
    return RunForName(removeBackup, filename, nullptr, "Unable to remove backup resume info: %s");
}

bool ResumeDatabase::RemoveAllBackupInfo() {
    if (!IsOpen())
        return false;
    try {
        ExecuteUpdate("DELETE FROM backup");
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to remove backup resume info: %s", e.GetMessage());
        return false;
    }
}

namespace {
// The lookup shared by signatures and hash states. A stored empty blob counts as not found;
// without a row, or when the query throws, `out` keeps what it held before.
bool ReadBuffer(wxSQLite3Statement& s, const wxString& filename, wxMemoryBuffer& out,
                const char* failure) {
    try {
        s.Reset();
        s.Bind(1, filename);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        if (!rs.NextRow())
            return false;
        std::string bytes = Bytes(rs, 0);
        s.Reset();  // releases the read lock (GetBackupInfo)
        out.SetDataLen(0);
        out.AppendData(bytes.data(), bytes.size());
        return !bytes.empty();
    } catch (const wxSQLite3Exception& e) {
        wxLogError(failure, e.GetMessage());
        return false;
    }
}
}  // namespace

bool ResumeDatabase::StoreRdiff(const wxString& filename, const wxMemoryBuffer& rdiff) {
    return RunForName(storeRdiff, filename, &rdiff, "Unable to store rdiff info: %s");
}

bool ResumeDatabase::GetRdiff(const wxString& filename, wxMemoryBuffer& rdiff) {
    return IsOpen() && ReadBuffer(m_s[getRdiff], filename, rdiff, "Unable to query rdiff: %s");
}

bool ResumeDatabase::RemoveRdiff(const wxString& filename) {
    return RunForName(removeRdiff, filename, nullptr, "Unable to remove rdiff: %s");
}

bool ResumeDatabase::StoreShaCtx(const wxMemoryBuffer& ctx, const wxString& filename) {
    // Removed first, so a failed store leaves no earlier state behind. An empty `ctx` gives false
    // even when the removal worked.
    RemoveShaCtx(filename);
    return ctx.GetDataLen() > 0 &&
           RunForName(storeSha, filename, &ctx, "Unable to store sha_ctx info: %s");
}

bool ResumeDatabase::GetShaCtx(const wxString& filename, wxMemoryBuffer& ctx) {
    return IsOpen() && ReadBuffer(m_s[getSha], filename, ctx, "Unable to query sha_ctx: %s");
}

bool ResumeDatabase::RemoveShaCtx(const wxString& filename) {
    return RunForName(removeSha, filename, nullptr, "Unable to remove sha_ctx info: %s");
}

void ResumeDatabase::RemoveFile(const wxString& filename) {
    RemoveBackupInfo(filename);
    RemoveRdiff(filename);
    RemoveShaCtx(filename);
}

// The union drops duplicates, so a file with rows in several upload tables is listed once;
// download rows are not included. After an error the names read so far are returned, possibly
// unsorted.
wxArrayString ResumeDatabase::GetFileNames() {
    wxArrayString names;
    if (!IsOpen())
        return names;
    try {
        m_s[fileNames].Reset();
        wxSQLite3ResultSet rs = m_s[fileNames].ExecuteQuery();
        while (rs.NextRow())
            names.Add(rs.GetString(0));
        names.Sort();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to query file names from resume info: %s", e.GetMessage());
    }
    return names;
}

// Path and version together are the key, so a new resume point replaces the row before it.
bool ResumeDatabase::StoreRestoreInfo(const wxString& manifestPath, std::int64_t versionId,
                                      const wxString& localPath, int keyIndex,
                                      std::int64_t written) {
    if (!IsOpen())
        return false;
    wxSQLite3Statement& s = m_s[storeRestore];
    s.Reset();
    s.Bind(1, manifestPath);
    s.Bind(2, wxLongLong(versionId));
    s.Bind(3, localPath);
    s.Bind(4, keyIndex);
    s.Bind(5, wxLongLong(written));
    return Run(s, "Unable to store restore resume info: %s");
}

// Reads the row, then lets the part file decide. `localPath` and `keyIndex` may already be filled
// when the answer is false, so they count only with true.
bool ResumeDatabase::GetRestoreInfo(const wxString& manifestPath, std::int64_t versionId,
                                    std::int64_t expectedSize, wxString& localPath, int& keyIndex,
                                    std::int64_t& offset) {
    if (!IsOpen())
        return false;
    std::int64_t written = 0;
    try {
        wxSQLite3Statement& s = m_s[getRestore];
        s.Reset();
        s.Bind(1, manifestPath);
        s.Bind(2, wxLongLong(versionId));
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        if (!rs.NextRow())
            return false;
        localPath = rs.GetString(0);
        keyIndex = rs.GetInt(1);
        // A row without a recorded extent holds NULL, which reads as 0.
        written = rs.GetInt64(2).GetValue();
        s.Reset();  // releases the read lock (GetBackupInfo)
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to query restore resume info: %s", e.GetMessage());
        return false;
    }
    offset = FindResumeOffset(localPath, expectedSize, written);
    if (offset < 0) {
        // The part file is missing, not a regular file or too large, so its row is of no more use.
        // A failed query returned earlier and keeps the row.
        RemoveRestoreInfo(manifestPath, versionId);
        return false;
    }
    return true;
}

bool ResumeDatabase::RemoveRestoreInfo(const wxString& manifestPath, std::int64_t versionId) {
    if (!IsOpen())
        return false;
    wxSQLite3Statement& s = m_s[removeRestore];
    s.Reset();
    s.Bind(1, manifestPath);
    s.Bind(2, wxLongLong(versionId));
    return Run(s, "Unable to remove restore resume info: %s");
}

void ResumeDatabase::Cleanup() {
    if (!IsOpen())
        return;
    try {
        for (const char* table : {"backup", "rdiffs", "sha_ctx"}) {
            // Both sides are text from datetime(), so `<` means older. The tables share one try:
            // an error in one leaves the later ones for another run.
            ExecuteUpdate(wxString::Format(
                "DELETE FROM %s WHERE timestamp < datetime('now', '-2 months')", table));
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to cleanup backup resume db: %s", e.GetMessage());
    }
}

void ResumeDatabase::CleanupRestores() {
    if (!IsOpen())
        return;
    try {
        // Keys are gathered first and the query is finalized before deleting, so the table does
        // not change under an open read. A path that now names a folder counts as gone too.
        std::vector<std::pair<wxString, wxLongLong>> gone;
        wxSQLite3ResultSet rs =
            ExecuteQuery("SELECT manifest_path, version_id, local_path FROM restore");
        while (rs.NextRow()) {
            if (!RegularFileSize(rs.GetString(2))) {
                gone.emplace_back(rs.GetString(0), rs.GetInt64(1));
            }
        }
        rs.Finalize();
        for (const auto& [path, version] : gone) {
            RemoveRestoreInfo(path, version.GetValue());
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to cleanup restore resume db: %s", e.GetMessage());
    }
}
