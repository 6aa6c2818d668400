/*
 * Keeps earlier versions of stored files by moving them into an archive folder laid out like the
 * store, under names that carry a time stamp. Load walks that folder and builds m_files, which
 * maps an unversioned path to its versions, newest first, and m_currentSize, the bytes found.
 * ArchiveFile loads this index, lets FreeSpace make room, renames the file into place and trims
 * its list; FreeSpace and Trim rely on the newest-first order. PurgeLocalBackupArchive works
 * straight on the destination and leaves the index of a loaded object as it was.
 */
#include "service/localbackup/local_backup_archive.h"

#include <algorithm>
#include <cctype>

#include <wx/log.h>

#include "platform/errors.h"
#include "service/helpers/filesystem.h"
#include "service/localbackup/local_backup_log.h"
#include "service/localbackup/local_backup_paths.h"
#include "service/settings/optionssettings.h"

using localbackup::DestinationEntry;
using localbackup::EntryFacts;
using localbackup::EntryKind;
using localbackup::FolderOf;
using localbackup::NameOf;

namespace {

// "<base>" and "<ext>" of a name: the extension is the text from the last dot, dot included.
void splitName(const std::string& name, std::string* base, std::string* ext) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        *base = name;
        ext->clear();
    } else {
        *base = name.substr(0, dot);
        *ext = name.substr(dot);
    }
}

std::string stampOf(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    // Fixed width from year to second, so comparing two stamps as text compares their local times.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

bool newer(const std::string& stampA, int suffixA, const std::string& stampB, int suffixB) {
    // Suffixes are compared as numbers, so within one second -10 is newer than -9, which a text
    // comparison would reverse.
    return stampA != stampB ? stampA > stampB : suffixA > suffixB;
}

}  // namespace

void AddHistoryDetail(HistoryDetailsMap& details, const wxString& path, std::uint64_t size,
                      std::uint32_t flags) {
    PathString key(path);
    // The first entry for a path wins; later flags and sizes for it are dropped.
    if (details.count(key) != 0)
        return;
    HistoryDetailsEntry entry;
    entry.path = key;
    entry.flags = flags;
    entry.fileSize = static_cast<std::int64_t>(size);
    details.emplace(key, entry);
}

LocalBackupArchive::Limits LocalBackupArchive::LimitsFromSettings() {
    Limits limits;
    limits.maxFileSize = OptionsSettings::GetLocalBackupMaxFileSizeToArchive();
    limits.maxArchiveSize = OptionsSettings::GetLocalBackupMaxArchiveSize();
    // At least one version is kept, otherwise Trim would delete the file ArchiveFile has just
    // moved in. The size limits pass unchanged, with -1 for none.
    limits.versionsToKeep = std::max(1, OptionsSettings::GetLocalBackupNumVersionsToArchive());
    return limits;
}

LocalBackupArchive::LocalBackupArchive(localbackup::Destination& destination,
                                       std::string storeFolder, std::string archiveFolder,
                                       HistoryDetailsMap& details, Limits limits,
                                       std::function<std::time_t()> clock)
    : m_destination(destination),
      m_storeFolder(std::move(storeFolder)),
      m_archiveFolder(std::move(archiveFolder)),
      m_details(details),
      m_limits(limits),
      m_clock(clock ? std::move(clock) : [] { return std::time(nullptr); }) {}

// For "report_<14 digits>-2.txt" the base has 23 characters and the dash is at 21; 21 - 15 = 6 is
// the underscore, so the suffix is 2, the stamp is the 14 characters from 7 on and the original
// name is "report.txt". On false only *suffix has been written.
bool LocalBackupArchive::ParseVersionName(const std::string& name, std::string* unversioned,
                                          std::string* stamp, int* suffix) {
    std::string base;
    std::string ext;
    splitName(name, &base, &ext);
    // "<original base>_<14 digits>" with an optional "-<digits>" after it.
    std::size_t end = base.size();
    *suffix = 0;
    const std::size_t dash = base.rfind('-');
    // A dash of the original name is left alone: only digits may follow it and an underscore must
    // stand 15 places before it. At most six digits also keeps std::stoi in range.
    if (dash != std::string::npos && dash + 1 < base.size() &&
        std::all_of(base.begin() + static_cast<long>(dash) + 1, base.end(),
                    [](unsigned char c) { return std::isdigit(c); }) &&
        base.size() - dash - 1 <= 6 && dash >= 15 && base[dash - 15] == '_') {
        *suffix = std::stoi(base.substr(dash + 1));
        end = dash;
    }
    if (end < 15 || base[end - 15] != '_')
        return false;
    for (std::size_t i = end - 14; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(base[i])))
            return false;
    }
    *stamp = base.substr(end - 14, 14);
    *unversioned = base.substr(0, end - 15) + ext;
    return true;
}

