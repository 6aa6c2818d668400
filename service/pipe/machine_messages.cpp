/*
 * Converts machine list, access token, partner, device activation and user resource messages to
 * payload bytes and back. Size, write and parse of a message go through the same fields and must
 * change together. Lists are sent as a count followed by the entries, and a list cut short fails
 * the whole message. The two partner results share one layout and one reader through
 * PartnerResultPipeMessage; the derived classes add their type and their copying, and the device
 * activation result also ties its code to the partner list.
 */
#include "service/pipe/machine_messages.h"

#include <algorithm>

namespace brelloc::pipe {

// ---- GetMachinesPipeMessage ----

GetMachinesPipeMessage::GetMachinesPipeMessage(const wxString& username, const wxString& password)
    : PipeMessageBase(PipeMessageType::QM_GET_MACHINES), username(username), password(password) {}

std::unique_ptr<PipeMessageBase> GetMachinesPipeMessage::Clone() const {
    return std::make_unique<GetMachinesPipeMessage>(DeepCopy(username), DeepCopy(password));
}

void GetMachinesPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " username=\"" << username.utf8_string() << "\" password=<hidden>";
}

std::uint64_t GetMachinesPipeMessage::PayloadSize() const {
    return TextFieldSize(username) + TextFieldSize(password);
}

// The password is text here, unlike the byte string in the access token request, so both entries
// are converted. Parse undoes this with TextFromBytes on both.
void GetMachinesPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteGroup({PipeTextBytes(username), PipeTextBytes(password)});
}

std::unique_ptr<GetMachinesPipeMessage> GetMachinesPipeMessage::Parse(const std::uint8_t* payload,
                                                                      std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::vector<ByteString> group = r.ReadGroup(2);
        return std::make_unique<GetMachinesPipeMessage>(TextFromBytes(group[0]),
                                                        TextFromBytes(group[1]));
    });
}

// ---- GetMachinesResultPipeMessage ----

GetMachinesResultPipeMessage::GetMachinesResultPipeMessage(std::uint32_t result, Machines machines)
    : PipeMessageBase(PipeMessageType::QM_GET_MACHINES_RESULT),
      result(result),
      machines(std::move(machines)) {}

// machines is walked in its own order, so the end of the copy is the fitting position for each
// insert. The entry is built by position: machineId, alias, info, flag.
std::unique_ptr<PipeMessageBase> GetMachinesResultPipeMessage::Clone() const {
    Machines copy;
    for (const MachineEntry& m : machines) {
        copy.insert(copy.end(), MachineEntry{DeepCopy(m.machineId), DeepCopy(m.alias),
                                             DeepCopy(m.info), m.flag});
    }
    return std::make_unique<GetMachinesResultPipeMessage>(result, std::move(copy));
}

// Names each machine by its alias alone; a star after it marks one whose flag is set.
void GetMachinesResultPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << ' ';
    WriteHex(result, out);
    out << " machines:";
    for (const MachineEntry& m : machines) {
        out << ' ' << m.alias.utf8_string() << (m.flag ? "*" : "");
    }
}

std::uint64_t GetMachinesResultPipeMessage::PayloadSize() const {
    // 4 bytes of result and 4 of count; the 1 per machine below is its flag byte.
    std::uint64_t size = 8;
    for (const MachineEntry& m : machines) {
        size += TextFieldSize(m.machineId) + TextFieldSize(m.alias) + TextFieldSize(m.info) + 1;
    }
    return size;
}

void GetMachinesResultPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(result);
    writer.WriteUInt32(static_cast<std::uint32_t>(machines.size()));
    for (const MachineEntry& m : machines) {
        writer.WriteLengthText(m.machineId);
        writer.WriteLengthText(m.alias);
        writer.WriteLengthText(m.info);
        writer.WriteUInt8(m.flag ? 1 : 0);
    }
}

