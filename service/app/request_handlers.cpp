#include "service/app/request_handlers.h"

#include "service/app/restores_thread.h"
#include "service/app/update_versions.h"
#include "service/app/vss_files.h"
#include "service/settings/statesettings.h"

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

}  // namespace brelloc::app
