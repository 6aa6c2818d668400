#include "service/db/set_contents.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>

#include <wx/log.h>

#include <sqlite3.h>

#include "platform/errors.h"
#include "platform/wide.h"
#include "service/db/changed_files.h"
#include "service/db/config_database.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"
#include "service/helpers/filetime.h"
#include "service/helpers/osinfo.h"
#include "veltan/log.h"

namespace {

// Serialises the writers of "cache.dat" in the process.
std::mutex& CacheMutex() {
    static std::mutex mutex;
    return mutex;
}

constexpr int kAddCommitEvery = 25000;
// Records written by one statement: a statement's own work (its start, its end, the wrapper's
// calls) costs as much as a row's.
constexpr int kRowsPerUpsert = 64;

// The insert of `rows` records (?1 the walk's bit, ?2 whether the records bring new set numbers,
// then five values per record): a row found again keeps the bits of the other walk and, unless
// ?2, its own set numbers.
wxString UpsertStatement(int rows) {
    wxString sql =
        "INSERT INTO files (timestamp,flag_set_fs,referSets,attrib,mtime,size,path) VALUES";
    for (int row = 0; row < rows; ++row) {
        const int first = 3 + row * 5;
        sql += wxString::Format("%s(0,?1,?%d,?%d,?%d,?%d,?%d)", row == 0 ? "" : ",", first,
                                first + 1, first + 2, first + 3, first + 4);
    }
    return sql +
           " ON CONFLICT(path) DO UPDATE SET timestamp=0,"
           "flag_set_fs=flag_set_fs|excluded.flag_set_fs,referSets=CASE WHEN ?2 THEN "
           "excluded.referSets ELSE referSets END,attrib=excluded.attrib,mtime=excluded.mtime,"
           "size=excluded.size";
}

void IgnoreFailure(wxSQLite3Database& db, const char* sql) {
    try {
        db.ExecuteUpdate(sql);
    } catch (const wxSQLite3Exception&) {
    }
}

}  // namespace

void AddSetRef(SetReferenceMap& refs, const PathString& path, std::uint16_t set) {
    std::vector<std::uint16_t>& list = refs[path];
    if (std::find(list.begin(), list.end(), set) == list.end()) {
        list.push_back(set);
    }
}

namespace {

// A writer of the cache: under the process-wide lock, in one transaction; a failure is rolled
// back and reported through `failed`.
template <class Body, class Failed>
void Write(wxSQLite3Database& db, Body body, Failed failed) {
    std::lock_guard lock(CacheMutex());
    try {
        RunInTransaction(db, body);
    } catch (const wxSQLite3Exception& e) {
        failed(e);
    }
}

}  // namespace

SetContents::SetContents() {
    DatabaseSettings& settings = GetDatabaseSettings();
    auto rescan = [&] {
        settings.SetSetScan(true);
        settings.SetFsScan(true);
        settings.SetVssScan(true);
    };
    try {
        // Each step opens its own object and uses it on its own thread.
        OpenStoreFile(*this, DataFilePath("cache.dat"), 0600, true);
        if (!Validate()) {
            rescan();
            if (!CreateSchema()) {
                wxLogError("Failed to open scan cache: couldn't create db.");
                Close();
                return;
            }
            if (!Validate()) {
                wxLogError("Failed to open scan cache: db didn't validate.");
                Close();
                return;
            }
        }
        m_upsert.Prepare(*this, UpsertStatement(1));
        m_upsertMany.Prepare(*this, UpsertStatement(kRowsPerUpsert));
        m_delete = PrepareStatement("DELETE FROM files WHERE path=?");
        m_deleteTree = PrepareStatement("DELETE FROM files WHERE (PATH=? OR PATH GLOB ?)");
        m_deleteGlob = PrepareStatement("DELETE FROM files WHERE PATH GLOB ?");
        m_insertVss =
            PrepareStatement("INSERT INTO vss_files (set_guid, filename, filesize) VALUES (?,?,?)");
        m_deleteVss = PrepareStatement("DELETE FROM vss_files");
        m_deleteVssForSet = PrepareStatement("DELETE FROM vss_files WHERE set_guid = ?");
        m_selectVss =
            PrepareStatement("SELECT filename, filesize FROM vss_files WHERE set_guid = ?");
        m_deleteWatched = PrepareStatement("DELETE FROM vss_watched_paths");
        m_insertWatched = PrepareStatement("INSERT INTO vss_watched_paths (path) VALUES (?)");
        m_selectWatched = PrepareStatement("SELECT path FROM vss_watched_paths");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to open scan cache (%d: %s)", e.GetErrorCode(), e.GetMessage());
        rescan();
        CloseQuietly(*this);
    }
}

