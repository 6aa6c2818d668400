/*
 * Converts the messages for sign-in, encryption setup and token refresh to payload bytes and back,
 * and prints them for dumps. For each message, the size, the write and the parse go through the
 * same fields in the same order, so a change to one means a change to all three. Login, login
 * result and encryption payloads may end before their last fields, which then take fallback
 * values; the token messages need every field. Earlier encryption keys travel as a list with its
 * own encoding, nested in the encryption message as one length-prefixed string.
 */
#include "service/pipe/login_messages.h"

namespace brelloc::pipe {

namespace {

// Upper bound in bytes for one key in a decoded list. Only DecodeKeyList checks it; EncodeKeyList
// writes empty or longer keys as they are, so callers must keep each key between 1 and 1024 bytes
// for the list to be read back.
constexpr std::uint32_t kMaxKeyLength = 1024;

void writeQuoted(std::ostream& out, const char* label, const wxString& text) {
    out << label << '"' << text.utf8_string() << '"';
}

}  // namespace

// Works in two passes: the first adds up the exact size, the second fills the buffer. One key of 3
// bytes gives 4 for the count plus 4 + 3 for the key, 11 bytes in all. An empty list still takes 4
// bytes, a count of 0.
void EncodeKeyList(const std::vector<ByteString>& keys, ByteString& out) {
    std::uint64_t size = 4;
    for (const ByteString& key : keys) {
        size += FieldSize(key);
    }
    // The writer gets a bare pointer and no length, so the string must have its full size before
    // the first write. Earlier content of out is replaced.
    out.assign(size, '\0');
    BinaryWriter writer(reinterpret_cast<std::uint8_t*>(out.data()));
    writer.WriteUInt32(static_cast<std::uint32_t>(keys.size()));
    for (const ByteString& key : keys) {
        writer.WriteLengthBytes(key);
    }
}

// Keys are appended as they are read and dropped again on the first bad one, so a caller sees the
// whole list or none of it. Bytes after the last counted key are ignored.
bool DecodeKeyList(const ByteString& bytes, std::vector<ByteString>& keys) {
    keys.clear();
    if (bytes.size() < 4) {
        return true;
    }
    BinaryReader reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    try {
        std::uint32_t count = reader.ReadUInt32();
        // The count is not used to reserve memory. Each full round consumes at least 5 bytes, a
        // length and one byte of key, so a count larger than the data ends in
        // InputPastEndException instead of running on.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t length = reader.ReadUInt32();
            if (length == 0 || length > kMaxKeyLength) {
                keys.clear();
                return false;
            }
            keys.push_back(reader.ReadBytes(length));
        }
    } catch (const BinaryReader::InputPastEndException&) {
        keys.clear();
        return false;
    }
    return true;
}

// ---- LoginPipeMessage ----

LoginPipeMessage::LoginPipeMessage(const wxString& username, const ByteString& password,
                                   bool firstTime, const wxString& previousMachineId,
                                   std::uint32_t sessionId, bool noSessionUser)
    : PipeMessageBase(PipeMessageType::QM_DO_LOGIN),
      username(username),
      password(password),
      firstTime(firstTime),
      previousMachineId(previousMachineId),
      sessionId(sessionId),
      noSessionUser(noSessionUser) {}

// The text fields go through DeepCopy while the password is passed on as it is; a new wxString
// member needs the same treatment here.
std::unique_ptr<PipeMessageBase> LoginPipeMessage::Clone() const {
    return std::make_unique<LoginPipeMessage>(DeepCopy(username), password, firstTime,
                                              DeepCopy(previousMachineId), sessionId,
                                              noSessionUser);
}

void LoginPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    writeQuoted(out, " username=", username);
    out << " password=<hidden> firstTime=" << (firstTime ? 1 : 0);
    writeQuoted(out, " previousMachineId=", previousMachineId);
}

// The bare 1, 4 and 1 are firstTime, sessionId and noSessionUser. The group in WritePayload is
// counted as two ordinary length-prefixed fields.
std::uint64_t LoginPipeMessage::PayloadSize() const {
    return TextFieldSize(username) + FieldSize(password) + 1 + TextFieldSize(previousMachineId) +
           4 + 1;
}

void LoginPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteGroup({PipeTextBytes(username), password});
    writer.WriteUInt8(firstTime ? 1 : 0);
    writer.WriteLengthText(previousMachineId);
    writer.WriteUInt32(sessionId);
    writer.WriteUInt8(noSessionUser ? 1 : 0);
}

