/*
 * Reads the history of backups and restores from an SQLite file, marks entries as reported and
 * clears the history. The query methods of the store call Open first, which connects and prepares
 * the fixed statements once; a failed open closes everything again, so the next call makes a new
 * attempt. Backups and restores come from two tables but are selected with the same columns, which
 * ReadEntry maps by position and CompleteEntry then supplements with totals of the per-file rows.
 * The page loaders fill the empty slots of a vector the caller keeps, where the index is the row's
 * number in the sorted list. Database exceptions end here as a null, empty, partial or false
 * result.
 */
#include "service/db/history_store.h"

#include <sqlite3.h>

#include <wx/log.h>

#include "platform/admingroup.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"
#include "service/db/sql_functions.h"

namespace {

// ReadEntry takes these columns by position, 0 to 6 (the duration, 7, serves sorting), so a new
// column must not be put between them. The aliases are the names a sort can use: in a UNION the
// column names come from the first SELECT.
const char* const kHistoryHead =
    "SELECT backup_id id,start_date start,end_date,h.result result,files,size,type,end_date-"
    "start_date duration ";
const char* const kHistorySource = "FROM history h";
// Lines up with kHistoryHead column for column. A restore row has no file count or size of its
// own, so two zeros stand in until CompleteEntry sums restore_files, and the literal 4 fills the
// type column.
const char* const kRestoreHead =
    "SELECT restore_id,start_time,end_time,r.result,0,0,4,end_time-start_time ";
const char* const kRestoreSource = "FROM restores r";
// A restore without an end time has not finished and is left out. The two filters below begin with
// AND, so they can only follow a WHERE such as this one.
const char* const kFinishedRestores = " WHERE end_time IS NOT NULL";
// Restores the service queued for itself are never reported.
const char* const kInternalFilter = " AND internal & 1 == 0";
// The views show the restores a person asked for: a program's own (the service's, a
// verification's) stay out unless "showinternalrestores" is on.
const char* const kViewFilter = " AND internal == 0";
// Start dates are whole seconds: of jobs started in the same second the later row is the last.
const char* const kLatestFirst = " ORDER BY start DESC, id DESC LIMIT 1";

// Indexes into the statement array. Open fills that array from a list of texts in this same order,
// so a new value needs its text at the same position; the compiler does not notice a mismatch.
enum {
    kSumEnds,
    kLastBackup,
    kLastLocalBackup,
    kLastWithFiles,
    kLastSuccessful,
    kLastRestore,
    kRestoreTotals,
    kEntryCount,
    kDetailsByFlag,
    kDetailsByTwoFlags,
    kRestoredTotals,
    kUnfinishedCount,
    kRestoreFileCount,
    kIncomplete,
    kMessages,
    kTimeSums,
    kStatementCount
};

// The low byte of an extended SQLite code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff
// gives 5, which is SQLITE_BUSY. Callers use this to stay quiet when another connection merely
// holds the file for the moment.
bool IsBusy(const wxSQLite3Exception& e) {
    return (e.GetErrorCode() & 0xff) == SQLITE_BUSY;
}

// NULL reads as 0. This matters for SUM, which yields NULL and not 0 when no row matched.
std::int64_t Int(wxSQLite3ResultSet& rs, int column) {
    return rs.IsNull(column) ? 0 : rs.GetInt64(column).GetValue();
}

}  // namespace

// Builds the ORDER BY text from pairs of column and ascending flag: {size, false}, {id, true}
// gives " ORDER BY size COLLATE LOCALE DESC, id COLLATE LOCALE". An empty sort is valid and gives
// an empty clause. The rate keys turn a division by zero into 0: NULLIF makes the zero time NULL,
// the quotient is then NULL, and COALESCE replaces it. After a false return the clause may be half
// built and must not be used.
bool FormatHistorySort(const HistorySort& sort, wxString& clause) {
    // Keys that are not columns: a path's last name (from its last "/" on, the whole text when
    // it has none).
    static const std::pair<const char*, const char*> kDerived[] = {
        {kSortFileName, "SUBSTR(filename, FindLastSlash(filename))"},
        {kSortManifestName, "SUBSTR(manifest_path, FindLastSlash(manifest_path))"},
        {kSortSendRate, "COALESCE(patch_size / NULLIF(send_time, 0), 0)"},
        {kSortRestoreRate, "COALESCE(file_size / NULLIF(restore_time, 0), 0)"},
    };
    clause.clear();
    for (std::size_t i = 0; i < sort.size(); ++i) {
        wxString column = sort[i].first;
        // Column names cannot be bound as parameters and go into the SQL as text, so just plain
        // identifiers pass. A leading digit is refused because SQLite reads a bare number in ORDER
        // BY as a column position.
        if (column.empty() || wxIsdigit(column[0]))
            return false;
        // The 0x80 limit is needed because wxIsalnum may also accept letters outside ASCII,
        // depending on the locale.
        for (wxChar c : column)
            if (!(wxIsalnum(c) && c < 0x80) && c != '_')
                return false;
        // The swap comes after the character check, since the expressions contain brackets and
        // commas that the check would refuse. In a UNION, SQLite sorts by result columns only, so
        // these keys suit the details pages and not the combined history list.
        for (const auto& [key, expression] : kDerived)
            if (column == key)
                column = expression;
        clause += i == 0 ? " ORDER BY " : ", ";
        clause += column + " COLLATE LOCALE";
        if (!sort[i].second)
            clause += " DESC";
    }
    return true;
}

