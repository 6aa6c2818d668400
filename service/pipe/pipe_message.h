// The frame of the service pipe and the base of every message that crosses it.
//
// A frame is an 8-byte header (u32 message id, u32 payload length, little-endian) and a payload
// of at most kMaxPipePayload bytes. Texts travel as a u32 byte length and their UTF-8 bytes
// (cut at the first NUL); byte strings as a u32 length and the raw bytes.
//
// Message ids and class codes share several names with different numbers (QM_UPDATE is class 2
// and id 21), so they are two scoped enums. Only PipeMessage and UpdatePipeMessage store an id;
// every other class writes its one fixed id.
//
// Ownership: a message belongs to one thread at a time; Clone gives an independent deep copy
// (byte strings are std::string, never shared buffers). Serialize, Clone and Dump only read.
// Errors: Serialize throws PipeMessageTooLong for a payload over the limit, so that a sender
// learns of it instead of sending a frame the receiver drops; parsers never throw (the factory
// gives no message for a bad payload).
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brelloc::pipe {

inline constexpr std::uint32_t kPipeHeaderSize = 8;
inline constexpr std::uint32_t kMaxPipePayload = 4096;

// Raw bytes of a byte-string field (passwords as their UTF-8 bytes, keys as they are).
using ByteString = std::string;
// A serialized frame or a received payload.
using PipeBuffer = std::vector<std::uint8_t>;
// A serialized frame that several senders share; never changed once made.
using PipeFrame = std::shared_ptr<const PipeBuffer>;

// Class codes, held in PipeMessageBase::type.
enum class PipeMessageType : std::uint32_t {
    PM_GENERIC = 0,
    QM_UPDATE = 2,
    QM_DO_LOGIN = 3,
    QM_LOGIN_INFO = 4,
    QM_SET_ENCRYPTION = 9,
    QM_LOGIN_TOKEN_RESULT = 10,
    QM_STATE = 11,
    QM_OVERWRITE_MACHINE = 12,
    QM_SET_PROXY_AUTH_INFO = 14,
    QM_SET_NETWORK_SHARE_PASSWORD = 15,
    QM_REQUEST_ASSISTED_ACTIVATION = 16,
    QM_VALIDATE_SHARE_CREDENTIALS = 17,
    QM_GET_MACHINES_RESULT = 18,
    QM_GET_MACHINES = 19,
    QM_REFRESH_TOKEN = 20,
    QM_REFRESH_TOKEN_RESULT = 21,
    QM_VALIDATE_NETWORK_CRED = 22,
    QM_NETWORK_CRED_AUTH_CODE = 23,
    QM_REFRESH_NETWORK_CRED_TOKEN = 24,
    QM_REFRESH_ACCESS_TOKEN = 25,
    QM_REFRESH_ACCESS_TOKEN_RESULT = 26,
    QM_ACTIVATE_DEVICE = 27,
    QM_ACTIVATE_DEVICE_RESULT = 28,
    QM_USER_RESOURCES_RESULT = 30,
    QM_RESTORE_FOR_USER = 31,
};

// Message ids, the first field of every frame header.
enum class PipeMessageId : std::uint32_t {
    QM_START_BACKUP = 0,
    QM_FINISH_BACKUP = 1,
    QM_SCAN_NEEDED = 2,
    QM_SCAN = 3,
    QM_GENERATE_SET = 4,
    QM_CONNECT_SERVER = 5,
    QM_GET_MANIFEST = 6,
    QM_GENERIC_PROGRESS = 7,
    QM_SYNC_STATES = 8,
    QM_CALCULATE_SIZE = 9,
    QM_BEGIN_PROCESSING = 10,
    QM_PREPARE_FILE = 11,
    QM_FINISH_PREPARE_FILE = 12,
    QM_SEND_FILE = 13,
    QM_FINISH_SEND_FILE = 14,
    QM_SYNC_BACKUP = 15,
    QM_PREPARE_DATA_PROCESSED = 16,
    QM_SEND_DATA_PROCESSED = 17,
    QM_CHANGE_PREPARE_SIZE = 18,
    QM_CHANGE_SEND_SIZE = 19,
    QM_UPDATE = 21,
    QM_DO_LOGIN = 22,
    QM_LOGIN_INFO = 23,
    QM_SEND_HASHES = 24,
    QM_FINISH_SEND_HASHES = 25,
    QM_DELETING_HALVEX = 32,
    QM_FINISH_DELETING_HALVEX = 33,
    QM_UPDATING_DATABASE = 34,
    QM_FINISH_UPDATING_DATABASE = 35,
    QM_FINISH_PREPARE = 36,
    QM_CONNECTING_SERVICE = 37,
    QM_DEAD_SERVICE = 38,
    QM_WAIT_ACK = 39,
    QM_FINISH_WAIT_ACK = 40,
    QM_ACTIVATE_RESULT = 50,
    QM_BEGIN_RESTORE = 51,
    QM_FINISH_RESTORE = 52,
    QM_RESTORE_SIZE = 53,
    QM_RESTORE_FILE = 54,
    QM_FINISH_RESTORE_FILE = 55,
    QM_RESTORE_DATA_PROCESSED = 56,
    QM_CHANGE_RESTORE_SIZE = 57,
    QM_BEGIN_AUTOTHROTTLED_PREPARE = 58,
    QM_BEGIN_PELK_FACTOR_SEND = 59,
    QM_END_AUTOTHROTTLED_PREPARE = 60,
    QM_END_AUTOTHROTTLED_SEND = 61,
    QM_SET_ENCRYPTION = 63,
    QM_REQUEST_LOGIN_TOKEN = 64,
    QM_LOGIN_TOKEN_RESULT = 65,
    QM_REQUEST_ACTIVATION = 66,
    QM_BEGIN_RECOVER_FILESTATES = 68,
    QM_END_RECOVER_FILESTATES = 69,
    QM_CHANGE_PROGRESS_PREPARE_SIZE = 70,
    QM_SET_AUTOTHROTTLE = 71,
    QM_START_BANDWIDTH_TEST = 72,
    QM_FINISH_BANDWIDTH_TEST = 73,
    QM_BANDWIDTH_TEST_PROGRESS = 74,
    QM_SET_BANDWIDTH = 75,
    QM_CURRENT_STATE = 76,
    QM_OVERWRITE_MACHINE = 77,
    QM_SET_PROXY_AUTH_INFO = 78,
    QM_NETWORK_STATUS = 79,
    QM_EXTRACT_KEY = 80,
    QM_SET_NETWORK_SHARE_PASSWORD = 81,
    QM_BEGIN_CREATE_SNAPSHOT_SET = 82,
    QM_END_CREATE_SNAPSHOT_SET = 83,
    QM_UPDATE_VSS_FILES = 84,
    QM_BEGIN_VSS_RESTORE = 85,
    QM_FINISH_VSS_RESTORE = 86,
    QM_VSS_RESTORE_PROGRESS = 87,
    QM_REQUEST_ASSISTED_ACTIVATION = 88,
    QM_CANCEL_DATASEED = 90,
    QM_DATASEEDCOMPLETE_ACKED = 91,
    QM_CANCEL_DATASEED_RESULT = 92,
    QM_UPLOADING_DATASEED_STATUS = 93,
    QM_FINISH_UPLOADING_DATASEED_STATUS = 94,
    QM_HISTORY_UPDATED = 95,
    QM_VALIDATE_SHARE_CREDENTIALS = 96,
    QM_VALIDATE_SHARE_CREDS_RESULT = 97,
    QM_CANCEL_DATASEED_PROGRESS = 98,
    QM_GET_MACHINES_RESULT = 101,
    QM_GET_MACHINES = 102,
    QM_LOCAL_BACKUP_STATUS = 103,
    QM_LOCAL_BACKUP_BYTES_PENDING = 104,
    QM_LOCAL_BACKUP_BYTES_WRITTEN = 105,
    QM_LOCAL_RESTORE_STATUS = 106,
    QM_LOCAL_RESTORE_BYTES_PENDING = 107,
    QM_LOCAL_RESTORE_BYTES_WRITTEN = 108,
    QM_LOCAL_BACKUP_STORE_USED = 109,
    QM_LOCAL_BACKUP_STORE_AVAILABLE = 110,
    QM_BACKUP_TARGET_INFO = 111,
    QM_REFRESH_TOKEN = 112,
    QM_REFRESH_TOKEN_RESULT = 113,
    QM_FINISH_LOCAL_BACKUP = 114,
    QM_MANUAL_UPDATE_AVAILABLE = 115,
    QM_MANUAL_UPDATE_DOWNLOAD = 116,
    QM_MANUAL_UPDATE_INSTALL = 117,
    QM_DATASEEDERROR_ACKED = 118,
    QM_FINISH_DATASEED = 119,
    QM_FINISH_DATASEED_RESULT = 120,
    QM_CORVANE_VOLUME_ADDED = 121,
    QM_CORVANE_VOLUME_ADDED_SEEDING_DISABLED = 122,
    // 123 to 125, 131 to 134 and 136 have no written name: logs show them in hexadecimal.
    QM_VALIDATE_NETWORK_CRED = 123,
    QM_NETWORK_CRED_AUTH_CODE = 124,
    QM_REFRESH_NETWORK_CRED_TOKEN = 125,
    QM_GET_AUTH_CONFIG = 126,
    QM_GET_AUTH_CONFIG_RESULT = 128,
    QM_BEGIN_PURGE_ARCHIVE = 129,
    QM_FINISH_PURGE_ARCHIVE = 130,
    QM_REFRESH_ACCESS_TOKEN = 131,
    QM_REFRESH_ACCESS_TOKEN_RESULT = 132,
    QM_ACTIVATE_DEVICE = 133,
    QM_ACTIVATE_DEVICE_RESULT = 134,
    QM_USER_RESOURCES = 135,
    QM_USER_RESOURCES_RESULT = 136,
    // Starts a web sign-in for the asking user; the answer (same id) carries the address to open
    // as text, empty when there is none.
    QM_BEGIN_WEB_SIGN_IN = 137,
    // The answer to a request that has no answer message of its own (a settings request, a
    // job start, the key extraction): value = the request's id, int1 = its result code (0 when
    // done). Sent to the asking connection only; clients that do not wait for it ignore it.
    QM_REQUEST_RESULT = 138,
    // Adds the file or folder the text names (absolute, as stores hold names) to the file-system
    // selection with everything below it, for the asking user: refused unless that user may
    // read it. Answered with QM_REQUEST_RESULT.
    QM_ADD_TO_SELECTION = 139,
    // Clears the finished history (backups, and restores that ended): administrators only.
    // Answered with QM_REQUEST_RESULT; done, QM_HISTORY_UPDATED goes to every client.
    QM_CLEAR_HISTORY = 140,
    // Makes the folder the text names the local backup's destination: administrators only; an
    // absolute path without a link on the way, to a folder on a local disk (shares go through
    // the command line with their logon). Answered with QM_REQUEST_RESULT.
    QM_SET_LOCAL_BACKUP_LOCATION = 141,
    // The seeding disks attached now (any user): answered with the same id, the disks in the
    // text as seed_devices.h writes them.
    QM_GET_SEED_DEVICES = 142,
    // Makes the attached seeding disks the text names (one mount path a line, each ending in
    // "/"; none: no seeding disk) this machine's seeding targets: administrators only. Each disk
    // keeps the id it carries or gets a new one, written onto it by the service. Refused unless
    // every path is an attached seeding disk. Answered with QM_REQUEST_RESULT.
    QM_SELECT_SEED_DEVICES = 143,
    // Stages a system-state restore: administrators only. An empty text asks for a new staging
    // folder of the service's for the backup of time `value` (0: the newest holding system
    // state), filled with that backup's shadow-copy metadata, "conf.dat" and "simple.map"; a
    // text of a staging folder followed by set ids (one a line) asks for those sets' files in
    // it; the folder alone asks for the sets staged there. A restore is queued as the service's
    // own and not started (QM_BEGIN_RESTORE does). Answered with QM_REQUEST_RESULT: int2 = the
    // restore id (0: nothing left to restore), text = the staging folder, or the sets
    // (vss_staging.h's ListStagedSets).
    QM_STAGE_SYSTEM_STATE = 144,
    // Installs the downloaded client update whose version is the value (four 16-bit parts, most
    // significant first): administrators only. The service verifies the package's signature
    // again and hands it to the installing unit, which outlives the service's own stop. Answered
    // with QM_REQUEST_RESULT (0: the installation started).
    QM_INSTALL_CLIENT_UPDATE = 145,
    // Whether the asking user may use a directory account's restores and configuration here:
    // answered with QM_REQUEST_RESULT, 0 for the machine administrator user (and for anyone
    // when the account does not sign on through a directory or no such user is recorded), else
    // kRequestRefused with that user's account name as the text when the machine's
    // "displayuser" lets others see it (mau_answer.h).
    QM_CHECK_MAU = 146,
    // Restores one version of a file for the asking user (restore_messages.h), who need not
    // open the stores: refused (kRequestRefused, the same whether or not the file was backed
    // up) unless that user may have the file back (platform::userMayRecover; administrators
    // any file); written as that user, only where that user may write. Queued and started;
    // answered with QM_REQUEST_RESULT, int2 = the restore id.
    QM_RESTORE_FOR_USER = 147,
};

inline constexpr std::uint32_t toU32(PipeMessageId id) {
    return static_cast<std::uint32_t>(id);
}
inline constexpr std::uint32_t toU32(PipeMessageType type) {
    return static_cast<std::uint32_t>(type);
}

// Names as logs show them. An id or code without a name is written as "QM_" or "PM_" and the
// number in hexadecimal, right-aligned in 8 characters with the stream's fill; the stream is
// left in hexadecimal mode after such a name.
void WritePipeMessageIdName(std::uint32_t id, std::ostream& out);
void WritePipeMessageTypeName(std::uint32_t type, std::ostream& out);
// Hexadecimal without prefix; the stream goes back to decimal.
void WriteHex(std::uint64_t value, std::ostream& out);

// Raised by Serialize (and by senders before they queue) for a payload over kMaxPipePayload.
class PipeMessageTooLong : public std::length_error {
public:
    explicit PipeMessageTooLong(std::uint64_t payloadSize);
    std::uint64_t payloadSize() const { return m_payloadSize; }

private:
    std::uint64_t m_payloadSize;
};

// Writes a payload into a buffer whose size was computed beforehand; used by the classes.
class BinaryWriter {
public:
    explicit BinaryWriter(std::uint8_t* at) : m_at(at) {}
    void WriteUInt32(std::uint32_t value);
    void WriteUInt64(std::uint64_t value);
    void WriteUInt8(std::uint8_t value);
    void WriteRaw(const void* data, std::size_t size);
    // u32 length, then the bytes.
    void WriteLengthBytes(const std::string& bytes);
    // u32 length, then the text's wire bytes (PipeTextBytes) without an intermediate copy.
    void WriteLengthText(const wxString& text);
    // All lengths of the group first, then all their bytes in the same order.
    void WriteGroup(const std::vector<std::string>& parts);

private:
    std::uint8_t* m_at;
};

// The UTF-8 form of a text as the wire carries it: strict conversion, cut at the first NUL.
std::string PipeTextBytes(const wxString& text);
// The size of PipeTextBytes(text), without making it for the common plain-ASCII text.
std::size_t PipeTextSize(const wxString& text);
// Text from its wire bytes: strict UTF-8 (invalid input gives an empty text), ending at the
// first NUL as written texts do.
wxString TextFromBytes(const char* bytes, std::size_t size);
inline wxString TextFromBytes(const std::string& bytes) {
    return TextFromBytes(bytes.data(), bytes.size());
}
// Size of a length-prefixed text or byte-string field.
inline std::uint64_t FieldSize(const std::string& bytes) {
    return 4 + bytes.size();
}
inline std::uint64_t TextFieldSize(const wxString& text) {
    return 4 + PipeTextSize(text);
}
// A copy that shares no storage with the original, for clones that cross threads.
inline wxString DeepCopy(const wxString& text) {
    return wxString(text.wc_str(), text.length());
}

// A bounded cursor over a received payload. Every read checks its width first and throws
// InputPastEndException without moving; class parsers catch it and give no message.
class BinaryReader {
public:
    class InputPastEndException : public std::runtime_error {
    public:
        InputPastEndException() : std::runtime_error("Input past end of buffer") {}
    };

    BinaryReader(const std::uint8_t* data, std::size_t size) : m_pos(data), m_end(data + size) {}

    std::uint32_t ReadUInt32();
    std::uint64_t ReadUInt64();
    std::uint8_t ReadUInt8();
    wxString ReadString(std::uint32_t length);
    ByteString ReadBytes(std::uint32_t length);
    // u32 length, then that many bytes.
    wxString ReadLengthString() { return ReadString(ReadUInt32()); }
    ByteString ReadLengthBytes() { return ReadBytes(ReadUInt32()); }
    // A group of n fields laid out as WriteGroup does, as raw bytes.
    std::vector<ByteString> ReadGroup(std::size_t n);
    std::size_t Remaining() const { return static_cast<std::size_t>(m_end - m_pos); }

private:
    void Need(std::uint64_t width) const;

    const std::uint8_t* m_pos;
    const std::uint8_t* m_end;
};

// Runs a class parser over a payload; a read past the end gives no message.
template <class Parser>
auto ParseWithReader(const std::uint8_t* payload, std::size_t size, Parser parse)
    -> decltype(parse(std::declval<BinaryReader&>())) {
    try {
        BinaryReader reader(payload, size);
        return parse(reader);
    } catch (const BinaryReader::InputPastEndException&) {
        return nullptr;
    }
}

class PipeMessageBase {
public:
    explicit PipeMessageBase(PipeMessageType type) : type(type) {}
    virtual ~PipeMessageBase() = default;

    // The whole frame, replacing what `out` held. Throws PipeMessageTooLong.
    void Serialize(PipeBuffer& out) const;
    virtual std::unique_ptr<PipeMessageBase> Clone() const = 0;
    // One line for logs; secrets show as "<hidden>". The base writes the class-code name.
    virtual void Dump(std::ostream& out) const;

    // The id the header carries.
    virtual std::uint32_t MessageId() const = 0;
    // Exact payload size, computed in 64 bits so that no field can wrap it.
    virtual std::uint64_t PayloadSize() const = 0;
    virtual void WritePayload(BinaryWriter& writer) const = 0;
    bool FitsInFrame() const { return PayloadSize() <= kMaxPipePayload; }

    const PipeMessageType type;

protected:
    PipeMessageBase(const PipeMessageBase&) = default;
};

// The generic message (class code 0): most notifications and requests.
class PipeMessage : public PipeMessageBase {
public:
    PipeMessage(PipeMessageId id, std::uint32_t int1, std::uint64_t value, std::uint32_t int2,
                const wxString& text);
    explicit PipeMessage(PipeMessageId id);
    PipeMessage(PipeMessageId id, std::uint32_t int1);
    PipeMessage(PipeMessageId id, std::uint64_t value);
    PipeMessage(PipeMessageId id, const wxString& text);
    PipeMessage(PipeMessageId id, const wxString& text, std::uint64_t value, std::uint32_t int2);
    PipeMessage(PipeMessageId id, std::uint64_t value, std::uint32_t int2);

    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(id); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;

    // Null for a payload under 20 bytes or a text running past its end.
    static std::unique_ptr<PipeMessage> Parse(std::uint32_t id, const std::uint8_t* payload,
                                              std::size_t size);

    PipeMessageId id;
    std::uint32_t int1 = 0;
    std::uint64_t value = 0;
    std::uint32_t int2 = 0;
    wxString text;
};

// The message's frame. Throws PipeMessageTooLong.
PipeFrame MakePipeFrame(const PipeMessageBase& message);

// Turns a received payload into its message, or null (unknown id, id without a class, a payload
// its parser refuses). Never throws for bad input and never logs.
std::unique_ptr<PipeMessageBase> CreatePipeMessage(const std::uint8_t* payload, std::size_t size,
                                                   std::uint32_t id);
inline std::unique_ptr<PipeMessageBase> CreatePipeMessage(const PipeBuffer& payload,
                                                          std::uint32_t id) {
    return CreatePipeMessage(payload.data(), payload.size(), id);
}

// The header of a frame.
struct PipeMessageHeader {
    std::uint32_t id;
    std::uint32_t length;
};
PipeMessageHeader ReadPipeMessageHeader(const std::uint8_t* bytes);

// Dumps as one string, for log lines and tests.
std::string DumpToString(const PipeMessageBase& message);

}  // namespace brelloc::pipe
