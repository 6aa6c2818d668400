/*
 * Holds one job's file details and its queue of files in a private temporary SQLite database, so
 * that their number does not have to fit in memory. Details are keyed by the path's UTF-8 text,
 * which the methods build before they take m_lock; the prepared statements are shared by all
 * threads and run only under that lock. Helpers ending in Locked, and Take, expect the caller to
 * hold it. Each run ends by resetting its statement, leaving it ready for the next caller. The
 * queue can be taken from its heavy or its light end, and SQLite errors leave as
 * wxSQLite3Exception.
 */
#include "service/db/job_files.h"

#include <sqlite3.h>
#include <wx/strconv.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Columns of a details row after its path, in the order of HistoryDetailsEntry.
constexpr const char* kDetailColumns =
    "flags,patch_size,file_size,prepare_time,send_time,mtime,extra";

// The whole path's UTF-8 made from its two parts in one string, as the joined path's
// conversion gives it (empty where that fails): a key per change of every file.
std::string PathKey(const PathString& path) {
    const wxMBConvUTF8 utf8;
    const std::wstring_view folder(path.folder().wx_str(), path.folder().length());
    const std::wstring_view name = path.nameView();
    // Without an output buffer FromWChar only measures. The lengths are explicit, so no terminator
    // is counted: a folder of 4 bytes and a name of 2 give a key of 6, with the name written at
    // offset 4.
    const std::size_t folderLength = utf8.FromWChar(nullptr, 0, folder.data(), folder.size());
    const std::size_t nameLength = utf8.FromWChar(nullptr, 0, name.data(), name.size());
    if (folderLength == wxCONV_FAILED || nameLength == wxCONV_FAILED) {
        return std::string();
    }
    std::string key(folderLength + nameLength, '\0');
    utf8.FromWChar(key.data(), folderLength, folder.data(), folder.size());
    utf8.FromWChar(key.data() + folderLength, nameLength, name.data(), name.size());
    return key;
}

// Expects the path in column 0 and the details from column 1. The path comes from the caller,
// because a lookup already has it and need not convert it back.
HistoryDetailsEntry ReadDetail(sqlite3_stmt* row, const PathString& path) {
    HistoryDetailsEntry entry;
    entry.path = path;
    entry.flags = static_cast<std::uint32_t>(sqlite3_column_int64(row, 1));
    entry.patchSize = sqlite3_column_int64(row, 2);
    entry.fileSize = sqlite3_column_int64(row, 3);
    entry.prepareTime = sqlite3_column_int64(row, 4);
    entry.sendTime = sqlite3_column_int64(row, 5);
    entry.mtime = sqlite3_column_int64(row, 6);
    entry.extra = sqlite3_column_int(row, 7);
    return entry;
}