// Works on a connection of its own, in one transaction, so a failure part way does not leave
// details without their history rows. An empty path means "state.dat" in the data folder.
bool ClearHistory(const wxString& path) {
    wxSQLite3Database db;
    try {
        OpenStoreFile(
            db,
            path.empty() ? DataFilePath("state.dat") : std::filesystem::path(path.utf8_string()),
            platform::kSharedStoreMode);
        db.Begin();
        db.ExecuteUpdate("DELETE FROM history WHERE 1");
        db.ExecuteUpdate("DELETE FROM history_details WHERE 1");
        db.ExecuteUpdate("DELETE FROM history_messages WHERE 1");
        db.ExecuteUpdate("DELETE FROM history_files WHERE 1");
        // Restores still running have no end time and keep their row. The next statement then
        // drops just those files whose restore is gone, so it has to run after this one.
        db.ExecuteUpdate("DELETE FROM restores WHERE end_time IS NOT NULL");
        // Named in full: a bare restore_id inside the subquery would be the subquery's own.
        db.ExecuteUpdate(
            "DELETE FROM restore_files WHERE NOT EXISTS (SELECT NULL FROM restores r WHERE "
            "r.restore_id = restore_files.restore_id)");
        db.Commit();
        db.Close();
        return true;
    } catch (const wxSQLite3Exception& e) {
        if (db.IsOpen()) {
            RollbackQuietly(db);
        }
        wxLogError("Failed to clear history (%d: %s)", e.GetErrorCode() & 0xFF, e.GetMessage());
        // Closing can throw as well, and an exception from inside the handler would leave the
        // function instead of the promised false.
        try {
            if (db.IsOpen())
                db.Close();
        } catch (const wxSQLite3Exception&) {
        }
        return false;
    }
}

class HistoryStore::FindLastSlash : public LastCharFunction<'/'> {};

// The fixed statements, indexed by the enum above. They are prepared together in Open and
// finalized together in Close.
struct HistoryStore::Statements {
    wxSQLite3Statement at[kStatementCount];
    void FinalizeAll() {
        for (auto& s : at)
            s.Finalize();
    }
};

// Does not touch the history file yet; that waits for the first Open. The setting for internal
// restores is read here, and the statement texts built later depend on it.
HistoryStore::HistoryStore(const wxString& path)
    : m_path(path),
      m_showInternalRestores(GetDatabaseSettings().GetShowInternalRestores()),
      m_statements(std::make_unique<Statements>()),
      m_findLastSlash(std::make_unique<FindLastSlash>()),
      m_locale(std::make_unique<LocaleCollation>()) {}

HistoryStore::~HistoryStore() {
    Close();
}

// Statements go before the connection, because SQLite will not fully close a database that still
// has prepared statements. The remembered query texts are cleared with them; otherwise Paged would
// find its text unchanged after a reopen and hand out a finalized statement. Calling it on a
// closed store does no harm.
void HistoryStore::Close() {
    m_statements->FinalizeAll();
    m_list.Finalize();
    m_listQuery.clear();
    for (int i = 0; i < 3; ++i) {
        m_paged[i].Finalize();
        m_pagedQuery[i].clear();
    }
    try {
        if (m_db.IsOpen())
            m_db.Close();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to close history: %s", e.GetMessage());
    }
}

