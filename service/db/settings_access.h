// The few settings the local stores read and write, and the current thread's cancellation, as
// one small interface: start-up installs the implementation over the service's settings;
// until then (and in tests) a process-wide in-memory one answers with the defaults.
//
// Any thread may call these; implementations are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The schedule facts a history entry carries, as the schedule settings give them now.
struct HistoryScheduleInfo {
    int scheduleType = 0;   // 3 automatic, 2 scheduled, 14 scheduled with the automatic fallback
    int skippedBackup = 0;  // backup intervals elapsed since the last successful backup
    int nextBackup = 0;     // whole hours until the next scheduled backup; -1 while suspended
    std::time_t stateSuspendedDate = 0;
    bool operator==(const HistoryScheduleInfo&) const = default;
};

// A value that a server configuration writes into a setting.
struct SettingValue {
    enum Kind { dword, text, binary } kind = dword;
    std::uint32_t number = 0;
    std::string bytes;  // UTF-8 text, or the binary value
    bool operator==(const SettingValue&) const = default;
};

class DatabaseSettings {
public:
    virtual ~DatabaseSettings() = default;
    // state "manifestnumber": which numbered manifest copy is current.
    virtual int GetManifestNumber() = 0;
    // cache "dataretention_days": 0 or less means no retention.
    virtual int GetDataRetentionDays() = 0;
    // options "drp_enabled": whether the server may mark versions invalid.
    virtual bool GetDrpEnabled() = 0;
    // state "file_states_dirty" and "recoverfilestates".
    virtual void SetFileStatesDirty(bool dirty) = 0;
    virtual void SetRecoverFileStates(bool recover) = 0;
    // state "set_scan", "fs_scan", "vss_scan": the next backup rescans sets, base folders or
    // shadow-copy sets.
    virtual void SetSetScan(bool scan) = 0;
    virtual void SetFsScan(bool scan) = 0;
    virtual void SetVssScan(bool scan) = 0;
    // state "file_states_initialized" and "filesystem_table_fixed", written once an upgrade or
    // a new configuration made them true.
    virtual void SetFileStatesInitialized(int value) = 0;
    virtual void SetFilesystemTableFixed(int value) = 0;
    // The machine's id with the account service (root "machine_id").
    virtual std::string GetMachineId() = 0;
    // Whether the current thread's owner asked it to end (long loops stop then).
    virtual bool CurrentThreadAskedToEnd() = 0;

    // userinfo "encryption_type": 17 a personal key with AES-256 (16-byte blocks), others 8.
    virtual int GetEncryptionType() = 0;
    // The file name whose scan steps are traced (the scan log's path of interest); empty: none.
    virtual std::string GetScanLogPathOfInterest() = 0;
    // options "showinternalrestores": the history lists restores the service made for itself.
    virtual bool GetShowInternalRestores() = 0;

    // What applying a server configuration reads and writes. Parameters are named
    // "<section>.<key>", the same text as their forced flags.
    // state "localconfigmtime".
    virtual void SetLocalConfigMTime(std::time_t when) = 0;
    // Empties the pinned-value caches of the sections "options", "scheduling" and "userinfo".
    virtual void EmptyPinnedCaches() = 0;
    virtual void SetForced(const std::string& name, bool forced) = 0;
    // The names whose forced flag is set now.
    virtual std::vector<std::string> ForcedNames() = 0;
    // Writes a value of "options", "scheduling" or "userinfo" (text and binary values of
    // "userinfo" are stored protected).
    virtual void WriteSetting(const std::string& section, const std::string& key,
                              const SettingValue& value) = 0;
    // options "graylist", "vssbackupsetsupport" and "localbackuppath".
    virtual bool GetGraylist() = 0;
    virtual bool GetVssBackupSetSupport() = 0;
    virtual std::string GetLocalBackupPath() = 0;
    // Sets options "localbackuppath" and the root value "LocalBackupStoreVolume" with the
    // path's volume.
    virtual void SetLocalBackupPath(const std::string& path) = 0;
    // The credentials of a network-share local backup target, kept as the secrets they are.
    virtual void SetLocalBackupShareCredentials(const std::string& user,
                                                const std::string& password) = 0;
    // The schedule facts of a history entry finished now.
    virtual HistoryScheduleInfo GetHistoryScheduleInfo() = 0;
};