void SetContents::DirectStatement::Prepare(wxSQLite3Database& db, const wxString& sql) {
    Finalize();
    const int rc = sqlite3_prepare_v3(SqliteHandle(db), sql.utf8_string().c_str(), -1,
                                      SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr);
    if (rc != SQLITE_OK) {
        throw wxSQLite3Exception(rc, wxString::FromUTF8(sqlite3_errmsg(SqliteHandle(db))));
    }
}

void SetContents::DirectStatement::Finalize() {
    sqlite3_finalize(m_statement);
    m_statement = nullptr;
}

SetContents::~SetContents() {
    try {
        m_upsert.Finalize();
        m_upsertMany.Finalize();
        for (wxSQLite3Statement* s : {&m_delete, &m_deleteTree, &m_deleteGlob, &m_insertVss,
                                      &m_deleteVss, &m_deleteVssForSet, &m_selectVss,
                                      &m_deleteWatched, &m_insertWatched, &m_selectWatched}) {
            s->Finalize();
        }
        if (IsOpen())
            Close();
    } catch (const wxSQLite3Exception&) {
    }
}

bool SetContents::Validate() {
    try {
        if (!TableExists("files")) {
            return false;
        }
        std::lock_guard lock(CacheMutex());
        if (!TableExists("vss_files")) {
            GetDatabaseSettings().SetVssScan(true);
            ExecuteUpdate(
                "CREATE TABLE vss_files (set_guid TEXT NOT NULL, filename TEXT NOT NULL, filesize "
                "INTEGER)");
            ExecuteUpdate("CREATE INDEX vss_files_set_guid_idx ON vss_files (set_guid)");
        }
        if (!TableExists("vss_watched_paths")) {
            ExecuteUpdate("CREATE TABLE vss_watched_paths (path TEXT NOT NULL)");
        }
        if (!TableExists("skipped_external_drive_files")) {
            ExecuteUpdate(
                "CREATE TABLE skipped_external_drive_files (filename TEXT NOT NULL,mtime INTEGER "
                "NOT NULL,size INTEGER NOT NULL, attrib INTEGER NOT NULL)");
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Invalid scan cache (%d: %s)", e.GetErrorCode(), e.GetMessage());
        return false;
    }
}

bool SetContents::CreateSchema() {
    std::lock_guard lock(CacheMutex());
    try {
        ExecuteUpdate("PRAGMA page_size=4096");
        Begin();
        for (const char* old :
             {"DROP TABLE IF EXISTS set_contents", "DROP TABLE IF EXISTS fs_contents",
              "DROP TABLE IF EXISTS files", "DROP TABLE IF EXISTS vss_files",
              "DROP TABLE IF EXISTS vss_watched_paths",
              "DROP TABLE IF EXISTS skipped_external_drive_files"}) {
            IgnoreFailure(*this, old);
        }
        ExecuteUpdate(
            "CREATE TABLE files (\npath TEXT NOT NULL,\ntimestamp INTEGER NOT NULL,\nflag_set_fs "
            "INTEGER NOT NULL,\nreferSets STRING NOT NULL,\nattrib INTEGER NOT NULL,\nmtime "
            "INTEGER NOT NULL,\nsize INTEGER NOT NULL,\nPRIMARY KEY(path)\n)");
        ExecuteUpdate(
            "CREATE TABLE vss_files (set_guid TEXT NOT NULL, filename TEXT NOT NULL, filesize "
            "INTEGER)");
        ExecuteUpdate("CREATE INDEX vss_files_set_guid_idx ON vss_files (set_guid)");
        ExecuteUpdate("CREATE TABLE vss_watched_paths (path TEXT NOT NULL)");
        ExecuteUpdate(
            "CREATE TABLE skipped_external_drive_files (filename TEXT NOT NULL,mtime INTEGER NOT "
            "NULL,size INTEGER NOT NULL, attrib INTEGER NOT NULL)");
        Commit();
        return true;
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(*this);
        wxLogError("Failed to initialize scan cache (%d: %s)", e.GetErrorCode(), e.GetMessage());
        return false;
    }
}

int SetContents::Add(const std::vector<ScanRecord>& records, int bit, SetReferenceMap* refs) {
    std::lock_guard lock(CacheMutex());
    const bool newSets = bit == 2 && refs;
    try {
        if (!m_upsert.get() || !m_upsertMany.get()) {
            throw wxSQLite3Exception(SQLITE_MISUSE, "The scan cache is not open");
        }
        sqlite3* db = SqliteHandle(*this);
        auto check = [&](int rc, int expected) {
            if (rc != expected) {
                throw wxSQLite3Exception(rc, wxString::FromUTF8(sqlite3_errmsg(db)));
            }
        };
        Begin();
        int written = 0;
        // Each row's texts as UTF-8, made here and bound in place (they stay until the
        // statement ran).
        std::vector<std::string> texts(2 * kRowsPerUpsert);
        auto bindRecord = [&](sqlite3_stmt* s, int row, const ScanRecord& r) {
            std::string& refText = texts[2 * row];
            std::string& path = texts[2 * row + 1];
            refText.clear();
            if (newSets) {
                const std::vector<std::uint16_t>& sets =
                    r.sets ? *r.sets : (*refs)[PathString(r.path)];
                for (std::uint16_t set : sets) {
                    if (!refText.empty())
                        refText += ',';
                    char digits[8];
                    refText.append(digits, std::to_chars(digits, std::end(digits), set).ptr);
                }
            }
            if (!platform::wideToUtf8(r.path.wc_str(), path)) {
                throw wxSQLite3Exception(SQLITE_MISMATCH, "A path that is no Unicode text");
            }
            const int first = 3 + row * 5;
            check(sqlite3_bind_text(s, first, refText.data(), static_cast<int>(refText.size()),
                                    SQLITE_STATIC),
                  SQLITE_OK);
            check(sqlite3_bind_int64(s, first + 1, r.attributes), SQLITE_OK);
            check(sqlite3_bind_int64(s, first + 2, r.lastWriteTime), SQLITE_OK);
            check(
                sqlite3_bind_int64(s, first + 3,
                                   static_cast<sqlite3_int64>(
                                       (static_cast<std::uint64_t>(r.sizeHigh) << 32) | r.sizeLow)),
                SQLITE_OK);
            check(sqlite3_bind_text(s, first + 4, path.data(), static_cast<int>(path.size()),
                                    SQLITE_STATIC),
                  SQLITE_OK);
        };
        for (std::size_t at = 0; at < records.size();) {
            const bool many = records.size() - at >= kRowsPerUpsert;
            sqlite3_stmt* s = many ? m_upsertMany.get() : m_upsert.get();
            const int rows = many ? kRowsPerUpsert : 1;
            check(sqlite3_bind_int(s, 1, bit), SQLITE_OK);
            check(sqlite3_bind_int(s, 2, newSets ? 1 : 0), SQLITE_OK);
            for (int row = 0; row < rows; ++row) {
                bindRecord(s, row, records[at + row]);
            }
            const int rc = sqlite3_step(s);
            const wxString failure =
                rc == SQLITE_DONE ? wxString() : wxString::FromUTF8(sqlite3_errmsg(db));
            sqlite3_reset(s);
            if (rc != SQLITE_DONE) {
                throw wxSQLite3Exception(rc, failure);
            }
            at += rows;
            written += rows;
            if (written > kAddCommitEvery) {
                Commit();
                written = 0;
                Begin();
            }
        }
        Commit();
        return 0;
    } catch (const wxSQLite3Exception& e) {
        try {
            ExecuteUpdate("rollback transaction");
        } catch (const wxSQLite3Exception& r) {
            wxLogError("Unable to rollback set contents transaction: %s", r.GetMessage());
        }
        wxLogError("Failed to add to cache with flag %d (%d: %s)", bit, e.GetErrorCode(),
                   e.GetMessage());
        return e.GetErrorCode() == 14 || e.GetErrorCode() == 8 ? kScanCacheError : -4;
    }
}

int SetContents::Remove(const wxArrayString& names, const std::set<wxString>& paths,
                        bool subTrees) {
    int result = 0;
    Write(
        *this,
        [&] {
            wxSQLite3Statement& s = subTrees ? m_deleteTree : m_delete;
            auto one = [&](const wxString& path) {
                s.Reset();
                s.Bind(1, path);
                if (subTrees) {
                    // The path's own characters are literal: only "/*" below it is a pattern.
                    s.Bind(2, wxString::FromUTF8(EscapeGlob(path.utf8_string()) + "/*"));
                }
                s.ExecuteUpdate();
            };
            for (const wxString& name : names)
                one(name);
            for (const wxString& path : paths)
                one(path);
        },
        [&](const wxSQLite3Exception& e) {
            wxLogError("Failed to remove from cache (%d: %s)", e.GetErrorCode(), e.GetMessage());
            result = kScanCacheError;
        });
    return result;
}

int SetContents::RemoveFiles(const wxArrayString& paths) {
    return Remove(paths, {}, false);
}

int SetContents::RemovePaths(const std::set<wxString>& paths, bool subTrees) {
    return Remove(wxArrayString(), paths, subTrees);
}

int SetContents::InvalidateSets(int type) {
    const char* keep = nullptr;
    bool sets = type & 2;
    bool folders = type & 4;
    if (!sets && !folders) {
        return 0;
    }
    if (sets && !folders)
        keep = "UPDATE files SET flag_set_fs=(flag_set_fs&4)";
    if (folders && !sets)
        keep = "UPDATE files SET flag_set_fs=(flag_set_fs&2)";
    int result = 0;
    Write(
        *this,
        [&] {
            if (keep) {
                ExecuteUpdate(keep);
                ExecuteUpdate("DELETE FROM files WHERE flag_set_fs=0");
            } else {
                ExecuteUpdate("DELETE FROM files");
            }
        },
        [&](const wxSQLite3Exception& e) {
            wxLogError("Failed to invalidate cached sets (%d: %s)", e.GetErrorCode(),
                       e.GetMessage());
            result = kScanCacheError;
        });
    return result;
}

int SetContents::RemoveMatching(const wxString& pattern) {
    int result = 0;
    Write(
        *this,
        [&] {
            m_deleteGlob.Reset();
            m_deleteGlob.Bind(1, pattern);
            m_deleteGlob.ExecuteUpdate();
        },
        [&](const wxSQLite3Exception& e) {
            wxLogError("Failed to remove matching cache: %d, %s", e.GetErrorCode(), e.GetMessage());
            result = kScanCacheError;
        });
    return result;
}

void SetContents::ReplaceVss(const wxString* guid, const std::vector<VssEntry>& entries) {
    Write(
        *this,
        [&] {
            wxSQLite3Statement& clear = guid ? m_deleteVssForSet : m_deleteVss;
            clear.Reset();
            if (guid)
                clear.Bind(1, *guid);
            clear.ExecuteUpdate();
            for (const VssEntry& e : entries) {
                m_insertVss.Reset();
                m_insertVss.Bind(1, guid ? *guid : e.setGuid);
                m_insertVss.Bind(2, e.filename);
                m_insertVss.Bind(3, wxLongLong(e.size));
                m_insertVss.ExecuteUpdate();
            }
        },
        [&](const wxSQLite3Exception& e) {
            if (guid) {
                wxLogError("Failed to update VSS file list for set %s: %d, %s", *guid,
                           e.GetErrorCode(), e.GetMessage());
            } else {
                wxLogError("Failed to update VSS file list: %d, %s", e.GetErrorCode(),
                           e.GetMessage());
            }
        });
}

void SetContents::UpdateVssFiles(const std::vector<VssEntry>& entries) {
    ReplaceVss(nullptr, entries);
}

void SetContents::UpdateVssFilesForSet(const wxString& guid, const std::vector<VssEntry>& entries) {
    ReplaceVss(&guid, entries);
}

std::vector<SetContents::VssEntry> SetContents::GetVssFilesInBackupSet(const wxString& guid) {
    std::vector<VssEntry> out;
    try {
        m_selectVss.Reset();
        m_selectVss.Bind(1, guid);
        wxSQLite3ResultSet rs = m_selectVss.ExecuteQuery();
        while (rs.NextRow()) {
            out.push_back({guid, rs.GetString(0), rs.GetInt64(1).GetValue()});
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed GetVssFilesInBackupSet (%d: %s)", e.GetErrorCode(), e.GetMessage());
    }
    return out;
}

void SetContents::UpdateVssWatchedPaths(const std::set<wxString>& paths) {
    Write(
        *this,
        [&] {
            m_deleteWatched.Reset();
            m_deleteWatched.ExecuteUpdate();
            for (const wxString& p : paths) {
                m_insertWatched.Reset();
                m_insertWatched.Bind(1, p);
                m_insertWatched.ExecuteUpdate();
            }
        },
        [](const wxSQLite3Exception& e) {
            wxLogError("Failed to update VSS watched path list (%d: %s)", e.GetErrorCode(),
                       e.GetMessage());
        });
}

void SetContents::GetVssWatchedPaths(std::set<wxString>& paths) {
    paths.clear();
    try {
        m_selectWatched.Reset();
        wxSQLite3ResultSet rs = m_selectWatched.ExecuteQuery();
        while (rs.NextRow())
            paths.insert(rs.GetString(0));
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed GetVssWatchedPaths (%d: %s)", e.GetErrorCode(), e.GetMessage());
    }
}

void SaveSkippedExternalDriveFiles(SetContents& cache, const CandidateMap& skipped) {
    Write(
        cache,
        [&] {
            cache.ExecuteUpdate("DELETE FROM skipped_external_drive_files");
            wxSQLite3Statement insert = cache.PrepareStatement(
                "INSERT OR REPLACE INTO skipped_external_drive_files (filename,mtime,size,attrib) "
                "VALUES(?,?,?,?)");
            for (const auto& [path, c] : skipped) {
                insert.Reset();
                insert.Bind(1, path.GetFullPath());
                insert.Bind(2, wxLongLong(c.mtime));
                insert.Bind(3, wxLongLong(c.size));
                insert.Bind(4, wxLongLong(static_cast<wxInt64>(c.attributes)));
                insert.ExecuteUpdate();
            }
        },
        [](const wxSQLite3Exception& e) {
            wxLogError("Failed to add the skipped external files list (%d: %s)", e.GetErrorCode(),
                       e.GetMessage());
        });
}

int RemoveExternalFilesCache(SetContents& cache, const std::set<wxString>& prefixes) {
    if (prefixes.empty()) {
        return 0;
    }
    wxString sql = "DELETE FROM files WHERE ";
    wxString list;
    for (auto it = prefixes.begin(); it != prefixes.end(); ++it) {
        sql += it == prefixes.begin() ? "path LIKE ? escape '|'" : " OR path LIKE ? escape '|'";
        list += (list.empty() ? "" : " | ") + *it;
    }
    std::lock_guard lock(CacheMutex());
    try {
        wxSQLite3Statement s = cache.PrepareStatement(sql);
        int i = 1;
        for (const wxString& prefix : prefixes) {
            s.Bind(i++, wxString::FromUTF8(EscapeLike(prefix.utf8_string(), '|') + "%"));
        }
        s.ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
        wxLogError(
            "Failed to remove external files from cache in RemoveExternalFilesCache (%d: %s). The "
            "query statement: %s . The list of files: %s",
            e.GetErrorCode(), e.GetMessage(), sql, list);
    }
    return 0;
}

namespace {

Veltan::Logger::ptr g_traceLog = Veltan::lookupLogger("libbrelloc.filetrace");

// The per-file trace of the scan log's path of interest (empty: none is set).
class InterestLines {
public:
    InterestLines()
        : m_interest(wxString::FromUTF8(GetDatabaseSettings().GetScanLogPathOfInterest())) {}
    template <class... Parts>
    void Write(const wxString& path, const Parts&... parts) const {
        if (m_interest.empty() || path.length() <= m_interest.length() ||
            !path.EndsWith(m_interest))
            return;
        std::string line;
        (line.append(Text(parts)), ...);
        VELTAN_LOG_WARN(g_traceLog) << line;
    }

private:
    static std::string Text(const wxString& s) { return s.utf8_string(); }
    static std::string Text(const char* s) { return s; }
    static std::string Text(int n) { return std::to_string(n); }
    wxString m_interest;
};

constexpr std::uint32_t kDirectoryOrLink = 0x410;  // FILE_ATTRIBUTE_DIRECTORY | REPARSE_POINT
constexpr std::uint32_t kInFolderSelection = 0x20;
constexpr std::uint32_t kPartlyInFolderSelection = 0x110;

std::int64_t Joined(std::uint32_t high, std::uint32_t low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// The set numbers of a referSets text ("3,7"); parts that are not set numbers are skipped.
std::vector<std::uint16_t> ParseSetNumbers(const wxString& text) {
    std::vector<std::uint16_t> numbers;
    for (const wxString& part : wxSplit(text, ',', '\0')) {
        unsigned long n = 0;
        const bool digits =
            !part.empty() && part.length() <= 5 &&
            std::all_of(part.begin(), part.end(), [](wxUniChar c) { return c >= '0' && c <= '9'; });
        if (digits && part.ToULong(&n) && n <= 0xFFFF)
            numbers.push_back(static_cast<std::uint16_t>(n));
    }
    return numbers;
}

}  // namespace

bool SetContents::IsCandidate(ScanCacheSelection& selection, const wxString& path,
                              std::uint32_t attributes) {
    return !path.empty() && (attributes & kDirectoryOrLink) == 0 &&
           !selection.IsDefaultExcluded(path) && selection.BaseFolderFlags(path) != 0;
}

int SetContents::MergeChange(CandidateMap& candidates, SetReferenceMap& refs,
                             ScanCacheSelection& selection, bool candidatesComplete) {
    DatabaseSettings& settings = GetDatabaseSettings();
    const InterestLines trace;
    if (settings.CurrentThreadAskedToEnd())
        return kCancelled;
    std::lock_guard lock(CacheMutex());
    wxArrayString vanished;
    try {
        RunInTransaction(*this, [&] { ExecuteUpdate("DELETE FROM files WHERE flag_set_fs=0"); });
        std::vector<ChangedFilesDatabase::DeviceFile> changed;
        {
            ChangedFilesDatabase log;
            // The clock to the tick: a whole-second "now" would leave out every change logged
            // in the current second, which a merge right after the change must see.
            log.GetChangedFiles(GetSystemFileTime(), changed);
        }
        wxSQLite3Statement upsert = PrepareStatement(
            "INSERT OR REPLACE INTO files (timestamp,flag_set_fs,referSets,attrib,mtime,size,path) "
            "VALUES(?,?,?,?,?,?,?)");
        // A path that leaves the cache leaves the job's maps too, unless a step of the job
        // (not a walk) put it there.
        auto drop = [&](const PathString& key) {
            auto found = candidates.find(key);
            if (found == candidates.end() || found->second.flags != 0)
                return;
            candidates.erase(found);
            refs.erase(key);
        };
        // One transaction for the whole log: a merge that stops half way (a crash, a failed
        // statement, a stop request) leaves the cache as the last whole merge left it.
        Begin();
        for (size_t i = 0; i < changed.size(); ++i) {
            if (i % 1000 == 999 && settings.CurrentThreadAskedToEnd()) {
                RollbackQuietly(*this);
                return kCancelled;
            }
            // Linux paths have no alternate data streams: a ':' is part of a file name. A file
            // reached through several mounts (bind mounts) is merged under each of its paths:
            // a selection through any of them must see the change.
            for (const wxString& path : selection.LocalPaths(changed[i])) {
                if (path.empty())
                    continue;
                trace.Write(path, "(", path, ") found from log cache.");
                platform::WIN32_FILE_ATTRIBUTE_DATA data{};
                const bool exists = GetFileAttributesExCompat(path.wc_str(), &data);
                if (!exists) {
                    const platform::DWORD error = platform::GetLastError();
                    if (error != platform::ERROR_FILE_NOT_FOUND &&
                        error != platform::ERROR_PATH_NOT_FOUND) {
                        // Unreadable now (rights, I/O, a volume going away): neither gone nor
                        // changed as far as we know, so its row and its selection stay.
                        wxLogWarning("Scan cache merge: cannot read %s (%u); kept as cached", path,
                                     error);
                        continue;
                    }
                }
                bool excluded = false;
                bool inFs = false;
                wxString refText;
                if (exists && (data.dwFileAttributes & kDirectoryOrLink) == 0) {
                    ScanCacheSelection::Match match = selection.MatchFile(path, data);
                    excluded = match.excluded;
                    if (!excluded) {
                        const PathString key(path);
                        for (std::uint16_t set : match.sets) {
                            refText += wxString::Format(",%u", static_cast<unsigned>(set));
                            AddSetRef(refs, key, set);
                        }
                        const std::uint32_t flags = selection.BaseFolderFlags(path);
                        inFs =
                            (flags & kInFolderSelection) != 0 || flags == kPartlyInFolderSelection;
                    }
                }
                if (exists && !excluded && (inFs || !refText.empty())) {
                    trace.Write(path, "update attr for file.");
                    upsert.Reset();
                    upsert.Bind(1, 0);
                    upsert.Bind(2, (inFs ? 4 : 0) + (refText.empty() ? 0 : 2));
                    upsert.Bind(3, refText.empty() ? refText : refText.Mid(1));
                    upsert.Bind(4, wxLongLong(static_cast<wxInt64>(data.dwFileAttributes)));
                    upsert.Bind(5, wxLongLong(Joined(data.ftLastWriteTime.dwHighDateTime,
                                                     data.ftLastWriteTime.dwLowDateTime)));
                    upsert.Bind(6, wxLongLong(Joined(data.nFileSizeHigh, data.nFileSizeLow)));
                    upsert.Bind(7, path);
                    upsert.ExecuteUpdate();
                    const PathString key(path);
                    if (IsCandidate(selection, path, data.dwFileAttributes)) {
                        BackupCandidate& candidate = candidates[key];
                        candidate.attributes = data.dwFileAttributes;
                        candidate.mtime = Joined(data.ftLastWriteTime.dwHighDateTime,
                                                 data.ftLastWriteTime.dwLowDateTime);
                        candidate.size = Joined(data.nFileSizeHigh, data.nFileSizeLow);
                        candidate.flags = 0;
                    } else {
                        drop(key);
                    }
                } else {
                    trace.Write(path, "remove file with status(", exists ? 1 : 0, ",",
                                excluded ? 1 : 0, ",", inFs ? 1 : 0, ")");
                    m_delete.Reset();
                    m_delete.Bind(1, path);
                    m_delete.ExecuteUpdate();
                    drop(PathString(path));
                    if (!exists)
                        vanished.Add(path);
                }
            }
        }
        Commit();
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(*this);
        wxLogError("Failed to update scan cache: %d, %s", e.GetErrorCode(), e.GetMessage());
        return kScanCacheError;
    }
    if (!vanished.empty()) {
        // Failures are logged there and do not change the merge's result.
        ConfigDatabase config;
        if (config.IsUsable())
            config.RemoveFilesystemEntries(vanished);
    }
    if (settings.CurrentThreadAskedToEnd())
        return kCancelled;
    return candidatesComplete ? 0 : ListCandidates(candidates, selection, &refs);
}

int SetContents::getFiles(CandidateMap& candidates, ScanCacheSelection& selection,
                          SetReferenceMap* refs) {
    std::lock_guard lock(CacheMutex());
    return ListCandidates(candidates, selection, refs);
}

int SetContents::ListCandidates(CandidateMap& candidates, ScanCacheSelection& selection,
                                SetReferenceMap* refs) {
    DatabaseSettings& settings = GetDatabaseSettings();
    const InterestLines trace;
    try {
        wxSQLite3ResultSet rows = ExecuteQuery("SELECT * FROM files WHERE (flag_set_fs>0)");
        const int pathColumn = rows.FindColumnIndex("path");
        const int flagsColumn = rows.FindColumnIndex("flag_set_fs");
        const int setsColumn = rows.FindColumnIndex("referSets");
        const int attribColumn = rows.FindColumnIndex("attrib");
        const int mtimeColumn = rows.FindColumnIndex("mtime");
        const int sizeColumn = rows.FindColumnIndex("size");
        while (rows.NextRow()) {
            const wxString path = rows.GetString(pathColumn);
            if (path.empty())
                continue;
            if (settings.CurrentThreadAskedToEnd())
                return kCancelled;
            const auto attributes =
                static_cast<std::uint32_t>(rows.GetInt64(attribColumn).GetValue());
            if (!IsCandidate(selection, path, attributes))
                continue;
            const PathString key(path);
            if (refs && (rows.GetInt(flagsColumn) & 2) != 0 && refs->find(key) == refs->end()) {
                (*refs)[key];
                for (std::uint16_t set : ParseSetNumbers(rows.GetAsString(setsColumn)))
                    AddSetRef(*refs, key, set);
            }
            BackupCandidate& candidate = candidates[key];
            candidate.attributes = attributes;
            candidate.mtime = rows.GetInt64(mtimeColumn).GetValue();
            candidate.size = rows.GetInt64(sizeColumn).GetValue();
            candidate.flags = 0;
            trace.Write(path, "(", path, ") selected as backup candidate.");
        }
        return 0;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to getFiles with flag %d (%d: %s)", 0, e.GetErrorCode(), e.GetMessage());
        return kListingFailed;
    }
}