// Returns at once when already connected. It reports failure by no return value: the connection is
// simply closed again, and the caller's next use of a statement throws into the caller's own
// handler, where m_denied keeps a refused user from getting a message per call.
void HistoryStore::Open() {
    if (m_db.IsOpen())
        return;
    Close();
    try {
        std::filesystem::path file = m_path.empty() ? DataFilePath("state.dat")
                                                    : std::filesystem::path(m_path.utf8_string());
        OpenStoreFile(m_db, file, platform::kSharedStoreMode);
        // SQLite holds on to the function and collation objects for as long as the connection
        // lives, so they are members and not locals. Both must be registered before a query that
        // names them is prepared, as the sorted lists do.
        m_db.CreateFunction("FindLastSlash", 1, *m_findLastSlash, true);
        m_db.SetCollation("LOCALE", m_locale.get());
        // Goes into the last-restore and the count texts; LoadHistoryPage applies the same choice
        // to its rows.
        wxString internal = m_showInternalRestores ? "" : kViewFilter;
        wxString history = wxString(kHistoryHead) + kHistorySource;
        // One text per enum value, in the enum's order. In SQLite & binds tighter than =, unlike
        // in C++, so "flags & ?2 = 0" tests whether none of the mask's bits is set, while a bare
        // "flags & ?2" is true when at least one is.
        const wxString texts[kStatementCount] = {
            // UNION ALL: two equal sums must not merge into one.
            "SELECT SUM(end_date) FROM history UNION ALL SELECT SUM(end_time) FROM restores",
            history + " WHERE type IN (1, 2, 3)" + kLatestFirst,
            history + " WHERE type IN (5, 6, 7)" + kLatestFirst,
            history + " WHERE (files>0 OR result=0) AND (type IN (1, 2, 3))" + kLatestFirst,
            history + " WHERE result=0 AND type IN (1, 2, 3)" + kLatestFirst,
            wxString(kRestoreHead) + kRestoreSource + kFinishedRestores + internal +
                " ORDER BY start_time DESC, restore_id DESC LIMIT 1",
            "SELECT COUNT(*), SUM(file_size) FROM restore_files WHERE restore_id = ?1",
            "SELECT COUNT(*) FROM history UNION ALL SELECT COUNT(*) FROM restores WHERE end_time "
            "IS NOT NULL" +
                internal,
            "SELECT COUNT(*), SUM(patch_size), SUM(file_size) FROM history_details WHERE "
            "backup_id = ?1 AND flags & ?2",
            "SELECT COUNT(*), SUM(patch_size) FROM history_details WHERE backup_id = ?1 AND flags "
            "& ?2 AND flags & ?3",
            "SELECT COUNT(*), SUM(file_size) FROM restore_files WHERE restore_id = ?1 AND "
            "restore_time IS NOT NULL",
            "SELECT COUNT(*) FROM history_details WHERE backup_id=? AND flags & ?2 = 0",
            "SELECT COUNT(*) from restore_files WHERE restore_id=?",
            "SELECT COUNT(*), SUM(patch_size) FROM history_details WHERE backup_id = ?1 AND flags "
            "& ?2 = 0",
            "SELECT message_id, int_param, string_param FROM history_messages WHERE backup_id = ? "
            "ORDER BY rowid",
            "SELECT SUM(prepare_time), SUM(send_time) FROM history_details WHERE backup_id = ?1",
        };
        for (int i = 0; i < kStatementCount; ++i)
            m_statements->at[i] = m_db.PrepareStatement(texts[i]);
    } catch (const wxSQLite3Exception& e) {
        // A user outside the administrators' group sees an empty history, without a box.
        m_denied = IsAccessDenied(e);
        if (!m_denied)
            wxLogError("Failed to open history: %s", e.GetMessage());
        Close();
    }
}

