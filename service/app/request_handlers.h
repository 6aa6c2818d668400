// The service's request handlers on the pipe: the requests whose work lives in this part of
// the service (the restores thread, client updates, the VSS file list, the account request
// threads). Requests whose threads are not linked keep the pipe's defaults ("not available
// yet").
//
// Threads: called on the pipe server thread; everything here returns at once.
#pragma once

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

private:
    RestoresController& m_restores;
    UpdateVersionTable& m_updates;
    VssFilesBuilder& m_vssFiles;
    pipe::JobControls& m_jobs;
};

}  // namespace brelloc::app
