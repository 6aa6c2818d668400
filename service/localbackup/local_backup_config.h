// LocalBackupConfig: a snapshot of the local-backup settings, read once when made, kept under
// one lock, changed through a few setters that write the settings too, and announced to
// listeners (the controller). Short-lived copies tell other code where the store is.
//
// Thread safety: every call takes the object's lock; listeners are called after it is released,
// with copies of the values, so the order of locks is always listener's, then this one's.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <wx/string.h>

#include "service/localbackup/local_backup_paths.h"

class LocalBackupConfigListener {
public:
    virtual ~LocalBackupConfigListener() = default;
    virtual void OnConfigChanged(const wxString& storeVolume, const wxString& storePath,
                                 const wxString& workQueueFile, bool userEnabled, bool hidden,
                                 std::int64_t quota) = 0;
};

class LocalBackupConfig {
public:
    // Reads every value (after MigrateLocalBackupPath); a first run gets its work-queue file.
    LocalBackupConfig();

    void AddListener(LocalBackupConfigListener* listener);
    void RemoveListener(LocalBackupConfigListener* listener);
    void Fire();

    // Non-empty arguments replace their values; the store path follows; listeners are told and
    // the settings written (the path and volume only when the path is not forced).
    void Update(const wxString& storeVolume, const wxString& localBackupPath,
                const wxString& machineName, const wxString& workQueueFile);
    void SetStoreVolume(const wxString& volume);
    void SetUserEnabled(bool enabled);
    void SetValidate(bool validate);

    wxString GetLocalBackupPath() const;
    wxString GetDirectoryName() const;
    wxString GetMachineName() const;
    wxString GetStoreVolume() const;
    wxString GetStorePath() const;
    wxString GetArchivePath() const;
    localbackup::StoreLocation GetStoreLocation() const;
    wxString GetWorkQueueFile() const;
    std::int64_t GetMaxFileSizeToArchive() const;
    std::int64_t GetMaxArchiveSize() const;
    bool GetUserEnabled() const;
    bool GetHidden() const;
    bool GetValidate() const;
    // The quota in bytes; all ones when none is set (0, or -1 for "unlimited").
    std::uint64_t GetQuota() const;

private:
    void SetDefaults();

    mutable std::recursive_mutex m_lock;
    std::vector<LocalBackupConfigListener*> m_listeners;
    wxString m_localBackupPath, m_directoryName, m_machineName, m_storeVolume, m_storePath;
    wxString m_workQueueFile;
    std::int64_t m_maxFileSizeToArchive = -1, m_maxArchiveSize = -1, m_quota = 0;
    bool m_userEnabled = false, m_hidden = false, m_validate = true;
};