// Only the group of username and password is required. Each later field is read if enough bytes
// remain, so a payload that stops after the group gives firstTime false, an empty
// previousMachineId, session 0 and noSessionUser false. A length prefix that is present but runs
// past the end fails the parse and does not count as absent.
std::unique_ptr<LoginPipeMessage> LoginPipeMessage::Parse(const std::uint8_t* payload,
                                                          std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::vector<ByteString> group = r.ReadGroup(2);
        wxString user = TextFromBytes(group[0]);
        // A reference into group is enough, since the constructor copies the password before the
        // lambda returns.
        const ByteString& password = group[1];
        bool firstTime = r.Remaining() >= 1 && r.ReadUInt8() != 0;
        wxString previous = r.Remaining() >= 4 ? r.ReadLengthString() : wxString();
        std::uint32_t session = r.Remaining() >= 4 ? r.ReadUInt32() : 0;
        bool noSessionUser = r.Remaining() >= 1 && r.ReadUInt8() != 0;
        return std::make_unique<LoginPipeMessage>(user, password, firstTime, previous, session,
                                                  noSessionUser);
    });
}

// ---- LoginResultPipeMessage ----

LoginResultPipeMessage::LoginResultPipeMessage()
    : PipeMessageBase(PipeMessageType::QM_LOGIN_INFO) {}

LoginResultPipeMessage::LoginResultPipeMessage(std::uint32_t result, std::uint64_t quota,
                                               std::uint64_t quotaUsed, std::uint32_t encryption,
                                               EscrowedKeys escrowedKeys, const ByteString& urlKey,
                                               const wxString& prevKeyHash,
                                               std::uint8_t seedingMode,
                                               std::uint32_t prevEncryptionType)
    : PipeMessageBase(PipeMessageType::QM_LOGIN_INFO),
      result(result),
      quota(quota),
      quotaUsed(quotaUsed),
      encryption(encryption),
      escrowedKeys(std::move(escrowedKeys)),
      urlKey(urlKey),
      prevKeyHash(prevKeyHash),
      seedingMode(seedingMode),
      prevEncryptionType(prevEncryptionType) {}

// Map keys are const, so the names cannot be deep copied in place; the map is rebuilt entry by
// entry and then moved into the new message.
std::unique_ptr<PipeMessageBase> LoginResultPipeMessage::Clone() const {
    EscrowedKeys keys;
    for (const auto& [name, entry] : escrowedKeys) {
        keys.emplace(DeepCopy(name), std::make_pair(DeepCopy(entry.first), entry.second));
    }
    return std::make_unique<LoginResultPipeMessage>(result, quota, quotaUsed, encryption,
                                                    std::move(keys), urlKey, DeepCopy(prevKeyHash),
                                                    seedingMode, prevEncryptionType);
}

void LoginResultPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << ' ';
    WriteHex(result, out);
    out << " quota=" << quota << " quotaUsed=" << quotaUsed << " encryption=";
    WriteHex(encryption, out);
    // seedingMode is widened to unsigned because a stream would print an 8-bit value as a
    // character.
    out << " escrowedKeys:" << escrowedKeys.size() << " urlKey[" << urlKey.size() << "]"
        << " prevKeyHash=" << prevKeyHash.utf8_string()
        << " prevEncryptionType= " << prevEncryptionType
        << " seedingMode=" << static_cast<unsigned>(seedingMode);
}

std::uint64_t LoginResultPipeMessage::PayloadSize() const {
    // Result, quota, quotaUsed, encryption and the entry count: 28 bytes before the first escrowed
    // key.
    std::uint64_t size = 4 + 8 + 8 + 4 + 4;
    for (const auto& [name, entry] : escrowedKeys) {
        size += TextFieldSize(name) + TextFieldSize(entry.first) + FieldSize(entry.second);
    }
    return size + FieldSize(urlKey) + TextFieldSize(prevKeyHash) + 1 + 4;
}

void LoginResultPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(result);
    writer.WriteUInt64(quota);
    writer.WriteUInt64(quotaUsed);
    writer.WriteUInt32(encryption);
    // The count must come before the entries, since Parse loops on it and has no end marker to
    // look for.
    writer.WriteUInt32(static_cast<std::uint32_t>(escrowedKeys.size()));
    for (const auto& [name, entry] : escrowedKeys) {
        writer.WriteLengthText(name);
        writer.WriteLengthText(entry.first);
        writer.WriteLengthBytes(entry.second);
    }
    writer.WriteLengthBytes(urlKey);
    writer.WriteLengthText(prevKeyHash);
    writer.WriteUInt8(seedingMode);
    writer.WriteUInt32(prevEncryptionType);
}

