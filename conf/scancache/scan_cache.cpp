/*
 * Keeps scanned folders, their files and the selection sets in an SQLite file, and works out from
 * stored counters which files are selected. Open must succeed first: it checks the schema version,
 * makes missing tables and loads the drives, which are then held in memory beside their rows. A
 * folder's id carries its drive in the high bits, so the rows of one drive can be found or deleted
 * by a shift of the id. Folder writes go through InSavepoint, which uses a savepoint of its own or
 * relies on the running ScanBatch. Many calls log a database failure and return false or what they
 * have, while those that find or make drive and folder rows throw it to the caller.
 */
#include "conf/scancache/scan_cache.h"

#include <algorithm>

#include <sqlite3.h>

#include <boost/regex.hpp>
#include <cwctype>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <wx/log.h>

#include "platform/locations.h"
#include "platform/volumes.h"
#include "service/db/database.h"
#include "service/db/sql_functions.h"
#include "service/selection/backup_filesystem.h"

namespace brelloc::conf {

namespace fs = std::filesystem;

namespace {

// The file's tables, in the order they are made; a change of any of them raises
// kScanCacheSchemaVersion.
const char* const kTables[][2] = {
    {"files",
     "CREATE TABLE files (\nparentId INTEGER NOT NULL,\nfilename TEXT NOT NULL,\nextension "
     "TEXT,\nfileSize INTEGER NOT NULL,\nmtime INTEGER NOT NULL,\nctime INTEGER NOT NULL,\n"
     "fileAttributes INTEGER NOT NULL,\nselected INTEGER NOT NULL,\nexcluded INTEGER NOT NULL,\n"
     "included INTEGER NOT NULL,\nchosen INTEGER NOT NULL DEFAULT 0,\nfileType INTEGER NOT "
     "NULL,\ndropped INTEGER NOT NULL DEFAULT 0,\nPRIMARY KEY (parentId,filename)\n)"},
    {"paths",
     "CREATE TABLE paths (\nid INTEGER PRIMARY KEY,\npath TEXT NOT NULL,\nscanState INTEGER NOT "
     "NULL,\nparentId INTEGER NOT NULL,\nhierarchy TEXT NOT NULL,\nfileAttributes INTEGER NOT "
     "NULL\n)"},
    {"sets",
     "CREATE TABLE sets (\nguid TEXT PRIMARY KEY NOT NULL,\nname TEXT NOT NULL,\nquery TEXT NOT "
     "NULL,\nselected INTEGER NOT NULL,\nexclusion INTEGER NOT NULL,\nreferencedPaths TEXT NOT "
     "NULL\n)"},
    {"rules",
     "CREATE TABLE rules (\nguid TEXT NOT NULL,\nquery TEXT NOT NULL,\noperator INTEGER NOT "
     "NULL,\nignore INTEGER NOT NULL\n)"},
    {"drives",
     "CREATE TABLE drives (\nid INTEGER PRIMARY KEY,\ndriveLetter TEXT NOT NULL,\nguid TEXT NOT "
     "NULL,\nlastPathId INTEGER NOT NULL\n)"},
};

// Folder paths are stored with a trailing slash, "/" included, and lookups must use the same form.
// With it the prefix "/a/b/" cannot match "/a/bc/".
wxString WithSlash(const wxString& folder) {
    return folder.EndsWith("/") ? folder : folder + "/";
}

void LogFailure(const char* what, const wxSQLite3Exception& e) {
    wxLogError("Scan cache: %s: %s", what, e.GetMessage());
}

// Runs `body`; a database failure is logged under `what` and makes the result false.
template <class Body>
bool Guarded(const char* what, Body body) {
    // Database exceptions stop here; other kinds pass through to the caller.
    try {
        body();
        return true;
    } catch (const wxSQLite3Exception& e) {
        LogFailure(what, e);
        return false;
    }
}

}  // namespace

// The callbacks registered on the connection in Open. SQLite calls back into these objects, so
// they must live, at an unchanged address, until the connection is closed.
struct ScanCache::Functions {
    // "X REGEXP Y": whether the whole of X matches the pattern Y, case-blind (perl syntax). A
    // pattern that does not compile, or any other failure, is an error of the statement: no
    // exception may cross SQLite's C frames.
    class Regexp : public wxSQLite3ScalarFunction {
    public:
        void Execute(wxSQLite3FunctionContext& ctx) override {
            try {
                // SQLite passes the right side of "X REGEXP Y" first, so argument 0 is the pattern
                // and 1 the text. A NULL on either side gives 0 rather than NULL, so a negated
                // test is true for a row without a value.
                if (ctx.GetArgCount() != 2 || ctx.IsNull(0) || ctx.IsNull(1)) {
                    ctx.SetResult(0);
                    return;
                }
                const wxString pattern = ctx.GetString(0);
                const wxString text = ctx.GetString(1);
                // Compiling costs far more than matching, so the compiled pattern is kept while
                // the same one is asked for. The null test covers the call after a failure, when
                // m_lastPattern may equal the pattern although nothing is compiled.
                if (pattern != m_lastPattern || !m_compiled) {
                    m_compiled.reset();
                    m_compiled = std::make_unique<boost::wregex>(
                        pattern.ToStdWstring(), boost::regex::perl | boost::regex::icase);
                    // Set after the compile has succeeded; a pattern that throws is therefore not
                    // remembered as compiled.
                    m_lastPattern = pattern;
                }
                ctx.SetResult(boost::regex_match(text.ToStdWstring(), *m_compiled) ? 1 : 0);
            } catch (const std::exception& e) {
                m_compiled.reset();
                ctx.SetResultError(wxString("REGEXP: ") + wxString::FromUTF8(e.what()));
            } catch (...) {
                m_compiled.reset();
                ctx.SetResultError("REGEXP: failed");
            }
        }

    private:
        // One statement asks with the same pattern row after row.
        wxString m_lastPattern;
        std::unique_ptr<boost::wregex> m_compiled;
    };
    Regexp regexp;
    LocaleCollation nocase;
};

// Takes what follows the last dot, in lower case: "a.tar.GZ" gives "gz". A name without a dot, one
// whose only dot comes first (".profile") and one ending in a dot give an empty string.
wxString ExtensionOfName(const wxString& name) {
    const size_t dot = name.rfind('.');
    if (dot == wxString::npos || dot == 0) {
        return wxString();
    }
    wxString extension(name.begin() + static_cast<std::ptrdiff_t>(dot + 1), name.end());
    extension.MakeLower();  // one string made, not two, for each file a scan finds
    return extension;
}

// The same rule as ExtensionOfName worked on bytes, to spare a toolkit string per file; the two
// must agree, since both fill the same column. "A.TXT" gives "txt" without a conversion.
std::string ExtensionOfUtf8Name(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::string();
    }
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        const auto byte = static_cast<unsigned char>(c);
        // The toolkit lower-cases through the locale: asked the same, a byte at a time while
        // both sides are ASCII; beyond that the toolkit's own answer.
        const std::wint_t lower = byte < 0x80 ? std::towlower(byte) : WEOF;
        // WEOF is above this bound as well, so one test catches a non-ASCII byte and an ASCII
        // letter whose lower case is not ASCII, as "I" can be in a Turkish locale. The whole name
        // is then handed on, which drops the letters lowered so far.
        if (lower >= 0x80) {
            return ExtensionOfName(wxString::FromUTF8(name.data(), name.size())).utf8_string();
        }
        c = static_cast<char>(lower);
    }
    return extension;
}

