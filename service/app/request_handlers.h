// The service's request handlers on the pipe: the requests whose work lives in this part of
// the service (the restores thread, client updates, the VSS file list). Account, sign-in,
// seeding and share requests keep the pipe's defaults ("not available yet") until their
// threads are linked.
//
// Threads: called on the pipe server thread; everything here returns at once.
#pragma once

#include "service/app/auto_configure.h"
#include "service/app/network_cred_validation.h"
#include "service/app/request_threads.h"
#include "service/app/seeding_requests.h"
#include "service/pipe/pipe_server.h"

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
    void GenericRequest(const pipe::PipeMessage& message,
                        const pipe::PipeRequestContext& context) override;

    // ---- account set-up, seeding and network sign-in requests ----
    // Each runs on a request thread of its own and answers the asking connection; every one is
    // refused (result 5) to a peer that is not an administrator, except where noted.
    void RequestActivation(const wxString& principal, const wxString& activationText, bool assisted,
                           const pipe::PipeRequestContext& context) override;
    void ValidateNetworkCred(const pipe::ValidateNetworkCredPipeMessage& message,
                             const pipe::PipeRequestContext& context) override;
    // Administrators only (the pipe refuses others).
    void ValidateShareCredentials(const pipe::ValidateShareCredentialsPipeMessage& message,
                                  const pipe::PipeRequestContext& context) override;
    // The request threads use the members below: they end first.
    ~ServiceRequestHandlers() override { m_requestThreads.Shutdown(); }
    // Waits for the running request threads (service stop, before the pipe server goes).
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

private:
    void StartSeedingRequest(const pipe::PipeMessage& message,
                             const pipe::PipeRequestContext& context);

    RequestThreadGroup m_requestThreads;
    AutoConfigureEnvironment m_autoConfigure;
    SeedStatusSenderFactory m_seedSenders = MakeAccountSeedStatusSender;
    NetworkSignOnFactory m_networkSignOn = MakeServiceNetworkSignOnCalls;
    // ---- end of account set-up, seeding and network sign-in requests ----

    RestoresController& m_restores;
    UpdateVersionTable& m_updates;
    VssFilesBuilder& m_vssFiles;
    pipe::JobControls& m_jobs;
};

}  // namespace brelloc::app