// The result is read while the message is created, and so before the count that follows it.
// Entries go in through insert, so their place is decided by Machines and not by this loop. A
// payload that ends inside an entry gives no message rather than a shortened list.
std::unique_ptr<GetMachinesResultPipeMessage> GetMachinesResultPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        auto m = std::make_unique<GetMachinesResultPipeMessage>(r.ReadUInt32());
        std::uint32_t count = r.ReadUInt32();
        for (std::uint32_t i = 0; i < count; ++i) {
            MachineEntry entry;
            entry.machineId = r.ReadLengthString();
            entry.alias = r.ReadLengthString();
            entry.info = r.ReadLengthString();
            entry.flag = r.ReadUInt8() != 0;
            m->machines.insert(std::move(entry));
        }
        return m;
    });
}

// ---- RefreshAccessTokenPipeMessage ----

RefreshAccessTokenPipeMessage::RefreshAccessTokenPipeMessage(const wxString& username,
                                                             const ByteString& password,
                                                             const wxString& partner_id)
    : PipeMessageBase(PipeMessageType::QM_REFRESH_ACCESS_TOKEN),
      username(username),
      password(password),
      partner_id(partner_id) {}

std::unique_ptr<PipeMessageBase> RefreshAccessTokenPipeMessage::Clone() const {
    return std::make_unique<RefreshAccessTokenPipeMessage>(DeepCopy(username), password,
                                                           DeepCopy(partner_id));
}

void RefreshAccessTokenPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " username=\"" << username.utf8_string()
        << "\" password=<hidden> partner_id=" << partner_id.utf8_string() << '"';
}

std::uint64_t RefreshAccessTokenPipeMessage::PayloadSize() const {
    return TextFieldSize(username) + FieldSize(password) + TextFieldSize(partner_id);
}

// One group of three, with the password unconverted in the middle; Parse relies on this order and
// asks for three entries.
void RefreshAccessTokenPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteGroup({PipeTextBytes(username), password, PipeTextBytes(partner_id)});
}

std::unique_ptr<RefreshAccessTokenPipeMessage> RefreshAccessTokenPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        std::vector<ByteString> group = r.ReadGroup(3);
        return std::make_unique<RefreshAccessTokenPipeMessage>(TextFromBytes(group[0]), group[1],
                                                               TextFromBytes(group[2]));
    });
}

// ---- partner results ----

namespace {

// Rebuilds the map so that the texts go through DeepCopy. The fields are given by position as
// partner_id, partner_name, name, while on the wire name comes before partner_name. Both are text,
// so a mix-up would compile without complaint.
PartnerMap copyPartners(const PartnerMap& partners) {
    PartnerMap copy;
    for (const auto& [id, p] : partners) {
        copy.emplace(id, PartnerEntry{p.partner_id, DeepCopy(p.partner_name), DeepCopy(p.name)});
    }
    return copy;
}

}  // namespace

// Shared by both partner results. The 8 is result plus count, and each partner adds 8 for its id,
// so one partner takes 16 bytes plus its two text fields.
std::uint64_t PartnerResultPipeMessage::PayloadSize() const {
    std::uint64_t size = 8;
    for (const auto& [id, p] : partners) {
        size += 8 + TextFieldSize(p.name) + TextFieldSize(p.partner_name);
    }
    return size;
}

// The id sent is the map key. ReadPartners uses that number both as key and as partner_id, so the
// two must agree in a map that is to come back unchanged.
void PartnerResultPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(result);
    writer.WriteUInt32(static_cast<std::uint32_t>(partners.size()));
    for (const auto& [id, p] : partners) {
        // The id is signed; the cast keeps its bit pattern and ReadPartners casts back, so -1 goes
        // out as 0xFFFFFFFFFFFFFFFF and returns as -1.
        writer.WriteUInt64(static_cast<std::uint64_t>(id));
        writer.WriteLengthText(p.name);
        writer.WriteLengthText(p.partner_name);
    }
}

void PartnerResultPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " partners:" << partners.size();
}

// Lets each derived class parse into its own type; Message must be constructible from a result and
// a PartnerMap. The message is built only after the whole payload was read, so a partly filled map
// is dropped here. The template body is in this source file, so the Parse methods that use it
// belong here too.
template <class Message>
std::unique_ptr<Message> PartnerResultPipeMessage::ParsePartners(const std::uint8_t* payload,
                                                                 std::size_t size) {
    std::uint32_t result = 0;
    PartnerMap partners;
    if (!ReadPartners(payload, size, result, partners)) {
        return nullptr;
    }
    return std::make_unique<Message>(result, std::move(partners));
}

