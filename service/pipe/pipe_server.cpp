/*
 * Runs the service's end of a named pipe: takes connections, learns who the peer is, and turns
 * each incoming message into a call on a request handler or on the job controls. A connection
 * listens, gets its peer's ids and admin flag on connect, is sent a state snapshot, then passes
 * messages through OnMessage to Dispatch and DispatchGeneric. Handlers answer through a context
 * copied from the connection. Work that may block goes to worker threads, which the server joins
 * before it is destroyed. The default handlers refuse nearly everything, so a host supplies its
 * own for what it supports.
 */
#include "service/pipe/pipe_server.h"

#include <wx/log.h>

#include <algorithm>
#include <sstream>

#include "platform/errors.h"
#include "platform/namedpipe.h"
#include "platform/privileges.h"
#include "service/pipe/client_environment.h"
#include "service/settings/refusallog.h"

namespace brelloc::pipe {

using namespace platform;

namespace {

void notAvailable(const char* what) {
    wxLogMessage("%s is not supported by this host", what);
}

// Folds the outcome of a job start into the one number a request result carries. Both busy and
// finishing become kJobBusy, because for the client either means that no new job began; 0 is the
// only success.
std::uint32_t resultOf(JobStart start) {
    switch (start) {
        case JobStart::started:
            return 0;
        case JobStart::busy:
        case JobStart::finishing:
            return kJobBusy;
        case JobStart::unsupported:
            return kNotSupported;
        case JobStart::stopped:
            return static_cast<std::uint32_t>(kDefaultStopCode);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // with switch warnings on can point out a newly added JobStart that has no case.
    return kNotSupported;
}

}  // namespace

// One flag for the whole process, shared by all server threads. Once it is true, OnConnected
// starts no replacement listener; StartListener itself looks only at IsStopping().
std::atomic<bool> PipeServerThread::PipeShuttingDown{false};

// Lists the requests whose sender is answered with ReplyResult under the request's own id.
// GenericRequest and the settings case in DispatchGeneric use it to decide whether a refusal is
// sent or only logged, so a new request that expects such an answer has to be added here, or those
// two places stay silent about it.
bool AnsweredByRequestResult(PipeMessageId id) {
    using Id = PipeMessageId;
    switch (id) {
        case Id::QM_START_BACKUP:
        case Id::QM_SET_AUTOTHROTTLE:
        case Id::QM_START_BANDWIDTH_TEST:
        case Id::QM_SET_BANDWIDTH:
        case Id::QM_SET_PROXY_AUTH_INFO:
        case Id::QM_EXTRACT_KEY:
        case Id::QM_SET_NETWORK_SHARE_PASSWORD:
        case Id::QM_DATASEEDCOMPLETE_ACKED:
        case Id::QM_DATASEEDERROR_ACKED:
        case Id::QM_ADD_TO_SELECTION:
        case Id::QM_CLEAR_HISTORY:
        case Id::QM_SET_LOCAL_BACKUP_LOCATION:
        case Id::QM_SELECT_SEED_DEVICES:
        case Id::QM_STAGE_SYSTEM_STATE:
        case Id::QM_INSTALL_CLIENT_UPDATE:
        case Id::QM_CHECK_MAU:
        case Id::QM_SET_ENCRYPTION:
        case Id::QM_RESTORE_FOR_USER:
            return true;
        default:
            return false;
    }
}

// ---- default handlers: answer "not supported by this host" ----

void PipeRequestHandlers::Login(const LoginPipeMessage&, const PipeRequestContext& c) {
    notAvailable("Sign-in");
    auto result = std::make_unique<LoginResultPipeMessage>();
    result->result = kNotSupported;
    c.Reply(std::move(result));
}
void PipeRequestHandlers::ValidateShareCredentials(const ValidateShareCredentialsPipeMessage& m,
                                                   const PipeRequestContext& c) {
    notAvailable("Share validation");
    c.Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT,
                                          static_cast<std::uint32_t>(-43), 0, kNotSupported,
                                          m.share));
}
void PipeRequestHandlers::GetMachines(const GetMachinesPipeMessage&, const PipeRequestContext& c) {
    notAvailable("The machine list");
    c.Reply(std::make_unique<GetMachinesResultPipeMessage>(kNotSupported));
}
void PipeRequestHandlers::RefreshToken(const RefreshTokenPipeMessage&,
                                       const PipeRequestContext& c) {
    notAvailable("Token refresh");
    c.Reply(std::make_unique<RefreshTokenResultPipeMessage>(kNotSupported));
}
void PipeRequestHandlers::ValidateNetworkCred(const ValidateNetworkCredPipeMessage&,
                                              const PipeRequestContext& c) {
    notAvailable("Network sign-in");
    auto result = std::make_unique<LoginResultPipeMessage>();
    result->result = kNotSupported;
    c.Reply(std::move(result));
}
// Only logs: this request gets no reply from the default.
void PipeRequestHandlers::RefreshNetworkCredToken(const RefreshNetworkCredTokenPipeMessage&,
                                                  const PipeRequestContext&) {
    notAvailable("Network token refresh");
}
void PipeRequestHandlers::RefreshAccessToken(const RefreshAccessTokenPipeMessage&,
                                             const PipeRequestContext& c) {
    notAvailable("Access token refresh");
    c.Reply(std::make_unique<RefreshAccessTokenResultPipeMessage>(kNotSupported));
}
void PipeRequestHandlers::ActivateDevice(const ActivateDevicePipeMessage&,
                                         const PipeRequestContext& c) {
    notAvailable("Device activation");
    c.Reply(std::make_unique<ActivateDeviceResultPipeMessage>(kNotSupported));
}
void PipeRequestHandlers::RequestLoginToken(const PipeRequestContext& c) {
    notAvailable("The login token");
    c.Reply(std::make_unique<LoginTokenResultPipeMessage>(kNotSupported, wxString()));
}
void PipeRequestHandlers::GetAuthConfig(const PipeRequestContext& c) {
    notAvailable("The sign-in configuration");
    c.Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_GET_AUTH_CONFIG_RESULT, kNotSupported));
}
void PipeRequestHandlers::UserResources(const PipeRequestContext& c) {
    notAvailable("The account resources");
    c.Reply(std::make_unique<UserResourcesResultPipeMessage>(kNotSupported));
}
void PipeRequestHandlers::SetEncryption(const EncryptionPipeMessage&, const PipeRequestContext& c) {
    notAvailable("Setting the encryption");
    c.ReplyResult(PipeMessageId::QM_SET_ENCRYPTION, kNotSupported);
}
void PipeRequestHandlers::ExtractKey(const wxString&, const PipeRequestContext& c) {
    notAvailable("Key extraction");
    c.ReplyResult(PipeMessageId::QM_EXTRACT_KEY, kNotSupported);
}
void PipeRequestHandlers::SetProxyPass(const wxString&, const PipeRequestContext& c) {
    notAvailable("Storing the proxy password");
    c.ReplyResult(PipeMessageId::QM_SET_PROXY_AUTH_INFO, kNotSupported);
}
void PipeRequestHandlers::SetNetworkSharePassword(const wxString&, const wxString&,
                                                  const PipeRequestContext& c) {
    notAvailable("Storing a share password");
    c.ReplyResult(PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD, kNotSupported);
}
// Answers under the same id as SetNetworkSharePassword, since both come from one message type and
// Dispatch picks between them by its withUser flag.
void PipeRequestHandlers::SetNetworkShareLogon(const SetNetworkSharePasswordPipeMessage&,
                                               const PipeRequestContext& c) {
    notAvailable("Storing a share logon");
    c.ReplyResult(PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD, kNotSupported);
}
// Reports by return value instead of a reply. True makes Dispatch push a notice that the code has
// come; the false given here keeps that notice from going out.
bool PipeRequestHandlers::StoreNetworkCredAuthCode(const wxString&, const PipeRequestContext&) {
    notAvailable("Storing the authorisation code");
    return false;
}
void PipeRequestHandlers::Activate(const wxString&, const wxString&, const PipeRequestContext& c) {
    notAvailable("Device registration");
    c.Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_ACTIVATE_RESULT, kNotSupported));
}
// Plain activation (flag false) and assisted activation (flag true) both end in Activate here, and
// the flag is dropped. The principal is empty whenever the asking client is no administrator, so
// Activate must cope with that.
void PipeRequestHandlers::RequestActivation(const wxString& principal,
                                            const wxString& activationText, bool,
                                            const PipeRequestContext& c) {
    Activate(principal, activationText, c);
}
// Starts the restore directly and sends no reply; the context is there for implementations that
// need to know who asked.
void PipeRequestHandlers::BeginRestore(JobControls& jobs, const PipeRequestContext&) {
    jobs.StartRestore();
}

