/*
 * Relays two events of the application object to plain callbacks, and closes a dialog in the way
 * that fits how it was shown.
 */
#include "conf/options/pipe_listener.h"

#include <wx/app.h>
#include <wx/dialog.h>

#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::conf {

PipeListener::PipeListener(MessageHandler onMessage, ConnectionHandler onConnection)
    : m_onMessage(std::move(onMessage)), m_onConnection(std::move(onConnection)) {
    if (wxTheApp != nullptr) {
        wxTheApp->Bind(wxEVT_PIPE_MESSAGE, &PipeListener::OnMessage, this);
        wxTheApp->Bind(wxEVT_SERVICE_CONNECTION, &PipeListener::OnConnection, this);
    }
}

PipeListener::~PipeListener() {
    // The application object can already be gone at shutdown, and then there is nothing to unbind
    // from. The arguments repeat the constructor's, which is how Unbind finds the entries.
    if (wxTheApp != nullptr) {
        wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, &PipeListener::OnMessage, this);
        wxTheApp->Unbind(wxEVT_SERVICE_CONNECTION, &PipeListener::OnConnection, this);
    }
}

void PipeListener::OnMessage(wxPipeMessageEvent& event) {
    event.Skip();
    if (event.GetMessage() != nullptr && m_onMessage) {
        m_onMessage(*event.GetMessage());
    }
}

void PipeListener::OnConnection(wxServiceConnectionEvent& event) {
    event.Skip();
    if (m_onConnection) {
        m_onConnection(event.connected != 0);
    }
}

void EndOrHide(wxDialog& dialog, int code) {
    // EndModal is valid only inside a modal loop. Otherwise `code` is dropped and the dialog stays
    // alive, merely hidden.
    if (dialog.IsModal()) {
        dialog.EndModal(code);
    } else {
        dialog.Hide();
    }
}

}  // namespace brelloc::conf
