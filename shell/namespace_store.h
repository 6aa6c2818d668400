// The manifest copy as the namespace folder reads it: the backup times, the roots, a folder's
// subfolders and files at a point in time, a file's versions. Read-only through SQLite itself
// (the module loads no database wrapper); nothing is created or written.
//
// Points in time: -1 all versions (a listing shows each file's newest version that is not a
// deletion; a look-up gives the newest version, deletions included), 0 the latest backup (the
// newest version of the current table), otherwise a backup time (what was current then: the
// newest version at or before it, none when that is a deletion).
//
// Thread safety: one store serves a folder and all its children, on whatever threads the host
// calls them: every call takes the store's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/namespace_item.h"

struct sqlite3;

namespace Shell {

std::string Utf8Of(std::u16string_view text);
std::u16string Utf16Of(std::string_view text);

class NamespaceStore {
public:
    // Null when the file cannot be opened read-only.
    static std::shared_ptr<NamespaceStore> Open(const std::filesystem::path& manifestFile);
    // The copy the service switched to last, in its data folder.
    static std::filesystem::path DefaultManifestFile();
    ~NamespaceStore();
    NamespaceStore(const NamespaceStore&) = delete;
    NamespaceStore& operator=(const NamespaceStore&) = delete;

    // Distinct backup times of versions that are not deletions, ascending.
    std::vector<std::int64_t> BackupTimes();
    // "/" when the file system holds files at `time`, then each "//host/share" that does.
    std::vector<std::u16string> Roots(std::int64_t time);
    // The names of the folders directly in `folder` that hold files at `time`, sorted.
    std::vector<std::u16string> Subfolders(const std::u16string& folder, std::int64_t time);
    // The files directly in `folder` with their version at `time`, by name.
    std::vector<std::pair<std::u16string, NamespaceFileFields>> Files(const std::u16string& folder,
                                                                      std::int64_t time);
    // Full paths of every file below `folder` that has a version at `time`, sorted.
    std::vector<std::u16string> FilesBelow(const std::u16string& folder, std::int64_t time);
    // Every version of `path`, deletions (size -1) included, newest first.
    std::vector<NamespaceFileFields> Versions(const std::u16string& path);
    // The version of `path` at `time` (see above); none when it has none.
    std::optional<NamespaceFileFields> Version(const std::u16string& path, std::int64_t time);
    // The content hash of `path`'s version of `backupTime` in lower-case hexadecimal; empty
    // when there is none.
    std::string Hash(const std::u16string& path, std::int64_t backupTime);

    struct Row {
        std::string name;
        NamespaceFileFields fields;
        bool current = false;  // in the current table, not among the deleted files' versions
    };

private:
    explicit NamespaceStore(sqlite3* db) : m_db(db) {}
    // The versions of every name in [low, high), by name, newest first within a name.
    std::vector<Row> RowsIn(const std::string& low, const std::string& high);

    std::mutex m_lock;
    sqlite3* m_db = nullptr;
};

// The version of one file at `time` among its rows (newest first); `listing` asks for what a
// folder shows (never a deletion) rather than a look-up's answer.
struct VersionRow {
    NamespaceFileFields fields;
    bool current = false;
};
std::optional<NamespaceFileFields> VersionAt(const std::vector<VersionRow>& newestFirst,
                                             std::int64_t time, bool listing);

}  // namespace Shell