void PipeRequestHandlers::RestoreForUser(const RestoreForUserPipeMessage&,
                                         const PipeRequestContext& c) {
    notAvailable("A user's restore");
    c.ReplyResult(PipeMessageId::QM_RESTORE_FOR_USER, kNotSupported);
}

// Stops whatever restore is running and ignores the id. DispatchGeneric calls this on a worker
// thread, not on the pipe thread, so an implementation must guard any state it shares with the
// other handlers.
void PipeRequestHandlers::CancelRestore(JobControls& jobs, std::uint64_t,
                                        const PipeRequestContext&) {
    jobs.StopRestore(kDefaultStopCode);
}

// Catch-all for ids without a handler method of their own. Every call logs the id's name, then one
// of three things happens: QM_BEGIN_WEB_SIGN_IN is answered with a message of the same id and no
// text, ids in AnsweredByRequestResult get kNotSupported, and the rest get no answer.
// QM_SELECT_SEED_DEVICES is thus answered, while QM_GET_SEED_DEVICES is only logged. For
// QM_INSTALL_CLIENT_UPDATE the call comes from a worker thread, for other ids from the dispatching
// one.
void PipeRequestHandlers::GenericRequest(const PipeMessage& m, const PipeRequestContext& c) {
    std::ostringstream name;
    WritePipeMessageIdName(toU32(m.id), name);
    wxLogMessage("Request %s is not supported by this host", name.str());
    if (m.id == PipeMessageId::QM_BEGIN_WEB_SIGN_IN) {
        c.Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_BEGIN_WEB_SIGN_IN, wxString()));
    } else if (AnsweredByRequestResult(m.id)) {
        c.ReplyResult(m.id, kNotSupported);
    }
}

