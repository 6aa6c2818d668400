// The few settings the local stores read and write, and the current thread's cancellation, as
// one small interface: start-up installs the implementation over the service's settings;
// until then (and in tests) a process-wide in-memory one answers with the defaults.
//
// Any thread may call these; implementations are thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <string>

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
    // Set before the stores run; not changed while they do.
    std::function<bool()> cancel;
};

// The installed settings (the in-memory ones until SetDatabaseSettings).
DatabaseSettings& GetDatabaseSettings();
// Installs `settings` (not owned; must outlive every store); nullptr restores the in-memory one.
void SetDatabaseSettings(DatabaseSettings* settings);
