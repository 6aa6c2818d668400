#include "service/pipe/credential_messages.h"

namespace brelloc::pipe {

namespace {

const char* bit(bool flag) {
    return flag ? "1" : "0";
}

}  // namespace

// ---- SetProxyAuthInfoPipeMessage ----

SetProxyAuthInfoPipeMessage::SetProxyAuthInfoPipeMessage(const wxString& password)
    : PipeMessageBase(PipeMessageType::QM_SET_PROXY_AUTH_INFO), password(password) {}

std::unique_ptr<PipeMessageBase> SetProxyAuthInfoPipeMessage::Clone() const {
    return std::make_unique<SetProxyAuthInfoPipeMessage>(DeepCopy(password));
}

void SetProxyAuthInfoPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
}

std::uint64_t SetProxyAuthInfoPipeMessage::PayloadSize() const {
    return TextFieldSize(password);
}

void SetProxyAuthInfoPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteLengthText(password);
}

std::unique_ptr<SetProxyAuthInfoPipeMessage> SetProxyAuthInfoPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        return std::make_unique<SetProxyAuthInfoPipeMessage>(r.ReadLengthString());
    });
}

// ---- SetNetworkSharePasswordPipeMessage ----

SetNetworkSharePasswordPipeMessage::SetNetworkSharePasswordPipeMessage(const wxString& share,
                                                                       const wxString& password)
    : PipeMessageBase(PipeMessageType::QM_SET_NETWORK_SHARE_PASSWORD),
      share(share),
      password(password) {}

SetNetworkSharePasswordPipeMessage::SetNetworkSharePasswordPipeMessage(const wxString& share,
                                                                       const wxString& user,
                                                                       const wxString& password,
                                                                       bool localBackup)
    : PipeMessageBase(PipeMessageType::QM_SET_NETWORK_SHARE_PASSWORD),
      share(share),
      password(password),
      withUser(true),
      user(user),
      localBackup(localBackup) {}

SetNetworkSharePasswordPipeMessage SetNetworkSharePasswordPipeMessage::Removal(
    const wxString& share, bool localBackup) {
    SetNetworkSharePasswordPipeMessage message(share, wxString(), wxString(), localBackup);
    message.remove = true;
    return message;
}

std::unique_ptr<PipeMessageBase> SetNetworkSharePasswordPipeMessage::Clone() const {
    if (withUser) {
        auto copy = std::make_unique<SetNetworkSharePasswordPipeMessage>(
            DeepCopy(share), DeepCopy(user), DeepCopy(password), localBackup);
        copy->remove = remove;
        return copy;
    }
    return std::make_unique<SetNetworkSharePasswordPipeMessage>(DeepCopy(share),
                                                                DeepCopy(password));
}

void SetNetworkSharePasswordPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " share=" << share.utf8_string();
    if (withUser) {
        out << " user=" << user.utf8_string() << " localbackup=" << bit(localBackup)
            << " remove=" << bit(remove);
    }
    out << " password=<hidden>";
}

std::uint64_t SetNetworkSharePasswordPipeMessage::PayloadSize() const {
    return TextFieldSize(share) + TextFieldSize(password) +
           (withUser ? sizeof(std::uint32_t) + TextFieldSize(user) : 0);
}

void SetNetworkSharePasswordPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteGroup({PipeTextBytes(share), PipeTextBytes(password)});
    if (withUser) {
        writer.WriteUInt32(kWithUser | (localBackup ? kLocalBackup : 0) | (remove ? kRemove : 0));
        writer.WriteLengthText(user);
    }
}

std::unique_ptr<SetNetworkSharePasswordPipeMessage> SetNetworkSharePasswordPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::vector<ByteString> group = r.ReadGroup(2);
        if (r.Remaining() == 0) {
            return std::make_unique<SetNetworkSharePasswordPipeMessage>(TextFromBytes(group[0]),
                                                                        TextFromBytes(group[1]));
        }
        const std::uint32_t flags = r.ReadUInt32();
        wxString user = r.ReadLengthString();
        auto message = std::make_unique<SetNetworkSharePasswordPipeMessage>(
            TextFromBytes(group[0]), user, TextFromBytes(group[1]), (flags & kLocalBackup) != 0);
        message->withUser = (flags & kWithUser) != 0;
        message->remove = message->withUser && (flags & kRemove) != 0;
        return message;
    });
}