// Called once per connection, before its first message is dispatched. The returned list becomes
// the connection's languages and is part of each context made afterwards.
std::vector<std::string> PipeRequestHandlers::FirstMessage(const PipeMessageBase& message,
                                                           const PipeRequestContext& context) {
    return LearnClientEnvironment(message, context);
}

// ---- connection ----

PipeServerConnection::PipeServerConnection(PipeServerThread& thread)
    : PipeConnection(thread), m_server(thread) {
    auto pipe = std::make_unique<AsyncIOObjectNamedPipe>(thread.Manager());
    // m_pipe is a plain pointer to the object m_io owns, kept for the calls that only a named pipe
    // has. It must be taken before the move, which leaves the local pointer empty.
    m_pipe = pipe.get();
    m_io = std::move(pipe);
}

PipeServerConnection::~PipeServerConnection() {
    // m_io is still alive while the destructor body runs, so m_pipe can be used here.
    if (m_pipe->IsOpen()) {
        m_pipe->Disconnect();
    }
}

// Creates the pipe instance and waits for a client without blocking. On failure the connection is
// closed and no callback will come; StartListener notices this through IsOpen() and plans a retry.
void PipeServerConnection::Listen() {
    if (!m_pipe->Create(m_server.PipeName())) {
        DWORD error = GetLastError();
        wxLogError("Failed to create named pipe (error %u: %s)", error, errorMessageText(error));
        Close();
        return;
    }
    // The callback holds a bare this, so the pending connect needs a reference of its own.
    // OnConnected gives it back on every path; a new early return there must do so too, or the
    // connection is never freed.
    AddRef();
    // Set before Connect because OnConnected clears it.
    m_ioFlags = kListening;
    m_pipe->Connect([this](DWORD error) { OnConnected(error); });
}

