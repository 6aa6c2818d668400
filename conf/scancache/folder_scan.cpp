#include "conf/scancache/folder_scan.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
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

std::int64_t JoinedTime(const platform::FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
}

void NoteNoBirthTime(const wxString& folder) {
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) {
        wxLogMessage(
            "The file system of %s records no creation times: the modification time stands in",
            folder);
    }
}

// The mount holding `path`: the longest mount point at or above it.
const platform::MountEntry* MountOf(const std::vector<platform::MountEntry>& mounts,
                                    const wxString& path) {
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

wxString Joined(const wxString& folder, const wxString& name) {
    return folder.EndsWith("/") ? folder + name : folder + "/" + name;
}

// A folder row's path ("/a/b/") as the scan names it ("/a/b"; "/" stays).
wxString WithoutSlash(const wxString& path) {
    return path.length() > 1 && path.EndsWith("/") ? path.substr(0, path.length() - 1) : path;
}

constexpr int kListedWhole = kSubfoldersListed | kFilesListed;

}  // namespace

bool IsSkippedSystemFolder(const wxString& path) {
    for (const char* folder : {"/proc", "/sys", "/dev", "/run"}) {
        if (IsPathAtOrBelow(path.ToStdWstring(), wxString(folder).ToStdWstring())) {
            return true;
        }
    }
    return false;
}

FolderScanResult ScanFolderTree(ScanCache& cache, const wxString& start,
                                const FolderScanOptions& options) {
    FolderScanResult result;
    wxString top = start;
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
    // Mount points below the start lie on other file systems: never entered.
    std::set<wxString> otherMounts;
    for (const platform::MountEntry& other : mounts) {
        const wxString point = wxString::FromUTF8(other.mountPoint);
        if (point != wxString::FromUTF8(mount->mountPoint) &&
            IsPathAtOrBelow(point.ToStdWstring(), top.ToStdWstring()) && point != top) {
            otherMounts.insert(point);
        }
    }
    platform::WalkRoot root = platform::WalkRoot::open(top.utf8_string());
    if (!root.valid()) {
        wxLogError("Scan: cannot open %s", top);
        return result;
    }
    DriveEntry drive;
    try {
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
    // Folders the cache holds whole are not read again when `keepListed`: their subfolders come
    // from these rows, by parent.
    std::unordered_map<std::uint32_t, std::vector<PathEntry>> known;
    if (options.keepListed) {
        for (PathEntry& row : cache.PathsUnder(top)) {
            known[row.parentId].push_back(std::move(row));
        }
    }
    const auto entered = [&](const wxString& path) {
        return otherMounts.count(path) == 0 && !IsSkippedSystemFolder(path);
    };

    // Depth first, names in byte order: a stack of folders still to list. Written in a
    // transaction per two seconds of scanning, so that a failure loses little (a stop commits)
    // and the index pages every batch touches are written once a batch, not every few hundred
    // folders.
    constexpr platform::ULONGLONG kBatchMs = 2000;
    ScanBatch batch(cache);
    platform::ULONGLONG batchStart = platform::GetTickCount64();
    std::vector<PathEntry> pending{topEntry};
    std::vector<ScanFileRow> rows;  // a folder's files; kept, so that it grows only now and then
    while (!pending.empty()) {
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
        // The subfolders to enter, with their rows.
        std::vector<PathEntry> children;
        if (options.keepListed && (entry.scanState & kListedWhole) == kListedWhole) {
            const auto below = known.find(entry.id);
            if (below != known.end()) {
                for (const PathEntry& child : below->second) {
                    if (entered(WithoutSlash(child.path))) {
                        children.push_back(child);
                    }
                }
            }
        } else {
            std::string below = folder.utf8_string().substr(top.utf8_string().size());
            if (!below.empty() && below[0] == '/') {
                below.erase(0, 1);
            }
            rows.clear();
            std::vector<wxString> subfolders;
            bool missingBirth = false;
            const auto addRow = [&](std::string_view name,
                                    const platform::WIN32_FILE_ATTRIBUTE_DATA& data,
                                    std::vector<ScanFileRow>& into) {
                wxString wname = wxString::FromUTF8(name.data(), name.size());
                const platform::DWORD attributes = data.dwFileAttributes;
                if ((attributes & (platform::FILE_ATTRIBUTE_REPARSE_POINT |
                                   platform::FILE_ATTRIBUTE_DEVICE)) != 0) {
                    return true;
                }
                if ((attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    if (&into == &rows) {
                        subfolders.push_back(wname);
                    }
                    return true;
                }
                // Made in place and its strings swapped in: this toolkit's strings have no moves,
                // and a copy costs an allocation, several for each file found.
                ScanFileRow& row = into.emplace_back();
                row.parentId = entry.id;
                row.name.swap(wname);
                wxString extension = ExtensionOfName(row.name);
                row.extension.swap(extension);
                row.size = static_cast<std::int64_t>(
                    (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
                row.mtime = JoinedTime(data.ftLastWriteTime);
                row.ctime = JoinedTime(data.ftCreationTime);
                if (row.ctime == 0) {
                    row.ctime = row.mtime;
                    missingBirth = true;
                }
                row.attributes = attributes;
                row.fileType =
                    options.grayListed && options.grayListed(Joined(folder, row.name)) ? 1 : 0;
                row.chosen = options.chosen && options.chosen(entry, row.name) ? 1 : 0;
                return true;
            };
            if (folder == top && options.listed && options.listedFirst > 0) {
                std::vector<ScanFileRow> first;
                if (root.listFirstFiles(below, options.listedFirst,
                                        [&](std::string_view name,
                                            const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
                                            return addRow(name, data, first);
                                        })) {
                    options.listed(first);
                }
            }
            const bool listed = root.list(
                below, [&](std::string_view name, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
                    return addRow(name, data, rows);
                });
            if (!listed) {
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
                options.listed(rows);
            }
            // Subfolders gone from disk (or now files, links, ...) go with all below them.
            if (!cache.ReplaceFolderListing(entry, rows, subfolders)) {
                return result;
            }
            // Its subfolders' rows before its state says they are there: a failure between the
            // two leaves the folder to be listed again.
            int state = kListedWhole;
            for (const wxString& name : subfolders) {
                const wxString path = Joined(folder, name);
                if (!entered(path)) {
                    continue;
                }
                try {
                    children.push_back(cache.EnsurePath(drive, path));
                } catch (const wxSQLite3Exception& e) {
                    wxLogError("Scan: %s: %s", path, e.GetMessage());
                    state = kFilesListed;
                }
            }
            cache.SetScanState(entry.id, state);
            result.files += static_cast<std::int64_t>(rows.size());
            result.folders += 1;
            if (options.filesFound != nullptr) {
                options.filesFound->fetch_add(static_cast<std::int64_t>(rows.size()));
            }
        }
        std::vector<std::pair<std::string, PathEntry>> named;
        for (PathEntry& child : children) {
            named.emplace_back(WithoutSlash(child.path).AfterLast('/').utf8_string(),
                               std::move(child));
        }
        std::sort(named.begin(), named.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        if (folder == top) {
            for (const auto& [name, child] : named) {
                result.subfolders.push_back(wxString::FromUTF8(name));
            }
        }
        if (!options.recursive) {
            break;
        }
        for (auto it = named.rbegin(); it != named.rend(); ++it) {
            pending.push_back(std::move(it->second));
        }
    }
    result.ok = true;
    return result;
}

}  // namespace brelloc::conf
