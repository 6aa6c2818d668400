// Machine, device and partner messages. Conventions, ownership and errors as pipe_message.h.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {

// The account server asked the user to choose a partner.
inline constexpr std::uint32_t kChoosePartnerResult = 0xFF000011;

// Asks for the machines of the account that username and password name. The password travels as a
// wxString here, while RefreshAccessTokenPipeMessage takes a ByteString, so the two are not
// interchangeable without a conversion. A field added here has to go into PayloadSize,
// WritePayload and Parse together, or the two ends read the payload differently.
class GetMachinesPipeMessage : public PipeMessageBase {
public:
    GetMachinesPipeMessage(const wxString& username, const wxString& password);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_GET_MACHINES); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<GetMachinesPipeMessage> Parse(const std::uint8_t* payload,
                                                         std::size_t size);

    wxString username;
    wxString password;
};

// One row of GetMachinesResultPipeMessage::Machines. The alias is the sort key and set elements
// are const, so changing an entry means erasing it and inserting the changed copy.
struct MachineEntry {
    wxString machineId;
    wxString alias;
    wxString info;
    bool flag = false;
};

// Orders by alias alone, so two entries with different machineId but the same alias count as
// equivalent: find, count and erase by value on the set match every entry with that alias. Code
// that needs one particular machine has to compare machineId itself.
struct MachineAliasLess {
    bool operator()(const MachineEntry& a, const MachineEntry& b) const {
        // The comparison is case-sensitive: "Laptop" sorts before "desk", because 'L' (76) is
        // below 'd' (100). It must stay a strict less-than; with <= an entry would sort before
        // itself, which the set's ordering rules forbid.
        return a.alias.compare(b.alias) < 0;
    }
};

class GetMachinesResultPipeMessage : public PipeMessageBase {
public:
    // Equal aliases are all kept, a later one after the earlier ones.
    using Machines = std::multiset<MachineEntry, MachineAliasLess>;

    // Both arguments have defaults, so a failure can be reported with a result code alone and an
    // empty set. The constructor is explicit to keep a bare number from turning into a message.
    explicit GetMachinesResultPipeMessage(std::uint32_t result = 0, Machines machines = {});
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override {
        return toU32(PipeMessageId::QM_GET_MACHINES_RESULT);
    }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<GetMachinesResultPipeMessage> Parse(const std::uint8_t* payload,
                                                               std::size_t size);

    // Look at this before machines: an empty set by itself does not tell a failed request from one
    // that found nothing.
    std::uint32_t result;
    Machines machines;
};

// Here partner_id is text, whereas PartnerEntry and the PartnerMap key hold a 64-bit integer. An
// id picked from a partner list has to be turned into a string before it goes into this request.
class RefreshAccessTokenPipeMessage : public PipeMessageBase {
public:
    RefreshAccessTokenPipeMessage(const wxString& username, const ByteString& password,
                                  const wxString& partner_id);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override {
        return toU32(PipeMessageId::QM_REFRESH_ACCESS_TOKEN);
    }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<RefreshAccessTokenPipeMessage> Parse(const std::uint8_t* payload,
                                                                std::size_t size);

    wxString username;
    ByteString password;
    wxString partner_id;
};

// The id is stored here and also as the key in PartnerMap. The map does not tie the two together,
// so code that inserts an entry must use its own partner_id as the key.
struct PartnerEntry {
    std::int64_t partner_id = 0;
    wxString partner_name;
    wxString name;
};

// Partners keyed by id; an entry whose id is already present is dropped, the first kept.
using PartnerMap = std::map<std::int64_t, PartnerEntry>;

// The two result classes that carry a partner list share their layout.
class PartnerResultPipeMessage : public PipeMessageBase {
public:
    // Size, layout and dump are settled here for both subclasses, which add their own Clone,
    // MessageId and Parse. A layout change made here therefore changes both messages on the pipe.
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    void Dump(std::ostream& out) const override;

