// The service's request handlers on the pipe: the requests whose work lives in this part of
// the service (the restores thread, client updates, the VSS file list, the account request
// threads). Requests whose threads are not linked keep the pipe's defaults ("not available
// yet").
//
// Threads: called on the pipe server thread; everything here returns at once.
#pragma once

#include "service/pipe/pipe_server.h"
#include "service/requests/account_request.h"
#include "service/requests/auto_configure.h"
#include "service/requests/network_cred_validation.h"
#include "service/requests/request_threads.h"
#include "service/requests/seeding_requests.h"
#include "service/signon/web_sign_in.h"

namespace brelloc::app {

class RestoresController;
class UpdateVersionTable;
class VssFilesBuilder;

class ServiceRequestHandlers : public pipe::PipeRequestHandlers {
public:
    ServiceRequestHandlers(RestoresController& restores, UpdateVersionTable& updates,
                           VssFilesBuilder& vssFiles, pipe::JobControls& jobs)
        : m_restores(restores), m_updates(updates), m_vssFiles(vssFiles), m_jobs(jobs) {}

    void BeginRestore(pipe::JobControls& jobs, const pipe::PipeRequestContext& context) override;
    // Any user's restore of one file (restore_requests.cpp): 0 once queued and started,
    // kRequestRefused when that user may not have it back, ERROR_FILE_NOT_FOUND when no such
    // version was backed up, ERROR_CANTWRITE when the target is not one that user may write.
    void RestoreForUser(const pipe::RestoreForUserPipeMessage& message,
                        const pipe::PipeRequestContext& context) override;
    void CancelRestore(pipe::JobControls& jobs, std::uint64_t restoreId,
                       const pipe::PipeRequestContext& context) override;
    void GenericRequest(const pipe::PipeMessage& message,
                        const pipe::PipeRequestContext& context) override;

    // ---- account set-up, seeding and network sign-in requests ----
    // Each runs on a request thread of its own and answers the asking connection; every one is
    // refused (result 5) to a peer that is not an administrator, except where noted.
    void RequestActivation(const wxString& principal, const wxString& activationText, bool assisted,
                           const pipe::PipeRequestContext& context) override;
    void ValidateNetworkCred(const pipe::ValidateNetworkCredPipeMessage& message,
                             const pipe::PipeRequestContext& context) override;
    // The code of a web sign-in, taken only with the state of the sign-in its sender started
    // (QM_BEGIN_WEB_SIGN_IN); the code exchange then shows that sign-in's verifier.
    bool StoreNetworkCredAuthCode(const wxString& answer,
                                  const pipe::PipeRequestContext& context) override;
    // Administrators only (the pipe refuses others).
    void ValidateShareCredentials(const pipe::ValidateShareCredentialsPipeMessage& message,
                                  const pipe::PipeRequestContext& context) override;
    // The request threads use the members below: they end first.
    ~ServiceRequestHandlers() override { ShutdownRequestThreads(); }
    // Asks the running request threads to end and waits for them (service stop, before the
    // pipe server goes): their replies go into the server's queues.
    void ShutdownRequestThreads() { m_requestThreads.Shutdown(); }
    RequestThreadGroup& RequestThreads() { return m_requestThreads; }
    // The account calls of these requests (tests give their own).
    void SetAutoConfigureEnvironment(AutoConfigureEnvironment environment) {
        m_autoConfigure = std::move(environment);
    }
    void SetSeedStatusSenders(SeedStatusSenderFactory senders) {
        m_seedSenders = std::move(senders);
    }
    void SetNetworkSignOnCalls(NetworkSignOnFactory calls) { m_networkSignOn = std::move(calls); }
    // ---- sign-in, tokens, encryption type, device activation, auth type, machine list ----
    // Each starts its request thread; account, key and token requests are refused (answered
    // with kAccessDenied) unless the peer is an administrator or the registered user.
    void Login(const pipe::LoginPipeMessage& message,
               const pipe::PipeRequestContext& context) override;
    void GetMachines(const pipe::GetMachinesPipeMessage& message,
                     const pipe::PipeRequestContext& context) override;
    void RefreshToken(const pipe::RefreshTokenPipeMessage& message,
                      const pipe::PipeRequestContext& context) override;
    void RefreshNetworkCredToken(const pipe::RefreshNetworkCredTokenPipeMessage& message,
                                 const pipe::PipeRequestContext& context) override;
    void RefreshAccessToken(const pipe::RefreshAccessTokenPipeMessage& message,
                            const pipe::PipeRequestContext& context) override;
    void ActivateDevice(const pipe::ActivateDevicePipeMessage& message,
                        const pipe::PipeRequestContext& context) override;
    void RequestLoginToken(const pipe::PipeRequestContext& context) override;
    void GetAuthConfig(const pipe::PipeRequestContext& context) override;
    void UserResources(const pipe::PipeRequestContext& context) override;
    // The pipe lets only administrators reach this.
    void SetEncryption(const pipe::EncryptionPipeMessage& message,
                       const pipe::PipeRequestContext& context) override;
    // ---- end of sign-in and account requests ----

    // ---- settings requests (settings_requests.cpp) ----
    // Each answers with QM_REQUEST_RESULT. The key file is written as the requester, only to
    // an absolute path that does not exist yet.
    void SetProxyPass(const wxString& password, const pipe::PipeRequestContext& context) override;
    void SetNetworkSharePassword(const wxString& share, const wxString& password,
                                 const pipe::PipeRequestContext& context) override;
    // The user first, then the password (sealed as every stored secret): a logon whose user
    // could not be stored keeps no password.
    void SetNetworkShareLogon(const pipe::SetNetworkSharePasswordPipeMessage& logon,
                              const pipe::PipeRequestContext& context) override;
    void ExtractKey(const wxString& target, const pipe::PipeRequestContext& context) override;

private:
    // The throttle factor, the measured bandwidth, the local backup location and the two
    // seeding acknowledgements; false for any other request.
    bool SettingsRequest(const pipe::PipeMessage& message, const pipe::PipeRequestContext& context);
    // QM_SET_LOCAL_BACKUP_LOCATION (the pipe server let administrators alone through): 0 or
    // the Windows error code of the refusal.
    static std::uint32_t SetLocalBackupLocation(const wxString& folder);
    // ---- end of settings requests ----

    void StartSeedingRequest(const pipe::PipeMessage& message,
                             const pipe::PipeRequestContext& context);
    // QM_ADD_TO_SELECTION: the asking user's file or folder joins the file-system selection.
    void AddToSelection(const pipe::PipeMessage& message, const pipe::PipeRequestContext& context);
    void StageSystemState(const pipe::PipeMessage& message,
                          const pipe::PipeRequestContext& context);

    RequestThreadGroup m_requestThreads;
    AutoConfigureEnvironment m_autoConfigure;
    SeedStatusSenderFactory m_seedSenders = MakeAccountSeedStatusSender;
    NetworkSignOnFactory m_networkSignOn = MakeServiceNetworkSignOnCalls;
    WebSignIns m_webSignIns;
    // ---- end of account set-up, seeding and network sign-in requests ----

    RestoresController& m_restores;
    UpdateVersionTable& m_updates;
    VssFilesBuilder& m_vssFiles;
    pipe::JobControls& m_jobs;
};

}  // namespace brelloc::app
