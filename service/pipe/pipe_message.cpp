/*
 * Implements the wire format of pipe messages: an id and a payload size, then the payload, with
 * numbers in little-endian order and texts as length-prefixed UTF-8. To send, `Serialize` asks the
 * message for its payload size, sizes the buffer once and lets the message fill it through
 * BinaryWriter, so the announced size and the bytes written must agree exactly. To receive, the
 * header is read first and BinaryReader then walks the payload, checking the bytes left before
 * each read and throwing when they run out. The name tables and `Dump` methods produce the
 * readable form.
 */
#include "service/pipe/pipe_message.h"

#include <wx/strconv.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iomanip>
#include <ios>
#include <sstream>
#include <utility>

namespace brelloc::pipe {

namespace {

// One row of a number-to-name table; the names are string literals, so a returned pointer stays
// valid for the whole run.
struct Name {
    std::uint32_t number;
    const char* name;
};

// Ids whose written form is the hexadecimal one are left out on purpose.
constexpr Name kIdNames[] = {
    {0, "QM_START_BACKUP"},
    {1, "QM_FINISH_BACKUP"},
    {2, "QM_SCAN_NEEDED"},
    {3, "QM_SCAN"},
    {4, "QM_GENERATE_SET"},
    {5, "QM_CONNECT_SERVER"},
    {6, "QM_GET_MANIFEST"},
    {7, "QM_GENERIC_PROGRESS"},
    {8, "QM_SYNC_STATES"},
    {9, "QM_CALCULATE_SIZE"},
    {10, "QM_BEGIN_PROCESSING"},
    {11, "QM_PREPARE_FILE"},
    {12, "QM_FINISH_PREPARE_FILE"},
    {13, "QM_SEND_FILE"},
    {14, "QM_FINISH_SEND_FILE"},
    {15, "QM_SYNC_BACKUP"},
    {16, "QM_PREPARE_DATA_PROCESSED"},
    {17, "QM_SEND_DATA_PROCESSED"},
    {18, "QM_CHANGE_PREPARE_SIZE"},
    {19, "QM_CHANGE_SEND_SIZE"},
    {21, "QM_UPDATE"},
    {22, "QM_DO_LOGIN"},
    {23, "QM_LOGIN_INFO"},
    {24, "QM_SEND_HASHES"},
    {25, "QM_FINISH_SEND_HASHES"},
    {32, "QM_DELETING_HALVEX"},
    {33, "QM_FINISH_DELETING_HALVEX"},
    {34, "QM_UPDATING_DATABASE"},
    {35, "QM_FINISH_UPDATING_DATABASE"},
    {36, "QM_FINISH_PREPARE"},
    {37, "QM_CONNECTING_SERVICE"},
    {38, "QM_DEAD_SERVICE"},
    {39, "QM_WAIT_ACK"},
    {40, "QM_FINISH_WAIT_ACK"},
    {50, "QM_ACTIVATE_RESULT"},
    {51, "QM_BEGIN_RESTORE"},
    {52, "QM_FINISH_RESTORE"},
    {53, "QM_RESTORE_SIZE"},
    {54, "QM_RESTORE_FILE"},
    {55, "QM_FINISH_RESTORE_FILE"},
    {56, "QM_RESTORE_DATA_PROCESSED"},
    {57, "QM_CHANGE_RESTORE_SIZE"},
    {58, "QM_BEGIN_AUTOTHROTTLED_PREPARE"},
    {59, "QM_BEGIN_PELK_FACTOR_SEND"},
    {60, "QM_END_AUTOTHROTTLED_PREPARE"},
    {61, "QM_END_AUTOTHROTTLED_SEND"},
    {63, "QM_SET_ENCRYPTION"},
    {64, "QM_REQUEST_LOGIN_TOKEN"},
    {65, "QM_LOGIN_TOKEN_RESULT"},
    {66, "QM_REQUEST_ACTIVATION"},
    {68, "QM_BEGIN_RECOVER_FILESTATES"},
    {69, "QM_END_RECOVER_FILESTATES"},
    {70, "QM_CHANGE_PROGRESS_PREPARE_SIZE"},
    {71, "QM_SET_AUTOTHROTTLE"},
    {72, "QM_START_BANDWIDTH_TEST"},
    {73, "QM_FINISH_BANDWIDTH_TEST"},
    {74, "QM_BANDWIDTH_TEST_PROGRESS"},
    {75, "QM_SET_BANDWIDTH"},
    {76, "QM_CURRENT_STATE"},
    {77, "QM_OVERWRITE_MACHINE"},
    {78, "QM_SET_PROXY_AUTH_INFO"},
    {79, "QM_NETWORK_STATUS"},
    {80, "QM_EXTRACT_KEY"},
    {81, "QM_SET_NETWORK_SHARE_PASSWORD"},
    {82, "QM_BEGIN_CREATE_SNAPSHOT_SET"},
    {83, "QM_END_CREATE_SNAPSHOT_SET"},
    {84, "QM_UPDATE_VSS_FILES"},
    {85, "QM_BEGIN_VSS_RESTORE"},
    {86, "QM_FINISH_VSS_RESTORE"},
    {87, "QM_VSS_RESTORE_PROGRESS"},
    {88, "QM_REQUEST_ASSISTED_ACTIVATION"},
    {90, "QM_CANCEL_DATASEED"},
    {91, "QM_DATASEEDCOMPLETE_ACKED"},
    {92, "QM_CANCEL_DATASEED_RESULT"},
    {93, "QM_UPLOADING_DATASEED_STATUS"},
    {94, "QM_FINISH_UPLOADING_DATASEED_STATUS"},
    {95, "QM_HISTORY_UPDATED"},
    {96, "QM_VALIDATE_SHARE_CREDENTIALS"},
    {97, "QM_VALIDATE_SHARE_CREDS_RESULT"},
    {98, "QM_CANCEL_DATASEED_PROGRESS"},
    {101, "QM_GET_MACHINES_RESULT"},
    {102, "QM_GET_MACHINES"},
    {103, "QM_LOCAL_BACKUP_STATUS"},
    {104, "QM_LOCAL_BACKUP_BYTES_PENDING"},
    {105, "QM_LOCAL_BACKUP_BYTES_WRITTEN"},
    {106, "QM_LOCAL_RESTORE_STATUS"},
    {107, "QM_LOCAL_RESTORE_BYTES_PENDING"},
    {108, "QM_LOCAL_RESTORE_BYTES_WRITTEN"},
    {109, "QM_LOCAL_BACKUP_STORE_USED"},
    {110, "QM_LOCAL_BACKUP_STORE_AVAILABLE"},
    {111, "QM_BACKUP_TARGET_INFO"},
    {112, "QM_REFRESH_TOKEN"},
    {113, "QM_REFRESH_TOKEN_RESULT"},
    {114, "QM_FINISH_LOCAL_BACKUP"},
    {115, "QM_MANUAL_UPDATE_AVAILABLE"},
    {116, "QM_MANUAL_UPDATE_DOWNLOAD"},
    {117, "QM_MANUAL_UPDATE_INSTALL"},
    {118, "QM_DATASEEDERROR_ACKED"},
    {119, "QM_FINISH_DATASEED"},
    {120, "QM_FINISH_DATASEED_RESULT"},
    {121, "QM_CORVANE_VOLUME_ADDED"},
    {122, "QM_CORVANE_VOLUME_ADDED_SEEDING_DISABLED"},
    {126, "QM_GET_AUTH_CONFIG"},
    {128, "QM_GET_AUTH_CONFIG_RESULT"},
    {129, "QM_BEGIN_PURGE_ARCHIVE"},
    {130, "QM_FINISH_PURGE_ARCHIVE"},
    {135, "QM_USER_RESOURCES"},
    {137, "QM_BEGIN_WEB_SIGN_IN"},
    {138, "QM_REQUEST_RESULT"},
    {139, "QM_ADD_TO_SELECTION"},
    {140, "QM_CLEAR_HISTORY"},
    {141, "QM_SET_LOCAL_BACKUP_LOCATION"},
    {142, "QM_GET_SEED_DEVICES"},
    {143, "QM_SELECT_SEED_DEVICES"},
    {144, "QM_STAGE_SYSTEM_STATE"},
    {145, "QM_INSTALL_CLIENT_UPDATE"},
    {146, "QM_CHECK_MAU"},
    {147, "QM_RESTORE_FOR_USER"},
};

// Types are numbered separately from ids, so the tables cannot stand in for each other: 3 is
// QM_SCAN as an id but QM_DO_LOGIN as a type, and QM_DO_LOGIN as an id is 22.
constexpr Name kTypeNames[] = {
    {0, "PM_GENERIC"},
    {2, "QM_UPDATE"},
    {3, "QM_DO_LOGIN"},
    {4, "QM_LOGIN_INFO"},
    {9, "QM_SET_ENCRYPTION"},
    {10, "QM_LOGIN_TOKEN_RESULT"},
    {11, "QM_STATE"},
    {12, "QM_OVERWRITE_MACHINE"},
    {14, "QM_SET_PROXY_AUTH_INFO"},
    {15, "QM_SET_NETWORK_SHARE_PASSWORD"},
    {16, "QM_REQUEST_ASSISTED_ACTIVATION"},
    {17, "QM_VALIDATE_SHARE_CREDENTIALS"},
    {18, "QM_GET_MACHINES_RESULT"},
    {19, "QM_GET_MACHINES"},
    {20, "QM_REFRESH_TOKEN"},
    {21, "QM_REFRESH_TOKEN_RESULT"},
    {22, "QM_VALIDATE_NETWORK_CRED"},
    {23, "QM_NETWORK_CRED_AUTH_CODE"},
    {24, "QM_REFRESH_NETWORK_CRED_TOKEN"},
    {25, "QM_REFRESH_ACCESS_TOKEN"},
    {26, "QM_REFRESH_ACCESS_TOKEN_RESULT"},
    {27, "QM_ACTIVATE_DEVICE"},
    {28, "QM_ACTIVATE_DEVICE_RESULT"},
    {30, "QM_USER_RESOURCES_RESULT"},
    {31, "QM_RESTORE_FOR_USER"},
};

// The array's size is deduced, so a table can grow without a count to maintain. The search is
// linear, the first match wins and null means the number has no name.
template <std::size_t N>
const char* lookupName(const Name (&table)[N], std::uint32_t number) {
    for (const Name& entry : table) {
        if (entry.number == number) {
            return entry.name;
        }
    }
    return nullptr;
}

void writeName(const char* name, const char* prefix, std::uint32_t number, std::ostream& out) {
    if (name != nullptr) {
        out << name;
        return;
    }
    // Only the width resets itself after the number; std::hex stays set on the stream. A caller
    // that prints decimal numbers next must switch back, as `PipeMessage::Dump` does by way of
    // `WriteHex`.
    out << prefix << std::hex << std::setw(8) << number;
}

// Assembles the value byte by byte, so it needs no alignment and gives the same result on a host
// of either byte order: 2C 01 00 00 reads as 300. The casts come before the shifts because a byte
// promotes to int, where a shift by 24 could reach the sign bit.
std::uint32_t readLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void WritePipeMessageIdName(std::uint32_t id, std::ostream& out) {
    writeName(lookupName(kIdNames, id), "QM_", id, out);
}

void WritePipeMessageTypeName(std::uint32_t type, std::ostream& out) {
    writeName(lookupName(kTypeNames, type), "PM_", type, out);
}

// Returns the stream to decimal whatever base it had before.
void WriteHex(std::uint64_t value, std::ostream& out) {
    out << std::hex << value << std::dec;
}

// Keeps the size as a number beside the text, so that a handler need not parse the message.
PipeMessageTooLong::PipeMessageTooLong(std::uint64_t payloadSize)
    : std::length_error("Pipe message payload of " + std::to_string(payloadSize) +
                        " bytes exceeds the limit of " + std::to_string(kMaxPipePayload)),
      m_payloadSize(payloadSize) {}

// Writes the lowest byte first, so 300 becomes 2C 01 00 00. Like the other writers it advances
// `m_at` without checking for room; the buffer has to be large enough beforehand.
void BinaryWriter::WriteUInt32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        *m_at++ = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void BinaryWriter::WriteUInt64(std::uint64_t value) {
    // The low half goes first, which keeps the whole number little-endian and matches
    // `ReadUInt64`.
    WriteUInt32(static_cast<std::uint32_t>(value));
    WriteUInt32(static_cast<std::uint32_t>(value >> 32));
}

void BinaryWriter::WriteUInt8(std::uint8_t value) {
    *m_at++ = value;
}

void BinaryWriter::WriteRaw(const void* data, std::size_t size) {
    // An empty source may come with a null pointer, which memcpy does not permit even for zero
    // bytes.
    if (size != 0) {
        std::memcpy(m_at, data, size);
        m_at += size;
    }
}

void BinaryWriter::WriteLengthBytes(const std::string& bytes) {
    WriteUInt32(static_cast<std::uint32_t>(bytes.size()));
    WriteRaw(bytes.data(), bytes.size());
}

// Writes all the lengths first and then all the contents, without a count, so the reader must know
// how many parts to expect. {"ab", "c"} becomes the lengths 2 and 1 followed by "abc", 11 bytes in
// total.
void BinaryWriter::WriteGroup(const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        WriteUInt32(static_cast<std::uint32_t>(part.size()));
    }
    for (const std::string& part : parts) {
        WriteRaw(part.data(), part.size());
    }
}

namespace {

// Most texts (paths, names, ids) are plain ASCII, where a character is its byte: those skip the
// toolkit's converter, which takes several times longer (it made a 4 KiB message cost 40 µs).
// The tests below decide per text, so every other text takes the strict converter as before.

// The length up to the first NUL (the wire form ends there) when the whole text is ASCII,
// else npos.
std::size_t asciiLength(const wxString& text) {
    const wchar_t* chars = text.wc_str();
    const std::size_t length = text.length();
    // One pass that the compiler vectorises; the NUL is looked for only when there is one.
    std::uint32_t seen = 0;
    // Needs its own flag because OR-ing in a zero leaves no trace in `seen`.
    std::uint32_t nul = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<std::uint32_t>(chars[i]);
        seen |= c;
        nul |= c == 0 ? 1u : 0u;
    }
    // A character of 0x80 or above sets bit 7 or a higher one, and OR never clears a bit, so this
    // one comparison covers the whole text. A non-ASCII character after a NUL also leads to npos;
    // the result is the same, since the converter path cuts at the NUL as well.
    if (seen >= 0x80) {
        return std::string::npos;
    }
    // With a NUL present the text counts only up to it: "ab", NUL, "cd" gives 2.
    return nul == 0 ? length
                    : static_cast<std::size_t>(std::find(chars, chars + length, L'\0') - chars);
}

// Drops the upper bits of each character, so it is only correct for a `length` that `asciiLength`
// returned. It adds no terminator, and `to` must have room for `length` bytes.
void narrow(const wxString& text, std::size_t length, char* to) {
    const wchar_t* chars = text.wc_str();
    for (std::size_t i = 0; i < length; ++i) {
        to[i] = static_cast<char>(chars[i]);
    }
}

// Works as the test above does: UTF-8 uses only bytes of 0x80 and up for a non-ASCII character, so
// one high bit is enough to refuse the short path. The unsigned type matters because plain char
// may be signed.
bool isAscii(const char* bytes, std::size_t size) {
    unsigned char seen = 0;
    for (std::size_t i = 0; i < size; ++i) {
        seen |= static_cast<unsigned char>(bytes[i]);
    }
    return seen < 0x80;
}

}  // namespace

