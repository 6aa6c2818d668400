// What the options tab's dialogs share. PipeListener: the service's messages and connection
// changes as they reach the application, for a window that
// waits for an answer: bound when made, unbound when destroyed (a member of the window), so that
// no event posted after the window went reaches it. Every event goes on to the application's
// other handlers. GUI thread only.
#pragma once

#include <wx/event.h>

#include <functional>

class wxDialog;
class wxPipeMessageEvent;
class wxServiceConnectionEvent;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

class PipeListener : public wxEvtHandler {
public:
    using MessageHandler = std::function<void(const pipe::PipeMessage&)>;
    using ConnectionHandler = std::function<void(bool connected)>;

    explicit PipeListener(MessageHandler onMessage, ConnectionHandler onConnection = {});
    ~PipeListener() override;
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

private:
    void OnMessage(wxPipeMessageEvent& event);
    void OnConnection(wxServiceConnectionEvent& event);

    MessageHandler m_onMessage;
    ConnectionHandler m_onConnection;
};

// Ends a modal dialog with `code`; hides one shown without waiting.
void EndOrHide(wxDialog& dialog, int code);

}  // namespace brelloc::conf
