// The service's request handlers on the pipe: the requests whose work lives in this part of
// the service (the restores thread, client updates, the VSS file list). Account, sign-in,
// seeding and share requests keep the pipe's defaults ("not available yet") until their
// threads are linked.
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

private:
    RestoresController& m_restores;
    UpdateVersionTable& m_updates;
    VssFilesBuilder& m_vssFiles;
    pipe::JobControls& m_jobs;
};

}  // namespace brelloc::app