wxString TextFromBytes(const char* bytes, std::size_t size) {
    // Texts end at a NUL as the writer cuts them there: a received NUL ends the text too, so
    // that a text reads back as it will be written.
    const void* nul = size == 0 ? nullptr : std::memchr(bytes, 0, size);
    std::size_t length = nul == nullptr ? size : static_cast<const char*>(nul) - bytes;
    if (length == 0) {
        return wxString();
    }
    if (isAscii(bytes, length)) {
        wxString text;
        {
            // The buffer object hands its contents to `text` in its destructor, so the inner block
            // must close before `text` is returned. `SetLength` has to be called first to tell it
            // how many characters were filled in.
            wxStringBufferLength buffer(text, length);
            wchar_t* to = buffer;
            for (std::size_t i = 0; i < length; ++i) {
                to[i] = static_cast<unsigned char>(bytes[i]);
            }
            buffer.SetLength(length);
        }
        return text;
    }
    // The strict converter does not substitute invalid sequences: bytes that are not valid UTF-8
    // give an empty string.
    wxMBConvUTF8 strict;
    return wxString(bytes, strict, length);
}

// Gives the bytes that stand for a text on the wire, without the length. A text the converter
// cannot handle yields null data and is written as an empty one.
std::string PipeTextBytes(const wxString& text) {
    if (text.empty()) {
        return {};
    }
    if (std::size_t length = asciiLength(text); length != std::string::npos) {
        std::string bytes(length, '\0');
        narrow(text, length, bytes.data());
        return bytes;
    }
    wxMBConvUTF8 strict;
    wxScopedCharBuffer utf8 = text.mb_str(strict);
    // c_str semantics: the wire form ends at the first NUL.
    return utf8.data() == nullptr ? std::string() : std::string(utf8.data());
}

