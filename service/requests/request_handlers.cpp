/*
 * Turns requests from the pipe into work. Short ones are answered on the calling thread; those
 * that need the server or take long become a RequestThread given to m_requestThreads, which gets
 * the context to answer later. Before starting a thread the account methods check who asks, and
 * they answer a refusal with the message type the client is waiting for. Web sign-ins span several
 * requests joined by the caller's uid: QM_BEGIN_WEB_SIGN_IN opens one in m_webSignIns,
 * StoreNetworkCredAuthCode accepts its code, and the token requests fetch its verifier.
 */
#include "service/requests/request_handlers.h"

#include <wx/log.h>

#include <set>

#include "platform/errors.h"
#include "platform/sessions.h"
#include "platform/targetfolder.h"
#include "service/connect/qvl.h"
#include "service/db/configuration_schema.h"
#include "service/db/history_store.h"
#include "service/helpers/privileges.h"
#include "service/pipe/mau_answer.h"
#include "service/requests/account_request.h"
#include "service/requests/activate_device_thread.h"
#include "service/requests/get_auth_config_thread.h"
#include "service/requests/get_machines_thread.h"
#include "service/requests/login_thread.h"
#include "service/requests/refresh_access_token_thread.h"
#include "service/requests/refresh_network_cred_token_thread.h"
#include "service/requests/refresh_token_thread.h"
#include "service/requests/request_login_token_thread.h"
#include "service/requests/set_encryption_thread.h"
#include "service/requests/update_versions.h"
#include "service/requests/user_resources_thread.h"
#include "service/requests/validate_share_credentials_thread.h"
#include "service/requests/vss_files.h"
#include "service/restore/restores_thread.h"
#include "service/restore/vss_staging.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/settings/optionssettings.h"
#include "service/settings/refusallog.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/signon/network_cred_helper.h"

namespace brelloc::app {

namespace {
constexpr std::uint32_t kHistoryNotCleared = 1013;  // ERROR_CANTWRITE: state.dat not written

// QM_STAGE_SYSTEM_STATE: an empty text stages a backup's metadata into a new folder; a folder
// alone lists its sets, or with int1 1 stages the metadata still missing there; a folder and
// set ids, one a line, stage those sets' files.
class StageSystemStateThread : public RequestThread {
public:
    // Carries out one staging request away from the pipe thread and answers once, whichever kind
    // of staging Stage() chose.
    StageSystemStateThread(const pipe::PipeMessage& message,
                           const pipe::PipeRequestContext& context)
        : RequestThread(context), m_message(message) {}

protected:
    void Work(Veltan::IOManager&) override {
        const restore::StagingOutcome outcome = Stage();
        // The answer is a general result message, so it repeats the id of the request it belongs
        // to in its value. The restore id is cut to 32 bits.
        Reply(std::make_unique<pipe::PipeMessage>(
            pipe::PipeMessageId::QM_REQUEST_RESULT, outcome.result,
            std::uint64_t{pipe::toU32(pipe::PipeMessageId::QM_STAGE_SYSTEM_STATE)},
            static_cast<std::uint32_t>(outcome.restoreId), outcome.text));
    }

private:
    // Picks the operation from the shape of the message. With int1 other than 1, the text
    // "/tmp/s\n12\n15\nx" gives the folder /tmp/s and the sets 12 and 15. With int1 equal to 1 the
    // set lines are ignored.
    restore::StagingOutcome Stage() const {
        if (m_message.text.empty()) {
            return restore::StageSystemStateMetadata(static_cast<std::int64_t>(m_message.value));
        }
        // The '\0' switches off the escape character of wxSplit, by default a backslash. Otherwise
        // a folder name ending in a backslash would be joined with the line after it.
        wxArrayString lines = wxSplit(m_message.text, '\n', '\0');
        const wxString folder = lines.empty() ? wxString() : lines[0];
        if (m_message.int1 == 1) {
            return restore::StageMissingMetadata(folder);
        }
        std::set<std::int64_t> sets;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            long long id = 0;
            // A line that is not a whole number is skipped, which also covers the empty line after
            // a trailing newline. Repeated ids collapse in the set.
            if (lines[i].ToLongLong(&id)) {
                sets.insert(id);
            }
        }
        // With no usable id left the request only lists the sets, so a text whose ids are all
        // unreadable stages nothing.
        return sets.empty() ? restore::ListStagedSets(folder)
                            : restore::StageSystemStateSets(folder, sets);
    }