// Completes the connect operation, whether it succeeded or not. The replacement listener is
// started first, then the peer is identified, and only then does traffic begin; until the ids and
// the admin flag are set, no message could be judged.
void PipeServerConnection::OnConnected(DWORD error) {
    if (IsOpen() && !PipeServerThread::PipeShuttingDown && !m_server.IsStopping()) {
        m_server.StartListener();  // a listener is always waiting, whatever happens below
    }
    m_ioFlags &= ~kListening;
    // ERROR_PIPE_CONNECTED counts as success: the client arrived between the creation of the pipe
    // and the connect call. ERROR_OPERATION_ABORTED is a cancelled wait, so it ends the connection
    // without an error in the log.
    if (error != 0 && error != ERROR_PIPE_CONNECTED) {
        if (IsOpen() && error != ERROR_OPERATION_ABORTED) {
            wxLogError("Failed to connect named pipe: %d", static_cast<int>(error));
        }
        Close();
        Release();
        return;
    }
    PipePeer peer{};
    if (!getNamedPipePeer(m_pipe->DataHandle(), &peer)) {
        // Without the peer's identity nothing it asks could be checked.
        wxLogError("Failed to learn the pipe client's identity");
        Close();
        Release();
        return;
    }
    m_peer.pid = peer.pid;
    m_peer.uid = peer.uid;
    m_peer.gid = peer.gid;
    // Decided once and kept for the life of the connection. A user who joins or leaves the admin
    // group has to reconnect for the change to count.
    m_admin = m_server.IsAdmin(peer.uid, peer.gid);
    // From here on SendFrame lets frames through and Broadcast may pick this connection. It must
    // follow the filling of m_peer, because both use the peer's uid, and come before the snapshot
    // is sent.
    m_connected = true;
    AddRef();
    StartIO();
    // The new client begins with the whole current state, since it saw none of the broadcasts made
    // before it connected.
    std::unique_ptr<StatePipeMessage> snapshot = m_server.BroadcastQueue().GetStateMessage();
    Send(*snapshot);
    Release();
    Release();  // the connect operation's
}

void PipeServerConnection::SendFrame(const PipeFrame& frame) {
    if (!IsOpen()) {
        return;
    }
    // The test comes before the new frame is added, so a queue of exactly kMaxQueued still takes
    // one more; if the client has read nothing by the next call, that call finds the limit passed
    // and closes the connection.
    if (QueuedCount() > kMaxQueued) {
        // A client that stopped reading is dropped; the others go on.
        wxLogWarning("Dropping pipe client (uid %u): more than %u messages waiting",
                     static_cast<unsigned>(m_peer.uid), static_cast<unsigned>(kMaxQueued));
        Close();
        return;
    }
    // A connection still waiting for its client queues nothing. Old broadcasts would be of no use
    // to the client that comes later, which gets a fresh snapshot in OnConnected.
    if (!m_connected) {
        return;
    }
    QueueAndSend(frame);
}

// Returns a value that handlers and worker lambdas can copy and keep after the message is done. It
// names the connection by id and points to the server's queues, not to the connection, which may
// be gone by the time a worker replies.
PipeRequestContext PipeServerConnection::Context() const {
    return {Id(),
            m_peer.uid,
            m_peer.gid,
            m_peer.pid,
            m_admin,
            &m_server.TargetedQueueRef(),
            &m_server.BroadcastQueue(),
            m_languages};
}

// Lets administrators pass and logs a refusal for others, with no answer to the client. Where the
// client waits for a request result, RequireAdminOrAnswer is the one to use.
bool PipeServerConnection::RequireAdmin(const char* refusal) {
    if (m_admin) {
        return true;
    }
    ServiceRefusals().Warn(
        m_peer.uid, refusal,
        wxString::Format("%s (uid %u)", refusal, static_cast<unsigned>(m_peer.uid)));
    return false;
}

// Adds to RequireAdmin a kRequestRefused result under the given request id, so the client can tell
// a refusal from a host that lacks the feature (kNotSupported).
bool PipeServerConnection::RequireAdminOrAnswer(const char* refusal, PipeMessageId request) {
    if (RequireAdmin(refusal)) {
        return true;
    }
    Context().ReplyResult(request, kRequestRefused);
    return false;
}

void PipeServerConnection::OnMessage(const PipeMessageBase& message) {
    if (!m_firstMessage) {
        // The first message is also an ordinary request: after FirstMessage has looked at it, it
        // goes through Dispatch like any other. Dispatch makes its own context, which by then
        // holds the languages just learned.
        m_firstMessage = true;
        m_languages = m_server.Handlers().FirstMessage(message, Context());
    }
    Dispatch(message);
}