// Must return exactly what `WriteLengthText` will write after the length, because the frame is
// sized from it. ASCII texts are measured without building the bytes; other texts are converted
// here and once more when written.
std::size_t PipeTextSize(const wxString& text) {
    if (text.empty()) {
        return 0;
    }
    std::size_t length = asciiLength(text);
    return length != std::string::npos ? length : PipeTextBytes(text).size();
}

// The length counts bytes, not characters, so a lone "é" is announced as 2. ASCII texts are
// narrowed straight into the frame with no temporary string, and an empty text is just the length
// 0.
void BinaryWriter::WriteLengthText(const wxString& text) {
    std::size_t length = text.empty() ? 0 : asciiLength(text);
    if (length == std::string::npos) {
        WriteLengthBytes(PipeTextBytes(text));
        return;
    }
    WriteUInt32(static_cast<std::uint32_t>(length));
    narrow(text, length, reinterpret_cast<char*>(m_at));
    m_at += length;
}

void BinaryReader::Need(std::uint64_t width) const {
    // Compares against the bytes left instead of moving the pointer and testing it, so a huge
    // width cannot overflow. Throwing before the move leaves the position as it was.
    if (width > Remaining()) {
        throw InputPastEndException();
    }
}

std::uint32_t BinaryReader::ReadUInt32() {
    Need(4);
    std::uint32_t value = readLE32(m_pos);
    m_pos += 4;
    return value;
}

