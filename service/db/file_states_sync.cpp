// The reconciliation of the file states with the manifest and the scan of a backup.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <wx/log.h>

#include <sqlite3.h>

#include "platform/wide.h"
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
// Rows of file_states read at a time: the pass holds no more of the table than this.
constexpr int kRowChunk = 1024;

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

// A file's UTF-8 path as the synchronisation keeps it: its folder (with the final "/", shared
// by the folder's files) by index and its name in the names' arena, where a NUL ends it (no
// name holds one). A job holds every file here, beside its file map: whole paths of their own
// cost the memory of every folder's text once per file, and a length of its own a third more.
struct SplitName {
    std::uint32_t folder = 0;
    std::uint32_t offset = 0;
};

// A row of file_states as the synchronisation reads it; `name` lies in the chunk read last.
struct StateRow {
    std::string_view name;
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    std::int64_t patchtime = 0;
    int state = 0;
    bool hasPatchtime = false;
    bool removed = false;
};

// A scanned file by its UTF-8 path.
struct ScannedFile {
    SplitName name;
    CandidateMap::value_type* entry = nullptr;
};
static_assert(sizeof(ScannedFile) == 16, "the pass holds one per scanned file");

// Compares the texts a1 + a2 and b1 + b2 by their bytes without joining them: <0, 0 or >0.
int CompareJoined(std::string_view a1, std::string_view a2, std::string_view b1,
                  std::string_view b2) {
    std::string_view a[2] = {a1, a2};
    std::string_view b[2] = {b1, b2};
    int i = 0;
    int j = 0;
    for (;;) {
        while (i < 2 && a[i].empty())
            ++i;
        while (j < 2 && b[j].empty())
            ++j;
        if (i == 2 || j == 2)
            return (i == 2 && j == 2) ? 0 : (i == 2 ? -1 : 1);
        const std::size_t n = std::min(a[i].size(), b[j].size());
        const int c = a[i].substr(0, n).compare(b[j].substr(0, n));
        if (c != 0)
            return c;
        a[i].remove_prefix(n);
        b[j].remove_prefix(n);
    }
}

// One synchronisation inside the transaction Synchronize opens: the scan, the table's rows and
// the manifest's files, each in the byte order of their UTF-8 names, are walked side by side
// in one pass, so that no file is looked up by name. The pass asks now and then whether the
// thread should end (CancelledException) and commits every kCommitEvery writes.
class StateSynchronization {
public:
    StateSynchronization(FileStates& states, wxSQLite3Database& db, SqliteManifest& manifest,
                         CandidateMap& scan, int blockSize, DatabaseSettings& settings,
                         const wxString& interest)
        : m_states(states),
          m_db(db),
          m_manifest(manifest),
          m_scan(scan),
          m_blockSize(blockSize),
          m_settings(settings),
          m_interest(interest) {}

    // Rows of new files the last backup scanned but never uploaded go; the others wait no more.
    void ForgetLastScan() {
        m_db.ExecuteUpdate("DELETE FROM file_states WHERE pending=1 AND state=0");
        // Two ranges rather than "<>": the pending index answers them, a whole pass over the
        // table is needed for "<>" even when no row waits.
        m_db.ExecuteUpdate("UPDATE file_states SET pending=0 WHERE pending>0 OR pending<0");
    }

    // The table's rows come in name order through its key's index, a chunk at a time between
    // the pass's writes (each of which is to the name being visited, never to one not read
    // yet): every file has a row here, and a whole table in memory cost more than the scan's
    // own map of the job's files.
    void PrepareRows() {
        sqlite3_stmt* statement = nullptr;
        const int prepared = sqlite3_prepare_v2(
            SqliteHandle(m_db),
            "SELECT filename, mtime, filesize, state, patchtime FROM file_states "
            "WHERE filename >= ?1 ORDER BY filename LIMIT ?2",
            -1, &statement, nullptr);
        m_selectRows.reset(statement);
        if (prepared != SQLITE_OK)
            ThrowLastError(prepared);
    }

