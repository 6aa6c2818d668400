#include "conf/restore/restore_catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include <wx/filefn.h>

#include <wx/log.h>

#include "service/db/database.h"
#include "service/db/invalid_files.h"

namespace brelloc::conf {

bool IsHiddenPath(const wxString& path) {
    wxString name = path;
    if (name.StartsWith("/"))
        name.Remove(0, 1);
    for (const char* own : {"simple.map", "client.log", "conf.dat", "pelk.log"}) {
        if (name == own)
            return true;
    }
    return name.StartsWith("VSS/");
}

wxString JoinPath(const wxString& folder, const wxString& name) {
    if (folder.empty())
        return name;
    return folder.EndsWith("/") ? folder + name : folder + "/" + name;
}

RestoreCatalog::RestoreCatalog()
    : m_manifest(SqliteManifest::Open(nullptr, wxString(), true, true)) {}

RestoreCatalog::RestoreCatalog(SqliteManifest* manifest) : m_manifest(manifest) {
    if (m_manifest)
        m_manifest->AddRef();
}

RestoreCatalog::~RestoreCatalog() {
    if (m_manifest)
        m_manifest->Release();
}

void RestoreCatalog::Reopen() {
    if (m_manifest)
        m_manifest->Release();
    m_manifest = SqliteManifest::Open(nullptr, wxString(), true, true);
}

bool RestoreCatalog::HasBackups() {
    return Opened() && m_manifest->HasAnyPatch();
}

std::vector<std::int64_t> RestoreCatalog::BackupTimes() {
    std::vector<std::int64_t> times;
    if (Opened() && !m_manifest->GetBackupTimes(times))
        times.clear();
    return times;
}

namespace {

// What lies directly in a folder, seen by a walk of the manifest's name index that jumps over
// each subfolder's names: a folder costs one seek per subfolder and one step per file directly
// in it, whatever lies deeper.
struct ChildNames {
    std::vector<std::string> folders;  // candidates: whether one shows at a time is asked apart
    // [from, to) runs of names that lie directly in the folder, between its subfolders' names:
    // those of the first files, and those of the files after them.
    std::vector<SqliteManifest::NameRange> files, later;
};

// The walk under `prefix` (a folder with its trailing "/"), the runs past the first `first`
// files into `later`. A name's part after the prefix names a subfolder when a "/" follows its
// first character (as the manifest's own listing reads names). False when the manifest could
// not be read.
bool WalkChildren(sqlite3* db, const std::string& prefix, std::size_t first, ChildNames& out) {
    sqlite3_stmt* names = nullptr;
    if (db == nullptr ||
        sqlite3_prepare_v2(db,
                           "SELECT filename FROM files WHERE filename>=?1 AND filename<?2 "
                           "ORDER BY filename",
                           -1, &names, nullptr) != SQLITE_OK) {
        sqlite3_finalize(names);
        return false;
    }
    std::string upper = prefix;
    upper.back() = '0';  // '0' follows '/': the first name past the folder's
    std::string from = prefix;
    int rc = SQLITE_DONE;
    bool seek = true;
    std::string run;  // the first name of the run of files being walked; empty: none
    std::size_t files = 0;
    std::vector<SqliteManifest::NameRange>* runs = &out.files;
    const auto endRun = [&](const std::string& before) {
        if (!run.empty()) {
            runs->emplace_back(wxString::FromUTF8(run), wxString::FromUTF8(before));
            run.clear();
        }
    };
    while (true) {
        if (seek) {
            sqlite3_reset(names);
            sqlite3_bind_text(names, 1, from.data(), static_cast<int>(from.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_text(names, 2, upper.data(), static_cast<int>(upper.size()),
                              SQLITE_STATIC);
            seek = false;
        }
        if ((rc = sqlite3_step(names)) != SQLITE_ROW) {
            break;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(names, 0));
        const std::string_view name(text == nullptr ? "" : text,
                                    static_cast<std::size_t>(sqlite3_column_bytes(names, 0)));
        const std::string_view rest = name.substr(std::min(prefix.size(), name.size()));
        const std::size_t slash = rest.empty() ? std::string_view::npos : rest.find('/', 1);
        if (slash == std::string_view::npos) {
            if (files++ == first) {
                endRun(std::string(name));
                runs = &out.later;
            }
            if (run.empty()) {
                run = name;
            }
            continue;
        }
        endRun(std::string(name));
        // Past every name of this subfolder: they sort before its name followed by '0'.
        out.folders.emplace_back(rest.substr(0, slash));
        from = prefix + out.folders.back() + '0';
        seek = true;
    }
    sqlite3_finalize(names);
    endRun(upper);
    return rc == SQLITE_DONE;
}

// The files that exist (not as deletions), sorted by name.
std::vector<CatalogFile> CatalogFiles(std::vector<SqliteManifest::ChildFile>& read) {
    std::vector<CatalogFile> files;
    files.reserve(read.size());
    for (SqliteManifest::ChildFile& f : read) {
        if (f.filesize < 0)
            continue;
        CatalogFile file;
        file.name = std::move(f.name);
        file.version.backuptime = static_cast<std::uint32_t>(f.backuptime);
        file.version.ctime = static_cast<std::uint32_t>(f.ctime);
        file.version.mtime = static_cast<std::uint32_t>(f.mtime);
        file.version.filesize = f.filesize;
        file.version.attribs = f.attribs;
        files.push_back(std::move(file));
    }
    // Runs read in the order of the name index come sorted already.
    const auto byName = [](const CatalogFile& a, const CatalogFile& b) { return a.name < b.name; };
    if (!std::is_sorted(files.begin(), files.end(), byName))
        std::sort(files.begin(), files.end(), byName);
    return files;
}

}  // namespace

void ReadInvalidVersions(DelimitedList& invalid, const char* reader) {
    try {
        InvalidFilesHelper().Get(invalid);
    } catch (const std::exception& e) {
        wxLogError("Unknown Exception getting invalid files list in %s: %s", reader, e.what());
        invalid.Clear();
    }
}

bool IsRefusedVersion(const wxString& name, const ManifestEntry& version,
                      const DelimitedList& invalid) {
    return version.IsDeletion() ||
           invalid.Contains(name, wxString::Format("%u", version.backuptime));
}

std::unique_ptr<ManifestEntry> NewestValidVersion(SqliteManifest& manifest, const wxString& name,
                                                  const ManifestEntry& newest,
                                                  const DelimitedList& invalid) {
    if (!IsRefusedVersion(name, newest, invalid))
        return std::make_unique<ManifestEntry>(newest);
    // A deleted file stays deleted, as the latest view lists it.
    if (newest.IsDeletion() || newest.backuptime <= 1)
        return nullptr;
    return manifest.GetPreviousValidPatchInfo(name, std::int64_t{newest.backuptime} - 1, &invalid);
}

FolderListing RestoreCatalog::List(const wxString& folder, std::int64_t time) {
    ListingRest none;
    return List(folder, time, std::numeric_limits<std::size_t>::max(), none);
}

std::vector<CatalogFile> RestoreCatalog::ListRest(const ListingRest& rest) {
    std::vector<SqliteManifest::ChildFile> files;
    if (Opened() && !rest.files.empty())
        m_manifest->ListChildFiles(rest.folder, rest.time, rest.files, files);
    std::vector<CatalogFile> listed = CatalogFiles(files);
    if (rest.time == kLatest)
        ReplaceInvalidVersions(rest.folder, listed);
    return listed;
}

FolderListing RestoreCatalog::List(const wxString& folder, std::int64_t time, std::size_t first,
                                   ListingRest& rest) {
    FolderListing listing;
    rest = ListingRest{folder, time, {}};
    if (!Opened())
        return listing;
    std::vector<SqliteManifest::ChildFile> files;
    {
        const auto hold = m_manifest->Lock();
        // Asked first: it follows the service to a newer copy, and a folder without a file at
        // `time` has nothing to list.
        if (!m_manifest->FolderHasFiles(folder, time))
            return listing;
        std::string prefix = folder.utf8_string();
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        ChildNames children;
        // Time -1 shows a folder by a rule of its own: the manifest's listing answers it.
        if (time == -1 ||
            !WalkChildren(SqliteHandle(m_manifest->database()), prefix, first, children)) {
            m_manifest->ListChildFolders(folder, time, listing.folders);
            m_manifest->ListChildFiles(folder, time, files);
        } else {
            for (const std::string& name : children.folders) {
                if (m_manifest->FolderHasFiles(wxString::FromUTF8(prefix + name), time))
                    listing.folders.push_back(wxString::FromUTF8(name));
            }
            // Only the runs of its own files: its subfolders' names are never read again.
            if (!children.files.empty())
                m_manifest->ListChildFiles(folder, time, children.files, files);
            rest.files = std::move(children.later);
        }
    }
    listing.files = CatalogFiles(files);
    if (time == kLatest)
        ReplaceInvalidVersions(folder, listing.files);
    // A stored "." or ".." part is no folder to browse into (nor to restore, see
    // CheckBackupName).
    listing.folders.erase(std::remove_if(listing.folders.begin(), listing.folders.end(),
                                         [](const wxString& f) { return f == "." || f == ".."; }),
                          listing.folders.end());
    std::sort(listing.folders.begin(), listing.folders.end());
    listing.folders.erase(std::unique(listing.folders.begin(), listing.folders.end()),
                          listing.folders.end());
    return listing;
}

void RestoreCatalog::ReplaceInvalidVersions(const wxString& folder,
                                            std::vector<CatalogFile>& files) {
    if (files.empty())
        return;
    DelimitedList invalid;
    ReadInvalidVersions(invalid, "List");
    if (invalid.Empty())
        return;
    // Only the names the list holds are looked up, each time a file of theirs is listed.
    std::set<wxString> names;
    for (const wxString& entry : invalid.GetAll(false)) {
        wxString name, time;
        if (DelimitedList::Split(entry, name, time))
            names.insert(name);
    }
    std::vector<CatalogFile> kept;
    kept.reserve(files.size());
    for (CatalogFile& file : files) {
        const wxString path = JoinPath(folder, file.name);
        if (names.count(path) != 0 && IsRefusedVersion(path, file.version, invalid)) {
            std::unique_ptr<ManifestEntry> valid =
                NewestValidVersion(*m_manifest, path, file.version, invalid);
            if (!valid)
                continue;  // nothing of it can be restored
            file.version = *valid;
        }
        kept.push_back(std::move(file));
    }
    files = std::move(kept);
}

std::vector<ManifestEntry> RestoreCatalog::Versions(const wxString& path) {
    std::vector<ManifestEntry> versions;
    if (!Opened())
        return versions;
    // A version the service knows to be damaged is none to choose.
    DelimitedList invalid;
    ReadInvalidVersions(invalid, "Versions");
    m_manifest->GetPatchLines(versions, path, &invalid);
    versions.erase(std::remove_if(versions.begin(), versions.end(),
                                  [](const ManifestEntry& v) { return v.IsDeletion(); }),
                   versions.end());
    return versions;
}

wxString SearchQueryText(const wxString& text) {
    // The longest literal run: the manifest finds the names holding it, the pattern then picks.
    wxString longest, run;
    for (const wxUniChar c : text) {
        if (c == '*' || c == '?') {
            run.clear();
            continue;
        }
        run += c;
        if (run.length() > longest.length())
            longest = run;
    }
    return longest;
}

bool SearchMatches(const wxString& text, const wxString& path) {
    wxString pattern = text.Contains("*") ? text : "*" + text + "*";
    wxString name = path.AfterLast('/');
    return wxMatchWild(pattern.Lower(), name.Lower(), false);
}

std::vector<CatalogFile> RestoreCatalog::SearchVersions(const wxString& text, std::int64_t time,
                                                        std::size_t limit) {
    std::vector<CatalogFile> rows;
    const std::vector<wxString> names = Search(text, time, limit);
    DelimitedList invalid;
    if (!names.empty())
        ReadInvalidVersions(invalid, "OnSearch");
    for (const wxString& name : names) {
        std::unique_ptr<ManifestEntry> version = m_manifest->GetPatchInfo(nullptr, name, time);
        if (!version)
            continue;
        // At a chosen time an invalid version is not offered; the latest view offers the newest
        // valid one.
        if (time != kLatest && IsRefusedVersion(name, *version, invalid))
            continue;
        version = NewestValidVersion(*m_manifest, name, *version, invalid);
        if (version)
            rows.push_back({name, *version});
    }
    return rows;
}

std::vector<wxString> RestoreCatalog::Search(const wxString& text, std::int64_t time,
                                             std::size_t limit) {
    std::vector<wxString> names;
    if (!Opened() || text.empty())
        return names;
    std::unordered_map<PathString, std::int64_t> found;
    m_manifest->SearchFiles(SearchQueryText(text), time == kLatest ? -1 : time, found);
    for (const auto& entry : found) {
        wxString name = entry.first.GetFullPath();
        if (!IsHiddenPath(name) && SearchMatches(text, name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > limit)
        names.resize(limit);
    return names;
}

}  // namespace brelloc::conf
