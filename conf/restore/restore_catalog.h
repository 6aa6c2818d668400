// What was backed up, as the restore tab browses it: the backup times, a folder's subfolders and
// files at a point in time, a file's versions, and a search by part of a name. Read from the
// service's manifest copy (read-only); the service's own files never show among results.
//
// A catalog holds its own manifest reference and belongs to one thread at a time (the tab's
// worker). Failures are logged by the manifest and answered empty.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "service/db/manifest_entry.h"
#include "service/db/sqlite_manifest.h"

namespace brelloc::conf {

// The time that asks for the newest version of every file.
inline constexpr std::int64_t kLatest = 0;

struct CatalogFile {
    wxString name;  // without its folder
    ManifestEntry version;
};

struct FolderListing {
    std::vector<wxString> folders;   // names, sorted
    std::vector<CatalogFile> files;  // sorted by name
};

// What a listing read in two steps leaves for its second: the runs of names of the files past
// the first ones.
struct ListingRest {
    wxString folder;
    std::int64_t time = kLatest;
    std::vector<SqliteManifest::NameRange> files;
};

// Whether the search leaves `path` out: the service's own files, which it backs up under these
// top-level names.
bool IsHiddenPath(const wxString& path);

// `folder` + "/" + `name`, with one "/" between them.
wxString JoinPath(const wxString& folder, const wxString& name);

class RestoreCatalog {
public:
    // The default manifest copy; Opened() tells whether it could be read.
    RestoreCatalog();
    // A manifest the caller opened (tests); one reference is taken.
    explicit RestoreCatalog(SqliteManifest* manifest);
    ~RestoreCatalog();
    RestoreCatalog(const RestoreCatalog&) = delete;
    RestoreCatalog& operator=(const RestoreCatalog&) = delete;

    // Opens the default manifest copy again (the one the service uses now).
    void Reopen();
    bool Opened() const { return m_manifest != nullptr && m_manifest->IsOpen(); }
    bool HasBackups();
    // Ascending; kLatest is not among them.
    std::vector<std::int64_t> BackupTimes();
    // `time` kLatest, or a backup time: what was current then.
    FolderListing List(const wxString& folder, std::int64_t time);
    // The same in two steps: every subfolder and the first `first` names of its files now (those
    // of them that exist at `time`), the others left in `rest` for ListRest (no runs when there
    // are none, or when the manifest answers the folder whole). The first step reads a folder's
    // names once, not the versions of all its files.
    FolderListing List(const wxString& folder, std::int64_t time, std::size_t first,
                       ListingRest& rest);
    // The files that `rest` holds, sorted by name: all of them follow the first step's.
    std::vector<CatalogFile> ListRest(const ListingRest& rest);
    // Every stored version of `path`, newest first; deletions left out.
    std::vector<ManifestEntry> Versions(const wxString& path);
    // Full names containing `text` (ASCII letters without regard to case) that exist at `time`,
    // sorted, hidden paths left out; at most `limit`.
    std::vector<wxString> Search(const wxString& text, std::int64_t time, std::size_t limit);

    SqliteManifest* Manifest() { return m_manifest; }

private:
    SqliteManifest* m_manifest = nullptr;
};

}  // namespace brelloc::conf
