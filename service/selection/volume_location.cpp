/*
 * Keeps a process-wide picture of the mounted file systems and uses it to turn a path into a
 * volume identity plus a path inside that volume, and back. A rebuild gathers facts about each
 * mount into local maps, swaps them in under the volume lock and then signals which volumes came
 * and went. Lookups hold the same lock briefly and copy out what they need. Before the first
 * rebuild a path can still be split by reading the mount table directly, but no local device is
 * known. Mount paths are stored with a trailing slash, so lookup keys must have one too.
 */
#include "service/selection/volume_location.h"

#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/errors.h"
#include "service/helpers/filesystem.h"
#include "veltan/log.h"

VolumeLocationHelper::VolumeSignal VolumeLocationHelper::m_volumesAdded;
VolumeLocationHelper::VolumeSignal VolumeLocationHelper::m_volumesRemoved;

namespace {

using Veltan::Logger;

Logger::ptr volumeLog() {
    static Logger::ptr log = Veltan::lookupLogger("libbrelloc:volume_info");
    return log;
}

// One place where a volume is mounted. `mountPath` ends in "/"; `fsRoot` is the folder of the file
// system that appears there: "/" for the whole of it, or for instance "/@home" for a bind mount or
// subvolume.
struct MountOfDevice {
    wxString mountPath;
    wxString fsRoot;
};

// The process-wide state; every member is guarded by `lock`.
struct VolumeState {
    // Where both locks are needed, rebuildLock is taken first; the opposite order could deadlock.
    std::mutex lock;         // the volume lock
    std::mutex rebuildLock;  // rebuilds run one after the other
    // Fixed mounts only, from mount path to volume identity. Several paths may carry the same
    // identity.
    std::unordered_map<wxString, wxString> driveToDevice;
    // The reverse, with the one mount path chosen to stand for each volume; deviceMounts keeps
    // them all.
    std::unordered_map<wxString, wxString> deviceToDrive;
    std::unordered_map<wxString, wxString> driveToFsRoot;
    std::unordered_map<wxString, std::vector<MountOfDevice>> deviceMounts;
    std::unordered_map<wxString, wxString> fileSystems;  // mount path -> fs type
    // Mount paths, not identities, since non-fixed mounts are told apart only by where they are
    // mounted.
    std::unordered_set<wxString> nonFixedDisks;
    wxString systemReservedVolume;
    // Every visible mount path of the last rebuild (pseudo file systems too), ending in "/".
    std::vector<wxString> allMounts;
    // Filled for every visible mount, whatever its drive type.
    std::unordered_map<wxString, unsigned> mountMajor;
    bool built = false;
    // Raised by each rebuild, so that a LocationCache filled before it no longer matches. It is
    // atomic because GetVolumeLocation compares it without taking the lock.
    std::atomic<std::uint64_t> generation{1};
};

VolumeState& state() {
    static VolumeState* s = new VolumeState;  // lives as long as the process: threads may use it
    return *s;
}

// Mount points hidden by a later mount on the same path are not reachable: keep the last.
std::vector<platform::MountEntry> visibleMounts(const std::vector<platform::MountEntry>& mounts) {
    std::vector<platform::MountEntry> visible;
    // Maps a mount point to its index in `visible`, so a later mount replaces the earlier one in
    // place: "/", "/mnt" (first), "/mnt" (second) gives "/" and the second "/mnt".
    std::unordered_map<std::string, std::size_t> at;
    for (const platform::MountEntry& mount : mounts) {
        auto found = at.find(mount.mountPoint);
        if (found != at.end()) {
            visible[found->second] = mount;
        } else {
            at.emplace(mount.mountPoint, visible.size());
            visible.push_back(mount);
        }
    }
    return visible;
}

VolumeLocationHelper::MountFacts systemFacts(const platform::MountEntry& mount) {
    VolumeLocationHelper::MountFacts facts;
    facts.driveType = platform::driveTypeOf(mount);
    if (facts.driveType == platform::DRIVE_UNKNOWN)
        return facts;
    // Network file systems are never probed: a dead server must not stall the rebuild.
    if (facts.driveType != platform::DRIVE_REMOTE && mount.major != 0) {
        // Major 0 is what Linux gives file systems without a block device of their own, so there
        // is no device to read a label from.
        const platform::VolumeLabel label = platform::readVolumeLabel(mount.major, mount.minor);
        facts.identity = wxString::FromUTF8(label.uuid);
        facts.label = wxString::FromUTF8(label.label);
    }
    // Without a uuid the device numbers serve as the identity, "8:1" for major 8 and minor 1, so
    // every mount of a known type has one. Linux may number devices differently after a restart,
    // so such an identity should not be relied on beyond that.
    if (facts.identity.empty())
        facts.identity = wxString::Format("%u:%u", mount.major, mount.minor);
    return facts;
}

std::vector<VolumeLocationHelper::VolumeSignalInfo> sortedMapped(
    const std::unordered_map<wxString, wxString>& deviceToDrive) {
    std::vector<VolumeLocationHelper::VolumeSignalInfo> list;
    for (const auto& [device, drive] : deviceToDrive)
        list.push_back({device, drive});
    // appendMissing searches these lists by bisection, so they must be sorted by the same
    // comparison it uses; the map's own order is arbitrary.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.volumeName.compare(b.volumeName) < 0; });
    return list;
}

std::vector<VolumeLocationHelper::VolumeSignalInfo> sortedNonFixed(
    const std::unordered_set<wxString>& paths) {
    std::vector<VolumeLocationHelper::VolumeSignalInfo> list;
    // The mount path takes the place of the volume name, which lets appendMissing compare both
    // kinds of list in the same way.
    for (const wxString& path : paths)
        list.push_back({path, wxString()});
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.volumeName.compare(b.volumeName) < 0; });
    return list;
}