// A single byte of 0x80 or more sends the whole name to the UTF-8 converter, which gives an empty
// string for malformed input; callers with names from disk test them with IsUtf8Name first.
wxString NameFromUtf8(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return wxString::FromUTF8(name.data(), name.size());
        }
    }
    // Each byte its own code point; FromAscii cost as much as the converter.
    wchar_t wide[256];
    // Names that fit are widened on the stack, without the extra allocation a std::wstring may
    // need. A name of exactly 256 bytes still fits, since its length is passed and no terminator
    // is written.
    if (name.size() <= std::size(wide)) {
        std::copy(name.begin(), name.end(), wide);
        return wxString(wide, name.size());
    }
    return wxString(std::wstring(name.begin(), name.end()));
}

// A plain ASCII name, the empty one included, passes without a conversion. For the others an empty
// result can only mean failure, because the name holds at least the byte that led here.
bool IsUtf8Name(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The toolkit's strict reading, as every other reader of the cache's names does.
            return !wxString::FromUTF8(name.data(), name.size()).empty();
        }
    }
    return true;
}

// Puts a backslash before each character of kMeta, so the text matches itself inside a pattern:
// "a.b" becomes "a\.b". The result is a piece of a pattern, to be joined with others before use.
wxString EscapeRegex(const wxString& text) {
    static const wxString kMeta = "\\^$.|?*+()[]{}-/#&~ ";
    wxString out;
    for (wxUniChar c : text) {
        if (kMeta.Find(c) != wxNOT_FOUND) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Binds the values in order from position `first`, which lets one statement take several
// conditions: three values from 2 fill positions 2, 3 and 4. The statement's text must hold its
// placeholders in the same order.
void BindValues(wxSQLite3Statement& statement, const std::vector<SqlValue>& values, int first) {
    int at = first;
    for (const SqlValue& value : values) {
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            statement.Bind(at++, wxLongLong(*number));
        } else {
            statement.Bind(at++, std::get<wxString>(value));
        }
    }
}

ScanCache::ScanCache() : m_functions(std::make_unique<Functions>()) {}

// The body runs before the members are destroyed, so the connection lets go of the callbacks in
// m_functions while they still exist.
ScanCache::~ScanCache() {
    Close();
}

// An empty path means that there is no user cache folder; callers have to test for it before
// opening.
fs::path ScanCache::DefaultPath() {
    const fs::path folder = platform::userCacheDir();
    return folder.empty() ? fs::path() : folder / "scancache.dat";
}

// Closes what was open, then sets up the connection, checks the version, makes tables and indexes
// and loads the drives. m_open is set at the very end, and each failure on the way closes the file
// again, so a half-opened cache is not left behind.
bool ScanCache::Open(const fs::path& path) {
    Close();
    try {
        // One thread at a time uses it (the model's worker): no lock around every call.
        OpenStoreFile(m_db, path, 0600, true);
        m_db.ExecuteUpdate("PRAGMA synchronous = OFF");  // a cache, rebuilt when damaged
        // Pages of 16 KiB for a file made now: a scan allocates, writes and splits a quarter
        // as many.
        m_db.ExecuteUpdate("PRAGMA page_size = 16384");
        // The store default keeps a page cache of 512 KiB: a statement over a folder of 100,000
        // files then reads and writes its pages again and again, most of a check's time. The
        // program keeps this one cache open; its pages stay on the heap up to this size.
        m_db.ExecuteUpdate("PRAGMA cache_size = -32768");
        // A folder's rows are written in a savepoint inside the scan's transaction: its journal
        // of the pages it changes stays in memory, not in a file made and written per folder.
        m_db.ExecuteUpdate("PRAGMA temp_store = MEMORY");
        // Replaces SQLite's built-in NOCASE, which folds ASCII letters only, with the collation
        // held in m_functions. It is registered on the connection, not in the file, and so must be
        // set at each opening.
        m_db.SetCollation("NOCASE", &m_functions->nocase);
        // The last argument declares the function deterministic: the same pattern and text give
        // the same answer, and SQLite may reuse it.
        m_db.CreateFunction("REGEXP", 2, m_functions->regexp, true);
        if (!m_db.TableExists("meta")) {
            m_db.ExecuteUpdate("CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value)");
        }
        wxSQLite3Statement version = m_db.PrepareStatement("SELECT value FROM meta WHERE key = ?");
        version.Bind(1, "schema_version");
        wxSQLite3ResultSet row = version.ExecuteQuery();
        // A file just made has no such row, and a NULL or another number counts as out of date as
        // well. The cache is then emptied and filled again by scanning; there is no step that
        // converts old rows.
        const bool current =
            row.NextRow() && !row.IsNull(0) && row.GetInt(0, -1) == kScanCacheSchemaVersion;
        // Ends the read before the tables are touched: SQLite refuses to drop a table while a
        // query on the connection is still open.
        row.Finalize();
        m_reset = !current;
        // Without the index on paths every folder looked up reads all of them.
        if (!EnsureTables(!current) || !CreateIndexes()) {
            Close();
            return false;
        }
        // The version is written once the tables and indexes exist. If the work breaks off before
        // this, the file still counts as out of date and its tables are made afresh at the next
        // opening.
        if (!current) {
            wxSQLite3Statement store =
                m_db.PrepareStatement("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
            store.Bind(1, "schema_version");
            store.Bind(2, kScanCacheSchemaVersion);
            store.ExecuteUpdate();
        }
        LoadDrives();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error opening db %s : %s", wxString::FromUTF8(path.string()), e.GetMessage());
        Close();
        return false;
    }
    m_open = true;
    return true;
}

// With `drop`, existing tables are removed and made empty; without it only missing ones are made.
// Dropping a table takes its indexes along, which is why Open calls CreateIndexes after this.
bool ScanCache::EnsureTables(bool drop) {
    for (const auto& [name, create] : kTables) {
        try {
            const bool exists = m_db.TableExists(name);
            if (exists && drop) {
                m_db.ExecuteUpdate(wxString("DROP TABLE ") + name);
            }
            if (!exists || drop) {
                m_db.ExecuteUpdate(create);
            }
        } catch (const wxSQLite3Exception& e) {
            wxLogError("Error creating %s table: %s", name, e.GetMessage());
            return false;
        }
    }
    return true;
}

// Keeps one compiled statement per SQL text and hands it out reset, though with its old values
// still bound until the caller binds new ones. Two users of the same text share one statement, so
// asking for it again while its rows are being read ends that read. Callers such as
// WriteFolderFiles hold several of these references at once, so the container must not move its
// elements when another is added.
wxSQLite3Statement& ScanCache::Prepared(const char* sql) {
    auto kept = m_prepared.find(sql);
    if (kept == m_prepared.end()) {
        return m_prepared.emplace(sql, m_db.PrepareStatement(sql)).first->second;
    }
    try {
        kept->second.Reset();
    } catch (const wxSQLite3Exception&) {
        // The failure of its last run, reported then; the statement is reset all the same.
    }
    return kept->second;
}

// Runs the body so that its writes count together or not at all. Outside a batch it has a
// savepoint of its own; inside one, the failure is noted and the whole batch is later rolled back.
// The exception goes on to the caller in both cases.
template <class Body>
void ScanCache::InSavepoint(Body body) {
    if (m_batch != kNoBatch) {
        // A scan's batch is undone whole when a write in it fails (ScanBatch): a savepoint here
        // would copy every page it touches, for each folder, against a failure that ends the
        // scan anyway.
        try {
            body();
        } catch (const wxSQLite3Exception&) {
            // Commit reads this mark. Without it the batch would be committed with the failed
            // body's writes half done.
            m_batch = kBatchFailed;
            throw;
        }
        return;
    }
    Prepared("SAVEPOINT scan_cache").ExecuteUpdate();
    try {
        body();
        Prepared("RELEASE scan_cache").ExecuteUpdate();
    } catch (const wxSQLite3Exception&) {
        try {
            // ROLLBACK TO undoes the writes but leaves the savepoint open, so a RELEASE has to
            // follow. A second failure here is dropped, so that the caller gets the first one,
            // which tells the cause.
            Prepared("ROLLBACK TO scan_cache").ExecuteUpdate();
            Prepared("RELEASE scan_cache").ExecuteUpdate();
        } catch (const wxSQLite3Exception&) {
        }
        throw;
    }
}

// Can be called at any time, also on a cache that is not open; Open and the destructor do so. The
// conditions of the sets go as well: after reopening, StoreSet must be called again before
// ApplySetSelection can work.
void ScanCache::Close() {
    m_batch = kNoBatch;
    m_prepared.clear();  // finalized before the connection closes
    CloseQuietly(m_db);
    m_open = false;
    m_drives.clear();
    m_conditions.clear();
}

bool ScanCache::IsOpen() const {
    return m_open;
}

// Empties files and folders but keeps the drives, the sets and their conditions. Folder numbers
// start over, so ids that a caller noted before the call no longer name the same folders.
bool ScanCache::ClearCachedData() {
    try {
        RunInTransaction(m_db, [&] {
            m_db.ExecuteUpdate("DELETE FROM files WHERE 1");
            m_db.ExecuteUpdate("DELETE FROM paths WHERE 1");
            // Each drive keeps its root folder, made again below.
            for (auto& [id, drive] : m_drives) {
                drive.lastPathId = (id << kDriveShift) | kFirstScannedNumber;
                wxSQLite3Statement update =
                    m_db.PrepareStatement("UPDATE drives SET lastPathId=? WHERE id=?");
                update.Bind(1, static_cast<wxLongLong>(drive.lastPathId));
                update.Bind(2, static_cast<int>(id));
                update.ExecuteUpdate();
                // The root's row must exist, as EnsurePath ends its climb there and reads the row
                // without testing for it. Its scan state 0 makes the next scan read the folder
                // again.
                wxSQLite3Statement root = m_db.PrepareStatement(
                    "INSERT INTO paths(id, path, scanState, parentId, hierarchy, fileAttributes) "
                    "VALUES(?,?,0,0,'',0)");
                root.Bind(1, static_cast<wxLongLong>((id << kDriveShift) | kRootNumber));
                root.Bind(2, WithSlash(drive.root));
                root.ExecuteUpdate();
            }
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        LogFailure("ClearCachedData", e);
        return false;
    }
}

bool ScanCache::CreateIndexes() {
    // Run at each opening. Indexes that exist are left as they are, so this costs little on a file
    // already in use.
    return Guarded("Error creating indexes", [&] {
        RunInTransaction(m_db, [&] {
            m_db.ExecuteUpdate(
                "CREATE INDEX IF NOT EXISTS files_extension_idx ON files(extension)");
            m_db.ExecuteUpdate("CREATE INDEX IF NOT EXISTS paths_path_idx ON paths(path)");
            // A folder listed again finds its subfolders' rows by parent.
            m_db.ExecuteUpdate("CREATE INDEX IF NOT EXISTS paths_parent_idx ON paths(parentId)");
        });
    });
}

// ---- drives ----

void ScanCache::LoadDrives() {
    // Replaces the copy in memory by what the file says. Beside Open, a failed ScanBatch calls it,
    // since the rollback takes back folder numbers that the copy has already moved past.
    m_drives.clear();
    wxSQLite3ResultSet rows =
        m_db.ExecuteQuery("SELECT id, driveLetter, guid, lastPathId FROM drives");
    while (rows.NextRow()) {
        DriveEntry drive;
        drive.id = static_cast<std::uint32_t>(rows.GetInt(0));
        drive.root = rows.GetString(1);
        drive.identity = rows.GetString(2);
        // Read as 64 bits and then narrowed: an id with its top bit set does not fit a signed
        // 32-bit integer.
        drive.lastPathId = static_cast<std::uint32_t>(rows.GetInt64(3).GetValue());
        if (drive.id >= 1 && drive.id <= kMaxDrives) {
            m_drives[drive.id] = drive;
        }
    }
}

// The longest root at or above the path wins: with "/" and "/mnt/b" known, "/mnt/b/x" belongs to
// the second. The result is a copy, so its lastPathId goes stale once folders are added.
std::optional<DriveEntry> ScanCache::FindDriveForPath(const wxString& path) const {
    const DriveEntry* best = nullptr;
    for (const auto& [id, drive] : m_drives) {
        if (IsPathAtOrBelow(path.ToStdWstring(), drive.root.ToStdWstring()) &&
            (best == nullptr || drive.root.length() > best->root.length())) {
            best = &drive;
        }
    }
    return best ? std::optional<DriveEntry>(*best) : std::nullopt;
}

// Roots tell drives apart, not identities: one volume mounted at two places can have two entries,
// and the first one met is returned.
std::optional<DriveEntry> ScanCache::FindDriveByIdentity(const wxString& identity) const {
    for (const auto& [id, drive] : m_drives) {
        if (drive.identity == identity) {
            return drive;
        }
    }
    return std::nullopt;
}

std::vector<DriveEntry> ScanCache::Drives() const {
    std::vector<DriveEntry> drives;
    for (const auto& [id, drive] : m_drives) {
        drives.push_back(drive);
    }
    return drives;
}

// Returns the known drive when root and identity both match; otherwise it makes one, after
// forgetting what was at that root. Throws when no id can be freed or a write fails. Forgetting a
// drive deletes its files and folders, so ids noted for them are void afterwards.
DriveEntry ScanCache::EnsureDrive(const wxString& root, const wxString& identity) {
    for (const auto& [id, drive] : m_drives) {
        if (drive.root == root && drive.identity == identity) {
            return drive;
        }
    }
    // Another volume at a known root replaces the one there before: a root holds one volume at
    // a time, and a network or FUSE mount comes back under a new number every time.
    std::vector<std::uint32_t> replaced;
    // The ids are collected first because ForgetDrive erases from m_drives, which must not happen
    // while a loop runs over it.
    for (const auto& [id, drive] : m_drives) {
        if (drive.root == root) {
            replaced.push_back(id);
        }
    }
    for (std::uint32_t id : replaced) {
        ForgetDrive(id);
    }
    std::uint32_t id = FreeDriveId();
    if (id > kMaxDrives) {
        // Every id taken: the volumes no longer mounted where the cache saw them go.
        std::set<wxString> mounted;
        for (const platform::MountEntry& mount : platform::readMountTable()) {
            mounted.insert(wxString::FromUTF8(mount.mountPoint));
        }
        std::vector<std::uint32_t> gone;
        for (const auto& [known, drive] : m_drives) {
            // Forgotten here are drives whose root is not a mount point at the moment. Their rows
            // are lost and come back with a new scan, whereas a drive still mounted keeps its own.
            if (mounted.count(drive.root) == 0) {
                gone.push_back(known);
            }
        }
        for (std::uint32_t known : gone) {
            ForgetDrive(known);
        }
        id = FreeDriveId();
    }
    if (id > kMaxDrives) {
        throw wxSQLite3Exception(SQLITE_FULL, "no free drive id");
    }
    DriveEntry drive{id, root, identity, (id << kDriveShift) | kFirstScannedNumber};
    // The drive's row and its root folder's row are written together: a drive without a root row
    // would leave EnsurePath nothing to climb to. The entry in memory follows after the savepoint,
    // so a failed write leaves no drive there that the file lacks.
    RunInSavepoint(m_db, "drive", [&] {
        wxSQLite3Statement insert = m_db.PrepareStatement(
            "INSERT INTO drives(id, driveLetter, guid, lastPathId) VALUES(?, ?, ?, ?)");
        insert.Bind(1, static_cast<int>(id));
        insert.Bind(2, root);
        insert.Bind(3, identity);
        insert.Bind(4, static_cast<wxLongLong>(drive.lastPathId));
        insert.ExecuteUpdate();
        wxSQLite3Statement path = m_db.PrepareStatement(
            "INSERT OR REPLACE INTO paths(id, path, scanState, parentId, hierarchy, "
            "fileAttributes) VALUES(?,?,0,0,'',0)");
        path.Bind(1, static_cast<wxLongLong>((id << kDriveShift) | kRootNumber));
        path.Bind(2, WithSlash(root));
        path.ExecuteUpdate();
    });
    m_drives[id] = drive;
    return drive;
}

// The lowest id not in use: with 1 and 3 taken it gives 2. When none is left the result is
// kMaxDrives + 1, and the caller has to test for that. Ids of forgotten drives are given out
// again, which is why ForgetDrive must remove their rows.
std::uint32_t ScanCache::FreeDriveId() const {
    std::uint32_t id = 1;
    while (id <= kMaxDrives && m_drives.count(id) != 0) {
        ++id;
    }
    return id;
}

// The high bits of a folder's id are its drive: on drive 2 the id is 2 << 23 plus the folder's
// number, and shifting it by 23 gives 2 again. The 23 written in the SQL here and in FindPath and
// RemoveGoneSubfolders must equal kDriveShift.
void ScanCache::ForgetDrive(std::uint32_t id) {
    RunInSavepoint(m_db, "forget", [&] {
        for (const char* sql :
             {"DELETE FROM files WHERE (parentId >> 23)=?", "DELETE FROM paths WHERE (id >> 23)=?",
              "DELETE FROM drives WHERE id=?"}) {
            wxSQLite3Statement remove = m_db.PrepareStatement(sql);
            remove.Bind(1, static_cast<int>(id));
            remove.ExecuteUpdate();
        }
    });
    m_drives.erase(id);
}

// ---- folders ----

PathEntry ScanCache::ReadPath(wxSQLite3ResultSet& rows) {
    // Reads by position: each SELECT handed to this must name id, path, scanState, parentId,
    // hierarchy and fileAttributes in that order.
    PathEntry entry;
    entry.id = static_cast<std::uint32_t>(rows.GetInt64(0).GetValue());
    entry.path = rows.GetString(1);
    entry.scanState = rows.GetInt(2);
    entry.parentId = static_cast<std::uint32_t>(rows.GetInt64(3).GetValue());
    entry.hierarchy = rows.GetString(4);
    entry.attributes = static_cast<std::uint32_t>(rows.GetInt64(5).GetValue());
    return entry;
}

std::optional<PathEntry> ScanCache::ReadOnePath(wxSQLite3Statement& query) {
    std::optional<PathEntry> entry;
    {
        // The inner block ends the result set before the statement is reset.
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (rows.NextRow()) {
            entry = ReadPath(rows);
        }
    }
    query.Reset();  // no read left open on the kept statement
    return entry;
}

std::optional<PathEntry> ScanCache::GetPathEntry(std::uint32_t id) {
    wxSQLite3Statement& query = Prepared(
        "SELECT id, path, scanState, parentId, hierarchy, fileAttributes FROM paths WHERE id=?");
    query.Bind(1, static_cast<wxLongLong>(id));
    return ReadOnePath(query);
}

// Looks on one drive only, the one with the longest root over the folder, because the same path
// can have rows on two drives. No drive and no row both give nothing, while a database failure
// throws.
std::optional<PathEntry> ScanCache::FindPath(const wxString& folder) {
    const std::optional<DriveEntry> drive = FindDriveForPath(folder);
    if (!drive) {
        return std::nullopt;
    }
    wxSQLite3Statement& query = Prepared(
        "SELECT id, path, scanState, parentId, hierarchy, fileAttributes FROM paths WHERE "
        "(id >> 23)=? AND path=?");
    query.Bind(1, static_cast<int>(drive->id));
    query.Bind(2, WithSlash(folder));
    return ReadOnePath(query);
}

// Numbers the new folders in a row from the drive's lastPathId, which holds the next free number
// despite its name. The caller must know that none of the paths has a row: nothing here or in the
// table's keys prevents a second one. Throws when the numbers run out or a write fails.
std::vector<PathEntry> ScanCache::InsertPaths(std::uint32_t driveId, const PathEntry& parent,
                                              const std::vector<wxString>& paths) {
    DriveEntry& drive = m_drives.at(driveId);
    const std::uint32_t first = drive.lastPathId;
    // Keeps numbers from spilling into the drive's bits. With 3 left below the mask, 3 folders
    // pass and 4 throw before a row is written.
    if (paths.size() > kPathNumberMask - (first & kPathNumberMask)) {
        throw wxSQLite3Exception(SQLITE_FULL, "no free folder number on " + drive.root);
    }
    // The ids of the folders above, nearest first. A child of the root R gets "R", and a folder
    // below that child C gets "C,R". All folders added in one call share the parent and so this
    // text.
    const wxString hierarchy = parent.hierarchy.empty()
                                   ? wxString() << parent.id
                                   : (wxString() << parent.id) + "," + parent.hierarchy;
    std::vector<PathEntry> entries;
    entries.reserve(paths.size());
    // The rows and the drive's next number together, in one savepoint.
    InSavepoint([&] {
        wxSQLite3Statement& insert = Prepared(
            "INSERT INTO paths(id, path, scanState, parentId, hierarchy, fileAttributes) "
            "VALUES(?,?,0,?,?,0)");
        for (const wxString& path : paths) {
            PathEntry& entry = entries.emplace_back();
            entry.id = first + static_cast<std::uint32_t>(entries.size() - 1);
            entry.path = path;
            entry.parentId = parent.id;
            entry.hierarchy = hierarchy;
            // A statement that has run must be reset before it takes new values.
            insert.Reset();
            insert.Bind(1, static_cast<wxLongLong>(entry.id));
            insert.Bind(2, entry.path);
            insert.Bind(3, static_cast<wxLongLong>(entry.parentId));
            insert.Bind(4, entry.hierarchy);
            insert.ExecuteUpdate();
        }
        wxSQLite3Statement& next = Prepared("UPDATE drives SET lastPathId=? WHERE id=?");
        next.Bind(1, static_cast<wxLongLong>(first + paths.size()));
        next.Bind(2, static_cast<int>(drive.id));
        next.ExecuteUpdate();
    });
    // Moved on after the savepoint has succeeded. If the writes throw, the copy in memory still
    // agrees with the row in the file.
    drive.lastPathId = first + static_cast<std::uint32_t>(paths.size());
    return entries;
}

// The parent's path ends with a slash already, so "/a/" and "b" give "/a/b/". Names must have no
// row yet; the scan sees to that by leaving out the ones ReplaceFolderListing reported as kept.
std::vector<PathEntry> ScanCache::AddSubfolders(const PathEntry& parent,
                                                const std::vector<std::string_view>& names) {
    std::vector<wxString> paths;
    paths.reserve(names.size());
    for (const std::string_view name : names) {
        paths.push_back(parent.path + NameFromUtf8(name) + "/");
    }
    return InsertPaths(DriveOfPathId(parent.id), parent, paths);
}

// Finds the folder's row or makes it, together with those missing above it, by calling itself for
// the parent until a known row or the drive's root is reached. The row found can belong to another
// drive than the one given, as FindPath chooses by the longest root. Throws for a folder outside
// the drive and on database failures.
PathEntry ScanCache::EnsurePath(const DriveEntry& driveEntry, const wxString& folder) {
    const wxString wanted = WithSlash(folder);
    if (std::optional<PathEntry> found = FindPath(wanted)) {
        return *found;
    }
    const wxString root = WithSlash(driveEntry.root);
    if (!IsPathAtOrBelow(wanted.ToStdWstring(), driveEntry.root.ToStdWstring())) {
        throw wxSQLite3Exception(SQLITE_MISUSE, "folder outside its drive: " + folder);
    }
    // The search starts before the trailing slash: in "/a/b/c/" it finds the slash at 4, and the
    // parent is the first 5 characters, "/a/b/".
    const size_t cut = wanted.rfind('/', wanted.length() - 2);
    const PathEntry parent = wanted == root || cut == wxString::npos
                                 ? *GetPathEntry((driveEntry.id << kDriveShift) | kRootNumber)
                                 : EnsurePath(driveEntry, wanted.substr(0, cut + 1));
    return InsertPaths(driveEntry.id, parent, {wanted}).front();
}

// Sets the state and nothing else. The scan calls it after the folder's rows are written, since
// the state vouches for them.
bool ScanCache::SetScanState(std::uint32_t id, int state) {
    return Guarded("SetScanState", [&] {
        wxSQLite3Statement& update = Prepared("UPDATE paths SET scanState=? WHERE id=?");
        update.Bind(1, state);
        update.Bind(2, static_cast<wxLongLong>(id));
        update.ExecuteUpdate();
    });
}

std::vector<PathEntry> ScanCache::PathsUnder(const wxString& folder) {
    std::vector<PathEntry> paths;
    try {
        const wxString base = WithSlash(folder);
        // A prefix at a separator: "/home/" must not find "/mnt/b/home/"; GLOB with the folder's
        // metacharacters made literal keeps the comparison exact and case-sensitive.
        wxSQLite3Statement query = m_db.PrepareStatement(
            "SELECT id, path, scanState, parentId, hierarchy, fileAttributes FROM paths WHERE "
            "path GLOB ? ORDER BY path");
        query.Bind(1, wxString::FromUTF8(EscapeGlob(base.utf8_string())) + "*");
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        while (rows.NextRow()) {
            paths.push_back(ReadPath(rows));
        }
    } catch (const wxSQLite3Exception& e) {
        LogFailure("PathsUnder", e);
    }
    return paths;
}

std::vector<std::uint32_t> ScanCache::PathIdsUnder(const wxString& folder) {
    std::vector<std::uint32_t> ids;
    for (const PathEntry& entry : PathsUnder(folder)) {
        ids.push_back(entry.id);
    }
    return ids;
}

// ---- files ----

void ScanCache::ReadFile(wxSQLite3ResultSet& rows, ScanFileRow& row) {
    // Reads by position in the order of kFileColumns, so a column added there must be added here
    // too.
    row.parentId = static_cast<std::uint32_t>(rows.GetInt64(0).GetValue());
    // Swapped in: this toolkit's strings have no moves, and a copy costs an allocation.
    wxString name = rows.GetString(1);
    wxString extension = rows.GetString(2);
    row.name.swap(name);
    row.extension.swap(extension);
    row.size = rows.GetInt64(3).GetValue();
    row.mtime = rows.GetInt64(4).GetValue();
    row.ctime = rows.GetInt64(5).GetValue();
    row.attributes = static_cast<std::uint32_t>(rows.GetInt64(6).GetValue());
    row.selected = rows.GetInt(7);
    row.excluded = rows.GetInt(8);
    row.included = rows.GetInt(9);
    row.chosen = rows.GetInt(10);
    row.fileType = rows.GetInt(11);
    row.dropped = rows.GetInt(12);
}

namespace {
// The one list of columns for reading and inserting. ReadFile's positions and the 13 values of the
// insert in WriteFolderFiles depend on its order.
const char* const kFileColumns =
    "parentId, filename, extension, fileSize, mtime, ctime, fileAttributes, selected, excluded, "
    "included, chosen, fileType, dropped";
}

// Compares the stored names with the listed ones and writes the difference. With "a" and "b"
// stored and "b" and "c" listed, "b" is updated, "c" inserted and "a" deleted. A file still there
// keeps its row, and with it the selection counters, which deleting and inserting anew would lose.
// Must run inside InSavepoint, as its writes belong together, and each name may appear once in
// `rows`.
void ScanCache::WriteFolderFiles(std::uint32_t parentId, const std::vector<ListedFile>& rows) {
    // Names as the stored bytes: no toolkit string is made for a name read or written.
    std::unordered_set<std::string> present;
    {
        wxSQLite3Statement& names = Prepared("SELECT filename FROM files WHERE parentId=?");
        names.Bind(1, static_cast<wxLongLong>(parentId));
        wxSQLite3ResultSet found = names.ExecuteQuery();
        while (found.NextRow()) {
            int length = 0;
            const unsigned char* bytes = found.GetBlob(0, length);
            present.emplace(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        }
    }
    // Leaves out selected, excluded, included, chosen and dropped: those come from the user's
    // choices and the sets, not from the disk. Values in `rows` for them count for new files only.
    wxSQLite3Statement& update = Prepared(
        "UPDATE files SET extension=?, fileSize=?, mtime=?, ctime=?, fileAttributes=?, "
        "fileType=? WHERE parentId=? AND filename=?");
    static const std::string kInsert =
        std::string("INSERT INTO files(") + kFileColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,0)";
    wxSQLite3Statement& insert = Prepared(kInsert.c_str());
    for (const ListedFile& row : rows) {
        // The erase both tests for the name and crosses it off, so what remains in `present` after
        // the loop is what the disk no longer has. The first test spares a folder listed for the
        // first time a lookup per file.
        if (!present.empty() && present.erase(row.name) != 0) {
            update.Reset();
            update.Bind(1, row.extension.c_str());
            update.Bind(2, wxLongLong(row.size));
            update.Bind(3, wxLongLong(row.mtime));
            update.Bind(4, wxLongLong(row.ctime));
            update.Bind(5, static_cast<wxLongLong>(row.attributes));
            update.Bind(6, row.fileType);
            update.Bind(7, static_cast<wxLongLong>(parentId));
            update.Bind(8, row.name.c_str());
            update.ExecuteUpdate();
            continue;
        }
        insert.Reset();
        insert.Bind(1, static_cast<wxLongLong>(parentId));
        insert.Bind(2, row.name.c_str());
        insert.Bind(3, row.extension.c_str());
        insert.Bind(4, wxLongLong(row.size));
        insert.Bind(5, wxLongLong(row.mtime));
        insert.Bind(6, wxLongLong(row.ctime));
        insert.Bind(7, static_cast<wxLongLong>(row.attributes));
        insert.Bind(8, row.chosen != 0 && row.excluded == 0 ? 1 : 0);
        insert.Bind(9, row.excluded);
        insert.Bind(10, row.included);
        insert.Bind(11, row.chosen);
        insert.Bind(12, row.fileType);
        insert.ExecuteUpdate();
    }
    wxSQLite3Statement& remove = Prepared("DELETE FROM files WHERE parentId=? AND filename=?");
    for (const std::string& gone : present) {
        remove.Reset();
        remove.Bind(1, static_cast<wxLongLong>(parentId));
        remove.Bind(2, gone.c_str());
        remove.ExecuteUpdate();
    }
}

// Sorts the folder's known children into those still on disk, returned in `kept` with their rows,
// and those gone, deleted with everything below them. A child is gone as soon as its name is
// missing from `subfolders`, so that list must be complete.
void ScanCache::RemoveGoneSubfolders(const PathEntry& folder,
                                     const std::vector<std::string>& subfolders,
                                     std::vector<std::pair<std::string, PathEntry>>& kept) {
    const std::unordered_set<std::string_view> present(subfolders.begin(), subfolders.end());
    const std::string base = folder.path.utf8_string();
    std::vector<wxString> gone;
    wxSQLite3Statement& children = Prepared(
        "SELECT id, path, scanState, parentId, hierarchy, fileAttributes FROM paths WHERE "
        "parentId=?");
    children.Bind(1, static_cast<wxLongLong>(folder.id));
    {
        wxSQLite3ResultSet rows = children.ExecuteQuery();
        while (rows.NextRow()) {
            PathEntry entry = ReadPath(rows);
            const std::string path = entry.path.utf8_string();
            if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 ||
                path.back() != '/') {
                continue;
            }
            // Cuts the name out between the parent's path and the last slash: for "/a/" and
            // "/a/b/" it takes 5 - 3 - 1 = 1 byte from position 3, "b".
            std::string name = path.substr(base.size(), path.size() - base.size() - 1);
            if (present.count(name) != 0) {
                kept.emplace_back(std::move(name), std::move(entry));
            } else {
                gone.push_back(std::move(entry.path));
            }
        }
    }
    children.Reset();  // no read left open while its rows are deleted
    // A gone folder's rows and everything below it are one range of paths on its drive: every
    // path starting with "/a/gone/" lies in ["/a/gone/", "/a/gone0"), '0' following '/'. Two
    // statements for the range, however many folders and files it holds.
    const char* const kBelow = "path>=?1 AND path<?2 AND (id >> 23)=?3";
    static const std::string kFiles =
        std::string("DELETE FROM files WHERE parentId IN (SELECT id FROM paths WHERE ") + kBelow +
        ")";
    static const std::string kPaths = std::string("DELETE FROM paths WHERE ") + kBelow;
    for (const wxString& path : gone) {
        // The slash at the end gives way to "0", the next character in byte order, which makes the
        // upper end of the range: "/a/gone/" becomes "/a/gone0".
        const wxString end = path.substr(0, path.length() - 1) + "0";
        // Files go first, because their DELETE finds the folders' ids in `paths`; the other way
        // round the files would stay behind without a folder.
        for (const std::string* sql : {&kFiles, &kPaths}) {
            wxSQLite3Statement& remove = Prepared(sql->c_str());
            remove.Bind(1, path);
            remove.Bind(2, end);
            // Limited to the parent's drive: rows of another volume once mounted below the gone
            // folder are kept.
            remove.Bind(3, static_cast<int>(DriveOfPathId(folder.id)));
            remove.ExecuteUpdate();
        }
    }
}

bool ScanCache::ReplaceFolderFiles(std::uint32_t parentId, const std::vector<ScanFileRow>& rows) {
    std::vector<ListedFile> listed;
    listed.reserve(rows.size());
    for (const ScanFileRow& row : rows) {
        // The values are matched to ListedFile's fields by position, so the order here must follow
        // the struct.
        listed.push_back({row.name.utf8_string(), row.extension.utf8_string(), row.size, row.mtime,
                          row.ctime, row.attributes, row.excluded, row.included, row.chosen,
                          row.fileType});
    }
    // Inside a scan's batch (ScanBatch) or a transaction of its own.
    return Guarded("ReplaceFolderFiles",
                   [&] { InSavepoint([&] { WriteFolderFiles(parentId, listed); }); });
}

// Files and subfolders are replaced in one step, so the cache does not show a folder's new files
// beside its old subfolders. New subfolders get no rows here; the caller adds them with
// AddSubfolders. `kept` is emptied first and again on failure, when it may be partly filled with
// rows whose state was undone.
bool ScanCache::ReplaceFolderListing(const PathEntry& folder, const std::vector<ListedFile>& rows,
                                     const std::vector<std::string>& subfolders,
                                     std::vector<std::pair<std::string, PathEntry>>& kept) {
    kept.clear();
    const bool ok = Guarded("ReplaceFolderListing", [&] {
        InSavepoint([&] {
            WriteFolderFiles(folder.id, rows);
            RemoveGoneSubfolders(folder, subfolders, kept);
        });
    });
    if (!ok) {
        kept.clear();
    }
    return ok;
}
// Nothing comes back both when there is no such row and when the read fails; the failure is told
// apart only by the log.
std::optional<ScanFileRow> ScanCache::GetFileEntry(std::uint32_t parentId, const wxString& name) {
    try {
        wxSQLite3Statement query = m_db.PrepareStatement(
            wxString("SELECT ") + kFileColumns + " FROM files WHERE parentId=? AND filename=?");
        query.Bind(1, static_cast<wxLongLong>(parentId));
        query.Bind(2, name);
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (rows.NextRow()) {
            ScanFileRow row;
            ReadFile(rows, row);
            return row;
        }
    } catch (const wxSQLite3Exception& e) {
        LogFailure("GetFileEntry", e);
    }
    return std::nullopt;
}

// A limit of 0 means no limit. The rows are ordered by name, so a limit gives the first names. A
// failure leaves the rows read so far in the result.
std::vector<ScanFileRow> ScanCache::GetFolderFiles(std::uint32_t parentId, std::size_t limit) {
    std::vector<ScanFileRow> files;
    try {
        // Room for every row at once: growing the vector moves each row it holds, and a
        // folder's list can be 100,000 rows.
        wxSQLite3Statement& count = Prepared("SELECT COUNT(*) FROM files WHERE parentId=?");
        count.Bind(1, static_cast<wxLongLong>(parentId));
        const std::size_t rowCount = static_cast<std::size_t>(count.ExecuteScalar());
        count.Reset();
        // With 100,000 files and a limit of 200 there is room for 200 rows; with a limit above the
        // count, room for the count.
        files.reserve(limit == 0 ? rowCount : std::min(limit, rowCount));
        wxSQLite3Statement query =
            m_db.PrepareStatement(wxString("SELECT ") + kFileColumns +
                                  " FROM files WHERE parentId=? ORDER BY filename LIMIT ?");
        query.Bind(1, static_cast<wxLongLong>(parentId));
        // SQLite takes a negative LIMIT as none.
        query.Bind(2, limit == 0 ? wxLongLong(-1) : wxLongLong(static_cast<wxLongLong_t>(limit)));
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        while (rows.NextRow()) {
            ReadFile(rows, files.emplace_back());
        }
    } catch (const wxSQLite3Exception& e) {
        LogFailure("GetFolderFiles", e);
    }
    return files;
}

bool ScanCache::GetFiles(const SqlCondition& condition, std::int64_t limit, std::int64_t offset,
                         const wxString& pattern, bool showGrayListed,
                         std::vector<ScanFileRow>& rows) {
    // The condition "0" matches no file, so the query is spared. It counts as success, with
    // nothing added to `rows`.
    if (condition.text == "0") {
        return true;
    }
    try {
        // Worked on as a copy, because the clauses and values added below belong to this query
        // alone. Each step wraps the text so far in brackets, or an OR inside it would escape the
        // added AND.
        SqlCondition where = condition;
        if (!showGrayListed) {
            where.text = "(" + where.text + ") AND fileType=0";
        }
        wxString words = pattern;
        // Stars are dropped, not treated as wildcards: "*.txt" finds names with ".txt" anywhere in
        // them. A pattern of stars alone leaves no words and matches each name.
        words.Replace("*", wxString());
        if (!pattern.empty()) {
            // The name holds the words anywhere; LIKE's own wildcards in them are literal.
            wxString literal;
            // "50%_a" becomes "50\%\_a", so the percent sign and the underscore stand for
            // themselves under the ESCAPE clause.
            for (const wxUniChar c : words) {
                if (c == '%' || c == '_' || c == '\\') {
                    literal += '\\';
                }
                literal += c;
            }
            where.text = "(" + where.text + ") AND filename LIKE ? ESCAPE '\\'";
            where.values.emplace_back("%" + literal + "%");
        }
        wxSQLite3Statement query =
            m_db.PrepareStatement(wxString("SELECT ") + kFileColumns + " FROM files WHERE " +
                                  where.text + " LIMIT ? OFFSET ?");
        BindValues(query, where.values);
        // The values of the condition and the pattern come first, as in the text. With 2 of them,
        // the limit goes to position 3 and the offset to 4.
        const int next = static_cast<int>(where.values.size()) + 1;
        query.Bind(next, wxLongLong(limit > 0 ? limit : -1));
        query.Bind(next + 1, wxLongLong(std::max<std::int64_t>(offset, 0)));
        rows.reserve(rows.size() + static_cast<std::size_t>(limit > 0 ? limit : 1000));
        wxSQLite3ResultSet found = query.ExecuteQuery();
        while (found.NextRow()) {
            // Asked before each row, so another thread can end a long query. The exchange clears
            // the request, which therefore stops one query and not the next. The rows found until
            // then stay, and the call still returns true.
            if (cancelFileQuery.exchange(false)) {
                break;
            }
            ReadFile(found, rows.emplace_back());
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        LogFailure("GetFiles", e);
        return false;
    }
}

// Opens the transaction that a scan's writes share until Commit or the destructor ends it. While
// it lasts, InSavepoint makes no savepoints on this cache.
ScanBatch::ScanBatch(ScanCache& cache) : m_cache(cache) {
    Begin();
}

// Ends the transaction without starting another, on each way out of the scan.
ScanBatch::~ScanBatch() {
    Commit(false);
}

void ScanBatch::Begin() {
    try {
        m_cache.m_db.Begin();
        // Set after the transaction has really begun. If Begin fails, the cache stays outside a
        // batch and each write falls back to a savepoint of its own.
        m_cache.m_batch = ScanCache::kInBatch;
    } catch (const wxSQLite3Exception& e) {
        LogFailure("ScanBatch", e);
    }
}

// Commits, or rolls back when a write inside InSavepoint has failed, and with `again` opens the
// next transaction. Does nothing without a running batch, so a batch that failed to begin is not
// tried again here.
void ScanBatch::Commit(bool again) {
    if (m_cache.m_batch == ScanCache::kNoBatch) {
        return;
    }
    const bool failed = m_cache.m_batch == ScanCache::kBatchFailed;
    m_cache.m_batch = ScanCache::kNoBatch;
    if (failed) {
        // What the failed write left half done goes with the rest of the batch.
        RollbackQuietly(m_cache.m_db);
        // The rollback took back the drives' next folder numbers in the file, while InsertPaths
        // had already raised them in memory. Reading them again brings the two together.
        Guarded("ScanBatch", [&] { m_cache.LoadDrives(); });
    } else {
        try {
            m_cache.m_db.Commit();
        } catch (const wxSQLite3Exception& e) {
            LogFailure("ScanBatch", e);
            RollbackQuietly(m_cache.m_db);
        }
    }
    if (again) {
        Begin();
    }
}

// ---- sets and counters ----

bool ScanCache::StoreSet(const wxString& guid, const wxString& name, const SqlCondition& condition,
                         bool selected, bool exclusion) {
    // Stores the set and remembers its condition, but leaves the files' counters as they are;
    // ApplySetSelection changes those. Storing a known guid again replaces its row.
    try {
        wxSQLite3Statement store = m_db.PrepareStatement(
            "INSERT OR REPLACE INTO sets(guid, name, query, selected, exclusion, "
            "referencedPaths) VALUES(?,?,?,?,?,'')");
        store.Bind(1, guid);
        store.Bind(2, name);
        store.Bind(3, condition.text);
        store.Bind(4, selected ? 1 : 0);
        store.Bind(5, exclusion ? 1 : 0);
        store.ExecuteUpdate();
        // The table holds the condition's text without its bound values, so this copy in memory is
        // the one that can be run.
        m_conditions[guid] = condition;
        return true;
    } catch (const wxSQLite3Exception& e) {
        LogFailure("StoreSet", e);
        return false;
    }
}

// The counters of the files are not lowered here. A set still applied must be taken back with
// ApplySetSelection first, as its condition is gone afterwards.
bool ScanCache::RemoveSet(const wxString& guid) {
    return Guarded("RemoveSet", [&] {
        wxSQLite3Statement remove = m_db.PrepareStatement("DELETE FROM sets WHERE guid = ?");
        remove.Bind(1, guid);
        remove.ExecuteUpdate();
        m_conditions.erase(guid);
    });
}

// Also empty for a set whose row is in the file but which has not been stored since the cache was
// opened.
std::optional<SqlCondition> ScanCache::SetCondition(const wxString& guid) const {
    const auto it = m_conditions.find(guid);
    return it == m_conditions.end() ? std::nullopt : std::optional<SqlCondition>(it->second);
}

// Raises or lowers by one the counter of the files that match both the set and `within`, and works
// out their selection anew. Counting lets several sets cover one file: it stays included until the
// last of them is taken back. A second call with the same value counts again, so calls must pair
// up with the set's real changes.
bool ScanCache::ApplySetSelection(const wxString& guid, bool selected, const SqlCondition& within) {
    const auto it = m_conditions.find(guid);
    if (it == m_conditions.end()) {
        wxLogError("Scan cache: no condition for the set %s", guid);
        return false;
    }
    return Guarded("ApplySetSelection", [&] {
        bool exclusion = false;
        {
            // The kind is read in a block of its own, so that the read is closed before the
            // transaction starts. A set without a row is taken as an including one.
            wxSQLite3Statement kind =
                m_db.PrepareStatement("SELECT exclusion FROM sets WHERE guid=?");
            kind.Bind(1, guid);
            wxSQLite3ResultSet row = kind.ExecuteQuery();
            exclusion = row.NextRow() && row.GetInt(0) != 0;
        }
        const wxString counter = exclusion ? "excluded" : "included";
        // Lowering stops at 0. A file that came into the cache after the set was applied has not
        // been counted for it, and would otherwise fall to -1.
        const wxString step = selected ? counter + "+1" : "MAX(" + counter + "-1,0)";
        // In an UPDATE, SQL reads a column's old value, so the step is written out again inside
        // the CASE. Taking back the last exclusion of an included file gives MAX(1-1,0) = 0 and
        // selects it; reading `excluded` there would still see 1. An exclusion or a drop outweighs
        // an inclusion or the user's own choice.
        RunInTransaction(m_db, [&] {
            // The counter and the result in one statement: `selected` reads the new counters.
            wxString sql = "UPDATE files SET " + counter + "=" + step + ", selected=(CASE WHEN " +
                           (exclusion ? step : wxString("excluded")) +
                           ">0 OR dropped<>0 THEN 0 WHEN " +
                           (exclusion ? wxString("included") : step) +
                           ">0 OR chosen<>0 THEN 1 ELSE 0 END) WHERE (" + it->second.text +
                           ") AND (" + within.text + ")";
            wxSQLite3Statement update = m_db.PrepareStatement(sql);
            BindValues(update, it->second.values);
            // The placeholders of `within` follow the set's own in the text: after 2 values for
            // the set, they start at 3.
            BindValues(update, within.values, static_cast<int>(it->second.values.size()) + 1);
            update.ExecuteUpdate();
            // Marked in the same transaction, so the set's state and the counters change together.
            wxSQLite3Statement mark =
                m_db.PrepareStatement("UPDATE sets SET selected=? WHERE guid=?");
            mark.Bind(1, selected ? 1 : 0);
            mark.Bind(2, guid);
            mark.ExecuteUpdate();
        });
    });
}

bool ScanCache::UpdateChosen(
    const std::vector<std::uint32_t>& parentIds,
    const std::function<bool(const PathEntry&, const wxString& name)>& chosen,
    const std::function<bool(const PathEntry&, const wxString& name)>& grayListed,
    std::atomic<std::int64_t>* examined) {
    // Asks the callbacks about each file of the given folders and writes only the files whose
    // answer differs from the stored one. The set counters and `dropped` are read but not changed,
    // and `selected` follows from them in the same order of rank as in ApplySetSelection. A
    // failure undoes the changes for all the folders.
    return Guarded("UpdateChosen", [&] {
        RunInTransaction(m_db, [&] {
            // A folder's check changes each of its files the same way: one statement for them
            // all; otherwise a statement for each file changed.
            const char* const kSet =
                "UPDATE files SET chosen=?1, fileType=?2, selected=(CASE WHEN excluded>0 OR "
                "dropped<>0 THEN 0 WHEN included>0 OR ?1<>0 THEN 1 ELSE 0 END) WHERE ";
            // The numbered placeholder ?1 appears twice in the text but is bound once. The files
            // table has an ordinary rowid, which finds a row without comparing names.
            wxSQLite3Statement update = m_db.PrepareStatement(wxString(kSet) + "rowid=?3");
            wxSQLite3Statement updateFolder = m_db.PrepareStatement(wxString(kSet) + "parentId=?3");
            for (std::uint32_t parentId : parentIds) {
                const std::optional<PathEntry> folder = GetPathEntry(parentId);
                // An id without a row, for instance of a folder deleted since the caller noted it,
                // is passed over and is no failure.
                if (!folder) {
                    continue;
                }
                struct Change {
                    wxLongLong rowid;
                    int chosen;
                    int fileType;
                };
                std::vector<Change> changes;
                std::size_t files = 0;
                {
                    // The changes are gathered first and written after this block, so rows are not
                    // updated under the query that reads them.
                    wxSQLite3Statement& names = Prepared(
                        "SELECT filename, chosen, fileType, rowid FROM files WHERE parentId=?");
                    names.Bind(1, static_cast<wxLongLong>(parentId));
                    wxSQLite3ResultSet rows = names.ExecuteQuery();
                    while (rows.NextRow()) {
                        ++files;
                        const wxString name = rows.GetString(0);
                        const int now = chosen(*folder, name) ? 1 : 0;
                        // Without the callback the stored type is kept, so a caller can renew the
                        // choice alone.
                        const int type = !grayListed                 ? rows.GetInt(2)
                                         : grayListed(*folder, name) ? 1
                                                                     : 0;
                        if (now != rows.GetInt(1) || type != rows.GetInt(2)) {
                            changes.push_back({rows.GetInt64(3), now, type});
                        }
                    }
                }
                // Counts files looked at, not files changed, and moves on a folder at a time;
                // another thread can read it as progress.
                if (examined != nullptr) {
                    examined->fetch_add(static_cast<std::int64_t>(files));
                }
                const auto alike = [&](const Change& change) {
                    return change.chosen == changes.front().chosen &&
                           change.fileType == changes.front().fileType;
                };
                // One statement for the folder is right only if each of its files changes, and to
                // the same values. In a folder of 1,000 files newly chosen it replaces 1,000
                // updates; if one of them was chosen already, 999 changes do not equal 1,000 and
                // the files are written one by one.
                if (changes.size() > 1 && changes.size() == files &&
                    std::all_of(changes.begin(), changes.end(), alike)) {
                    updateFolder.Reset();
                    updateFolder.Bind(1, changes.front().chosen);
                    updateFolder.Bind(2, changes.front().fileType);
                    updateFolder.Bind(3, static_cast<wxLongLong>(parentId));
                    updateFolder.ExecuteUpdate();
                    continue;
                }
                for (const Change& change : changes) {
                    update.Reset();
                    update.Bind(1, change.chosen);
                    update.Bind(2, change.fileType);
                    update.Bind(3, change.rowid);
                    update.ExecuteUpdate();
                }
            }
        });
    });
}

bool ScanCache::SetDropped(std::uint32_t parentId, const std::vector<wxString>& names,
                           bool dropped) {
    // Sets or clears the mark on the named files of one folder. `included` and `chosen` are left
    // alone, so clearing the mark gives a file the selection that they call for. A name without a
    // row changes nothing and is no failure.
    return Guarded("SetDropped", [&] {
        RunInTransaction(m_db, [&] {
            wxSQLite3Statement& update = Prepared(
                "UPDATE files SET dropped=?1, selected=(CASE WHEN excluded>0 OR ?1<>0 THEN 0 WHEN "
                "included>0 OR chosen<>0 THEN 1 ELSE 0 END) WHERE parentId=?2 AND filename=?3");
            for (const wxString& name : names) {
                update.Reset();
                update.Bind(1, dropped ? 1 : 0);
                update.Bind(2, static_cast<wxLongLong>(parentId));
                update.Bind(3, name);
                update.ExecuteUpdate();
            }
        });
    });
}

std::vector<std::pair<std::uint32_t, wxString>> ScanCache::SetHeldFiles(
    const std::vector<std::uint32_t>& parentIds, const SqlCondition& keep) {
    std::vector<std::pair<std::uint32_t, wxString>> files;
    // Gathers, for the given folders, files that at least one including set covers, that are not
    // dropped and that do not match `keep`. After a failure the list holds what was found before
    // it.
    Guarded("SetHeldFiles", [&] {
        wxSQLite3Statement query = m_db.PrepareStatement(
            "SELECT parentId, filename FROM files WHERE parentId=? AND included>0 AND "
            "dropped=0 AND NOT (" +
            keep.text + ")");
        for (std::uint32_t parentId : parentIds) {
            query.Reset();
            query.Bind(1, static_cast<wxLongLong>(parentId));
            // Position 1 is the folder, so the values of `keep` start at 2. They are bound again
            // for each folder, together with the id.
            BindValues(query, keep.values, 2);
            wxSQLite3ResultSet rows = query.ExecuteQuery();
            while (rows.NextRow()) {
                files.emplace_back(static_cast<std::uint32_t>(rows.GetInt64(0).GetValue()),
                                   rows.GetString(1));
            }
        }
    });
    return files;
}

bool ScanCache::FileMatches(std::uint32_t parentId, const wxString& name,
                            const SqlCondition& condition) {
    // The database judges the file, so the answer is the same as that of the queries run over
    // whole folders, REGEXP and collation included. It stays false if the file has no row or the
    // query fails.
    bool matches = false;
    Guarded("FileMatches", [&] {
        wxSQLite3Statement query = m_db.PrepareStatement(
            "SELECT 1 FROM files WHERE parentId=? AND filename=? AND (" + condition.text + ")");
        query.Bind(1, static_cast<wxLongLong>(parentId));
        query.Bind(2, name);
        BindValues(query, condition.values, 3);
        matches = query.ExecuteQuery().NextRow();
    });
    return matches;
}

std::vector<ScanCache::FolderCount> ScanCache::FolderCounts() {
    std::vector<FolderCount> counts;
    // Counts the files of type 0 per folder, in total and selected. The comparison gives 1 or 0
    // per row, so three files with selected 1, 0 and 1 give 3 and 2. A folder without such files
    // is missing from the result instead of appearing with zeros.
    Guarded("FolderCounts", [&] {
        wxSQLite3Statement& query = Prepared(
            "SELECT parentId, COUNT(*), SUM(selected>0) FROM files WHERE fileType=0 "
            "GROUP BY parentId");
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        while (rows.NextRow()) {
            counts.push_back({static_cast<std::uint32_t>(rows.GetInt64(0).GetValue()),
                              rows.GetInt64(1).GetValue(), rows.GetInt64(2, 0).GetValue()});
        }
    });
    return counts;
}

// The condition "1" holds for each row, so only the `selected` test narrows the sum.
SelectionTotals ScanCache::SelectedTotals() {
    return ConditionTotals(SqlCondition{"1", {}}, true);
}

// Counts the files and adds up their sizes in one query, so both numbers come from the same state
// of the table. SUM over no rows is NULL, which COALESCE turns into 0. After a failure the totals
// stay as they were first made, with the log as the one sign of it.
SelectionTotals ScanCache::ConditionTotals(const SqlCondition& condition, bool selectedOnly) {
    SelectionTotals totals;
    try {
        wxSQLite3Statement query =
            m_db.PrepareStatement("SELECT COUNT(*), COALESCE(SUM(fileSize),0) FROM files WHERE (" +
                                  condition.text + ")" + (selectedOnly ? " AND selected=1" : ""));
        BindValues(query, condition.values);
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (rows.NextRow()) {
            totals.files = rows.GetInt64(0).GetValue();
            totals.bytes = rows.GetInt64(1).GetValue();
        }
    } catch (const wxSQLite3Exception& e) {
        LogFailure("ConditionTotals", e);
    }
    return totals;
}

}  // namespace brelloc::conf
