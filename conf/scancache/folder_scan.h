// Scanning folders into the scan cache: each folder listed once, its files made the cache's rows
// for it and the rows of subfolders it no longer holds removed with all below them
// (ScanCache::ReplaceFolderListing), its subfolders given rows, then its subfolders depth first
// in name order.
//
// The scan never follows a link (a link to a folder is neither listed nor counted), skips
// devices, pipes and sockets, stays on the file system of the folder it starts from (a mount
// point below is not entered), and never enters /proc, /sys, /dev or /run. Folders are listed
// through the starting folder (platform::WalkRoot), so a link swapped in below is refused. A
// file's creation time is its birth time where the file system records one; where it does not,
// the modification time stands in (logged once), never the change time. A file or folder whose
// name is not UTF-8 cannot be named in the cache: it is left out (logged once).
//
// Runs on the caller's thread (the model's worker); it stops between folders when `stop` is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

#include "conf/scancache/scan_cache.h"

namespace brelloc::conf {

struct FolderScanOptions {
    bool recursive = true;
    // Whether a file lies under the default exclusions (its row's fileType 1); none: never.
    std::function<bool(const PathEntry& folder, const wxString& name)> grayListed;
    // Whether the selection covers a new file (its row's `chosen`); none: never.
    std::function<bool(const PathEntry& folder, const wxString& name)> chosen;
    // Given the starting folder's files as listed (in listing order) before they are written to
    // the cache: what a list shows first need not wait for the writing.
    std::function<void(const std::vector<ScanFileRow>& files)> listed;
    // When not 0, `listed` is given instead, ahead of the listing, at most this many files: the
    // first by name (byte order), only their names read with the rest. What a list shows first
    // need not wait for every file of a large folder to be looked at.
    std::size_t listedFirst = 0;
    // Folders whose files and subfolders the cache holds already are not read again (their
    // subfolders are walked from the cache): every file below the start gets a row without
    // reading again what was listed a moment ago. Their rows stay as they were listed.
    bool keepListed = false;
    const std::atomic<bool>* stop = nullptr;
    std::atomic<std::int64_t>* filesFound = nullptr;
};

struct FolderScanResult {
    bool ok = false;       // the starting folder was listed
    bool stopped = false;  // `stop` ended it early
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::vector<wxString> unlisted;    // folders below that could not be listed
    std::vector<wxString> subfolders;  // the starting folder's own, in byte order, as entered
};

// Whether the scan leaves `path` (absolute) alone: a pseudo file system's folder.
bool IsSkippedSystemFolder(const wxString& path);

// Scans `folder` (absolute) into `cache`.
FolderScanResult ScanFolderTree(ScanCache& cache, const wxString& folder,
                                const FolderScanOptions& options);

}  // namespace brelloc::conf