// Fills result and partners as it goes, so after false they may hold part of the data and must not
// be used. Bytes after the last partner are ignored. Only a read past the end is caught here;
// other exceptions pass through.
bool PartnerResultPipeMessage::ReadPartners(const std::uint8_t* payload, std::size_t size,
                                            std::uint32_t& result, PartnerMap& partners) {
    try {
        BinaryReader r(payload, size);
        result = r.ReadUInt32();
        std::uint32_t count = r.ReadUInt32();
        for (std::uint32_t i = 0; i < count; ++i) {
            PartnerEntry entry;
            entry.partner_id = static_cast<std::int64_t>(r.ReadUInt64());
            entry.name = r.ReadLengthString();
            entry.partner_name = r.ReadLengthString();
            // Reading two partners with id 7 leaves one, so writing the map again sends a count of
            // 1.
            partners.emplace(entry.partner_id, std::move(entry));  // the first one stays
        }
        return true;
    } catch (const BinaryReader::InputPastEndException&) {
        return false;
    }
}

RefreshAccessTokenResultPipeMessage::RefreshAccessTokenResultPipeMessage(std::uint32_t result,
                                                                         PartnerMap partners)
    : PartnerResultPipeMessage(PipeMessageType::QM_REFRESH_ACCESS_TOKEN_RESULT, result,
                               std::move(partners)) {}

std::unique_ptr<PipeMessageBase> RefreshAccessTokenResultPipeMessage::Clone() const {
    return std::make_unique<RefreshAccessTokenResultPipeMessage>(result, copyPartners(partners));
}

std::unique_ptr<RefreshAccessTokenResultPipeMessage> RefreshAccessTokenResultPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParsePartners<RefreshAccessTokenResultPipeMessage>(payload, size);
}

// ---- ActivateDevicePipeMessage ----

ActivateDevicePipeMessage::ActivateDevicePipeMessage(const wxString& kind)
    : PipeMessageBase(PipeMessageType::QM_ACTIVATE_DEVICE), kind(kind) {}

std::unique_ptr<PipeMessageBase> ActivateDevicePipeMessage::Clone() const {
    return std::make_unique<ActivateDevicePipeMessage>(DeepCopy(kind));
}

// An empty kind gives no payload at all, not even a length of 0. WritePayload makes the same test,
// and the two must agree on it.
std::uint64_t ActivateDevicePipeMessage::PayloadSize() const {
    return kind.empty() ? 0 : TextFieldSize(kind);
}

void ActivateDevicePipeMessage::WritePayload(BinaryWriter& writer) const {
    if (!kind.empty()) {
        writer.WriteLengthText(kind);
    }
}

// Where the other Parse methods return null for a short payload, this one gives a message with the
// default kind. An empty payload, which is how an empty kind is written, takes that path.
std::unique_ptr<ActivateDevicePipeMessage> ActivateDevicePipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    // Earlier clients send no payload, and the message was always taken whatever it carried.
    auto parsed = ParseWithReader(payload, size, [](BinaryReader& r) {
        return std::make_unique<ActivateDevicePipeMessage>(TextFromBytes(r.ReadLengthBytes()));
    });
    // The move is needed because the conditional would otherwise copy parsed, which unique_ptr
    // forbids.
    return parsed ? std::move(parsed) : std::make_unique<ActivateDevicePipeMessage>();
}

// Keeps the rule that a non-empty partner list means kChoosePartnerResult. The result passed in
// counts only without partners: 0 with one partner becomes kChoosePartnerResult. Clone and Parse
// build through this constructor, so copies and received messages follow the rule as well.
ActivateDeviceResultPipeMessage::ActivateDeviceResultPipeMessage(std::uint32_t result,
                                                                 PartnerMap partners)
    : PartnerResultPipeMessage(PipeMessageType::QM_ACTIVATE_DEVICE_RESULT, result,
                               std::move(partners)) {
    // The parameter partners has the same name and was moved from above, so the member must be
    // reached through this; the bare name would test the parameter.
    if (!this->partners.empty()) {
        this->result = kChoosePartnerResult;
    }
}

