/*
 * Writes one finished job's record into the history tables of a SQLite store, and works out the
 * totals and schedule fields that go with the record. The per-file details come through a source
 * that reads either an in-memory map or a job files object, so the saving code does not depend on
 * where they are kept. A save is one transaction: expired rows are purged, the history row is
 * inserted, and then details and messages are added under that row's id. SaveHistoryEntry does not
 * call ComputeTotals or SetScheduleInfo, so schedule fields must be filled in before the entry is
 * saved.
 */
#include "service/db/history.h"

#include <wx/log.h>

#include "platform/admingroup.h"
#include "service/db/database.h"
#include "service/db/job_files.h"
#include "service/db/settings_access.h"

namespace {

// One day in seconds, the unit of the time_t values from which the purge limits are computed.
constexpr std::time_t kDay = 24 * 60 * 60;

}  // namespace

// The map takes precedence: when one is set, the job files are not consulted, even if the map is
// empty. With neither set the source counts as empty. ForEach chooses in the same order, so the
// two must be changed together.
bool HistoryDetailsSource::Empty() const {
    if (m_map != nullptr) {
        return m_map->empty();
    }
    return m_files == nullptr || m_files->DetailCount() == 0;
}

void HistoryDetailsSource::ForEach(
    const std::function<void(const HistoryDetailsEntry&)>& visit) const {
    if (m_map != nullptr) {
        // The key names the file; an entry may leave its own path empty.
        for (const auto& [path, detail] : *m_map) {
            // The entry is copied only when its path differs from the key, which spares a copy for
            // entries that already carry their path. The map itself stays unmodified.
            if (detail.path == path) {
                visit(detail);
            } else {
                HistoryDetailsEntry named = detail;
                named.path = path;
                visit(named);
            }
        }
    } else if (m_files != nullptr) {
        m_files->ForEachDetail(visit);
    }
}

// Starts again from files and size on each call, so calling it twice does not subtract twice. With
// 10 files, 5000 bytes and one detail flagged 0x200 whose patchSize is 300, the shown totals
// become 9 and 4700. The stored files and size are left as they are.
void HistoryEntry::ComputeTotals(const HistoryDetailsSource& details) {
    shownFiles = files;
    shownSize = size;
    details.ForEach([&](const HistoryDetailsEntry& detail) {
        if (detail.flags & 0x200) {
            shownFiles -= 1;
            shownSize -= detail.patchSize;
        }
    });
}

void HistoryEntry::SetScheduleInfo() {
    const HistoryScheduleInfo info = GetDatabaseSettings().GetHistoryScheduleInfo();
    scheduleType = info.scheduleType;
    skippedBackup = info.skippedBackup;
    nextBackup = info.nextBackup;
    stateSuspendedDate = info.stateSuspendedDate;
}

bool SaveHistory(HistoryEntry& entry, const HistoryDetailsSource& details,
                 const std::vector<HistoryMessage>& messages) {
    return SaveHistoryEntry(entry, details, messages,
                            wxString::FromUTF8(DataFilePath("state.dat").string()));
}