wxString ColumnText(sqlite3_stmt* row, int column) {
    // The text is copied here, since SQLite's pointer is good only until the next step or reset.
    return wxString::FromUTF8(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                              static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// Resets a statement when the scope ends, so that no read is left open on a row.
struct ResetAtEnd {
    sqlite3_stmt* statement;
    ~ResetAtEnd() {
        // The result is ignored: it repeats the error of the last step, which Check has already
        // seen.
        sqlite3_reset(statement);
        // Texts are bound as SQLITE_STATIC, so SQLite keeps a pointer into the caller's string;
        // clearing drops it before that string goes away.
        sqlite3_clear_bindings(statement);
    }
};

}  // namespace

void JobFiles::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

void JobFiles::Closer::operator()(sqlite3* db) const {
    // The v2 call accepts statements that are still alive and defers the closing until the last is
    // finalized, so the order in which members are destroyed does not matter.
    sqlite3_close_v2(db);
}

JobFiles::JobFiles() {
    sqlite3* db = nullptr;
    // An empty name: a private database in a temporary file, removed when it is closed.
    const int rc = sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before the check, because SQLite usually returns a handle even when opening fails; it
    // carries the error message and has to be closed.
    m_db.reset(db);
    Check(rc);
    int enabled = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &enabled);
    // Nothing in it outlives the job: no journal, no syncing, and one transaction that is never
    // committed, so that a change costs no write of its own; pages go to the file only when the
    // cache is full.
    Check(sqlite3_exec(db,
                       "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;PRAGMA cache_size=-1024;"
                       "CREATE TABLE details(path TEXT PRIMARY KEY,flags INTEGER,patch_size "
                       "INTEGER,file_size INTEGER,prepare_time INTEGER,send_time INTEGER,mtime "
                       "INTEGER,extra INTEGER) WITHOUT ROWID;"
                       // Kept in the order files are taken (weight, then queueing): taking
                       // one reads and removes a row beside the last one taken. With the rows
                       // in queueing order behind an index, each take read a page of its own,
                       // which the small cache soon wrote back and read again.
                       "CREATE TABLE queue(weight INTEGER NOT NULL,seq INTEGER NOT NULL,path "
                       "TEXT NOT NULL,PRIMARY KEY(weight DESC,seq)) WITHOUT ROWID;",
                       nullptr, nullptr, nullptr));
    const std::string columns = kDetailColumns;
    // Parameter 1 is the path and 2 to 8 are the details in column order. PutLocked relies on this
    // numbering for both this statement and the next.
    m_put = Prepare(
        ("INSERT OR REPLACE INTO details(path," + columns + ") VALUES(?,?,?,?,?,?,?,?)").c_str());
    // An entry that is there is changed in place: a replacement deletes and inserts its row.
    m_change = Prepare(
        "UPDATE details SET flags=?2,patch_size=?3,file_size=?4,prepare_time=?5,send_time=?6,"
        "mtime=?7,extra=?8 WHERE path=?1");
    // Clears bits first and then sets, so a bit in both masks ends up set: flags 6 with clear 2
    // and set 1 give 5. A null time keeps the stored one.
    m_mark = Prepare(
        "UPDATE details SET flags=(flags&~?2)|?3,prepare_time=coalesce(?4,prepare_time),"
        "send_time=coalesce(?5,send_time) WHERE path=?1");
    m_find = Prepare(("SELECT path," + columns + " FROM details WHERE path=?").c_str());
    m_erase = Prepare("DELETE FROM details WHERE path=?");
    m_count = Prepare("SELECT count(*) FROM details");
    m_all = Prepare(("SELECT path," + columns + " FROM details ORDER BY path").c_str());
    m_queue = Prepare("INSERT INTO queue(weight,seq,path) VALUES(?,?,?)");
    // Follows the primary key's order, so among equal weights the one queued first wins. With
    // weights 9, 5 and 5 and a limit of 7, the earlier 5 is taken.
    m_heaviest = Prepare(
        "SELECT seq,weight,path FROM queue WHERE weight<=? ORDER BY weight DESC,seq LIMIT 1");
    // The exact reverse of the key's order, read from the other end of the table; among equal
    // weights the one queued last comes first.
    m_lightest = Prepare("SELECT seq,weight,path FROM queue ORDER BY weight,seq DESC LIMIT 1");
    m_unqueue = Prepare("DELETE FROM queue WHERE weight=? AND seq=?");
    m_queued = Prepare("SELECT count(*) FROM queue");
    m_allQueued = Prepare("SELECT seq,weight,path FROM queue ORDER BY weight DESC,seq");
    // Begun last, because SQLite refuses to change the synchronous setting inside a transaction.
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
}

JobFiles::~JobFiles() = default;

JobFiles::Statement JobFiles::Prepare(const char* sql) const {
    sqlite3_stmt* statement = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused for long.
    Check(sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
    return Statement(statement);
}

void JobFiles::Check(int rc) const {
    // A step reports success as a row or as done, so both pass beside OK. The message belongs to
    // the connection's latest call, so Check has to follow the failing call directly.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw wxSQLite3Exception(rc, m_db ? wxString::FromUTF8(sqlite3_errmsg(m_db.get()))
                                          : wxString("Cannot open the job's file table"));
    }
}

void JobFiles::Run(sqlite3_stmt* statement) const {
    ResetAtEnd reset{statement};
    // One step carries out a whole insert, update or delete. A throw still resets the statement,
    // after the message has been read.
    Check(sqlite3_step(statement));
}

void JobFiles::PutLocked(sqlite3_stmt* s, const std::string& path,
                         const HistoryDetailsEntry& entry) {
    // Bound without a copy; path only has to live until Run returns, which clears the binding.
    sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, entry.flags);
    sqlite3_bind_int64(s, 3, entry.patchSize);
    sqlite3_bind_int64(s, 4, entry.fileSize);
    sqlite3_bind_int64(s, 5, entry.prepareTime);
    sqlite3_bind_int64(s, 6, entry.sendTime);
    sqlite3_bind_int64(s, 7, entry.mtime);
    sqlite3_bind_int(s, 8, entry.extra);
    Run(s);
}

