/*
 * Takes requests that arrive on the pipe and passes their work on, so that the pipe thread is free
 * again at once. Restores, updates and the VSS list go to controllers that were given at
 * construction; seeding, activation, sign-in and share work is wrapped in a closure and handed to
 * a request thread. Checks of permission and state come first, on the calling thread, so a refused
 * request starts no thread. The closures copy the request context, because the caller's reference
 * ends with the call, and capture `this`, which holds because the destructor waits for the request
 * threads.
 */
#include "service/app/request_handlers.h"

#include <wx/log.h>

#include "platform/sessions.h"
#include "service/app/pending_subsystems.h"
#include "service/app/restores_thread.h"
#include "service/app/update_versions.h"
#include "service/app/vss_files.h"
#include "service/helpers/privileges.h"
#include "service/results/errorcodes.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

// Neither argument is needed: the restores controller received the job controls when it was built,
// and nothing is answered from here.
void ServiceRequestHandlers::BeginRestore(pipe::JobControls&, const pipe::PipeRequestContext&) {
    m_restores.Start();
}

void ServiceRequestHandlers::GenericRequest(const pipe::PipeMessage& message,
                                            const pipe::PipeRequestContext& context) {
    using Id = pipe::PipeMessageId;
    switch (message.id) {
        case Id::QM_MANUAL_UPDATE_DOWNLOAD:
            // The 64-bit value packs a version with its low half first: 0x0000000200000005 becomes
            // StartUpdate(5, 2).
            m_updates.StartUpdate(static_cast<std::uint32_t>(message.value & 0xFFFFFFFFu),
                                  static_cast<std::uint32_t>(message.value >> 32));
            break;
        case Id::QM_CANCEL_DATASEED:
        case Id::QM_FINISH_DATASEED:
            StartSeedingRequest(message, context);
            break;
        case Id::QM_UPDATE_VSS_FILES:
            // While a backup holds its job token no list is built; only the scanning state is set
            // to 0.
            if (m_jobs.Token(pipe::JobKind::backup).IsBusy()) {
                StateSettings::SetVssScanning(0);
            } else {
                // Only an int2 of exactly 1 passes true; any other number, such as 0 or 2, passes
                // false.
                m_vssFiles.Start(message.int2 == 1);
            }
            break;
        default:
            PipeRequestHandlers::GenericRequest(message, context);
            break;
    }
}

// ---- account set-up, seeding and network sign-in requests ----

namespace {

constexpr std::uint32_t kAccessDenied = 5;  // ERROR_ACCESS_DENIED

}  // namespace

void ServiceRequestHandlers::StartSeedingRequest(const pipe::PipeMessage& message,
                                                 const pipe::PipeRequestContext& context) {
    using Id = pipe::PipeMessageId;
    // GenericRequest sends only the cancel and finish ids here, so whatever is not a cancel counts
    // as a finish.
    const bool cancel = message.id == Id::QM_CANCEL_DATASEED;
    const Id result = cancel ? Id::QM_CANCEL_DATASEED_RESULT : Id::QM_FINISH_DATASEED_RESULT;
    // Tested before the seeding state, so a peer without the right gets code 5 whether or not a
    // disk is being seeded.
    if (!context.admin) {
        wxLogWarning("Ignoring a seeding request from non-admin (uid %u)",
                     static_cast<unsigned>(context.uid));
        context.Reply(std::make_unique<pipe::PipeMessage>(result, kAccessDenied));
        return;
    }
    // Only a cancel needs recorded seeding work; a finish request goes on to FinishDataSeed
    // without this test.
    if (cancel && !StateSettings::HasDataSeedWork()) {
        wxLogError("Invalid cancel-seeding request (no drives seeding or pending)");
        context.Reply(std::make_unique<pipe::PipeMessage>(
            result, static_cast<std::uint32_t>(EC_INVALID_SEED_DEVICE_STATUS)));
        return;
    }
    m_requestThreads.Start([this, cancel, context](Veltan::IOManager& io) {
        if (cancel) {
            // Stopping waits for the backup: it runs here, not on the pipe thread.
            m_jobs.StopBackup(pipe::kDefaultStopCode);
            CancelDataSeed(context, io, m_seedSenders);
        } else {
            FinishDataSeed(context, io, m_seedSenders);
        }
    });
}

