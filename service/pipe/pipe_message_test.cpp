/*
 * Checks the service pipe's messages in both directions: the bytes a message object becomes, and
 * the message the factory makes of given bytes. One helper plays the receiving connection, so the
 * round-trip test runs the whole path from Serialize through the header and the factory to the
 * class parser. Frames written out by hand in hex fix the layout itself, and payloads written the
 * same way exercise refusals, defaults and tolerated input. Further tests compare log lines, the
 * UTF-8 form of texts and the payload limit at its exact boundary. The tests share no state and
 * build their messages afresh, so their order does not matter.
 */
#include "service/pipe/pipe_message.h"

#include <gtest/gtest.h>
#include <wx/strconv.h>

#include <functional>
#include <limits>
#include <sstream>

#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/machine_messages.h"
#include "service/pipe/service_state.h"

namespace brelloc::pipe {
namespace {

using Id = PipeMessageId;

// Gives two lowercase digits per byte without separators, so that a frame can be compared with the
// literals in the tests: the bytes 1a 05 become "1a05".
std::string hex(const PipeBuffer& bytes) {
    std::ostringstream out;
    for (std::uint8_t b : bytes) {
        // The cast to int is needed because a stream prints a uint8_t as a character. std::hex
        // does not pad, so bytes under 16 get their leading zero here; without it 0x01 0x02 would
        // read "12".
        out << std::hex << (b < 16 ? "0" : "") << static_cast<int>(b);
    }
    return out.str();
}

// The reverse of hex: each pair of digits becomes one byte, so "0100" gives 01 00. An empty text
// gives an empty payload, an odd last digit is dropped by the loop's bound, and std::stoi throws
// when a pair does not start with a hex digit.
PipeBuffer unhex(const std::string& text) {
    PipeBuffer bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Lets PipeMessageTooLong pass through to the caller, which the limit test relies on.
PipeBuffer serialize(const PipeMessageBase& message) {
    PipeBuffer frame;
    message.Serialize(frame);
    return frame;
}

// Splits a frame into header and payload and hands the payload to the factory, as a receiving
// connection does.
std::unique_ptr<PipeMessageBase> receive(const PipeBuffer& frame) {
    // The header reader gets a bare pointer and no size, so the frame must hold at least the 8
    // header bytes, as any frame from Serialize does.
    PipeMessageHeader header = ReadPipeMessageHeader(frame.data());
    // An EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. After a
    // mismatch the function goes on and parses what the frame really holds.
    EXPECT_EQ(frame.size(), kPipeHeaderSize + header.length);
    // The payload is whatever follows the header, not the announced length, so the factory sees
    // the real number of bytes.
    PipeBuffer payload(frame.begin() + kPipeHeaderSize, frame.end());
    return CreatePipeMessage(payload, header.id);
}

// The samples for the round-trip test. A message class is covered there only if an instance is
// pushed here, so a new class needs its entry. The values are picked to expose lossy handling:
// empty fields, embedded NULs, numbers above 32 bits and negative ids.
std::vector<std::unique_ptr<PipeMessageBase>> oneOfEveryClass() {
    std::vector<std::unique_ptr<PipeMessageBase>> all;
    // The text has 8 characters but 10 UTF-8 bytes, so a length counted in characters would cut it
    // short on the wire.
    all.push_back(std::make_unique<PipeMessage>(Id::QM_RESTORE_FILE, 26, 5, 3,
                                                wxString::FromUTF8("d\xC3\xA9j\xC3\xA0.txt")));
    // This class stores its id, so the sample uses one other than the default QM_UPDATE; a parser
    // that ignored the header's id would change the frame's first field.
    all.push_back(std::make_unique<UpdatePipeMessage>(0x0001000200030004ull, "/opt/up --now", true,
                                                      Id::QM_MANUAL_UPDATE_INSTALL));
    all.push_back(std::make_unique<LoginPipeMessage>("ann", "s3cret", true, "m-1", 7, true));
    LoginResultPipeMessage::EscrowedKeys keys;
    // The explicit size is needed because the bytes start with a NUL; built from the literal alone
    // the string would be empty.
    keys["k1"] = {"second", ByteString("\x00\x01\x02", 3)};
    // An entry whose two values are both empty must still be kept as an entry.
    keys["k0"] = {"", ByteString()};
    // A quota of 2^40 does not fit in 32 bits, so a field narrowed anywhere on the way would come
    // back as 0.
    all.push_back(std::make_unique<LoginResultPipeMessage>(0, 1ull << 40, 12345, 17, keys,
                                                           ByteString("urlkey"), "hash", 2, 1));
    all.push_back(std::make_unique<EncryptionPipeMessage>(17, ByteString("key-bytes"), true,
                                                          std::vector<ByteString>{"old1", "older2"},
                                                          ByteString("\xff\x00hash", 6), 1));
    all.push_back(std::make_unique<LoginTokenResultPipeMessage>(0, "tok"));
    auto state = std::make_unique<StatePipeMessage>();
    // The empty string in the middle must keep its place, or "c" would move to the second
    // position.
    state->strings = {"a", "", "c"};
    // All bits set in the last counter shows that all 64 bits travel.
    state->counters = {1, 2, ~0ull};
    state->flags = 0x2000001;
    all.push_back(std::move(state));
    all.push_back(std::make_unique<SetProxyAuthInfoPipeMessage>("proxy-pw"));
    all.push_back(std::make_unique<SetNetworkSharePasswordPipeMessage>("//nas/b", "pw"));
    all.push_back(
        std::make_unique<SetNetworkSharePasswordPipeMessage>("//nas/b", "ann", "pw", true));
    // The removal form comes from a factory function; together with the two entries above it, the
    // three ways these tests build this class pass through the same parser.
    all.push_back(std::make_unique<SetNetworkSharePasswordPipeMessage>(
        SetNetworkSharePasswordPipeMessage::Removal("//nas/b", false)));
    all.push_back(std::make_unique<RequestAssistedActivationPipeMessage>("", "act"));
    all.push_back(std::make_unique<ValidateShareCredentialsPipeMessage>("//nas/b", "u", "p"));
    GetMachinesResultPipeMessage::Machines machines;
    // Added against the alias order on purpose: the container orders machines by alias, so "alpha"
    // precedes "beta" on the wire whatever the order of insertion.
    machines.insert({"id2", "beta", "info", true});
    machines.insert({"id1", "alpha", "", false});
    all.push_back(std::make_unique<GetMachinesResultPipeMessage>(0, machines));
    all.push_back(std::make_unique<GetMachinesPipeMessage>("ann", "pw"));
    all.push_back(std::make_unique<RefreshTokenPipeMessage>("ann", "pw", true));
    // The top bit is set, so the code only survives as an unsigned 32-bit number.
    all.push_back(std::make_unique<RefreshTokenResultPipeMessage>(0x80000014));
    all.push_back(std::make_unique<ValidateNetworkCredPipeMessage>("corp", 3, true, false, true));
    all.push_back(std::make_unique<NetworkCredAuthCodePipeMessage>("code-123"));
    all.push_back(
        std::make_unique<RefreshNetworkCredTokenPipeMessage>("corp", true, kNoSession, true));
    all.push_back(std::make_unique<RefreshAccessTokenPipeMessage>("ann", "pw", "42"));
    PartnerMap partners;
    // A partner id is a signed 64-bit number; the negative one shows that its sign survives the
    // wire. The id stands both as the map's key and inside the entry.
    partners[-5] = {-5, "Partner", "Name"};
    partners[9] = {9, "P9", "N9"};
    all.push_back(
        std::make_unique<RefreshAccessTokenResultPipeMessage>(kChoosePartnerResult, partners));
    // Both wire forms of this class: without a kind the payload is empty, with one it carries a
    // length-prefixed text.
    all.push_back(std::make_unique<ActivateDevicePipeMessage>());
    all.push_back(std::make_unique<ActivateDevicePipeMessage>(kDeviceKindServer));
    all.push_back(std::make_unique<ActivateDeviceResultPipeMessage>(0x5, PartnerMap{}));
    all.push_back(std::make_unique<UserResourcesResultPipeMessage>(
        0, 1ull << 50,
        std::vector<UserResourcesResultPipeMessage::Device>{{0, 1, "h1", "pc"},
                                                            {1, 2, "h2", "tab"}}));
    return all;
}

// Messages are compared by their bytes and log lines, which works for all classes without a
// comparison operator in each. This shows that writer and parser agree with each other, not that
// the layout is the intended one; the hand-written frames below do that.
TEST(PipeMessageRoundTrip, EveryClassSurvivesBytesFactoryAndClone) {
    for (const auto& original : oneOfEveryClass()) {
        // A failure inside the loop would otherwise not tell which sample it came from.
        SCOPED_TRACE(DumpToString(*original));
        PipeBuffer frame = serialize(*original);
        std::unique_ptr<PipeMessageBase> parsed = receive(frame);
        // Fatal, because the lines below dereference the pointer; the samples after a refused one
        // are then not checked.
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->type, original->type);
        // Writing the parsed message again must give the same frame, which fails if the parser
        // loses or alters a field that the writer puts out.
        EXPECT_EQ(serialize(*parsed), frame);
        // Catches a field that the writer leaves out: both frames would then be equal, but a log
        // line that prints the field would differ.
        EXPECT_EQ(DumpToString(*parsed), DumpToString(*original));
        std::unique_ptr<PipeMessageBase> clone = original->Clone();
        EXPECT_EQ(serialize(*clone), frame);
    }
}

// Fixes the wire layout byte by byte, which a round trip cannot do, since a change made alike in
// writer and parser passes there. Peers built separately depend on these bytes, so a differing
// frame here means a changed protocol.
TEST(PipeMessageFrames, BytesMatchHandWrittenFrames) {
    struct Case {
        // Each lambda returns a pointer to its own class, and std::function converts it to the
        // base pointer, so one table can hold all classes.
        std::function<std::unique_ptr<PipeMessageBase>()> make;
        std::string frame;
    };
    // In each frame the first two groups are the header: id, then payload length. For
    // QM_RESTORE_FILE, 36000000 is id 54 and 19000000 is 25, the 20 fixed bytes plus the 5 of
    // "a.txt". The update's length 0x11 is 17: 8 for the version, 4 for the flag, 4 for the text
    // length and 1 for "u". The fresh service state has 3 strings and 12 counters, so 12 + 12 * 8
    // + 3 * 4 = 120, written 78000000.
    const Case cases[] = {
        {[] { return std::make_unique<PipeMessage>(Id::QM_START_BACKUP); },
         "00000000"
         "14000000"
         "00000000"
         "0000000000000000"
         "00000000"
         "00000000"},
        {[] { return std::make_unique<PipeMessage>(Id::QM_RESTORE_FILE, 26, 5, 3, "a.txt"); },
         "36000000"
         "19000000"
         "1a000000"
         "0500000000000000"
         "03000000"
         "05000000"
         "612e747874"},
        // The text is cut at its first NUL.
        {[] { return std::make_unique<PipeMessage>(Id::QM_PREPARE_FILE, wxString("a\0b", 3)); },
         "0b000000"
         "15000000"
         "00000000"
         "0000000000000000"
         "00000000"
         "01000000"
         "61"},
        // Without a kind the payload stays empty, as earlier clients send it.
        {[] { return std::make_unique<ActivateDevicePipeMessage>(); },
         "85000000"
         "00000000"},
        {[] { return std::make_unique<ActivateDevicePipeMessage>(kDeviceKindDesktop); },
         "85000000"
         "0b000000"
         "07000000"
         "4465736b746f70"},
        {[] { return std::make_unique<LoginTokenResultPipeMessage>(0, ""); },
         "41000000"
         "08000000"
         "00000000"
         "00000000"},
        {[] { return std::make_unique<UpdatePipeMessage>(0x0102030405060708ull, "u", false); },
         "15000000"
         "11000000"
         "08070605"
         "04030201"
         "00000000"
         "01000000"
         "75"},
        {[] { return ServiceState().ToStateMessage(); },
         "4c000000"
         "78000000"
         "03000000"
         "0c000000"
         "00000000"
         "0000000000000000"
         "0000000000000000"
         "0000000000000000"
         "0000000000000000"
         "0000000000000000"
         "0000000000000000"
         "0000000000000000"
         "0000000000000000"
         "0000000000000000"
         "ffffffffffffffff"
         "0000000000000000"
         "0000000000000000"
         "00000000"
         "00000000"
         "00000000"},
        {[] { return std::make_unique<SetNetworkSharePasswordPipeMessage>("ab", "c"); },
         "51000000"
         "0b000000"
         "02000000"
         "01000000"
         "6162"
         "63"},
        // The longer form: the shorter one, then the flags (user, local backup) and the user.
        {[] { return std::make_unique<SetNetworkSharePasswordPipeMessage>("ab", "u", "c", true); },
         "51000000"
         "14000000"
         "02000000"
         "01000000"
         "6162"
         "63"
         "03000000"
         "01000000"
         "75"},
        {[] { return std::make_unique<RefreshNetworkCredTokenPipeMessage>("s", true, 2, false); },
         "7d000000"
         "0b000000"
         "01000000"
         "73"
         "01"
         "02000000"
         "00"},
    };
    for (const Case& c : cases) {
        auto message = c.make();
        SCOPED_TRACE(DumpToString(*message));
        // Compared as hex text so that a failure prints both frames in the form the table uses.
        EXPECT_EQ(hex(serialize(*message)), c.frame);
    }
}

// Each row must give a null pointer. An exception leaving the factory would fail the test too, so
// the table also holds the factory to its promise not to throw for bad input.
TEST(PipeMessageFactory, RefusesMalformedPayloadsWithoutThrowing) {
    struct Case {
        const char* what;
        std::uint32_t id;
        std::string payload;
    };
    // The smallest payload the generic parser takes: int1, value, int2 and a text length of 0.
    // Under ids 77 and 100 its refusal therefore rests on the id and not on the bytes.
    const std::string generic20 =
        "00000000"
        "0000000000000000"
        "00000000"
        "00000000";
    // Two rows aim at 32-bit arithmetic. A text length of 0xffffffff plus the 20 fixed bytes would
    // wrap to 19, which is less than the 21 bytes present. A count of 0x40000000 strings needs 4
    // bytes of length each, 2^32 in total, which would wrap to 0 and make the 12-byte payload look
    // complete. Bounds must therefore be computed in 64 bits. The other rows end inside a field or
    // announce more bytes than follow.
    const Case cases[] = {
        {"id above the catalogue", 147, generic20},
        {"id with a name but no class", 77, generic20},
        {"id without a name", 100, generic20},
        {"generic payload of 19 bytes", 0, generic20.substr(0, 38)},
        {"generic text running past the payload", 0,
         "00000000"
         "0000000000000000"
         "00000000"
         "05000000"
         "6162"},
        {"generic text length near 2^32", 0,
         "00000000"
         "0000000000000000"
         "00000000"
         "ffffffff"
         "61"},
        {"state counts announce more than the payload", 76,
         "01000000"
         "01000000"
         "00000000"
         "0100000000000000"},
        {"state counts whose 32-bit bound would wrap", 76,
         "00000040"
         "00000000"
         "00000000"},
        {"state string lengths past the end", 76,
         "01000000"
         "00000000"
         "00000000"
         "09000000"
         "6162"},
        {"update shorter than 16 bytes", 21, "000000000000000000000000"},
        {"login user name past the end", 22,
         "05000000"
         "00000000"
         "6162"},
        {"login previous machine id past the end", 22,
         "01000000"
         "00000000"
         "61"
         "01"
         "09000000"
         "6162"},
        {"login token past the end", 65,
         "00000000"
         "04000000"
         "6162"},
        {"login result cut in its escrowed keys", 23,
         "00000000"
         "0000000000000000"
         "0000000000000000"
         "00000000"
         "02000000"},
        {"get-machines payload of 7 bytes", 102,
         "01000000"
         "000000"},
        {"network-credential validation without its flags", 123,
         "01000000"
         "61"
         "00000000"},
        {"share credentials whose lengths exceed the bytes", 96,
         "01000000"
         "01000000"
         "05000000"
         "616263"},
        {"partner list cut short", 132,
         "00000000"
         "02000000"
         "0100000000000000"},
        {"refresh-token result under 4 bytes", 113, "000000"},
    };
    for (const Case& c : cases) {
        // The row's description names the failing case, as the payload alone says little.
        SCOPED_TRACE(c.what);
        PipeBuffer payload = unhex(c.payload);
        EXPECT_EQ(CreatePipeMessage(payload, c.id), nullptr);
    }
}

// Trailing fields may be missing, and a parser must then fill in defaults instead of refusing the
// message. The payloads end at the points where this is allowed; making such a field mandatory
// would shut out senders that leave it out.
TEST(PipeMessageFactory, OptionalTrailingFieldsTakeTheirDefaults) {
    // A generic payload of exactly 20 bytes has an empty text.
    auto generic = CreatePipeMessage(unhex("01000000"
                                           "0200000000000000"
                                           "03000000"
                                           "00000000"),
                                     toU32(Id::QM_SCAN));
    ASSERT_NE(generic, nullptr);
    // The casts in these tests are unchecked: they rely on the factory choosing the class by id,
    // so the id passed above and the class named here must match.
    EXPECT_TRUE(static_cast<PipeMessage&>(*generic).text.empty());

    // Login ending right after the password.
    auto login = CreatePipeMessage(unhex("01000000"
                                         "02000000"
                                         "61"
                                         "7071"),
                                   toU32(Id::QM_DO_LOGIN));
    ASSERT_NE(login, nullptr);
    // The lengths 1 and 2 come first, then the bytes "a" and "pq" together, as WriteGroup lays out
    // a group. Nothing follows, so all four later fields take their defaults.
    auto& l = static_cast<LoginPipeMessage&>(*login);
    EXPECT_EQ(l.username, "a");
    EXPECT_EQ(l.password, "pq");
    EXPECT_FALSE(l.firstTime);
    EXPECT_TRUE(l.previousMachineId.empty());
    EXPECT_EQ(l.sessionId, 0u);
    EXPECT_FALSE(l.noSessionUser);

    // 1 to 3 bytes after firstTime: the first of them becomes noSessionUser.
    auto login2 = CreatePipeMessage(unhex("01000000"
                                          "00000000"
                                          "61"
                                          "01"
                                          "0100"),
                                    toU32(Id::QM_DO_LOGIN));
    ASSERT_NE(login2, nullptr);
    // After the user name and firstTime two bytes are left, too few for the 4-byte length of a
    // previous machine id. The first, 01, is taken as noSessionUser and the second is ignored.
    // With four or more bytes left they are read as that length, as a row of the refusal table
    // shows.
    auto& l2 = static_cast<LoginPipeMessage&>(*login2);
    EXPECT_TRUE(l2.firstTime);
    EXPECT_TRUE(l2.previousMachineId.empty());
    EXPECT_EQ(l2.sessionId, 0u);
    EXPECT_TRUE(l2.noSessionUser);

    // Login result ending right after urlKey.
    auto result = CreatePipeMessage(unhex("00000000"
                                          "0000000000000000"
                                          "0000000000000000"
                                          "00000000"
                                          "00000000"
                                          "00000000"),
                                    toU32(Id::QM_LOGIN_INFO));
    ASSERT_NE(result, nullptr);
    // The payload is 4 + 8 + 8 + 4 + 4 + 4 = 32 bytes: result, quota, quota used, encryption, a
    // count of no escrowed keys and an empty urlKey.
    auto& r = static_cast<LoginResultPipeMessage&>(*result);
    EXPECT_TRUE(r.prevKeyHash.empty());
    EXPECT_EQ(r.seedingMode, 0);
    EXPECT_EQ(r.prevEncryptionType, kUnknownEncryptionType);

    // A received NUL ends a text, as it does when a text is written.
    auto withNul = CreatePipeMessage(unhex("00000000"
                                           "0000000000000000"
                                           "00000000"
                                           "03000000"
                                           "610062"),
                                     toU32(Id::QM_PREPARE_FILE));
    ASSERT_NE(withNul, nullptr);
    // The length field says 3 and all three bytes belong to the text, but only "a" before the NUL
    // is kept.
    EXPECT_EQ(static_cast<PipeMessage&>(*withNul).text, "a");

    // A 20-byte payload under id 76 is a state message, not a generic one.
    auto state = CreatePipeMessage(unhex("00000000"
                                         "00000000"
                                         "01000000"
                                         "0000000000000000"),
                                   toU32(Id::QM_CURRENT_STATE));
    ASSERT_NE(state, nullptr);
    // The same 20 bytes would also pass as a generic message with value 2^32 and an empty text, so
    // the id has to decide the class, not the shape of the payload. Read as a state they hold no
    // strings, no counters and flags of 1; the 8 bytes left over do not lead to a refusal.
    EXPECT_EQ(state->type, PipeMessageType::QM_STATE);
}

TEST(PipeMessageFactory, KeyListsPartnersAndMachinesFollowTheirRules) {
    // A legacy key of 1025 bytes empties the list and keeps the rest of the message.
    ByteString list;
    // The encoder writes the 1025-byte key without refusing it; the size rule shows when the list
    // is read.
    EncodeKeyList({ByteString(1025, 'k')}, list);
    // Builds the payload field by field, so that the encoded list goes onto the wire exactly as
    // made above.
    auto rebuilt = [&] {
        PipeBuffer payload;
        // BinaryWriter has no bounds check, so this sum must match the writes below: the type (4),
        // "key" with its length (7), escrow (1), the list with its length (4 + its size), an empty
        // hash (4) and the previous type (4).
        payload.resize(4 + 7 + 1 + 4 + list.size() + 4 + 4);
        BinaryWriter writer(payload.data());
        writer.WriteUInt32(1);
        writer.WriteLengthBytes("key");
        writer.WriteUInt8(1);
        writer.WriteLengthBytes(list);
        writer.WriteLengthBytes("");
        writer.WriteUInt32(17);
        return payload;
    }();
    auto parsed = CreatePipeMessage(rebuilt, toU32(Id::QM_SET_ENCRYPTION));
    ASSERT_NE(parsed, nullptr);
    auto& e = static_cast<EncryptionPipeMessage&>(*parsed);
    // An oversized key costs the whole list but not the message. The fields after the list, such
    // as the 17 checked below, show that the reader still went on behind it.
    EXPECT_TRUE(e.legacyKeys.empty());
    EXPECT_EQ(e.key, "key");
    EXPECT_TRUE(e.escrow);
    EXPECT_EQ(e.prevEncryptionType, 17u);

    // Device activation: one partner and result 0 on the wire reads as "choose a partner".
    auto activation = CreatePipeMessage(unhex("00000000"
                                              "01000000"
                                              "0700000000000000"
                                              "01000000"
                                              "6e"
                                              "01000000"
                                              "70"),
                                        toU32(Id::QM_ACTIVATE_DEVICE_RESULT));
    ASSERT_NE(activation, nullptr);
    // The payload says result 0 with one partner, id 7, texts "n" and "p". The parser replaces the
    // 0, so code that handles the result need not look at the partner list to know that a choice
    // is open.
    EXPECT_EQ(static_cast<ActivateDeviceResultPipeMessage&>(*activation).result,
              kChoosePartnerResult);
    // A device activation is taken whatever its payload holds: a cut one gives no kind.
    for (const char* payload : {"", "0600000053657276", "ff"}) {
        // The three payloads are an empty one, a length of 6 followed by only 4 bytes, and a
        // single byte that cannot hold a length. Other classes refuse cut fields like these; this
        // one answers with an empty kind.
        auto device = CreatePipeMessage(unhex(payload), toU32(Id::QM_ACTIVATE_DEVICE));
        ASSERT_NE(device, nullptr) << payload;
        EXPECT_TRUE(static_cast<ActivateDevicePipeMessage&>(*device).kind.empty()) << payload;
    }

    // A partner id listed twice keeps the first entry's texts.
    auto twice = CreatePipeMessage(unhex("110000ff"
                                         "02000000"
                                         "0700000000000000"
                                         "01000000"
                                         "61"
                                         "01000000"
                                         "62"
                                         "0700000000000000"
                                         "01000000"
                                         "63"
                                         "01000000"
                                         "64"),
                                   toU32(Id::QM_REFRESH_ACCESS_TOKEN_RESULT));
    ASSERT_NE(twice, nullptr);
    auto& partners = static_cast<RefreshAccessTokenResultPipeMessage&>(*twice).partners;
    // Fatal, because at(7) below throws when the entry is missing. Both wire entries carry id 7,
    // with texts "a" and "b", then "c" and "d", so a map filled by overwriting would end with the
    // second pair.
    ASSERT_EQ(partners.size(), 1u);
    EXPECT_EQ(partners.at(7).name, "a");
    EXPECT_EQ(partners.at(7).partner_name, "b");

    // Machines with the same alias are all kept, in the order added.
    GetMachinesResultPipeMessage machines;
    machines.machines.insert({"first", "same", "", false});
    machines.machines.insert({"second", "same", "", false});
    // Added last but first in the result, since its alias "a" sorts before "same". The two equal
    // aliases keep their order of insertion, and this has to hold again when the receiver rebuilds
    // the list.
    machines.machines.insert({"zero", "a", "", false});
    auto back = receive(serialize(machines));
    ASSERT_NE(back, nullptr);
    std::vector<std::string> ids;
    for (const auto& m : static_cast<GetMachinesResultPipeMessage&>(*back).machines) {
        ids.push_back(m.machineId.utf8_string());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"zero", "first", "second"}));
}

