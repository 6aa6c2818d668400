// How a volume is snapshotted. A provider makes a read-only, point-in-time copy of the file
// system mounted at a mount point and names the folder where that copy's root is seen; the
// snapshot object (vss_helper.h) picks the provider for each volume and reads every file of the
// volume through that folder. A volume no provider handles is read live.
//
// The btrfs provider snapshots the subvolume mounted at the mount point into the folder
// kSnapshotFolderName at the volume's root (mode 0700, so the copies are no way around the
// files' own rights). Nested subvolumes are not part of the copy: their files are read live.
//
// Providers are stateless and may be used from any thread; nothing throws.
#pragma once

#include <memory>
#include <string>

#include <wx/string.h>

#include "platform/types.h"

// The folder at a volume's root that holds the job's snapshots; scans never enter it.
extern const char* const kSnapshotFolderName;

class SnapshotProvider {
public:
    virtual ~SnapshotProvider() = default;
    virtual wxString Name() const = 0;
    // Whether this provider can snapshot the volume mounted at `mountPoint`.
    virtual bool Handles(const wxString& mountPoint) const = 0;
    // Makes the snapshot `id` of the volume; `root` receives the folder where the copy's root is
    // seen. 0 or a Windows error code.
    virtual platform::DWORD Create(const wxString& mountPoint, const wxString& id,
                                   wxString& root) const = 0;
    // Deletes the snapshot `id` of the volume. 0 or a Windows error code.
    virtual platform::DWORD Delete(const wxString& mountPoint, const wxString& id) const = 0;
    // Deletes the snapshots an ended process left on the volume (its folder's entries).
    virtual void DeleteLeftovers(const wxString& mountPoint) const = 0;
};

std::unique_ptr<SnapshotProvider> MakeBtrfsSnapshotProvider();
