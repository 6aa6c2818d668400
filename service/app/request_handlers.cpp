#include "service/app/request_handlers.h"

#include <pwd.h>
#include <wx/log.h>

#include "platform/sessions.h"
#include "service/app/account_request.h"
#include "service/app/activate_device_thread.h"
#include "service/app/get_auth_config_thread.h"
#include "service/app/get_machines_thread.h"
#include "service/app/login_thread.h"
#include "service/app/refresh_access_token_thread.h"
#include "service/app/refresh_network_cred_token_thread.h"
#include "service/app/refresh_token_thread.h"
#include "service/app/request_login_token_thread.h"
#include "service/app/restores_thread.h"
#include "service/app/set_encryption_thread.h"
#include "service/app/update_versions.h"
#include "service/app/user_resources_thread.h"
#include "service/app/vss_files.h"
#include "service/connect/qvl.h"
#include "service/secrets/userkeys.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

void ServiceRequestHandlers::BeginRestore(pipe::JobControls&, const pipe::PipeRequestContext&) {
    m_restores.Start();
}

void ServiceRequestHandlers::GenericRequest(const pipe::PipeMessage& message,
                                            const pipe::PipeRequestContext& context) {
    using Id = pipe::PipeMessageId;
    switch (message.id) {
        case Id::QM_MANUAL_UPDATE_DOWNLOAD:
            m_updates.StartUpdate(static_cast<std::uint32_t>(message.value & 0xFFFFFFFFu),
                                  static_cast<std::uint32_t>(message.value >> 32));
            break;
        case Id::QM_UPDATE_VSS_FILES:
            if (m_jobs.Token(pipe::JobKind::backup).IsBusy()) {
                StateSettings::SetVssScanning(0);
            } else {
                m_vssFiles.Start(message.int2 == 1);
            }
            break;
        default:
            PipeRequestHandlers::GenericRequest(message, context);
            break;
    }
}

// ---- sign-in, tokens, encryption type, device activation, auth type, machine list ----

namespace {

// The user the service signs on as for directory sign-on: the asking user, or for an
// administrator the user of the session the message names; none without a session.
std::shared_ptr<const ClientToken> SessionUser(std::uint32_t sessionId,
                                               const pipe::PipeRequestContext& c) {
    if (!c.admin) {
        return std::make_shared<const ClientToken>(ClientToken{c.uid, c.gid});
    }
    if (static_cast<std::int32_t>(sessionId) < 0) {
        return nullptr;
    }
    uid_t uid = 0;
    if (!platform::sessionUser(sessionId, &uid, nullptr)) {
        wxLogWarning("No user is logged on in session %u", static_cast<unsigned>(sessionId));
        return nullptr;
    }
    const passwd* user = ::getpwuid(uid);
    return std::make_shared<const ClientToken>(ClientToken{uid, user ? user->pw_gid : uid});
}

}  // namespace

void ServiceRequestHandlers::Login(const pipe::LoginPipeMessage& m,
                                   const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a sign-in request")) {
        auto refused = std::make_unique<pipe::LoginResultPipeMessage>();
        refused->result = kAccessDenied;
        refused->encryption = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
        c.Reply(std::move(refused));
        return;
    }
    std::shared_ptr<const ClientToken> user;
    if (IsDirectoryAuthType() && !m.noSessionUser) {
        user = SessionUser(m.sessionId, c);
    }
    AccountRequestThread::Start(new LoginThread(m, c, user));
}

void ServiceRequestHandlers::GetMachines(const pipe::GetMachinesPipeMessage& m,
                                         const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a machine list request")) {
        c.Reply(std::make_unique<pipe::GetMachinesResultPipeMessage>(kAccessDenied));
        return;
    }
    AccountRequestThread::Start(new GetMachinesThread(m, c));
}

