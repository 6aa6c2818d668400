/*
 * Keeps restore requests as rows in an SQLite store and takes each from queued through started to
 * ended. QueueRestoreForUser checks the targets, then StartRequest opens a transaction and inserts
 * the request, and AddFiles adds the files and closes that transaction, so both calls must go to
 * the same object. On the other side GetNextRequest marks a request started and hands out its
 * files, MarkFilesComplete records progress, and MarkRestoreComplete or EndWaitingRequest sets the
 * end time that takes it out of the queue. Keys pass through process-wide state behind one mutex.
 */
#include "service/db/restore_queue.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <wx/log.h>

#include "platform/admingroup.h"
#include "platform/findfile.h"
#include "platform/smbclient.h"
#include "platform/targetfolder.h"
#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"

namespace fs = std::filesystem;

namespace {

// Guards both g_protection and g_heldKeys. It stays locked while the protect and unprotect
// functions run, so neither may call SetRestoreKeyProtection: the mutex is not recursive.
std::mutex g_keysMutex;
RestoreKeyProtection g_protection;
// Keys held while no protection is installed, by the token the row stores in their place;
// they live as long as the service.
std::map<std::string, std::string> g_heldKeys;
const char* const kHeldPrefix = "held:";

std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

wxString ComputerName() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? wxString::FromUTF8(name) : wxString();
}

// Indexes into m_s. The order has to match the SQL texts in the constructor, and their number
// kStatementCount in the header: an entry added here needs its text at the same position there.
enum Statement {
    kInsertRequest,
    kInsertFile,
    kNext,
    kMachine,
    kFiles,
    kStart,
    kFileDone,
    kRestoreDone,
    kStatus,
    kFindPending,
    kStatistics,
    kRequester,
    kEndWaiting,
};

// Why `path` names a place other than it seems before anything is looked at: not absolute, or
// a ".." part; empty when neither.
wxString DetourInName(std::string_view path, const wxString& text) {
    if (path.empty() || path.front() != '/')
        return "is not an absolute path: " + text;
    // Only a whole ".." part counts: "/a/../b" is refused, while "/a/..b" and "/a/./b" pass.
    if (HasDotPart(path, false))
        return "leaves its folder: " + text;
    return {};
}

// The existing components of a path, each looked at without following it: a link could lead
// the service's writes anywhere.
struct PathWalk {
    bool link = false;   // an existing component is a link (the walk stops there)
    bool whole = false;  // every component exists
    fs::path deepest;    // the deepest existing component
};

// Grows the path one component at a time and stops at the first that is a link or for which
// factsOf fails, which counts as missing. With only "/a" existing, "/a/new/x" gives deepest "/a",
// whole false and link false.
PathWalk WalkPath(const fs::path& path) {
    PathWalk walk;
    fs::path walked;
    for (const fs::path& part : path) {
        walked /= part;
        platform::PathFacts facts;
        if (!platform::factsOf(walked.string(), &facts))
            return walk;
        if (facts.link) {
            walk.link = true;
            return walk;
        }
        walk.deepest = walked;
    }
    walk.whole = true;
    return walk;
}

// What a target's folder says of every target in it, found once per folder of a request.
struct FolderVerdict {
    PathWalk walk;
    bool writable = false;  // the requester may write into the walk's deepest component
};

