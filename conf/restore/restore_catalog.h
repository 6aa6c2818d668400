// What was backed up, as the restore tab browses it: the backup times, a folder's subfolders and
// files at a point in time, a file's versions, and a search by part of a name. Read from the
// service's manifest copy (read-only); the service's own files never show among results.
//
// A catalog holds its own manifest reference and belongs to one thread at a time (the tab's
// worker). Failures are logged by the manifest and answered empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "service/db/manifest_entry.h"
#include "service/db/sqlite_manifest.h"

class DelimitedList;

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

// Whether the file part of `path` (after its last "/") matches the search `text`: "*" any run,
// "?" one character, letters without regard to case; a text without "*" matches anywhere in it.
bool SearchMatches(const wxString& text, const wxString& path);
// What the manifest is asked for a search `text`: its longest run without "*" or "?".
wxString SearchQueryText(const wxString& text);

// `folder` + "/" + `name`, with one "/" between them.
wxString JoinPath(const wxString& folder, const wxString& name);

// The invalid versions the service recorded (file name ">" backup time); a failure to read them
// is logged, naming `reader`, and leaves the list empty.
void ReadInvalidVersions(DelimitedList& invalid, const char* reader);
// Whether `version` of `name` is one no restore takes: a deletion, or listed as invalid.
bool IsRefusedVersion(const wxString& name, const ManifestEntry& version,
                      const DelimitedList& invalid);
// The version the latest view restores for `name`, whose newest is `newest`: that one unless
// refused; for an invalid one the newest earlier valid one; null for a deletion or when no valid
// version is left.
std::unique_ptr<ManifestEntry> NewestValidVersion(SqliteManifest& manifest, const wxString& name,
                                                  const ManifestEntry& newest,
                                                  const DelimitedList& invalid);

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
    // Every stored version of `path`, newest first; deletions and invalid versions left out.
    std::vector<ManifestEntry> Versions(const wxString& path);
    // Full names that exist at `time` whose file part (not their folders) matches `text`:
    // SearchMatches; sorted, hidden paths left out; at most `limit`.
    std::vector<wxString> Search(const wxString& text, std::int64_t time, std::size_t limit);

    // Search's names, each with its version at `time` (CatalogFile's name the full path): in the
    // latest view the newest valid one (NewestValidVersion), at a chosen time none when it is
    // invalid.
    std::vector<CatalogFile> SearchVersions(const wxString& text, std::int64_t time,
                                            std::size_t limit);

    SqliteManifest* Manifest() { return m_manifest; }

private:
    // The latest view's files of `folder` in the versions a restore takes: one the service
    // lists as invalid gives way to the newest valid one, a file with none left goes.
    void ReplaceInvalidVersions(const wxString& folder, std::vector<CatalogFile>& files);

    SqliteManifest* m_manifest = nullptr;
};

}  // namespace brelloc::conf