    // The scan's files in the order the walk emitted them, already the names' own: checked,
    // and the files the walk did not emit sorted and merged in, rather than all of them sorted.
    void ReadScan() {
        std::vector<CandidateMap::value_type*> walked;
        std::vector<CandidateMap::value_type*> others;
        std::uint32_t highest = 0;
        for (const auto& entry : m_scan) {
            highest = std::max(highest, entry.second.walkRank);
        }
        // Ranks count the walk's every file, candidates or not: a walk that emitted far more
        // than the job takes is not worth a table of them.
        if (highest / 4 <= m_scan.size()) {
            walked.assign(std::size_t{highest} + 1, nullptr);
        }
        for (auto& entry : m_scan) {
            const std::uint32_t rank = entry.second.walkRank;
            if (rank != 0 && rank < walked.size() && !walked[rank]) {
                walked[rank] = &entry;
            } else {
                others.push_back(&entry);
            }
        }
        m_files.reserve(m_scan.size());
        for (CandidateMap::value_type* entry : walked) {
            if (entry) {
                m_files.push_back({{}, entry});
            }
        }
        const std::size_t inWalk = m_files.size();
        const std::size_t othersCount = others.size();
        for (CandidateMap::value_type* entry : others) {
            m_files.push_back({{}, entry});
        }
        // Gone before the names take their room: the pass's peak.
        decltype(walked)().swap(walked);
        decltype(others)().swap(others);
        m_names.reserve(m_scan.size() * 24);
        for (ScannedFile& file : m_files) {
            AddName(file);
        }
        const auto less = [this](const ScannedFile& a, const ScannedFile& b) {
            return Compare(a.name, b.name) < 0;
        };
        const auto walkEnd = m_files.begin() + static_cast<std::ptrdiff_t>(inWalk);
        const bool inOrder = std::is_sorted(m_files.begin(), walkEnd, less);
        if (!inOrder) {
            Sort(m_files);
        } else if (inWalk < m_files.size()) {
            std::sort(walkEnd, m_files.end(), less);
            std::inplace_merge(m_files.begin(), walkEnd, m_files.end(), less);
        }
        VELTAN_LOG_DEBUG(g_timerLog)
            << "FileStates.Synchronize: " << inWalk << " files in the walk's order"
            << (inOrder ? "" : " (not the names': all sorted)") << ", " << othersCount << " others";
    }

    // Gives a scanned file its UTF-8 name, its folder looked up only when it is not the last
    // one's.
    void AddName(ScannedFile& file) {
        TestCancellation();
        const CandidateMap::value_type& entry = *file.entry;
        const wxString& folder = entry.first.folder();
        if (&folder != m_lastFolder) {
            auto known = m_folderIndex.find(&folder);
            if (known == m_folderIndex.end()) {
                known = m_folderIndex.emplace(&folder, AddFolder(folder.utf8_string())).first;
            }
            m_lastFolder = &folder;
            m_lastFolderIndex = known->second;
        }
        if (m_names.size() >= std::numeric_limits<std::uint32_t>::max())
            throw wxSQLite3Exception(SQLITE_TOOBIG, "The scan's names take more than 4 GiB");
        file.name.folder = m_lastFolderIndex;
        file.name.offset = static_cast<std::uint32_t>(m_names.size());
        if (!platform::appendWideAsUtf8(entry.first.nameView(), m_names)) {
            m_names += entry.first.name().utf8_string();
        }
        m_names.push_back('\0');
    }

