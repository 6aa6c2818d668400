/*
 * Defines the events that bring pipe messages and connection changes to wxWidgets handlers. The
 * general, state, update and machine-list events hand their message to wxOwnedMessageEvent, and a
 * handler reads it from there. The others derive from wxEvent directly and copy the values they
 * need into members, so they no longer depend on the message once built. Each constructor sets the
 * event type that belongs to its class, and that pairing is what lets a handler bound to a type
 * receive the right class.
 */
#include "service/pipe/pipe_events.h"

// The macro takes each number from wxNewEventType while the program starts. The values are
// therefore not fixed constants: do not store them, send them to another process or use them as
// case labels.
wxDEFINE_EVENT(wxEVT_PIPE_MESSAGE, wxPipeMessageEvent);
wxDEFINE_EVENT(wxEVT_STATE_PIPE_MESSAGE, wxStatePipeMessageEvent);
wxDEFINE_EVENT(wxEVT_UPDATE_PIPE_MESSAGE, wxUpdatePipeMessageEvent);
wxDEFINE_EVENT(wxEVT_GET_MACHINES_RESULT, wxGetMachinesResultEvent);
wxDEFINE_EVENT(wxEVT_LOGIN_RESULT, wxLoginResultEvent);
wxDEFINE_EVENT(wxEVT_LOGIN_TOKEN_RESULT, wxLoginTokenResultEvent);
wxDEFINE_EVENT(wxEVT_SERVICE_CONNECTION, wxServiceConnectionEvent);
wxDEFINE_EVENT(wxEVT_REFRESH_TOKEN_RESULT, wxRefreshTokenResultEvent);
wxDEFINE_EVENT(wxEVT_NETWORK_CRED_AUTH_CODE, wxNetworkCredAuthCodeEvent);
wxDEFINE_EVENT(wxEVT_REFRESH_ACCESS_TOKEN_RESULT, wxRefreshAccessTokenResultEvent);
wxDEFINE_EVENT(wxEVT_ACTIVATE_DEVICE_RESULT, wxActivateDeviceResultEvent);
wxDEFINE_EVENT(wxEVT_USER_RESOURCES_RESULT, wxUserResourcesResultEvent);

// Registers the class with wxWidgets' run-time type information so that it can be created by name.
// That needs a constructor callable without arguments, which is why events have an empty form
// beside the one taking a message.
wxIMPLEMENT_DYNAMIC_CLASS(wxPipeMessageEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxStatePipeMessageEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxUpdatePipeMessageEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxGetMachinesResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxLoginResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxLoginTokenResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxServiceConnectionEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxRefreshTokenResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxNetworkCredAuthCodeEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxRefreshAccessTokenResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxActivateDeviceResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxUserResourcesResultEvent, wxEvent);

// The empty form passes no message, so code handling an event made this way must allow for a
// missing one.
wxPipeMessageEvent::wxPipeMessageEvent() : wxOwnedMessageEvent(wxEVT_PIPE_MESSAGE) {}
wxPipeMessageEvent::wxPipeMessageEvent(const brelloc::pipe::PipeMessage& message)
    : wxOwnedMessageEvent(wxEVT_PIPE_MESSAGE, &message) {}

wxStatePipeMessageEvent::wxStatePipeMessageEvent()
    : wxOwnedMessageEvent(wxEVT_STATE_PIPE_MESSAGE) {}
wxStatePipeMessageEvent::wxStatePipeMessageEvent(const brelloc::pipe::StatePipeMessage& message)
    : wxOwnedMessageEvent(wxEVT_STATE_PIPE_MESSAGE, &message) {}

wxUpdatePipeMessageEvent::wxUpdatePipeMessageEvent()
    : wxOwnedMessageEvent(wxEVT_UPDATE_PIPE_MESSAGE) {}
wxUpdatePipeMessageEvent::wxUpdatePipeMessageEvent(const brelloc::pipe::UpdatePipeMessage& message)
    : wxOwnedMessageEvent(wxEVT_UPDATE_PIPE_MESSAGE, &message) {}

wxGetMachinesResultEvent::wxGetMachinesResultEvent()
    : wxOwnedMessageEvent(wxEVT_GET_MACHINES_RESULT) {}
wxGetMachinesResultEvent::wxGetMachinesResultEvent(
    const brelloc::pipe::GetMachinesResultPipeMessage& message)
    : wxOwnedMessageEvent(wxEVT_GET_MACHINES_RESULT, &message) {}