// Maps a row by column position. Without `full` the row needs just the common head; with it, the
// columns from 8 on must follow in the order GetUnreportedEntries selects them. Column 7, the
// duration, is skipped because it follows from the two dates.
std::shared_ptr<HistoryEntry> HistoryStore::ReadEntry(wxSQLite3ResultSet& rs, bool full) {
    auto entry = std::make_shared<HistoryEntry>();
    entry->id = Int(rs, 0);
    entry->startDate = static_cast<std::time_t>(Int(rs, 1));
    entry->endDate = static_cast<std::time_t>(Int(rs, 2));
    entry->result = static_cast<int>(Int(rs, 3));
    entry->files = Int(rs, 4);
    entry->size = Int(rs, 5);
    entry->type = static_cast<int>(Int(rs, 6));
    if (full) {
        HistoryEntry& e = *entry;
        e.reported = static_cast<int>(Int(rs, 8));
        e.rateOverTimeMin = Int(rs, 9);
        e.rateOverTimeMax = Int(rs, 10);
        e.rateOverTimeAvg = Int(rs, 11);
        e.halvexNetworkLatency = static_cast<int>(Int(rs, 12));
        e.halvexServiceLatency = static_cast<int>(Int(rs, 13));
        e.qvlServiceLatency = static_cast<int>(Int(rs, 14));
        e.qvlNetworkLatency = static_cast<int>(Int(rs, 15));
        e.bandwidth = static_cast<int>(Int(rs, 16));
        e.scanningTime = static_cast<int>(Int(rs, 17));
        e.filesDeleted = Int(rs, 18);
        e.firstFileAckAvg = Int(rs, 19);
        e.lastFileAckAvg = Int(rs, 20);
        e.sendSleepTime = Int(rs, 21);
        e.receiveSleepTime = Int(rs, 22);
        e.totalBytesTransfered = Int(rs, 23);
        e.fastmobileBytesTransfered = Int(rs, 24);
        e.slowmobileBytesTransfered = Int(rs, 25);
        e.changesRecovered = Int(rs, 26);
        e.drpUsed = static_cast<int>(Int(rs, 27));
        e.scheduleType = static_cast<int>(Int(rs, 28));
        e.nextBackup = static_cast<int>(Int(rs, 29));
        e.stateSuspendedDate = static_cast<std::time_t>(Int(rs, 30));
        e.skippedBackup = static_cast<int>(Int(rs, 31));
    }
    return entry;
}

namespace {

// Runs `s` with the bindings and hands its single row to `use` (nothing without a row). The
// statement is reset after it, however it ends: one left on its row holds the file's read lock
// for the store's life, and every writer (a job saving its history) waits out its busy time-out.
template <class Use>
void QueryRow(wxSQLite3Statement& s, std::int64_t id, int flag, int flag2, Use use) {
    struct ResetAfter {
        wxSQLite3Statement& s;
        // sqlite3_reset returns the error of the failed step once more, so after a failed query
        // Reset throws again. Leaving the destructor with that exception would end the process.
        ~ResetAfter() {
            try {
                s.Reset();
            } catch (const wxSQLite3Exception&) {
            }
        }
    } resetAfter{s};
    // SQLite refuses to bind to a statement that is in the middle of its rows, so the reset comes
    // first. It keeps the old bindings, which is why the id is bound anew on each call.
    s.Reset();
    s.Bind(1, static_cast<wxLongLong>(id));
    // A negative flag means that the statement has no such parameter.
    if (flag >= 0)
        s.Bind(2, flag);
    if (flag2 >= 0)
        s.Bind(3, flag2);
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    if (rs.NextRow())
        use(rs);
}

}  // namespace

// Returns the newest row of the given statement. Null can mean three things: there is no such row,
// it has the same id as `known` and so the caller already holds it, or the read failed.
std::shared_ptr<HistoryEntry> HistoryStore::LastEntry(int statement,
                                                      const std::shared_ptr<HistoryEntry>* known) {
    Open();
    try {
        std::shared_ptr<HistoryEntry> entry;
        {
            wxSQLite3Statement& s = m_statements->at[statement];
            s.Reset();
            wxSQLite3ResultSet rs = s.ExecuteQuery();
            if (!rs.NextRow())
                return nullptr;
            if (known && *known && Int(rs, 0) == (*known)->id)
                return nullptr;
            entry = ReadEntry(rs, false);
        }
        m_statements->at[statement].Reset();
        // Takes the details flagged 0x200 off the totals: with 10 files of 5000 bytes, of which 2
        // flagged ones sum to 300, the entry shows 8 files and 4700 bytes.
        QueryRow(m_statements->at[kDetailsByFlag], entry->id, 0x200, -1,
                 [&](wxSQLite3ResultSet& r) {
                     entry->shownFiles = entry->files - Int(r, 0);
                     entry->shownSize = entry->size - Int(r, 1);
                 });
        return entry;
    } catch (const wxSQLite3Exception& e) {
        if (!IsBusy(e) && !m_denied)
            wxLogError("Failed to load history: %s", e.GetMessage());
        return nullptr;
    }
}

std::shared_ptr<HistoryEntry> HistoryStore::GetLastBackup() {
    return LastEntry(kLastBackup, nullptr);
}

std::shared_ptr<HistoryEntry> HistoryStore::GetLastSuccessfulBackup(
    const std::shared_ptr<HistoryEntry>& known) {
    return LastEntry(kLastSuccessful, &known);
}

