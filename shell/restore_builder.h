// The rows of a restore request for what a person picked in the namespace folder: each picked
// file, and every file below each picked folder, at its point in time, with the place it goes
// to. The rows are a request: the program queues them through the service's checked entry, and
// the service checks them again (who asked, what that user may read and write) before it acts.
//
// Targets: without a destination a file goes back to its own path; with one, below it, by its
// path less the base (the picked items' common folder), or by its whole path less the leading
// "/" ("//" for a share) when there is no base. Names keep every character Linux allows. With
// overwrite off a target that exists gets a new name: its first component (or, for a file
// directly in the folder, its name before the extension) followed by " (N)", N from 1 to 9999;
// a file for which all of them exist is left out.
//
// Versions: the file's version at the point in time; in the all-versions view (-1) the newest
// that is neither a deletion nor listed invalid. A deletion is never restored.
//
// Any thread; the store serialises its look-ups.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/namespace_store.h"

namespace Shell {

struct RestorePick {
    std::u16string path;  // a folder's ends with '/'
    std::int64_t time = -1;
};

struct RestoreRow {
    std::u16string manifestPath;
    std::u16string targetPath;
    NamespaceFileFields version;
    bool overwrite = false;
};

struct RestoreBuild {
    std::vector<RestoreRow> rows;
    // Bytes to write per target volume (its mount point, ending with "/"), for the free-space
    // check.
    std::map<std::string, std::int64_t> volumeBytes;
    // Files left out: "path: why".
    std::vector<std::u16string> refused;
};

struct RestoreTargetRules {
    std::u16string base;         // empty: none
    std::u16string destination;  // empty: in place
    bool overwrite = false;
    // Whether something exists at a path (a link counts); the disk's answer by default.
    std::function<bool(const std::u16string&)> exists;
    // (path, backup time) of versions the service found unusable.
    std::set<std::pair<std::u16string, std::int64_t>> invalid;
};

RestoreBuild BuildRestore(NamespaceStore& store, const std::vector<RestorePick>& picks,
                          const RestoreTargetRules& rules);

// The free name for `relative` in `folder` (see above); empty when every candidate exists.
std::u16string FreeRestoreName(const std::u16string& folder, const std::u16string& relative,
                               const std::function<bool(const std::u16string&)>& exists);

}  // namespace Shell