// Entries of `from` whose volumeName is absent from `other` (both sorted), appended to `out`.
void appendMissing(const std::vector<VolumeLocationHelper::VolumeSignalInfo>& from,
                   const std::vector<VolumeLocationHelper::VolumeSignalInfo>& other,
                   std::vector<VolumeLocationHelper::VolumeSignalInfo>& out) {
    for (const auto& entry : from) {
        // lower_bound gives the first entry not less than the one sought, which may be a different
        // one: looking for "b" in "a", "c" lands on "c". Hence the second comparison of the names.
        auto found = std::lower_bound(
            other.begin(), other.end(), entry,
            [](const auto& a, const auto& b) { return a.volumeName.compare(b.volumeName) < 0; });
        if (found == other.end() || found->volumeName != entry.volumeName)
            out.push_back(entry);
    }
}

// True when `path` is `mount` (ending in "/") or lies below it. Asked for every mount per
// file name: nothing is allocated.
bool isAtOrBelow(const wxString& path, const wxString& mount) {
    if (path.StartsWith(mount)) {
        return true;
    }
    // Covers the mount point written without its slash: "/media/usb" has 10 characters,
    // "/media/usb/" has 11, and the first 10 agree. "/media/usbx" fails both tests, because the
    // stored slash forces a match on whole components.
    const std::size_t length = path.length();
    return mount.length() == length + 1 && mount[length] == '/' &&
           mount.compare(0, length, path) == 0;
}

// A "." or ".." component anywhere, the last one included.
bool hasDotComponent(const wxString& path) {
    return path.Contains("/./") || path.Contains("/../") || path.EndsWith("/.") ||
           path.EndsWith("/..");
}

// The mount path holding `path` among `mounts`: the longest that it is at or below.
wxString mountHolding(const wxString& path, const std::vector<wxString>& mounts) {
    // Stays empty when no mount holds the path. For "/media/usb/a" both "/" and "/media/usb/"
    // match, and the longer one wins whatever their order in the list.
    wxString best;
    for (const wxString& mount : mounts)
        if (mount.length() > best.length() && isAtOrBelow(path, mount))
            best = mount;
    return best;
}

// Turns a path below the mount point into one below the file system's own root: with `fsRoot`
// "/@home", "/ann" becomes "/@home/ann" and "/" becomes "/@home", without a trailing slash.
wxString joinFsRoot(const wxString& fsRoot, const wxString& rest) {
    if (fsRoot == "/" || fsRoot.empty())
        return rest;
    return rest == "/" ? fsRoot : fsRoot + rest;
}

}  // namespace

