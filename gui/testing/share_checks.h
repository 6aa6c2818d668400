// For window tests of the share dialog: the service cannot reach a share on loopback (the test's
// Samba server listens on a port of its own that the service cannot be told of), so a check's
// acceptance comes as the service's answer would, and every other request goes on to `forward`.
#pragma once

#include <wx/app.h>

#include <functional>

#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_events.h"

namespace brelloc::guitesting {

using PipeSend = std::function<bool(const pipe::PipeMessageBase&)>;

inline PipeSend AcceptingShareChecks(PipeSend forward) {
    return [forward = std::move(forward)](const pipe::PipeMessageBase& m) {
        using pipe::PipeMessageId;
        if (m.MessageId() != pipe::toU32(PipeMessageId::QM_VALIDATE_SHARE_CREDENTIALS)) {
            return forward(m);
        }
        const auto& check = static_cast<const pipe::ValidateShareCredentialsPipeMessage&>(m);
        wxPipeMessageEvent accepted(
            pipe::PipeMessage(PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT, 0, 0, 0, check.share));
        wxTheApp->AddPendingEvent(accepted);
        return true;
    };
}

}  // namespace brelloc::guitesting