// Everything up to urlKey is required; the three fields after it may be missing and then keep
// their initializers from the class.
std::unique_ptr<LoginResultPipeMessage> LoginResultPipeMessage::Parse(const std::uint8_t* payload,
                                                                      std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        auto m = std::make_unique<LoginResultPipeMessage>();
        m->result = r.ReadUInt32();
        m->quota = r.ReadUInt64();
        m->quotaUsed = r.ReadUInt64();
        m->encryption = r.ReadUInt32();
        std::uint32_t count = r.ReadUInt32();
        for (std::uint32_t i = 0; i < count; ++i) {
            wxString name = r.ReadLengthString();
            wxString second = r.ReadLengthString();
            ByteString bytes = r.ReadLengthBytes();
            m->escrowedKeys[name] = {second, bytes};  // a repeated key overwrites
        }
        m->urlKey = r.ReadLengthBytes();
        // With 1 to 3 bytes left no length prefix fits, so prevKeyHash is skipped and the first of
        // those bytes is taken as seedingMode. With 3 left, that leaves 2, too few for
        // prevEncryptionType, which stays kUnknownEncryptionType.
        if (r.Remaining() >= 4) {
            m->prevKeyHash = r.ReadLengthString();
        }
        if (r.Remaining() >= 1) {
            m->seedingMode = r.ReadUInt8();
        }
        if (r.Remaining() >= 4) {
            m->prevEncryptionType = r.ReadUInt32();
        }
        return m;
    });
}

// ---- EncryptionPipeMessage ----

EncryptionPipeMessage::EncryptionPipeMessage(std::uint32_t encryption, const ByteString& key,
                                             bool escrow, std::vector<ByteString> legacyKeys,
                                             const ByteString& prevKeyHash,
                                             std::uint32_t prevEncryptionType)
    : PipeMessageBase(PipeMessageType::QM_SET_ENCRYPTION),
      encryption(encryption),
      key(key),
      escrow(escrow),
      legacyKeys(std::move(legacyKeys)),
      prevKeyHash(prevKeyHash),
      prevEncryptionType(prevEncryptionType) {}

// The copy constructor is enough here: the message has no wxString member, so nothing needs
// DeepCopy. Adding one would mean spelling the copy out as the other Clone methods do.
std::unique_ptr<PipeMessageBase> EncryptionPipeMessage::Clone() const {
    return std::make_unique<EncryptionPipeMessage>(*this);
}

void EncryptionPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " encryption=";
    WriteHex(encryption, out);
    out << " key[" << key.size() << "] escrow=" << (escrow ? 1 : 0)
        << " legacyKeys:" << legacyKeys.size() << " prevKeyHash [" << prevKeyHash.size() << "]"
        << " prevEncryptionType: " << prevEncryptionType;
}

// The list has two parts: its own content, which starts with a 4-byte count, and the 4-byte length
// that WriteLengthBytes puts in front. With key, list and hash all empty the sum is 4 + 4 + 1 + 4
// + 4 + 4 + 4 = 25 bytes.
std::uint64_t EncryptionPipeMessage::PayloadSize() const {
    std::uint64_t list = 4;
    for (const ByteString& k : legacyKeys) {
        list += FieldSize(k);
    }
    return 4 + FieldSize(key) + 1 + 4 + list + FieldSize(prevKeyHash) + 4;
}

void EncryptionPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(encryption);
    writer.WriteLengthBytes(key);
    writer.WriteUInt8(escrow ? 1 : 0);
    // The list is encoded into a string of its own first, so it goes out under one length and a
    // reader can step over it without decoding it.
    ByteString list;
    EncodeKeyList(legacyKeys, list);
    writer.WriteLengthBytes(list);
    writer.WriteLengthBytes(prevKeyHash);
    writer.WriteUInt32(prevEncryptionType);
}