std::uint64_t BinaryReader::ReadUInt64() {
    Need(8);
    // Both halves are held in 64 bits, as shifting a 32-bit value by 32 would be undefined.
    std::uint64_t low = readLE32(m_pos);
    std::uint64_t high = readLE32(m_pos + 4);
    m_pos += 8;
    return low | high << 32;
}

std::uint8_t BinaryReader::ReadUInt8() {
    Need(1);
    return *m_pos++;
}

wxString BinaryReader::ReadString(std::uint32_t length) {
    Need(length);
    wxString text = TextFromBytes(reinterpret_cast<const char*>(m_pos), length);
    // Moves past the full length even if the text was cut at a NUL; otherwise the next field would
    // be read from the middle of this one. Five bytes "ab", NUL, "cd" give "ab" and still advance
    // by 5.
    m_pos += length;
    return text;
}

// Counterpart of `WriteGroup`: `n` comes from the caller because the data holds no count. All
// lengths must be read before the first part, and a length that exceeds the remaining bytes throws
// in `ReadBytes`.
std::vector<ByteString> BinaryReader::ReadGroup(std::size_t n) {
    std::vector<std::uint32_t> lengths(n);
    for (std::uint32_t& length : lengths) {
        length = ReadUInt32();
    }
    std::vector<ByteString> parts;
    parts.reserve(n);
    for (std::uint32_t length : lengths) {
        parts.push_back(ReadBytes(length));
    }
    return parts;
}