    // Public and changeable after construction. Code that fills partners later on an
    // ActivateDeviceResultPipeMessage must set result to match, since a non-empty list there goes
    // with kChoosePartnerResult.
    std::uint32_t result;
    PartnerMap partners;

protected:
    // Protected, so only a subclass can supply the type. In the initialisers the names in
    // parentheses are the parameters, not the members; the partners parameter has been moved from
    // by then, so any code added to the body should read this->partners.
    PartnerResultPipeMessage(PipeMessageType type, std::uint32_t result, PartnerMap partners)
        : PipeMessageBase(type), result(result), partners(std::move(partners)) {}
    // Reads result and partners; false when the payload runs out.
    static bool ReadPartners(const std::uint8_t* payload, std::size_t size, std::uint32_t& result,
                             PartnerMap& partners);
    // A template because the returned type differs between the subclasses while the payload does
    // not. It has no body here, so a source file can instantiate it only where the definition is
    // visible.
    template <class Message>
    static std::unique_ptr<Message> ParsePartners(const std::uint8_t* payload, std::size_t size);
};

// Same payload as ActivateDeviceResultPipeMessage, so the bytes alone cannot tell the two apart;
// the message id must choose which Parse runs.
class RefreshAccessTokenResultPipeMessage : public PartnerResultPipeMessage {
public:
    explicit RefreshAccessTokenResultPipeMessage(std::uint32_t result = 0,
                                                 PartnerMap partners = {});
    std::unique_ptr<PipeMessageBase> Clone() const override;
    std::uint32_t MessageId() const override {
        return toU32(PipeMessageId::QM_REFRESH_ACCESS_TOKEN_RESULT);
    }
    static std::unique_ptr<RefreshAccessTokenResultPipeMessage> Parse(const std::uint8_t* payload,
                                                                      std::size_t size);
};

// The kinds a device is registered under; a message without one registers it with the kind the
// account gives by default.
inline const char* const kDeviceKindDesktop = "Desktop";
// These are pointers to text: compare them with a wxString, which looks at the characters, and not
// with each other, which compares addresses.
inline const char* const kDeviceKindServer = "Server";

// Unlike the other requests here it does not override Dump, so its output comes from
// PipeMessageBase.
class ActivateDevicePipeMessage : public PipeMessageBase {
public:
    // `kind`: kDeviceKindDesktop, kDeviceKindServer or empty. Without a kind the payload stays
    // empty, as earlier clients send it.
    explicit ActivateDevicePipeMessage(const wxString& kind = wxString());
    std::unique_ptr<PipeMessageBase> Clone() const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_ACTIVATE_DEVICE); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    // Any payload makes a message: one that holds no kind gives none.
    static std::unique_ptr<ActivateDevicePipeMessage> Parse(const std::uint8_t* payload,
                                                            std::size_t size);

    // Empty stands for "no kind given". Since such a message has an empty payload, the receiver
    // cannot tell an earlier client from one that left the kind out.
    wxString kind;
};

class ActivateDeviceResultPipeMessage : public PartnerResultPipeMessage {
public:
    // A non-empty partner list always means kChoosePartnerResult.
    explicit ActivateDeviceResultPipeMessage(std::uint32_t result = 0, PartnerMap partners = {});
    std::unique_ptr<PipeMessageBase> Clone() const override;
    std::uint32_t MessageId() const override {
        return toU32(PipeMessageId::QM_ACTIVATE_DEVICE_RESULT);
    }
    static std::unique_ptr<ActivateDeviceResultPipeMessage> Parse(const std::uint8_t* payload,
                                                                  std::size_t size);
};

class UserResourcesResultPipeMessage : public PipeMessageBase {
public:
    // The numbers are written out because Device::kind carries them as plain integers; renumbering
    // would change what the other end understands.
    enum Kind : std::uint32_t { kBackupDevice = 0, kKestoDevice = 1 };
    struct Device {
        // An integer rather than Kind, so it can hold values other than 0 and 1. Code that
        // branches on it needs a case for the rest.
        std::uint32_t kind = kBackupDevice;
        std::uint32_t id = 0;
        wxString device_hash;
        wxString alias;
    };

    explicit UserResourcesResultPipeMessage(std::uint32_t returnCode = 0,
                                            std::uint64_t totalStorage = 0,
                                            std::vector<Device> devices = {});
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override {
        return toU32(PipeMessageId::QM_USER_RESOURCES_RESULT);
    }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<UserResourcesResultPipeMessage> Parse(const std::uint8_t* payload,
                                                                 std::size_t size);

    std::uint32_t returnCode;
    std::uint64_t totalStorage;
    // A vector keeps the given order and any duplicates, unlike the alias-sorted machines and the
    // partners keyed by id.
    std::vector<Device> devices;
};

}  // namespace brelloc::pipe
