// The local stores' settings over the service's settings sections (installed at start-up with
// SetDatabaseSettings). Threads: any. Nothing throws.
#pragma once

#include <wx/datetime.h>

#include "service/db/settings_access.h"

namespace brelloc::app {

class ServiceDatabaseSettings : public DatabaseSettings {
public:
    int GetManifestNumber() override;
    int GetDataRetentionDays() override;
    bool GetDrpEnabled() override;
    void SetFileStatesDirty(bool dirty) override;
    void SetRecoverFileStates(bool recover) override;
    void SetSetScan(bool scan) override;
    void SetFsScan(bool scan) override;
    void SetVssScan(bool scan) override;
    void SetFileStatesInitialized(int value) override;
    void SetFilesystemTableFixed(int value) override;
    std::string GetMachineId() override;
    bool CurrentThreadAskedToEnd() override;
    int GetEncryptionType() override;
    std::string GetScanLogPathOfInterest() override;
    bool GetShowInternalRestores() override;
    void SetLocalConfigMTime(std::time_t when) override;
    void EmptyPinnedCaches() override;
    void SetForced(const std::string& name, bool forced) override;
    std::vector<std::string> ForcedNames() override;
    void WriteSetting(const std::string& section, const std::string& key,
                      const SettingValue& value) override;
    bool GetGraylist() override;
    bool GetVssBackupSetSupport() override;
    std::string GetLocalBackupPath() override;
    void SetLocalBackupPath(const std::string& path) override;
    // Kept as protected values of "options" until the local-backup code takes them over.
    void SetLocalBackupShareCredentials(const std::string& user,
                                        const std::string& password) override;
    HistoryScheduleInfo GetHistoryScheduleInfo() override;
};

// The schedule facts of a history entry finished at `now` (local time). Without a recorded
// successful backup no interval counts as skipped.
HistoryScheduleInfo HistoryScheduleInfoAt(const wxDateTime& now);

}  // namespace brelloc::app
