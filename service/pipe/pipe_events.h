/*
 * Gives pipe traffic the form of wxWidgets events, in two shapes. Some events hold a whole message
 * behind a pointer through the shared template, while the others hold the result's members by
 * value, so a handler reads them without the message class. An event is built on the pipe thread
 * and handed to AddPendingEvent, which queues the object that `Clone` returns; a handler bound to
 * the matching event type later receives that object. Default construction is possible throughout,
 * as run-time creation by class name needs it, so a handler of an owned message has to allow for a
 * null one.
 */
#pragma once

// Toolkit events that carry pipe messages and request results from a client's pipe thread to
// its windows. Each event owns what it carries and `Clone` copies it deeply, so the copy a
// window receives through AddPendingEvent shares nothing with the pipe thread's.

#include <wx/event.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/machine_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/service_state.h"

// An event that owns one message of type `Message` (none when default-created).
template <class Message>
class wxOwnedMessageEvent : public wxEvent {
public:
    // Passes 0 as the event id. Without a message the pointer stays null, which is the state that
    // default creation leaves.
    explicit wxOwnedMessageEvent(wxEventType type = wxEVT_NULL, const Message* message = nullptr)
        : wxEvent(0, type), m_message(message != nullptr ? CloneOf(*message) : nullptr) {}
    // Copying has to be spelled out because a unique_ptr member rules out the implicit copy
    // constructor. The base copy brings the type, id and the other wxEvent fields along, and a
    // null message stays null.
    wxOwnedMessageEvent(const wxOwnedMessageEvent& other)
        : wxEvent(other),
          m_message(other.m_message != nullptr ? CloneOf(*other.m_message) : nullptr) {}

    // The pointer belongs to the event and dies with it. wxWidgets deletes a queued event after
    // its handlers have run, so a handler that needs the message for longer must clone it.
    const Message* GetMessage() const { return m_message.get(); }

protected:
    // `Clone` on a message returns a pointer to the message base class, so ownership is released,
    // cast down and wrapped again. The cast is unchecked: it holds only if the `Clone` of
    // `Message` builds a `Message`, and a class derived from it without its own `Clone` would lose
    // its extra members here.
    static std::unique_ptr<Message> CloneOf(const Message& message) {
        return std::unique_ptr<Message>(static_cast<Message*>(message.Clone().release()));
    }

    // Sole owner of the message, which also leaves these events without copy assignment.
    std::unique_ptr<Message> m_message;
};

class wxPipeMessageEvent : public wxOwnedMessageEvent<brelloc::pipe::PipeMessage> {
public:
    wxPipeMessageEvent();
    explicit wxPipeMessageEvent(const brelloc::pipe::PipeMessage& message);
    // Goes through the implicit copy constructor and so the template's deep copy. A raw pointer
    // added to an event class would be shared by the clones instead. The caller owns the returned
    // event.
    wxEvent* Clone() const override { return new wxPipeMessageEvent(*this); }
    // Registers the class for creation by name; this needs the default constructor and one
    // matching implement macro in a source file.
    wxDECLARE_DYNAMIC_CLASS(wxPipeMessageEvent);
};

class wxStatePipeMessageEvent : public wxOwnedMessageEvent<brelloc::pipe::StatePipeMessage> {
public:
    wxStatePipeMessageEvent();
    explicit wxStatePipeMessageEvent(const brelloc::pipe::StatePipeMessage& message);
    wxEvent* Clone() const override { return new wxStatePipeMessageEvent(*this); }
    wxDECLARE_DYNAMIC_CLASS(wxStatePipeMessageEvent);
};

class wxUpdatePipeMessageEvent : public wxOwnedMessageEvent<brelloc::pipe::UpdatePipeMessage> {
public:
    wxUpdatePipeMessageEvent();
    explicit wxUpdatePipeMessageEvent(const brelloc::pipe::UpdatePipeMessage& message);
    wxEvent* Clone() const override { return new wxUpdatePipeMessageEvent(*this); }
    wxDECLARE_DYNAMIC_CLASS(wxUpdatePipeMessageEvent);
};

// Its clone is a new event of the same type carrying a copy of the message; the base event's
// other fields (id, object, skip state) are not copied.
class wxGetMachinesResultEvent
    : public wxOwnedMessageEvent<brelloc::pipe::GetMachinesResultPipeMessage> {
public:
    wxGetMachinesResultEvent();
    explicit wxGetMachinesResultEvent(const brelloc::pipe::GetMachinesResultPipeMessage& message);
    wxEvent* Clone() const override;
    wxDECLARE_DYNAMIC_CLASS(wxGetMachinesResultEvent);
};

// A sign-in's result, its members copied out of the message.
class wxLoginResultEvent : public wxEvent {
public:
    wxLoginResultEvent();
    explicit wxLoginResultEvent(const brelloc::pipe::LoginResultPipeMessage& message);
    wxEvent* Clone() const override { return new wxLoginResultEvent(*this); }

    std::uint32_t result = 0;
    std::uint64_t quota = 0;
    std::uint64_t quotaUsed = 0;
    // Starts as the unknown marker rather than 0, so that a default event cannot be taken for one
    // that reports encryption type 0.
    std::uint32_t encryption = brelloc::pipe::kUnknownEncryptionType;
    brelloc::pipe::LoginResultPipeMessage::EscrowedKeys escrowedKeys;
    // Raw bytes that may contain NULs, hence a byte string and not a wxString like the hash below.
    brelloc::pipe::ByteString urlKey;
    wxString prevKeyHash;
    std::uint32_t prevEncryptionType = brelloc::pipe::kUnknownEncryptionType;
    std::uint8_t seedingMode = 0;

