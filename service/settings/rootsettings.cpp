/*
 * Maps settings and file kinds to registry values and paths. Text values go through two helpers
 * that open the root key anew on each call and turn a missing key or value into an empty text or
 * false. Configuration and data paths share two cached folders, which are looked up under one
 * mutex and copied out before the file name is appended. The getters of the machine and backup
 * directory names first run a migration that splits an older combined value, so they see what it
 * held.
 */
#include "service/settings/rootsettings.h"

#include <wx/buffer.h>

#include <filesystem>
#include <mutex>

#include "platform/locations.h"
#include "service/settings/logsilence.h"
#include "service/settings/machineidentity.h"
#include "service/settings/optionssettings.h"
#include "service/settings/wxregkey.h"

namespace {

namespace fs = std::filesystem;

// A function-local static is built on first use, so a path asked for while other globals are still
// being initialised finds the mutex ready; the two folder caches below work the same way.
std::mutex& foldersMutex() {
    static std::mutex mutex;
    return mutex;
}
fs::path& configFolder() {
    static fs::path folder;
    return folder;
}
fs::path& dataFolder() {
    static fs::path folder;
    return folder;
}

wxString readRootValue(const wxString& root, const wxString& name) {
    ScopedLogSilence quiet;
    wxRegKey key(root);
    wxString value;
    if (!key.Exists(wxRegKey::Read) || !key.QueryValue(name, value))
        return wxString();
    return value;
}

bool writeRootValue(const wxString& root, const wxString& name, const wxString& value) {
    ScopedLogSilence quiet;
    wxRegKey key(root);
    return key.Exists(wxRegKey::Read) && key.SetValue(name, value);
}

// The folder a root value names, else the default; empty until it exists. Holds the mutex.
fs::path resolveFolder(fs::path& cache, const char* valueName, const fs::path& fallback) {
    // Only a folder that was found is cached. The failure return below leaves the cache empty, so
    // a folder created later is picked up.
    if (!cache.empty())
        return cache;
    wxString configured = readRootValue(GetMachineRootKeyPath(), valueName);
    fs::path folder = configured.empty() ? fallback : fs::path(configured.utf8_string());
    std::error_code ec;
    // Given an error code, is_directory reports a failed check as false instead of throwing.
    if (folder.empty() || !folder.is_absolute() || !fs::is_directory(folder, ec))
        return {};
    cache = fs::weakly_canonical(folder, ec);
    // On error weakly_canonical returns an empty path, which would pass for a missing folder, so
    // the folder as configured is put back.
    if (ec)
        cache = folder;
    return cache;
}

// An empty folder must stay empty: appending the name to it would give a path relative to the
// working directory. An empty name returns the folder itself, because folder / "" would add a
// trailing slash.
wxString join(const fs::path& folder, const std::string& name) {
    if (folder.empty())
        return wxString();
    fs::path path = name.empty() ? folder : folder / name;
    return wxString::FromUTF8(path.string());
}

}  // namespace

wxString GetSettingsRootName() {
    return wxString::FromUTF8(platform::productCodeName());
}

wxString GetMachineRootKeyPath() {
    return "HKLM\\Software\\" + GetSettingsRootName();
}

wxString GetUserRootKeyPath() {
    return "HKCU\\Software\\" + GetSettingsRootName();
}

wxString GetForcedRootKeyPath() {
    return GetMachineRootKeyPath() + "\\forced";
}

wxString GetConfigFilePath(int kind) {
    fs::path folder;
    {
        std::lock_guard lock(foldersMutex());
        folder = resolveFolder(configFolder(), "ConfigPath", platform::serviceConfigDir());
    }
    const std::string code = platform::productCodeName();
    switch (kind) {
        case CONFIG_FILE_CONF:
            return join(folder, "conf.dat");
        case CONFIG_FILE_USER_KEY:
            return join(folder, code + "key.dat");
        case CONFIG_FILE_USER_KEY_ENC:
            return join(folder, code + "key.enc");
        case CONFIG_FILE_FOLDER:
            return join(folder, "");
        default:
            return wxString();
    }
}

wxString GetDataFilePath(int kind) {
    fs::path folder;
    {
        std::lock_guard lock(foldersMutex());
        folder = resolveFolder(dataFolder(), "DataPath", platform::serviceDataDir());
    }
    // Indexed by DataFileKind, so the order must follow the enum. The empty texts at 1 and 6 hold
    // the places of the log and the folder, which are answered before the lookup.
    static const char* const names[] = {
        "state.dat",    "", "changes.dat",  "filter_raw.log", "cache.dat",
        "simple.map",   "", "manifest.dat", "network.dat",    "resume.dat",
        "scancache.dat"};
    if (kind == DATA_FILE_LOG)
        return join(folder, "logs/" + platform::productCodeName() + ".log");
    if (kind == DATA_FILE_FOLDER)
        return join(folder, "");
    // The upper bound must stay the table's last index, 10 for its 11 names.
    if (kind < 0 || kind > DATA_FILE_SCAN_CACHE)
        return wxString();
    return join(folder, names[kind]);
}

// Takes the service's configuration folder directly: a "ConfigPath" value does not move the rule
// files, and the folder is not checked for existence.
wxString GetFilterRuleFilePath(int kind) {
    fs::path folder = platform::serviceConfigDir();
    const std::string code = platform::productCodeName();
    switch (kind) {
        case 0:
            return join(folder, code + ".flt");
        case 1:
            return join(folder, code + ".blk");
        case 2:
            return join(folder, "");
        default:
            return wxString();
    }
}

