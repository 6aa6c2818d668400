/*
 * Reads one change log into the database and reports the outcome as a FilterLogResult value.
 * LogParse::Run opens the file and passes each line from ChangeLogReader to Line, which sends
 * status lines to Status and hands change lines to FilterLogUpdater. The operations are recorded
 * by the Commit after the last line; a database failure skips it and deletes changes.dat instead.
 * After a commit, Finish drops renamed and deleted paths from the set contents. The caller's
 * `blindTime` and `shutdownSeen` are references, so a shutdown in one log can answer the start in
 * the next.
 */
#include "service/changes/change_log_parser.h"

#include <wx/log.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/filemove.h"
#include "platform/findfile.h"
#include "platform/handle.h"
#include "service/changes/change_log_line.h"
#include "service/changes/change_settings.h"
#include "service/changes/filter_log_result.h"
#include "service/changes/filter_log_updater.h"
#include "service/db/database.h"
#include "service/db/set_contents.h"
#include "service/helpers/osinfo.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/volume_location.h"

namespace {

// Atomic, so the setter and the getter below can run on different threads without a lock.
std::atomic<bool> g_fixFilterCase{false};

// Invalid write parameters past this number are only counted, and Run reports them in one message.
constexpr int kLoggedInvalidParams = 10;
// The monitor's errors that say changes went unlogged: lost, or dropped for want of a name.
constexpr std::uint32_t kMonitorLostChanges = 7;
constexpr std::uint32_t kMonitorNameUnavailable = 13;

// 0x10 is the Win32 directory attribute. A path that cannot be queried counts as no directory.
bool IsDirectory(const wxString& path) {
    platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    return GetFileAttributesExCompat(path.wc_str(), &data) && (data.dwFileAttributes & 0x10) != 0;
}

// What one parse works with.
class LogParse {
public:
    // Collects the service's own files: the database, its journal and the log being read.
    // Recording them would make the service's own work show up as changes.
    LogParse(const std::string& path, std::int64_t& blindTime, bool& shutdownSeen)
        : m_path(path), m_blindTime(blindTime), m_shutdownSeen(shutdownSeen) {
        const std::filesystem::path changes = DataFilePath("changes.dat");
        m_ignored.insert(changes.string());
        m_ignored.insert(changes.string() + "-journal");
        m_ignored.insert(path);
        m_logBase = DataFilePath("filter_raw.log").string();
    }

    // Meant for one call per object, as the path sets, the counts and the result are not reset.
    std::int32_t Run();

private:
    // False when reading must stop.
    bool Line(FilterLogUpdater& db, const std::u16string& text);
    void Status(const ChangeLogLine& line);
    void Finish();

