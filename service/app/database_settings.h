// The local stores' settings over the service's settings sections (installed at start-up with
// SetDatabaseSettings). Threads: any. Nothing throws.
#pragma once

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
};

}  // namespace brelloc::app
