/*
 * Implements the btrfs provider as a thin layer over the platform calls. Create, Delete and
 * DeleteLeftovers all derive the folder from the mount point through Folder, so a snapshot is
 * found again from its mount point and id alone.
 */
#include "service/snapshot/snapshot_provider.h"

#include <wx/log.h>

#include "platform/volumesnapshot.h"

const char* const kSnapshotFolderName = ".brelloc-snapshots";

namespace {

// Adds a slash only where there is none: "/" gives "/.brelloc-snapshots" and "/home" gives
// "/home/.brelloc-snapshots".
wxString Folder(const wxString& mountPoint) {
    wxString root = mountPoint;
    if (!root.EndsWith("/")) {
        root += "/";
    }
    return root + kSnapshotFolderName;
}

class BtrfsSnapshotProvider : public SnapshotProvider {
public:
    wxString Name() const override { return "btrfs"; }

    bool Handles(const wxString& mountPoint) const override {
        return platform::isBtrfsPath(mountPoint.utf8_string());
    }

    platform::DWORD Create(const wxString& mountPoint, const wxString& id,
                           wxString& root) const override {
        const wxString folder = Folder(mountPoint);
        // The folder must exist before a snapshot can be put in it; if that fails, its error is
        // returned and no snapshot is tried.
        platform::DWORD error = platform::createSnapshotFolder(folder.utf8_string());
        if (error != 0) {
            return error;
        }
        error = platform::createBtrfsSnapshot(mountPoint.utf8_string(), folder.utf8_string(),
                                              id.utf8_string());
        if (error == 0) {
            // Set only on success, so after an error the caller's root is unchanged.
            root = folder + "/" + id;
        }
        return error;
    }

    platform::DWORD Delete(const wxString& mountPoint, const wxString& id) const override {
        return platform::deleteBtrfsSnapshot(Folder(mountPoint).utf8_string(), id.utf8_string());
    }

    void DeleteLeftovers(const wxString& mountPoint) const override {
        const wxString folder = Folder(mountPoint);
        // Takes every listed entry, whoever made it, so it must run before Create for a new
        // snapshot. A failed deletion is logged and the rest are still tried.
        for (const std::string& name : platform::listSnapshotNames(folder.utf8_string())) {
            platform::DWORD error = platform::deleteBtrfsSnapshot(folder.utf8_string(), name);
            if (error != 0) {
                wxLogWarning("Could not delete the left-over snapshot %s/%s (error %u)", folder,
                             wxString::FromUTF8(name), static_cast<unsigned>(error));
            }
        }
    }
};

}  // namespace

std::unique_ptr<SnapshotProvider> MakeBtrfsSnapshotProvider() {
    return std::make_unique<BtrfsSnapshotProvider>();
}
