#include "platform/netconnections.h"

#include <gtest/gtest.h>

#include "testing/support/network_manager_stand_in.h"

namespace {

using testing_support::NetworkManagerStandIn;

// What the network manager says of the device behind an interface: a wireless link's network
// is described by its SSID, a wired one's by nothing, and either adapter by its driver; an
// interface it does not manage has no connection id, name or description, whatever the previous
// call left in the record.
TEST(NetworkConnections, NamesComeFromTheNetworkManagersActiveConnection) {
    SKIP_WITHOUT_NETWORK_MANAGER_STAND_IN();
    struct Case {
        testing_support::StandInConnection connection;
        const char* description;
    };
    const Case cases[] = {
        {{"wifi", "lo", "7b2f1d3e-0c4a-4d5e-8f60-718293a4b5c6", "Harbour office", "HARBOUR-5G"},
         "HARBOUR-5G"},
        {{"wired", "lo", "5a1e0c2e-58b4-4b7e-9a49-3b0d2f1c9e01", "Büro kabel", {}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection.kind);
        NetworkManagerStandIn standIn({c.connection});
        platform::NetworkConnectionInfo info;
        ASSERT_TRUE(platform::getNetworkConnectionInfo("lo", &info));
        EXPECT_EQ(c.connection.uuid, info.connectionId);
        EXPECT_EQ(c.connection.name, info.networkName);
        EXPECT_EQ(c.description, info.networkDescription);
        EXPECT_EQ("dbusmock", info.adapterDescription) << "the stand-in's driver";
        EXPECT_EQ(24u, info.interfaceType);
    }

    NetworkManagerStandIn elsewhere({{"wifi", "brl-absent0", "1d2c3b4a-0000-4000-8000-00000000000a",
                                      "Somewhere else", "ELSEWHERE"}});
    platform::NetworkConnectionInfo info;
    info.connectionId = info.networkName = info.networkDescription = info.adapterDescription =
        "stale";
    ASSERT_TRUE(platform::getNetworkConnectionInfo("lo", &info));
    EXPECT_EQ("", info.connectionId);
    EXPECT_EQ("", info.networkName);
    EXPECT_EQ("", info.networkDescription);
    EXPECT_EQ("", info.adapterDescription);
    EXPECT_FALSE(platform::getNetworkConnectionInfo("brl-absent0", &info)) << "no such interface";
}

}  // namespace