void JobFiles::Put(const HistoryDetailsEntry& entry) {
    const std::string path = PathKey(entry.path);
    std::lock_guard lock(m_lock);
    PutLocked(m_put.get(), path, entry);
}

std::optional<HistoryDetailsEntry> JobFiles::FindLocked(const std::string& path) const {
    sqlite3_stmt* s = m_find.get();
    ResetAtEnd reset{s};
    sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    Check(rc);
    if (rc != SQLITE_ROW) {
        return std::nullopt;
    }
    // The values are copied out before the reset. The path stays empty for the caller to fill in.
    return ReadDetail(s, PathString());
}

// The callback runs with the lock held, so other threads' calls wait for it.
bool JobFiles::Update(const PathString& path,
                      const std::function<void(HistoryDetailsEntry&)>& change) {
    const std::string key = PathKey(path);
    std::lock_guard lock(m_lock);
    return UpdateLocked(key, path, change);
}

std::vector<PathString> JobFiles::UpdateAll(const std::vector<Change>& changes) {
    std::vector<std::pair<std::string, const Change*>> keyed;
    keyed.reserve(changes.size());
    for (const Change& change : changes) {
        keyed.emplace_back(PathKey(change.path), &change);
    }
    // Sorted by key, neighbouring changes touch neighbouring pages, which suits the small cache.
    // The sort is stable, so two changes to one path apply in the order given.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PathString> missing;
    // The lock is let go between short runs: the prepare thread, which changes entries one
    // at a time, must not wait out a whole batch.
    constexpr std::size_t kRun = 32;
    // 70 changes run as 32, 32 and 6. An exception part way leaves the earlier changes in place.
    for (std::size_t first = 0; first < keyed.size(); first += kRun) {
        std::lock_guard lock(m_lock);
        for (std::size_t i = first; i < std::min(keyed.size(), first + kRun); ++i) {
            const auto& [key, change] = keyed[i];
            // A change with a callback uses that alone and its marks are not looked at. Marks need
            // no read, as a single UPDATE does them.
            const bool found = change->apply ? UpdateLocked(key, change->path, change->apply)
                                             : MarkLocked(key, change->marks);
            if (!found) {
                // Collected in key order, not in the order of changes; a path that is missing
                // twice is listed twice.
                missing.push_back(change->path);
            }
        }
    }
    return missing;
}

bool JobFiles::UpdateLocked(const std::string& key, const PathString& path,
                            const std::function<void(HistoryDetailsEntry&)>& change) {
    std::optional<HistoryDetailsEntry> entry = FindLocked(key);
    if (!entry) {
        return false;
    }
    // Filled in so that the callback sees the path. The row is written back under key, so a path
    // altered by the callback changes nothing stored.
    entry->path = path;
    const HistoryDetailsEntry before = *entry;
    change(*entry);
    const bool same = entry->flags == before.flags && entry->patchSize == before.patchSize &&
                      entry->fileSize == before.fileSize &&
                      entry->prepareTime == before.prepareTime &&
                      entry->sendTime == before.sendTime && entry->mtime == before.mtime &&
                      entry->extra == before.extra;
    // An unchanged entry costs no write, yet the result is still true: it says that the entry
    // exists.
    if (!same) {
        PutLocked(m_change.get(), key, *entry);
    }
    return true;
}

bool JobFiles::MarkLocked(const std::string& key, const Marks& marks) {
    sqlite3_stmt* s = m_mark.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, marks.clear);
    sqlite3_bind_int64(s, 3, marks.set);
    auto bindTime = [s](int column, const std::optional<std::int64_t>& time) {
        if (time) {
            sqlite3_bind_int64(s, column, *time);
        } else {
            sqlite3_bind_null(s, column);
        }
    };
    bindTime(4, marks.prepareTime);
    bindTime(5, marks.sendTime);
    Run(s);
    // SQLite counts the rows matched even if their values stay the same, so 0 means that there is
    // no such entry. The lock keeps other statements from changing the count in between.
    return sqlite3_changes(m_db.get()) != 0;
}

