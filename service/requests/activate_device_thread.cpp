/*
 * Sends the activation from the request's own thread: the constructor keeps the accepted kind, and
 * Work reads the token and the machine's values when it runs, then makes one blocking call and one
 * reply.
 */
#include "service/requests/activate_device_thread.h"

#include "service/connect/qvl.h"
#include "service/settings/cachesettings.h"
#include "service/settings/machineidentity.h"
#include "service/settings/rootsettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

ActivateDeviceThread::ActivateDeviceThread(const pipe::ActivateDevicePipeMessage& message,
                                           const pipe::PipeRequestContext& context)
    : RequestThread(context) {
    // For any other word m_kind stays empty, and Work still sends the request with that empty
    // kind.
    if (message.kind == pipe::kDeviceKindDesktop || message.kind == pipe::kDeviceKindServer) {
        m_kind = pipe::DeepCopy(message.kind);
    }
}

void ActivateDeviceThread::Work(Veltan::IOManager& iom) {
    QVL qvl(&iom, false);
    const wxString token = wxString::FromUTF8(UserInfoSettings::GetAccessToken());
    wxString answer;
    const auto result = static_cast<std::uint32_t>(qvl.ActivateDevice(
        GetComputerNameCached(), GetMachineSidHash(), RootSettings::GetMachineId(),
        GetMacAddressHash(), RootSettings::GetRegion(), CacheSettings::GetCountry(), token, answer,
        m_kind));
    // A failure code travels the same way as success; answer is not forwarded.
    Reply(std::make_unique<pipe::ActivateDeviceResultPipeMessage>(result));
}

}  // namespace brelloc::app