// Log lines are compared whole, with their spaces and quotes, so a change of wording shows up
// here. Result codes, int1 and encryption types appear in hexadecimal without a prefix: 26 is
// written 1a and 17 is written 11. A value with all bits set is written as -1, an empty generic
// text is left out, and keys show only their length, as key[9] for "secretkey".
TEST(PipeMessageDump, WritesTheLogWordsAndHidesSecrets) {
    struct Case {
        std::function<std::unique_ptr<PipeMessageBase>()> make;
        std::string dump;
    };
    const Case cases[] = {
        {[] { return std::make_unique<PipeMessage>(Id::QM_RESTORE_FILE, 26, 5, 3, "a.txt"); },
         "QM_RESTORE_FILE 1a 5 3 \"a.txt\""},
        {[] { return std::make_unique<PipeMessage>(Id::QM_RESTORE_FILE, 26, 5, 3, ""); },
         "QM_RESTORE_FILE 1a 5 3"},
        {[] { return std::make_unique<PipeMessage>(Id::QM_SCAN, ~std::uint64_t{0}); },
         "QM_SCAN 0 -1 0"},
        {[] { return std::make_unique<PipeMessage>(static_cast<Id>(123)); }, "QM_      7b 0 0 0"},
        {[] {
             return std::make_unique<UpdatePipeMessage>(0x1000200030004ull, "x", true,
                                                        Id::QM_MANUAL_UPDATE_INSTALL);
         },
         "QM_UPDATE version=1000200030004 url=\"x\" required=1"},
        {[] { return std::make_unique<LoginPipeMessage>("ann", "pw!", true, "m"); },
         "QM_DO_LOGIN username=\"ann\" password=<hidden> firstTime=1 previousMachineId=\"m\""},
        {[] {
             return std::make_unique<LoginResultPipeMessage>(
                 0x1f, 5, 6, 17, LoginResultPipeMessage::EscrowedKeys{}, "abc", "h", 2, 1);
         },
         "QM_LOGIN_INFO 1f quota=5 quotaUsed=6 encryption=11 escrowedKeys:0 urlKey[3] "
         "prevKeyHash=h prevEncryptionType= 1 seedingMode=2"},
        {[] {
             return std::make_unique<EncryptionPipeMessage>(17, "secretkey", false,
                                                            std::vector<ByteString>{"a"}, "hh", 0);
         },
         "QM_SET_ENCRYPTION encryption=11 key[9] escrow=0 legacyKeys:1 prevKeyHash [2] "
         "prevEncryptionType: 0"},
        {[] { return std::make_unique<LoginTokenResultPipeMessage>(0, "tok"); },
         "QM_LOGIN_TOKEN_RESULT 0 token=<hidden>"},
        {[] { return std::make_unique<RefreshTokenPipeMessage>("u", "pw!", false); },
         "QM_REFRESH_TOKEN username=\"u\" password=<hidden> tokenForRestore=0"},
        {[] { return std::make_unique<SetProxyAuthInfoPipeMessage>("pw!"); },
         "QM_SET_PROXY_AUTH_INFO"},
        {[] { return std::make_unique<SetNetworkSharePasswordPipeMessage>("//nas/x", "pw!"); },
         "QM_SET_NETWORK_SHARE_PASSWORD share=//nas/x password=<hidden>"},
        {[] {
             return std::make_unique<SetNetworkSharePasswordPipeMessage>("//nas/x", "ann", "pw!",
                                                                         false);
         },
         "QM_SET_NETWORK_SHARE_PASSWORD share=//nas/x user=ann localbackup=0 remove=0 "
         "password=<hidden>"},
        {[] { return std::make_unique<RequestAssistedActivationPipeMessage>("u@x", "pw!"); },
         "QM_REQUEST_ASSISTED_ACTIVATION"},
        {[] { return std::make_unique<ValidateShareCredentialsPipeMessage>("s", "u", "pw!"); },
         "QM_VALIDATE_SHARE_CREDENTIALS share=\"s\" user=\"u\" password=<hidden>"},
        {[] { return std::make_unique<ValidateNetworkCredPipeMessage>("c", 1, true, false, true); },
         "QM_VALIDATE_NETWORK_CRED subdomain = c refreshToken = 1 webAuth = 0 autoActivate = 1"},
        {[] { return std::make_unique<NetworkCredAuthCodePipeMessage>("pw!"); },
         "QM_NETWORK_CRED_AUTH_CODE authCode = <hidden>"},
        {[] { return std::make_unique<RefreshNetworkCredTokenPipeMessage>("c", true, 1, true); },
         "QM_REFRESH_NETWORK_CRED_TOKEN subdomain = c forRestore = 1 webAuth = 1"},
        {[] { return std::make_unique<GetMachinesPipeMessage>("u", "pw!"); },
         "QM_GET_MACHINES username=\"u\" password=<hidden>"},
        {[] {
             GetMachinesResultPipeMessage::Machines m;
             m.insert({"1", "b", "", true});
             m.insert({"2", "a", "", false});
             return std::make_unique<GetMachinesResultPipeMessage>(0, m);
         },
         "QM_GET_MACHINES_RESULT 0 machines: a b*"},
        {[] { return std::make_unique<RefreshAccessTokenPipeMessage>("u", "pw!", "42"); },
         "QM_REFRESH_ACCESS_TOKEN username=\"u\" password=<hidden> partner_id=42\""},
        {[] { return std::make_unique<ActivateDeviceResultPipeMessage>(); },
         "QM_ACTIVATE_DEVICE_RESULT partners:0"},
        {[] {
             return std::make_unique<UserResourcesResultPipeMessage>(
                 0x10, 7, std::vector<UserResourcesResultPipeMessage::Device>{{1, 1, "h", "a"}});
         },
         "QM_USER_RESOURCES_RESULT return code=\"10\" total storage=\"7\" kesto devices:1"},
    };
    for (const Case& c : cases) {
        auto message = c.make();
        std::string dump = DumpToString(*message);
        EXPECT_EQ(dump, c.dump);
        // The passwords and the authorization code in the table are all "pw!", so one search
        // covers them. It still fails if someone copies a line that leaks the secret into the
        // expected text.
        EXPECT_EQ(dump.find("pw!"), std::string::npos) << dump;
    }
}