void VolumeLocationHelper::UpdateVolumeMaps() {
    UpdateVolumeMapsFrom(platform::readMountTable(), systemFacts);
}

void VolumeLocationHelper::UpdateVolumeMapsFrom(const std::vector<platform::MountEntry>& mounts,
                                                const MountFactsSource& facts) {
    VolumeState& s = state();
    std::lock_guard<std::mutex> rebuild(s.rebuildLock);
    // An empty list is logged but still applied: the maps are emptied and the volumes known before
    // are reported as removed.
    if (mounts.empty())
        wxLogError("Failed to enumerate volumes: %u", platform::GetLastError());

    // Probing devices may be slow, so the facts are gathered before the volume lock is taken;
    // the rebuild lock keeps rebuilds in order meanwhile.
    std::unordered_map<wxString, wxString> driveToDevice, deviceToDrive, driveToFsRoot, fileSystems;
    std::unordered_map<wxString, std::vector<MountOfDevice>> deviceMounts;
    std::unordered_set<wxString> nonFixed;
    std::vector<wxString> allMounts;
    std::unordered_map<wxString, unsigned> mountMajor;
    wxString systemReserved;
    const Logger::ptr& log = volumeLog();
    for (const platform::MountEntry& mount : visibleMounts(mounts)) {
        const wxString path = WithTrailingSlash(wxString::FromUTF8(mount.mountPoint));
        // Recorded before the drive type is looked at, so that SplitAtVolume cuts a path under a
        // pseudo or removable file system at its own mount and does not take it for part of "/".
        allMounts.push_back(path);
        mountMajor[path] = mount.major;
        const MountFacts f = facts(mount);
        VELTAN_LOG_TRACE(log) << "* Volume = " << mount.mountPoint
                              << " deviceName = " << f.identity.utf8_string()
                              << " driveType = " << f.driveType;
        VELTAN_LOG_TRACE(log) << "* VolumeLabel = " << f.label.utf8_string();
        if (f.driveType == platform::DRIVE_UNKNOWN)
            continue;
        if (f.driveType != platform::DRIVE_FIXED) {
            nonFixed.insert(path);
            VELTAN_LOG_TRACE(log) << "<nonFixedDisks(mountName) = " << path.utf8_string() << ">";
            continue;
        }
        const wxString fsRoot = wxString::FromUTF8(mount.root);
        driveToDevice.emplace(path, f.identity);
        driveToFsRoot.emplace(path, fsRoot);
        fileSystems.emplace(path, wxString::FromUTF8(mount.fsType));
        auto& ofDevice = deviceMounts[f.identity];
        ofDevice.push_back({path, fsRoot});
        // The mount that shows the whole volume stands for it; else the first one listed.
        auto recorded = deviceToDrive.find(f.identity);
        // A volume listed first at "/home/" with root "/@home" and then at "/mnt/all/" with root
        // "/" ends up recorded under "/mnt/all/". A further whole mount does not displace that
        // one.
        if (recorded == deviceToDrive.end())
            deviceToDrive.emplace(f.identity, path);
        else if (fsRoot == "/" && driveToFsRoot[recorded->second] != "/")
            recorded->second = path;
        VELTAN_LOG_TRACE(log) << "<mountName = " << path.utf8_string() << ">";
        VELTAN_LOG_TRACE(log) << "<deviceName = " << f.identity.utf8_string() << ">";
        // The comparison ignores case. If several fixed mounts carry the label, the last one
        // listed is kept.
        if (f.label.IsSameAs("system reserved", false)) {
            systemReserved = path;
            VELTAN_LOG_TRACE(log) << "m_szSystemReservedVolume = " << path.utf8_string();
        }
    }

    std::vector<VolumeSignalInfo> added, removed;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // The old lists must be taken before the maps are replaced below. Only names are compared,
        // so a fixed volume that merely moved to another mount path appears in neither `added` nor
        // `removed`.
        const auto oldMapped = sortedMapped(s.deviceToDrive);
        const auto oldNonFixed = sortedNonFixed(s.nonFixedDisks);
        const auto newMapped = sortedMapped(deviceToDrive);
        const auto newNonFixed = sortedNonFixed(nonFixed);
        appendMissing(newMapped, oldMapped, added);
        appendMissing(newNonFixed, oldNonFixed, added);
        appendMissing(oldMapped, newMapped, removed);
        appendMissing(oldNonFixed, newNonFixed, removed);
        // The maps and the generation change within one hold of the lock, so a lookup under it
        // sees either the old state or the new one, not a mixture.
        s.driveToDevice = std::move(driveToDevice);
        s.deviceToDrive = std::move(deviceToDrive);
        s.driveToFsRoot = std::move(driveToFsRoot);
        s.deviceMounts = std::move(deviceMounts);
        s.fileSystems = std::move(fileSystems);
        s.nonFixedDisks = std::move(nonFixed);
        s.systemReservedVolume = systemReserved;
        s.allMounts = std::move(allMounts);
        s.mountMajor = std::move(mountMajor);
        s.built = true;
        s.generation.fetch_add(1, std::memory_order_release);
    }
    // Raised on every rebuild, with empty lists when nothing changed. The volume lock is free by
    // now, so a slot may call the lookups, but the rebuild lock is still held: a slot that starts
    // a rebuild on this thread would deadlock.
    m_volumesAdded(added);
    m_volumesRemoved(removed);
}