    // A copy, because the thread goes on after the handler that received the message has returned.
    pipe::PipeMessage m_message;
};
}  // namespace

void ServiceRequestHandlers::BeginRestore(pipe::JobControls&, const pipe::PipeRequestContext&) {
    m_restores.Start();
}

void ServiceRequestHandlers::CancelRestore(pipe::JobControls&, std::uint64_t restoreId,
                                           const pipe::PipeRequestContext& context) {
    m_restores.Cancel(static_cast<std::int64_t>(restoreId), context.uid, context.admin);
}

void ServiceRequestHandlers::GenericRequest(const pipe::PipeMessage& message,
                                            const pipe::PipeRequestContext& context) {
    using Id = pipe::PipeMessageId;
    switch (message.id) {
        case Id::QM_MANUAL_UPDATE_DOWNLOAD:
            // The value packs two 32-bit numbers, the first argument in the low half:
            // 0x0000000200000005 is passed on as 5 and 2. The install request below unpacks it in
            // the same way.
            m_updates.StartUpdate(static_cast<std::uint32_t>(message.value & 0xFFFFFFFFu),
                                  static_cast<std::uint32_t>(message.value >> 32));
            break;
        case Id::QM_INSTALL_CLIENT_UPDATE:
            // Unlike the download above, which gets no answer here, the installation's return
            // value is sent back as the result.
            context.ReplyResult(
                message.id,
                m_updates.InstallUpdate(static_cast<std::uint32_t>(message.value & 0xFFFFFFFFu),
                                        static_cast<std::uint32_t>(message.value >> 32)));
            break;
        case Id::QM_CANCEL_DATASEED:
        case Id::QM_FINISH_DATASEED:
            StartSeedingRequest(message, context);
            break;
        case Id::QM_BEGIN_WEB_SIGN_IN:
            // The sign-in is filed under the peer's uid. The code and the verifier are later
            // looked up under that same uid, so one user cannot complete the sign-in of another.
            context.Reply(std::make_unique<pipe::PipeMessage>(
                Id::QM_BEGIN_WEB_SIGN_IN,
                wxString::FromUTF8(
                    m_webSignIns.Begin(context.uid, NetworkCredHelper::BuildWebAuthRequest()))));
            break;
        case Id::QM_ADD_TO_SELECTION:
            AddToSelection(message, context);
            break;
        case Id::QM_CHECK_MAU:
            context.Reply(std::make_unique<pipe::PipeMessage>(pipe::MauAnswerFor(context.uid)));
            break;
        case Id::QM_GET_SEED_DEVICES:
            context.Reply(std::make_unique<pipe::PipeMessage>(
                Id::QM_GET_SEED_DEVICES, pipe::FormatSeedDeviceRows(AttachedSeedDevices())));
            break;
        case Id::QM_SELECT_SEED_DEVICES:
            // The pipe admitted administrators only.
            context.ReplyResult(
                Id::QM_SELECT_SEED_DEVICES,
                SelectSeedDevices(pipe::ParseSeedDrives(message.text), AttachedSeedDevices(),
                                  [] { return NewGuidString(); }));
            break;
        case Id::QM_CLEAR_HISTORY:
            // The pipe admitted administrators only.
            if (ClearHistory()) {
                // The asker gets its result first, then the broadcast tells the connections that
                // the history changed. A failed clearing is not broadcast.
                context.ReplyResult(Id::QM_CLEAR_HISTORY, 0);
                context.broadcast->Push(pipe::PipeMessage(Id::QM_HISTORY_UPDATED));
            } else {
                context.ReplyResult(Id::QM_CLEAR_HISTORY, kHistoryNotCleared);
            }
            break;
        case Id::QM_STAGE_SYSTEM_STATE:
            // The pipe admitted administrators only.
            StageSystemState(message, context);
            break;
        case Id::QM_UPDATE_VSS_FILES:
            if (m_jobs.Token(pipe::JobKind::backup).IsBusy()) {
                // No scan is started while a backup is busy; the flag is set to 0 so that it does
                // not announce one.
                StateSettings::SetVssScanning(0);
            } else {
                m_vssFiles.Start(message.int2 == 1);
            }
            break;
        default:
            // Ids without a case above are offered to the settings requests first. Only what those
            // do not take reaches the base class, so a new case here hides an id from both.
            if (!SettingsRequest(message, context)) {
                PipeRequestHandlers::GenericRequest(message, context);
            }
            break;
    }
}