// In-memory values, for tests and for the time before start-up installs the real ones.
class MemoryDatabaseSettings : public DatabaseSettings {
public:
    int GetManifestNumber() override { return manifestNumber; }
    int GetDataRetentionDays() override { return retentionDays; }
    bool GetDrpEnabled() override { return drpEnabled; }
    void SetFileStatesDirty(bool dirty) override { fileStatesDirty = dirty; }
    void SetRecoverFileStates(bool recover) override { recoverFileStates = recover; }
    void SetSetScan(bool scan) override { setScan = scan; }
    void SetFsScan(bool scan) override { fsScan = scan; }
    void SetVssScan(bool scan) override { vssScan = scan; }
    void SetFileStatesInitialized(int value) override { fileStatesInitialized = value; }
    void SetFilesystemTableFixed(int value) override { filesystemTableFixed = value; }
    std::string GetMachineId() override { return machineId; }
    bool CurrentThreadAskedToEnd() override { return cancel && cancel(); }
    int GetEncryptionType() override { return encryptionType; }
    std::string GetScanLogPathOfInterest() override { return scanLogPathOfInterest; }
    bool GetShowInternalRestores() override { return showInternalRestores; }
    void SetLocalConfigMTime(std::time_t when) override { localConfigMTime = when; }
    void EmptyPinnedCaches() override { ++cacheEmptied; }
    void SetForced(const std::string& name, bool forced) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (forced)
            forcedNames.insert(name);
        else
            forcedNames.erase(name);
    }
    std::vector<std::string> ForcedNames() override {
        std::lock_guard<std::mutex> lock(mutex);
        return {forcedNames.begin(), forcedNames.end()};
    }
    void WriteSetting(const std::string& section, const std::string& key,
                      const SettingValue& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        written[section + "." + key] = value;
        ++writes;
    }
    bool GetGraylist() override { return graylist; }
    bool GetVssBackupSetSupport() override { return vssBackupSetSupport; }
    std::string GetLocalBackupPath() override { return localBackupPath; }
    void SetLocalBackupPath(const std::string& path) override { localBackupPath = path; }
    void SetLocalBackupShareCredentials(const std::string& user,
                                        const std::string& password) override {
        shareUser = user;
        sharePassword = password;
    }
    HistoryScheduleInfo GetHistoryScheduleInfo() override { return scheduleInfo; }

    std::atomic<int> manifestNumber{0};
    std::atomic<int> retentionDays{-1};
    std::atomic<bool> drpEnabled{false};
    std::atomic<bool> fileStatesDirty{false};
    std::atomic<bool> recoverFileStates{false};
    std::atomic<bool> setScan{false};
    std::atomic<bool> fsScan{false};
    std::atomic<bool> vssScan{false};
    std::atomic<int> fileStatesInitialized{0};
    std::atomic<int> filesystemTableFixed{0};
    std::string machineId = "machine";
    std::atomic<std::time_t> localConfigMTime{0};
    std::atomic<int> cacheEmptied{0};
    std::atomic<int> writes{0};
    std::mutex mutex;
    std::set<std::string> forcedNames;
    std::map<std::string, SettingValue> written;
    std::atomic<int> encryptionType{0};
    std::string scanLogPathOfInterest;
    bool showInternalRestores = false;
    bool graylist = false;
    bool vssBackupSetSupport = false;
    std::string localBackupPath, shareUser, sharePassword;
    HistoryScheduleInfo scheduleInfo;
    // Set before the stores run; not changed while they do.
    std::function<bool()> cancel;
};

// The installed settings (the in-memory ones until SetDatabaseSettings).
DatabaseSettings& GetDatabaseSettings();
// Installs `settings` (not owned; must outlive every store); nullptr restores the in-memory one.
void SetDatabaseSettings(DatabaseSettings* settings);