// Picks the handler by message class; the type field is what makes each static_cast below valid,
// so a case must cast to the class that carries its type. Rights are checked here, before the
// handler is called, except where a case leaves the decision to the handler.
void PipeServerConnection::Dispatch(const PipeMessageBase& message) {
    PipeRequestHandlers& handlers = m_server.Handlers();
    const PipeRequestContext context = Context();
    switch (message.type) {
        case PipeMessageType::PM_GENERIC:
            DispatchGeneric(static_cast<const PipeMessage&>(message));
            break;
        case PipeMessageType::QM_DO_LOGIN: {
            // A session named by the client counts only for administrators.
            LoginPipeMessage login = static_cast<const LoginPipeMessage&>(message);
            if (!m_admin) {
                login.sessionId = static_cast<std::uint32_t>(m_peer.uid);
            }
            handlers.Login(login, context);
            break;
        }
        case PipeMessageType::QM_SET_ENCRYPTION:
            if (RequireAdminOrAnswer("Ignoring request to set encryption settings from non-admin.",
                                     PipeMessageId::QM_SET_ENCRYPTION)) {
                handlers.SetEncryption(static_cast<const EncryptionPipeMessage&>(message), context);
            }
            break;
        case PipeMessageType::QM_SET_PROXY_AUTH_INFO:
            if (RequireAdminOrAnswer("Ignoring request to set the proxy password from non-admin.",
                                     PipeMessageId::QM_SET_PROXY_AUTH_INFO)) {
                wxLogMessage("Setting proxy auth info...");
                handlers.SetProxyPass(
                    static_cast<const SetProxyAuthInfoPipeMessage&>(message).password, context);
            }
            break;
        case PipeMessageType::QM_SET_NETWORK_SHARE_PASSWORD:
            if (RequireAdminOrAnswer("Ignoring request to set a share password from non-admin.",
                                     PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD)) {
                const auto& m = static_cast<const SetNetworkSharePasswordPipeMessage&>(message);
                if (m.withUser) {
                    handlers.SetNetworkShareLogon(m, context);
                } else {
                    handlers.SetNetworkSharePassword(m.share, m.password, context);
                }
            }
            break;
        case PipeMessageType::QM_REQUEST_ASSISTED_ACTIVATION: {
            const auto& m = static_cast<const RequestAssistedActivationPipeMessage&>(message);
            // A principal named by the client counts only for administrators.
            handlers.RequestActivation(m_admin ? m.userPrincipalName : wxString(), m.activationText,
                                       true, context);
            break;
        }
        case PipeMessageType::QM_VALIDATE_SHARE_CREDENTIALS:
            if (RequireAdmin("Ignoring request to validate share credentials from non-admin.")) {
                handlers.ValidateShareCredentials(
                    static_cast<const ValidateShareCredentialsPipeMessage&>(message), context);
            }
            break;
        case PipeMessageType::QM_GET_MACHINES:
            handlers.GetMachines(static_cast<const GetMachinesPipeMessage&>(message), context);
            break;
        case PipeMessageType::QM_REFRESH_TOKEN:
            handlers.RefreshToken(static_cast<const RefreshTokenPipeMessage&>(message), context);
            break;
        case PipeMessageType::QM_VALIDATE_NETWORK_CRED: {
            ValidateNetworkCredPipeMessage m =
                static_cast<const ValidateNetworkCredPipeMessage&>(message);
            if (!m_admin) {
                m.sessionId = static_cast<std::uint32_t>(m_peer.uid);
            }
            // Noted before the handler runs, so that whatever the handler sets off is already
            // matched against this uid. Only the latest user is remembered: if uid 1000 starts a
            // sign-in and then uid 1001 does, a code from 1000 is refused.
            m_server.NoteSignInUser(m_peer.uid);
            handlers.ValidateNetworkCred(m, context);
            break;
        }
        case PipeMessageType::QM_NETWORK_CRED_AUTH_CODE: {
            // Only the user who started the sign-in may hand in its code, and only that user's
            // connections see it.
            if (!m_server.IsSignInUser(m_peer.uid)) {
                ServiceRefusals().Warn(
                    m_peer.uid, "authorisation code",
                    wxString::Format(
                        "Ignoring an authorisation code from uid %u, who started no sign-in",
                        static_cast<unsigned>(m_peer.uid)));
                break;
            }
            const auto& m = static_cast<const NetworkCredAuthCodePipeMessage&>(message);
            // The waiting command only needs to know the code came: it is not sent back out.
            if (handlers.StoreNetworkCredAuthCode(m.authCode, context)) {
                // Pushed to the broadcast queue, but Broadcast narrows this one message type to
                // the connections of the sign-in user.
                m_server.BroadcastQueue().Push(NetworkCredAuthCodePipeMessage(wxString()));
            }
            break;
        }
        case PipeMessageType::QM_REFRESH_NETWORK_CRED_TOKEN: {
            RefreshNetworkCredTokenPipeMessage m =
                static_cast<const RefreshNetworkCredTokenPipeMessage&>(message);
            if (!m_admin) {
                m.sessionId = static_cast<std::uint32_t>(m_peer.uid);
            }
            m_server.NoteSignInUser(m_peer.uid);
            handlers.RefreshNetworkCredToken(m, context);
            break;
        }
        case PipeMessageType::QM_REFRESH_ACCESS_TOKEN:
            handlers.RefreshAccessToken(static_cast<const RefreshAccessTokenPipeMessage&>(message),
                                        context);
            break;
        case PipeMessageType::QM_RESTORE_FOR_USER:
            // Any user: the handler decides what that user may have back, and writes as them.
            handlers.RestoreForUser(static_cast<const RestoreForUserPipeMessage&>(message),
                                    context);
            break;
        case PipeMessageType::QM_ACTIVATE_DEVICE:
            handlers.ActivateDevice(static_cast<const ActivateDevicePipeMessage&>(message),
                                    context);
            break;
        default:
            break;  // classes the service does not take
    }
}