bool VolumeLocationHelper::SplitAtVolume(const wxString& path, wxString& root, wxString& rest) {
    // The split compares text only, so dot components have to be refused: "/media/usb/../../etc"
    // would otherwise be assigned to the stick.
    if (!path.StartsWith("/") || hasDotComponent(path)) {
        wxLogError("Failed to determine volume for %s: %d", path, 123 /* ERROR_INVALID_NAME */);
        return false;
    }
    if (IsUNCPath(path)) {
        // The share root is "//server/share/".
        const size_t share = path.find('/', 2);
        // "//server/share/a" splits into "//server/share/" and "/a"; "//server/share" gets the
        // slash added and "/" as its rest. "//server", "//server/" and "//server//a" have no share
        // name and are refused.
        const size_t end = share == wxString::npos ? wxString::npos : path.find('/', share + 1);
        if (share == wxString::npos || share + 1 >= path.length() || end == share + 1) {
            wxLogError("Failed to determine volume for %s: %d", path, 123);
            return false;
        }
        root = end == wxString::npos ? path + "/" : path.Left(end + 1);
        rest = end == wxString::npos ? wxString("/") : path.Mid(end);
        return true;
    }
    // The list is copied so that neither the search nor a read of the mount table happens under
    // the lock.
    std::vector<wxString> mounts;
    {
        VolumeState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.built)
            mounts = s.allMounts;
    }
    // Reached before the first rebuild, and also after one that found no mounts.
    if (mounts.empty())
        for (const platform::MountEntry& mount : platform::readMountTable())
            mounts.push_back(WithTrailingSlash(wxString::FromUTF8(mount.mountPoint)));
    root = mountHolding(path, mounts);
    if (root.empty()) {
        wxLogError("Failed to determine volume for %s: %d", path, platform::GetLastError());
        return false;
    }
    // The cut keeps the root's final slash as the start of `rest`: "/media/usb/a" with root
    // "/media/usb/" gives "/a". A path one character shorter than the root is the mount point
    // itself and gives "/".
    rest = path.length() >= root.length() ? path.Mid(root.length() - 1) : wxString("/");
    if (rest.empty())
        rest = "/";
    return true;
}

