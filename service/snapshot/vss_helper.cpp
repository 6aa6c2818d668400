/*
 * Runs the snapshot set of a backup and translates live paths into it. InitializeForBackup,
 * StartSnapshotSet and AddVolume prepare the set, then DoSnapshot makes a copy per volume where a
 * provider can and leaves the others live. From then on MapPath decides for each file whether it
 * is read from the copy or live, and the time queries follow the same entries. DeleteSnapshots,
 * reached through BackupComplete or the destructor, removes the copies and turns every entry back
 * to live reading.
 */
#include "service/snapshot/vss_helper.h"

#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "platform/volumes.h"
#include "service/helpers/filetime.h"
#include "service/selection/configuration_store.h"
#include "service/settings/optionssettings.h"

namespace {

// Mount points whose live reading was logged already (once per process).
std::mutex g_notedMutex;
std::set<wxString> g_noted;

void NoteLiveVolume(const wxString& mountPoint, const wxString& why) {
    std::lock_guard lock(g_notedMutex);
    if (g_noted.insert(mountPoint).second) {
        wxLogMessage("No snapshot of %s (%s): its files are read live and checked after reading",
                     mountPoint, why);
    }
}

// Called for each file a job reads: no text is converted to compare.
bool IsAtOrBelow(const wxString& path, const wxString& folder) {
    // The root already ends in the separator, so the general test would look for a second slash.
    // For other folders the character after the match must be a slash: "/home" covers "/home/a"
    // but not "/homework".
    if (folder.length() == 1 && folder[0] == '/') {
        return !path.empty() && path[0] == '/';
    }
    return path == folder || (path.StartsWith(folder) && path[folder.length()] == '/');
}

}  // namespace

VSSHelper::VSSHelper() {
    m_providers.push_back(MakeBtrfsSnapshotProvider());
}

VSSHelper::VSSHelper(std::vector<std::unique_ptr<SnapshotProvider>> providers)
    : m_providers(std::move(providers)) {}

// The body runs before the members are destroyed, so the provider pointers in the entries still
// point into m_providers.
VSSHelper::~VSSHelper() {
    DeleteSnapshots();
}

// Reads the option into m_choice: empty means every provider, "live" means none, else one
// provider's name. An unknown name is logged and treated as empty, so a typing error does not turn
// snapshots off.
wxString VSSHelper::ChooseProvider() {
    m_choice = OptionsSettings::GetSnapshotProvider();
    if (m_choice.empty()) {
        return m_choice;
    }
    if (m_choice == "live") {
        wxLogMessage("Selected snapshot provider: none (files are read live)");
        return m_choice;
    }
    for (const auto& provider : m_providers) {
        if (provider->Name() == m_choice) {
            wxLogMessage("Selected snapshot provider: %s", m_choice);
            return m_choice;
        }
    }
    wxLogError("bad options.snapshotprovider \"%s\"; using every provider", m_choice);
    m_choice.clear();
    return m_choice;
}

// Takes the name as given, unlike ChooseProvider. A name no provider has matches nothing in
// DoSnapshot, and then every volume is read live.
bool VSSHelper::InitializeForBackup(const wxString& provider) {
    m_choice = provider;
    m_initialized = true;
    return true;
}

bool VSSHelper::StartSnapshotSet(bool /*selectComponents*/) {
    if (!m_initialized) {
        wxLogWarning("StartSnapshotSet(): VSS is not initialized");
        return false;
    }
    m_setId = NewGuidString();
    m_pending = true;
    return true;
}

// Finds the mount the path lies on and adds it once; a second path on the same volume returns true
// and keeps the entry.
bool VSSHelper::AddVolume(const wxString& path) {
    const std::string target = path.utf8_string();
    const platform::MountEntry* best = nullptr;
    const std::vector<platform::MountEntry> table = platform::readMountTable();
    for (const platform::MountEntry& mount : table) {
        const wxString point = wxString::FromUTF8(mount.mountPoint);
        // The longest mount point wins: "/home/a" lies on "/home", not on "/". At equal length the
        // later table entry is taken. The pointer refers into table, which therefore has to stay
        // alive and unchanged.
        if (IsAtOrBelow(path, point) &&
            (!best || mount.mountPoint.size() >= best->mountPoint.size())) {
            best = &mount;
        }
    }
    if (!best) {
        wxLogWarning("Failed AddToSnapshotSet: %s is on no mounted volume", path);
        return false;
    }
    const wxString point = wxString::FromUTF8(best->mountPoint);
    if (m_snapshots.count(point)) {
        return true;
    }
    SnapshotEntry entry;
    entry.mountPoint = point;
    entry.root = point;
    // The device number is kept for MapPath, which uses it to tell a nested file system from this
    // volume.
    if (!platform::deviceOfPath(best->mountPoint, &entry.major, &entry.minor)) {
        wxLogWarning("Failed AddToSnapshotSet: %s cannot be read", point);
        return false;
    }
    m_snapshots.emplace(point, entry);
    return true;
}