// ---- RequestAssistedActivationPipeMessage ----

RequestAssistedActivationPipeMessage::RequestAssistedActivationPipeMessage(
    const wxString& userPrincipalName, const wxString& activationText)
    : PipeMessageBase(PipeMessageType::QM_REQUEST_ASSISTED_ACTIVATION),
      userPrincipalName(userPrincipalName),
      activationText(activationText) {}

std::unique_ptr<PipeMessageBase> RequestAssistedActivationPipeMessage::Clone() const {
    return std::make_unique<RequestAssistedActivationPipeMessage>(DeepCopy(userPrincipalName),
                                                                  DeepCopy(activationText));
}

void RequestAssistedActivationPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
}

std::uint64_t RequestAssistedActivationPipeMessage::PayloadSize() const {
    return TextFieldSize(userPrincipalName) + TextFieldSize(activationText);
}

void RequestAssistedActivationPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteGroup({PipeTextBytes(userPrincipalName), PipeTextBytes(activationText)});
}

std::unique_ptr<RequestAssistedActivationPipeMessage> RequestAssistedActivationPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::vector<ByteString> group = r.ReadGroup(2);
        return std::make_unique<RequestAssistedActivationPipeMessage>(TextFromBytes(group[0]),
                                                                      TextFromBytes(group[1]));
    });
}

// ---- ValidateShareCredentialsPipeMessage ----

ValidateShareCredentialsPipeMessage::ValidateShareCredentialsPipeMessage(const wxString& share,
                                                                         const wxString& user,
                                                                         const wxString& password)
    : PipeMessageBase(PipeMessageType::QM_VALIDATE_SHARE_CREDENTIALS),
      share(share),
      user(user),
      password(password) {}

std::unique_ptr<PipeMessageBase> ValidateShareCredentialsPipeMessage::Clone() const {
    return std::make_unique<ValidateShareCredentialsPipeMessage>(DeepCopy(share), DeepCopy(user),
                                                                 DeepCopy(password));
}

void ValidateShareCredentialsPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " share=\"" << share.utf8_string() << "\" user=\"" << user.utf8_string()
        << "\" password=<hidden>";
}

std::uint64_t ValidateShareCredentialsPipeMessage::PayloadSize() const {
    return TextFieldSize(share) + TextFieldSize(user) + TextFieldSize(password);
}

void ValidateShareCredentialsPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteGroup({PipeTextBytes(share), PipeTextBytes(user), PipeTextBytes(password)});
}

std::unique_ptr<ValidateShareCredentialsPipeMessage> ValidateShareCredentialsPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::vector<ByteString> group = r.ReadGroup(3);
        return std::make_unique<ValidateShareCredentialsPipeMessage>(
            TextFromBytes(group[0]), TextFromBytes(group[1]), TextFromBytes(group[2]));
    });
}

// ---- ValidateNetworkCredPipeMessage ----

ValidateNetworkCredPipeMessage::ValidateNetworkCredPipeMessage(const wxString& subdomain,
                                                               std::uint32_t sessionId,
                                                               bool refreshToken, bool webAuth,
                                                               bool autoActivate)
    : PipeMessageBase(PipeMessageType::QM_VALIDATE_NETWORK_CRED),
      subdomain(subdomain),
      sessionId(sessionId),
      refreshToken(refreshToken),
      webAuth(webAuth),
      autoActivate(autoActivate) {}

std::unique_ptr<PipeMessageBase> ValidateNetworkCredPipeMessage::Clone() const {
    return std::make_unique<ValidateNetworkCredPipeMessage>(DeepCopy(subdomain), sessionId,
                                                            refreshToken, webAuth, autoActivate);
}

void ValidateNetworkCredPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " subdomain = " << subdomain.utf8_string() << " refreshToken = " << bit(refreshToken)
        << " webAuth = " << bit(webAuth) << " autoActivate = " << bit(autoActivate);
}