wxString LocalBackupArchive::Describe(const std::string& path) const {
    return PathFromBytes(m_destination.Describe() + "/" + path);
}

bool LocalBackupArchive::Load() {
    if (m_loaded)
        return true;
    if (!m_destination.MakeStoreFolders(m_archiveFolder, true)) {
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "Unable to create the local backup archive " << m_destination.Describe() << "/"
            << m_archiveFolder << " (error " << platform::GetLastError() << ")";
        return false;
    }
    m_currentSize = 0;
    m_files.clear();
    Walk(m_archiveFolder);
    for (auto& [name, versions] : m_files) {
        // Sorted first, because Trim cuts from the end and must meet the oldest there. A limit
        // lowered in the meantime takes effect here.
        std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
            return newer(a.stamp, a.suffix, b.stamp, b.suffix);
        });
        Trim(versions);
    }
    m_loaded = true;
    return true;
}

void LocalBackupArchive::Walk(const std::string& folder) {
    std::vector<DestinationEntry> entries;
    if (!m_destination.List(folder, &entries))
        return;
    for (const DestinationEntry& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        if (entry.kind == EntryKind::folder) {
            Walk(path);
            continue;
        }
        EntryFacts facts;
        if (entry.kind != EntryKind::file || !m_destination.Stat(path, &facts))
            continue;
        // Counted before the name is parsed: a file that is no version still uses up room under
        // maxArchiveSize, though Trim and FreeSpace cannot remove it.
        m_currentSize += facts.size;
        Version version;
        std::string unversioned;
        if (!ParseVersionName(entry.name, &unversioned, &version.stamp, &version.suffix)) {
            VELTAN_LOG_DEBUG(LocalBackupLog())
                << "Local Backup Archive OnFile: not a version: " << path;
            continue;
        }
        version.path = path;
        version.size = facts.size;
        // The key is the path without the version part, the same string ArchiveFile builds as
        // `archived`, so both reach one list.
        m_files[folder + "/" + unversioned].push_back(version);
    }
}

bool LocalBackupArchive::RemoveVersion(std::vector<Version>& versions, std::size_t index) {
    // Copied, since erase destroys the element. The entry leaves the index even if the deletion
    // then fails; otherwise Trim could try the same file forever.
    const Version version = versions[index];
    versions.erase(versions.begin() + static_cast<long>(index));
    if (!m_destination.RemoveFile(version.path)) {
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "Error while deleting file " << m_destination.Describe() << "/" << version.path
            << ". (error " << platform::GetLastError() << ")";
        return false;
    }
    // Reached only after the file is gone, so a failed deletion keeps its bytes counted. The min
    // stops the unsigned size from wrapping below zero.
    m_currentSize -= std::min(m_currentSize, version.size);
    AddHistoryDetail(m_details, Describe(version.path), version.size, kDetailVersionDeleted);
    return true;
}

void LocalBackupArchive::Trim(std::vector<Version>& versions) {
    while (versions.size() > static_cast<std::size_t>(m_limits.versionsToKeep))
        RemoveVersion(versions, versions.size() - 1);
}

