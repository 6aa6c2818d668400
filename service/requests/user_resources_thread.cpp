/*
 * Makes one blocking call for the account's resources and turns the outcome into a single pipe
 * reply. Work fills a local UserResources through QVL, copies it field by field into the message,
 * and hands ownership of that message to Reply.
 */
#include "service/requests/user_resources_thread.h"

#include "service/connect/qvl.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

void UserResourcesThread::Work(Veltan::IOManager& iom) {
    QVL qvl(&iom, false);
    Cobrin::QVL::UserResources resources;
    const auto result = static_cast<std::uint32_t>(
        qvl.GetUserResources(wxString::FromUTF8(UserInfoSettings::GetAccessToken()), resources));
    // The code goes in at construction, so a failed call is answered as well, with no devices
    // added and totalStorage not assigned here.
    auto reply = std::make_unique<pipe::UserResourcesResultPipeMessage>(result);
    if (result == 0) {
        reply->totalStorage = static_cast<std::uint64_t>(resources.total_storage);
        for (const Cobrin::QVL::UserDevice& device : resources.devices) {
            reply->devices.push_back(
                {static_cast<std::uint32_t>(device.kind), static_cast<std::uint32_t>(device.id),
                 wxString::FromUTF8(device.device_hash), wxString::FromUTF8(device.alias)});
        }
    }
    Reply(std::move(reply));
}

}  // namespace brelloc::app