// Why `target` may not be written by `uid`; empty when it may. A target on a network share
// ("//server/share/..." or "\\server\share\...") is no local path: the restore writes it
// through the share's stored logon, which decides what may be written there. `folders` keeps
// the verdicts of the folders seen so far, for the request's other targets.
wxString CheckTarget(uid_t uid, const wxString& target,
                     std::map<std::string, FolderVerdict>& folders) {
    const std::string bytes = target.utf8_string();
    // Shares are sorted out first: "\\server\share\f" would fail the test for a leading "/" below,
    // and a walk of local folders says nothing about a server's.
    if (platform::isSmbPath(bytes)) {
        platform::SmbPath parts;
        if (!platform::parseSmbPath(bytes, &parts) || parts.rest.empty())
            return "target names no file on a share: " + target;
        return {};
    }
    wxString why = DetourInName(bytes, target);
    if (!why.empty())
        return "target " + why;
    // The target's own component is looked at apart: below its folder, as the whole walk would
    // have gone on.
    const std::size_t slash = bytes.rfind('/');
    // A leading "/" is certain by now, so a slash is found. For "/x" the folder is "/" rather than
    // an empty string; for "/t/a" it is "/t". `fresh` is true when the folder is new and its
    // verdict still blank.
    const auto [at, fresh] = folders.try_emplace(bytes.substr(0, slash == 0 ? 1 : slash));
    FolderVerdict& folder = at->second;
    if (fresh) {
        folder.walk = WalkPath(fs::path(at->first));
        // The rights are asked of the nearest existing folder: for "/t/new/f" with only "/t"
        // present, that is "/t". Behind a link the question is not put and writable stays false.
        folder.writable = !folder.walk.link && !folder.walk.deepest.empty() &&
                          platform::userMayWriteInto(uid, folder.walk.deepest.string());
    }
    if (folder.walk.link)
        return "target passes through a link: " + target;
    platform::PathFacts facts;
    // This part is not cached, since the files in one folder differ. When factsOf fails, the
    // target is taken as not there yet, and only the folder's rights decide.
    if (folder.walk.whole && platform::factsOf(bytes, &facts)) {
        if (facts.link)
            return "target passes through a link: " + target;
        if (!facts.regular)
            return "target is not a regular file: " + target;
    }
    if (!folder.writable)
        return "no write access to the target's folder: " + target;
    return {};
}

}  // namespace

void SetRestoreKeyProtection(RestoreKeyProtection protection) {
    std::lock_guard lock(g_keysMutex);
    g_protection = std::move(protection);
}

// Opens the store and prepares the statements, or leaves the object closed: an SQLite error is
// logged, not thrown. Callers notice it by the -1 or false of the methods that test IsOpen.
RestoreQueue::RestoreQueue() {
    try {
        OpenStoreFile(m_db, DataFilePath("state.dat"), platform::kSharedStoreMode);
        // One text per Statement value, in that order. The third, kNext, picks the lowest
        // restore_id without an end_time, started or not, which is how an interrupted restore is
        // taken up again. With nothing unfinished MIN gives NULL, which matches no row.
        const char* const texts[] = {
            "INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key, "
            "internal, requester) VALUES (?,?,?,?,?,?)",
            "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime, "
            "attributes, target_path, overwrite, mtime, origin) VALUES(?,?,?,?,?,?,?,?,?,?)",
            "SELECT restore_id, internal FROM restores WHERE restore_id = (SELECT "
            "MIN(restore_id) FROM restores WHERE end_time IS NULL ORDER BY request_time)",
            "SELECT machine_id, encryption_key FROM restores WHERE restore_id = ?",
            "SELECT restore_time, manifest_path, file_size, timestamp, ctime, attributes, "
            "target_path, overwrite, rowid, mtime FROM restore_files WHERE restore_id = ?",
            "UPDATE restores SET start_time = ? WHERE restore_id = ?",
            "UPDATE restore_files SET restore_time = ?, target_path = ?, origin = ? WHERE rowid= ?",
            "UPDATE restores SET end_time = ?, result = ? WHERE restore_id = ?",
            "SELECT end_time, result FROM restores WHERE restore_id = ?",
            // An unfinished request still carries the default -1; NULL never compares equal.
            "SELECT r.restore_id FROM restores r, restore_files rf WHERE "
            "r.restore_id=rf.restore_id AND (r.result IS NULL or r.result=-1) AND "
            "manifest_path=? AND timestamp=? AND machine_id=? ORDER by r.request_time",
            "UPDATE restores SET rate_over_time_min = ?, rate_over_time_max = ?, "
            "rate_over_time_avg = ?, halvex_network_latency = ? WHERE restore_id = ?",
            "SELECT requester FROM restores WHERE restore_id = ?",
            // Ended unstarted: it starts and ends at once, as the history lists it.
            "UPDATE restores SET start_time = COALESCE(start_time, ?1), end_time = ?1, "
            "result = ?2 WHERE restore_id = ?3 AND end_time IS NULL",
        };
        for (int i = 0; i < kStatementCount; ++i)
            m_s[i] = m_db.PrepareStatement(texts[i]);
    } catch (const wxSQLite3Exception& e) {
        for (auto& s : m_s)
            s.Finalize();
        CloseQuietly(m_db);
        wxLogError("Failed to open state db for restores: %s", e.GetMessage());
    }
}

