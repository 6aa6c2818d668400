// The programs' connection to the service: a pipe client thread that turns what the service
// sends into toolkit events for one handler (normally the application object).
//
// The handler gets wxEVT_SERVICE_CONNECTION when the service answers a connection (connected)
// and when that connection ends (not connected), a wxEVT_STATE_PIPE_MESSAGE with the service's
// snapshot first on every connection, then wxEVT_PIPE_MESSAGE for each generic message,
// wxEVT_UPDATE_PIPE_MESSAGE for update offers, and wxEVT_LOGIN_RESULT and
// wxEVT_GET_MACHINES_RESULT for the answers to a sign-in, wxEVT_REFRESH_TOKEN_RESULT and
// wxEVT_LOGIN_TOKEN_RESULT for a renewed token and a signed-in web address. The thread
// reconnects by itself after the service restarts, and checks the server's credentials before
// anything is sent (PipeClientConnection).
//
// Threads: Start, Send and Stop from the GUI thread; the events are queued to the handler
// (QueueEvent), never processed on the pipe thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "service/pipe/pipe_client.h"

class wxEvtHandler;

namespace brelloc::gui {

class ServiceClientThread : public pipe::PipeClientThread {
public:
    ServiceClientThread(std::wstring pipeName, wxEvtHandler& sink);

    bool Connected() const { return m_connected; }

private:
    friend class ServiceClientConnection;
    pipe::PipeClientConnection* MakeConnection() override;

    wxEvtHandler& m_sink;
    std::atomic<bool> m_connected{false};
};

class ServiceClient {
public:
    // Events go to `sink`, which must outlive Stop.
    explicit ServiceClient(wxEvtHandler& sink, std::wstring pipeName = pipe::ServicePipeName());
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    void Start();
    // Joins the thread; no event is queued after it returns.
    void Stop();
    bool Connected() const { return m_thread != nullptr && m_thread->Connected(); }
    // Queues `message` for the service; false when it is not connected (nothing is queued) or
    // the message is too long for a frame.
    bool SendPipeMessage(const pipe::PipeMessageBase& message);

private:
    wxEvtHandler& m_sink;
    std::wstring m_pipeName;
    std::unique_ptr<ServiceClientThread> m_thread;
};

}  // namespace brelloc::gui
