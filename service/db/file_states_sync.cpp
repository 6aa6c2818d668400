// The reconciliation of the file states with the manifest and the scan of a backup.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <wx/log.h>

#include "service/db/database.h"
#include "service/db/file_states.h"
#include "service/db/settings_access.h"
#include "service/db/sqlite_manifest.h"
#include "veltan/log.h"

namespace {

Veltan::Logger::ptr g_backupLog = Veltan::lookupLogger("brelloc:backup");
Veltan::Logger::ptr g_timerLog = Veltan::lookupLogger("libbrelloc:timers:scanperformance");
Veltan::Logger::ptr g_traceLog = Veltan::lookupLogger("libbrelloc.filetrace");

// Seconds since `start`, for the timing lines.
double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct CancelledException : std::exception {};

constexpr std::int64_t kFiletimeEpoch = 116444736000000000LL;
constexpr int kCommitEvery = 8000;
constexpr int kRebaseWarnings = 100;

// Mount points named by a table in the format of fstab (field 2), "none" and swap left out.
std::set<std::string> TableMountPoints(const char* file) {
    std::set<std::string> points;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, point;
        if (!(fields >> device >> point) || device.empty() || device[0] == '#')
            continue;
        if (point.size() > 1 && point[0] == '/')
            points.insert(point);
    }
    return points;
}

// Mount points in use now, from a table in the format of mountinfo (field 5).
std::set<std::string> MountedNow(const char* file) {
    std::set<std::string> points;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            points.insert(point);
    }
    return points;
}

// The deepest entry of `points` that `path` lies below or on, "" when none.
std::string MountPointOf(const std::string& path, const std::set<std::string>& points) {
    std::string best;
    for (const std::string& p : points) {
        if (path.compare(0, p.size(), p) == 0 &&
            (path.size() == p.size() || path[p.size()] == '/') && p.size() > best.size()) {
            best = p;
        }
    }
    return best;
}

// Rows a synchronisation drops whatever the scan found: the data folder's own files and the
// system state's staged copies.
bool IsDataOrStagedFile(const wxString& name) {
    return name == "simple.map" || name == "client.log" || name == "conf.dat" ||
           name.StartsWith("VSS/");
}

std::int64_t RoundUp(std::int64_t size, int block) {
    return size + block - size % block;
}

}  // namespace

bool IsOnUnmountedVolume(const wxString& path) {
    static const std::set<std::string> expected = TableMountPoints("/etc/fstab");
    std::string point = MountPointOf(path.utf8_string(), expected);
    return !point.empty() && MountedNow("/proc/self/mountinfo").count(point) == 0;
}

std::set<std::string> UnmountedVolumePoints() {
    std::set<std::string> points = TableMountPoints("/etc/fstab");
    for (const std::string& mounted : MountedNow("/proc/self/mountinfo")) {
        points.erase(mounted);
    }
    return points;
}

bool IsOnUnmountedVolumeIn(const wxString& path, const char* table, const char* mountinfo) {
    std::string point = MountPointOf(path.utf8_string(), TableMountPoints(table));
    return !point.empty() && MountedNow(mountinfo).count(point) == 0;
}

bool IsOnDetachedDrive(const wxString& path, const ExternalDriveFlags& drives) {
    // The drive is the deepest recorded mount point the path lies on.
    const std::uint32_t* flags = nullptr;
    std::size_t depth = 0;
    for (const auto& [point, f] : drives) {
        wxString p = point.EndsWith("/") ? point : point + "/";
        if ((path.StartsWith(p) || path + "/" == p) && p.length() > depth) {
            depth = p.length();
            flags = &f;
        }
    }
    return flags && (*flags & kDriveInUse) && !(*flags & kDriveAttached);
}

bool FileStates::Synchronize(SqliteManifest& manifest, CandidateMap& scan,
                             const ExternalDriveFlags& drives, CandidateMap& skipped,
                             const std::set<wxString>& unlisted) {
    int blockSize = GetDatabaseSettings().GetEncryptionType() == 17 ? 16 : 8;
    const auto belowUnlisted = [&](const wxString& path) {
        return std::any_of(unlisted.begin(), unlisted.end(), [&](const wxString& folder) {
            return path.StartsWith(folder.EndsWith("/") ? folder : folder + "/");
        });
    };
    return Synchronize(manifest, scan, skipped, blockSize, [&](const wxString& path) {
        return IsOnDetachedDrive(path, drives) || IsOnUnmountedVolume(path) || belowUnlisted(path);
    });
}

namespace {

// One synchronisation, step by step, inside the transaction Synchronize opens. Every step asks
// whether the thread should end (CancelledException) and commits every kCommitEvery writes.
class StateSynchronization {
public:
    StateSynchronization(FileStates& states, wxSQLite3Database& db, SqliteManifest& manifest,
                         CandidateMap& scan, int blockSize, DatabaseSettings& settings)
        : m_states(states),
          m_db(db),
          m_manifest(manifest),
          m_scan(scan),
          m_blockSize(blockSize),
          m_settings(settings) {}