    // Walks the three in step; `absent` and `skipped` as for MarkUnscanned.
    void Run(const FileStates::VolumeAbsent& absent, CandidateMap& skipped) {
        SqliteManifest::NewestVersions manifest(m_manifest);
        bool inManifestLeft = manifest.Next();
        std::size_t file = 0;
        StateRow* head = HeadRow();
        while (file < m_files.size() || head || inManifestLeft) {
            TestCancellation();
            // The least name of the three heads is the next file.
            const SplitName* least = file < m_files.size() ? &m_files[file].name : nullptr;
            if (head && (!least || CompareJoined(head->name, {}, Folder(*least), Name(*least)) < 0))
                m_current.assign(head->name);
            else if (least)
                m_current.assign(Folder(*least)).append(Name(*least));
            const bool anyHead = least || head;
            if (inManifestLeft && (!anyHead || manifest.Name() < m_current)) {
                // Kept in a buffer of its own: the manifest's name changes with its next row.
                m_current.assign(manifest.Name());
            }
            const std::string_view current = m_current;
            CandidateMap::value_type* scanned = nullptr;
            if (file < m_files.size() && Equals(m_files[file].name, current))
                scanned = m_files[file++].entry;
            // The next chunk is read only after the visit, whose writes it must not see.
            StateRow* state = nullptr;
            if (head && head->name == current) {
                state = head;
                ++m_row;
            }
            bool inManifest = false;
            std::int64_t newest = 0;
            if (inManifestLeft && manifest.Name() == current) {
                inManifest = true;
                newest = manifest.BackupTime();
                if (scanned)
                    NoteNewest(manifest, scanned->second);
                inManifestLeft = manifest.Next();
            }
            Visit(current, scanned, state, inManifest, newest, absent, skipped);
            head = HeadRow();
        }
    }

private:
    [[noreturn]] void ThrowLastError(int rc) {
        throw wxSQLite3Exception(rc, wxString::FromUTF8(sqlite3_errmsg(SqliteHandle(m_db))));
    }

    // The first row not visited yet, reading the next chunk once the last is used up; null
    // after the table's last row.
    StateRow* HeadRow() {
        if (m_row == m_rows.size() && !m_rowsDone)
            ReadRows();
        return m_row < m_rows.size() ? &m_rows[m_row] : nullptr;
    }

