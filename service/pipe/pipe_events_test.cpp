/*
 * Checks that the events are independent of their sources and can be created by name. The tests
 * build an event from a message, clone it as the toolkit does when it queues one, and compare the
 * two by pointer and by value. Clones are held as wxEvent in a unique_ptr, since `Clone` hands
 * ownership to the caller, and are cast back to the concrete class to read their members.
 */
#include "service/pipe/pipe_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace brelloc::pipe;

namespace {

// Clones a clone, so that both generations are shown to have separate messages. Had they shared
// one, the reads after the reset would touch freed memory.
TEST(PipeEvents, ClonesOwnTheirOwnMessages) {
    PipeMessage message(PipeMessageId::QM_SCAN, 1, 2, 3, "first");
    wxPipeMessageEvent event(message);
    ASSERT_NE(event.GetMessage(), nullptr);
    EXPECT_NE(event.GetMessage(), &message) << "the caller keeps its message";

    std::unique_ptr<wxEvent> one(event.Clone());
    std::unique_ptr<wxEvent> two(one->Clone());
    auto* a = static_cast<wxPipeMessageEvent*>(one.get());
    auto* b = static_cast<wxPipeMessageEvent*>(two.get());
    EXPECT_NE(a->GetMessage(), event.GetMessage());
    EXPECT_NE(b->GetMessage(), a->GetMessage());
    EXPECT_EQ(b->GetMessage()->text, "first");
    EXPECT_EQ(b->GetEventType(), wxEVT_PIPE_MESSAGE);
    one.reset();  // deletes its own message only
    EXPECT_EQ(b->GetMessage()->int2, 3u);
    EXPECT_EQ(event.GetMessage()->value, 2u);
}

// Covers creation by class name, which runs the default constructors, and the values these leave
// behind.
TEST(PipeEvents, DefaultsAndDynamicCreation) {
    std::unique_ptr<wxObject> created(wxCreateDynamicObject("wxServiceConnectionEvent"));
    auto* connection = dynamic_cast<wxServiceConnectionEvent*>(created.get());
    ASSERT_NE(connection, nullptr);
    // The constructor's default `true` is stored as the number 1.
    EXPECT_EQ(connection->connected, 1u);
    EXPECT_EQ(connection->GetEventType(), wxEVT_SERVICE_CONNECTION);

    for (const char* name :
         {"wxPipeMessageEvent", "wxStatePipeMessageEvent", "wxUpdatePipeMessageEvent",
          "wxGetMachinesResultEvent", "wxLoginResultEvent", "wxLoginTokenResultEvent",
          "wxRefreshTokenResultEvent", "wxNetworkCredAuthCodeEvent",
          "wxRefreshAccessTokenResultEvent", "wxActivateDeviceResultEvent",
          "wxUserResourcesResultEvent"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<wxObject> object(wxCreateDynamicObject(name));
        // An unregistered name makes the creation return null, and the cast passes null on, so
        // this one check covers both a missing class and a wrong base.
        ASSERT_NE(dynamic_cast<wxEvent*>(object.get()), nullptr);
        EXPECT_TRUE(object->IsKindOf(wxCLASSINFO(wxEvent)));
    }
    EXPECT_EQ(wxStatePipeMessageEvent().GetMessage(), nullptr);
    // The temporary event is gone after this statement, and its clone must still be usable. This
    // takes the null branch of the copy constructor.
    std::unique_ptr<wxEvent> empty(wxPipeMessageEvent().Clone());
    EXPECT_EQ(static_cast<wxPipeMessageEvent*>(empty.get())->GetMessage(), nullptr);

    wxLoginResultEvent login;
    EXPECT_EQ(login.result, 0u);
    EXPECT_EQ(login.encryption, 0x40000000u);
    EXPECT_EQ(login.prevEncryptionType, 0x40000000u);
    EXPECT_EQ(login.seedingMode, 0u);
}

TEST(PipeEvents, ResultEventsCopyTheMessagesMembers) {
    LoginResultPipeMessage::EscrowedKeys keys;
    // The explicit length keeps the leading NUL; built from the literal alone, the string would be
    // empty.
    keys["k"] = {"hash", std::string("\0key", 4)};
    // The last two arguments are the seeding mode, 1, and the previous encryption type, 3. They
    // differ so that swapping them would fail below.
    LoginResultPipeMessage message(7, 100, 40, 2, keys, std::string("u\0rl", 4), "prev", 1, 3);
    wxLoginResultEvent event(message);
    std::unique_ptr<wxEvent> copy(event.Clone());
    auto* login = static_cast<wxLoginResultEvent*>(copy.get());
    EXPECT_EQ(login->result, 7u);
    EXPECT_EQ(login->quota, 100u);
    EXPECT_EQ(login->quotaUsed, 40u);
    EXPECT_EQ(login->encryption, 2u);
    EXPECT_EQ(login->escrowedKeys, keys);
    EXPECT_EQ(login->urlKey, std::string("u\0rl", 4));
    EXPECT_EQ(login->prevKeyHash, "prev");
    EXPECT_EQ(login->seedingMode, 1u);
    EXPECT_EQ(login->prevEncryptionType, 3u);

    PartnerMap partners;
    partners[5] = {5, "partner", "name"};
    // The message is a temporary that ends with this statement, so the event can only pass by
    // holding its own copy of the map.
    wxActivateDeviceResultEvent activated(ActivateDeviceResultPipeMessage(9, partners));
    std::unique_ptr<wxEvent> activatedCopy(activated.Clone());
    EXPECT_EQ(static_cast<wxActivateDeviceResultEvent*>(activatedCopy.get())->partners.at(5).name,
              "name");

    UserResourcesResultPipeMessage::Device device;
    device.kind = UserResourcesResultPipeMessage::kKestoDevice;
    device.alias = "laptop";
    wxUserResourcesResultEvent resources(UserResourcesResultPipeMessage(0, 1234, {device}));
    std::unique_ptr<wxEvent> resourcesCopy(resources.Clone());
    auto* r = static_cast<wxUserResourcesResultEvent*>(resourcesCopy.get());
    EXPECT_EQ(r->totalStorage, 1234u);
    ASSERT_EQ(r->devices.size(), 1u);
    EXPECT_EQ(r->devices[0].alias, "laptop");
}

// The machine list's clone is a fresh event of the same type: the source's id is not copied.
TEST(PipeEvents, MachineListCloneCarriesTypeAndMessageOnly) {
    GetMachinesResultPipeMessage message(4);
    wxGetMachinesResultEvent event(message);
    // A non-zero id tells the two ways of cloning apart: a copy-constructed clone would keep 77,
    // while a fresh event has 0.
    event.SetId(77);
    std::unique_ptr<wxEvent> copy(event.Clone());
    auto* machines = static_cast<wxGetMachinesResultEvent*>(copy.get());
    EXPECT_EQ(machines->GetEventType(), wxEVT_GET_MACHINES_RESULT);
    EXPECT_EQ(machines->GetId(), 0);
    ASSERT_NE(machines->GetMessage(), nullptr);
    EXPECT_NE(machines->GetMessage(), event.GetMessage());
    EXPECT_EQ(machines->GetMessage()->result, 4u);
}

}  // namespace
