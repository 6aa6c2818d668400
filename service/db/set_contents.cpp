/*
 * Keeps the scan cache "cache.dat", a table of files keyed by path in which bit 2 marks files held
 * by backup sets and bit 4 files of the folder selection, beside lists for VSS and skipped
 * external files. A walk hands its findings in batches to Add, which compares them with the rows
 * in path order, and closes with EndWalk, which takes the bit from the rows beyond the last one
 * compared. MergeChange applies the log of changed files instead of a walk. ListCandidates turns
 * the rows into the job's maps of candidates and set numbers. Writers share one process-wide
 * mutex, and a row that loses its last bit is deleted.
 */
#include "service/db/set_contents.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include <wx/log.h>

#include <sqlite3.h>

#include "platform/errors.h"
#include "platform/wide.h"
#include "service/db/changed_files.h"
#include "service/db/config_database.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"
#include "service/db/write_generation.h"
#include "service/helpers/filetime.h"
#include "service/helpers/osinfo.h"
#include "veltan/log.h"

namespace {

// Serialises the writers of "cache.dat" in the process.
std::mutex& CacheMutex() {
    // A plain mutex, not a recursive one: code that holds it must not call a method that locks it
    // again, or the thread blocks on itself. That is why MergeChange calls ListCandidates and not
    // getFiles.
    static std::mutex mutex;
    return mutex;
}

// Limits the size of one transaction in Add. Full statements add 64 rows each, so the first commit
// in between comes after 391 of them, at 25024 rows.
constexpr int kAddCommitEvery = 25000;
// Records written by one statement: a statement's own work (its start, its end, the wrapper's
// calls) costs as much as a row's.
constexpr int kRowsPerUpsert = 64;

// The insert of `rows` records (?1 the walk's bit, ?2 whether the records bring new set numbers,
// then five values per record): a row found again keeps the bits of the other walk and, unless
// ?2, its own set numbers.
wxString UpsertStatement(int rows) {
    // The timestamp is written as a literal 0, so a record takes five parameters and not six. With
    // 64 rows the statement has 2 + 64 * 5 = 322 parameters.
    wxString sql =
        "INSERT INTO files (timestamp,flag_set_fs,referSets,attrib,mtime,size,path) VALUES";
    for (int row = 0; row < rows; ++row) {
        // Row 0 takes ?3 to ?7, row 1 ?8 to ?12 and row 63 ?318 to ?322. bindRecord in Add
        // computes the same positions, so the formula and the order of the columns have to change
        // in both places together.
        const int first = 3 + row * 5;
        sql += wxString::Format("%s(0,?1,?%d,?%d,?%d,?%d,?%d)", row == 0 ? "" : ",", first,
                                first + 1, first + 2, first + 3, first + 4);
    }
    // "excluded" is SQLite's name for the row that could not be inserted. A row with bits 4 that
    // the walk of the sets (bit 2) finds again gets 4 | 2 = 6, so neither walk wipes out what the
    // other has found.
    return sql +
           " ON CONFLICT(path) DO UPDATE SET timestamp=0,"
           "flag_set_fs=flag_set_fs|excluded.flag_set_fs,referSets=CASE WHEN ?2 THEN "
           "excluded.referSets ELSE referSets END,attrib=excluded.attrib,mtime=excluded.mtime,"
           "size=excluded.size";
}

// For a statement whose failure may be passed over because a later one shows it: a table that
// CreateSchema could not drop makes the CREATE TABLE of the same name fail, and that failure is
// reported.
void IgnoreFailure(wxSQLite3Database& db, const char* sql) {
    try {
        db.ExecuteUpdate(sql);
    } catch (const wxSQLite3Exception&) {
    }
}

}  // namespace

// Keeps the numbers in the order in which they were first added and drops repeats. The path gets
// an entry on its first call.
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
    // The lock is taken before the transaction begins and is still held when `failed` runs, so
    // neither callback may lock it again. Exceptions other than wxSQLite3Exception pass through to
    // the caller.
    std::lock_guard lock(CacheMutex());
    try {
        RunInTransaction(db, body);
    } catch (const wxSQLite3Exception& e) {
        failed(e);
    }
}

}  // namespace

// Opens the cache, rebuilds it when it does not validate, and prepares the statements kept for the
// object's life. A database failure is logged and not thrown: the object is then left closed,
// which Add reports as an error and Generation as an empty answer.
SetContents::SetContents() {
    DatabaseSettings& settings = GetDatabaseSettings();
    // An emptied or unopened cache knows no files, so the sets, the folder selection and the VSS
    // list all have to be scanned again. The flags are set before the rebuild, so they stand even
    // when the rebuild fails.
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
            // More than a check of the new schema: Validate also creates the index
            // files_without_bits, which CreateSchema leaves out.
            if (!Validate()) {
                wxLogError("Failed to open scan cache: db didn't validate.");
                Close();
                return;
            }
        }
        // Generation reads the count for the same table name, so the two lists must stay alike. It
        // runs here because the table is now known to exist.
        CountWritesTo(*this, {"files"});
        // The single-row form writes what is left over when fewer than kRowsPerUpsert records
        // remain.
        m_upsert.Prepare(*this, UpsertStatement(1));
        m_upsertMany.Prepare(*this, UpsertStatement(kRowsPerUpsert));
        // A walk's comparison, from ?1 (the path after the last one compared) to ?2; ranges
        // bounded on both sides so that each batch reads only its own rows.
        m_rowsUpTo.Prepare(*this,
                           "SELECT path,flag_set_fs,referSets,attrib,mtime,size FROM files WHERE "
                           "path>=?1 AND path<=?2 ORDER BY path");
        // This statement and the next one serve Add for rows that the walk went past: one stores
        // the bits that remain, the other deletes a row that has none left.
        m_setFlags.Prepare(*this, "UPDATE files SET flag_set_fs=?2 WHERE path=?1");
        m_deleteRow.Prepare(*this, "DELETE FROM files WHERE path=?1");
        // Clears one bit and keeps the other: 6 & ~2 = 4. The last condition leaves rows without
        // the bit alone, so they are not written for nothing.
        m_clearAfter.Prepare(
            *this,
            "UPDATE files SET flag_set_fs=flag_set_fs&~?2 WHERE path>=?1 AND flag_set_fs&?2");
        // The term flag_set_fs=0 repeats the condition of the index files_without_bits, which lets
        // SQLite find these rows through it.
        m_deleteAfter.Prepare(*this, "DELETE FROM files WHERE path>=?1 AND flag_set_fs=0");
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
        // The inner LIMIT makes the answer 0 or 1 after at most one row, where a plain count would
        // read the table. With no rows no bit is held, and EndWalk can skip its write for a walk
        // that finds nothing.
        if (ExecuteScalar("SELECT count(*) FROM (SELECT 1 FROM files LIMIT 1)") == 0) {
            m_bitsHeld = 0;
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to open scan cache (%d: %s)", e.GetErrorCode(), e.GetMessage());
        rescan();
        CloseQuietly(*this);
    }
}