std::optional<HistoryDetailsEntry> JobFiles::Find(const PathString& path) const {
    const std::string key = PathKey(path);
    std::lock_guard lock(m_lock);
    std::optional<HistoryDetailsEntry> entry = FindLocked(key);
    if (entry) {
        entry->path = path;
    }
    return entry;
}

void JobFiles::Erase(const PathString& path) {
    const std::string key = PathKey(path);
    std::lock_guard lock(m_lock);
    sqlite3_bind_text(m_erase.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    // Erasing a path that has no entry is no error.
    Run(m_erase.get());
}

// Takes the lock itself, unlike the Locked helpers. SQLite walks the whole table for count(*), so
// the cost grows with the number of rows.
std::size_t JobFiles::Count(sqlite3_stmt* counter) const {
    std::lock_guard lock(m_lock);
    ResetAtEnd reset{counter};
    Check(sqlite3_step(counter));
    return static_cast<std::size_t>(sqlite3_column_int64(counter, 0));
}

std::size_t JobFiles::DetailCount() const {
    return Count(m_count.get());
}

void JobFiles::ForEachDetail(const std::function<void(const HistoryDetailsEntry&)>& visit) const {
    std::lock_guard lock(m_lock);
    sqlite3_stmt* s = m_all.get();
    ResetAtEnd reset{s};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // The visitor runs under the lock with the statement open on this row, so other threads
        // wait until the whole walk is done.
        visit(ReadDetail(s, PathString(ColumnText(s, 0))));
    }
    // The loop ends on done and on an error alike; only this check tells them apart.
    Check(rc);
}

void JobFiles::Queue(std::uint64_t weight, const PathString& path) {
    const std::string key = PathKey(path);
    std::lock_guard lock(m_lock);
    sqlite3_stmt* s = m_queue.get();
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(weight));
    // Numbered under the lock, so each row has its own key and one path can be queued more than
    // once.
    sqlite3_bind_int64(s, 2, ++m_lastQueued);
    sqlite3_bind_text(s, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    Run(s);
}

// Needs a select that is already bound and yields seq, weight and path in that order. An empty
// optional means that no row fits.
std::optional<JobFiles::Queued> JobFiles::Take(sqlite3_stmt* select) {
    std::optional<Queued> taken;
    sqlite3_int64 seq = 0;
    sqlite3_int64 weight = 0;
    {
        // The inner scope ends the read before the row is deleted, so everything needed is copied
        // out within it.
        ResetAtEnd reset{select};
        const int rc = sqlite3_step(select);
        Check(rc);
        if (rc != SQLITE_ROW) {
            return std::nullopt;
        }
        seq = sqlite3_column_int64(select, 0);
        weight = sqlite3_column_int64(select, 1);
        taken = Queued{static_cast<std::uint64_t>(weight), PathString(ColumnText(select, 2))};
    }
    // The delete takes weight before seq, the reverse of the select's columns.
    sqlite3_bind_int64(m_unqueue.get(), 1, weight);
    sqlite3_bind_int64(m_unqueue.get(), 2, seq);
    Run(m_unqueue.get());
    return taken;
}

std::optional<JobFiles::Queued> JobFiles::TakeHeaviestUpTo(std::uint64_t limit) {
    std::lock_guard lock(m_lock);
    // Weights above the largest signed value cannot be stored; such a limit takes any.
    const auto bound = static_cast<sqlite3_int64>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX)));
    // A limit of 5 binds 5, while the largest unsigned value binds INT64_MAX instead of wrapping
    // to a negative bound that would match nothing.
    sqlite3_bind_int64(m_heaviest.get(), 1, bound);
    return Take(m_heaviest.get());
}

std::optional<JobFiles::Queued> JobFiles::TakeLightest() {
    std::lock_guard lock(m_lock);
    return Take(m_lightest.get());
}

std::size_t JobFiles::QueuedCount() const {
    return Count(m_queued.get());
}

void JobFiles::ForEachQueued(const std::function<void(const Queued&)>& visit) const {
    std::lock_guard lock(m_lock);
    sqlite3_stmt* s = m_allQueued.get();
    ResetAtEnd reset{s};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Goes through the rows in the order TakeHeaviestUpTo would take them and removes none.
        // Column 0 is seq, which is left out.
        visit(Queued{static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)),
                     PathString(ColumnText(s, 2))});
    }
    Check(rc);
}