RestoreQueue::~RestoreQueue() {
    // Each Finalize has its own try, so one failure neither skips the remaining statements nor
    // escapes the destructor, which would end the process.
    for (auto& s : m_s) {
        try {
            s.Finalize();
        } catch (const wxSQLite3Exception&) {
        }
    }
    CloseQuietly(m_db);
}

// Returns the new row's id with the transaction still open, so other connections do not see the
// request before its files are in. The caller must finish with AddFiles or EndTransaction on the
// same object.
std::int64_t RestoreQueue::StartRequest(const wxString& machineId, const wxString& machineAlias,
                                        const std::string& encryptionKey, uid_t requester,
                                        int internal) {
    if (!m_db.IsOpen())
        return -1;
    try {
        // No key of its own: the service restores with its stored keys, whatever process
        // queued the request.
        std::string stored;
        if (!encryptionKey.empty()) {
            std::lock_guard lock(g_keysMutex);
            if (g_protection.protect) {
                stored = g_protection.protect(encryptionKey);
                // An empty answer from protect means failure. The transaction has not begun yet,
                // so there is nothing to roll back.
                if (stored.empty()) {
                    // Queued without it, the request would restore with the wrong key.
                    wxLogError("Error starting restore request: its key could not be sealed");
                    return -1;
                }
            } else {
                // The column gets "held:" plus a new GUID, and the map the key under that same
                // string, prefix included. GetNextRequest in another process, or after a restart,
                // finds no entry for it.
                stored = kHeldPrefix + NewGuidString().utf8_string();
                g_heldKeys[stored] = encryptionKey;
            }
        }
        m_db.Begin();
        wxSQLite3Statement& s = m_s[kInsertRequest];
        s.Reset();
        s.Bind(1, static_cast<int>(Now()));
        s.Bind(2, machineId.empty() ? wxString::FromUTF8(GetDatabaseSettings().GetMachineId())
                                    : machineId);
        s.Bind(3, machineAlias.empty() ? ComputerName() : machineAlias);
        s.Bind(4, wxString::FromUTF8(stored));
        s.Bind(5, internal);
        // Bound with 64 bits, so a uid above 2147483647 is stored as itself and not as a negative
        // number.
        s.Bind(6, wxLongLong(static_cast<std::int64_t>(requester)));
        s.ExecuteUpdate();
        return m_db.GetLastRowId().GetValue();
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(m_db);
        wxLogError("Error starting restore request: %s", e.GetMessage());
        return -1;
    }
}

// Finishes the transaction StartRequest left open. The first file that fails rolls it back, which
// removes the request row and the files before it as well. An empty list commits a request without
// files.
std::int64_t RestoreQueue::AddFiles(const std::vector<RestoreFileEntry>& files,
                                    std::int64_t restoreId) {
    for (const RestoreFileEntry& entry : files) {
        if (!AddFile(entry, restoreId)) {
            EndTransaction(false);
            return -1;
        }
    }
    return EndTransaction(true) ? restoreId : -1;
}

// Runs inside the caller's transaction and leaves it open even on failure, so after false the
// caller has to call EndTransaction(false).
bool RestoreQueue::AddFile(const RestoreFileEntry& entry, std::int64_t restoreId) {
    try {
        wxSQLite3Statement& s = m_s[kInsertFile];
        s.Reset();
        s.Bind(1, wxLongLong(restoreId));
        s.Bind(2, entry.serverName);
        s.Bind(3, wxLongLong(entry.size));
        s.Bind(4, wxLongLong(entry.timestamp));
        s.Bind(5, wxLongLong(entry.ctime));
        s.Bind(6, entry.attributes);
        s.Bind(7, entry.targetPath);
        s.Bind(8, entry.overwrite ? 1 : 0);
        s.Bind(9, wxLongLong(entry.mtime));
        s.Bind(10, entry.origin);
        s.ExecuteUpdate();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error requesting restore file: %s", e.GetMessage());
        return false;
    }
}

