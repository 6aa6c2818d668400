// Sign-in, encryption and token messages. Passwords, keys and tokens never appear in a dump.
// Conventions, ownership and errors as pipe_message.h.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {

// Encryption type meaning "not known".
inline constexpr std::uint32_t kUnknownEncryptionType = 0x40000000;
// Session id meaning "no session given".
inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

// The list of earlier keys as one byte string: u32 count, then u32 length and bytes per key.
void EncodeKeyList(const std::vector<ByteString>& keys, ByteString& out);
// False (and an empty list) for a key of length 0 or above 1024, or one running past the end;
// a string under 4 bytes is an empty list and true.
bool DecodeKeyList(const ByteString& bytes, std::vector<ByteString>& keys);

// Sign-in request. The password is a byte string and goes through no text conversion, whereas the
// username does.
class LoginPipeMessage : public PipeMessageBase {
public:
    // The last two parameters default for callers that have no session to name. Parse passes both
    // explicitly, so the defaults do not apply to a received message.
    LoginPipeMessage(const wxString& username, const ByteString& password, bool firstTime,
                     const wxString& previousMachineId, std::uint32_t sessionId = kNoSession,
                     bool noSessionUser = false);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    // Each class names its kind twice, as PipeMessageType in the constructor and as PipeMessageId
    // here; the two must name the same message.
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_DO_LOGIN); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<LoginPipeMessage> Parse(const std::uint8_t* payload, std::size_t size);

    wxString username;
    ByteString password;
    bool firstTime;
    wxString previousMachineId;
    std::uint32_t sessionId;
    bool noSessionUser;
};

// Outcome of a login with quota, encryption settings and escrowed keys. The fields after urlKey
// are optional when read, so a new field fits best at the end, behind the same kind of check on
// the remaining bytes.
class LoginResultPipeMessage : public PipeMessageBase {
public:
    using EscrowedKeys = std::map<wxString, std::pair<wxString, ByteString>>;

    // Used by Parse, which fills the members one by one; the initializers below are what remains
    // for fields the payload lacks.
    LoginResultPipeMessage();
    LoginResultPipeMessage(std::uint32_t result, std::uint64_t quota, std::uint64_t quotaUsed,
                           std::uint32_t encryption, EscrowedKeys escrowedKeys,
                           const ByteString& urlKey, const wxString& prevKeyHash,
                           std::uint8_t seedingMode, std::uint32_t prevEncryptionType);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_LOGIN_INFO); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<LoginResultPipeMessage> Parse(const std::uint8_t* payload,
                                                         std::size_t size);

    std::uint32_t result = 0;
    std::uint64_t quota = 0;
    std::uint64_t quotaUsed = 0;
    std::uint32_t encryption = 0;
    // Maps a name to a text and a byte string. The map keeps names unique and sorted, so entries
    // go out in name order, whatever order they were added in.
    EscrowedKeys escrowedKeys;
    ByteString urlKey;
    // Text here, while EncryptionPipeMessage holds its prevKeyHash as bytes; moving a value
    // between the two takes a conversion.
    wxString prevKeyHash;
    std::uint8_t seedingMode = 0;
    // Starts as not known rather than 0, since a payload that ends early leaves it untouched.
    std::uint32_t prevEncryptionType = kUnknownEncryptionType;
};

// Encryption setting with its key and, optionally, the earlier keys. Its members are numbers, a
// flag, byte strings and a list of byte strings, which is what lets Clone use the copy
// constructor.
class EncryptionPipeMessage : public PipeMessageBase {
public:
    // The last three default to the same values that Parse falls back on for a shorter payload.
    EncryptionPipeMessage(std::uint32_t encryption, const ByteString& key, bool escrow,
                          std::vector<ByteString> legacyKeys = {},
                          const ByteString& prevKeyHash = {},
                          std::uint32_t prevEncryptionType = kUnknownEncryptionType);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_SET_ENCRYPTION); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<EncryptionPipeMessage> Parse(const std::uint8_t* payload,
                                                        std::size_t size);

    std::uint32_t encryption;
    ByteString key;
    bool escrow;
    // Each key must be 1 to 1024 bytes long. One key outside that range makes the receiver drop
    // the whole list, though the message itself still arrives.
    std::vector<ByteString> legacyKeys;
    ByteString prevKeyHash;  // raw bytes, no conversion
    std::uint32_t prevEncryptionType;
};

// Result code with a token. Both fields are required on the wire: for an empty token the length is
// still sent.
class LoginTokenResultPipeMessage : public PipeMessageBase {
public:
    LoginTokenResultPipeMessage(std::uint32_t result, const wxString& token);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_LOGIN_TOKEN_RESULT); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<LoginTokenResultPipeMessage> Parse(const std::uint8_t* payload,
                                                              std::size_t size);

    std::uint32_t result;
    wxString token;
};

// Starts with the same username and password group as LoginPipeMessage, followed by one flag byte
// that must be present.
class RefreshTokenPipeMessage : public PipeMessageBase {
public:
    RefreshTokenPipeMessage(const wxString& username, const ByteString& password,
                            bool tokenForRestore);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_REFRESH_TOKEN); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<RefreshTokenPipeMessage> Parse(const std::uint8_t* payload,
                                                          std::size_t size);

    wxString username;
    ByteString password;
    bool tokenForRestore;
};

// The payload is the result alone, so size and write are inline here; a new field would have to go
// into both and into Parse in the source file.
class RefreshTokenResultPipeMessage : public PipeMessageBase {
public:
    explicit RefreshTokenResultPipeMessage(std::uint32_t result);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override {
        return toU32(PipeMessageId::QM_REFRESH_TOKEN_RESULT);
    }
    std::uint64_t PayloadSize() const override { return 4; }
    void WritePayload(BinaryWriter& writer) const override { writer.WriteUInt32(result); }
    static std::unique_ptr<RefreshTokenResultPipeMessage> Parse(const std::uint8_t* payload,
                                                                std::size_t size);

    std::uint32_t result;
};

}  // namespace brelloc::pipe