    wxDECLARE_DYNAMIC_CLASS(wxLoginResultEvent);
};

class wxLoginTokenResultEvent : public wxEvent {
public:
    wxLoginTokenResultEvent();
    explicit wxLoginTokenResultEvent(const brelloc::pipe::LoginTokenResultPipeMessage& message);
    wxEvent* Clone() const override { return new wxLoginTokenResultEvent(*this); }

    std::uint32_t result = 0;
    wxString token;

    wxDECLARE_DYNAMIC_CLASS(wxLoginTokenResultEvent);
};

// Whether the client is connected to the service (connected unless told otherwise).
class wxServiceConnectionEvent : public wxEvent {
public:
    // The default argument makes this the default constructor too, so an event created by name
    // reports a connection.
    explicit wxServiceConnectionEvent(bool connected = true);
    wxEvent* Clone() const override { return new wxServiceConnectionEvent(*this); }

    // Holds the flag as a number: 1 when connected, 0 when not.
    std::uint32_t connected;

    wxDECLARE_DYNAMIC_CLASS(wxServiceConnectionEvent);
};

class wxRefreshTokenResultEvent : public wxEvent {
public:
    explicit wxRefreshTokenResultEvent(std::uint32_t result = 0);
    wxEvent* Clone() const override { return new wxRefreshTokenResultEvent(*this); }

    std::uint32_t result;

    wxDECLARE_DYNAMIC_CLASS(wxRefreshTokenResultEvent);
};

class wxNetworkCredAuthCodeEvent : public wxEvent {
public:
    wxNetworkCredAuthCodeEvent();
    explicit wxNetworkCredAuthCodeEvent(const wxString& code);
    wxEvent* Clone() const override { return new wxNetworkCredAuthCodeEvent(*this); }

    wxString code;

    wxDECLARE_DYNAMIC_CLASS(wxNetworkCredAuthCodeEvent);
};

class wxRefreshAccessTokenResultEvent : public wxEvent {
public:
    wxRefreshAccessTokenResultEvent();
    explicit wxRefreshAccessTokenResultEvent(
        const brelloc::pipe::RefreshAccessTokenResultPipeMessage& message);
    wxEvent* Clone() const override { return new wxRefreshAccessTokenResultEvent(*this); }

    std::uint32_t result = 0;
    // Copied by value, so the message can be destroyed as soon as the event is built.
    brelloc::pipe::PartnerMap partners;

    wxDECLARE_DYNAMIC_CLASS(wxRefreshAccessTokenResultEvent);
};

class wxActivateDeviceResultEvent : public wxEvent {
public:
    wxActivateDeviceResultEvent();
    explicit wxActivateDeviceResultEvent(
        const brelloc::pipe::ActivateDeviceResultPipeMessage& message);
    wxEvent* Clone() const override { return new wxActivateDeviceResultEvent(*this); }

    std::uint32_t result = 0;
    brelloc::pipe::PartnerMap partners;

    wxDECLARE_DYNAMIC_CLASS(wxActivateDeviceResultEvent);
};

class wxUserResourcesResultEvent : public wxEvent {
public:
    wxUserResourcesResultEvent();
    explicit wxUserResourcesResultEvent(
        const brelloc::pipe::UserResourcesResultPipeMessage& message);
    wxEvent* Clone() const override { return new wxUserResourcesResultEvent(*this); }

    std::uint32_t returnCode = 0;
    std::uint64_t totalStorage = 0;
    std::vector<brelloc::pipe::UserResourcesResultPipeMessage::Device> devices;

    wxDECLARE_DYNAMIC_CLASS(wxUserResourcesResultEvent);
};

// These lines only declare the types; each needs one definition in a source file. The class named
// beside a type is the argument its handlers take, so an event must be posted with the type paired
// with its class here.
wxDECLARE_EVENT(wxEVT_PIPE_MESSAGE, wxPipeMessageEvent);
wxDECLARE_EVENT(wxEVT_STATE_PIPE_MESSAGE, wxStatePipeMessageEvent);
wxDECLARE_EVENT(wxEVT_UPDATE_PIPE_MESSAGE, wxUpdatePipeMessageEvent);
wxDECLARE_EVENT(wxEVT_GET_MACHINES_RESULT, wxGetMachinesResultEvent);
wxDECLARE_EVENT(wxEVT_LOGIN_RESULT, wxLoginResultEvent);
wxDECLARE_EVENT(wxEVT_LOGIN_TOKEN_RESULT, wxLoginTokenResultEvent);
wxDECLARE_EVENT(wxEVT_SERVICE_CONNECTION, wxServiceConnectionEvent);
wxDECLARE_EVENT(wxEVT_REFRESH_TOKEN_RESULT, wxRefreshTokenResultEvent);
wxDECLARE_EVENT(wxEVT_NETWORK_CRED_AUTH_CODE, wxNetworkCredAuthCodeEvent);
wxDECLARE_EVENT(wxEVT_REFRESH_ACCESS_TOKEN_RESULT, wxRefreshAccessTokenResultEvent);
wxDECLARE_EVENT(wxEVT_ACTIVATE_DEVICE_RESULT, wxActivateDeviceResultEvent);
wxDECLARE_EVENT(wxEVT_USER_RESOURCES_RESULT, wxUserResourcesResultEvent);