// Unlike `ReadString` this keeps NULs and does no conversion, which keys and other binary values
// need.
ByteString BinaryReader::ReadBytes(std::uint32_t length) {
    Need(length);
    ByteString bytes(reinterpret_cast<const char*>(m_pos), length);
    m_pos += length;
    return bytes;
}

void PipeMessageBase::Serialize(PipeBuffer& out) const {
    const std::uint64_t payload = PayloadSize();
    // Checked before the buffer is resized, so a message that is too long throws and leaves `out`
    // untouched.
    if (payload > kMaxPipePayload) {
        throw PipeMessageTooLong(payload);
    }
    // The writer works on raw memory from here on. An override whose `WritePayload` writes more
    // than its `PayloadSize` reported would run past the end, and one that writes less would leave
    // stray bytes in the frame.
    out.resize(kPipeHeaderSize + payload);
    BinaryWriter writer(out.data());
    writer.WriteUInt32(MessageId());
    writer.WriteUInt32(static_cast<std::uint32_t>(payload));
    WritePayload(writer);
}

// Serialises once into a shared buffer, so several holders can keep the same bytes without copying
// them. The exception for an oversized payload passes through to the caller.
PipeFrame MakePipeFrame(const PipeMessageBase& message) {
    auto frame = std::make_shared<PipeBuffer>();
    message.Serialize(*frame);
    return frame;
}

// Fallback for messages without a `Dump` of their own: only the type's name, none of the contents.
void PipeMessageBase::Dump(std::ostream& out) const {
    WritePipeMessageTypeName(toU32(type), out);
}