// Handles requests that need nothing beyond the plain message fields, whose meaning depends on the
// id: int1 carries the backup options, value the id of a restore, text a principal or the key
// handler's input. It runs on the thread that serves all clients, so whatever may wait is handed
// to RunOffThread. Lambdas copy what they need from m, since they can run after this method has
// returned.
void PipeServerConnection::DispatchGeneric(const PipeMessage& m) {
    using Id = PipeMessageId;
    PipeRequestHandlers& handlers = m_server.Handlers();
    JobControls& jobs = m_server.Jobs();
    const PipeRequestContext context = Context();
    switch (m.id) {
        case Id::QM_START_BACKUP: {
            const JobStart start = jobs.StartBackup(1, m.int1, false);
            // The first try passes false and comes back at once with finishing while an earlier
            // backup is winding down. Every other outcome is final and is answered here, so the
            // client gets exactly one result: from this branch or from the worker.
            if (start != JobStart::finishing) {
                context.ReplyResult(m.id, resultOf(start));
                break;
            }
            // The last backup told its end and still ends: other clients must not wait with it.
            m_server.RunOffThread([&jobs, context, options = m.int1] {
                // The second try leaves the third argument at its default, and its outcome is the
                // answer whatever it is. Should it report finishing again, resultOf turns that
                // into kJobBusy.
                context.ReplyResult(Id::QM_START_BACKUP, resultOf(jobs.StartBackup(1, options)));
            });
            break;
        }
        case Id::QM_FINISH_BACKUP:
            // Stopping waits for the job: other clients must not wait with it.
            m_server.RunOffThread([&jobs] { jobs.StopBackup(kDefaultStopCode); });
            break;
        case Id::QM_BEGIN_RESTORE:
            handlers.BeginRestore(jobs, context);
            break;
        case Id::QM_FINISH_RESTORE:
            // Stopping waits for the job: other clients must not wait with it.
            m_server.RunOffThread([&handlers, &jobs, id = m.value, context] {
                handlers.CancelRestore(jobs, id, context);
            });
            break;
        case Id::QM_REQUEST_LOGIN_TOKEN:
            handlers.RequestLoginToken(context);
            break;
        case Id::QM_REQUEST_ACTIVATION:
            // A principal named by the client counts only for administrators.
            handlers.RequestActivation(m_admin ? m.text : wxString(), wxString(), false, context);
            break;
        case Id::QM_START_BANDWIDTH_TEST:
            context.ReplyResult(m.id, resultOf(jobs.StartBandwidthTest()));
            break;
        case Id::QM_FINISH_BANDWIDTH_TEST:
            m_server.RunOffThread([&jobs] { jobs.StopBandwidthTest(); });
            break;
        case Id::QM_EXTRACT_KEY:
            if (RequireAdminOrAnswer("Ignoring request to extract user self encryption key "
                                     "from non-admin.",
                                     m.id)) {
                handlers.ExtractKey(m.text, context);
            }
            break;
        case Id::QM_BEGIN_VSS_RESTORE:
            if (RequireAdmin("Ignoring request to start a VSS restore from non-admin.")) {
                jobs.StartVssRestore(m.value);
            }
            break;
        case Id::QM_FINISH_VSS_RESTORE:
            if (RequireAdmin("Ignoring request to stop a VSS restore from non-admin.")) {
                m_server.RunOffThread([&jobs] { jobs.StopVssRestore(); });
            }
            break;
        case Id::QM_BEGIN_PURGE_ARCHIVE:
            if (RequireAdmin("Ignoring request to purge the archive from non-admin.")) {
                // A request during a running purge is logged and changes nothing. Otherwise the
                // begin message goes to the broadcast queue, so that other clients learn of the
                // purge too.
                if (jobs.Token(JobKind::purge).IsBusy()) {
                    wxLogMessage("Attempted to start archive purge while already running");
                } else {
                    jobs.StartPurge();
                    m_server.BroadcastQueue().Push(PipeMessage(Id::QM_BEGIN_PURGE_ARCHIVE));
                }
            }
            break;
        case Id::QM_FINISH_PURGE_ARCHIVE:
            if (RequireAdmin("Ignoring request to stop the archive purge from non-admin.")) {
                m_server.RunOffThread([&jobs] { jobs.StopPurge(); });
            }
            break;
        case Id::QM_SET_AUTOTHROTTLE:
        case Id::QM_SET_BANDWIDTH:
        // Shares the admin check with the two settings above but is not in
        // AnsweredByRequestResult, so a refused client gets no answer for this id, while the other
        // two get kRequestRefused.
        case Id::QM_MANUAL_UPDATE_DOWNLOAD:
            if (RequireAdmin("Ignoring request to change service settings from non-admin.")) {
                handlers.GenericRequest(m, context);
            } else if (AnsweredByRequestResult(m.id)) {
                context.ReplyResult(m.id, kRequestRefused);
            }
            break;
        case Id::QM_CLEAR_HISTORY:
            if (RequireAdminOrAnswer("Ignoring request to clear the history from non-admin.",
                                     m.id)) {
                handlers.GenericRequest(m, context);
            }
            break;
        case Id::QM_SET_LOCAL_BACKUP_LOCATION:
            if (RequireAdminOrAnswer("Ignoring request to set the local backup location from "
                                     "non-admin.",
                                     m.id)) {
                handlers.GenericRequest(m, context);
            }
            break;
        case Id::QM_SELECT_SEED_DEVICES:
            if (RequireAdminOrAnswer("Ignoring request to choose the seeding disks from "
                                     "non-admin.",
                                     m.id)) {
                handlers.GenericRequest(m, context);
            }
            break;
        case Id::QM_STAGE_SYSTEM_STATE:
            if (RequireAdminOrAnswer("Ignoring request to stage a system-state restore from "
                                     "non-admin.",
                                     m.id)) {
                handlers.GenericRequest(m, context);
            }
            break;
        // The lambda takes m by value, so the worker has its own copy of the message when
        // GenericRequest reads it.
        case Id::QM_INSTALL_CLIENT_UPDATE:
            if (RequireAdminOrAnswer("Ignoring request to install a client update from non-admin.",
                                     m.id)) {
                // Copying and verifying the package takes a while: other clients must not wait.
                m_server.RunOffThread(
                    [&handlers, m, context] { handlers.GenericRequest(m, context); });
            }
            break;
        case Id::QM_GET_AUTH_CONFIG:
            handlers.GetAuthConfig(context);
            break;
        case Id::QM_USER_RESOURCES:
            handlers.UserResources(context);
            break;
        // These pass without an admin check. A handler that wants to limit one of them must do so
        // itself, using the ids and the admin flag in the context.
        case Id::QM_BEGIN_WEB_SIGN_IN:
        case Id::QM_GET_SEED_DEVICES:
        case Id::QM_ADD_TO_SELECTION:
        case Id::QM_CHECK_MAU:
        case Id::QM_UPDATE_VSS_FILES:
        case Id::QM_CANCEL_DATASEED:
        case Id::QM_DATASEEDCOMPLETE_ACKED:
        case Id::QM_DATASEEDERROR_ACKED:
        case Id::QM_FINISH_DATASEED:
            handlers.GenericRequest(m, context);
            break;
        default:
            break;  // ids the service does not take
    }
}

