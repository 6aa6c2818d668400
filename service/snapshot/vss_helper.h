// VSSHelper: the snapshot object of one backup. It gathers the volumes that hold selected
// files, snapshots each with the provider that handles it (snapshot_provider.h) at one moment,
// hands out the path through which each file is read, describes the snapshot set for the job
// (VolumePathMap) and removes the snapshots when it is destroyed.
//
// A volume that no provider handles is read live (IsLiveRead): its files are read where they
// are, and the upload hashes each again while it sends it, so a file changed since it was
// prepared is not recorded as sent; this is logged once per volume. Linux has no snapshot writers:
// the writer list is empty unless saved writer documents were loaded (writer_metadata.h), and
// component selection finds nothing.
//
// Calling order as on Windows: ChooseProvider, InitializeForBackup, StartSnapshotSet,
// AddVolume..., DoSnapshot, reading (MapPath, GetSnapshotPath), BackupComplete, destructor.
// One thread at a time; waits are short (an ioctl per volume). Nothing throws but bad_alloc.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/volumesnapshot.h"
#include "service/helpers/snapshotpaths.h"
#include "service/snapshot/snapshot_provider.h"
#include "service/snapshot/writer_metadata.h"

class VSSHelper {
public:
    struct SnapshotEntry {
        wxString mountPoint;  // the live volume's mount point, no trailing "/" but for "/"
        wxString root;        // where the copy's root is seen; the mount point when read live
        std::int64_t creationTime = -1;  // FILETIME
        unsigned major = 0, minor = 0;   // the live volume's device (a btrfs subvolume's own)
        bool live = true;
        const SnapshotProvider* provider = nullptr;
        wxString id;
    };

    // With no providers given, the btrfs provider.
    VSSHelper();
    explicit VSSHelper(std::vector<std::unique_ptr<SnapshotProvider>> providers);
    ~VSSHelper();
    VSSHelper(const VSSHelper&) = delete;
    VSSHelper& operator=(const VSSHelper&) = delete;

    // Options "snapshotprovider": "live" turns snapshots off, another name keeps only the
    // provider of that name; empty or unknown keeps all. Returns the choice ("" for all).
    wxString ChooseProvider();
    bool InitializeForBackup(const wxString& provider);
    bool StartSnapshotSet(bool selectComponents);
    // Puts the volume holding `path` into the set (once per volume). False when the path lies on
    // no mounted volume.
    bool AddVolume(const wxString& path);
    bool SelectComponentByName(const wxString& writerId, const wxString& component, bool addVolumes,
                               bool forBackup);
    bool SelectWriterComponents(const wxString& writerId, bool addVolumes, bool forBackup);
    // Snapshots every volume of the set. False ("No Volume is added.") when none was added;
    // a volume whose provider fails is read live (logged).
    bool DoSnapshot();
    // FILETIME of the volume's snapshot, or of the set (the latest) for an empty text; -1 none.
    std::int64_t GetSnapshotTime(const wxString& volume);
    // FILETIME of the snapshot `path` is read from (MapPath): its own volume's, which may be
    // earlier than the set's; -1 when it is read live.
    std::int64_t SnapshotTimeOf(const wxString& path) const;
    // The earliest FILETIME of the set's volumes; -1 none. What changed after it may be missing
    // from some volume's snapshot.
    std::int64_t EarliestSnapshotTime() const;
    // The path of `rest` (beginning with "/") of the volume inside the snapshot; empty when the
    // volume is not in the set.
    wxString GetSnapshotPath(const wxString& volume, const wxString& rest) const;
    // The path through which the live `path` is read: inside a snapshot when its volume (and
    // subvolume) was snapshotted, else the path itself.
    wxString MapPath(const wxString& path) const;
    // Whether `path` is read live (no snapshot covers it), so that its reader checks it again.
    bool IsLiveRead(const wxString& path) const;
    // Whether `path` is the snapshot folder of a volume of the set (walks skip it).
    bool IsSnapshotFolder(const wxString& path) const;
    bool BackupComplete(bool succeeded);
    bool ReportWriterFailures(const wxString& stage);
    // A new description of the set for the job (the caller owns it).
    VolumePathMap* FillVolumePathMap();

    // The writers (saved documents only on Linux).
    WriterSet& Writers() { return m_writers; }
    const WriterSet& Writers() const { return m_writers; }
    const std::map<wxString, SnapshotEntry>& Snapshots() const { return m_snapshots; }
    const wxString& SnapshotSetId() const { return m_setId; }

private:
    const SnapshotEntry* EntryFor(const wxString& path) const;
    void DeleteSnapshots();

    std::vector<std::unique_ptr<SnapshotProvider>> m_providers;
    wxString m_choice;
    bool m_initialized = false;
    bool m_pending = false;
    wxString m_setId;
    std::map<wxString, SnapshotEntry> m_snapshots;  // by mount point
    WriterSet m_writers;
};
