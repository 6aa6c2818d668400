/*
 * Keeps shadow-copy restore requests and their outcome per set in two tables of state.dat, over
 * one connection and a set of statements prepared once in the constructor. AddRequest writes the
 * rows, BeginVssRestore reads them back and stamps the start, and FinishVssRestore fills in the
 * outcomes that the two status readers report. The statements are shared between calls, so each
 * use resets its statement before binding again. The tables must exist before an object is made,
 * because SQLite refuses to prepare a statement on a missing table. Wrapper exceptions are caught
 * within each method and logged.
 */
#include "service/db/vss_restore_database.h"

#include <ctime>

#include <wx/log.h>

#include "platform/admingroup.h"
#include "platform/directory.h"
#include "service/db/database.h"

namespace {

// Each value is an index into m_s and the position of its text in the constructor's list, so both
// must keep the same order. A new statement also needs the loop bound there and the size of m_s
// raised.
enum {
    kInsertVssRequest,
    kInsertResult,
    kSelectRequest,
    kSelectSets,
    kStamp,
    kFinish,
    kRecordResult,
    kVssStatus,
    kResults,
    kLastRequest,
    kAllRequests,
    kDeleteRequest,
    kDeleteResults
};

// A set's component result when every component came back whole.
constexpr int kSetRestoredCompletely = 2;

// Keeps the low byte, which is SQLite's primary result code: an extended code such as 517 (0x205)
// comes out as 5, busy.
int Code(const wxSQLite3Exception& e) {
    return e.GetErrorCode() & 0xff;
}

// A plain file at the path gives false too: the attributes must be readable and carry the
// directory bit.
bool DirectoryExists(const wxString& path) {
    auto attributes = platform::GetFileAttributesW(path.wc_str());
    return attributes != platform::INVALID_FILE_ATTRIBUTES &&
           (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// The first failure ends the loop and leaves the statements from there on unprepared. The
// exception goes no further, so the log is the one sign of it the constructor gives.
VssRestoreDatabase::VssRestoreDatabase() {
    try {
        OpenStoreFile(m_db, DataFilePath("state.dat"), platform::kSharedStoreMode);
        const char* const texts[] = {
            "INSERT INTO vss_restores (request_time, staging_directory, authoritative) VALUES "
            "(?,?,?)",
            "INSERT INTO vss_results (vss_restore_id, backup_set_id) VALUES (?,?)",
            "SELECT staging_directory, authoritative FROM vss_restores WHERE vss_restore_id = ?",
            "SELECT backup_set_id FROM vss_results WHERE vss_restore_id = ?",
            "UPDATE vss_restores SET start_time = ? WHERE vss_restore_id = ?",
            "UPDATE vss_restores SET end_time = ?, result = ? WHERE vss_restore_id = ?",
            "UPDATE vss_results SET component_result = ?, writer_status = ?, restore_flags = ? "
            "WHERE vss_restore_id = ? AND backup_set_id = ?",
            "SELECT start_time, end_time, result FROM vss_restores WHERE vss_restore_id = ?",
            "SELECT backup_set_id, component_result, writer_status, restore_flags FROM "
            "vss_results WHERE vss_restore_id = ?",
            // Two requests of one second: the later one is the one with the higher id.
            "SELECT vss_restore_id, staging_directory, authoritative, result FROM vss_restores "
            "ORDER BY vss_restore_id DESC LIMIT 1",
            "SELECT vss_restore_id, staging_directory FROM vss_restores ORDER BY "
            "staging_directory",
            "DELETE FROM vss_restores WHERE vss_restore_id = ?",
            "DELETE FROM vss_results WHERE vss_restore_id = ?",
        };
        for (int i = 0; i < 13; ++i)
            m_s[i] = m_db.PrepareStatement(texts[i]);
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Could not open VSS restore DB (%d: %s)", Code(e), e.GetMessage());
    }
}

VssRestoreDatabase::~VssRestoreDatabase() {
    // Statements go before the connection, because SQLite does not fully close a connection that
    // still has prepared statements.
    for (auto& s : m_s)
        s.Finalize();
    CloseQuietly(m_db);
}

// The start time is stamped last, so an unknown id returns before anything is written. The set ids
// are added to `sets` without clearing it, so pass it empty. On a later failure the output
// arguments may already hold values.
bool VssRestoreDatabase::BeginVssRestore(std::int64_t id, wxString& stagingDirectory,
                                         std::set<std::int64_t>& sets, bool& authoritative) {
    try {
        // Result sets of the kept statements are only left, never finalized: that would
        // finalize the statement too.
        {
            wxSQLite3Statement& request = m_s[kSelectRequest];
            request.Reset();
            request.Bind(1, static_cast<wxLongLong>(id));
            wxSQLite3ResultSet rs = request.ExecuteQuery();
            if (!rs.NextRow()) {
                wxLogError("Invalid vssRestoreId: %lld", static_cast<long long>(id));
                return false;
            }
            stagingDirectory = rs.GetString(0);
            authoritative = rs.GetInt(1) != 0;
        }
        {
            wxSQLite3Statement& select = m_s[kSelectSets];
            select.Reset();
            select.Bind(1, static_cast<wxLongLong>(id));
            wxSQLite3ResultSet setRows = select.ExecuteQuery();
            // A NULL set id is taken as 0, and the std::set folds repeated ids into one.
            while (setRows.NextRow())
                sets.insert(setRows.IsNull(0) ? 0 : setRows.GetInt64(0).GetValue());
        }
        wxSQLite3Statement& stamp = m_s[kStamp];
        stamp.Reset();
        stamp.Bind(1, static_cast<wxLongLong>(std::time(nullptr)));
        stamp.Bind(2, static_cast<wxLongLong>(id));
        stamp.ExecuteUpdate();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("BeginVssRestore error (%d: %s)", Code(e), e.GetMessage());
        return false;
    }
}

// Only updates rows AddRequest made: a result for a set without a row changes nothing, and a set
// left out of `results` keeps its NULLs. For sets 3, 5 and 7 finished with results for 3 and 5,
// set 7 still counts as unfinished in GetLastRestoreInfo.
void VssRestoreDatabase::FinishVssRestore(const std::vector<VssRestoreResult>& results,
                                          std::int64_t id, int result) {
    try {
        RunInTransaction(m_db, [&] {
            wxSQLite3Statement& record = m_s[kRecordResult];
            for (const VssRestoreResult& r : results) {
                // SQLite rejects a bind on a statement that has run and was not reset, so this is
                // needed on each pass.
                record.Reset();
                record.Bind(1, r.componentResult);
                record.Bind(2, r.writerStatus);
                record.Bind(3, r.restoreFlags);
                record.Bind(4, static_cast<wxLongLong>(id));
                record.Bind(5, static_cast<wxLongLong>(r.backupSetId));
                record.ExecuteUpdate();
            }
            // Being in the same transaction as the set rows, the end time never shows to another
            // connection without their outcomes.
            wxSQLite3Statement& finish = m_s[kFinish];
            finish.Reset();
            finish.Bind(1, static_cast<wxLongLong>(std::time(nullptr)));
            finish.Bind(2, result);
            finish.Bind(3, static_cast<wxLongLong>(id));
            finish.ExecuteUpdate();
        });
    } catch (const wxSQLite3Exception& e) {
        wxLogError("FinishVssRestore error (%d: %s)", Code(e), e.GetMessage());
    }
}

// The rows come sorted by folder, so requests that share a folder are neighbours, and remembering
// the last removed folder saves asking the disk again for each.
bool VssRestoreDatabase::RemoveDeletedRestoreInfo() {
    try {
        // The rows are copied out first so that the deletes do not change the table while the
        // select is still walking it.
        std::vector<std::pair<std::int64_t, wxString>> rows;
        {
            wxSQLite3Statement& all = m_s[kAllRequests];
            all.Reset();
            wxSQLite3ResultSet rs = all.ExecuteQuery();
            while (rs.NextRow())
                rows.emplace_back(rs.GetInt64(0).GetValue(), rs.GetString(1));
        }
        m_s[kAllRequests].Reset();
        wxString removed;
        // Tells "nothing removed yet" from a removed folder: without it a record with an empty
        // folder name would match the still empty `removed` and skip the disk check.
        bool anyRemoved = false;
        for (const auto& [id, folder] : rows) {
            // With two requests for a vanished folder, the first is found missing on disk and the
            // second matches `removed`. A folder that exists leaves `removed` alone, which is
            // harmless as the sort order never returns to an earlier name.
            if ((anyRemoved && folder == removed) || !DirectoryExists(folder)) {
                for (int statement : {kDeleteRequest, kDeleteResults}) {
                    wxSQLite3Statement& s = m_s[statement];
                    s.Reset();
                    s.Bind(1, static_cast<wxLongLong>(id));
                    s.ExecuteUpdate();
                }
                removed = folder;
                anyRemoved = true;
            }
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("RemoveDeletedRestoreInfo error (%d: %s)", Code(e), e.GetMessage());
        return false;
    }
}

namespace {

// Keeps NULL apart from a stored 0, so that a request not yet ended cannot be taken for one that
// ended with result 0.
std::optional<int> OptionalInt(wxSQLite3ResultSet& rs, int column) {
    return rs.IsNull(column) ? std::nullopt : std::optional<int>(rs.GetInt(column));
}

// The sets of request `id`, each NULL read as 0.
std::vector<VssRestoreResult> ReadSets(wxSQLite3Statement& s, std::int64_t id) {
    std::vector<VssRestoreResult> sets;
    s.Reset();
    s.Bind(1, static_cast<wxLongLong>(id));
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    while (rs.NextRow()) {
        sets.push_back(
            {rs.GetInt64(0, 0).GetValue(), rs.GetInt(1, 0), rs.GetInt(2, 0), rs.GetInt(3, 0)});
    }
    // Ends the read here, rather than leaving the statement active until its next use.
    s.Reset();
    return sets;
}

}  // namespace

// Fills a local copy and moves it out at the end, so `status` is untouched on failure. Reading the
// request row first tells an unknown id from a request that has no sets.
bool VssRestoreDatabase::GetSetRestoreStatus(std::int64_t id, RequestStatus& status) {
    try {
        wxSQLite3Statement& s = m_s[kVssStatus];
        s.Reset();
        s.Bind(1, static_cast<wxLongLong>(id));
        RequestStatus read;
        {
            wxSQLite3ResultSet rs = s.ExecuteQuery();
            if (!rs.NextRow()) {
                s.Reset();
                wxLogError("Invalid vssRestoreId: %lld", static_cast<long long>(id));
                return false;
            }
            read.startTime = rs.GetInt64(0, 0).GetValue();
            read.endTime = rs.GetInt64(1, 0).GetValue();
            read.result = OptionalInt(rs, 2);
        }
        s.Reset();
        read.sets = ReadSets(m_s[kResults], id);
        status = std::move(read);
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("GetSetRestoreStatus error (%d: %s)", Code(e), e.GetMessage());
        return false;
    }
}

// Finds the request first, then uses its id to pick the set rows. As in GetSetRestoreStatus, the
// caller's object changes only on success.
bool VssRestoreDatabase::GetLastRestoreInfo(LastRequest& last) {
    try {
        wxSQLite3Statement& s = m_s[kLastRequest];
        s.Reset();
        LastRequest read;
        {
            wxSQLite3ResultSet rs = s.ExecuteQuery();
            if (!rs.NextRow()) {
                s.Reset();
                return false;
            }
            read.id = rs.GetInt64(0, 0).GetValue();
            read.stagingDirectory = rs.IsNull(1) ? wxString() : rs.GetString(1);
            read.authoritative = rs.GetInt(2, 0) != 0;
            read.result = OptionalInt(rs, 3);
        }
        s.Reset();
        wxSQLite3Statement& sets = m_s[kResults];
        sets.Reset();
        sets.Bind(1, static_cast<wxLongLong>(read.id));
        {
            wxSQLite3ResultSet rs = sets.ExecuteQuery();
            while (rs.NextRow()) {
                // A set with component result 2 is left out; one with 1, or with NULL because no
                // outcome was recorded, goes into the unfinished sets.
                if (rs.IsNull(1) || rs.GetInt(1) != kSetRestoredCompletely) {
                    read.unfinishedSets.insert(rs.GetInt64(0, 0).GetValue());
                }
            }
        }
        sets.Reset();
        last = std::move(read);
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("GetLastRestoreInfo error (%d: %s)", Code(e), e.GetMessage());
        return false;
    }
}

// The set rows start with their outcome columns unset, to be filled by FinishVssRestore. An empty
// `sets` still makes a request. If the transaction throws, an id already read is dropped and -1
// returned.
std::int64_t VssRestoreDatabase::AddRequest(const wxString& stagingDirectory, bool authoritative,
                                            const std::set<std::int64_t>& sets) {
    try {
        std::int64_t id = -1;
        RunInTransaction(m_db, [&] {
            wxSQLite3Statement& insert = m_s[kInsertVssRequest];
            insert.Reset();
            insert.Bind(1, static_cast<wxLongLong>(std::time(nullptr)));
            insert.Bind(2, stagingDirectory);
            insert.Bind(3, authoritative ? 1 : 0);
            insert.ExecuteUpdate();
            // Must be read before the set rows go in, since each insert on this connection can
            // change the last row id.
            id = m_db.GetLastRowId().GetValue();
            wxSQLite3Statement& result = m_s[kInsertResult];
            for (std::int64_t set : sets) {
                result.Reset();
                result.Bind(1, static_cast<wxLongLong>(id));
                result.Bind(2, static_cast<wxLongLong>(set));
                result.ExecuteUpdate();
            }
        });
        return id;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to add VSS restore request (%d: %s)", Code(e), e.GetMessage());
        return -1;
    }
}