// wxWidgets clones an event when it is added to the pending queue by reference, and the handler
// then gets the clone after the original may be gone. The clone therefore needs a message of its
// own, made by CloneOf; sharing the pointer would tie it to the original's lifetime.
wxEvent* wxGetMachinesResultEvent::Clone() const {
    auto* copy = new wxGetMachinesResultEvent();
    // The default constructor has already set wxEVT_GET_MACHINES_RESULT; this matters when the
    // original was given another type since.
    copy->SetEventType(GetEventType());
    // An event from the default constructor has no message to copy, and its clone stays without
    // one too.
    if (m_message != nullptr) {
        copy->m_message = CloneOf(*m_message);
    }
    return copy;
}

// The id 0 given to wxEvent names no particular source. Handlers should bind by event type with
// any id, since a binding to a specific other id would not match.
wxLoginResultEvent::wxLoginResultEvent() : wxEvent(0, wxEVT_LOGIN_RESULT) {}
// Copies field by field, so a new field in LoginResultPipeMessage reaches handlers only once it is
// added here as well.
wxLoginResultEvent::wxLoginResultEvent(const brelloc::pipe::LoginResultPipeMessage& message)
    : wxEvent(0, wxEVT_LOGIN_RESULT),
      result(message.result),
      quota(message.quota),
      quotaUsed(message.quotaUsed),
      encryption(message.encryption),
      escrowedKeys(message.escrowedKeys),
      urlKey(message.urlKey),
      prevKeyHash(message.prevKeyHash),
      prevEncryptionType(message.prevEncryptionType),
      seedingMode(message.seedingMode) {}

wxLoginTokenResultEvent::wxLoginTokenResultEvent() : wxEvent(0, wxEVT_LOGIN_TOKEN_RESULT) {}
wxLoginTokenResultEvent::wxLoginTokenResultEvent(
    const brelloc::pipe::LoginTokenResultPipeMessage& message)
    : wxEvent(0, wxEVT_LOGIN_TOKEN_RESULT), result(message.result), token(message.token) {}

// The member has the parameter's name: the expression in parentheses reads the bool parameter, and
// the member becomes 1 or 0.
wxServiceConnectionEvent::wxServiceConnectionEvent(bool connected)
    : wxEvent(0, wxEVT_SERVICE_CONNECTION), connected(connected ? 1 : 0) {}

// Takes the bare result code, so a sender needs no message object to raise it.
wxRefreshTokenResultEvent::wxRefreshTokenResultEvent(std::uint32_t result)
    : wxEvent(0, wxEVT_REFRESH_TOKEN_RESULT), result(result) {}

wxNetworkCredAuthCodeEvent::wxNetworkCredAuthCodeEvent()
    : wxEvent(0, wxEVT_NETWORK_CRED_AUTH_CODE) {}
wxNetworkCredAuthCodeEvent::wxNetworkCredAuthCodeEvent(const wxString& code)
    : wxEvent(0, wxEVT_NETWORK_CRED_AUTH_CODE), code(code) {}

wxRefreshAccessTokenResultEvent::wxRefreshAccessTokenResultEvent()
    : wxEvent(0, wxEVT_REFRESH_ACCESS_TOKEN_RESULT) {}
// Copies the whole partner map, still ordered by id, so a handler can offer the choice after the
// message has gone.
wxRefreshAccessTokenResultEvent::wxRefreshAccessTokenResultEvent(
    const brelloc::pipe::RefreshAccessTokenResultPipeMessage& message)
    : wxEvent(0, wxEVT_REFRESH_ACCESS_TOKEN_RESULT),
      result(message.result),
      partners(message.partners) {}

wxActivateDeviceResultEvent::wxActivateDeviceResultEvent()
    : wxEvent(0, wxEVT_ACTIVATE_DEVICE_RESULT) {}
// Result and partners travel together because a handler needs both: kChoosePartnerResult says that
// a choice is wanted, and the map holds what to choose from.
wxActivateDeviceResultEvent::wxActivateDeviceResultEvent(
    const brelloc::pipe::ActivateDeviceResultPipeMessage& message)
    : wxEvent(0, wxEVT_ACTIVATE_DEVICE_RESULT),
      result(message.result),
      partners(message.partners) {}

wxUserResourcesResultEvent::wxUserResourcesResultEvent()
    : wxEvent(0, wxEVT_USER_RESOURCES_RESULT) {}
// The device list is copied in the message's order. The return code comes along unchecked, so the
// handler has to look at it before using the storage total or the devices.
wxUserResourcesResultEvent::wxUserResourcesResultEvent(
    const brelloc::pipe::UserResourcesResultPipeMessage& message)
    : wxEvent(0, wxEVT_USER_RESOURCES_RESULT),
      returnCode(message.returnCode),
      totalStorage(message.totalStorage),
      devices(message.devices) {}
