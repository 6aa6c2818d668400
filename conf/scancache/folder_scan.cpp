/*
 * Walks a folder tree from a starting folder and brings the cache's rows into line with what is on
 * disk. The start is checked, its mount and drive row are found, and then a stack of pending
 * folders drives one loop. A folder taken from the stack is either listed from disk and written
 * through ReplaceFolderListing and AddSubfolders, or, when it is already held whole, walked from
 * rows loaded beforehand. Both ways fill one list of named subfolders, which is sorted and pushed
 * back on the stack. The writes of the loop run inside a ScanBatch, so a database failure that
 * marks the batch undoes what was written since its last commit.
 */
#include "conf/scancache/folder_scan.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <wx/log.h>

#include "platform/directory.h"
#include "platform/file.h"
#include "platform/findfile.h"
#include "platform/systemstate.h"
#include "platform/volumes.h"
#include "service/selection/backup_filesystem.h"

namespace brelloc::conf {

namespace {

// The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined. High 1 and low 5 give 4294967301.
std::int64_t JoinedTime(const platform::FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
}

// The static flag is swapped in one atomic step, so the message appears once per run of the
// program, for the first folder that meets the case, even if two threads scan.
void NoteNoBirthTime(const wxString& folder) {
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) {
        wxLogMessage(
            "The file system of %s records no creation times: the modification time stands in",
            folder);
    }
}

void NoteNotUtf8(const wxString& folder) {
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) {
        wxLogMessage("Names in %s are not UTF-8: those files and folders are left out", folder);
    }
}

// The mount holding `path`: the longest mount point at or above it.
const platform::MountEntry* MountOf(const std::vector<platform::MountEntry>& mounts,
                                    const wxString& path) {
    // With mounts "/" and "/home", the path "/home/u" is below both and the longer "/home" wins.
    // Null means that no entry of the table holds the path.
    const platform::MountEntry* best = nullptr;
    for (const platform::MountEntry& mount : mounts) {
        const wxString point = wxString::FromUTF8(mount.mountPoint);
        if (IsPathAtOrBelow(path.ToStdWstring(), point.ToStdWstring()) &&
            (best == nullptr || mount.mountPoint.size() >= best->mountPoint.size())) {
            best = &mount;  // the later of two at one point is the one on top
        }
    }
    return best;
}

// Adds a slash only where the folder lacks one: "/" and "a" give "/a", "/a" and "b" give "/a/b".
// The result has the same form as the paths in notEntered and otherRoots, which are compared byte
// for byte.
std::string Joined(const std::string& folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path += folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

// The files of a listing as the cache's rows of folder `parentId`.
std::vector<ScanFileRow> FileRows(const std::vector<ListedFile>& files, std::uint32_t parentId) {
    // Made for the `listed` callback alone; the cache itself is written from the ListedFile rows.
    // Fields not set here keep the defaults of ScanFileRow.
    std::vector<ScanFileRow> rows;
    rows.reserve(files.size());
    for (const ListedFile& file : files) {
        ScanFileRow& row = rows.emplace_back();
        row.parentId = parentId;
        row.name = NameFromUtf8(file.name);
        row.extension = NameFromUtf8(file.extension);
        row.size = file.size;
        row.mtime = file.mtime;
        row.ctime = file.ctime;
        row.attributes = file.attributes;
        row.fileType = file.fileType;
        row.chosen = file.chosen;
    }
    return rows;
}

// A folder row's path ("/a/b/") as the scan names it ("/a/b"; "/" stays).
wxString WithoutSlash(const wxString& path) {
    return path.length() > 1 && path.EndsWith("/") ? path.substr(0, path.length() - 1) : path;
}

// Both bits are needed before a folder counts as held: with one of them set it is read from disk
// again.
constexpr int kListedWhole = kSubfoldersListed | kFilesListed;

}  // namespace

// Folders below one of the four count too, so a scan asked to start at "/proc/1" ends before it
// touches the cache.
bool IsSkippedSystemFolder(const wxString& path) {
    for (const char* folder : {"/proc", "/sys", "/dev", "/run"}) {
        if (IsPathAtOrBelow(path.ToStdWstring(), wxString(folder).ToStdWstring())) {
            return true;
        }
    }
    return false;
}