bool IsReservedDataFileName(const wxString& name) {
    // Wide literals: asked for every file sent, and a narrow one is converted at each compare.
    return name == L"simple.map" || name == L"client.log" || name == L"conf.dat" ||
           name.compare(0, 4, L"VSS/") == 0;
}

void ResetSettingsFoldersForTesting() {
    std::lock_guard lock(foldersMutex());
    configFolder().clear();
    dataFolder().clear();
}

// Defines a getter and setter pair for one value under the machine root. Values that need the
// migration first are written out by hand below instead.
#define ROOT_VALUE(getter, setter, valueName)                             \
    wxString RootSettings::getter() {                                     \
        return readRootValue(GetMachineRootKeyPath(), valueName);         \
    }                                                                     \
    bool RootSettings::setter(const wxString& value) {                    \
        return writeRootValue(GetMachineRootKeyPath(), valueName, value); \
    }

ROOT_VALUE(GetLocalBackupStoreVolume, SetLocalBackupStoreVolume, "LocalBackupStoreVolume")
ROOT_VALUE(GetLocalBackupWorkQueueFile, SetLocalBackupWorkQueueFile, "LocalBackupWorkQueueFile")

#undef ROOT_VALUE

wxString RootSettings::GetMachineName() {
    MigrateLocalBackupPath();
    return readRootValue(GetMachineRootKeyPath(), "MachineName");
}

bool RootSettings::SetMachineName(const wxString& value) {
    return writeRootValue(GetMachineRootKeyPath(), "MachineName", value);
}

wxString RootSettings::GetLocalBackupDirectoryName() {
    MigrateLocalBackupPath();
    return readRootValue(GetMachineRootKeyPath(), "LocalBackupDirectoryName");
}

bool RootSettings::SetLocalBackupDirectoryName(const wxString& value) {
    return writeRootValue(GetMachineRootKeyPath(), "LocalBackupDirectoryName", value);
}

void MigrateLocalBackupPath() {
    const wxString old = readRootValue(GetMachineRootKeyPath(), "LocalBackupStore");
    // For "/srv/bk/node/pc1" machineAt is 12 and directoryAt 7, which gives machine "pc1",
    // directory "node" (4 characters from 8) and path "/srv/bk/" with its slash kept.
    const size_t machineAt = old.rfind('/');
    // A slash at 0 leaves nothing before it to split, and machineAt - 1 would wrap round to npos
    // and make the next search find the same slash again.
    if (old.empty() || machineAt == wxString::npos || machineAt == 0)
        return;
    const size_t directoryAt = old.rfind('/', machineAt - 1);
    // Old versions always wrote path, directory and machine; a value without all three is
    // left as it is rather than split into a guess.
    if (directoryAt == wxString::npos)
        return;
    const wxString machine = old.Mid(machineAt + 1);
    const wxString directory = old.Mid(directoryAt + 1, machineAt - directoryAt - 1);
    const wxString path = old.Left(directoryAt + 1);
    if (!OptionsSettings::IsLocalBackupPathForced())
        OptionsSettings::SetLocalBackupPath(path);
    writeRootValue(GetMachineRootKeyPath(), "LocalBackupDirectoryName", directory);
    writeRootValue(GetMachineRootKeyPath(), "MachineName", machine);
    ScopedLogSilence quiet;
    wxRegKey key(GetMachineRootKeyPath());
    // Deleted last: as long as the old value is there, a run that was cut short is repeated by the
    // next getter that migrates.
    key.DeleteValue("LocalBackupStore");
}

// The root is passed as a function name and called on each read, so one macro serves both the
// machine and the user layer.
#define ROOT_VALUE_GETTER(getter, root, valueName) \
    wxString RootSettings::getter() {              \
        return readRootValue(root(), valueName);   \
    }

ROOT_VALUE_GETTER(GetConfigApplication, GetMachineRootKeyPath, "ConfigApplication")
ROOT_VALUE_GETTER(GetStatusApplication, GetMachineRootKeyPath, "StatusApplication")
ROOT_VALUE_GETTER(GetAppVersion, GetUserRootKeyPath, "AppVersion")
ROOT_VALUE_GETTER(GetDomainIdOverride, GetMachineRootKeyPath, "domain_id")
ROOT_VALUE_GETTER(GetOU, GetMachineRootKeyPath, "OU")
ROOT_VALUE_GETTER(GetRegion, GetMachineRootKeyPath, "region")
ROOT_VALUE_GETTER(GetInstallLang, GetMachineRootKeyPath, "installlang")

#undef ROOT_VALUE_GETTER

bool RootSettings::SetAppVersion(const wxString& value) {
    return writeRootValue(GetUserRootKeyPath(), "AppVersion", value);
}

wxString RootSettings::GetMachineId() {
    wxMemoryBuffer bytes;
    {
        ScopedLogSilence quiet;
        wxRegKey key(GetMachineRootKeyPath());
        // A failed read is reduced to zero length, so it takes the same computed fallback as a
        // value stored empty.
        if (!key.Exists(wxRegKey::Read) || !key.QueryValue("MachineId", bytes))
            bytes.SetDataLen(0);
    }
    if (bytes.GetDataLen() == 0)
        return ComputeMachineId();
    return LowerCaseHex(bytes.GetData(), bytes.GetDataLen());
}