std::shared_ptr<HistoryEntry> HistoryStore::GetLastBackupWithFiles() {
    return LastEntry(kLastWithFiles, nullptr);
}

// Fills the totals the row itself does not hold, with one query per total. An exception leaves the
// entry partly filled, so callers put it into their list only after this returns.
void HistoryStore::CompleteEntry(HistoryEntry& e) {
    Statements& s = *m_statements;
    // Restore ids and backup ids are numbered in separate tables. Without the early return, the
    // queries below would add up the details of whichever backup has the same number.
    if (e.type == kRestoreEntryKind) {
        QueryRow(s.at[kRestoreTotals], e.id, -1, -1, [&](wxSQLite3ResultSet& r) {
            e.files = Int(r, 0);
            e.size = Int(r, 1);
        });
        QueryRow(s.at[kRestoredTotals], e.id, -1, -1, [&](wxSQLite3ResultSet& r) {
            e.filesTransferred = Int(r, 0);
            e.sizeTransferred = Int(r, 1);
        });
        return;
    }
    QueryRow(s.at[kDetailsByFlag], e.id, 512, -1, [&](wxSQLite3ResultSet& r) {
        e.shownFiles = e.files - Int(r, 0);
        e.shownSize = e.size - Int(r, 1);
    });
    QueryRow(s.at[kDetailsByFlag], e.id, 1, -1, [&](wxSQLite3ResultSet& r) {
        e.filesEncoded = Int(r, 0);
        e.sizeEncoded = Int(r, 1);
    });
    QueryRow(s.at[kDetailsByFlag], e.id, 2, -1, [&](wxSQLite3ResultSet& r) {
        e.filesTransferred = Int(r, 0);
        // Types 5 to 7 count the whole file's size, column 2, where other types count the patch
        // size, column 1.
        e.sizeTransferred = e.type >= 5 && e.type <= 7 ? Int(r, 2) : Int(r, 1);
    });
    QueryRow(s.at[kDetailsByFlag], e.id, 4, -1, [&](wxSQLite3ResultSet& r) {
        e.fullFilesEncoded = Int(r, 0);
        e.fullSizeEncoded = Int(r, 1);
    });
    // Counts details that have both bits, 32 and 4; a detail with just one of them is left out.
    QueryRow(s.at[kDetailsByTwoFlags], e.id, 32, 4, [&](wxSQLite3ResultSet& r) {
        e.fullFilesNotSent = Int(r, 0);
        e.fullSizeNotSent = Int(r, 1);
    });
    QueryRow(s.at[kTimeSums], e.id, -1, -1, [&](wxSQLite3ResultSet& r) {
        e.totalPrepareTime = Int(r, 0);
        e.totalSendTime = Int(r, 1);
    });
}

// Lists what has not been reported yet, both history rows and finished restores, with the full set
// of columns. Both halves of the UNION must give the same number of columns in ReadEntry's order,
// so zeros fill those a restore has no value for. Slots of `entries` that are already filled stay
// as they are.
void HistoryStore::GetUnreportedEntries(const HistorySort& sort,
                                        std::vector<std::shared_ptr<HistoryEntry>>& entries) {
    Open();
    wxString order;
    if (!FormatHistorySort(sort, order)) {
        wxLogError("Failed to load history details: invalid sort column");
        return;
    }
    try {
        // Internal restores are never reported, whatever the listing setting says.
        wxString query =
            wxString(kHistoryHead) +
            ",reported, rate_over_time_min, rate_over_time_max,rate_over_time_avg,halvex_network_"
            "latency, halvex_service_latency, qvl_service_latency, qvl_network_latency, "
            "bandwidth, scanning_time, files_deleted, first_file_ack_avg, last_file_ack_avg, "
            "send_sleep_time, receive_sleep_time, total_bytes_transfered, "
            "fastmobile_bytes_transfered, slowmobile_bytes_transfered, changes_recovered, "
            "drp_used, schedule_type, next_backup, state_suspended_date, skipped_backup " +
            kHistorySource + " WHERE reported=0" + " UNION " + kRestoreHead +
            ",reported, rate_over_time_min, rate_over_time_max,rate_over_time_avg,halvex_network_"
            "latency,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0 " +
            kRestoreSource + kFinishedRestores + kInternalFilter + " AND reported=0" + order;
        // The text differs only when the sort does, so repeated calls reuse the prepared
        // statement.
        if (query != m_listQuery) {
            m_list.Finalize();
            m_listQuery.clear();
            m_list = m_db.PrepareStatement(query);
            m_listQuery = query;
        }
        m_list.Reset();
        wxSQLite3ResultSet rs = m_list.ExecuteQuery();
        for (std::size_t i = 0; rs.NextRow(); ++i) {
            if (entries.size() <= i)
                entries.emplace_back();
            if (entries[i])
                continue;
            std::shared_ptr<HistoryEntry> entry = ReadEntry(rs, true);
            CompleteEntry(*entry);
            entries[i] = entry;
        }
    } catch (const wxSQLite3Exception& e) {
        if (!IsBusy(e) && !m_denied)
            wxLogError("Failed to load history details: %s", e.GetMessage());
        // A row that failed while its totals were read has left an empty slot at the end; callers
        // get no trailing nulls.
        while (!entries.empty() && !entries.back())
            entries.pop_back();
    }
}

