#include "service/requests/activate_device_thread.h"

#include "service/connect/qvl.h"
#include "service/settings/cachesettings.h"
#include "service/settings/machineidentity.h"
#include "service/settings/rootsettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

void ActivateDeviceThread::Work(Veltan::IOManager& iom) {
    QVL qvl(&iom, false);
    const wxString token = wxString::FromUTF8(UserInfoSettings::GetAccessToken());
    wxString answer;
    const auto result = static_cast<std::uint32_t>(
        qvl.ActivateDevice(GetComputerNameCached(), GetMachineSidHash(),
                           RootSettings::GetMachineId(), GetMacAddressHash(),
                           RootSettings::GetRegion(), CacheSettings::GetCountry(), token, answer));
    Reply(std::make_unique<pipe::ActivateDeviceResultPipeMessage>(result));
}

}  // namespace brelloc::app