    const std::string m_path;
    std::int64_t& m_blindTime;
    bool& m_shutdownSeen;
    std::set<std::string> m_ignored;
    std::string m_logBase;  // the monitor's logs, which the service creates and deletes
    // Paths that Finish removes from the set contents; a later create in the same log takes its
    // path out again.
    std::set<wxString> m_renamed, m_deleted;
    int m_previousOp = -1;
    int m_invalidParams = 0;
    bool m_notTextLogged = false;
    bool m_unmappedLogged = false;
    // Stays 0 when nothing sets it; a later setting replaces an earlier one.
    std::int32_t m_result = 0;
};

void LogParse::Status(const ChangeLogLine& line) {
    const std::string& word = line.fields[1];
    if (word == "STARTUP") {
        // A shutdown answers for one start only. The flag is used up here, so a second start
        // without a shutdown between them is reported as blind.
        if (m_shutdownSeen) {
            m_shutdownSeen = false;
        } else {
            wxLogError("Filter blind from fresh install or improper shutdown");
            // An unreadable time cannot say which changes are safe: the earliest time makes
            // the recovery recheck every file.
            m_blindTime = line.timeValid ? line.time : 0;
            m_result = FilterLogResult::Blind;
        }
    } else if (word == "SHUTDOWN") {
        m_shutdownSeen = true;
        // With a single value, anything but 0 is an error. With two, the pair 4 and 0xC0000189 is
        // let off with a warning.
        if (line.fields.size() == 4) {
            if (line.value1 != 0) {
                wxLogError("Filter error (from previous shutdown): 0x%08x", line.value1);
                m_result = FilterLogResult::DriverError;
            }
        } else if (line.value1 != 0) {
            if (line.value1 == 4 && line.value2 == 0xC0000189) {
                wxLogWarning("Filter warning (from previous shutdown): 0x%08x, 0x%08x", line.value1,
                             line.value2);
            } else {
                wxLogError("Filter error (from previous shutdown): 0x%08x, 0x%08x", line.value1,
                           line.value2);
                m_result = FilterLogResult::DriverError;
            }
        }
    } else if (word == "ERROR") {
        if (line.fields.size() >= 5) {
            wxLogError("Error message in filter log: 0x%08x, 0x%08x.", line.value1, line.value2);
            // The log is incomplete: what it lacks is found by the recovery.
            if (line.value1 == kMonitorLostChanges || line.value1 == kMonitorNameUnavailable)
                m_result = FilterLogResult::DriverError;
        } else {
            wxLogWarning("Invalid filter log error message: %s", wxString::FromUTF8(line.Joined()));
        }
    }
}

// True also covers lines that are skipped with a warning; only a database failure returns false
// and ends the loop in Run.
bool LogParse::Line(FilterLogUpdater& db, const std::u16string& text) {
    const ChangeLogLine line = ParseChangeLogLine(text);
    if (line.fields.size() < 4 || line.kind == ChangeLogLine::invalid) {
        wxLogWarning("Invalid filter log line: %s", wxString::FromUTF8(line.Joined()));
        return true;
    }
    // Comes before the time and name checks, because a status line has no path and Status deals
    // with an unreadable time itself.
    if (line.kind == ChangeLogLine::status) {
        Status(line);
        return true;
    }
    if (!line.timeValid || line.nameMalformed) {
        wxLogWarning("Invalid filter log line: %s", wxString::FromUTF8(line.Joined()));
        return true;
    }
    if (line.nameNotText) {
        // The service's paths are text: it can neither record nor back up this name. The
        // next backup walks the sets and base folders in full instead, so whatever the name
        // becomes is found.
        if (!m_notTextLogged) {
            wxLogWarning(
                "Filter log names a file whose name is not UTF-8 text (%s); the next backup "
                "scans in full",
                wxString::FromUTF8(line.fields[1] + line.fields[2]));
            // One warning and one request per log are enough, since the full scan covers further
            // names of this kind as well.
            m_notTextLogged = true;
            ChangeSettings::SetFullScanDue();
        }
        return true;
    }
    const wxString path = wxString::FromUTF8(line.absolutePath);
    if (IsFilterPathExcluded(path))
        return true;
    // The second test is by prefix, so it also covers names that go on after "filter_raw.log".
    if (m_ignored.count(line.absolutePath) != 0 ||
        line.absolutePath.compare(0, m_logBase.size(), m_logBase) == 0)
        return true;
    int code = line.op;
    if (code < 0) {
        wxLogWarning("Unknown filter log operation: %s", wxString::FromUTF8(line.fields[3]));
        return true;
    }
    const std::pair<wxString, wxString> location = VolumeLocationHelper::GetVolumeLocation(path);
    if (location.first.empty() || location.second.empty()) {
        // A volume the maps do not hold (non-fixed, or mounted since the last rebuild): its
        // files are found by scanning.
        if (!m_unmappedLogged) {
            wxLogWarning("Filter log names a file on an unmapped volume: %s", path);
            m_unmappedLogged = true;
        }
        return true;
    }
    // A create directly after a rename gets its own code when the path is now a directory. Lines
    // skipped above leave `m_previousOp` alone, so they do not part such a pair.
    if (code == kOpCreate && m_previousOp == kOpRename && IsDirectory(path))
        code = kOpCreateRenamedDirectory;
    m_previousOp = code;

    // The key is the volume and path still escaped as in the log, unlike `path`, so the cache
    // calls must all use this form.
    const wxString key = wxString::FromUTF8(line.fields[1] + line.fields[2]);
    std::int64_t id = -1;
    bool found = false;
    // After a rename or delete the name may come to stand for another file, so its cached id is
    // dropped. Writes and size changes may take the id from the cache, while a create asks the
    // database.
    if (code == kOpRename || code == kOpDelete) {
        id = db.GetOrAddFileId(location);
        FileIdCache::Erase(key);
        // Keeps the block below from looking the id up again and putting the erased key back.
        found = true;
    } else if (code == kOpWrite || code == kOpTruncate || code == kOpSectionSync ||
               code == kOpSetValid) {
        found = FileIdCache::Find(key, id);
    }
    if (!found) {
        id = db.GetOrAddFileId(location);
        if (id != -1)
            FileIdCache::Store(key, id);
    }
    // The id is tested before Store as well, so a failed lookup is not cached.
    if (id == -1) {
        m_result = FilterLogResult::DatabaseError;
        return false;
    }

    std::int64_t start = 0, end = 0;
    switch (code) {
        case kOpWrite:
            if (line.fields.size() < 5) {
                wxLogWarning("Invalid filter log write entry: %s",
                             wxString::FromUTF8(line.Joined()));
                return true;
            }
            if (!line.paramValid) {
                // With 12 bad parameters, ten are logged here and Run reports 2 more.
                if (++m_invalidParams <= kLoggedInvalidParams)
                    wxLogWarning("Invalid filter log write param: %s",
                                 wxString::FromUTF8(line.fields[4]));
                return true;
            }
            // `paramValid` has bounded both offsets to the signed 64-bit range, so neither cast
            // can turn negative.
            start = static_cast<std::int64_t>(line.start);
            end = static_cast<std::int64_t>(line.end);
            break;
        case kOpTruncate:
        case kOpSetValid:
            if (line.fields.size() < 5) {
                wxLogWarning("Invalid filter log truncate entry: %s",
                             wxString::FromUTF8(line.Joined()));
                return true;
            }
            if (!line.paramValid) {
                wxLogWarning("Invalid filter log truncate param: %s",
                             wxString::FromUTF8(line.fields[4]));
                return true;
            }
            start = static_cast<std::int64_t>(line.start);
            end = static_cast<std::int64_t>(line.end);
            break;
        case kOpCreate:
        case kOpCreateRenamedDirectory:
            // The path exists again, so an earlier rename or delete in this log must not make
            // Finish remove it.
            m_renamed.erase(path);
            m_deleted.erase(path);
            break;
        case kOpRename:
            m_renamed.insert(path);
            break;
        case kOpDelete:
            m_deleted.insert(path);
            break;
        default:
            break;
    }
    if (!db.AddOperation(id, location, code, line.time, start, end)) {
        m_result = FilterLogResult::DatabaseError;
        return false;
    }
    return true;
}

std::int32_t LogParse::Run() {
    const wxString name = wxString::FromUTF8(m_path);
    // The share flags let other processes write to the log, or delete it, while it is being read.
    platform::HANDLE handle = platform::CreateFileW(
        name.wc_str(), platform::GENERIC_READ,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        nullptr, platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        wxLogError("Failed to open filter log %s for parsing: %d", name, platform::GetLastError());
        return FilterLogResult::LogOpenFailed;
    }
    // Owns the handle from here on, so the early returns below close it too.
    std::unique_ptr<void, platform::HandleCloser> file(handle);
    try {
        FilterLogUpdater db;
        db.CheckMirrorSize();
        ChangeLogReader reader([&](void* buffer, std::size_t length) -> std::size_t {
            platform::DWORD got = 0;
            if (!platform::ReadFile(handle, buffer, static_cast<platform::DWORD>(length), &got,
                                    nullptr))
                return 0;
            return got;
        });
        std::u16string text;
        // The inner handlers leave `db` alive for the decision about the commit. The outer one
        // also catches an updater that fails while it is being set up.
        try {
            while (reader.Next(text)) {
                if (!Line(db, text))
                    break;
            }
        } catch (const wxSQLite3Exception& e) {
            wxLogError("Failed to use filter distil log: %s", e.GetMessage());
            m_result = FilterLogResult::DatabaseError;
        } catch (const std::bad_alloc&) {
            m_result = FilterLogResult::OutOfMemory;
        }
        // After a DatabaseError the Commit is not even tried.
        if (m_result != FilterLogResult::DatabaseError && !db.Commit()) {
            // Nothing of this log was recorded: it stays for the next pass.
            return FilterLogResult::UpdaterFailed;
        }
    } catch (const FilterLogUpdaterException& e) {
        wxLogError("Failed to update filter log: %s", e.GetMessage());
        return FilterLogResult::UpdaterFailed;
    }
    if (m_invalidParams > kLoggedInvalidParams)
        wxLogWarning("%d more invalid filter log write params.",
                     m_invalidParams - kLoggedInvalidParams);
    file.reset();
    // The updater was destroyed at the end of its try block, before its database is deleted. The
    // cached ids came from that database, so they are cleared with it.
    if (m_result == FilterLogResult::DatabaseError) {
        const wxString changes = wxString::FromUTF8(DataFilePath("changes.dat").string());
        platform::DeleteFileW(changes.wc_str());
        platform::DeleteFileW((changes + "-journal").wc_str());
        FileIdCache::Clear();
        return m_result;
    }
    Finish();
    return m_result;
}

void LogParse::Finish() {
    // A full scan that is due walks the sets anyway, so removing single paths first would gain
    // nothing.
    if (ChangeSettings::FullScanDue() || (m_renamed.empty() && m_deleted.empty()))
        return;
    SetContents cache;
    if (!m_renamed.empty())
        cache.RemovePaths(m_renamed, true);
    if (!m_deleted.empty())
        cache.RemovePaths(m_deleted, false);
}

}  // namespace

void SetFixFilterCaseActive(bool active) {
    g_fixFilterCase = active;
}

bool FixFilterCaseActive() {
    return g_fixFilterCase;
}

bool IsFilterPathExcluded(const wxString& path) {
    BackupFilesystem* tree = GetDefaultExclusionFilesystem();
    // Without a tree no path counts as excluded, so its changes are recorded.
    if (tree == nullptr)
        return false;
    // The flag is copied out first, because the tree must not be used after its Release.
    const bool excluded = (tree->GetFlags(path) & 0x20) != 0;
    tree->Release();
    return excluded;
}

// Each log gets a fresh LogParse, so rename pairs and warning counts do not reach from one log
// into the next.
std::int32_t ParseFilterLog(const std::string& path, std::int64_t& blindTime, bool& shutdownSeen) {
    LogParse parse(path, blindTime, shutdownSeen);
    return parse.Run();
}
