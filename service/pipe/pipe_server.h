// The service end of the pipe: the server thread, its connections and the request dispatch.
//
// The server keeps two instances listening; each accepted client first gets the service's
// status snapshot, then its requests are dispatched. Who may ask what is decided here, from
// the peer's kernel-reported credentials: requests reserved to administrators (uid 0 or a member
// of the admin group) and requests that name a user, a session, a share, a file to write or a
// key are refused for other users with a warning naming the uid. Replies go to the asking
// connection by its id; authorisation codes go only to the connections of the user who
// started the sign-in.
//
// Request threads are reached through PipeRequestHandlers, which the host installs; a request it
// does not override is answered at once as not supported by this host.
//
// Threads: everything runs on the server thread, except job stops (which wait for the job) and
// request handlers, which may run where they like and answer through the targeted queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/admingroup.h"
#include "platform/namedpipe.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/job_controls.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/machine_messages.h"
#include "service/pipe/pipe_thread.h"
#include "service/pipe/restore_messages.h"
#include "veltan/thread.h"

namespace brelloc::pipe {

// Result code of requests and jobs the host does not handle.
inline constexpr std::uint32_t kNotSupported = 120;  // ERROR_CALL_NOT_IMPLEMENTED

// Who sent a request, and where its answer goes.
struct PipeRequestContext {
    std::uint64_t connection;
    uid_t uid;
    gid_t gid;
    pid_t pid;
    bool admin;
    TargetedQueue* replies;
    ThreadSafePipeMessageQueue* broadcast;
    std::vector<std::string> languages;

    void Reply(std::unique_ptr<PipeMessageBase> message) const {
        PostTargetedMessage(connection, std::move(message), *replies);
    }
    // Answers a request that has no answer message of its own with QM_REQUEST_RESULT.
    void ReplyResult(PipeMessageId request, std::uint32_t result) const {
        Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_REQUEST_RESULT, result,
                                            std::uint64_t{toU32(request)}, 0, wxString()));
    }
};

// True for the requests answered with QM_REQUEST_RESULT (they have no answer of their own).
bool AnsweredByRequestResult(PipeMessageId id);

// Result codes of QM_REQUEST_RESULT besides 0 and the handlers' own.
inline constexpr std::uint32_t kRequestRefused = 5;  // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kJobBusy = 170;       // ERROR_BUSY: the job runs already
// QM_INSTALL_CLIENT_UPDATE's results beside these.
inline constexpr std::uint32_t kUpdateNotDownloaded = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kUpdateNotVerified = 13;   // ERROR_INVALID_DATA
inline constexpr std::uint32_t kUpdateNotCopied = 29;     // ERROR_WRITE_FAULT
inline constexpr std::uint32_t kUpdateNotStarted = 31;    // ERROR_GEN_FAILURE

// The request threads and settings writes the host provides. Each default answers the asking
// client with "not supported by this host" (its result message, or QM_REQUEST_RESULT, with
// kNotSupported) or logs so when the request has no answer.
class PipeRequestHandlers {
public:
    virtual ~PipeRequestHandlers() = default;
    virtual void Login(const LoginPipeMessage& message, const PipeRequestContext& context);
    virtual void ValidateShareCredentials(const ValidateShareCredentialsPipeMessage& message,
                                          const PipeRequestContext& context);
    virtual void GetMachines(const GetMachinesPipeMessage& message,
                             const PipeRequestContext& context);
    virtual void RefreshToken(const RefreshTokenPipeMessage& message,
                              const PipeRequestContext& context);
    virtual void ValidateNetworkCred(const ValidateNetworkCredPipeMessage& message,
                                     const PipeRequestContext& context);
    virtual void RefreshNetworkCredToken(const RefreshNetworkCredTokenPipeMessage& message,
                                         const PipeRequestContext& context);
    virtual void RefreshAccessToken(const RefreshAccessTokenPipeMessage& message,
                                    const PipeRequestContext& context);
    virtual void ActivateDevice(const ActivateDevicePipeMessage& message,
                                const PipeRequestContext& context);
    virtual void RequestLoginToken(const PipeRequestContext& context);
    virtual void GetAuthConfig(const PipeRequestContext& context);
    virtual void UserResources(const PipeRequestContext& context);
    virtual void SetEncryption(const EncryptionPipeMessage& message,
                               const PipeRequestContext& context);
    // The key file is created as the requester, never as the service (OpenNewFileAsPeer).
    virtual void ExtractKey(const wxString& target, const PipeRequestContext& context);
    virtual void SetProxyPass(const wxString& password, const PipeRequestContext& context);
    virtual void SetNetworkSharePassword(const wxString& share, const wxString& password,
                                         const PipeRequestContext& context);
    // The longer form of QM_SET_NETWORK_SHARE_PASSWORD: the share's user and password together,
    // in the store the message names. Answered with QM_REQUEST_RESULT.
    virtual void SetNetworkShareLogon(const SetNetworkSharePasswordPipeMessage& logon,
                                      const PipeRequestContext& context);
    // True when the code was taken: only then are the sign-in user's connections told.
    virtual bool StoreNetworkCredAuthCode(const wxString& code, const PipeRequestContext& context);
    virtual void Activate(const wxString& principal, const wxString& activationText,
                          const PipeRequestContext& context);
    // QM_REQUEST_ACTIVATION (`assisted` false) and QM_REQUEST_ASSISTED_ACTIVATION; the default
    // calls Activate.
    virtual void RequestActivation(const wxString& principal, const wxString& activationText,
                                   bool assisted, const PipeRequestContext& context);
    virtual void GenericRequest(const PipeMessage& message, const PipeRequestContext& context);
    // QM_BEGIN_RESTORE: the default starts the restore job at once; the service works the
    // restore queue off on its restores thread instead.
    virtual void BeginRestore(JobControls& jobs, const PipeRequestContext& context);
    // QM_RESTORE_FOR_USER, from any user: answered with QM_REQUEST_RESULT.
    virtual void RestoreForUser(const RestoreForUserPipeMessage& message,
                                const PipeRequestContext& context);
    // QM_FINISH_RESTORE, off the pipe's thread: `restoreId` names the request to end (0: the one
    // that runs). The default stops the running restore; the service ends only the asker's own
    // request, or any for an administrator.
    virtual void CancelRestore(JobControls& jobs, std::uint64_t restoreId,
                               const PipeRequestContext& context);
    // Once per connection, before its first message is dispatched: learns the client's session
    // (LearnClientEnvironment) and returns the languages for the connection's requests.
    virtual std::vector<std::string> FirstMessage(const PipeMessageBase& message,
                                                  const PipeRequestContext& context);
};