// The number is right-aligned in 8 characters: 123 is 7b after six spaces, 13 is d after seven.
// The enum gives 123 a name, but the log has none for it.
TEST(PipeMessageDump, NamesWithoutEntriesAreWrittenInHexadecimal) {
    std::ostringstream out;
    WritePipeMessageIdName(123, out);
    out << '|';
    WritePipeMessageTypeName(13, out);
    EXPECT_EQ(out.str(), "QM_      7b|PM_       d");
    // A new stream, because the first is left in hexadecimal mode after a name without an entry.
    std::ostringstream named;
    WritePipeMessageIdName(76, named);
    named << ' ';
    // Id 76 and class code 11 belong to the same message but have different log names, so the two
    // functions cannot stand in for each other.
    WritePipeMessageTypeName(11, named);
    EXPECT_EQ(named.str(), "QM_CURRENT_STATE QM_STATE");
}

// Plain-ASCII texts skip the toolkit's converter: every text, of either kind, must come out
// as the strict converter makes it, and read back the same way.
TEST(PipeText, WireBytesAreTheStrictUtf8FormWhicheverWayTheyAreMade) {
    struct Case {
        const char* name;
        wxString text;
        // An empty value means no literal to compare with; such rows are still checked against the
        // strict converter.
        std::string wire;  // hex
    };
    // The rows sit at the points where the encoding changes: 0x7F is the last character of one
    // byte, and 0x80 the first of two, c2 80. Texts holding a NUL need an explicit length, or the
    // constructor would stop at it before the tested code sees the rest.
    const Case cases[] = {
        {"ascii", "report-2026.odt", "7265706f72742d323032362e6f6474"},
        {"empty", wxString(), ""},
        {"ascii cut at a NUL", wxString("ab\0cd", 5), "6162"},
        {"highest ascii", wxString(wxUniChar(0x7F)), "7f"},
        {"first non-ascii", wxString(wxUniChar(0x80)), "c280"},
        {"mixed", wxString::FromUTF8("d\xC3\xA9j\xC3\xA0"), "64c3a96ac3a0"},
        {"non-ascii cut at a NUL", wxString(L"\u00e9\0x", 3), "c3a9"},
        {"long ascii", wxString(std::string(4000, 'x')), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxMBConvUTF8 strict;
        const wxScopedCharBuffer reference = c.text.mb_str(strict);
        // Copying from a char pointer stops at the first NUL, which gives the reference the same
        // cut as the wire form. A failed conversion yields a null pointer, which counts as an
        // empty text.
        const std::string expected = reference.data() ? std::string(reference.data()) : "";
        const std::string bytes = PipeTextBytes(c.text);
        EXPECT_EQ(bytes, expected);
        if (!c.wire.empty()) {
            EXPECT_EQ(hex(PipeBuffer(bytes.begin(), bytes.end())), c.wire);
        }
        // The size is computed before a buffer is made and the writer does not check bounds, so a
        // size smaller than the real bytes would make it write past the end.
        EXPECT_EQ(PipeTextSize(c.text), bytes.size());
        EXPECT_EQ(TextFieldSize(c.text), 4 + bytes.size());

        // Written in place as a length-prefixed field, the same bytes.
        PipeBuffer field(4 + bytes.size() + 1, 0xEE);
        // The buffer is one byte longer than the field and filled with 0xEE, so that a write past
        // the field becomes visible in the last byte.
        BinaryWriter writer(field.data());
        writer.WriteLengthText(c.text);
        EXPECT_EQ(field.back(), 0xEE);  // nothing past the field
        // The size leaves out the guard byte, so Remaining must be 0 once the field has been read.
        BinaryReader reader(field.data(), field.size() - 1);
        EXPECT_EQ(reader.ReadLengthString(), TextFromBytes(bytes));
        EXPECT_EQ(reader.Remaining(), 0u);
        EXPECT_EQ(TextFromBytes(bytes), wxString(bytes.c_str(), strict));
    }

    // Bytes that are not UTF-8 give an empty text, also after an ASCII start.
    for (const char* bad : {"\xff", "a\xff", "\xc3", "abc\xc3\x28"}) {
        SCOPED_TRACE(bad);
        // No valid beginning is saved: "abc" followed by a broken sequence gives an empty text,
        // not "abc". The inputs are a byte that UTF-8 never uses, a lead byte without its second
        // byte and one followed by 0x28, which is no continuation byte.
        EXPECT_TRUE(TextFromBytes(std::string(bad)).empty());
    }
    // A received NUL ends an ASCII text before what follows is looked at.
    EXPECT_EQ(TextFromBytes(std::string("ab\0\xff", 4)), "ab");
}

TEST(PipeMessageLimits, APayloadOverTheLimitIsRefusedBeforeItIsSent) {
    // The fixed fields of a generic payload take 20 bytes, so 4076 ASCII characters fill it to
    // exactly 4096. The limit is inclusive, and this message must still go out.
    PipeMessage fits(Id::QM_PREPARE_FILE, wxString(std::string(kMaxPipePayload - 20, 'x')));
    EXPECT_TRUE(fits.FitsInFrame());
    EXPECT_EQ(serialize(fits).size(), kPipeHeaderSize + kMaxPipePayload);

    // One character more gives 4097 bytes, the smallest payload that is refused.
    PipeMessage tooLong(Id::QM_PREPARE_FILE, wxString(std::string(kMaxPipePayload - 19, 'x')));
    EXPECT_FALSE(tooLong.FitsInFrame());
    PipeBuffer frame{1, 2, 3};
    EXPECT_THROW(tooLong.Serialize(frame), PipeMessageTooLong);
    // Multi-byte characters count by their UTF-8 size.
    PipeMessage wide(Id::QM_PREPARE_FILE, wxString(wxUniChar(0x20AC), 1400));
    // U+20AC takes 3 bytes in UTF-8, so 1400 of them make 4200 and the payload 4220. Counted in
    // characters it would be 1420 and seem to fit.
    EXPECT_EQ(wide.PayloadSize(), 20u + 4200u);
    EXPECT_FALSE(wide.FitsInFrame());
}

}  // namespace
}  // namespace brelloc::pipe
