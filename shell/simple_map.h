// The backup's listing of sets and their files ("simple.map", a file the service backs up with
// every backup) as the namespace folder reads it: a local copy of one version, fetched through
// the service as a restore of the program's own, and the sets and files it lists.
//
// The copies lie in the user's own cache folder (made owner-only, never through a link), named
// by the version's hash; a fetch restores into a new owner-only name there and renames it once
// its content matches the hash, and a copy is used again only while its content still does.
// The wait for a fetch is bounded and ends early on a cancel.
//
// The service's side comes from the hosting program (SetSimpleMapHost): the module links no
// database wrapper, and only a program with that host lists backup sets.
//
// Thread safety: any thread; the host is set once, before the folders ask.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/namespace_store.h"

namespace Shell {

struct SimpleMapHost {
    // Queues the program's own restore of the manifest's "simple.map" version `version` to
    // `target` and asks the service to begin: the request's id, or -1 when it was refused.
    std::function<std::int64_t(const NamespaceFileFields& version, const std::string& target)>
        queue;
    // The ended restore's result (0 success); none while it runs.
    std::function<std::optional<int>(std::int64_t id)> result;
};
void SetSimpleMapHost(SimpleMapHost host);
bool HasSimpleMapHost();

// The folder of the copies: the user's cache folder's "simple-maps", both owner-only (0700);
// empty when it cannot be made so.
std::filesystem::path SimpleMapFolder();

struct SimpleMapFetch {
    std::chrono::milliseconds bound{5000};
    const std::atomic<bool>* cancel = nullptr;
    // Between two looks at the restore's state; tests shorten it.
    std::chrono::milliseconds step{50};
};

enum class SimpleMapOutcome { ready, none, refused, failed, timedOut, cancelled };
struct SimpleMapCopy {
    SimpleMapOutcome outcome = SimpleMapOutcome::none;
    std::filesystem::path path;    // the verified copy when ready
    std::int64_t backupTime = -1;  // of the listing's version
};

// The copy of the listing current at `time`: reused when its content matches, else fetched
// (only when `fetch` is given and a host is set). Refused to a user other than a directory
// account's machine administrator user (mau_check.h).
SimpleMapCopy GetSimpleMap(NamespaceStore& store, std::int64_t time, const SimpleMapFetch* fetch);

struct BackupSetEntry {
    std::u16string name;
    std::int32_t flags = 0;
};
// The sets of a listing's "CATEGORIES" part, by number; empty when the file does not start so.
std::map<std::int32_t, BackupSetEntry> ReadBackupSets(const std::filesystem::path& map);
// The full paths its "FILES" part lists for set `number`, in the file's order.
std::vector<std::u16string> ReadBackupSetFiles(const std::filesystem::path& map,
                                               std::int32_t number);

// SHA-1 of the file's content, 40 lower-case hexadecimal digits; empty when it cannot be read.
std::string FileSha1(const std::filesystem::path& file);

}  // namespace Shell