void ServiceRequestHandlers::StageSystemState(const pipe::PipeMessage& message,
                                              const pipe::PipeRequestContext& context) {
    // Reading the manifest and the staged listing and queueing the restore take their time:
    // the pipe thread goes on serving the other connections meanwhile.
    m_requestThreads.Start(new StageSystemStateThread(message, context));
}

// ---- account set-up, seeding and network sign-in requests ----

void ServiceRequestHandlers::StartSeedingRequest(const pipe::PipeMessage& message,
                                                 const pipe::PipeRequestContext& context) {
    using Id = pipe::PipeMessageId;
    // The result id is fixed before the checks, so that a refusal carries the type that belongs to
    // the request.
    const bool cancel = message.id == Id::QM_CANCEL_DATASEED;
    const Id result = cancel ? Id::QM_CANCEL_DATASEED_RESULT : Id::QM_FINISH_DATASEED_RESULT;
    // Checked before the seeding state is read: a non-administrator gets the same answer whether
    // or not drives are seeding.
    if (!context.admin) {
        ServiceRefusals().Warn(
            context.uid, "seeding",
            wxString::Format("Ignoring a seeding request from non-admin (uid %u)",
                             static_cast<unsigned>(context.uid)));
        context.Reply(std::make_unique<pipe::PipeMessage>(result, kAccessDenied));
        return;
    }
    // Only a cancel needs seeding work to exist; a finish request goes on to its thread without
    // this test.
    if (cancel && !StateSettings::HasDataSeedWork()) {
        wxLogError("Invalid cancel-seeding request (no drives seeding or pending)");
        context.Reply(std::make_unique<pipe::PipeMessage>(
            result, static_cast<std::uint32_t>(EC_INVALID_SEED_DEVICE_STATUS)));
        return;
    }
    if (cancel) {
        m_requestThreads.Start(new CancelDataSeedThread(context, m_jobs, m_seedSenders));
    } else {
        m_requestThreads.Start(new FinishDataSeedThread(context, m_seedSenders));
    }
}

void ServiceRequestHandlers::RequestActivation(const wxString& principal,
                                               const wxString& activationText, bool assisted,
                                               const pipe::PipeRequestContext& context) {
    // A copy, so that filling in the default below serves this request only and leaves
    // m_autoConfigure unchanged. A start function that was already set is kept.
    AutoConfigureEnvironment environment = m_autoConfigure;
    if (!environment.startVssList) {
        environment.startVssList = [this] { m_vssFiles.Start(false); };
    }
    DispatchActivationRequest(principal, activationText.utf8_string(), assisted, context,
                              m_requestThreads, environment);
}