bool VSSHelper::SelectComponentByName(const wxString& writerId, const wxString& component,
                                      bool /*addVolumes*/, bool forBackup) {
    for (WriterRecord& writer : m_writers) {
        if (writer.writerId != writerId) {
            continue;
        }
        for (WriterComponent& c : writer.components) {
            if (c.name.CmpNoCase(component) == 0) {
                c.added = c.included = true;
                // Once selected for backup a component stays so; a later call without forBackup
                // does not undo it.
                c.selected = c.selected || forBackup;
                return true;
            }
        }
        wxLogWarning("Writer %s has no component named %s", writerId, component);
        return false;
    }
    return false;
}

bool VSSHelper::SelectWriterComponents(const wxString& writerId, bool addVolumes, bool forBackup) {
    for (WriterRecord& writer : m_writers) {
        if (writer.writerId != writerId) {
            continue;
        }
        bool ok = true;
        for (std::size_t i = 0; i < writer.components.size(); ++i) {
            if (IsTopLevel(writer, i)) {
                // The call stands before "&& ok" so that every top-level component is tried, even
                // after one has failed.
                ok = SelectComponentByName(writerId, writer.components[i].name, addVolumes,
                                           forBackup) &&
                     ok;
            }
        }
        return ok;
    }
    return false;
}

// False only when no volume was added. A volume without a provider, or whose snapshot fails, stays
// live and does not fail the set.
bool VSSHelper::DoSnapshot() {
    if (m_snapshots.empty()) {
        wxLogWarning("No Volume is added.");
        DeleteSnapshots();
        return false;
    }
    // Shared by all helpers in the process, so ids differ even between volumes of one set, for
    // example "<set id>-0" and "<set id>-1".
    static std::atomic<unsigned> serial{0};
    for (auto& [point, entry] : m_snapshots) {
        const SnapshotProvider* provider = nullptr;
        if (m_choice != "live") {
            for (const auto& candidate : m_providers) {
                if ((m_choice.empty() || candidate->Name() == m_choice) &&
                    candidate->Handles(point)) {
                    provider = candidate.get();
                    break;
                }
            }
        }
        // Taken before Create, so a change made while the snapshot is being set up counts as later
        // than this time. Live volumes get a time too.
        entry.creationTime = GetSystemFileTime();
        if (!provider) {
            NoteLiveVolume(point, "no provider for its file system");
            continue;
        }
        // Clears the volume's folder first; after Create it would delete the new snapshot as well.
        provider->DeleteLeftovers(point);
        const wxString id = wxString::Format("%s-%u", m_setId, serial.fetch_add(1));
        wxString root;
        const platform::DWORD error = provider->Create(point, id, root);
        if (error != 0) {
            wxLogWarning("Failed DoSnapshotSet on %s (%s): error %u", point, provider->Name(),
                         static_cast<unsigned>(error));
            NoteLiveVolume(point, "its snapshot failed");
            continue;
        }
        entry.live = false;
        entry.root = root;
        entry.provider = provider;
        entry.id = id;
    }
    m_pending = false;
    return true;
}

// With a volume, its own time, or -1 if that exact mount point is not in the set. With an empty
// name, the latest time of the set, or -1 when there is none.
std::int64_t VSSHelper::GetSnapshotTime(const wxString& volume) {
    if (!volume.empty()) {
        auto it = m_snapshots.find(volume);
        return it == m_snapshots.end() ? -1 : it->second.creationTime;
    }
    std::int64_t latest = -1, earliest = -1;
    for (const auto& [point, entry] : m_snapshots) {
        if (entry.creationTime < 0) {
            continue;
        }
        latest = std::max(latest, entry.creationTime);
        earliest = earliest < 0 ? entry.creationTime : std::min(earliest, entry.creationTime);
    }
    // Times count 100 ns steps, hence the division: 50000000 and 65000000 are 1.5 s apart. With no
    // time at all both are -1 and nothing is logged.
    if (earliest != latest) {
        wxLogWarning("Snapshot creation timestamps are not simultaneous; spread = %e s",
                     static_cast<double>(latest - earliest) / 10000000.0);
    }
    return latest;
}

std::int64_t VSSHelper::SnapshotTimeOf(const wxString& path) const {
    const SnapshotEntry* entry = EntryFor(path);
    // The last test catches files on a snapshotted volume that are still read live, such as those
    // in a nested subvolume; the copy's time says nothing about them.
    if (!entry || entry->live || MapPath(path) == path) {
        return -1;
    }
    return entry->creationTime;
}