// Counts the details that have none of the five bits in 0x60422 and sums their patch sizes. Flags
// 0x5 count, since they share no bit with the mask; flags 0x6 do not, because bit 0x2 is in it. A
// false return tells a failed read from a backup with nothing incomplete, as both give zeros.
bool HistoryStore::GetIncompleteStats(std::int64_t backupId, std::int64_t& files,
                                      std::int64_t& bytes) {
    Open();
    files = bytes = 0;
    try {
        QueryRow(m_statements->at[kIncomplete], backupId, 0x60422, -1, [&](wxSQLite3ResultSet& r) {
            files = Int(r, 0);
            bytes = Int(r, 1);
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        if (!m_denied)
            wxLogError("Failed to load incomplete stats %s", DescribeFailure(e));
        files = bytes = 0;
        return false;
    }
}

// Each entry is a kind and an id, since a backup and a restore can have the same id; the kind
// picks the table. The whole set is updated in one transaction.
bool HistoryStore::MarkReported(const std::set<std::pair<int, std::int64_t>>& entries) {
    Open();
    try {
        wxSQLite3Statement history =
            m_db.PrepareStatement("UPDATE history SET reported=1 WHERE backup_id=?");
        wxSQLite3Statement restores =
            m_db.PrepareStatement("UPDATE restores SET reported=1 WHERE restore_id=?");
        RunInTransaction(m_db, [&] {
            for (const auto& [kind, id] : entries) {
                wxSQLite3Statement& s = kind == kRestoreEntryKind ? restores : history;
                s.Reset();
                s.Bind(1, static_cast<wxLongLong>(id));
                s.ExecuteUpdate();
            }
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        if (!m_denied)
            wxLogError("Failed to mark history entries as reported %s", DescribeFailure(e));
        return false;
    }
}

namespace {

// Resets a statement however its use ends: one left on a row keeps the file's read lock.
struct ResetOnExit {
    wxSQLite3Statement& s;
    ~ResetOnExit() {
        try {
            s.Reset();
        } catch (const wxSQLite3Exception&) {
        }
    }
};

// Binds the page's bounds (after `first` bound parameters) and skips nothing: the page's rows
// come from LIMIT and OFFSET.
void BindPage(wxSQLite3Statement& s, int first, std::int64_t offset, std::int64_t count) {
    // LIMIT is bound before OFFSET, as the queries name them. A negative count becomes -1, which
    // SQLite takes as no limit: offset 100 with count -1 gives everything from the 101st row on.
    s.Bind(first, static_cast<wxLongLong>(count < 0 ? -1 : count));
    s.Bind(first + 1, static_cast<wxLongLong>(offset));
}

// Adds the first column of every row of `s` to `sum` (NULL as 0); on a failure what was added
// stays and the exception goes on.
void SumRows(wxSQLite3Statement& s, std::int64_t& sum) {
    // Declared before the result set, so it is destroyed after it and resets the statement last.
    ResetOnExit reset{s};
    s.Reset();
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    while (rs.NextRow())
        sum += Int(rs, 0);
}

// Grows with null slots and never shrinks, so rows cached earlier keep their places.
template <class T>
void GrowTo(std::vector<std::shared_ptr<T>>& cache, std::size_t size) {
    if (cache.size() < size)
        cache.resize(size);
}

}  // namespace

// Keeps one prepared statement per list: 0 for the history, 1 for a backup's files, 2 for a
// restore's files. It is prepared again when the text changes, that is, with another sort. The
// text is stored last, so a failed prepare leaves no text that would match the finalized statement
// next time.
wxSQLite3Statement& HistoryStore::Paged(int list, const wxString& query) {
    if (query != m_pagedQuery[list]) {
        m_paged[list].Finalize();
        m_pagedQuery[list].clear();
        m_paged[list] = m_db.PrepareStatement(query);
        m_pagedQuery[list] = query;
    }
    return m_paged[list];
}

// Compares the sum of all end times with that of the previous call and remembers it, so a change
// is told once. History ends of 100 and 200 and a restore's 150 give 450; a restore still running
// adds nothing until it finishes. Marking entries as reported does not change the sum.
bool HistoryStore::HasChanged() {
    Open();
    std::int64_t mark = 0;
    try {
        SumRows(m_statements->at[kSumEnds], mark);
    } catch (const wxSQLite3Exception&) {
        // The sum so far decides: a busy file reads as a change at worst.
    }
    const bool changed = mark != m_changeMark;
    m_changeMark = mark;
    return changed;
}

std::int64_t HistoryStore::GetHistoryCount() {
    Open();
    std::int64_t count = 0;
    try {
        SumRows(m_statements->at[kEntryCount], count);
    } catch (const wxSQLite3Exception& e) {
        if (!IsBusy(e) && !m_denied)
            wxLogError("Failed to load history: %s", e.GetMessage());
    }
    return count;
}

// Loads rows `offset` to `offset + count - 1` of the combined list into the same indexes of
// `cache`; a negative count loads to the end. Slots before the page may be null. Filled slots are
// not refreshed, so after a change or with another sort the caller has to start with an empty
// cache.
void HistoryStore::LoadHistoryPage(const HistorySort& sort, std::int64_t offset, std::int64_t count,
                                   std::vector<std::shared_ptr<HistoryEntry>>& cache) {
    Open();
    wxString order;
    if (offset < 0 || !FormatHistorySort(sort, order)) {
        wxLogError("Failed to load history details: invalid page");
        return;
    }
    try {
        // The same filter as the count's, so that every counted row is listed.
        const wxString query = wxString(kHistoryHead) + kHistorySource + " UNION ALL " +
                               kRestoreHead + kRestoreSource + kFinishedRestores +
                               (m_showInternalRestores ? "" : kViewFilter) + order +
                               " LIMIT ? OFFSET ?";
        std::vector<std::shared_ptr<HistoryEntry>> rows;
        {
            wxSQLite3Statement& s = Paged(0, query);
            ResetOnExit reset{s};
            s.Reset();
            BindPage(s, 1, offset, count);
            wxSQLite3ResultSet rs = s.ExecuteQuery();
            for (std::size_t i = static_cast<std::size_t>(offset); rs.NextRow(); ++i) {
                GrowTo(cache, i + 1);
                // A null holds the place of a row that is cached already, so that rows[i] still
                // belongs to cache[offset + i] in the loop below.
                rows.push_back(cache[i] ? nullptr : ReadEntry(rs, false));
            }
        }
        // Totals are read once the page's statement let go of its rows.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i])
                continue;
            CompleteEntry(*rows[i]);
            cache[static_cast<std::size_t>(offset) + i] = rows[i];
        }
    } catch (const wxSQLite3Exception& e) {
        if (!IsBusy(e) && !m_denied)
            wxLogError("Failed to load history details: %s", e.GetMessage());
    }
}

// Counts the details that have none of the bits in `excludeFlags`; 0 excludes nothing.
// LoadBackupDetailsPage filters by the same condition. A failed read gives 0 without a log entry.
std::int64_t HistoryStore::CountBackupDetails(std::int64_t backupId, std::uint32_t excludeFlags) {
    Open();
    std::int64_t count = 0;
    try {
        QueryRow(m_statements->at[kUnfinishedCount], backupId, static_cast<int>(excludeFlags), -1,
                 [&](wxSQLite3ResultSet& r) { count = Int(r, 0); });
    } catch (const wxSQLite3Exception&) {
        return 0;
    }
    return count;
}

void HistoryStore::LoadBackupDetailsPage(std::int64_t backupId, std::uint32_t excludeFlags,
                                         const HistorySort& sort, std::int64_t offset,
                                         std::int64_t count,
                                         std::vector<std::shared_ptr<HistoryFileRow>>& cache) {
    Open();
    wxString order;
    if (offset < 0 || !FormatHistorySort(sort, order)) {
        wxLogError("Failed to load backup history details: invalid page");
        return;
    }
    try {
        // The paths are stored once in history_files and joined by id. The join with history adds
        // the job's type, which is therefore the same in each row of the page.
        wxSQLite3Statement& s = Paged(
            1,
            "SELECT filename,flags,patch_size,file_size,prepare_time,send_time,mtime,type FROM "
            "history_details INNER JOIN history_files ON "
            "history_details.file_id=history_files.file_id INNER JOIN history ON "
            "history_details.backup_id=history.backup_id WHERE history_details.backup_id=?1 AND "
            "flags & ?2 = 0" +
                order + " LIMIT ?3 OFFSET ?4");
        ResetOnExit reset{s};
        s.Reset();
        s.Bind(1, static_cast<wxLongLong>(backupId));
        s.Bind(2, static_cast<int>(excludeFlags));
        BindPage(s, 3, offset, count);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        for (std::size_t i = static_cast<std::size_t>(offset); rs.NextRow(); ++i) {
            GrowTo(cache, i + 1);
            if (cache[i])
                continue;
            auto row = std::make_shared<HistoryFileRow>();
            row->details.path = PathString(rs.GetAsString(0));
            row->details.flags = static_cast<std::uint32_t>(Int(rs, 1));
            row->details.patchSize = Int(rs, 2);
            row->details.fileSize = Int(rs, 3);
            row->details.prepareTime = Int(rs, 4);
            row->details.sendTime = Int(rs, 5);
            row->details.mtime = Int(rs, 6);
            row->kind = static_cast<int>(Int(rs, 7));
            cache[i] = row;
        }
    } catch (const wxSQLite3Exception& e) {
        if (!m_denied)
            wxLogError("Failed to load backup history details: %s", e.GetMessage());
    }
}

std::int64_t HistoryStore::CountRestoreFiles(std::int64_t restoreId) {
    Open();
    std::int64_t count = 0;
    try {
        QueryRow(m_statements->at[kRestoreFileCount], restoreId, -1, -1,
                 [&](wxSQLite3ResultSet& r) { count = Int(r, 0); });
    } catch (const wxSQLite3Exception&) {
        return 0;
    }
    return count;
}

void HistoryStore::LoadRestoreDetailsPage(
    std::int64_t restoreId, const HistorySort& sort, std::int64_t offset, std::int64_t count,
    std::vector<std::shared_ptr<RestoreDetailsEntry>>& cache) {
    Open();
    wxString order;
    if (offset < 0 || !FormatHistorySort(sort, order)) {
        wxLogError("Failed to load restore history details: invalid page");
        return;
    }
    try {
        wxSQLite3Statement& s = Paged(2,
                                      "SELECT restore_time,manifest_path,file_size,target_path,"
                                      "origin FROM restore_files WHERE restore_id=?1" +
                                          order + " LIMIT ?2 OFFSET ?3");
        ResetOnExit reset{s};
        s.Reset();
        s.Bind(1, static_cast<wxLongLong>(restoreId));
        BindPage(s, 2, offset, count);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        for (std::size_t i = static_cast<std::size_t>(offset); rs.NextRow(); ++i) {
            GrowTo(cache, i + 1);
            if (cache[i])
                continue;
            auto row = std::make_shared<RestoreDetailsEntry>();
            // NULL means the file was not restored, the same test the restored totals use. It
            // becomes -1 because 0 can be a real time of a very quick restore.
            row->restoreTime = rs.IsNull(0) ? -1 : rs.GetInt64(0).GetValue();
            row->manifestPath = rs.GetAsString(1);
            row->fileSize = Int(rs, 2);
            row->targetPath = rs.GetAsString(3);
            row->origin = static_cast<int>(Int(rs, 4));
            cache[i] = row;
        }
    } catch (const wxSQLite3Exception& e) {
        if (!m_denied)
            wxLogError("Failed to load restore history details: %s", e.GetMessage());
    }
}

// Gives the messages in rowid order, or none at all: a failure half way clears what was read, so
// an incomplete list is not taken for the whole.
std::vector<HistoryMessage> HistoryStore::LoadBackupMessages(std::int64_t backupId) {
    Open();
    std::vector<HistoryMessage> messages;
    try {
        wxSQLite3Statement& s = m_statements->at[kMessages];
        ResetOnExit reset{s};
        s.Reset();
        s.Bind(1, static_cast<wxLongLong>(backupId));
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow())
            messages.push_back({Int(rs, 0), Int(rs, 1), rs.GetAsString(2)});
    } catch (const wxSQLite3Exception& e) {
        if (!m_denied)
            wxLogError("Failed to load backup messages: %s", e.GetMessage());
        messages.clear();
    }
    return messages;
}