// Finalizing first lets an object be prepared again without leaking its old statement.
// SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept for long and used often.
void SetContents::DirectStatement::Prepare(wxSQLite3Database& db, const wxString& sql) {
    Finalize();
    const int rc = sqlite3_prepare_v3(SqliteHandle(db), sql.utf8_string().c_str(), -1,
                                      SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr);
    if (rc != SQLITE_OK) {
        throw wxSQLite3Exception(rc, wxString::FromUTF8(sqlite3_errmsg(SqliteHandle(db))));
    }
}

// sqlite3_finalize accepts null, so this may run on a statement that was not prepared or is
// already finalized. The null left behind is what Add tests to see whether the cache is open.
void SetContents::DirectStatement::Finalize() {
    sqlite3_finalize(m_statement);
    m_statement = nullptr;
}

// The statements go before the connection, because SQLite does not close a connection normally
// while statements on it are still alive. Exceptions end here, since one leaving a destructor
// would end the program.
SetContents::~SetContents() {
    try {
        for (DirectStatement* s : {&m_upsert, &m_upsertMany, &m_rowsUpTo, &m_setFlags, &m_deleteRow,
                                   &m_clearAfter, &m_deleteAfter}) {
            s->Finalize();
        }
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

// Besides checking, this adds the side tables and the index when they are missing, as they can be
// made without losing rows of `files`. False means that `files` is absent or of another shape, or
// that a statement failed, and the constructor then rebuilds everything.
bool SetContents::Validate() {
    try {
        if (!TableExists("files")) {
            return false;
        }
        // The rows are kept in the order of their path alone (no second index to keep up);
        // a cache of the older shape is built anew, which only costs a full walk.
        if (!ExecuteScalar("SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                           "name='files' AND sql LIKE '%WITHOUT ROWID'")) {
            // The pattern has no closing '%', so the stored CREATE TABLE text has to end in
            // WITHOUT ROWID. If CreateSchema put another table option after it, a cache just built
            // would fail this test too and the constructor would close it.
            return false;
        }
        // Taken only now because the tests above just read, while what follows may write.
        std::lock_guard lock(CacheMutex());
        if (!TableExists("vss_files")) {
            // A table made here starts empty, so the VSS files have to be listed again, though the
            // file rows can stay.
            GetDatabaseSettings().SetVssScan(true);
            ExecuteUpdate(
                "CREATE TABLE vss_files (set_guid TEXT NOT NULL, filename TEXT NOT NULL, filesize "
                "INTEGER)");
            ExecuteUpdate("CREATE INDEX vss_files_set_guid_idx ON vss_files (set_guid)");
        }
        // Rows without bits are deleted wherever a step could leave one; none is ever kept,
        // and this index (empty) finds them without reading the table.
        ExecuteUpdate(
            "CREATE INDEX IF NOT EXISTS files_without_bits ON files (path) WHERE flag_set_fs=0");
        // No scan is asked for here: UpdateVssWatchedPaths compares what is stored with the paths
        // it is given and fills an empty table by itself.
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

// Drops what the cache holds and builds it empty. Drops and creates share one transaction, so a
// failure on the way leaves the tables as they were.
bool SetContents::CreateSchema() {
    std::lock_guard lock(CacheMutex());
    try {
        // SQLite applies a new page size at once only while the database is still empty, so this
        // has to come before the first table is created. A file that already has tables keeps the
        // size it has.
        ExecuteUpdate("PRAGMA page_size=4096");
        Begin();
        // set_contents and fs_contents are on the list although no statement here creates them: a
        // cache that still has them must not carry their rows along.
        for (const char* old :
             {"DROP TABLE IF EXISTS set_contents", "DROP TABLE IF EXISTS fs_contents",
              "DROP TABLE IF EXISTS files", "DROP TABLE IF EXISTS vss_files",
              "DROP TABLE IF EXISTS vss_watched_paths",
              "DROP TABLE IF EXISTS skipped_external_drive_files"}) {
            IgnoreFailure(*this, old);
        }
        // The primary key of a WITHOUT ROWID table is the order of its rows, here the plain byte
        // order of the path. Add merges its records with the rows by comparing bytes, so another
        // collation on `path` would break it. SQLite gives the type STRING numeric affinity: a
        // lone set number such as "3" is stored as an integer and reads back as the text "3",
        // while "0,3" stays text.
        ExecuteUpdate(
            "CREATE TABLE files (\npath TEXT NOT NULL,\ntimestamp INTEGER NOT NULL,\nflag_set_fs "
            "INTEGER NOT NULL,\nreferSets STRING NOT NULL,\nattrib INTEGER NOT NULL,\nmtime "
            "INTEGER NOT NULL,\nsize INTEGER NOT NULL,\nPRIMARY KEY(path)\n) WITHOUT ROWID");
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

// Writes a batch of a walk's findings under `bit`. The texts are collected first, then the records
// that need writing are chosen, and only then does a transaction begin. Without `sync` every
// record is written. With it, only new or changed records are, and cached rows that the walk went
// past lose the bit. Answers 0, or kScanCacheError or -4 depending on SQLite's code.
int SetContents::Add(const std::vector<ScanRecord>& records, int bit, SetReferenceMap* refs,
                     WalkSync* sync) {
    std::lock_guard lock(CacheMutex());
    // Set numbers are replaced only by the walk of the sets, and only when it brings them.
    // Otherwise a row found again keeps its own, and a new row gets an empty text.
    const bool newSets = bit == 2 && refs;
    try {
        // Thrown inside the try so that a cache that did not open leaves through the same catch as
        // other failures, with -4.
        if (!m_upsert.get() || !m_upsertMany.get()) {
            throw wxSQLite3Exception(SQLITE_MISUSE, "The scan cache is not open");
        }
        sqlite3* db = SqliteHandle(*this);
        auto check = [&](int rc, int expected) {
            if (rc != expected) {
                throw wxSQLite3Exception(rc, wxString::FromUTF8(sqlite3_errmsg(db)));
            }
        };
        // Each record's path and set numbers as UTF-8, in one text kept for the call: bound in
        // place and compared with the rows.
        struct Texts {
            // Offsets and not pointers, because m_texts may move in memory while the loop still
            // appends to it.
            std::uint32_t path = 0, pathLength = 0, sets = 0, setsLength = 0;
        };
        // Nothing may change m_texts after the loop below: the statements are bound with
        // SQLITE_STATIC, so SQLite reads straight from this buffer while they run.
        m_texts.clear();
        std::vector<Texts> texts(records.size());
        std::string path;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const ScanRecord& r = records[i];
            std::string_view utf8 = r.utf8;
            // A record may bring its path as UTF-8 already, which saves the conversion. A path
            // that cannot be converted fails the whole call before any row is written.
            if (utf8.empty()) {
                if (!platform::wideToUtf8(r.path.wc_str(), path)) {
                    throw wxSQLite3Exception(SQLITE_MISMATCH, "A path that is no Unicode text");
                }
                utf8 = path;
            }
            texts[i].path = static_cast<std::uint32_t>(m_texts.size());
            texts[i].pathLength = static_cast<std::uint32_t>(utf8.size());
            m_texts += utf8;
            texts[i].sets = static_cast<std::uint32_t>(m_texts.size());
            if (newSets) {
                // The record's own list goes before the map. The lookup in the map creates an
                // empty entry for a path it does not hold, which gives an empty text here.
                const std::vector<std::uint16_t>& sets =
                    r.sets ? *r.sets : (*refs)[PathString(r.path)];
                for (std::size_t n = 0; n < sets.size(); ++n) {
                    if (n > 0)
                        m_texts += ',';
                    // A 16-bit number has at most five digits (65535), so the conversion cannot
                    // run out of room. The numbers 0 and 3 give the text "0,3".
                    char digits[8];
                    m_texts.append(digits, std::to_chars(digits, std::end(digits), sets[n]).ptr);
                }
            }
            texts[i].setsLength = static_cast<std::uint32_t>(m_texts.size()) - texts[i].sets;
        }
        const auto pathOf = [&](std::size_t i) {
            return std::string_view(m_texts).substr(texts[i].path, texts[i].pathLength);
        };
        const auto setsOf = [&](std::size_t i) {
            return std::string_view(m_texts).substr(texts[i].sets, texts[i].setsLength);
        };
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 5 give 4294967301.
        const auto sizeOf = [](const ScanRecord& r) {
            return static_cast<sqlite3_int64>((static_cast<std::uint64_t>(r.sizeHigh) << 32) |
                                              r.sizeLow);
        };

        // The records to write, in the order written: all of them, or for a walk compared with
        // the cache only those the cache does not hold as they are.
        std::vector<std::size_t> write;
        // Rows the walk went past without finding them: path and the flags they keep.
        std::vector<std::pair<std::string, int>> passed;
        // How far the comparison went; the walk's place moves there once the rows are written.
        std::optional<std::string_view> reached;
        if (!sync) {
            write.resize(records.size());
            for (std::size_t i = 0; i < records.size(); ++i)
                write[i] = i;
        } else {
            // The records that go on in path order from where the walk's comparison stands;
            // the others (a root below one walked before, a path given twice) are written as
            // they come, after the rows passed lost the bit.
            std::vector<std::size_t> inOrder, later;
            std::string_view last = sync->upTo;
            for (std::size_t i = 0; i < records.size(); ++i) {
                // With the walk standing at "/a/c", the records "/a/b", "/a/d", "/a/d", "/a/e"
                // split into "/a/d", "/a/e" in order and "/a/b" and the second "/a/d" for later.
                // The comparison is strict so that a repeated path does not enter the merge twice.
                // The first record of a walk not yet started is taken as it is.
                if ((!sync->started && inOrder.empty()) || pathOf(i) > last) {
                    inOrder.push_back(i);
                    last = pathOf(i);
                } else {
                    later.push_back(i);
                }
            }
            if (!inOrder.empty()) {
                sqlite3_stmt* rows = m_rowsUpTo.get();
                // Held in a local variable because the binding only points to it: it has to live
                // until the query is reset.
                const std::string from = sync->From();
                check(sqlite3_bind_text(rows, 1, from.data(), static_cast<int>(from.size()),
                                        SQLITE_STATIC),
                      SQLITE_OK);
                // Rows beyond the batch's last path stay unread, since a later batch may still
                // bring their files.
                check(sqlite3_bind_text(rows, 2, last.data(), static_cast<int>(last.size()),
                                        SQLITE_STATIC),
                      SQLITE_OK);
                std::size_t next = 0;
                int rc = SQLITE_ROW;
                // Merges two ascending sequences. With rows a, b, d and records a, c, d: a and d
                // are compared field by field, c has no row and is written, and b has no record,
                // so the walk has gone past it.
                while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
                    const std::string_view row(
                        reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(rows, 0)));
                    for (; next < inOrder.size() && pathOf(inOrder[next]) < row; ++next)
                        write.push_back(inOrder[next]);
                    const int flags = sqlite3_column_int(rows, 1);
                    if (next < inOrder.size() && pathOf(inOrder[next]) == row) {
                        const std::size_t i = inOrder[next++];
                        const ScanRecord& r = records[i];
                        const std::string_view sets(
                            reinterpret_cast<const char*>(sqlite3_column_text(rows, 2)),
                            static_cast<std::size_t>(sqlite3_column_bytes(rows, 2)));
                        // A row without this walk's bit counts as different even when its values
                        // agree, because it still has to gain the bit. The set numbers matter only
                        // when the walk brings new ones.
                        const bool same = (flags & bit) != 0 &&
                                          sqlite3_column_int64(rows, 3) == r.attributes &&
                                          sqlite3_column_int64(rows, 4) == r.lastWriteTime &&
                                          sqlite3_column_int64(rows, 5) == sizeOf(r) &&
                                          (!newSets || sets == setsOf(i));
                        if (!same)
                            write.push_back(i);
                    } else if ((flags & bit) != 0) {
                        // The path is copied because SQLite's text is valid only until the next
                        // step. A row with bits 6 passed by the walk of the sets is kept with 4,
                        // and one with bits 2 comes out as 0 and is deleted below.
                        passed.emplace_back(row, flags & ~bit);
                    }
                }
                // Reset before the result is checked, so that the read is also over when it failed
                // and does not stay open behind the exception.
                sqlite3_reset(rows);
                check(rc, SQLITE_DONE);
                // The rows have run out, so the cache has none for the remaining records.
                write.insert(write.end(), inOrder.begin() + static_cast<std::ptrdiff_t>(next),
                             inOrder.end());
                reached = last;
            }
            write.insert(write.end(), later.begin(), later.end());
        }
        // Called only when there was nothing to write or after the last commit. After a failure
        // the walk's place stays where it was, so the same batch can be compared again.
        const auto moveOn = [&] {
            if (reached) {
                sync->upTo = *reached;
                sync->started = true;
            }
        };
        // The usual case for files that did not change: no transaction begins, and the cache's
        // file stays as it was.
        if (write.empty() && passed.empty()) {
            moveOn();
            return 0;
        }

        // Set before the first write: if a later part fails after a commit in between, rows with
        // this bit exist already and EndWalk must not skip them.
        m_bitsHeld |= bit;
        Begin();
        int written = 0;
        // These rows come before the records because a record out of order may name one of them.
        // For the records "/a/d", "/a/b" in a new walk, a cached "/a/b" is first taken as passed
        // and loses the bit, and then the record gives it back. The other way round the file would
        // end up without it.
        for (const auto& [gone, flags] : passed) {
            sqlite3_stmt* s = flags == 0 ? m_deleteRow.get() : m_setFlags.get();
            check(
                sqlite3_bind_text(s, 1, gone.data(), static_cast<int>(gone.size()), SQLITE_STATIC),
                SQLITE_OK);
            if (flags != 0)
                check(sqlite3_bind_int(s, 2, flags), SQLITE_OK);
            const int rc = sqlite3_step(s);
            sqlite3_reset(s);
            check(rc, SQLITE_DONE);
        }
        auto bindRecord = [&](sqlite3_stmt* s, int row, std::size_t i) {
            const ScanRecord& r = records[i];
            const std::string_view sets = setsOf(i);
            const std::string_view key = pathOf(i);
            const int first = 3 + row * 5;
            // An empty list still points into m_texts and is bound as empty text. A null pointer
            // would bind NULL, which the column does not accept.
            check(sqlite3_bind_text(s, first, sets.data(), static_cast<int>(sets.size()),
                                    SQLITE_STATIC),
                  SQLITE_OK);
            check(sqlite3_bind_int64(s, first + 1, r.attributes), SQLITE_OK);
            check(sqlite3_bind_int64(s, first + 2, r.lastWriteTime), SQLITE_OK);
            check(sqlite3_bind_int64(s, first + 3, sizeOf(r)), SQLITE_OK);
            check(sqlite3_bind_text(s, first + 4, key.data(), static_cast<int>(key.size()),
                                    SQLITE_STATIC),
                  SQLITE_OK);
        };
        // 130 records run as two statements of 64 rows and two of one row.
        for (std::size_t at = 0; at < write.size();) {
            const bool many = write.size() - at >= kRowsPerUpsert;
            sqlite3_stmt* s = many ? m_upsertMany.get() : m_upsert.get();
            const int rows = many ? kRowsPerUpsert : 1;
            check(sqlite3_bind_int(s, 1, bit), SQLITE_OK);
            check(sqlite3_bind_int(s, 2, newSets ? 1 : 0), SQLITE_OK);
            for (int row = 0; row < rows; ++row) {
                bindRecord(s, row, write[at + row]);
            }
            const int rc = sqlite3_step(s);
            // The message is copied before the reset, because it belongs to the latest call on the
            // connection and a further call may replace it.
            const wxString failure =
                rc == SQLITE_DONE ? wxString() : wxString::FromUTF8(sqlite3_errmsg(db));
            sqlite3_reset(s);
            if (rc != SQLITE_DONE) {
                throw wxSQLite3Exception(rc, failure);
            }
            at += rows;
            written += rows;
            // Rows committed here stay when a later statement fails. Giving the batch again does
            // no harm, as writing the same record twice leaves the same row.
            if (written > kAddCommitEvery) {
                Commit();
                written = 0;
                Begin();
            }
        }
        Commit();
        moveOn();
        return 0;
    } catch (const wxSQLite3Exception& e) {
        // A failed rollback is only logged, so the caller still gets the answer for the first
        // failure.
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

// Ends a walk after its last Add. Rows after the last path compared were not found, so they lose
// the bit, and those left without bits go. With bit 2 and the walk ended at "/a/d", a row "/b"
// with bits 6 keeps 4 and a row "/c" with bits 2 is deleted. For a walk that broke off this must
// not run, since files not yet reached would count as gone.
int SetContents::EndWalk(WalkSync& sync, int bit) {
    // m_bitsHeld may name a bit that no row has any more, since InvalidateSets does not lower it.
    // That costs one pass that changes nothing.
    if (!sync.started && (m_bitsHeld & bit) == 0) {
        return 0;
    }
    int result = 0;
    Write(
        *this,
        [&] {
            const std::string from = sync.From();
            // The order matters: the second statement deletes the rows that the first one brings
            // down to zero. Only the first has a second parameter.
            for (sqlite3_stmt* s : {m_clearAfter.get(), m_deleteAfter.get()}) {
                int rc = sqlite3_bind_text(s, 1, from.data(), static_cast<int>(from.size()),
                                           SQLITE_STATIC);
                if (rc == SQLITE_OK && s == m_clearAfter.get())
                    rc = sqlite3_bind_int(s, 2, bit);
                if (rc == SQLITE_OK)
                    rc = sqlite3_step(s);
                sqlite3_reset(s);
                if (rc != SQLITE_DONE) {
                    throw wxSQLite3Exception(
                        rc, wxString::FromUTF8(sqlite3_errmsg(SqliteHandle(*this))));
                }
            }
        },
        [&](const wxSQLite3Exception& e) {
            wxLogError("Failed to invalidate cached sets (%d: %s)", e.GetErrorCode(),
                       e.GetMessage());
            result = kScanCacheError;
        });
    return result;
}

// Common body of RemoveFiles and RemovePaths, which each fill one of the two lists and leave the
// other empty. The paths go in one transaction, so a failure leaves all of them in the cache.
int SetContents::Remove(const wxArrayString& names, const std::set<wxString>& paths,
                        bool subTrees) {
    int result = 0;
    Write(
        *this,
        [&] {
            wxSQLite3Statement& s = subTrees ? m_deleteTree : m_delete;
            auto one = [&](const wxString& path) {
                // SQLite refuses new values for a statement that has run and was not reset.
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

// `type` is a mask of the bits to take away; without 2 or 4 in it nothing happens. For type 2 a
// row with bits 6 keeps 4, and a row with bits 2 comes to 0 and is deleted. With both bits no row
// could keep any, so the table is simply emptied.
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
                // The set numbers in referSets stay behind in rows that lose bit 2. They have no
                // effect, since ListCandidates reads them only from rows with that bit.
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

// The pattern reaches GLOB as it is given, unlike the paths of RemovePaths. A caller that means
// '*', '?' or '[' literally has to escape it first.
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

// With `guid` only that set's rows are replaced and the setGuid of the entries is ignored; without
// it the whole list is replaced and each entry names its own set. Clearing and filling share one
// transaction, so a failure keeps the former list. An empty `entries` just clears.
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

// A failure is logged and the entries read up to then are returned, so an empty list does not
// prove that the set has no VSS files.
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
    // Every job states them; most jobs state what is stored already.
    std::set<wxString> stored;
    GetVssWatchedPaths(stored);
    // Both are ordered sets, so the order in which the paths were stored plays no part. Leaving
    // here saves the lock and the write.
    if (stored == paths) {
        return;
    }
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

// Whatever the caller had in `paths` is dropped first. After a failed read it holds only what was
// read until then.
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

// Replaces the list kept from the last call. Deletion and inserts are one transaction, so after a
// failure the former list is still there.
void SaveSkippedExternalDriveFiles(SetContents& cache, const CandidateMap& skipped) {
    Write(
        cache,
        [&] {
            // With a WHERE clause an empty table stays unwritten: a job with nothing skipped
            // leaves the cache's file as it was (the truncating form writes its page anyway).
            cache.ExecuteUpdate("DELETE FROM skipped_external_drive_files WHERE 1");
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

// Deletes the rows whose path begins with one of the prefixes. The prefix is matched as plain
// text, so it needs its closing '/': "/media/usb" would take "/media/usb2/x" as well. A failure is
// logged, and the answer is 0 then too.
int RemoveExternalFilesCache(SetContents& cache, const std::set<wxString>& prefixes) {
    // Without prefixes the statement would end after WHERE and not parse.
    if (prefixes.empty()) {
        return 0;
    }
    wxString sql = "DELETE FROM files WHERE ";
    wxString list;
    for (auto it = prefixes.begin(); it != prefixes.end(); ++it) {
        // Two prefixes give "path LIKE ? escape '|' OR path LIKE ? escape '|'". The loop that
        // binds them walks the same ordered set, so the count and order of the values fit the
        // placeholders.
        sql += it == prefixes.begin() ? "path LIKE ? escape '|'" : " OR path LIKE ? escape '|'";
        list += (list.empty() ? "" : " | ") + *it;
    }
    std::lock_guard lock(CacheMutex());
    try {
        wxSQLite3Statement s = cache.PrepareStatement(sql);
        int i = 1;
        for (const wxString& prefix : prefixes) {
            // The escape character has to be the one named in the statement. Escaping keeps the
            // '_' in "/media/a_b/" from standing for any character, so only the '%' added here is
            // a wildcard.
            s.Bind(i++, wxString::FromUTF8(EscapeLike(prefix.utf8_string(), '|') + "%"));
        }
        // A single statement takes effect as a whole or not at all, so the lock is enough and no
        // transaction is opened.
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

Veltan::Logger::ptr g_setTraceLog = Veltan::lookupLogger("libbrelloc.filetrace");

// The per-file trace of the scan log's path of interest (empty: none is set).
class InterestLines {
public:
    // The setting is read once per object. MergeChange and ListCandidates each make their own, so
    // a change of it takes effect with their next run.
    InterestLines()
        : m_interest(wxString::FromUTF8(GetDatabaseSettings().GetScanLogPathOfInterest())) {}
    bool Active() const { return !m_interest.empty(); }
    template <class... Parts>
    void Write(const wxString& path, const Parts&... parts) const {
        // Matches the end of the path: "b.txt" traces "/a/b.txt" and also "/a/ab.txt". A path
        // equal to the text is not traced, as it has to be longer.
        if (m_interest.empty() || path.length() <= m_interest.length() ||
            !path.EndsWith(m_interest))
            return;
        std::string line;
        (line.append(Text(parts)), ...);
        VELTAN_LOG_WARN(g_setTraceLog) << line;
    }

private:
    // One overload for each kind of part that Write accepts; a new kind of part needs its own.
    static std::string Text(const wxString& s) { return s.utf8_string(); }
    static std::string Text(const char* s) { return s; }
    static std::string Text(int n) { return std::to_string(n); }
    wxString m_interest;
};

constexpr std::uint32_t kDirectoryOrLink = 0x410;  // FILE_ATTRIBUTE_DIRECTORY | REPARSE_POINT
// Tested as a bit, so other bits beside it do not matter.
constexpr std::uint32_t kInFolderSelection = 0x20;
// Compared as the whole value: flags of 0x110 count as selected, 0x111 does not.
constexpr std::uint32_t kPartlyInFolderSelection = 0x110;

// Used for sizes and file times alike. High 1 and low 0 give 4294967296.
std::int64_t Joined(std::uint32_t high, std::uint32_t low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// The set numbers of a referSets text (",0,3" or "0,3"), each appended unless listed; parts
// that are not a number of at most 16 bits are left out.
void AppendSetNumbers(std::string_view text, std::vector<std::uint16_t>& numbers) {
    // For ",0,3" the empty part before the first comma is skipped, then 0 and 3 are added. At most
    // five digits are accepted, which keeps the sum far from overflowing: "70000" is computed and
    // then dropped as too large, while "123456" is dropped unread.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (part.empty() || part.size() > 5 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        unsigned long n = 0;
        for (const char c : part)
            n = n * 10 + static_cast<unsigned long>(c - '0');
        if (n <= 0xFFFF && std::find(numbers.begin(), numbers.end(), n) == numbers.end())
            numbers.push_back(static_cast<std::uint16_t>(n));
    }
}

}  // namespace

namespace {

// The whole-path answers, for selections without answers of their own per folder.
class WholePaths : public ScanCacheSelection::InFolder {
public:
    // Holds a reference to the selection and a copy of the folder, so the object must not outlive
    // the selection.
    WholePaths(ScanCacheSelection& selection, const wxString& folder)
        : m_selection(selection), m_folder(folder) {}
    bool Selects(std::wstring_view name) override {
        // Reusing the member avoids building a new string for each file. The two questions are
        // those of IsCandidate; its tests for attributes and for an empty path are made by
        // ListCandidates itself.
        m_path = m_folder;
        m_path.append(name.data(), name.size());
        return !m_selection.IsDefaultExcluded(m_path) && m_selection.BaseFolderFlags(m_path) != 0;
    }

private:
    ScanCacheSelection& m_selection;
    const wxString m_folder;
    wxString m_path;
};

}  // namespace

// The folder comes with its closing '/', so a name can be appended to it directly.
std::unique_ptr<ScanCacheSelection::InFolder> ScanCacheSelection::Enter(const wxString& folder) {
    return std::make_unique<WholePaths>(*this, folder);
}

// Folders and links are out, and the cheap tests come before the questions to the selection. Any
// flag of the folder selection is enough here, which is wider than the test for bit 4 in
// MergeChange: a file held by a set with flags 0x100 is cached with bit 2 alone and is still a
// candidate.
bool SetContents::IsCandidate(ScanCacheSelection& selection, const wxString& path,
                              std::uint32_t attributes) {
    return !path.empty() && (attributes & kDirectoryOrLink) == 0 &&
           !selection.IsDefaultExcluded(path) && selection.BaseFolderFlags(path) != 0;
}

// Looks up each path in the log as it is on disk now and rewrites or deletes its row, keeping the
// job's maps in step. Then it removes vanished files from the configuration and, unless
// `candidatesComplete`, lists the candidates from the cache. Only the cache is rolled back after a
// stop or a failure: the maps may already hold changes of the abandoned merge.
int SetContents::MergeChange(CandidateMap& candidates, SetReferenceMap& refs,
                             ScanCacheSelection& selection, bool candidatesComplete) {
    DatabaseSettings& settings = GetDatabaseSettings();
    const InterestLines trace;
    if (settings.CurrentThreadAskedToEnd())
        return kCancelled;
    // Held until the method returns, through the work on the configuration and the listing as
    // well, so no other writer can come between the merge and the list made from it.
    std::lock_guard lock(CacheMutex());
    // The merge may write rows with either bit, so a later EndWalk must not skip its work for one
    // of them.
    m_bitsHeld = 6;
    wxArrayString vanished;
    try {
        // A transaction of its own, committed before the merge begins, so this cleaning lasts even
        // if the merge is rolled back.
        RunInTransaction(*this, [&] { ExecuteUpdate("DELETE FROM files WHERE flag_set_fs=0"); });
        // Replaces the whole row, where Add combines the bits: here both selections are asked
        // about the file, so its bits and set numbers are known in full and old ones must not
        // survive.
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
        // The log holds every change on the watched file systems since the last job, other
        // programs' too: it is read a page at a time, never whole.
        ChangedFilesDatabase log;
        bool cancelled = false;
        std::size_t seen = 0;
        auto mergeOne = [&](const ChangedFilesDatabase::DeviceFile& change) {
            // Linux paths have no alternate data streams: a ':' is part of a file name. A file
            // reached through several mounts (bind mounts) is merged under each of its paths:
            // a selection through any of them must see the change.
            for (const wxString& path : selection.LocalPaths(change)) {
                if (path.empty())
                    continue;
                trace.Write(path, "(", path, ") found from log cache.");
                platform::WIN32_FILE_ATTRIBUTE_DATA data{};
                const bool exists = GetFileAttributesExCompat(path.wc_str(), &data);
                if (!exists) {
                    // Read straight after the failed call, since any later system call may
                    // overwrite the error.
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
                // A folder or link now standing at a cached path skips this block. Nothing selects
                // it then, so its old row is removed below.
                if (exists && (data.dwFileAttributes & kDirectoryOrLink) == 0) {
                    ScanCacheSelection::Match match = selection.MatchFile(path, data);
                    excluded = match.excluded;
                    if (!excluded) {
                        const PathString key(path);
                        // Each number is added with a comma in front, so sets 0 and 3 give ",0,3";
                        // the first comma is cut off when the row is written.
                        for (std::uint16_t set : match.sets) {
                            refText += wxString::Format(",%u", static_cast<unsigned>(set));
                            AddSetRef(refs, key, set);
                        }
                        const std::uint32_t flags = selection.BaseFolderFlags(path);
                        // Flags with 0x20 set or equal to 0x110 give bit 4; 0x100 alone does not.
                        inFs =
                            (flags & kInFolderSelection) != 0 || flags == kPartlyInFolderSelection;
                    }
                }
                if (exists && !excluded && (inFs || !refText.empty())) {
                    trace.Write(path, "update attr for file.");
                    upsert.Reset();
                    upsert.Bind(1, 0);
                    // A file in both selections gets 4 + 2 = 6. The condition above demands at
                    // least one of them, so no row without bits is written here.
                    upsert.Bind(2, (inFs ? 4 : 0) + (refText.empty() ? 0 : 2));
                    upsert.Bind(3, refText.empty() ? refText : refText.Mid(1));
                    upsert.Bind(4, wxLongLong(static_cast<wxInt64>(data.dwFileAttributes)));
                    upsert.Bind(5, wxLongLong(Joined(data.ftLastWriteTime.dwHighDateTime,
                                                     data.ftLastWriteTime.dwLowDateTime)));
                    upsert.Bind(6, wxLongLong(Joined(data.nFileSizeHigh, data.nFileSizeLow)));
                    upsert.Bind(7, path);
                    upsert.ExecuteUpdate();
                    const PathString key(path);
                    // A cached file need not be a candidate: one held only by a set, with no flags
                    // from the folder selection, keeps its row but leaves the maps.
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
                    // Only files that are gone are collected. One that still exists but is no
                    // longer selected loses its row here and keeps its entries in the
                    // configuration.
                    if (!exists)
                        vanished.Add(path);
                }
            }
        };
        // The clock to the tick: a whole-second "now" would leave out every change logged in
        // the current second, which a merge right after the change must see.
        const bool logRead = log.VisitChangedFiles(
            GetSystemFileTime(), ChangedFilesDatabase::kPageRows,
            [&](std::vector<ChangedFilesDatabase::DeviceFile>& page) {
                for (const auto& change : page) {
                    // Returning ends only the current page. The flag stays set so that further
                    // pages are left at once, without counting or asking again.
                    if (cancelled || (++seen % 1000 == 0 && settings.CurrentThreadAskedToEnd())) {
                        cancelled = true;
                        return;
                    }
                    mergeOne(change);
                }
            });
        if (cancelled) {
            RollbackQuietly(*this);
            return kCancelled;
        }
        if (!logRead) {
            // A log read in part names too few files: the cache would keep changed ones.
            RollbackQuietly(*this);
            return kScanCacheError;
        }
        Commit();
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(*this);
        wxLogError("Failed to update scan cache: %d, %s", e.GetErrorCode(), e.GetMessage());
        return kScanCacheError;
    }
    // Reached only after the commit, so no entry is removed from the configuration for a merge
    // that was rolled back. The database is opened only when there is something to remove.
    if (!vanished.empty()) {
        // Failures are logged there and do not change the merge's result.
        ConfigDatabase config;
        if (config.IsUsable())
            config.RemoveFilesystemEntries(vanished);
    }
    // The merge is already committed at this point: a stop here only saves the listing.
    if (settings.CurrentThreadAskedToEnd())
        return kCancelled;
    // Maps that were complete before the merge have been kept up to date by it, so reading the
    // whole table again would add nothing.
    return candidatesComplete ? 0 : ListCandidates(candidates, selection, &refs);
}

// Lets a caller see whether `files` has been written since it last asked. An empty generation
// stands for a closed cache or a failed read.
WriteGeneration SetContents::Generation() {
    if (!IsOpen())
        return {};
    std::lock_guard lock(CacheMutex());
    try {
        return ReadWriteGeneration(*this, {"files"});
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Cannot read the scan cache's generation (%d: %s)", e.GetErrorCode(),
                   e.GetMessage());
        return {};
    }
}

// The entry for callers that do not hold the lock; all the work is in ListCandidates.
int SetContents::getFiles(CandidateMap& candidates, ScanCacheSelection& selection,
                          SetReferenceMap* refs) {
    std::lock_guard lock(CacheMutex());
    return ListCandidates(candidates, selection, refs);
}

// The caller must hold the cache's lock. Rows are added to what the maps already hold. After an
// answer other than 0 they may contain only part of the list.
int SetContents::ListCandidates(CandidateMap& candidates, ScanCacheSelection& selection,
                                SetReferenceMap* refs) {
    DatabaseSettings& settings = GetDatabaseSettings();
    const InterestLines trace;
    // Rows come in path order, a folder's files together: each folder is converted and asked
    // about once, and a row's name goes straight into its key, nothing whole made per file.
    DirectStatement rows;
    try {
        rows.Prepare(*this,
                     "SELECT path,flag_set_fs,referSets,attrib,mtime,size FROM files WHERE "
                     "flag_set_fs>0 ORDER BY path");
        // The maps are sized once for the rows to come: growing rereads every key's block.
        const auto count = static_cast<std::size_t>(ExecuteScalar("SELECT count(*) FROM files"));
        candidates.reserve(candidates.size() + count);
        if (refs)
            refs->reserve(refs->size() + count);
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to getFiles with flag %d (%d: %s)", 0, e.GetErrorCode(), e.GetMessage());
        return kListingFailed;
    }
    sqlite3_stmt* const statement = rows.get();
    std::string folderUtf8;
    bool folderRead = false;  // folderUtf8 names the folder of `folder` and `in`
    wxString folder;          // empty when its text is not UTF-8
    std::unique_ptr<ScanCacheSelection::InFolder> in;
    std::wstring name;
    std::uint64_t visited = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // Asked at the first row and then at every 256th, which keeps the cost per row small and
        // still lets a long listing stop soon.
        if (visited++ % 256 == 0 && settings.CurrentThreadAskedToEnd())
            return kCancelled;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const std::string_view path(text,
                                    static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        // For "/home/a/x.txt" the slash is at 7 and the name starts at 8: folder "/home/a/", name
        // "x.txt". Without a slash the folder is empty and the whole text is the name.
        const std::size_t slash = path.rfind('/');
        const std::size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
        // folderRead covers a first path without a slash, whose empty folder would equal the
        // initial text and leave `in` null. A folder is entered again when a subfolder's rows lie
        // between its files: "/a/b", "/a/c/x", "/a/d" call Enter three times.
        if (!folderRead || std::string_view(folderUtf8) != path.substr(0, nameAt)) {
            folderUtf8.assign(path.substr(0, nameAt));
            folder = wxString::FromUTF8(folderUtf8.data(), folderUtf8.size());
            in = selection.Enter(folder);
            folderRead = true;
        }
        const auto attributes = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 3));
        // A folder text that is there but came out empty was not UTF-8, so its files are skipped.
        // The name has to be converted before Selects is asked, so the order of these tests
        // matters.
        if (path.empty() || (nameAt > 0 && folder.empty()) ||
            !platform::utf8ToWide(text + nameAt, name) || (attributes & kDirectoryOrLink) != 0 ||
            !in->Selects(name))
            continue;
        const PathString key(std::wstring_view(folder.wx_str(), folder.length()), name);
        // A row without bit 2 may still carry set numbers from earlier, so they are not read.
        if (refs && (sqlite3_column_int(statement, 1) & 2) != 0) {
            // A list already in the map is left as it is, so the numbers that MergeChange has just
            // entered for a changed file stay.
            const auto [listed, added] = refs->try_emplace(key);
            if (added) {
                const auto* sets = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
                AppendSetNumbers(
                    std::string_view(sets ? sets : "",
                                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 2))),
                    listed->second);
            }
        }
        BackupCandidate& candidate = candidates[key];
        candidate.attributes = attributes;
        candidate.mtime = sqlite3_column_int64(statement, 4);
        candidate.size = sqlite3_column_int64(statement, 5);
        candidate.flags = 0;
        // Tested first so that the full path is not built for each row when no trace is set.
        if (trace.Active()) {
            const wxString whole = key.GetFullPath();
            trace.Write(whole, "(", whole, ") selected as backup candidate.");
        }
    }
    // The loop also ends on an error. Without this test a list cut short would pass for a complete
    // one, and files would be missing from the job unnoticed.
    if (rc != SQLITE_DONE) {
        wxLogError("Failed to getFiles with flag %d (%d: %s)", 0, rc,
                   wxString::FromUTF8(sqlite3_errmsg(SqliteHandle(*this))));
        return kListingFailed;
    }
    return 0;
}