// True means that the requested ending took place, for a rollback too. A commit that throws is
// followed by a rollback, because SQLite may keep the transaction open and the next Begin would
// then fail.
bool RestoreQueue::EndTransaction(bool commit) {
    try {
        if (commit) {
            m_db.Commit();
        } else {
            m_db.Rollback();
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(m_db);
        wxLogError("Error completing restore request: %s", e.GetMessage());
        return false;
    }
}

// Also true for a request that was started but not ended, since kNext looks at end_time alone.
bool RestoreQueue::HasPendingRestore() {
    if (!m_db.IsOpen())
        return false;
    try {
        m_s[kNext].Reset();
        bool pending = false;
        {
            wxSQLite3ResultSet rs = m_s[kNext].ExecuteQuery();
            pending = rs.NextRow() && !rs.IsNull(0);
        }
        // A statement left active keeps its read lock: the restore job's writes would wait.
        m_s[kNext].Reset();
        return pending;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("ErrorA  retrieving restore information: %s", e.GetMessage());
        return false;
    }
}

// Takes the first unfinished request, marks it started and lists its files in one transaction.
// Until its end is recorded, a second call returns the same request again, with the files marked
// so far shown as restored.
bool RestoreQueue::GetNextRequest(std::vector<RestoreFileEntry>& files, wxString& machineId,
                                  std::string& encryptionKey, std::int64_t& restoreId,
                                  int& internal) {
    files.clear();
    machineId.clear();
    encryptionKey.clear();
    restoreId = 0;
    internal = 0;
    if (!m_db.IsOpen())
        return false;
    try {
        m_db.Begin();
        m_s[kNext].Reset();
        {
            wxSQLite3ResultSet rs = m_s[kNext].ExecuteQuery();
            if (!rs.NextRow() || rs.IsNull(0)) {
                m_s[kNext].Reset();
                RollbackQuietly(m_db);
                return false;
            }
            restoreId = rs.GetInt64(0).GetValue();
            internal = rs.IsNull(1) ? 0 : rs.GetInt(1);
        }
        m_s[kNext].Reset();
        wxSQLite3Statement& machine = m_s[kMachine];
        machine.Reset();
        machine.Bind(1, wxLongLong(restoreId));
        std::string stored;
        {
            wxSQLite3ResultSet rs = machine.ExecuteQuery();
            if (!rs.NextRow()) {
                wxLogError("Unable to retrieve machine id for restore %lld",
                           static_cast<long long>(restoreId));
                RollbackQuietly(m_db);
                return false;
            }
            machineId = rs.GetString(0);
            stored = rs.GetString(1).utf8_string();
        }
        machine.Reset();
        {
            std::lock_guard lock(g_keysMutex);
            // rfind with position 0 can match at the very start only, so this is a prefix test. It
            // comes before unprotect because a token may have been stored before a protection was
            // installed.
            if (stored.rfind(kHeldPrefix, 0) == 0) {
                auto held = g_heldKeys.find(stored);
                if (held != g_heldKeys.end())
                    encryptionKey = held->second;
                else
                    wxLogError("The key of restore %lld is no longer held",
                               static_cast<long long>(restoreId));
            } else if (g_protection.unprotect && !stored.empty() &&
                       !g_protection.unprotect(stored, encryptionKey)) {
                wxLogError("Unable to unprotect the key of restore %lld",
                           static_cast<long long>(restoreId));
                // unprotect writes straight into the output and may have left something there
                // before it failed.
                encryptionKey.clear();
            }
        }
        wxSQLite3Statement& start = m_s[kStart];
        start.Reset();
        start.Bind(1, static_cast<int>(Now()));
        start.Bind(2, wxLongLong(restoreId));
        start.ExecuteUpdate();
        wxSQLite3Statement& list = m_s[kFiles];
        list.Reset();
        list.Bind(1, wxLongLong(restoreId));
        // Columns are read by their position in the kFiles text: 0 is restore_time, 8 the rowid by
        // which MarkFilesComplete later finds the row, 9 mtime.
        wxSQLite3ResultSet rs = list.ExecuteQuery();
        while (rs.NextRow()) {
            RestoreFileEntry entry;
            entry.serverName = rs.GetString(1);
            entry.size = rs.GetInt64(2, 0).GetValue();
            entry.timestamp = rs.GetInt64(3, 0).GetValue();
            entry.ctime = rs.GetInt64(4, 0).GetValue();
            entry.attributes = rs.GetInt(5, 0);
            entry.targetPath = rs.GetString(6);
            entry.overwrite = rs.GetInt(7, 0) != 0;
            entry.rowId = rs.GetInt64(8, 0).GetValue();
            entry.mtime = rs.GetInt64(9, 0).GetValue();
            // NULL alone means not restored; a stored time of 0 would still count as restored.
            if (!rs.IsNull(0)) {
                entry.restored = true;
                entry.restoreTime = rs.GetInt64(0).GetValue();
            }
            files.push_back(std::move(entry));
        }
        list.Reset();
        m_db.Commit();
        return true;
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(m_db);
        wxLogError("Error retrieving restore information: %s", e.GetMessage());
        // A half-read list is dropped. The other outputs may already hold values of the request,
        // so callers must go by the returned false.
        files.clear();
        return false;
    }
}

// Expects the caller to have begun a transaction and closes it either way: committed for one
// changed row, rolled back for none or several. An exception passes to the caller, whose handler
// rolls back.
bool RestoreQueue::Changed1(wxSQLite3Statement& stmt, const char* none, const char* many) {
    if (ChangedOne(stmt, none, many)) {
        m_db.Commit();
        return true;
    }
    RollbackQuietly(m_db);
    return false;
}

// Leaves the transaction to the caller, so that MarkFilesComplete can use it many times before one
// commit. The two texts serve as the log's format string and must hold no "%".
bool RestoreQueue::ChangedOne(wxSQLite3Statement& stmt, const char* none, const char* many) {
    const int changed = stmt.ExecuteUpdate();
    if (changed != 1) {
        wxLogError(changed == 0 ? none : many);
    }
    return changed == 1;
}

// On false the uid is 0, the same value as the service's own, so the return value has to be
// checked before the uid is used.
bool RestoreQueue::GetRequester(std::int64_t restoreId, uid_t& requester) {
    requester = 0;
    if (!m_db.IsOpen())
        return false;
    try {
        wxSQLite3Statement& s = m_s[kRequester];
        s.Reset();
        s.Bind(1, wxLongLong(restoreId));
        bool found = false;
        {
            wxSQLite3ResultSet rs = s.ExecuteQuery();
            if (rs.NextRow() && !rs.IsNull(0)) {
                requester = static_cast<uid_t>(rs.GetInt64(0).GetValue());
                found = true;
            }
        }
        s.Reset();
        return found;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error retrieving restore information: %s", e.GetMessage());
        return false;
    }
}

bool RestoreQueue::MarkFileComplete(const RestoreFileEntry& entry) {
    return MarkFilesComplete({&entry});
}

// Writes restore time, target and origin as the entries hold them now. If the second of three
// entries has no row, the first is rolled back and the third is not tried.
bool RestoreQueue::MarkFilesComplete(const std::vector<const RestoreFileEntry*>& entries) {
    if (!m_db.IsOpen())
        return false;
    if (entries.empty())
        return true;
    try {
        m_db.Begin();
        wxSQLite3Statement& s = m_s[kFileDone];
        for (const RestoreFileEntry* entry : entries) {
            s.Reset();
            // An entry not restored stores NULL, so the next GetNextRequest lists it as still to
            // do, while its target and origin are recorded all the same.
            if (entry->restored)
                s.Bind(1, wxLongLong(entry->restoreTime));
            else
                s.BindNull(1);
            s.Bind(2, entry->targetPath);
            s.Bind(3, entry->origin);
            s.Bind(4, wxLongLong(entry->rowId));
            if (!ChangedOne(s, "Error marking restore file complete didn't find restore file.",
                            "Marking restore file complete marked multiple files as complete.")) {
                RollbackQuietly(m_db);
                return false;
            }
        }
        m_db.Commit();
        return true;
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(m_db);
        wxLogError("Error marking restore file complete: %s", e.GetMessage());
        return false;
    }
}

// A request that had ended already is updated again with the new time and result, unlike in
// EndWaitingRequest.
bool RestoreQueue::MarkRestoreComplete(std::int64_t restoreId, int result) {
    if (!m_db.IsOpen())
        return false;
    try {
        m_db.Begin();
        wxSQLite3Statement& s = m_s[kRestoreDone];
        s.Reset();
        s.Bind(1, static_cast<int>(Now()));
        s.Bind(2, result);
        s.Bind(3, wxLongLong(restoreId));
        return Changed1(s, "Error marking restore complete didn't find restore.",
                        "Marking restore complete marked multiple restores as complete.");
    } catch (const wxSQLite3Exception& e) {
        RollbackQuietly(m_db);
        wxLogError("Error marking restore complete: %s", e.GetMessage());
        return false;
    }
}

// A single statement without Begin, so SQLite commits it by itself. The end_time test is part of
// the update, so an end recorded meanwhile by another connection is kept. At time 500 a request
// never started gets 500 as start and end; one started at 400 keeps its 400.
bool RestoreQueue::EndWaitingRequest(std::int64_t restoreId, int result) {
    if (!m_db.IsOpen())
        return false;
    try {
        wxSQLite3Statement& s = m_s[kEndWaiting];
        s.Reset();
        s.Bind(1, static_cast<int>(Now()));
        s.Bind(2, result);
        s.Bind(3, wxLongLong(restoreId));
        return s.ExecuteUpdate() == 1;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error ending restore %lld: %s", static_cast<long long>(restoreId),
                   e.GetMessage());
        return false;
    }
}