std::uint64_t ValidateNetworkCredPipeMessage::PayloadSize() const {
    return TextFieldSize(subdomain) + 4 + 3;
}

void ValidateNetworkCredPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteLengthText(subdomain);
    writer.WriteUInt32(sessionId);
    writer.WriteUInt8(refreshToken ? 1 : 0);
    writer.WriteUInt8(webAuth ? 1 : 0);
    writer.WriteUInt8(autoActivate ? 1 : 0);
}

std::unique_ptr<ValidateNetworkCredPipeMessage> ValidateNetworkCredPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        wxString subdomain = r.ReadLengthString();
        std::uint32_t session = r.ReadUInt32();
        bool refresh = r.ReadUInt8() != 0;
        bool web = r.ReadUInt8() != 0;
        bool activate = r.ReadUInt8() != 0;
        return std::make_unique<ValidateNetworkCredPipeMessage>(subdomain, session, refresh, web,
                                                                activate);
    });
}

// ---- NetworkCredAuthCodePipeMessage ----

NetworkCredAuthCodePipeMessage::NetworkCredAuthCodePipeMessage(const wxString& authCode)
    : PipeMessageBase(PipeMessageType::QM_NETWORK_CRED_AUTH_CODE), authCode(authCode) {}

std::unique_ptr<PipeMessageBase> NetworkCredAuthCodePipeMessage::Clone() const {
    return std::make_unique<NetworkCredAuthCodePipeMessage>(DeepCopy(authCode));
}

void NetworkCredAuthCodePipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    // An authorisation code signs the user in: logs never carry it.
    out << " authCode = <hidden>";
}

std::uint64_t NetworkCredAuthCodePipeMessage::PayloadSize() const {
    return TextFieldSize(authCode);
}

void NetworkCredAuthCodePipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteLengthText(authCode);
}

std::unique_ptr<NetworkCredAuthCodePipeMessage> NetworkCredAuthCodePipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        return std::make_unique<NetworkCredAuthCodePipeMessage>(r.ReadLengthString());
    });
}

// ---- RefreshNetworkCredTokenPipeMessage ----

RefreshNetworkCredTokenPipeMessage::RefreshNetworkCredTokenPipeMessage(const wxString& subdomain,
                                                                       bool forRestore,
                                                                       std::uint32_t sessionId,
                                                                       bool webAuth)
    : PipeMessageBase(PipeMessageType::QM_REFRESH_NETWORK_CRED_TOKEN),
      subdomain(subdomain),
      forRestore(forRestore),
      sessionId(sessionId),
      webAuth(webAuth) {}

std::unique_ptr<PipeMessageBase> RefreshNetworkCredTokenPipeMessage::Clone() const {
    return std::make_unique<RefreshNetworkCredTokenPipeMessage>(DeepCopy(subdomain), forRestore,
                                                                sessionId, webAuth);
}

void RefreshNetworkCredTokenPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " subdomain = " << subdomain.utf8_string() << " forRestore = " << bit(forRestore)
        << " webAuth = " << bit(webAuth);
}

std::uint64_t RefreshNetworkCredTokenPipeMessage::PayloadSize() const {
    return TextFieldSize(subdomain) + 1 + 4 + 1;
}

void RefreshNetworkCredTokenPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteLengthText(subdomain);
    writer.WriteUInt8(forRestore ? 1 : 0);
    writer.WriteUInt32(sessionId);
    writer.WriteUInt8(webAuth ? 1 : 0);
}

std::unique_ptr<RefreshNetworkCredTokenPipeMessage> RefreshNetworkCredTokenPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        wxString subdomain = r.ReadLengthString();
        bool forRestore = r.ReadUInt8() != 0;
        std::uint32_t session = r.ReadUInt32();
        bool web = r.ReadUInt8() != 0;
        return std::make_unique<RefreshNetworkCredTokenPipeMessage>(subdomain, forRestore, session,
                                                                    web);
    });
}

}  // namespace brelloc::pipe