    // The next kRowChunk rows by name, after the last one read.
    void ReadRows() {
        // Rows after the last one read: no name holds a NUL, so its name with one added is the
        // least name above it.
        std::string from;
        if (!m_rows.empty())
            from.assign(m_rows.back().name).push_back('\0');
        m_rows.clear();
        m_row = 0;
        sqlite3_stmt* statement = m_selectRows.get();
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
        sqlite3_bind_int(statement, 2, kRowChunk);
        // The chunk's names go end to end, their views taken once the text stops growing.
        m_rowNames.clear();
        std::vector<std::size_t> ends;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            TestCancellation();
            StateRow& row = m_rows.emplace_back();
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            m_rowNames.append(bytes ? bytes : "",
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
            ends.push_back(m_rowNames.size());
            row.mtime = sqlite3_column_int64(statement, 1);
            row.size = sqlite3_column_int64(statement, 2);
            row.state = sqlite3_column_int(statement, 3);
            row.hasPatchtime = sqlite3_column_type(statement, 4) != SQLITE_NULL;
            row.patchtime = sqlite3_column_int64(statement, 4);
        }
        // Reset now: the pass writes to the table before the next chunk is read.
        sqlite3_reset(statement);
        if (rc != SQLITE_DONE)
            ThrowLastError(rc);
        std::size_t begin = 0;
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            m_rows[i].name = std::string_view(m_rowNames).substr(begin, ends[i] - begin);
            begin = ends[i];
        }
        m_rowsDone = m_rows.size() < static_cast<std::size_t>(kRowChunk);
    }

    // The newest version's stored size and time for the file when that version's file time
    // is not before the file's (the first answer SqliteManifest::IsVersionCurrent reads).
    static void NoteNewest(const SqliteManifest::NewestVersions& manifest, BackupCandidate& c) {
        c.newestSize = c.newestTime = -1;
        if (manifest.Mtime() >= (c.mtime - kFiletimeEpoch) / 10000000) {
            c.newestSize = manifest.FileSize();
            c.newestTime = manifest.BackupTime();
        }
    }

    std::uint32_t AddFolder(std::string text) {
        m_folders.push_back(std::move(text));
        return static_cast<std::uint32_t>(m_folders.size() - 1);
    }
    std::string_view Folder(const SplitName& n) const { return m_folders[n.folder]; }
    std::string_view Name(const SplitName& n) const {
        return std::string_view(m_names.data() + n.offset);
    }
    int Compare(const SplitName& a, const SplitName& b) const {
        if (a.folder == b.folder)
            return Name(a).compare(Name(b));
        return CompareJoined(Folder(a), Name(a), Folder(b), Name(b));
    }
    bool Equals(const SplitName& n, std::string_view path) const {
        const std::string_view folder = Folder(n);
        return path.substr(0, folder.size()) == folder && path.substr(folder.size()) == Name(n);
    }

    template <class T>
    void Sort(std::vector<T>& items) const {
        std::sort(items.begin(), items.end(),
                  [this](const T& a, const T& b) { return Compare(a.name, b.name) < 0; });
    }

    // Rows a synchronisation drops whatever the scan found: the data folder's own files and
    // the system state's staged copies.
    static bool IsDataOrStagedFile(std::string_view name) {
        return name == "simple.map" || name == "client.log" || name == "conf.dat" ||
               name.substr(0, 4) == "VSS/";
    }

    static wxString Text(std::string_view name) {
        return wxString::FromUTF8(name.data(), name.size());
    }

    // One file: `scanned` its scan entry, `row` its table row, `inManifest` whether the
    // manifest holds a version of it (the newest dated `newest`); any may be missing.
    void Visit(std::string_view name, CandidateMap::value_type* scanned, StateRow* row,
               bool inManifest, std::int64_t newest, const FileStates::VolumeAbsent& absent,
               CandidateMap& skipped) {
        // Rows of files in neither, and of the data folder's own files, go; the files in both
        // are flagged by their state.
        if (row) {
            if ((!scanned && !inManifest) || IsDataOrStagedFile(name)) {
                RemoveRow(name, *row);
            } else if (scanned && inManifest) {
                FlagByState(name, *row, scanned->second);
            }
        }
        // Manifest files the scan did not find become deleted (state 2), unless `absent` says
        // their volume is missing: those go to `skipped` with their last known time and size.
        if (inManifest) {
            if (scanned) {
                scanned->second.flags |= 0x02;
            } else if (absent && absent(Text(name))) {
                // Not there now is not deleted: an unmounted disk must not become deletions.
                skipped[PathString(Text(name))] = LastKnown(row);
            } else {
                m_states.WriteState(2, Text(name));
                Changed();
            }
        }
        if (!scanned)
            return;
        // A delta whose base the manifest no longer holds (rolled back behind it), or that was
        // asked to rebase, goes up whole again.
        if (row && !row->removed && row->state != 2 && row->hasPatchtime && row->patchtime != 0)
            RebaseIfRolledBack(name, *row, inManifest, newest, scanned->second);
        // Scanned files the manifest does not hold are new and go up whole; the file of
        // interest of the scan log is traced.
        if (!(scanned->second.flags & 0x02)) {
            scanned->second.flags |= 0x11;
            if (!m_interest.empty()) {
                const wxString full = Text(name);
                if (full.length() > m_interest.length() && full.EndsWith(m_interest)) {
                    VELTAN_LOG_WARN(g_traceLog) << "(" << name << ")'s state is ST_FULL_NEW";
                }
            }
        }
    }

    void TestCancellation() {
        if (m_visits++ % 256 == 0 && m_settings.CurrentThreadAskedToEnd())
            throw CancelledException();
    }

    // Counts a write; every kCommitEvery writes the work so far is committed.
    void Changed() {
        if (m_writes++ > kCommitEvery) {
            m_db.Commit();
            m_writes = 0;
            m_db.Begin();
        }
    }

    void RemoveRow(std::string_view name, StateRow& row) {
        if (!m_remove.IsOk())
            m_remove = m_db.PrepareStatement("DELETE FROM file_states WHERE filename=?");
        m_remove.Reset();
        m_remove.Bind(1, Text(name));
        m_remove.ExecuteUpdate();
        row.removed = true;
        Changed();
    }

    // The flags of a scanned file the manifest holds, from its row: a delta whose time or size
    // moved is changed since its base (0x400).
    void FlagByState(std::string_view name, const StateRow& row, BackupCandidate& c) {
        if (row.state == 0) {
            c.flags |= 0x10 | 0x02;
            return;
        }
        if (row.state != 1)
            return;
        c.flags |= 0x20 | 0x02;
        std::int64_t seconds = static_cast<std::uint32_t>((c.mtime - kFiletimeEpoch) / 10000000);
        bool same = row.mtime == seconds &&
                    (RoundUp(row.size, m_blockSize) == RoundUp(c.size, m_blockSize) ||
                     row.size == RoundUp(c.size, m_blockSize));
        if (!same) {
            c.flags |= 0x400;
            VELTAN_LOG_DEBUG(g_backupLog)
                << "File on disk doesn't match what is backed up: " << name << ": " << seconds
                << " != " << row.mtime << " (" << c.size << ", " << row.size << ")";
        }
    }

    // Whether the file with delta base `patchtime` must go up whole: a rebase was asked for,
    // or the manifest's newest version (`newest`, its backup time) is older than the base or
    // none of its versions is the base. False when the manifest has no dated version.
    // The name becomes text only for the look-ups and the write that need it: most files'
    // base is the newest version, which needs none.
    void RebaseIfRolledBack(std::string_view name, StateRow& row, bool inManifest,
                            std::int64_t newest, BackupCandidate& c) {
        if (!inManifest) {
            ManifestEntry line;
            newest = m_manifest.GetPatchLine(Text(name), line) ? line.backuptime : 0;
        }
        if (newest == 0)
            return;
        const std::int64_t p = row.patchtime;
        bool rebase = p > newest || p == FileStates::kRebaseMarker;
        if (p < newest) {
            std::vector<ManifestEntry> lines;
            m_manifest.GetPatchLines(lines, Text(name));
            rebase = std::none_of(lines.begin(), lines.end(),
                                  [&](const ManifestEntry& e) { return e.backuptime == p; });
        }
        if (!rebase)
            return;
        const wxString text = Text(name);
        m_states.WriteState(0, text);
        row.state = 0;
        c.flags = (c.flags & ~0x20u) | 0x8010u;
        if (p != FileStates::kRebaseMarker && ++m_rebased <= kRebaseWarnings) {
            wxLogWarning("Rebasing %s due to manifest rollback (%llu, %u).", text,
                         static_cast<unsigned long long>(p), static_cast<unsigned>(newest));
        }
        Changed();
    }