std::int64_t VSSHelper::EarliestSnapshotTime() const {
    std::int64_t earliest = -1;
    for (const auto& [point, entry] : m_snapshots) {
        if (entry.creationTime >= 0 && (earliest < 0 || entry.creationTime < earliest)) {
            earliest = entry.creationTime;
        }
    }
    return earliest;
}

wxString VSSHelper::GetSnapshotPath(const wxString& volume, const wxString& rest) const {
    auto it = m_snapshots.find(volume);
    if (it == m_snapshots.end()) {
        wxLogWarning("volume '%s' is not in the snapshot set", volume);
        return wxString();
    }
    // For a live root volume the root is "/", and joining it to a rest that starts with a slash
    // would give two.
    return it->second.root == "/" ? rest : it->second.root + rest;
}

const VSSHelper::SnapshotEntry* VSSHelper::EntryFor(const wxString& path) const {
    const SnapshotEntry* best = nullptr;
    for (const auto& [point, entry] : m_snapshots) {
        if (IsAtOrBelow(path, point) &&
            (!best || entry.mountPoint.length() >= best->mountPoint.length())) {
            best = &entry;
        }
    }
    return best;
}

wxString VSSHelper::MapPath(const wxString& path) const {
    const SnapshotEntry* entry = EntryFor(path);
    if (!entry || entry->live) {
        return path;
    }
    // A nested subvolume (its own device number) is not in the copy: read it live. A path
    // that does not exist now is judged by its folder.
    unsigned major = 0, minor = 0;
    wxString probe = path;
    // Climbs until something exists, so a file deleted since the snapshot can still be read from
    // the copy: for a missing "/data/x/gone" the device of "/data/x" decides. If the climb reaches
    // the top-level folder without success, the path is read live.
    while (!platform::deviceOfPath(probe.utf8_string(), &major, &minor)) {
        const size_t slash = probe.rfind('/');
        if (slash == wxString::npos || slash == 0) {
            return path;
        }
        probe.Truncate(slash);
    }
    if (major != entry->major || minor != entry->minor) {
        return path;
    }
    // On "/home", "/home/a/b" leaves "/a/b", which is appended to the copy's root. On "/" the
    // whole path is kept, as cutting one character would take its leading slash. The mount point
    // itself leaves nothing and maps to the root.
    const wxString rest = entry->mountPoint == "/" ? path : path.Mid(entry->mountPoint.length());
    return entry->root + (rest.StartsWith("/") || rest.empty() ? rest : "/" + rest);
}

bool VSSHelper::IsLiveRead(const wxString& path) const {
    return MapPath(path) == path;
}

bool VSSHelper::IsSnapshotFolder(const wxString& path) const {
    for (const auto& [point, entry] : m_snapshots) {
        // The root's own slash is dropped to avoid "//.brelloc-snapshots". Only the folder itself
        // matches, not paths below it.
        const wxString folder = (point == "/" ? wxString() : point) + "/" + kSnapshotFolderName;
        if (path == folder) {
            return true;
        }
    }
    return false;
}

bool VSSHelper::BackupComplete(bool /*succeeded*/) {
    if (!m_initialized) {
        return false;
    }
    // Done whether or not the backup succeeded, as the copies serve only this job.
    DeleteSnapshots();
    return true;
}

bool VSSHelper::ReportWriterFailures(const wxString& stage) {
    bool ok = true;
    for (const WriterRecord& writer : m_writers) {
        // Goes on after a failure so that each failed writer taking part is logged.
        if (TakesPart(writer) && writer.failure < 0) {
            wxLogMessage("%s: %s: %d [%08x]", stage, writer.name, writer.state,
                         static_cast<unsigned>(writer.failure));
            ok = false;
        }
    }
    return ok;
}

// The map is allocated here and not kept, so the caller owns it. Live volumes are left out. Keys
// end in a slash, the roots they map to do not: "/home/" stands for "/home".
VolumePathMap* VSSHelper::FillVolumePathMap() {
    auto* map = new VolumePathMap();
    map->m_setId = m_setId;
    map->m_value = GetSnapshotTime(wxString());
    for (const auto& [point, entry] : m_snapshots) {
        if (!entry.live) {
            map->m_volumes[point.EndsWith("/") ? point : point + "/"] = entry.root;
        }
    }
    return map;
}

void VSSHelper::DeleteSnapshots() {
    for (auto& [point, entry] : m_snapshots) {
        if (entry.provider && !entry.id.empty()) {
            const platform::DWORD error = entry.provider->Delete(point, entry.id);
            if (error != 0) {
                wxLogWarning("Could not delete the snapshot %s of %s (error %u)", entry.id, point,
                             static_cast<unsigned>(error));
            }
            // Reset even when the deletion failed, so MapPath gives live paths again and a second
            // call, such as the destructor's after BackupComplete, finds nothing to do.
            entry.provider = nullptr;
            entry.id.clear();
            entry.live = true;
            entry.root = point;
        }
    }
    m_pending = false;
}