// Returns true once the transaction has finished and the store is closed. A wxSQLite3 exception on
// the way, from opening to closing, is logged and turned into false. Rely on entry.id only after
// true, because it is assigned inside the transaction.
bool SaveHistoryEntry(HistoryEntry& entry, const HistoryDetailsSource& details,
                      const std::vector<HistoryMessage>& messages, const wxString& path,
                      std::time_t now) {
    wxSQLite3Database db;
    try {
        OpenStoreFile(db, std::filesystem::path(path.utf8_string()), platform::kSharedStoreMode);
        RunInTransaction(db, [&] {
            // Rows the account service has not received yet are kept longer, so that a long
            // time offline does not lose them; they still go in the end.
            wxSQLite3Statement purgeHistory = db.PrepareStatement(
                "DELETE FROM history WHERE start_date<? AND (reported<>0 OR start_date<?)");
            // A restore without an end_time is kept whatever its age, since only finished ones
            // match.
            wxSQLite3Statement purgeRestores = db.PrepareStatement(
                "DELETE FROM restores WHERE start_time<? AND end_time IS NOT NULL AND "
                "(reported<>0 OR start_time<?)");
            // The column list leaves out reported, so a new row starts with that column's default
            // value.
            wxSQLite3Statement insertHistory = db.PrepareStatement(
                "INSERT INTO history(start_date,end_date,result,files,size,type,"
                "rate_over_time_min,rate_over_time_max,rate_over_time_avg,"
                "halvex_network_latency,halvex_service_latency,qvl_service_latency, "
                "qvl_network_latency, bandwidth,scanning_time,files_deleted,first_file_ack_avg, "
                "last_file_ack_avg, send_sleep_time, receive_sleep_time, "
                "total_bytes_transfered,fastmobile_bytes_transfered, "
                "slowmobile_bytes_transfered, changes_recovered, drp_used, "
                "schedule_type,next_backup, state_suspended_date, skipped_backup) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
            wxSQLite3Statement insertDetail = db.PrepareStatement(
                "INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,"
                "prepare_time,send_time,mtime) VALUES(?,?,?,?,?,?,?,?)");
            wxSQLite3Statement insertFile =
                db.PrepareStatement("INSERT INTO history_files(filename) VALUES (?)");
            wxSQLite3Statement insertMessage = db.PrepareStatement(
                "INSERT INTO history_messages(backup_id,message_id,int_param,string_param) "
                "VALUES (?,?,?,?)");

            // The comparisons are strict, so a row that started exactly at a limit stays. A
            // reported row goes once it is older than cutoff, an unreported one only when it is
            // also older than hardCutoff.
            const auto cutoff = static_cast<int>(now - kHistoryDays * kDay);
            const auto hardCutoff = static_cast<int>(now - kUnreportedDays * kDay);
            purgeHistory.Bind(1, cutoff);
            purgeHistory.Bind(2, hardCutoff);
            // Details, messages, names and restored files lose their rows only here, with the
            // rows they belong to: each pass reads its whole table, so it runs only when some
            // of those went.
            if (purgeHistory.ExecuteUpdate() > 0) {
                db.ExecuteUpdate(
                    "DELETE FROM history_details WHERE NOT EXISTS (SELECT NULL FROM history WHERE "
                    "history_details.backup_id=history.backup_id)");
                db.ExecuteUpdate(
                    "DELETE FROM history_messages WHERE NOT EXISTS (SELECT NULL FROM history "
                    "WHERE history_messages.backup_id=history.backup_id)");
                // Names must go after the details: a name is dropped when no detail refers to it
                // any longer, so running this first would still find the expired details and keep
                // their names.
                db.ExecuteUpdate(
                    "DELETE FROM history_files WHERE NOT EXISTS (SELECT NULL FROM "
                    "history_details WHERE history_files.file_id=history_details.file_id)");
            }
            purgeRestores.Bind(1, cutoff);
            purgeRestores.Bind(2, hardCutoff);
            if (purgeRestores.ExecuteUpdate() > 0) {
                db.ExecuteUpdate(
                    "DELETE FROM restore_files WHERE NOT EXISTS (SELECT NULL FROM restores WHERE "
                    "restore_files.restore_id=restores.restore_id)");
            }

            const HistoryEntry& e = entry;
            // Parameters are numbered by the order of the calls below, so these must follow the
            // INSERT's column list exactly. Note that the qvl latencies come service first, the
            // halvex ones network first. A new column needs its name, its placeholder and its bind
            // at the same position.
            int n = 1;
            auto bind64 = [&](std::int64_t v) { insertHistory.Bind(n++, wxLongLong(v)); };
            auto bind32 = [&](int v) { insertHistory.Bind(n++, v); };
            bind32(static_cast<int>(e.startDate));
            bind32(static_cast<int>(e.endDate));
            bind32(e.result);
            bind64(e.files);
            bind64(e.size);
            bind32(e.type);
            bind64(e.rateOverTimeMin);
            bind64(e.rateOverTimeMax);
            bind64(e.rateOverTimeAvg);
            bind32(e.halvexNetworkLatency);
            bind32(e.halvexServiceLatency);
            bind32(e.qvlServiceLatency);
            bind32(e.qvlNetworkLatency);
            bind32(e.bandwidth);
            bind32(e.scanningTime);
            bind64(e.filesDeleted);
            bind64(e.firstFileAckAvg);
            bind64(e.lastFileAckAvg);
            bind64(e.sendSleepTime);
            bind64(e.receiveSleepTime);
            bind64(e.totalBytesTransfered);
            bind64(e.fastmobileBytesTransfered);
            bind64(e.slowmobileBytesTransfered);
            bind64(e.changesRecovered);
            bind32(e.drpUsed);
            bind32(e.scheduleType);
            bind32(e.nextBackup);
            bind32(static_cast<int>(e.stateSuspendedDate));
            bind32(e.skippedBackup);
            insertHistory.ExecuteUpdate();
            // Read at once, because the inserts into history_files and history_details below
            // change the connection's last row id.
            const std::int64_t id = db.GetLastRowId().GetValue();

            // A job that found nothing to do records no details and needs none of the names.
            // Names are matched to their rows in a temporary table on disk, not in memory: a
            // backup's details name every file it chose, tens of thousands of them.
            if (!details.Empty()) {
                db.ExecuteUpdate(
                    "CREATE TEMP TABLE history_file_ids (filename TEXT PRIMARY KEY, file_id "
                    "INTEGER NOT NULL) WITHOUT ROWID");
                // Filled after the purge, so no name maps to a row just deleted. Should a name
                // occur twice in history_files, say with ids 3 and 8, REPLACE keeps the later one,
                // 8, where a plain INSERT would fail on the primary key.
                db.ExecuteUpdate(
                    "INSERT OR REPLACE INTO temp.history_file_ids SELECT filename, file_id FROM "
                    "history_files ORDER BY file_id");
                wxSQLite3Statement findFile = db.PrepareStatement(
                    "SELECT file_id FROM temp.history_file_ids WHERE filename=?");
                wxSQLite3Statement noteFile =
                    db.PrepareStatement("INSERT INTO temp.history_file_ids VALUES (?,?)");
                details.ForEach([&](const HistoryDetailsEntry& detail) {
                    const wxString name = detail.path.GetFullPath();
                    std::int64_t fileId = -1;
                    findFile.Reset();
                    findFile.Bind(1, name);
                    {
                        wxSQLite3ResultSet rs = findFile.ExecuteQuery();
                        if (rs.NextRow()) {
                            fileId = rs.GetInt64(0).GetValue();
                        }
                    }
                    // -1 means that the name has no row yet. The new id is also noted in the
                    // temporary table, so a second detail with the same path in this job finds it
                    // instead of adding another name.
                    if (fileId == -1) {
                        insertFile.Reset();
                        insertFile.Bind(1, name);
                        insertFile.ExecuteUpdate();
                        fileId = db.GetLastRowId().GetValue();
                        noteFile.Reset();
                        noteFile.Bind(1, name);
                        noteFile.Bind(2, wxLongLong(fileId));
                        noteFile.ExecuteUpdate();
                    }
                    insertDetail.Reset();
                    insertDetail.Bind(1, wxLongLong(id));
                    insertDetail.Bind(2, wxLongLong(fileId));
                    insertDetail.Bind(3, static_cast<int>(detail.flags));
                    insertDetail.Bind(4, wxLongLong(detail.patchSize));
                    insertDetail.Bind(5, wxLongLong(detail.fileSize));
                    insertDetail.Bind(6, wxLongLong(detail.prepareTime));
                    insertDetail.Bind(7, wxLongLong(detail.sendTime));
                    insertDetail.Bind(8, wxLongLong(detail.mtime));
                    insertDetail.ExecuteUpdate();
                });
                // SQLite refuses to drop a table while a query on it is still open, and findFile
                // may be resting on the row of its last hit. Both statements are therefore
                // finalized before the DROP.
                findFile.Finalize();
                noteFile.Finalize();
                db.ExecuteUpdate("DROP TABLE temp.history_file_ids");
            }
            // Messages are stored even when the job has no details, so they stay outside the block
            // above.
            for (const HistoryMessage& m : messages) {
                insertMessage.Reset();
                insertMessage.Bind(1, wxLongLong(id));
                insertMessage.Bind(2, wxLongLong(m.messageId));
                insertMessage.Bind(3, wxLongLong(m.intParam));
                insertMessage.Bind(4, m.stringParam);
                insertMessage.ExecuteUpdate();
            }
            entry.id = id;
        });
        db.Close();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to save history (%d: %s)", e.GetErrorCode(), e.GetMessage());
        CloseQuietly(db);
        return false;
    }
}