// ---- server thread ----

PipeServerThread::PipeServerThread(std::wstring pipeName,
                                   std::shared_ptr<PipeRequestHandlers> handlers,
                                   std::shared_ptr<JobControls> jobs,
                                   std::shared_ptr<const ServiceStateSettings> settings,
                                   std::string adminGroup)
    : PipeThread(std::move(settings)),
      m_pipeName(std::move(pipeName)),
      m_handlers(handlers ? std::move(handlers) : std::make_shared<PipeRequestHandlers>()),
      m_jobs(jobs ? std::move(jobs) : std::make_shared<JobControls>()),
      m_adminGroup(std::move(adminGroup)) {}

PipeServerThread::~PipeServerThread() {
    // The order matters: the pipe thread can still start workers, so it has to end before they are
    // joined. Workers hold references to the handlers and jobs, which are members and are
    // destroyed only after this body, when no worker is left.
    Wait();
    m_workers.joinAll();
}

// Two listeners wait from the start. When a client takes one, the other can accept the next client
// while OnConnected starts the replacement, which brings the number back to two.
void PipeServerThread::StartConnections() {
    StartListener();
    StartListener();
}

void PipeServerThread::StartListener() {
    if (IsStopping()) {
        return;
    }
    auto* connection = new PipeServerConnection(*this);  // owns itself by its reference count
    connection->Listen();
    if (connection->IsOpen()) {
        // One success ends the back-off for all listeners, as they share the counter.
        m_listenFailures = 0;
        return;
    }
    // Without a listener no client could reach the service: try again, less and less often
    // (250 ms doubling up to 32 s).
    RetryListener(1u << std::min(m_listenFailures++, 7u));
}