void ServiceRequestHandlers::RefreshToken(const pipe::RefreshTokenPipeMessage& m,
                                          const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a token request")) {
        c.Reply(std::make_unique<pipe::RefreshTokenResultPipeMessage>(kAccessDenied));
        return;
    }
    AccountRequestThread::Start(new RefreshTokenThread(m, c));
}

void ServiceRequestHandlers::RefreshNetworkCredToken(
    const pipe::RefreshNetworkCredTokenPipeMessage& m, const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a network token request")) {
        c.Reply(std::make_unique<pipe::RefreshTokenResultPipeMessage>(kAccessDenied));
        return;
    }
    std::shared_ptr<const ClientToken> user;
    if (!m.webAuth) {
        user = SessionUser(m.sessionId, c);
    }
    AccountRequestThread::Start(new RefreshNetworkCredTokenThread(m, c, user));
}

void ServiceRequestHandlers::RefreshAccessToken(const pipe::RefreshAccessTokenPipeMessage& m,
                                                const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "an access token request")) {
        c.Reply(std::make_unique<pipe::RefreshAccessTokenResultPipeMessage>(kAccessDenied));
        return;
    }
    AccountRequestThread::Start(new RefreshAccessTokenThread(m, c));
}

void ServiceRequestHandlers::ActivateDevice(const pipe::ActivateDevicePipeMessage&,
                                            const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a device activation request")) {
        c.Reply(std::make_unique<pipe::ActivateDeviceResultPipeMessage>(kAccessDenied));
        return;
    }
    AccountRequestThread::Start(new ActivateDeviceThread(c));
}

void ServiceRequestHandlers::RequestLoginToken(const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a login token request")) {
        c.Reply(std::make_unique<pipe::LoginTokenResultPipeMessage>(kAccessDenied, wxString()));
        return;
    }
    AccountRequestThread::Start(new RequestLoginTokenThread(c));
}

void ServiceRequestHandlers::GetAuthConfig(const pipe::PipeRequestContext& c) {
    // A query of the server's sign-on configuration: open to every user.
    AccountRequestThread::Start(new GetAuthConfigThread(c));
}

void ServiceRequestHandlers::UserResources(const pipe::PipeRequestContext& c) {
    // Answered with the stored access token, so only for those who may use the account.
    if (!MayUseAccount(c, "an account resources request")) {
        c.Reply(std::make_unique<pipe::UserResourcesResultPipeMessage>(kAccessDenied));
        return;
    }
    AccountRequestThread::Start(new UserResourcesThread(c));
}

void ServiceRequestHandlers::SetEncryption(const pipe::EncryptionPipeMessage& m,
                                           const pipe::PipeRequestContext& c) {
    const auto type = static_cast<long>(m.encryption);
    if (type == kEncryptionTypeDefault) {
        wxLogMessage("Setting encryption type to %d", static_cast<int>(type));
        UserInfoSettings::SetEncryptionType(type);
        StateSettings::SetSetEncrypt(true);
    } else if (type == kEncryptionTypeBlowfish || type == kEncryptionTypeAes) {
        if (m.key.empty()) {
            wxLogError("Self encryption missing key.");
        } else {
            wxLogMessage("Setting encryption type to %d", static_cast<int>(type));
            UserInfoSettings::SetEncryptionType(type);
            StateSettings::SetEscrow(m.escrow);
            SaveUserKey(m.key);
            SaveLegacyKeys(m.legacyKeys);
            // The server keeps the digest of the key: a new key must reach it.
            if (UserKeyDigest() != m.prevKeyHash) {
                StateSettings::SetSetEncrypt(true);
            }
        }
    } else {
        wxLogError("Received invalid request to set encryption to %d", static_cast<int>(type));
        return;
    }
    CheckEncryptionKeyChange(m.prevKeyHash, static_cast<long>(m.prevEncryptionType));
    if (StateSettings::GetSetEncrypt()) {
        AccountRequestThread::Start(new SetEncryptionThread(c));
    }
}

}  // namespace brelloc::app