    // Rows of new files the last backup scanned but never uploaded go; the others wait no more.
    void ForgetLastScan() {
        m_db.ExecuteUpdate("DELETE FROM file_states WHERE pending=1 AND state=0");
        m_db.ExecuteUpdate("UPDATE file_states SET pending=0 WHERE pending<>0");
    }

    // Flags the scanned files that have a row and are in the manifest by their state (whole,
    // or delta and whether it changed since its base); answers the rows of files in neither,
    // and of the data folder's own files.
    wxArrayString FlagKnownFiles() {
        wxArrayString unwanted;
        wxSQLite3ResultSet rs =
            m_db.ExecuteQuery("SELECT filename,mtime,filesize,state FROM file_states");
        while (true) {
            TestCancellation();
            if (!rs.NextRow())
                break;
            ++m_counter;
            wxString name = rs.GetString(0);
            auto entry = m_scan.find(PathString(name));
            bool scanned = entry != m_scan.end();
            bool inManifest = m_manifest.HasFile(name);
            if ((!scanned && !inManifest) || IsDataOrStagedFile(name)) {
                unwanted.Add(name);
                continue;
            }
            if (!scanned || !inManifest)
                continue;
            FlagByState(name, rs, entry->second);
        }
        return unwanted;
    }

    void RemoveRows(const wxArrayString& names) {
        m_counter = 0;
        wxSQLite3Statement remove =
            m_db.PrepareStatement("DELETE FROM file_states WHERE filename=?");
        for (const wxString& name : names) {
            TestCancellation();
            remove.Reset();
            remove.Bind(1, name);
            remove.ExecuteUpdate();
            Changed();
        }
    }

    // Manifest files the scan did not find become deleted (state 2), unless `absent` says
    // their volume is missing: those go to `skipped` with their last known time and size.
    void MarkUnscannedFiles(const FileStates::VolumeAbsent& absent, CandidateMap& skipped) {
        const std::unordered_set<std::string>* names = m_manifest.GetLiveFileNames();
        if (!names)
            throw CancelledException();
        wxSQLite3Statement row = m_db.PrepareStatement(
            "SELECT filename,mtime, filesize, state FROM file_states WHERE filename=?");
        for (const std::string& utf8 : *names) {
            TestCancellation();
            wxString name = wxString::FromUTF8(utf8);
            auto entry = m_scan.find(PathString(name));
            if (entry != m_scan.end()) {
                entry->second.flags |= 0x02;
                continue;
            }
            if (absent && absent(name)) {
                // Not there now is not deleted: an unmounted disk must not become deletions.
                skipped[PathString(name)] = LastKnown(row, name);
                continue;
            }
            m_states.WriteState(2, name);
            Changed();
        }
    }

    // Scanned files whose delta base the manifest no longer holds (rolled back behind it), or
    // that were asked to rebase, go up whole again.
    void RebaseRolledBack() {
        // Sorted here rather than by the query: the table's order is not its names'.
        std::vector<std::pair<wxString, std::int64_t>> rows;
        {
            wxSQLite3ResultSet rs = m_db.ExecuteQuery(
                "SELECT filename, patchtime FROM file_states WHERE patchtime IS NOT NULL AND "
                "state <> 2");
            while (rs.NextRow()) {
                rows.emplace_back(rs.GetString(0), rs.GetInt64(1).GetValue());
            }
        }
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
        SqliteManifest::NewestBackupTimes newestTimes(m_manifest);
        int rebased = 0;
        for (const auto& [name, p] : rows) {
            TestCancellation();
            auto entry = m_scan.find(PathString(name));
            if (entry == m_scan.end() || p == 0)
                continue;
            std::int64_t newest = 0;
            if (!NeedsRebase(name, p, newestTimes, newest))
                continue;
            m_states.WriteState(0, name);
            entry->second.flags = (entry->second.flags & ~0x20u) | 0x8010u;
            if (p != FileStates::kRebaseMarker && ++rebased <= kRebaseWarnings) {
                wxLogWarning("Rebasing %s due to manifest rollback (%llu, %u).", name,
                             static_cast<unsigned long long>(p), static_cast<unsigned>(newest));
            }
            Changed();
        }
        if (rebased > kRebaseWarnings) {
            wxLogWarning("%d more files rebased due to manifest rollback.",
                         rebased - kRebaseWarnings);
        }
    }

    // Scanned files the manifest does not hold are new and go up whole; the file of interest
    // of the scan log is traced.
    void FlagNewFiles(const wxString& interest) {
        for (auto& [path, c] : m_scan) {
            if (m_settings.CurrentThreadAskedToEnd())
                throw CancelledException();
            if (c.flags & 0x02)
                continue;
            c.flags |= 0x11;
            if (!interest.empty()) {
                wxString full = path.GetFullPath();
                if (full.length() > interest.length() && full.EndsWith(interest)) {
                    VELTAN_LOG_WARN(g_traceLog)
                        << "(" << full.utf8_string() << ")'s state is ST_FULL_NEW";
                }
            }
        }
    }

private:
    void TestCancellation() {
        if (m_counter % 5 == 0 && m_settings.CurrentThreadAskedToEnd())
            throw CancelledException();
    }