void ServiceRequestHandlers::ValidateNetworkCred(const pipe::ValidateNetworkCredPipeMessage& m,
                                                 const pipe::PipeRequestContext& context) {
    // A full validation sets the machine up and answers with the escrowed keys: administrators
    // only. The registered user (the MAU) may refresh the token of the sign-on they made.
    if (!context.admin && !(m.refreshToken && IsRegisteredUser(context.uid))) {
        ServiceRefusals().Warn(
            context.uid, "network sign-in",
            wxString::Format("Ignoring a network sign-in request from non-admin (uid %u)",
                             static_cast<unsigned>(context.uid)));
        // The refusal travels as a login result because the client of this request waits for
        // QM_LOGIN_INFO.
        auto reply = std::make_unique<pipe::LoginResultPipeMessage>();
        reply->result = kAccessDenied;
        context.Reply(std::move(reply));
        return;
    }
    NetworkCredRequest request;
    request.subdomain = m.subdomain;
    request.refreshToken = m.refreshToken;
    request.webAuth = m.webAuth;
    request.autoActivate = m.autoActivate;
    // The languages come from the connection, not from the message.
    request.languages = context.languages;
    if (m.webAuth) {
        // The user stays unset with the web sign-in page. The verifier is the one kept for the
        // asking uid, since the code can be exchanged only together with the verifier of its own
        // sign-in.
        request.codeVerifier = m_webSignIns.Verifier(context.uid);
    } else {
        // Another session's user counts only for administrators; others are themselves.
        uid_t sessionUid = 0;
        // If uid 1000 names a session of uid 1001, the request still runs as 1000; an
        // administrator naming it gets 1001. When the session has no user, an administrator's
        // request goes on without one.
        if (!context.admin) {
            request.user = context.uid;
        } else if (platform::sessionUser(m.sessionId, &sessionUid, nullptr)) {
            request.user = sessionUid;
        }
    }
    // The thread keeps this function, which captures this, so the handlers must outlive their
    // request threads.
    m_requestThreads.Start(new ValidateNetworkCredThread(context, request, m_networkSignOn,
                                                         [this] { m_vssFiles.Start(false); }));
}

bool ServiceRequestHandlers::StoreNetworkCredAuthCode(const wxString& answer,
                                                      const pipe::PipeRequestContext& context) {
    std::string code;
    // The answer must belong to a web sign-in this uid began. Otherwise nothing is stored, and an
    // earlier code stays as it was.
    if (!m_webSignIns.Accept(context.uid, answer.utf8_string(), code)) {
        wxLogWarning(
            "Ignoring an authorisation code <hidden> that answers no web sign-in of uid %u",
            static_cast<unsigned>(context.uid));
        return false;
    }
    return UserInfoSettings::SetNetworkCredAuthCode(wxString::FromUTF8(code));
}

void ServiceRequestHandlers::ValidateShareCredentials(
    const pipe::ValidateShareCredentialsPipeMessage& m, const pipe::PipeRequestContext& context) {
    if (!context.admin) {
        return;  // the pipe refused it already
    }
    m_requestThreads.Start(new ValidateShareCredentialsThread(m, context));
}

// ---- end of account set-up, seeding and network sign-in requests ----

// ---- sign-in, tokens, encryption type, device activation, auth type, machine list ----

namespace {

// The user the service signs on as for directory sign-on: the asking user, or for an
// administrator the user of the session the message names; none without a session.
std::shared_ptr<const ClientToken> SessionUser(std::uint32_t sessionId,
                                               const pipe::PipeRequestContext& c) {
    // For others than administrators the session id is not looked at, so naming a foreign session
    // has no effect.
    if (!c.admin) {
        return std::make_shared<const ClientToken>(ClientToken{c.uid, c.gid});
    }
    // Read as signed, ids from 0x80000000 up are negative and mean no session: 0xFFFFFFFF becomes
    // -1. That is a normal request, so unlike a session without a user it logs no warning.
    if (static_cast<std::int32_t>(sessionId) < 0) {
        return nullptr;
    }
    uid_t uid = 0;
    if (!platform::sessionUser(sessionId, &uid, nullptr)) {
        wxLogWarning("No user is logged on in session %u", static_cast<unsigned>(sessionId));
        return nullptr;
    }
    // Starts as the uid's number, so that the token has a defined group even if userPrimaryGroup
    // leaves it untouched.
    gid_t gid = uid;
    platform::userPrimaryGroup(uid, &gid);
    return std::make_shared<const ClientToken>(ClientToken{uid, gid});
}

}  // namespace

