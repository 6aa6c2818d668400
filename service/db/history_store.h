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

// ORDER BY of a listing: column names (letters, digits and "_" only; others are refused) with
// their direction.
using HistorySort = std::vector<std::pair<wxString, bool /*ascending*/>>;
// " ORDER BY c1 COLLATE LOCALE[ DESC], ..." or nothing; false for a name that is not a plain
// column name.
bool FormatHistorySort(const HistorySort& sort, wxString& clause);

class HistoryStore {
public:
    // `path` empty: state.dat in the data folder.
    explicit HistoryStore(const wxString& path = wxString());
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    void Open();
    void Close();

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

private:
    class FindLastSlash;
    struct Statements;

    std::shared_ptr<HistoryEntry> LastEntry(int statement,
                                            const std::shared_ptr<HistoryEntry>* known);
    std::shared_ptr<HistoryEntry> ReadEntry(wxSQLite3ResultSet& rs, bool full);
    void CompleteEntry(HistoryEntry& entry);

    wxString m_path;
    bool m_showInternalRestores;
    std::unique_ptr<Statements> m_statements;
    wxString m_listQuery;
    wxSQLite3Statement m_list;
    std::unique_ptr<FindLastSlash> m_findLastSlash;
    std::unique_ptr<wxSQLite3Collation> m_locale;
    wxSQLite3Database m_db;
};