PipeMessage::PipeMessage(PipeMessageId id, std::uint32_t int1, std::uint64_t value,
                         std::uint32_t int2, const wxString& text)
    : PipeMessageBase(PipeMessageType::PM_GENERIC),
      id(id),
      int1(int1),
      value(value),
      int2(int2),
      text(text) {}

// The argument's type selects the field here: a lone 32-bit number goes to `int1` and a lone
// 64-bit one to `value`. Changing the type of a variable at a call therefore moves the number to
// another place on the wire.
PipeMessage::PipeMessage(PipeMessageId id) : PipeMessage(id, 0, 0, 0, wxString()) {}
PipeMessage::PipeMessage(PipeMessageId id, std::uint32_t int1)
    : PipeMessage(id, int1, 0, 0, wxString()) {}
PipeMessage::PipeMessage(PipeMessageId id, std::uint64_t value)
    : PipeMessage(id, 0, value, 0, wxString()) {}
PipeMessage::PipeMessage(PipeMessageId id, const wxString& text) : PipeMessage(id, 0, 0, 0, text) {}
PipeMessage::PipeMessage(PipeMessageId id, const wxString& text, std::uint64_t value,
                         std::uint32_t int2)
    : PipeMessage(id, 0, value, int2, text) {}
PipeMessage::PipeMessage(PipeMessageId id, std::uint64_t value, std::uint32_t int2)
    : PipeMessage(id, 0, value, int2, wxString()) {}

// Rebuilds the message from its fields, so a field added to the class must be passed here too or
// clones will lack it. The same field would need a place in `PayloadSize`, `WritePayload` and
// `Parse`.
std::unique_ptr<PipeMessageBase> PipeMessage::Clone() const {
    return std::make_unique<PipeMessage>(id, int1, value, int2, DeepCopy(text));
}

void PipeMessage::Dump(std::ostream& out) const {
    WritePipeMessageIdName(toU32(id), out);
    out << ' ';
    WriteHex(int1, out);
    // `value` is shown as signed, so the highest unsigned number prints as -1. With `int1` 255 and
    // `int2` 3 the line then reads "ff -1 3" after the name.
    out << ' ' << static_cast<std::int64_t>(value) << ' ' << int2;
    if (!text.empty()) {
        out << " \"" << text.utf8_string() << '"';
    }
}

std::uint64_t PipeMessage::PayloadSize() const {
    // The 20 fixed bytes are 4 for `int1`, 8 for `value`, 4 for `int2` and 4 for the text's
    // length. With the text "first" the payload is 25 bytes.
    return 20 + PipeTextSize(text);
}

// The order is the wire layout, and `Parse` reads the fields in the same one.
void PipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(int1);
    writer.WriteUInt64(value);
    writer.WriteUInt32(int2);
    writer.WriteLengthText(text);
}

std::unique_ptr<PipeMessage> PipeMessage::Parse(std::uint32_t id, const std::uint8_t* payload,
                                                std::size_t size) {
    // Turns away a payload too short for the fixed part. After this only the text can run past the
    // end, when its length claims more than is left; that exception becomes null as well. Bytes
    // after the text are ignored.
    if (size < 20) {
        return nullptr;
    }
    try {
        BinaryReader reader(payload, size);
        std::uint32_t int1 = reader.ReadUInt32();
        std::uint64_t value = reader.ReadUInt64();
        std::uint32_t int2 = reader.ReadUInt32();
        wxString text = reader.ReadLengthString();
        auto message = std::make_unique<PipeMessage>(static_cast<PipeMessageId>(id), int1, value,
                                                     int2, wxString());
        message->text.swap(text);  // the toolkit's strings copy where they could move
        return message;
    } catch (const BinaryReader::InputPastEndException&) {
        return nullptr;
    }
}

// Needs 8 readable bytes, which it cannot check as it is given no size. Returns the id and the
// payload size in the order `Serialize` writes them, without judging either value.
PipeMessageHeader ReadPipeMessageHeader(const std::uint8_t* bytes) {
    return {readLE32(bytes), readLE32(bytes + 4)};
}

// `Dump` is virtual, so a message class with its own version prints its contents and the others
// print their type name.
std::string DumpToString(const PipeMessageBase& message) {
    std::ostringstream out;
    message.Dump(out);
    return out.str();
}

}  // namespace brelloc::pipe