void ServiceRequestHandlers::Login(const pipe::LoginPipeMessage& m,
                                   const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a sign-in request")) {
        auto refused = std::make_unique<pipe::LoginResultPipeMessage>();
        refused->result = kAccessDenied;
        // A refused client still learns the stored encryption type, which stays as it is.
        refused->encryption = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
        c.Reply(std::move(refused));
        return;
    }
    std::shared_ptr<const ClientToken> user;
    // The session is looked up only for directory sign-on and only if the message allows it. In
    // other cases the thread gets a null user.
    if (IsDirectoryAuthType() && !m.noSessionUser) {
        user = SessionUser(m.sessionId, c);
    }
    m_requestThreads.Start(new LoginThread(m, c, user));
}

// Follows the order the account requests here share: check the caller, answer a refusal at once in
// the request's own result type, and only then start the thread. Without that answer a refused
// client would wait for a reply that never comes.
void ServiceRequestHandlers::GetMachines(const pipe::GetMachinesPipeMessage& m,
                                         const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a machine list request")) {
        c.Reply(std::make_unique<pipe::GetMachinesResultPipeMessage>(kAccessDenied));
        return;
    }
    m_requestThreads.Start(new GetMachinesThread(m, c));
}

void ServiceRequestHandlers::RefreshToken(const pipe::RefreshTokenPipeMessage& m,
                                          const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a token request")) {
        c.Reply(std::make_unique<pipe::RefreshTokenResultPipeMessage>(kAccessDenied));
        return;
    }
    m_requestThreads.Start(new RefreshTokenThread(m, c));
}

void ServiceRequestHandlers::RefreshNetworkCredToken(
    const pipe::RefreshNetworkCredTokenPipeMessage& m, const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a network token request")) {
        c.Reply(std::make_unique<pipe::RefreshTokenResultPipeMessage>(kAccessDenied));
        return;
    }
    std::shared_ptr<const ClientToken> user;
    std::string verifier;
    // Exactly one way of signing on is prepared: the verifier of the caller's web sign-in with a
    // null user, or the session's user with an empty verifier.
    if (m.webAuth) {
        verifier = m_webSignIns.Verifier(c.uid);
    } else {
        user = SessionUser(m.sessionId, c);
    }
    m_requestThreads.Start(new RefreshNetworkCredTokenThread(m, c, user, verifier));
}

void ServiceRequestHandlers::RefreshAccessToken(const pipe::RefreshAccessTokenPipeMessage& m,
                                                const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "an access token request")) {
        c.Reply(std::make_unique<pipe::RefreshAccessTokenResultPipeMessage>(kAccessDenied));
        return;
    }
    m_requestThreads.Start(new RefreshAccessTokenThread(m, c));
}

void ServiceRequestHandlers::ActivateDevice(const pipe::ActivateDevicePipeMessage& m,
                                            const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a device activation request")) {
        c.Reply(std::make_unique<pipe::ActivateDeviceResultPipeMessage>(kAccessDenied));
        return;
    }
    m_requestThreads.Start(new ActivateDeviceThread(m, c));
}

void ServiceRequestHandlers::RequestLoginToken(const pipe::PipeRequestContext& c) {
    if (!MayUseAccount(c, "a login token request")) {
        // The refusal carries an empty token beside the code.
        c.Reply(std::make_unique<pipe::LoginTokenResultPipeMessage>(kAccessDenied, wxString()));
        return;
    }
    m_requestThreads.Start(new RequestLoginTokenThread(c));
}

