// Credential and network-share messages. Passwords, authorisation codes and the activation text
// never appear in a dump. Conventions, ownership and errors as pipe_message.h.
#pragma once

#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {

#define BRELLOC_PIPE_MESSAGE_OPERATIONS(Class, Id)           \
    std::unique_ptr<PipeMessageBase> Clone() const override; \
    void Dump(std::ostream& out) const override;             \
    std::uint32_t MessageId() const override {               \
        return toU32(PipeMessageId::Id);                     \
    }                                                        \
    std::uint64_t PayloadSize() const override;              \
    void WritePayload(BinaryWriter& writer) const override;  \
    static std::unique_ptr<Class> Parse(const std::uint8_t* payload, std::size_t size);

class SetProxyAuthInfoPipeMessage : public PipeMessageBase {
public:
    explicit SetProxyAuthInfoPipeMessage(const wxString& password);
    BRELLOC_PIPE_MESSAGE_OPERATIONS(SetProxyAuthInfoPipeMessage, QM_SET_PROXY_AUTH_INFO)
    wxString password;
};

// A share's password; in its longer form also the user to sign on as and which store keeps the
// logon (the backup sets' shares, or the local backup's destination). The longer form adds its
// fields after the shorter one's (a flags word, then the user), so that a reader of the shorter
// form takes the password and leaves them. With `remove` the longer form asks the service to
// forget the share: its user and password (the password and user fields are then empty).
class SetNetworkSharePasswordPipeMessage : public PipeMessageBase {
public:
    SetNetworkSharePasswordPipeMessage(const wxString& share, const wxString& password);
    SetNetworkSharePasswordPipeMessage(const wxString& share, const wxString& user,
                                       const wxString& password, bool localBackup);
    BRELLOC_PIPE_MESSAGE_OPERATIONS(SetNetworkSharePasswordPipeMessage,
                                    QM_SET_NETWORK_SHARE_PASSWORD)
    wxString share;
    wxString password;
    bool withUser = false;  // the longer form
    wxString user;
    bool localBackup = false;
    bool remove = false;

    // The longer form asking to forget `share`.
    static SetNetworkSharePasswordPipeMessage Removal(const wxString& share, bool localBackup);

    static constexpr std::uint32_t kWithUser = 1;
    static constexpr std::uint32_t kLocalBackup = 2;
    static constexpr std::uint32_t kRemove = 4;
};

class RequestAssistedActivationPipeMessage : public PipeMessageBase {
public:
    RequestAssistedActivationPipeMessage(const wxString& userPrincipalName,
                                         const wxString& activationText);
    BRELLOC_PIPE_MESSAGE_OPERATIONS(RequestAssistedActivationPipeMessage,
                                    QM_REQUEST_ASSISTED_ACTIVATION)
    wxString userPrincipalName;
    wxString activationText;  // treated as a secret
};

class ValidateShareCredentialsPipeMessage : public PipeMessageBase {
public:
    ValidateShareCredentialsPipeMessage(const wxString& share, const wxString& user,
                                        const wxString& password);
    BRELLOC_PIPE_MESSAGE_OPERATIONS(ValidateShareCredentialsPipeMessage,
                                    QM_VALIDATE_SHARE_CREDENTIALS)
    wxString share;
    wxString user;
    wxString password;
};

class ValidateNetworkCredPipeMessage : public PipeMessageBase {
public:
    ValidateNetworkCredPipeMessage(const wxString& subdomain, std::uint32_t sessionId,
                                   bool refreshToken, bool webAuth, bool autoActivate);
    BRELLOC_PIPE_MESSAGE_OPERATIONS(ValidateNetworkCredPipeMessage, QM_VALIDATE_NETWORK_CRED)
    wxString subdomain;
    std::uint32_t sessionId;
    bool refreshToken;
    bool webAuth;
    bool autoActivate;
};

class NetworkCredAuthCodePipeMessage : public PipeMessageBase {
public:
    explicit NetworkCredAuthCodePipeMessage(const wxString& authCode);
    BRELLOC_PIPE_MESSAGE_OPERATIONS(NetworkCredAuthCodePipeMessage, QM_NETWORK_CRED_AUTH_CODE)
    wxString authCode;
};

class RefreshNetworkCredTokenPipeMessage : public PipeMessageBase {
public:
    RefreshNetworkCredTokenPipeMessage(const wxString& subdomain, bool forRestore,
                                       std::uint32_t sessionId, bool webAuth);
    BRELLOC_PIPE_MESSAGE_OPERATIONS(RefreshNetworkCredTokenPipeMessage,
                                    QM_REFRESH_NETWORK_CRED_TOKEN)
    wxString subdomain;
    bool forRestore;
    std::uint32_t sessionId;
    bool webAuth;
};

#undef BRELLOC_PIPE_MESSAGE_OPERATIONS

}  // namespace brelloc::pipe
