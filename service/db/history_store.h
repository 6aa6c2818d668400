// The reading side of the job history in "state.dat": the last backups, the entries not yet
// reported to the account service with their per-file totals, and marking entries reported.
// Restore requests appear as entries of kind 4 beside the rows of history.
//
// A store belongs to one thread at a time; each caller makes its own. The connection opens on
// first use (with the SQL function "FindLastSlash" and the collation "LOCALE"). No operation
// throws: failures are logged (a busy database is not) and answered empty or false.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include "service/db/history.h"

inline constexpr int kRestoreEntryKind = 4;

// One file of a restore, as the history shows it.
struct RestoreDetailsEntry {
    wxString manifestPath;  // the file's name in the backup
    wxString targetPath;    // where it was restored to
    std::int64_t fileSize = 0;
    std::int64_t restoreTime = -1;  // -1 while the file is not restored
    int origin = 0;
};

// One file of a backup-like job, with the job's kind.
struct HistoryFileRow {
    HistoryDetailsEntry details;
    int kind = 0;
};

// ORDER BY of a listing: column names (letters, digits and "_" only; others are refused) with
// their direction.
using HistorySort = std::vector<std::pair<wxString, bool /*ascending*/>>;
// Sort keys beside the columns: the last name of a backup file's path, of a restored file's.
inline constexpr const char* kSortFileName = "file_name";
inline constexpr const char* kSortManifestName = "manifest_name";
// A file's rate: bytes sent (or restored) by the milliseconds it took; 0 without a time.
inline constexpr const char* kSortSendRate = "send_rate";
inline constexpr const char* kSortRestoreRate = "restore_rate";

// Flags of a job's file details: prepared, sent, and deleted (kept for the retention time).
inline constexpr std::uint32_t kPreparedDetailFlag = 0x1;
inline constexpr std::uint32_t kSentDetailFlag = 0x2;
inline constexpr std::uint32_t kDeletedDetailFlag = 0x40000;
// " ORDER BY c1 COLLATE LOCALE[ DESC], ..." or nothing; false for a name that is not a plain
// column name.
bool FormatHistorySort(const HistorySort& sort, wxString& clause);

// Deletes every finished job and restore from "state.dat" (`path` empty: the data folder's), in
// one transaction: backups with their files and messages, the finished restores with their
// files. A restore not finished yet keeps its row and its files. False (logged, nothing
// deleted) on a database failure. The service runs it for an administrator's request.
bool ClearHistory(const wxString& path = wxString());

class HistoryStore {
public:
    // `path` empty: state.dat in the data folder.
    explicit HistoryStore(const wxString& path = wxString());
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    void Open();
    void Close();
    // The store could not be opened for want of rights: reads give nothing, and say nothing.
    bool Denied() const { return m_denied; }

    std::shared_ptr<HistoryEntry> GetLastBackup();
    // Empty when there is none or it is `known` (same id).
    std::shared_ptr<HistoryEntry> GetLastSuccessfulBackup(
        const std::shared_ptr<HistoryEntry>& known);
    std::shared_ptr<HistoryEntry> GetLastBackupWithFiles();
    // Fills `entries` with every unreported entry in `sort` order; elements already set are left
    // as they are. Internal restores are never among them.
    void GetUnreportedEntries(const HistorySort& sort,
                              std::vector<std::shared_ptr<HistoryEntry>>& entries);
    // Files of a backup not sent yet, and the sum of their patch sizes.
    bool GetIncompleteStats(std::int64_t backupId, std::int64_t& files, std::int64_t& bytes);
    // (kind, id) pairs: kind 4 marks a restore, any other a backup; all or none.
    bool MarkReported(const std::set<std::pair<int, std::int64_t>>& entries);

    // The history views' paged readers. The list is the backups and the finished restores
    // (those a program queued for itself only with "showinternalrestores"); the count and the
    // pages select the same
    // rows. A page fills the slots offset ... offset + count - 1 of `cache` (grown to fit) that are
    // still empty, in `sort` order; rows already loaded are kept.
    // True once after construction, then whenever a job or a restore finished since the last call.
    bool HasChanged();
    std::int64_t GetHistoryCount();
    void LoadHistoryPage(const HistorySort& sort, std::int64_t offset, std::int64_t count,
                         std::vector<std::shared_ptr<HistoryEntry>>& cache);
    // Files of a backup that have none of the bits of `excludeFlags`.
    std::int64_t CountBackupDetails(std::int64_t backupId, std::uint32_t excludeFlags);
    void LoadBackupDetailsPage(std::int64_t backupId, std::uint32_t excludeFlags,
                               const HistorySort& sort, std::int64_t offset, std::int64_t count,
                               std::vector<std::shared_ptr<HistoryFileRow>>& cache);
    std::int64_t CountRestoreFiles(std::int64_t restoreId);
    void LoadRestoreDetailsPage(std::int64_t restoreId, const HistorySort& sort,
                                std::int64_t offset, std::int64_t count,
                                std::vector<std::shared_ptr<RestoreDetailsEntry>>& cache);
    // The job's messages in stored order; empty after a logged failure.
    std::vector<HistoryMessage> LoadBackupMessages(std::int64_t backupId);

private:
    class FindLastSlash;
    struct Statements;

    std::shared_ptr<HistoryEntry> LastEntry(int statement,
                                            const std::shared_ptr<HistoryEntry>* known);
    std::shared_ptr<HistoryEntry> ReadEntry(wxSQLite3ResultSet& rs, bool full);
    void CompleteEntry(HistoryEntry& entry);
    // The statement for `query`, prepared again only when the text changed.
    wxSQLite3Statement& Paged(int list, const wxString& query);

    wxString m_path;
    bool m_denied = false;
    bool m_showInternalRestores;
    std::unique_ptr<Statements> m_statements;
    wxString m_listQuery;
    wxSQLite3Statement m_list;
    wxString m_pagedQuery[3];
    wxSQLite3Statement m_paged[3];
    std::int64_t m_changeMark = -1;
    std::unique_ptr<FindLastSlash> m_findLastSlash;
    std::unique_ptr<wxSQLite3Collation> m_locale;
    wxSQLite3Database m_db;
};