    // Counts a write; every kCommitEvery writes the work so far is committed.
    void Changed() {
        if (m_counter++ > kCommitEvery) {
            m_db.Commit();
            m_counter = 0;
            m_db.Begin();
        }
    }

    // The flags of a scanned file the manifest holds, from its row (`rs`: filename, mtime,
    // filesize, state): a delta whose time or size moved is changed since its base (0x400).
    void FlagByState(const wxString& name, wxSQLite3ResultSet& rs, BackupCandidate& c) {
        int state = rs.GetInt(3);
        if (state == 0) {
            c.flags |= 0x10 | 0x02;
            return;
        }
        if (state != 1)
            return;
        c.flags |= 0x20 | 0x02;
        std::int64_t seconds = static_cast<std::uint32_t>((c.mtime - kFiletimeEpoch) / 10000000);
        std::int64_t rowSize = rs.GetInt64(2).GetValue();
        bool same = rs.GetInt64(1).GetValue() == seconds &&
                    (RoundUp(rowSize, m_blockSize) == RoundUp(c.size, m_blockSize) ||
                     rowSize == RoundUp(c.size, m_blockSize));
        if (!same) {
            c.flags |= 0x400;
            VELTAN_LOG_DEBUG(g_backupLog)
                << "File on disk doesn't match what is backed up: " << name.utf8_string() << ": "
                << seconds << " != " << rs.GetInt64(1).GetValue() << " (" << c.size << ", "
                << rowSize << ")";
        }
    }

    // Whether the file with delta base `patchtime` must go up whole: a rebase was asked for,
    // or the manifest's newest version (`newest`, its backup time) is older than the base or
    // none of its versions is the base. False when the manifest has no dated version.
    bool NeedsRebase(const wxString& name, std::int64_t patchtime,
                     SqliteManifest::NewestBackupTimes& newestTimes, std::int64_t& newest) {
        newest = newestTimes.Of(name);
        if (newest == 0)
            return false;
        if (patchtime < newest) {
            std::vector<ManifestEntry> lines;
            m_manifest.GetPatchLines(lines, name);
            return std::none_of(lines.begin(), lines.end(),
                                [&](const ManifestEntry& e) { return e.backuptime == patchtime; });
        }
        return patchtime > newest || patchtime == FileStates::kRebaseMarker;
    }

    // A skipped file as the table last knew it (time and size; none without a row).
    static BackupCandidate LastKnown(wxSQLite3Statement& row, const wxString& name) {
        BackupCandidate c;
        c.attributes = 0x80;
        row.Reset();
        row.Bind(1, name);
        wxSQLite3ResultSet rs = row.ExecuteQuery();
        if (rs.NextRow()) {
            c.mtime = rs.GetInt64(1).GetValue();
            c.size = rs.GetInt64(2).GetValue();
        }
        return c;
    }

    FileStates& m_states;
    wxSQLite3Database& m_db;
    SqliteManifest& m_manifest;
    CandidateMap& m_scan;
    const int m_blockSize;
    DatabaseSettings& m_settings;
    // Rows read or written since the last commit; cancellation is asked every fifth.
    int m_counter = 0;
};

}  // namespace

bool FileStates::Synchronize(SqliteManifest& manifest, CandidateMap& scan, CandidateMap& skipped,
                             int blockSize, const VolumeAbsent& absent) {
    auto start = std::chrono::steady_clock::now();
    DatabaseSettings& settings = GetDatabaseSettings();
    wxString interest = wxString::FromUTF8(settings.GetScanLogPathOfInterest());
    if (!Open()) {
        return false;
    }
    auto timing = [&](const char* step) {
        VELTAN_LOG_DEBUG(g_timerLog) << step << " " << Since(start) << " secs";
    };
    std::lock_guard lock(Mutex());
    skipped.clear();
    bool committed = false;
    try {
        StateSynchronization sync(*this, *m_db, manifest, scan, blockSize, settings);
        m_db->Begin();
        sync.ForgetLastScan();
        wxArrayString unwanted = sync.FlagKnownFiles();
        timing("FileStates.Synchronize update files array done:");
        sync.RemoveRows(unwanted);
        timing("FileStates.Synchronize delete ignores files done:");
        sync.MarkUnscannedFiles(absent, skipped);
        timing("FileStates.Synchronize set file as DELETED status done:");
        sync.RebaseRolledBack();
        m_db->Commit();
        committed = true;
        if (scan.size() > 200000)
            manifest.DropNameCache();
        timing("FileStates.Synchronize detect rebased existing files done:");
        sync.FlagNewFiles(interest);
        timing("FileStates.Synchronize totally costs");
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to synchronize file states (%d: %s)", e.GetErrorCode(), e.GetMessage());
    } catch (const CancelledException&) {
    }
    if (!committed) {
        try {
            m_db->ExecuteUpdate("rollback transaction");
        } catch (const wxSQLite3Exception& e) {
            wxLogError("Failed to rollback syncronization: %s", e.GetMessage());
        }
    }
    timing("FileStates.Synchronize totally costs");
    return false;
}