void ServiceRequestHandlers::GetAuthConfig(const pipe::PipeRequestContext& c) {
    // A query of the server's sign-on configuration: open to every user.
    m_requestThreads.Start(new GetAuthConfigThread(c));
}

void ServiceRequestHandlers::UserResources(const pipe::PipeRequestContext& c) {
    // Answered with the stored access token, so only for those who may use the account.
    if (!MayUseAccount(c, "an account resources request")) {
        c.Reply(std::make_unique<pipe::UserResourcesResultPipeMessage>(kAccessDenied));
        return;
    }
    m_requestThreads.Start(new UserResourcesThread(c));
}

// Stores the choice on this machine first, then hands the server's part to a thread. The order
// within matters: the key before the type, both before CheckEncryptionKeyChange, and the pending
// flags before the test that starts the thread. The early returns answer an error and start no
// thread.
void ServiceRequestHandlers::SetEncryption(const pipe::EncryptionPipeMessage& m,
                                           const pipe::PipeRequestContext& c) {
    // The set-up waits for this answer before it records the machine as configured: a type the
    // service did not take must not start a backup under the old one.
    const auto answer = [&c](std::uint32_t result) {
        c.ReplyResult(pipe::PipeMessageId::QM_SET_ENCRYPTION, result);
    };
    const auto type = static_cast<long>(m.encryption);
    // This type takes no key from the message, and the server is told even if the type was already
    // stored.
    if (type == kEncryptionTypeDefault) {
        wxLogMessage("Setting encryption type to %d", static_cast<int>(type));
        UserInfoSettings::SetEncryptionType(type);
        StateSettings::SetSetEncrypt(true);
    } else if (type == kEncryptionTypeBlowfish || type == kEncryptionTypeAes) {
        // Tested before anything is written, so a request without a key leaves the stored key,
        // type and flags as they were.
        if (m.key.empty()) {
            wxLogError("Self encryption missing key.");
            answer(static_cast<std::uint32_t>(EC_NO_ENCRYPTION_KEY));
            return;
        }
        if (!SaveUserKey(m.key)) {
            // The key is stored before the type names it: a type without its key would leave
            // every later backup unable to encrypt.
            wxLogError("Unable to store the user self encryption key; the encryption type stays.");
            answer(static_cast<std::uint32_t>(EC_USER_KEY_UNAVAILABLE));
            return;
        }
        wxLogMessage("Setting encryption type to %d", static_cast<int>(type));
        UserInfoSettings::SetEncryptionType(type);
        // Written in both directions: a request without escrow also withdraws one that was still
        // pending.
        StateSettings::SetEscrow(m.escrow);
        SaveLegacyKeys(m.legacyKeys);
        // The previous hash is the digest the server keeps (SetEncryptionThread sends the
        // digest, never the key text): a key whose digest differs must reach the server.
        if (UserKeyDigest() != m.prevKeyHash) {
            // If the digest is unchanged this flag is not raised here, but a wish for escrow alone
            // still starts the thread below.
            StateSettings::SetSetEncrypt(true);
        }
    } else {
        wxLogError("Received invalid request to set encryption to %d", static_cast<int>(type));
        // An unknown type changes nothing: neither the stored values nor the pending flags are
        // touched.
        answer(platform::ERROR_INVALID_PARAMETER);
        return;
    }
    // The previous hash and type come from the message, because the stored ones may have been
    // overwritten above.
    CheckEncryptionKeyChange(m.prevKeyHash, static_cast<long>(m.prevEncryptionType));
    // A pending type or a key to escrow each need the server: the thread sends both and
    // clears both flags once the server took them (a backup's configuration sync retries).
    if (StateSettings::GetSetEncrypt() || StateSettings::GetEscrow()) {
        // The flags are read from the stored state, so one left pending by an earlier request also
        // starts the thread.
        m_requestThreads.Start(new SetEncryptionThread(c));
    }
    // Zero means that the choice is stored on this machine. The thread may still be running, so it
    // does not say that the server has taken it.
    answer(0);
}

}  // namespace brelloc::app