std::pair<wxString, wxString> VolumeLocationHelper::GetVolumeLocation(const wxString& path,
                                                                      LocationCache* cache) {
    VolumeState& s = state();
    // The shortcut holds only for the same generation and for paths below the cached root. The
    // share comparison is needed because "//server/share" also starts with the root "/", and
    // dotted paths must go on to SplitAtVolume, which refuses them.
    if (cache != nullptr && !cache->root.empty() &&
        cache->generation == s.generation.load(std::memory_order_acquire) &&
        isAtOrBelow(path, cache->root) && IsUNCPath(path) == IsUNCPath(cache->root) &&
        !hasDotComponent(path)) {
        bool nested = false;
        // A path below the cached root may still belong to a deeper mount: with "/" cached,
        // "/media/usb/a" is on another volume and needs the full lookup.
        for (const wxString& inner : cache->nestedMounts)
            if (isAtOrBelow(path, inner)) {
                nested = true;
                break;
            }
        if (!nested) {
            wxString rest =
                path.length() >= cache->root.length() ? path.Mid(cache->root.length() - 1) : "/";
            return {cache->device, joinFsRoot(cache->fsRoot, rest.empty() ? "/" : rest)};
        }
    }

    wxString root, rest;
    if (!SplitAtVolume(path, root, rest))
        return {};
    wxString device, fsRoot("/");
    std::vector<wxString> nested;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Only fixed mounts are found here. For other local mounts the device stays empty and the
        // caller gets just the path below the mount point.
        auto found = s.driveToDevice.find(root);
        if (found != s.driveToDevice.end()) {
            device = found->second;
            fsRoot = s.driveToFsRoot[root];
            if (cache != nullptr)
                for (const wxString& mount : s.allMounts)
                    if (mount.length() > root.length() && mount.StartsWith(root))
                        nested.push_back(mount);
        }
        // Read while the lock is still held, so that the number belongs to the maps the values
        // above were copied from.
        generation = s.generation.load(std::memory_order_acquire);
    }
    // A share has no entry in the maps, so its root serves as its identity.
    if (device.empty() && IsUNCPath(root))
        device = root;
    // Locations without a device are not cached; an earlier cached volume stays in place and
    // remains usable for its own paths.
    if (cache != nullptr && !device.empty())
        *cache = LocationCache{root, device, fsRoot, std::move(nested), generation};
    return {device, joinFsRoot(fsRoot, rest)};
}

std::vector<wxString> VolumeLocationHelper::GetPathsFromDevice(
    const std::pair<wxString, wxString>& location) {
    const auto& [device, relative] = location;
    std::vector<wxString> paths;
    {
        VolumeState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        auto found = s.deviceMounts.find(device);
        if (found != s.deviceMounts.end()) {
            // Whole-volume mounts first, then every other mount that shows the relative path.
            std::vector<MountOfDevice> candidates = found->second;
            std::stable_partition(candidates.begin(), candidates.end(),
                                  [](const MountOfDevice& m) { return m.fsRoot == "/"; });
            for (const MountOfDevice& mount : candidates) {
                // The slash makes the comparison respect whole components: a mount that shows
                // "/@home" does not match the relative path "/@homework".
                const wxString inner = WithTrailingSlash(mount.fsRoot);
                if (mount.fsRoot != "/" && !isAtOrBelow(relative, inner))
                    continue;
                // For root "/@home" mounted at "/home/", the relative path "/@home/ann" loses its
                // first 6 characters and becomes "/ann"; joined to the mount path without its
                // slash, that gives "/home/ann".
                const wxString below =
                    mount.fsRoot == "/" ? relative : relative.Mid(mount.fsRoot.length());
                if (below.empty() || below == "/")
                    paths.push_back(mount.mountPath);
                else
                    paths.push_back(mount.mountPath.Left(mount.mountPath.length() - 1) + below);
            }
            // A known device ends the search here even if none of its mounts shows the path; the
            // result is then empty.
            return paths;
        }
    }
    if (IsUNCPath(device))
        paths.push_back(device + relative);
    return paths;
}

// Takes the first candidate, which is on a whole-volume mount if there is one. Empty when the
// location cannot be reached through a current mount.
wxString VolumeLocationHelper::GetPathFromDevice(const std::pair<wxString, wxString>& location) {
    std::vector<wxString> paths = GetPathsFromDevice(location);
    return paths.empty() ? wxString() : paths.front();
}