RestoreQueue::RestoreStatus RestoreQueue::ReadRestoreStatus(std::int64_t restoreId, int& result) {
    // Stays in place for Missing and for an unopened store, where no row was read.
    result = -3;
    if (!m_db.IsOpen())
        return RestoreStatus::Unreadable;
    try {
        wxSQLite3Statement& s = m_s[kStatus];
        s.Reset();
        s.Bind(1, wxLongLong(restoreId));
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        if (!rs.NextRow())
            return RestoreStatus::Missing;
        // A NULL result reads as -1, as for an unfinished request. Whether it ended is decided by
        // end_time, not by this value.
        result = rs.GetInt(1, -1);
        const bool ended = !rs.IsNull(0);
        // A statement left on its row keeps a read transaction open, and writers wait.
        s.Reset();
        return ended ? RestoreStatus::Ended : RestoreStatus::Waiting;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Error checking restore status: %s", e.GetMessage());
        return RestoreStatus::Unreadable;
    }
}

// False covers Waiting, Missing and Unreadable alike; a caller that must tell them apart uses
// ReadRestoreStatus.
bool RestoreQueue::CheckRestoreStatus(std::int64_t restoreId, int& result) {
    return ReadRestoreStatus(restoreId, result) == RestoreStatus::Ended;
}