// Only the rename touches the stored file, so a failed or tooLarge outcome leaves it in the store
// and is noted in the details as kDetailNotArchived.
LocalBackupArchive::Outcome LocalBackupArchive::ArchiveFile(const std::string& storePath,
                                                            const wxString& backedUpPath) {
    VELTAN_LOG_TRACE(LocalBackupLog()) << "Attempting to archive file: " << storePath;
    const std::string stored = m_storeFolder + "/" + storePath;
    EntryFacts facts;
    if (!m_destination.Stat(stored, &facts) || facts.kind != EntryKind::file) {
        AddHistoryDetail(m_details, backedUpPath, 0, kDetailNotArchived);
        return Outcome::failed;
    }
    const std::uint64_t size = facts.size;
    const auto tooLarge = [&](const char* which) {
        VELTAN_LOG_DEBUG(LocalBackupLog())
            << "Cannot archive file " << stored << ". File size is greater than the user specified "
            << which << ".";
        AddHistoryDetail(m_details, backedUpPath, size, kDetailNotArchived);
        return Outcome::tooLarge;
    };
    // -1 must be tested before the cast, which would turn it into the largest unsigned value. Both
    // size checks come before Load, so an oversized file costs no walk of the archive.
    if (m_limits.maxFileSize != -1 && size > static_cast<std::uint64_t>(m_limits.maxFileSize))
        return tooLarge("max file size");
    if (m_limits.maxArchiveSize != -1 && size > static_cast<std::uint64_t>(m_limits.maxArchiveSize))
        return tooLarge("max archive size");
    if (!Load()) {
        AddHistoryDetail(m_details, backedUpPath, size, kDetailNotArchived);
        return Outcome::failed;
    }
    const std::string archived = m_archiveFolder + "/" + storePath;
    if (m_limits.maxArchiveSize != -1) {
        const std::uint64_t limit = static_cast<std::uint64_t>(m_limits.maxArchiveSize);
        // With a limit of 1000, 900 in use and a file of 250, room is 100 and FreeSpace is asked
        // for 150. An archive already over its limit gives 0, not a wrapped difference.
        const std::uint64_t room = limit > m_currentSize ? limit - m_currentSize : 0;
        if (size > room && !FreeSpace(size - room, storePath)) {
            VELTAN_LOG_ERROR(LocalBackupLog())
                << "ArchiveFile: Unable to free up enough space to store file " << stored
                << " in the local backup archive.";
            AddHistoryDetail(m_details, backedUpPath, size, kDetailNotArchived);
            return Outcome::failed;
        }
    }
    const std::string folder = FolderOf(archived);
    std::string base;
    std::string ext;
    splitName(NameOf(archived), &base, &ext);
    if (!m_destination.MakeStoreFolders(folder, false)) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "ArchiveFile: cannot create " << folder << " (error "
                                           << platform::GetLastError() << ")";
        AddHistoryDetail(m_details, backedUpPath, size, kDetailNotArchived);
        return Outcome::failed;
    }
    Version version;
    version.stamp = stampOf(m_clock());
    version.size = size;
    bool moved = false;
    // Two moves of one path within a second would share a name, so suffixes follow: none, then -1,
    // -2 and so on up to -999, within the six digits ParseVersionName reads.
    for (int suffix = 0; suffix < 1000 && !moved; ++suffix) {
        version.suffix = suffix;
        version.path = folder + "/" + base + "_" + version.stamp;
        if (suffix != 0) {
            version.path += '-';
            version.path += std::to_string(suffix);
        }
        version.path += ext;
        moved = m_destination.Rename(stored, version.path, false);
        if (!moved && platform::GetLastError() != platform::ERROR_FILE_EXISTS)
            break;
    }
    if (!moved) {
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "ArchiveFile: cannot move " << stored << " into the archive"
            << " (error " << platform::GetLastError() << ")";
        AddHistoryDetail(m_details, backedUpPath, size, kDetailNotArchived);
        return Outcome::failed;
    }
    AddHistoryDetail(m_details, backedUpPath, size, kDetailArchived);
    std::vector<Version>& versions = m_files[archived];
    // The newest version goes to the front, which keeps the order without sorting. Its size is
    // added before Trim, which subtracts what it removes.
    versions.insert(versions.begin(), version);
    m_currentSize += size;
    Trim(versions);
    return Outcome::archived;
}

