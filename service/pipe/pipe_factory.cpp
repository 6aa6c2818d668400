// The factory that turns a received frame into its message class.
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/machine_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/restore_messages.h"
#include "service/pipe/service_state.h"

namespace brelloc::pipe {

namespace {

// The last id the factory accepts, which is also the last entry of the id name table. A message
// with a higher id is refused until this is raised.
constexpr std::uint32_t kHighestId = 147;

// Ids inside the accepted range that are refused whatever their payload. Having a name does not
// matter: 37, 38 and 77 are in the id name table and are still refused, while the others listed
// here have no entry there.
bool givesNoMessage(std::uint32_t id) {
    switch (id) {
        case 20:
        case 26:
        case 27:
        case 28:
        case 29:
        case 30:
        case 31:
        case 37:
        case 38:
        case 42:
        case 43:
        case 44:
        case 45:
        case 46:
        case 47:
        case 62:
        case 67:
        case 77:
        case 89:
        case 99:
        case 100:
        case 127:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Takes the payload without its header, with `id` coming from that header. Null means either that
// the id is refused or that the chosen parser rejected the payload; a generic message under 20
// bytes is one such case. The caller must check for null and cannot tell the two apart from the
// result.
std::unique_ptr<PipeMessageBase> CreatePipeMessage(const std::uint8_t* payload, std::size_t size,
                                                   std::uint32_t id) {
    // Runs before the switch, so a new case below has no effect while its id is above the limit or
    // on the refused list.
    if (id > kHighestId || givesNoMessage(id)) {
        return nullptr;
    }
    using Id = PipeMessageId;
    switch (static_cast<Id>(id)) {
        // Two ids share one class, so the parser is also given the id to tell them apart.
        case Id::QM_UPDATE:
        case Id::QM_MANUAL_UPDATE_INSTALL:
            return UpdatePipeMessage::Parse(id, payload, size);
        case Id::QM_DO_LOGIN:
            return LoginPipeMessage::Parse(payload, size);
        case Id::QM_LOGIN_INFO:
            return LoginResultPipeMessage::Parse(payload, size);
        case Id::QM_SET_ENCRYPTION:
            return EncryptionPipeMessage::Parse(payload, size);
        case Id::QM_LOGIN_TOKEN_RESULT:
            return LoginTokenResultPipeMessage::Parse(payload, size);
        case Id::QM_CURRENT_STATE:
            return StatePipeMessage::Parse(payload, size);
        case Id::QM_SET_PROXY_AUTH_INFO:
            return SetProxyAuthInfoPipeMessage::Parse(payload, size);
        case Id::QM_SET_NETWORK_SHARE_PASSWORD:
            return SetNetworkSharePasswordPipeMessage::Parse(payload, size);
        case Id::QM_REQUEST_ASSISTED_ACTIVATION:
            return RequestAssistedActivationPipeMessage::Parse(payload, size);
        case Id::QM_VALIDATE_SHARE_CREDENTIALS:
            return ValidateShareCredentialsPipeMessage::Parse(payload, size);
        case Id::QM_GET_MACHINES_RESULT:
            return GetMachinesResultPipeMessage::Parse(payload, size);
        case Id::QM_GET_MACHINES:
            return GetMachinesPipeMessage::Parse(payload, size);
        case Id::QM_REFRESH_TOKEN:
            return RefreshTokenPipeMessage::Parse(payload, size);
        case Id::QM_REFRESH_TOKEN_RESULT:
            return RefreshTokenResultPipeMessage::Parse(payload, size);
        case Id::QM_VALIDATE_NETWORK_CRED:
            return ValidateNetworkCredPipeMessage::Parse(payload, size);
        case Id::QM_NETWORK_CRED_AUTH_CODE:
            return NetworkCredAuthCodePipeMessage::Parse(payload, size);
        case Id::QM_REFRESH_NETWORK_CRED_TOKEN:
            return RefreshNetworkCredTokenPipeMessage::Parse(payload, size);
        case Id::QM_REFRESH_ACCESS_TOKEN:
            return RefreshAccessTokenPipeMessage::Parse(payload, size);
        case Id::QM_REFRESH_ACCESS_TOKEN_RESULT:
            return RefreshAccessTokenResultPipeMessage::Parse(payload, size);
        case Id::QM_ACTIVATE_DEVICE:
            return ActivateDevicePipeMessage::Parse(payload, size);
        case Id::QM_ACTIVATE_DEVICE_RESULT:
            return ActivateDeviceResultPipeMessage::Parse(payload, size);
        case Id::QM_USER_RESOURCES_RESULT:
            return UserResourcesResultPipeMessage::Parse(payload, size);
        case Id::QM_RESTORE_FOR_USER:
            return RestoreForUserPipeMessage::Parse(payload, size);
        // An id that passed the check and has no class of its own is read in the generic layout of
        // two 32-bit numbers, one 64-bit number and a text. QM_SCAN is one of these. The id is
        // passed along because the payload does not contain it.
        default:
            return PipeMessage::Parse(id, payload, size);
    }
}

}  // namespace brelloc::pipe