void ServiceRequestHandlers::RequestActivation(const wxString& principal,
                                               const wxString& activationText, bool assisted,
                                               const pipe::PipeRequestContext& context) {
    // Works on a copy, so the hooks filled in below belong to this request and m_autoConfigure
    // stays as it was set.
    AutoConfigureEnvironment environment = m_autoConfigure;
    // A hook given through SetAutoConfigureEnvironment wins over this default, whereas `stopping`
    // is replaced in any case, so that the work ends with this group of threads.
    if (!environment.startVssList) {
        environment.startVssList = [this] { m_vssFiles.Start(false); };
    }
    environment.stopping = [this] { return m_requestThreads.Stopping(); };
    DispatchActivationRequest(
        principal, activationText.utf8_string(), assisted, context,
        [this](std::function<void(Veltan::IOManager&)> body) {
            m_requestThreads.Start(std::move(body));
        },
        environment);
}

void ServiceRequestHandlers::ValidateNetworkCred(const pipe::ValidateNetworkCredPipeMessage& m,
                                                 const pipe::PipeRequestContext& context) {
    // A full validation sets the machine up and answers with the escrowed keys: administrators
    // only. The registered user (the MAU) may refresh the token of the sign-on they made.
    const bool registeredUser =
        !StateSettings::GetMauId().empty() &&
        StateSettings::GetMauId() == SharedSid::FromUser(context.uid).ToString();
    // Someone who is not an administrator needs both the refresh flag and a matching id. An empty
    // stored id matches nobody, because registeredUser tests for that first.
    if (!context.admin && !(m.refreshToken && registeredUser)) {
        wxLogWarning("Ignoring a network sign-in request from non-admin (uid %u)",
                     static_cast<unsigned>(context.uid));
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
    request.languages = context.languages;
    if (!m.webAuth) {
        // Another session's user counts only for administrators; others are themselves.
        uid_t sessionUid = 0;
        // A non-administrator's session id is ignored in favour of the uid of the connection. For
        // a web sign-in, or when the session lookup fails, request.user keeps its default.
        if (!context.admin) {
            request.user = context.uid;
        } else if (platform::sessionUser(m.sessionId, &sessionUid, nullptr)) {
            request.user = sessionUid;
        }
    }
    m_requestThreads.Start([this, request, context](Veltan::IOManager& io) {
        // The `app::` qualifier is needed: inside this method the plain name would find the
        // member, not the free function.
        app::ValidateNetworkCred(
            request, context, io, m_networkSignOn, [this] { m_vssFiles.Start(false); },
            [this] { return m_requestThreads.Stopping(); });
    });
}

void ServiceRequestHandlers::ValidateShareCredentials(
    const pipe::ValidateShareCredentialsPipeMessage& m, const pipe::PipeRequestContext& context) {
    if (!context.admin) {
        return;  // the pipe refused it already
    }
    m_requestThreads.Start([m, context](Veltan::IOManager&) {
        const std::uint32_t error = ConnectNetworkShare(m.user, m.share, m.password);
        // The result only says whether the share connected; the cause travels beside it. Error 5
        // is sent as EC_SHARE_CONNECT_FAILED with 5 as the separate error value, and error 0 as 0
        // in both.
        context.Reply(std::make_unique<pipe::PipeMessage>(
            pipe::PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT,
            error == 0 ? 0u : static_cast<std::uint32_t>(EC_SHARE_CONNECT_FAILED), 0, error,
            m.share));
    });
}

// ---- end of account set-up, seeding and network sign-in requests ----

}  // namespace brelloc::app
