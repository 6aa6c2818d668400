#include "conf/restore/restore_catalog.h"

#include <algorithm>
#include <unordered_map>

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

FolderListing RestoreCatalog::List(const wxString& folder, std::int64_t time) {
    FolderListing listing;
    if (!Opened())
        return listing;
    m_manifest->ListChildFolders(folder, time, listing.folders);
    std::vector<SqliteManifest::ChildFile> files;
    m_manifest->ListChildFiles(folder, time, files);
    for (const SqliteManifest::ChildFile& f : files) {
        if (f.filesize < 0)
            continue;
        CatalogFile file;
        file.name = f.name;
        file.version.backuptime = static_cast<std::uint32_t>(f.backuptime);
        file.version.ctime = static_cast<std::uint32_t>(f.ctime);
        file.version.mtime = static_cast<std::uint32_t>(f.mtime);
        file.version.filesize = f.filesize;
        file.version.attribs = f.attribs;
        listing.files.push_back(file);
    }
    // A stored "." or ".." part is no folder to browse into (nor to restore, see
    // CheckBackupName).
    listing.folders.erase(std::remove_if(listing.folders.begin(), listing.folders.end(),
                                         [](const wxString& f) { return f == "." || f == ".."; }),
                          listing.folders.end());
    std::sort(listing.folders.begin(), listing.folders.end());
    listing.folders.erase(std::unique(listing.folders.begin(), listing.folders.end()),
                          listing.folders.end());
    std::sort(listing.files.begin(), listing.files.end(),
              [](const CatalogFile& a, const CatalogFile& b) { return a.name < b.name; });
    return listing;
}

std::vector<ManifestEntry> RestoreCatalog::Versions(const wxString& path) {
    std::vector<ManifestEntry> versions;
    if (!Opened())
        return versions;
    m_manifest->GetPatchLines(versions, path);
    versions.erase(std::remove_if(versions.begin(), versions.end(),
                                  [](const ManifestEntry& v) { return v.IsDeletion(); }),
                   versions.end());
    return versions;
}

std::vector<wxString> RestoreCatalog::Search(const wxString& text, std::int64_t time,
                                             std::size_t limit) {
    std::vector<wxString> names;
    if (!Opened() || text.empty())
        return names;
    std::unordered_map<PathString, std::int64_t> found;
    m_manifest->SearchFiles(text, time == kLatest ? -1 : time, found);
    for (const auto& entry : found) {
        wxString name = entry.first.GetFullPath();
        if (!IsHiddenPath(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > limit)
        names.resize(limit);
    return names;
}

}  // namespace brelloc::conf