public:
    void WarnRebased() const {
        if (m_rebased > kRebaseWarnings) {
            wxLogWarning("%d more files rebased due to manifest rollback.",
                         m_rebased - kRebaseWarnings);
        }
    }

private:
    // A skipped file as the table last knew it (time and size; none without a row).
    static BackupCandidate LastKnown(const StateRow* row) {
        BackupCandidate c;
        c.attributes = 0x80;
        if (row && !row->removed) {
            c.mtime = row->mtime;
            c.size = row->size;
        }
        return c;
    }

    FileStates& m_states;
    wxSQLite3Database& m_db;
    SqliteManifest& m_manifest;
    CandidateMap& m_scan;
    const int m_blockSize;
    DatabaseSettings& m_settings;
    const wxString m_interest;
    std::vector<std::string> m_folders;  // UTF-8 folders of m_files
    std::string m_names;                 // their UTF-8 names, end to end
    std::string m_current;               // the name being visited
    std::vector<ScannedFile> m_files;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> m_selectRows{nullptr, sqlite3_finalize};
    std::vector<StateRow> m_rows;  // the chunk of rows read last, from m_row on not visited
    std::string m_rowNames;        // their names, end to end
    std::size_t m_row = 0;
    bool m_rowsDone = false;
    std::unordered_map<const wxString*, std::uint32_t> m_folderIndex;  // of the scan's folders
    const wxString* m_lastFolder = nullptr;
    std::uint32_t m_lastFolderIndex = 0;
    wxSQLite3Statement m_remove;
    int m_writes = 0;
    std::uint64_t m_visits = 0;
    int m_rebased = 0;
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
        StateSynchronization sync(*this, *m_db, manifest, scan, blockSize, settings, interest);
        m_db->Begin();
        sync.ForgetLastScan();
        sync.ReadScan();
        sync.PrepareRows();
        timing("FileStates.Synchronize read and sorted:");
        sync.Run(absent, skipped);
        m_db->Commit();
        committed = true;
        sync.WarnRebased();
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