// Deletes by age rank across the whole archive, from rank versionsToKeep down to 1. With a limit
// of 3, a file's only version is at risk only after the third and second versions of others have
// been tried. Within a rank the versions of `spared` go first, so a file about to be archived
// makes room from its own history.
bool LocalBackupArchive::FreeSpace(std::uint64_t bytes, const std::string& spared) {
    if (!Load())
        return false;
    // Fails before anything is deleted when even emptying the archive would not give enough.
    if (m_currentSize < bytes)
        return false;
    const std::string sparedKey = spared.empty() ? std::string() : m_archiveFolder + "/" + spared;
    std::uint64_t freed = 0;
    for (int rank = m_limits.versionsToKeep; rank >= 1 && freed < bytes; --rank) {
        const std::size_t index = static_cast<std::size_t>(rank - 1);
        auto own = m_files.find(sparedKey);
        if (own != m_files.end() && own->second.size() > index) {
            freed += own->second[index].size;
            RemoveVersion(own->second, index);
        }
        std::vector<std::pair<std::uint64_t, std::string>> candidates;
        for (const auto& [key, versions] : m_files) {
            if (key != sparedKey && versions.size() > index)
                candidates.emplace_back(versions[index].size, key);
        }
        // Largest first, so that few versions are lost: needing 50 from 30, 80 and 10 removes only
        // the 80. Equal sizes keep the order in which m_files gave them.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [size, key] : candidates) {
            if (freed >= bytes)
                break;
            // A version whose deletion failed still counts: it will not be tried again.
            freed += size;
            RemoveVersion(m_files[key], index);
        }
    }
    return freed >= bytes;
}

std::vector<std::string> LocalBackupArchive::VersionsOf(const std::string& storePath) {
    std::vector<std::string> paths;
    if (!Load())
        return paths;
    auto found = m_files.find(m_archiveFolder + "/" + storePath);
    if (found != m_files.end()) {
        for (const Version& version : found->second)
            paths.push_back(version.path);
    }
    return paths;
}

std::uint64_t LocalBackupArchive::CurrentSize() {
    Load();
    return m_currentSize;
}

namespace {

// True means the folder has been emptied, and only then does the level above remove it. `files`
// and `bytes` add up across the recursion.
bool purgeFolder(localbackup::Destination& destination, const std::string& folder,
                 const wxString& shown, HistoryDetailsMap& details, std::uint64_t& files,
                 std::uint64_t& bytes, const std::function<bool()>& stopping) {
    std::vector<DestinationEntry> entries;
    if (!destination.List(folder, &entries))
        return false;
    bool whole = true;
    for (const DestinationEntry& entry : entries) {
        if (stopping && stopping())
            return false;
        const std::string path = folder + "/" + entry.name;
        if (entry.kind == EntryKind::folder) {
            // A folder on another device fails to open and stays.
            if (purgeFolder(destination, path, shown, details, files, bytes, stopping) &&
                destination.RemoveFolder(path)) {
                continue;
            }
            // One failure does not end the purge: the remaining entries are still tried, but this
            // folder and its parents stay.
            whole = false;
            continue;
        }
        EntryFacts facts;
        destination.Stat(path, &facts);
        // Unlike Walk, this takes entries of every kind but folders, whatever their names, so
        // files that are no versions go too.
        if (destination.RemoveFile(path)) {
            files += 1;
            bytes += facts.size;
            AddHistoryDetail(details, shown + PathFromBytes("/" + path), facts.size,
                             kDetailVersionDeleted);
        } else {
            whole = false;
        }
    }
    return whole;
}

}  // namespace

bool PurgeLocalBackupArchive(localbackup::Destination& destination,
                             const std::string& archiveFolder, HistoryDetailsMap& details,
                             std::uint64_t& files, std::uint64_t& bytes,
                             const std::function<bool()>& stopping) {
    files = 0;
    bytes = 0;
    EntryFacts facts;
    // A missing folder counts as purged, with both counts 0; any other error gives false.
    if (!destination.Stat(archiveFolder, &facts))
        return platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND ||
               platform::GetLastError() == platform::ERROR_PATH_NOT_FOUND;
    if (facts.kind != EntryKind::folder)
        return false;
    // The top folder itself is emptied but stays.
    return purgeFolder(destination, archiveFolder, wxString::FromUTF8(destination.Describe()),
                       details, files, bytes, stopping);
}
