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

bool IsDataFolderFile(const wxString& name) {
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
    int counter = 0;
    auto cancellationTest = [&] {
        if (counter % 5 == 0 && settings.CurrentThreadAskedToEnd())
            throw CancelledException();
    };
    auto changed = [&] {
        if (counter++ > kCommitEvery) {
            m_db->Commit();
            counter = 0;
            m_db->Begin();
        }
    };
    std::lock_guard lock(Mutex());
    skipped.clear();
    bool committed = false;
    try {
        m_db->Begin();
        m_db->ExecuteUpdate("DELETE FROM file_states WHERE pending=1 AND state=0");
        m_db->ExecuteUpdate("UPDATE file_states SET pending=0");

        wxArrayString toDelete;
        {
            wxSQLite3ResultSet rs =
                m_db->ExecuteQuery("SELECT filename,mtime,filesize,state FROM file_states");
            while (true) {
                cancellationTest();
                if (!rs.NextRow())
                    break;
                ++counter;
                wxString name = rs.GetString(0);
                auto entry = scan.find(PathString(name));
                bool scanned = entry != scan.end();
                bool inManifest = manifest.HasFile(name);
                if ((!scanned && !inManifest) || IsDataFolderFile(name)) {
                    toDelete.Add(name);
                    continue;
                }
                if (!scanned || !inManifest)
                    continue;
                int state = rs.GetInt(3);
                BackupCandidate& c = entry->second;
                if (state == 0) {
                    c.flags |= 0x10 | 0x02;
                } else if (state == 1) {
                    c.flags |= 0x20 | 0x02;
                    std::int64_t seconds =
                        static_cast<std::uint32_t>((c.mtime - kFiletimeEpoch) / 10000000);
                    std::int64_t rowSize = rs.GetInt64(2).GetValue();
                    bool same = rs.GetInt64(1).GetValue() == seconds &&
                                (RoundUp(rowSize, blockSize) == RoundUp(c.size, blockSize) ||
                                 rowSize == RoundUp(c.size, blockSize));
                    if (!same) {
                        c.flags |= 0x400;
                        VELTAN_LOG_DEBUG(g_backupLog)
                            << "File on disk doesn't match what is backed up: "
                            << name.utf8_string() << ": " << seconds
                            << " != " << rs.GetInt64(1).GetValue() << " (" << c.size << ", "
                            << rowSize << ")";
                    }
                }
            }
        }
        timing("FileStates.Synchronize update files array done:");
        counter = 0;
        wxSQLite3Statement remove =
            m_db->PrepareStatement("DELETE FROM file_states WHERE filename=?");
        for (const wxString& name : toDelete) {
            cancellationTest();
            remove.Reset();
            remove.Bind(1, name);
            remove.ExecuteUpdate();
            changed();
        }

        timing("FileStates.Synchronize delete ignores files done:");
        const std::unordered_set<std::string>* names = manifest.GetLiveFileNames();
        if (!names)
            throw CancelledException();
        wxSQLite3Statement row = m_db->PrepareStatement(
            "SELECT filename,mtime, filesize, state FROM file_states WHERE filename=?");
        for (const std::string& utf8 : *names) {
            cancellationTest();
            wxString name = wxString::FromUTF8(utf8);
            auto entry = scan.find(PathString(name));
            if (entry != scan.end()) {
                entry->second.flags |= 0x02;
                continue;
            }
            if (absent && absent(name)) {
                // Not there now is not deleted: an unmounted disk must not become deletions.
                BackupCandidate c;
                c.attributes = 0x80;
                row.Reset();
                row.Bind(1, name);
                wxSQLite3ResultSet rs = row.ExecuteQuery();
                if (rs.NextRow()) {
                    c.mtime = rs.GetInt64(1).GetValue();
                    c.size = rs.GetInt64(2).GetValue();
                }
                skipped[PathString(name)] = c;
                continue;
            }
            WriteState(2, name);
            changed();
        }

        timing("FileStates.Synchronize set file as DELETED status done:");
        int rebased = 0;
        {
            wxArrayString rowNames;
            std::vector<std::int64_t> patchtimes;
            wxSQLite3ResultSet rs = m_db->ExecuteQuery(
                "SELECT filename, patchtime FROM file_states WHERE patchtime IS NOT NULL AND "
                "state <> 2");
            while (rs.NextRow()) {
                rowNames.Add(rs.GetString(0));
                patchtimes.push_back(rs.GetInt64(1).GetValue());
            }
            for (size_t i = 0; i < rowNames.size(); ++i) {
                cancellationTest();
                const wxString& name = rowNames[i];
                std::int64_t p = patchtimes[i];
                auto entry = scan.find(PathString(name));
                if (entry == scan.end() || p == 0)
                    continue;
                ManifestEntry newest;
                if (!manifest.GetPatchLine(name, newest) || newest.backuptime == 0)
                    continue;
                std::int64_t t = newest.backuptime;
                bool rebase = p > t || p == kRebaseMarker;
                if (p < t) {
                    std::vector<ManifestEntry> lines;
                    manifest.GetPatchLines(lines, name);
                    rebase = std::none_of(lines.begin(), lines.end(), [&](const ManifestEntry& e) {
                        return e.backuptime == p;
                    });
                }
                if (!rebase)
                    continue;
                WriteState(0, name);
                entry->second.flags = (entry->second.flags & ~0x20u) | 0x8010u;
                if (p != kRebaseMarker && ++rebased <= kRebaseWarnings) {
                    wxLogWarning("Rebasing %s due to manifest rollback (%llu, %u).", name,
                                 static_cast<unsigned long long>(p), static_cast<unsigned>(t));
                }
                changed();
            }
        }
        if (rebased > kRebaseWarnings) {
            wxLogWarning("%d more files rebased due to manifest rollback.",
                         rebased - kRebaseWarnings);
        }
        m_db->Commit();
        committed = true;
        if (scan.size() > 200000)
            manifest.DropNameCache();
        timing("FileStates.Synchronize detect rebased existing files done:");

        for (auto& [path, c] : scan) {
            if (settings.CurrentThreadAskedToEnd())
                throw CancelledException();
            if (!(c.flags & 0x02)) {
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