std::unique_ptr<PipeMessageBase> ActivateDeviceResultPipeMessage::Clone() const {
    return std::make_unique<ActivateDeviceResultPipeMessage>(result, copyPartners(partners));
}

std::unique_ptr<ActivateDeviceResultPipeMessage> ActivateDeviceResultPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParsePartners<ActivateDeviceResultPipeMessage>(payload, size);
}

// ---- UserResourcesResultPipeMessage ----

UserResourcesResultPipeMessage::UserResourcesResultPipeMessage(std::uint32_t returnCode,
                                                               std::uint64_t totalStorage,
                                                               std::vector<Device> devices)
    : PipeMessageBase(PipeMessageType::QM_USER_RESOURCES_RESULT),
      returnCode(returnCode),
      totalStorage(totalStorage),
      devices(std::move(devices)) {}

// Devices are built by position: kind, id, device_hash, alias. The first two are numbers and the
// last two text, so a swap within either pair would go unnoticed by the compiler.
std::unique_ptr<PipeMessageBase> UserResourcesResultPipeMessage::Clone() const {
    std::vector<Device> copy;
    copy.reserve(devices.size());
    for (const Device& d : devices) {
        copy.push_back({d.kind, d.id, DeepCopy(d.device_hash), DeepCopy(d.alias)});
    }
    return std::make_unique<UserResourcesResultPipeMessage>(returnCode, totalStorage,
                                                            std::move(copy));
}

void UserResourcesResultPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " return code=\"";
    WriteHex(returnCode, out);
    out << "\" total storage=\"" << totalStorage << '"';
    // The two kinds are counted separately and a zero count is left out. A device of another kind
    // shows up in neither number, though it is still sent.
    auto backups = std::count_if(devices.begin(), devices.end(),
                                 [](const Device& d) { return d.kind == kBackupDevice; });
    auto kesto = std::count_if(devices.begin(), devices.end(),
                               [](const Device& d) { return d.kind == kKestoDevice; });
    if (backups > 0) {
        out << " backup devices:" << backups;
    }
    if (kesto > 0) {
        out << " kesto devices:" << kesto;
    }
}

std::uint64_t UserResourcesResultPipeMessage::PayloadSize() const {
    // returnCode, totalStorage and the device count make 16 bytes; the 8 per device below are kind
    // and id.
    std::uint64_t size = 4 + 8 + 4;
    for (const Device& d : devices) {
        size += 8 + TextFieldSize(d.device_hash) + TextFieldSize(d.alias);
    }
    return size;
}

void UserResourcesResultPipeMessage::WritePayload(BinaryWriter& writer) const {
    writer.WriteUInt32(returnCode);
    writer.WriteUInt64(totalStorage);
    writer.WriteUInt32(static_cast<std::uint32_t>(devices.size()));
    for (const Device& d : devices) {
        writer.WriteUInt32(d.kind);
        writer.WriteUInt32(d.id);
        writer.WriteLengthText(d.device_hash);
        writer.WriteLengthText(d.alias);
    }
}

// Devices are appended in the order they arrive and repeats are kept, unlike partners, where the
// map holds one entry per id.
std::unique_ptr<UserResourcesResultPipeMessage> UserResourcesResultPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size, [](BinaryReader& r) {
        // Read into locals one after the other; as two arguments of one call their order would be
        // unspecified, and the storage could be read before the code.
        std::uint32_t code = r.ReadUInt32();
        std::uint64_t storage = r.ReadUInt64();
        auto m = std::make_unique<UserResourcesResultPipeMessage>(code, storage);
        std::uint32_t count = r.ReadUInt32();
        for (std::uint32_t i = 0; i < count; ++i) {
            Device d;
            d.kind = r.ReadUInt32();
            d.id = r.ReadUInt32();
            d.device_hash = r.ReadLengthString();
            d.alias = r.ReadLengthString();
            m->devices.push_back(std::move(d));
        }
        return m;
    });
}

}  // namespace brelloc::pipe
