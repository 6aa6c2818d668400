/*
 * Applies option overrides in a fixed order, the environment first and then the machine's option
 * key, so a value present in both ends up as the key has it. Trouble with the key ends in a logged
 * warning, not in a failed start.
 */
#include "conf/startup/overrides.h"

#include <wx/log.h>

#include <boost/exception/diagnostic_information.hpp>

#include "platform/errors.h"
#include "platform/registry.h"
#include "service/configload/configload.h"
#include "service/settings/rootsettings.h"

namespace brelloc::conf {

void LoadConfigurationOverrides() {
    configload::LoadFromEnvironment();
    // The hive is passed as a handle, so its name must leave the text: HKLM\a\options is opened as
    // a\options.
    std::string path = GetMachineRootKeyPath().utf8_string() + "\\options";
    const std::string prefix = "HKLM\\";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        path.erase(0, prefix.size());
    }
    platform::HKEY key = nullptr;
    const platform::LONG opened =
        platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, platform::KEY_QUERY_VALUE, &key);
    if (opened != 0) {
        if (opened != static_cast<platform::LONG>(platform::ERROR_FILE_NOT_FOUND)) {
            wxLogWarning("The machine's option overrides cannot be read (error %d)",
                         static_cast<int>(opened));
        }
        return;
    }
    // Catching everything here lets the key be closed after a failed load too.
    try {
        configload::LoadFromKey(key);
    } catch (...) {
        wxLogWarning("The machine's option overrides cannot be read: %s",
                     boost::current_exception_diagnostic_information());
    }
    platform::RegCloseKey(key);
}

}  // namespace brelloc::conf
