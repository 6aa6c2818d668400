#include <wx/init.h>

#include <cstdio>
#include <filesystem>

#include "platform/processmemory.h"
#include "platform/service.h"
#include "service/branding/branding.h"
#include "service/cli/command_line.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::cli {

void PrepareHostProcess() {
    platform::blockControlSignals();
    platform::setBelowNormalPriority();
    // A backup's scan, prepare, send and cipher threads each take turns at large short-lived
    // allocations, and an arena holds on to the free memory of its own peak: with an arena each,
    // every one kept its peak resident (7 MiB of a first backup's peak); two shared arenas still
    // kept about 20 MiB free in the second one through the upload, where one arena reuses every
    // thread's freed memory (7.5 MiB less at a first backup's peak, no measurable processor
    // time: each thread's cache serves most small blocks without the arena's lock).
    platform::limitHeapArenas(1);
}

// The command line prints its answer and its errors (cli_log.h): it never opens the service's
// log, whose file other users cannot open and whose level lines are the service's.
int RunCommandLineHost(int argc, char** argv, const HostCommands& host) {
    wxInitializer toolkit;
    Branding::Load();
    if (!Branding::IsLoaded()) {
        const std::string program = std::filesystem::path(argv[0]).filename().string();
        std::fprintf(stderr, "Unable to Start %s: oem.dll Not Found\n", program.c_str());
        return 2;
    }
    InitBrandedSettingsDefaults();
    static StoredValueCipher cipher;
    SettingsSection::SetSecretCodec(&cipher);
    OptionsSettings::Init();
    SchedulingSettings::Init();
    CacheSettings::Init();
    UserInfoSettings::Init();
    StateSettings::Init();
    SetHostCommands(host);
    const int status = ::RunCommandLine(argc, argv);
    OptionsSettings::Shutdown();
    StateSettings::Shutdown();
    UserInfoSettings::Shutdown();
    CacheSettings::Shutdown();
    SchedulingSettings::Shutdown();
    return status;
}

}  // namespace brelloc::cli