std::pair<wxString, wxString> VolumeLocationHelper::GetLongPathFromDevice(
    const std::pair<wxString, wxString>& location) {
    const wxString path = GetPathFromDevice(location);
    // A location that cannot be resolved, or whose device is not in the maps, comes back
    // unchanged, so the caller always has a location to go on with.
    if (path.empty() || !IsKnownDevice(location.first))
        return location;
    const wxString longPath = GetLongPath(path);
    if (longPath.empty())
        return location;
    // Worked out afresh from the path, so the result names the volume that holds the path now,
    // which can be a different one if another file system is mounted deeper down.
    return GetVolumeLocation(longPath);
}

// There is no second form of a name here, so this is an existence check: the path itself, or empty
// when it is not found.
wxString VolumeLocationHelper::GetLongPath(const wxString& path) {
    if (path.empty() || !platform::pathExists(PathBytes(path)))
        return wxString();
    return path;
}

wxString VolumeLocationHelper::GetShortPath(const wxString& path) {
    return GetLongPath(path);
}

wxString VolumeLocationHelper::GetDriveForDevice(const wxString& device) {
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.deviceToDrive.find(device);
    return found == s.deviceToDrive.end() ? wxString() : found->second;
}

bool VolumeLocationHelper::IsKnownDevice(const wxString& device) {
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.deviceToDrive.count(device) != 0;
}

// Replaces what `drives` held. The result has one entry per fixed mount path, so a volume mounted
// twice appears twice.
void VolumeLocationHelper::GetMappedDrives(std::set<wxString>& drives) {
    drives.clear();
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& entry : s.driveToDevice)
        drives.insert(entry.first);
}

bool VolumeLocationHelper::HasNTFSVolume() {
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The test is whether the platform layer counts the type as a local disk file system; the name
    // NTFS itself is not compared. Only fixed mounts are in this map.
    for (const auto& entry : s.fileSystems)
        if (platform::isLocalDiskFileSystem(entry.second.utf8_string()))
            return true;
    return false;
}

// `root` must be a mount point, with or without its slash: a folder below one is not traced back
// to its mount. Non-fixed mounts give an empty name.
wxString VolumeLocationHelper::GetFileSystemName(const wxString& root) {
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.fileSystems.find(WithTrailingSlash(root));
    return found == s.fileSystems.end() ? wxString() : found->second.Left(260);
}

wxString VolumeLocationHelper::GetSystemReservedVolume() {
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.systemReservedVolume;
}

bool VolumeLocationHelper::IsVolumeMountPoint(const wxString& path) {
    // The map first: a walk asks this of every file, and almost none is a mount point.
    {
        VolumeState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.driveToDevice.count(WithTrailingSlash(path)) == 0)
            return false;
    }
    // Done after the lock is released, so that a slow disk does not hold up other lookups. Mounts
    // that are not fixed have already been answered with false.
    return platform::pathExists(PathBytes(path));
}

bool VolumeLocationHelper::IsNetworkPath(const wxString& path) {
    if (IsUNCPath(path))
        return true;
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Removable media count here as well as remote ones: with "/media/usb/" in the set,
    // "/media/usb/a" gives true.
    for (const wxString& mount : s.nonFixedDisks)
        if (isAtOrBelow(path, mount))
            return true;
    return false;
}

// Not the exact opposite of IsUNCPath: "//" and "///x" are neither local nor a share path.
bool VolumeLocationHelper::IsLocalPath(const wxString& path) {
    return !path.StartsWith("//");
}

bool VolumeLocationHelper::IsUNCPath(const wxString& path) {
    return path.length() > 2 && path.StartsWith("//") && path[2] != '/';
}

bool VolumeLocationHelper::IsFloppy(const wxString& drive) {
    VolumeState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Linux gives floppy drives the block major 2. `drive` has to be a mount point of the last
    // rebuild; for other paths the answer is false.
    auto found = s.mountMajor.find(WithTrailingSlash(drive));
    return found != s.mountMajor.end() && found->second == 2;
}

wxString VolumeLocationHelper::ResolveDosDevice(const wxString& name) {
    return name;
}

// Gives mount paths their stored form: "/media/usb" becomes "/media/usb/", a path that already
// ends in a slash is unchanged, and an empty one becomes "/".
wxString WithTrailingSlash(const wxString& path) {
    return path.EndsWith("/") ? path : path + "/";
}