// Counts ticks by scheduling one timer after another: a call with 3 runs again with 2, then with
// 1, and the next callback starts the listener. If the server is stopping by then, StartListener
// returns at once and the chain ends.
void PipeServerThread::RetryListener(unsigned ticks) {
    Manager().ScheduleTimer(nullptr, [this, ticks] {
        if (ticks <= 1) {
            StartListener();
        } else {
            RetryListener(ticks - 1);
        }
    });
}

// True for root and for members of the configured admin group. If that group cannot be found,
// everyone but root is refused.
bool PipeServerThread::IsAdmin(uid_t uid, gid_t gid) const {
    if (uid == 0) {
        return true;
    }
    gid_t admin = 0;
    if (!platform::groupIdOf(m_adminGroup, &admin)) {
        return false;
    }
    // The peer's own group counts even when the group database does not list it.
    bool member = gid == admin;
    // The group database is asked only if the peer's own group did not match. member is read again
    // after the call, so a lookup that succeeds but finds no membership still gives false, as does
    // one that fails.
    return member || (platform::isUserInGroup(uid, m_adminGroup, &member) && member);
}

// Work given here runs beside the pipe thread and other workers. It may refer to things that live
// as long as the server, since the destructor joins the workers, but not to a connection or a
// message, which can go away earlier.
void PipeServerThread::RunOffThread(std::function<void()> work) {
    m_workers.start(std::move(work), "pipe worker");
}

void PipeServerThread::NoteSignInUser(uid_t uid) {
    m_signInUser.store(uid);
}

bool PipeServerThread::IsSignInUser(uid_t uid) const {
    // Both sides are compared as long long, so no uid is cut down or changes sign on the way.
    return m_signInUser.load() == static_cast<long long>(uid);
}

// Sends ordinary messages to clients by the base class's way, but a QM_NETWORK_CRED_AUTH_CODE only
// to connections of the user noted by NoteSignInUser. If that user has none, no frame is built and
// nothing is sent.
void PipeServerThread::Broadcast(const PipeMessageBase& message) {
    if (message.type != PipeMessageType::QM_NETWORK_CRED_AUTH_CODE) {
        PipeThread::Broadcast(message);
        return;
    }
    std::vector<PipeServerConnection*> targets;
    {
        std::lock_guard lock(m_lock);
        for (auto& [id, connection] : m_connections) {
            auto* server = static_cast<PipeServerConnection*>(connection);
            // connected() has to be asked first: a listening connection has no peer yet, and its
            // uid would say nothing about a real user.
            if (server->connected() && IsSignInUser(server->peerUid())) {
                targets.push_back(server);
            }
        }
    }
    if (targets.empty()) {
        return;
    }
    PipeFrame frame = MakePipeFrame(message);
    for (PipeServerConnection* connection : targets) {
        connection->AddRef();
        connection->SendFrame(frame);
        connection->Release();
    }
}

}  // namespace brelloc::pipe