// Encryption, key and escrow must be present; legacy keys, hash and previous type may be missing,
// giving an empty list, an empty hash and kUnknownEncryptionType.
std::unique_ptr<EncryptionPipeMessage> EncryptionPipeMessage::Parse(const std::uint8_t* payload,
                                                                    std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::uint32_t encryption = r.ReadUInt32();
        ByteString key = r.ReadLengthBytes();
        bool escrow = r.ReadUInt8() != 0;
        std::vector<ByteString> legacy;
        // The whole list string is taken from the outer reader before DecodeKeyList looks inside,
        // so a broken list does not shift the fields that follow.
        if (r.Remaining() >= 4) {
            // A bad list leaves the list empty; the message itself stands.
            DecodeKeyList(r.ReadLengthBytes(), legacy);
        }
        ByteString hash = r.Remaining() >= 4 ? r.ReadLengthBytes() : ByteString();
        std::uint32_t previous = r.Remaining() >= 4 ? r.ReadUInt32() : kUnknownEncryptionType;
        return std::make_unique<EncryptionPipeMessage>(encryption, key, escrow, std::move(legacy),
                                                       hash, previous);
    });
}

// ---- LoginTokenResultPipeMessage ----

LoginTokenResultPipeMessage::LoginTokenResultPipeMessage(std::uint32_t result,
                                                         const wxString& token)
    : PipeMessageBase(PipeMessageType::QM_LOGIN_TOKEN_RESULT), result(result), token(token) {}

std::unique_ptr<PipeMessageBase> LoginTokenResultPipeMessage::Clone() const {
    return std::make_unique<LoginTokenResultPipeMessage>(result, DeepCopy(token));
}

void LoginTokenResultPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << ' ';
    WriteHex(result, out);
    out << " token=<hidden>";
}

std::uint64_t LoginTokenResultPipeMessage::PayloadSize() const {
    return 4 + TextFieldSize(token);
}

void LoginTokenResultPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(result);
    writer.WriteLengthText(token);
}

std::unique_ptr<LoginTokenResultPipeMessage> LoginTokenResultPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    // Fixed offsets: under 8 bytes, or a token running past the end, gives no message.
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        // Read into a local first, so that the result is consumed before the token.
        std::uint32_t result = r.ReadUInt32();
        wxString token = r.ReadLengthString();
        return std::make_unique<LoginTokenResultPipeMessage>(result, token);
    });
}

// ---- RefreshTokenPipeMessage ----

RefreshTokenPipeMessage::RefreshTokenPipeMessage(const wxString& username,
                                                 const ByteString& password, bool tokenForRestore)
    : PipeMessageBase(PipeMessageType::QM_REFRESH_TOKEN),
      username(username),
      password(password),
      tokenForRestore(tokenForRestore) {}

std::unique_ptr<PipeMessageBase> RefreshTokenPipeMessage::Clone() const {
    return std::make_unique<RefreshTokenPipeMessage>(DeepCopy(username), password, tokenForRestore);
}

void RefreshTokenPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    writeQuoted(out, " username=", username);
    out << " password=<hidden> tokenForRestore=" << (tokenForRestore ? 1 : 0);
}

std::uint64_t RefreshTokenPipeMessage::PayloadSize() const {
    return TextFieldSize(username) + FieldSize(password) + 1;
}

void RefreshTokenPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteGroup({PipeTextBytes(username), password});
    writer.WriteUInt8(tokenForRestore ? 1 : 0);
}

// Unlike the login message, this makes no check on the bytes left: a payload that ends after the
// password fails to parse rather than giving tokenForRestore false.
std::unique_ptr<RefreshTokenPipeMessage> RefreshTokenPipeMessage::Parse(const std::uint8_t* payload,
                                                                        std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::vector<ByteString> group = r.ReadGroup(2);
        wxString user = TextFromBytes(group[0]);
        const ByteString& password = group[1];
        bool forRestore = r.ReadUInt8() != 0;
        return std::make_unique<RefreshTokenPipeMessage>(user, password, forRestore);
    });
}

// ---- RefreshTokenResultPipeMessage ----

RefreshTokenResultPipeMessage::RefreshTokenResultPipeMessage(std::uint32_t result)
    : PipeMessageBase(PipeMessageType::QM_REFRESH_TOKEN_RESULT), result(result) {}

std::unique_ptr<PipeMessageBase> RefreshTokenResultPipeMessage::Clone() const {
    return std::make_unique<RefreshTokenResultPipeMessage>(result);
}

void RefreshTokenResultPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << ' ';
    WriteHex(result, out);
}

// The single field can be read right in the argument, as there is no second read whose order could
// matter. The matching size and write are inline in the header.
std::unique_ptr<RefreshTokenResultPipeMessage> RefreshTokenResultPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        return std::make_unique<RefreshTokenResultPipeMessage>(r.ReadUInt32());
    });
}

}  // namespace brelloc::pipe