class PipeServerThread;

class PipeServerConnection : public PipeConnection {
public:
    explicit PipeServerConnection(PipeServerThread& thread);
    ~PipeServerConnection() override;

    void Open() override { Listen(); }
    void Listen();
    void SendFrame(const PipeFrame& frame) override;
    void OnMessage(const PipeMessageBase& message) override;

    static constexpr std::size_t kMaxQueued = 5000;

    bool connected() const { return m_connected; }
    uid_t peerUid() const { return m_peer.uid; }

private:
    void OnConnected(platform::DWORD error);
    PipeRequestContext Context() const;
    void Dispatch(const PipeMessageBase& message);
    void DispatchGeneric(const PipeMessage& message);
    // False (with the refusal logged) when the peer is no administrator.
    bool RequireAdmin(const char* refusal);
    // The same, answering a refusal with QM_REQUEST_RESULT kRequestRefused.
    bool RequireAdminOrAnswer(const char* refusal, PipeMessageId request);

    PipeServerThread& m_server;
    AsyncIOObjectNamedPipe* m_pipe;
    bool m_firstMessage = false;
    bool m_connected = false;
    bool m_admin = false;
    struct {
        pid_t pid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
    } m_peer;
    std::vector<std::string> m_languages;
};

class PipeServerThread : public PipeThread {
public:
    // `adminGroup`: members besides uid 0 who count as administrators.
    PipeServerThread(std::wstring pipeName, std::shared_ptr<PipeRequestHandlers> handlers = {},
                     std::shared_ptr<JobControls> jobs = {},
                     std::shared_ptr<const ServiceStateSettings> settings = {},
                     std::string adminGroup = platform::adminGroupName());
    ~PipeServerThread() override;

    const std::wstring& PipeName() const { return m_pipeName; }
    PipeRequestHandlers& Handlers() { return *m_handlers; }
    JobControls& Jobs() { return *m_jobs; }
    bool IsAdmin(uid_t uid, gid_t gid) const;
    // The group whose members besides uid 0 count as administrators; the service's jobs that
    // decide who is one ask here.
    const std::string& AdminGroup() const { return m_adminGroup; }

    // Process-wide flag of the command-line client: no replacement listeners once set.
    static std::atomic<bool> PipeShuttingDown;

    // Runs a call that may wait (a job stop) off the server thread.
    void RunOffThread(std::function<void()> work);

    // The uid that last started a network sign-in; its connections alone get the code.
    void NoteSignInUser(uid_t uid);
    bool IsSignInUser(uid_t uid) const;

    // Creates a listener; failures are retried with back-off so that the service never
    // stays deaf.
    void StartListener();
    void RetryListener(unsigned ticks);

protected:
    void StartConnections() override;
    void Broadcast(const PipeMessageBase& message) override;

private:
    std::wstring m_pipeName;
    std::shared_ptr<PipeRequestHandlers> m_handlers;
    std::shared_ptr<JobControls> m_jobs;
    std::string m_adminGroup;
    std::atomic<long long> m_signInUser{-1};
    unsigned m_listenFailures = 0;
    Veltan::WorkThreads m_workers;
    friend class PipeServerConnection;
};

}  // namespace brelloc::pipe
