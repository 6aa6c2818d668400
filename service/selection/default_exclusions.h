// What is never backed up, whatever the user selects: the kernel's and the system's virtual
// and volatile folders, temporary and cache folders, lost+found, Trash folders, swap files, the
// service's own folders and the local backup store. Kept as a process-wide selection tree in
// which the mark 0x20 means "excluded by default".
//
// The tree is built on first use and rebuilt on request (the filter handler forces a rebuild
// now and then); a reader keeps the tree it took until it releases it. Any thread.
#pragma once

#include <functional>
#include <mutex>

#include "service/selection/backup_filesystem.h"

// One process-wide tree behind a lock that guards only the pointer.
class SharedTreeHolder {
public:
    using Factory = std::function<BackupFilesystem*()>;
    explicit SharedTreeHolder(Factory factory) : m_factory(std::move(factory)) {}
    ~SharedTreeHolder();

    // The current tree with one reference for the caller (Release it), built when there is
    // none (or always with `force`); null when there is none and `doNotCreate` is set.
    BackupFilesystem* Get(bool force, bool doNotCreate);
    // Replaces how trees are built and drops the current one (tests).
    void SetFactory(Factory factory);

private:
    Factory m_factory;
    BackupFilesystem* m_instance = nullptr;
    std::mutex m_lock;
};

SharedTreeHolder& DefaultExclusionHolder();
SharedTreeHolder& ProfileDefaultsHolder();

// The default-exclusion tree with a reference for the caller.
BackupFilesystem* GetDefaultExclusionFilesystem();
bool IsDefaultExcluded(const wxString& path);
inline bool IsNotDefaultExcluded(const wxString& path) {
    return !IsDefaultExcluded(path);
}

// The whole list; with `graylist` the system folders of AddProfileDefaults stay selectable.
BackupFilesystem* BuildDefaultExclusionFilesystem(bool graylist);
// The system folders (/usr, /bin, /sbin, /lib*, /boot) and every profile's cache folder.
void AddProfileDefaults(BackupFilesystem& tree);
BackupFilesystem* CreateProfileDefaultsFilesystem();
