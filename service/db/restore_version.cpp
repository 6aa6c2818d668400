/*
 * Looks up a file's version in the manifest, looks again for a valid one when the newest was asked
 * for, and turns the result into a restore queue entry.
 */
#include "service/db/restore_version.h"

#include "service/db/sqlite_manifest.h"

std::unique_ptr<ManifestEntry> RestorableVersion(SqliteManifest& manifest, const wxString& file,
                                                 std::int64_t version) {
    std::unique_ptr<ManifestEntry> patch = manifest.GetPatchInfo(nullptr, file, version);
    if (patch && version == -1 && patch->backuptime > 1) {
        // An explicit version is taken as found; only -1 is looked up again, starting from the
        // backup time just found.
        patch = manifest.GetPreviousValidPatchInfo(file, patch->backuptime, nullptr);
    }
    if (!patch || patch->IsDeletion()) {
        return nullptr;
    }
    return patch;
}

RestoreFileEntry RestoreEntryOf(const wxString& file, const ManifestEntry& version,
                                const wxString& target) {
    return RestoreFileEntry(file, target, version.filesize, false, version.ctime, version.mtime,
                            version.backuptime, static_cast<int>(version.attribs), 0);
}