// Walks the whole path, last component included, so a link at the very end is refused too.
// Components that do not exist yet pass, and write access is not looked at.
wxString CheckPathWithoutDetours(const wxString& text) {
    const std::string path = text.utf8_string();
    const wxString why = DetourInName(path, text);
    if (!why.empty())
        return why;
    return WalkPath(fs::path(path)).link ? "passes through a link: " + text : wxString();
}

// Stops at the first refused target; an empty list is accepted. The verdicts last for this one
// call, so the next request looks at the disk afresh.
wxString CheckRestoreTargets(uid_t requester, const std::vector<RestoreFileEntry>& files) {
    // A request's files mostly share their folders: each folder is walked once.
    std::map<std::string, FolderVerdict> folders;
    for (const RestoreFileEntry& entry : files) {
        wxString why = CheckTarget(requester, entry.targetPath, folders);
        if (!why.empty())
            return why;
    }
    return {};
}

std::int64_t QueueRestoreForUser(uid_t requester, const wxString& machineId,
                                 const wxString& machineAlias, const std::string& encryptionKey,
                                 const std::vector<RestoreFileEntry>& files, int internal) {
    // Checked before the queue is opened, so a refused request writes no row and leaves no key in
    // g_heldKeys.
    wxString why = CheckRestoreTargets(requester, files);
    if (!why.empty()) {
        wxLogError("Restore request of user %lu refused: %s", static_cast<unsigned long>(requester),
                   why);
        return -1;
    }
    RestoreQueue queue;
    std::int64_t id =
        queue.StartRequest(machineId, machineAlias, encryptionKey, requester, internal);
    return id < 0 ? -1 : queue.AddFiles(files, id);
}
