/*
 * Loads the local-backup settings into members once, at construction, and serves them from there,
 * so later changes made elsewhere to the settings show only in a newly made object. The store path
 * is not a setting: it is built from the backup path, directory name and machine name, and is
 * rebuilt whenever a setter touches its parts. Update and SetUserEnabled change members under the
 * lock, release it, then pass a copy of the state to the listeners through Fire. SetStoreVolume
 * and SetValidate write their setting without telling listeners.
 */
#include "service/localbackup/local_backup_config.h"

#include <algorithm>

#include <wx/log.h>

#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"

LocalBackupConfig::LocalBackupConfig() {
    // Must come before the reads below, or the path read would be the one from before the
    // migration.
    MigrateLocalBackupPath();
    m_localBackupPath = OptionsSettings::GetLocalBackupPath();
    m_directoryName = RootSettings::GetLocalBackupDirectoryName();
    m_machineName = RootSettings::GetMachineName();
    m_storeVolume = RootSettings::GetLocalBackupStoreVolume();
    m_workQueueFile = RootSettings::GetLocalBackupWorkQueueFile();
    m_maxFileSizeToArchive = OptionsSettings::GetLocalBackupMaxFileSizeToArchive();
    m_maxArchiveSize = OptionsSettings::GetLocalBackupMaxArchiveSize();
    m_userEnabled = OptionsSettings::GetLocalBackupUserEnabled();
    m_hidden = !OptionsSettings::GetShowLocalBackup();
    m_validate = OptionsSettings::GetLocalBackupValidate();
    m_quota = CacheSettings::GetQuota();
    m_storePath = localbackup::BuildStorePath(m_localBackupPath, m_directoryName, m_machineName);
    // An empty work-queue file marks a first run. This comes last because Update rebuilds the
    // store path and writes back the values loaded above.
    if (m_workQueueFile.empty())
        SetDefaults();
}

void LocalBackupConfig::SetDefaults() {
    // The three empty arguments keep the loaded volume, path and machine name; only the queue file
    // changes.
    Update(wxString(), wxString(), wxString(),
           GetDataFilePath(DATA_FILE_FOLDER) + "/local_backup.dat");
}

void LocalBackupConfig::AddListener(LocalBackupConfigListener* listener) {
    std::lock_guard lock(m_lock);
    // Duplicates are not filtered: a listener added twice is called twice and needs two removals.
    m_listeners.push_back(listener);
}

void LocalBackupConfig::RemoveListener(LocalBackupConfigListener* listener) {
    std::lock_guard lock(m_lock);
    auto found = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (found != m_listeners.end())
        m_listeners.erase(found);
}

void LocalBackupConfig::Fire() {
    std::vector<LocalBackupConfigListener*> listeners;
    wxString volume, store, queue;
    bool enabled = false, hidden = false;
    std::int64_t quota = 0;
    {
        std::lock_guard lock(m_lock);
        // Iterating over a copy lets a listener add or remove listeners during its call without
        // invalidating the loop.
        listeners = m_listeners;
        volume = m_storeVolume;
        store = m_storePath;
        queue = m_workQueueFile;
        enabled = m_userEnabled;
        hidden = m_hidden;
        // Passed on raw, so listeners can see 0 or a negative quota, unlike callers of GetQuota.
        quota = m_quota;
    }
    for (LocalBackupConfigListener* listener : listeners) {
        try {
            listener->OnConfigChanged(volume, store, queue, enabled, hidden, quota);
        } catch (...) {
            wxLogError("Unknown Exception: LocalBackupConfig::Fire()");
        }
    }
}

