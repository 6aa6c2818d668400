// Where the installation keeps its settings and files: the product's root key in the machine
// and user layers, the forced-flag key, the values stored directly under the machine root, and
// the path of every configuration and data file.
//
// Folders: the root values "ConfigPath" and "DataPath" when set, else the service's folders of
// platform/locations.h. A folder that is not set or does not exist gives an empty path for
// every kind (callers refuse an empty path; nothing lands in "/"); it is looked up again on the
// next call until it exists, and then kept for the life of the process.
//
// Thread safety: any thread; the folder lookups are serialised. Nothing throws.
#pragma once

#include <wx/string.h>

// The root key's name ("Software\<name>" in both layers): the product code name.
wxString GetSettingsRootName();
wxString GetMachineRootKeyPath();  // "HKLM\Software\<name>"
wxString GetUserRootKeyPath();     // "HKCU\Software\<name>"
wxString GetForcedRootKeyPath();   // the machine root followed by "\forced"

enum ConfigFileKind {
    CONFIG_FILE_CONF = 0,          // conf.dat
    CONFIG_FILE_USER_KEY = 1,      // <code>key.dat
    CONFIG_FILE_USER_KEY_ENC = 2,  // <code>key.enc
    CONFIG_FILE_FOLDER = 3,
};
enum DataFileKind {
    DATA_FILE_STATE = 0,       // state.dat
    DATA_FILE_LOG = 1,         // logs/<code>.log
    DATA_FILE_CHANGES = 2,     // changes.dat
    DATA_FILE_FILTER_LOG = 3,  // filter_raw.log
    DATA_FILE_CACHE = 4,       // cache.dat
    DATA_FILE_SIMPLE_MAP = 5,  // simple.map
    DATA_FILE_FOLDER = 6,
    DATA_FILE_MANIFEST = 7,     // manifest.dat
    DATA_FILE_NETWORK = 8,      // network.dat
    DATA_FILE_RESUME = 9,       // resume.dat
    DATA_FILE_SCAN_CACHE = 10,  // scancache.dat
};

// Empty for an unknown kind or a folder that cannot be had.
wxString GetConfigFilePath(int kind);
wxString GetDataFilePath(int kind);
// The filter driver's rule files: 0 including rules (<code>.flt), 1 excluding rules
// (<code>.blk), 2 their folder (the service's configuration folder).
wxString GetFilterRuleFilePath(int kind);
// "simple.map", "client.log", "conf.dat" exactly, or a name below "VSS/".
bool IsReservedDataFileName(const wxString& name);

// Values directly under the machine root (REG_SZ), read and written on every call without a
// cache. A missing root key or value reads as an empty text; setters write only when the root
// key exists and report whether they wrote.
class RootSettings {
public:
    static wxString GetConfigApplication();
    static wxString GetStatusApplication();
    static wxString GetMachineName();
    static bool SetMachineName(const wxString& value);
    static wxString GetLocalBackupDirectoryName();
    static bool SetLocalBackupDirectoryName(const wxString& value);
    static wxString GetLocalBackupStoreVolume();
    static bool SetLocalBackupStoreVolume(const wxString& value);
    static wxString GetLocalBackupWorkQueueFile();
    static bool SetLocalBackupWorkQueueFile(const wxString& value);
    // Under the user root.
    static wxString GetAppVersion();
    static bool SetAppVersion(const wxString& value);
    static wxString GetDomainIdOverride();  // "domain_id"
    static wxString GetOU();                // "OU"
    static wxString GetRegion();            // "region"
    static wxString GetInstallLang();       // "installlang"
    // "MachineId" as lower-case hexadecimal when set and not empty, else the identifier
    // computed from the machine's name and hashes (ComputeMachineId, machineidentity.h).
    static wxString GetMachineId();
};

// Moves an old single local-backup value (root "LocalBackupStore", "<path>/<directory>/<machine>")
// into options "localbackuppath" ("<path>/", not written while forced) and the root values
// "LocalBackupDirectoryName" and "MachineName", then deletes it. Does nothing without the old
// value, or when it lacks one of the three parts (it is then left as it is). The getters of
// those three values run it before they read.
void MigrateLocalBackupPath();

// Tests only: forgets the folders found so far.
void ResetSettingsFoldersForTesting();
