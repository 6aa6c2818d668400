/*
 * Connects the program to the service's pipe and passes what arrives to one event handler, the
 * sink. ServiceClient owns a thread, the thread makes a ServiceClientConnection for a connection,
 * and that object turns messages into wx events. QueueEvent takes ownership of the event and may
 * be called from another thread, so the handlers run later, in the sink's own event loop. In the
 * other direction, SendPipeMessage puts messages on the thread's broadcast queue. The sink is held
 * by reference and must outlive the client.
 */
#include "gui/serviceclient/service_client.h"

#include <wx/event.h>
#include <wx/log.h>

#include "service/pipe/pipe_events.h"

namespace brelloc::gui {

using pipe::PipeMessageBase;
using pipe::PipeMessageType;

class ServiceClientConnection : public pipe::PipeClientConnection {
public:
    explicit ServiceClientConnection(ServiceClientThread& thread)
        : PipeClientConnection(thread), m_owner(thread) {}
    ~ServiceClientConnection() override {
        // Only a connection that was reported as made is reported as lost, so the sink sees the
        // two events in pairs. The flag is cleared first, so that a handler of the event already
        // finds the client disconnected.
        if (m_started) {
            m_owner.m_connected = false;
            m_owner.m_sink.QueueEvent(new wxServiceConnectionEvent(false));
        }
    }

    // A socket can connect into the backlog of a service that is going away and be reset
    // unanswered: the connection counts as made only once the service's first message (its
    // snapshot) arrives, so such a socket is neither reported nor sent to.
    void OnMessage(const PipeMessageBase& message) override {
        if (!m_started) {
            m_started = true;
            // Set before the event is queued: a handler that sends something at once on being told
            // of the connection must not be refused.
            m_owner.m_connected = true;
            m_owner.m_sink.QueueEvent(new wxServiceConnectionEvent(true));
        }
        wxEvent* event = nullptr;
        // The casts below are unchecked and rely on each type value being carried only by its own
        // message class. A new case must name the class that belongs to the type.
        switch (message.type) {
            case PipeMessageType::PM_GENERIC:
                event = new wxPipeMessageEvent(static_cast<const pipe::PipeMessage&>(message));
                break;
            case PipeMessageType::QM_STATE:
                event = new wxStatePipeMessageEvent(
                    static_cast<const pipe::StatePipeMessage&>(message));
                break;
            case PipeMessageType::QM_UPDATE:
                event = new wxUpdatePipeMessageEvent(
                    static_cast<const pipe::UpdatePipeMessage&>(message));
                break;
            case PipeMessageType::QM_LOGIN_INFO:
                event = new wxLoginResultEvent(
                    static_cast<const pipe::LoginResultPipeMessage&>(message));
                break;
            case PipeMessageType::QM_GET_MACHINES_RESULT:
                event = new wxGetMachinesResultEvent(
                    static_cast<const pipe::GetMachinesResultPipeMessage&>(message));
                break;
            case PipeMessageType::QM_REFRESH_TOKEN_RESULT:
                event = new wxRefreshTokenResultEvent(
                    static_cast<const pipe::RefreshTokenResultPipeMessage&>(message).result);
                break;
            case PipeMessageType::QM_LOGIN_TOKEN_RESULT:
                event = new wxLoginTokenResultEvent(
                    static_cast<const pipe::LoginTokenResultPipeMessage&>(message));
                break;
            case PipeMessageType::QM_REFRESH_ACCESS_TOKEN_RESULT:
                event = new wxRefreshAccessTokenResultEvent(
                    static_cast<const pipe::RefreshAccessTokenResultPipeMessage&>(message));
                break;
            case PipeMessageType::QM_ACTIVATE_DEVICE_RESULT:
                event = new wxActivateDeviceResultEvent(
                    static_cast<const pipe::ActivateDeviceResultPipeMessage&>(message));
                break;
            case PipeMessageType::QM_USER_RESOURCES_RESULT:
                event = new wxUserResourcesResultEvent(
                    static_cast<const pipe::UserResourcesResultPipeMessage&>(message));
                break;
            case PipeMessageType::QM_NETWORK_CRED_AUTH_CODE:
                // Only that the browser's code reached the service: the code stays there.
                event = new wxNetworkCredAuthCodeEvent();
                break;
            default:
                // Leaves before QueueEvent, since there is no event to queue. Such a message still
                // counts as the first one and has marked the connection as made.
                return;  // answers to requests this client does not make
        }
        m_owner.m_sink.QueueEvent(event);
    }

private:
    ServiceClientThread& m_owner;
    bool m_started = false;
};

ServiceClientThread::ServiceClientThread(std::wstring pipeName, wxEvtHandler& sink)
    : PipeClientThread(std::move(pipeName)), m_sink(sink) {}

// A fresh object for each connection starts with m_started false, so a reconnect waits for the
// service's first message again.
pipe::PipeClientConnection* ServiceClientThread::MakeConnection() {
    return new ServiceClientConnection(*this);
}

ServiceClient::ServiceClient(wxEvtHandler& sink, std::wstring pipeName)
    : m_sink(sink), m_pipeName(std::move(pipeName)) {}

ServiceClient::~ServiceClient() {
    Stop();
}

// A second call while the thread exists does nothing; after Stop a new thread is made with the
// same pipe name and sink.
void ServiceClient::Start() {
    if (m_thread) {
        return;
    }
    m_thread = std::make_unique<ServiceClientThread>(m_pipeName, m_sink);
    m_thread->Run();
}

// The thread is told to shut down before its object is destroyed. Calling this again is harmless,
// which the destructor relies on after an explicit Stop.
void ServiceClient::Stop() {
    if (m_thread) {
        m_thread->Shutdown();
        m_thread.reset();
    }
}

// True means the message was queued, not that the service has received it. Until the service's
// first message has arrived the answer is false and nothing is kept for later, so the caller has
// to send again.
bool ServiceClient::SendPipeMessage(const PipeMessageBase& message) {
    if (!Connected()) {
        return false;
    }
    try {
        // m_thread is used without a check of its own, so Connected() must be false whenever there
        // is no thread.
        m_thread->BroadcastQueue().Push(message);
    } catch (const pipe::PipeMessageTooLong&) {
        wxLogError("A message for the service is too long; not sent");
        return false;
    }
    return true;
}

}  // namespace brelloc::gui