void LocalBackupConfig::Update(const wxString& storeVolume, const wxString& localBackupPath,
                               const wxString& machineName, const wxString& workQueueFile) {
    wxString volume, path, machine, queue;
    {
        std::lock_guard lock(m_lock);
        if (!storeVolume.empty())
            m_storeVolume = storeVolume;
        if (!localBackupPath.empty())
            m_localBackupPath = localBackupPath;
        if (!machineName.empty())
            m_machineName = machineName;
        if (!workQueueFile.empty())
            m_workQueueFile = workQueueFile;
        // Rebuilt under the same lock as its parts, so no getter pairs a new path with an old
        // store path.
        m_storePath =
            localbackup::BuildStorePath(m_localBackupPath, m_directoryName, m_machineName);
        volume = m_storeVolume;
        path = m_localBackupPath;
        machine = m_machineName;
        queue = m_workQueueFile;
    }
    // Runs before the settings are written, so a listener should use the values it is handed
    // rather than read them from the settings.
    Fire();
    if (!OptionsSettings::IsLocalBackupPathForced()) {
        OptionsSettings::SetLocalBackupPath(path);
        RootSettings::SetLocalBackupStoreVolume(volume);
    }
    // Written even when the path is forced, since only the path and volume are withheld then.
    RootSettings::SetMachineName(machine);
    RootSettings::SetLocalBackupWorkQueueFile(queue);
}

// Unlike Update, this writes the volume even when the path is forced; DriveCheck relies on that
// and remakes the store itself.
void LocalBackupConfig::SetStoreVolume(const wxString& volume) {
    std::lock_guard lock(m_lock);
    m_storeVolume = volume;
    RootSettings::SetLocalBackupStoreVolume(volume);
    m_storePath = localbackup::BuildStorePath(m_localBackupPath, m_directoryName, m_machineName);
}

void LocalBackupConfig::SetUserEnabled(bool enabled) {
    bool hidden = false;
    {
        std::lock_guard lock(m_lock);
        // An unchanged value ends here, with no write, no call to listeners and no change to
        // validation.
        if (enabled == m_userEnabled)
            return;
        m_userEnabled = enabled;
        OptionsSettings::SetLocalBackupUserEnabled(enabled);
        hidden = m_hidden;
    }
    Fire();
    // Validation follows the switch only while local backup is shown: enabled with hidden set
    // gives false, as does disabling.
    SetValidate(enabled && !hidden);
}

void LocalBackupConfig::SetValidate(bool validate) {
    std::lock_guard lock(m_lock);
    if (validate == m_validate)
        return;
    m_validate = validate;
    OptionsSettings::SetLocalBackupValidate(validate);
}

// Each getter returns by value, evaluated under the lock, so the result stays valid after a later
// change.
#define LOCAL_CONFIG_GETTER(type, name, expression) \
    type LocalBackupConfig::name() const {          \
        std::lock_guard lock(m_lock);               \
        return expression;                          \
    }
// The archive path and store location are computed on each call from the current members. For
// GetQuota, 0 and -1 both give 18446744073709551615, while 5000 stays 5000.
LOCAL_CONFIG_GETTER(wxString, GetLocalBackupPath, m_localBackupPath)
LOCAL_CONFIG_GETTER(wxString, GetDirectoryName, m_directoryName)
LOCAL_CONFIG_GETTER(wxString, GetMachineName, m_machineName)
LOCAL_CONFIG_GETTER(wxString, GetStoreVolume, m_storeVolume)
LOCAL_CONFIG_GETTER(wxString, GetStorePath, m_storePath)
LOCAL_CONFIG_GETTER(wxString, GetArchivePath, localbackup::ArchiveRootFor(m_storePath))
LOCAL_CONFIG_GETTER(localbackup::StoreLocation, GetStoreLocation,
                    localbackup::StoreLocationFor(m_localBackupPath, m_directoryName,
                                                  m_machineName))
LOCAL_CONFIG_GETTER(wxString, GetWorkQueueFile, m_workQueueFile)
LOCAL_CONFIG_GETTER(std::int64_t, GetMaxFileSizeToArchive, m_maxFileSizeToArchive)
LOCAL_CONFIG_GETTER(std::int64_t, GetMaxArchiveSize, m_maxArchiveSize)
LOCAL_CONFIG_GETTER(bool, GetUserEnabled, m_userEnabled)
LOCAL_CONFIG_GETTER(bool, GetHidden, m_hidden)
LOCAL_CONFIG_GETTER(bool, GetValidate, m_validate)
LOCAL_CONFIG_GETTER(std::uint64_t, GetQuota,
                    m_quota <= 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(m_quota))
#undef LOCAL_CONFIG_GETTER