// Runs on the caller's thread and reports failure through `ok`, which stays false on each early
// return. Database exceptions raised while drive and folder rows are made are caught here and
// logged. The row of the starting folder, with those of its parents, is made before the batch
// begins, so it stays even when the batch is undone.
FolderScanResult ScanFolderTree(ScanCache& cache, const wxString& start,
                                const FolderScanOptions& options) {
    FolderScanResult result;
    wxString top = start;
    // "/home//" becomes "/home", while "/" keeps its one slash. Later steps compare folders with
    // `top` as text and cut its length off their paths, so a trailing slash would break both.
    while (top.length() > 1 && top.EndsWith("/")) {
        top.RemoveLast();
    }
    if (!top.StartsWith("/") || IsSkippedSystemFolder(top)) {
        return result;
    }
    const std::vector<platform::MountEntry> mounts = platform::readMountTable();
    const platform::MountEntry* mount = MountOf(mounts, top);
    if (mount == nullptr) {
        wxLogError("Scan: no mounted file system holds %s", top);
        return result;
    }
    // Never entered: mount points below the start (other file systems) and the pseudo file
    // systems' folders. A folder is reached only through its parent, so what lies below one of
    // these is never reached either.
    std::unordered_set<std::string> notEntered;
    const wxString mountPoint = wxString::FromUTF8(mount->mountPoint);
    for (const platform::MountEntry& other : mounts) {
        const wxString point = wxString::FromUTF8(other.mountPoint);
        // A scan of "/home" on the mount "/" with another mount at "/home/u" puts "/home/u" in the
        // set. The mount that holds the start is left out of it, or a scan starting at a mount
        // point would bar itself.
        if (point != mountPoint && IsPathAtOrBelow(point.ToStdWstring(), top.ToStdWstring()) &&
            point != top) {
            notEntered.insert(other.mountPoint);
        }
    }
    for (const char* folder : {"/proc", "/sys", "/dev", "/run"}) {
        notEntered.insert(folder);
    }
    // Opened once and kept for the whole scan: the folders below are listed through this handle by
    // their path relative to it.
    platform::WalkRoot root = platform::WalkRoot::open(top.utf8_string());
    if (!root.valid()) {
        wxLogError("Scan: cannot open %s", top);
        return result;
    }
    DriveEntry drive;
    try {
        // The drive is known by mount point and volume identity together. A different volume at
        // the same mount point makes EnsureDrive forget the old one's rows, so listings of two
        // volumes do not mix.
        drive = cache.EnsureDrive(
            wxString::FromUTF8(mount->mountPoint),
            wxString::FromUTF8(platform::volumeIdentity(mount->major, mount->minor)));
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Scan: %s: %s", top, e.GetMessage());
        return result;
    }

    PathEntry topEntry;
    try {
        topEntry = cache.EnsurePath(drive, top);
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Scan: %s: %s", top, e.GetMessage());
        return result;
    }
    // Roots of the cache's other drives below the start (volumes once mounted there): a folder at
    // one is looked up as any other path is, to the row on that drive.
    std::unordered_set<std::string> otherRoots;
    for (const DriveEntry& other : cache.Drives()) {
        if (other.id != drive.id && other.root != top &&
            IsPathAtOrBelow(other.root.ToStdWstring(), top.ToStdWstring())) {
            otherRoots.insert(WithoutSlash(other.root).utf8_string());
        }
    }
    // Folders the cache holds whole are not read again when `keepListed`: their subfolders come
    // from these rows, by parent.
    std::unordered_map<std::uint32_t, std::vector<PathEntry>> known;
    if (options.keepListed) {
        // The starting folder's own row comes back as well and is filed under its parent, where
        // the walk does not look. The rows are a snapshot from before the scan; folders listed
        // during it are followed through `named` instead.
        for (PathEntry& row : cache.PathsUnder(top)) {
            known[row.parentId].push_back(std::move(row));
        }
    }
    const auto entered = [&](const std::string& path) { return notEntered.count(path) == 0; };
    const std::string topBytes = top.utf8_string();

    // Depth first, names in byte order: a stack of folders still to list. Written in a
    // transaction per two seconds of scanning, so that a failure loses little (a stop commits)
    // and the index pages every batch touches are written once a batch, not every few hundred
    // folders.
    constexpr platform::ULONGLONG kBatchMs = 2000;
    // Declared after the early returns above and ended by its destructor on the ones below: a
    // marked failure rolls back, and a stop or a normal end commits.
    ScanBatch batch(cache);
    platform::ULONGLONG batchStart = platform::GetTickCount64();
    std::vector<PathEntry> pending{topEntry};
    // A folder's files and subfolders; kept, so that they grow only now and then.
    std::vector<ListedFile> rows;
    std::vector<std::string> subfolders;
    std::vector<std::pair<std::string, PathEntry>> kept;
    while (!pending.empty()) {
        // Checked between folders, so a commit does not fall between a folder's files, its
        // subfolder rows and its scan state.
        if (platform::GetTickCount64() - batchStart >= kBatchMs) {
            batch.Commit();
            batchStart = platform::GetTickCount64();
        }
        if (options.stop != nullptr && options.stop->load()) {
            result.stopped = true;
            break;
        }
        const PathEntry entry = std::move(pending.back());
        pending.pop_back();
        const wxString folder = WithoutSlash(entry.path);
        const std::string folderBytes = folder.utf8_string();
        // The subfolders to enter, with their names and rows.
        std::vector<std::pair<std::string, PathEntry>> named;
        // Nothing is read or written for such a folder, and it adds nothing to `files`, `folders`
        // or filesFound.
        if (options.keepListed && (entry.scanState & kListedWhole) == kListedWhole) {
            const auto below = known.find(entry.id);
            if (below != known.end()) {
                for (const PathEntry& child : below->second) {
                    std::string path = WithoutSlash(child.path).utf8_string();
                    if (entered(path)) {
                        // "/a/b" gives the name "b". The name is kept beside the row because the
                        // sort below goes by name.
                        named.emplace_back(path.substr(path.rfind('/') + 1), child);
                    }
                }
            }
        } else {
            // The path relative to the start: with top "/home/u", the folder "/home/u/x/y" leaves
            // "/x/y" and then "x/y". With top "/" the one slash is already cut off, so "/x" gives
            // "x". The start itself gives an empty path.
            std::string below = folderBytes.substr(topBytes.size());
            if (!below.empty() && below[0] == '/') {
                below.erase(0, 1);
            }
            rows.clear();
            subfolders.clear();
            bool missingBirth = false;
            // Used by both listings, which differ in the vector they fill. Skipped entries return
            // true just as kept ones do. Links and devices are dropped before the folder test, so
            // a link to a folder does not become a subfolder.
            const auto addRow = [&](std::string_view name,
                                    const platform::WIN32_FILE_ATTRIBUTE_DATA& data,
                                    std::vector<ListedFile>& into) {
                const platform::DWORD attributes = data.dwFileAttributes;
                if ((attributes & (platform::FILE_ATTRIBUTE_REPARSE_POINT |
                                   platform::FILE_ATTRIBUTE_DEVICE)) != 0) {
                    return true;
                }
                if (!IsUtf8Name(name)) {
                    NoteNotUtf8(folder);
                    return true;
                }
                if ((attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    // The short listing of first files goes into another vector. Without this test
                    // a subfolder reported by both listings would be noted twice and could get two
                    // rows.
                    if (&into == &rows) {
                        subfolders.emplace_back(name);
                    }
                    return true;
                }
                ListedFile& row = into.emplace_back();
                row.name.assign(name);
                row.extension = ExtensionOfUtf8Name(name);
                row.size = static_cast<std::int64_t>(
                    (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
                row.mtime = JoinedTime(data.ftLastWriteTime);
                row.ctime = JoinedTime(data.ftCreationTime);
                if (row.ctime == 0) {
                    row.ctime = row.mtime;
                    missingBirth = true;
                }
                row.attributes = attributes;
                // The name is converted to a toolkit string only when a callback will read it,
                // which saves that work for each file of a plain scan.
                if (options.grayListed || options.chosen) {
                    const wxString wname = NameFromUtf8(name);
                    row.fileType = options.grayListed && options.grayListed(entry, wname) ? 1 : 0;
                    row.chosen = options.chosen && options.chosen(entry, wname) ? 1 : 0;
                }
                return true;
            };
            // An extra pass before the full one, for the starting folder alone. Its rows go to the
            // callback and are not written; the full listing below finds the same files again and
            // stores them.
            if (folder == top && options.listed && options.listedFirst > 0) {
                std::vector<ListedFile> first;
                if (root.listFirstFiles(below, options.listedFirst,
                                        [&](std::string_view name,
                                            const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
                                            return addRow(name, data, first);
                                        })) {
                    options.listed(FileRows(first, entry.id));
                }
            }
            const bool listed = root.list(
                below, [&](std::string_view name, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
                    return addRow(name, data, rows);
                });
            if (!listed) {
                // Failing to list the start ends the scan with `ok` false. A folder further down
                // is recorded in `unlisted` and left with the rows and state it had, and the scan
                // goes on without entering what lies below it.
                if (folder == top) {
                    return result;
                }
                result.unlisted.push_back(folder);
                continue;
            }
            if (missingBirth) {
                NoteNoBirthTime(folder);
            }
            if (folder == top && options.listed && options.listedFirst == 0) {
                options.listed(FileRows(rows, entry.id));
            }
            // Subfolders gone from disk (or now files, links, ...) go with all below them; those
            // still there keep their rows.
            if (!cache.ReplaceFolderListing(entry, rows, subfolders, kept)) {
                return result;
            }
            // Names that already have a row, including mount points that are not entered. Without
            // them the loop below would take such a folder for a new one.
            std::unordered_set<std::string> haveRows;
            for (auto& [name, child] : kept) {
                if (entered(Joined(folderBytes, name))) {
                    named.emplace_back(name, std::move(child));
                }
                haveRows.insert(std::move(name));
            }
            // The new subfolders' rows before the folder's state says they are there. A failure
            // undoes the scan's batch (ScanBatch): the scan ends there.
            std::vector<std::string_view> added;
            try {
                for (const std::string& name : subfolders) {
                    const std::string path = Joined(folderBytes, name);
                    if (haveRows.count(name) != 0 || !entered(path)) {
                        continue;
                    }
                    // If a volume was once mounted at "/mnt/usb" and is a plain folder now, that
                    // path still has its root row on the old drive. EnsurePath finds that row,
                    // where AddSubfolders would make a second one for the same path.
                    if (otherRoots.count(path) == 0) {
                        added.push_back(name);
                    } else {
                        named.emplace_back(name, cache.EnsurePath(drive, wxString::FromUTF8(path)));
                    }
                }
                if (!added.empty()) {
                    std::vector<PathEntry> made = cache.AddSubfolders(entry, added);
                    // The rows come back in the order of the names given, so index i pairs them.
                    // The names are views into `subfolders`, which must stay unchanged until here.
                    for (std::size_t i = 0; i < made.size(); ++i) {
                        named.emplace_back(added[i], std::move(made[i]));
                    }
                }
            } catch (const wxSQLite3Exception& e) {
                wxLogError("Scan: subfolders of %s: %s", folder, e.GetMessage());
                return result;
            }
            // Last of the folder's writes: a later scan with `keepListed` trusts this state and
            // does not look at the disk.
            cache.SetScanState(entry.id, kListedWhole);
            result.files += static_cast<std::int64_t>(rows.size());
            result.folders += 1;
            if (options.filesFound != nullptr) {
                options.filesFound->fetch_add(static_cast<std::int64_t>(rows.size()));
            }
        }
        // Compared as bytes, so "B" comes before "a" whatever the locale.
        std::sort(named.begin(), named.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        if (folder == top) {
            for (const auto& [name, child] : named) {
                result.subfolders.push_back(NameFromUtf8(name));
            }
        }
        if (!options.recursive) {
            break;
        }
        // Pushed last name first, because the stack gives back what was pushed last: for a, b, c
        // the order is c, b, a and "a" is taken next. Its own subfolders then land above "b",
        // which makes the walk depth first.
        for (auto it = named.rbegin(); it != named.rend(); ++it) {
            pending.push_back(std::move(it->second));
        }
    }
    result.ok = true;
    return result;
}

}  // namespace brelloc::conf
