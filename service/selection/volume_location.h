// Where a file lives, independent of where its volume happens to be mounted.
//
// A local file is identified by its volume and the path inside that volume: (identity, relative
// path). The identity is the file system's UUID ("major:minor" when it has none); the relative
// path begins with "/" and is "/" for the volume's root. For a bind mount or a btrfs subvolume
// the relative path includes the mounted folder ("/home/ann/a.txt" for /mnt/ann/a.txt when
// /mnt/ann shows /home/ann of the volume), so one file has one location however it is reached.
// A path on a share ("//server/share/...") is identified by its share root ("//server/share/")
// and the rest.
//
// `VolumeLocationHelper` keeps the process-wide volume maps that this needs, rebuilt by
// `UpdateVolumeMaps` from the mount table; the conversions never rebuild. Mount paths (the keys
// of the maps) always end in "/". Fixed volumes are mapped; removable, optical, RAM and network
// file systems are the "non-fixed" mount paths; pseudo file systems (proc, sysfs...) are
// neither.
//
// Thread safety: every function may be called from any thread. One lock (the volume lock)
// guards the maps; readers hold it for their lookup only and return copies. Rebuilds run one
// after the other; the signals fire after a rebuild, outside the lock, on the rebuilding thread
// (their slots may read the maps but must not rebuild them).
// Nothing throws (std::bad_alloc aside): failures are empty texts or false.
#pragma once

#include <wx/string.h>

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/volumes.h"

class VolumeLocationHelper {
public:
    struct VolumeSignalInfo {
        wxString volumeName;  // the identity of a mapped volume; a non-fixed mount's path
        wxString drivePath;   // the mount path recorded for the identity; empty when non-fixed
    };
    using VolumeSignal = boost::signals2::signal<void(const std::vector<VolumeSignalInfo>&)>;

    // A caller's memory of the last volume it converted paths of, so that the next paths of the
    // same volume convert by a prefix comparison. A hit needs the same map generation and no
    // mount point between the cached root and the path. Owned and used by one thread.
    struct LocationCache {
        wxString root;                       // mount path, ending in "/"
        wxString device;                     // its identity
        wxString fsRoot;                     // the mounted folder of the volume ("/" for all of it)
        std::vector<wxString> nestedMounts;  // mount paths below `root`, each ending in "/"
        std::uint64_t generation = 0;
    };

    // What a rebuild needs to know of one mount (tests describe machines with their own).
    struct MountFacts {
        unsigned driveType = platform::DRIVE_UNKNOWN;
        wxString identity;
        wxString label;
    };
    using MountFactsSource = std::function<MountFacts(const platform::MountEntry&)>;

    // Rebuilds the maps from the current mount table and fires both signals.
    static void UpdateVolumeMaps();
    // The same from a given table and source of facts.
    static void UpdateVolumeMapsFrom(const std::vector<platform::MountEntry>& mounts,
                                     const MountFactsSource& facts);

    // (identity, relative path); two empty texts when the path's volume cannot be determined;
    // an empty identity with the relative path when its mount is neither mapped nor a share.
    static std::pair<wxString, wxString> GetVolumeLocation(const wxString& path,
                                                           LocationCache* cache = nullptr);
    // The mount path holding `path` (ending in "/") and the rest from the mount path's last "/"
    // on. False for a relative path or one with "." or ".." components.
    static bool SplitAtVolume(const wxString& path, wxString& root, wxString& rest);
    // Every path through which a file of a volume is reached now: its whole-volume mounts
    // first, then each mount of a folder of it (a bind mount) that holds the file. A file
    // selected through any of them must be matched under each.
    static std::vector<wxString> GetPathsFromDevice(const std::pair<wxString, wxString>& location);
    // The first of those; empty when none.
    static wxString GetPathFromDevice(const std::pair<wxString, wxString>& location);
    static std::pair<wxString, wxString> GetLongPathFromDevice(
        const std::pair<wxString, wxString>& location);
    // The path itself when it exists (links are not followed), else empty: Linux names have
    // one spelling and no short form.
    static wxString GetLongPath(const wxString& path);
    static wxString GetShortPath(const wxString& path);
    static wxString GetDriveForDevice(const wxString& device);
    static bool IsKnownDevice(const wxString& device);
    static void GetMappedDrives(std::set<wxString>& drives);
    // True when a mapped volume holds a local disk file system (ext2/3/4, xfs, btrfs, f2fs).
    static bool HasNTFSVolume();
    static wxString GetFileSystemName(const wxString& root);
    static wxString GetSystemReservedVolume();
    static bool IsVolumeMountPoint(const wxString& path);
    static bool IsNetworkPath(const wxString& path);
    static bool IsLocalPath(const wxString& path);
    static bool IsUNCPath(const wxString& path);
    // A mount path whose device is a floppy drive (major 2).
    static bool IsFloppy(const wxString& drive);
    // Linux has no object namespace of device links: the name itself.
    static wxString ResolveDosDevice(const wxString& name);

    // Storage details of one drive (external_drive.cpp).
    struct VolumeDetails {
        std::uint32_t interfaceType = 0;  // 4 IEEE 1394, 7 USB, 11 SATA, 0 unknown
        std::uint32_t devInst = 0;        // unused here: the bus device is found from sysfs
        std::uint32_t driveType = 0;      // platform::DRIVE_*
        std::int32_t deviceNumber = -1;   // the whole disk's device number; -1 none
        std::uint32_t removableMedia = 0;
        wxString uniqueId;  // "_:/__<bus device>__/__<serial>__/__<label>__/" for external disks
        unsigned major = 0, minor = 0;  // the volume's device
    };
    // `drive` is a mount path. False when no mounted volume is there.
    static bool GetVolumeDetails(const wxString& drive, VolumeDetails& details);
    // Fills the interface type, removable flag and the bus part of the unique id from sysfs;
    // false when `deviceNumber` is -1.
    static bool QueryStorageDevice(VolumeDetails& details, const std::string& sysRoot = "/sys");
    static bool IsExternalDrive(const wxString& drive);
    static wxString GetExternalDriveId(const wxString& drive);
    // Unmounts the drive's disk and detaches its USB or IEEE 1394 device; up to 3 tries.
    static bool EjectVolume(const wxString& drive);

    static VolumeSignal m_volumesAdded;
    static VolumeSignal m_volumesRemoved;
};

// `path` with a "/" at its end (a mount point's or drive's text).
wxString WithTrailingSlash(const wxString& path);
