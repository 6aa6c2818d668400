/*
 * Checks the address text by parsing each sample with the system's inet_pton and formatting it
 * back through the platform call, then checks two failures with their last errors.
 */
#include "platform/inet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"

namespace {

using namespace platform;

TEST(PlatformInet, AddressTextTakesWinsockFamilies) {
    const struct {
        int family;
        const char* text;
        const char* expected;
    } cases[] = {
        {WS_AF_INET, "192.0.2.1", "192.0.2.1"},
        {WS_AF_INET6, "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first longest run
        {WS_AF_INET6, "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {WS_AF_INET6, "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
    };
    for (const auto& c : cases) {
        // An in6_addr has room for either family's bytes, so the IPv4 case uses it too.
        in6_addr address{};
        ASSERT_EQ(::inet_pton(c.family == WS_AF_INET ? AF_INET : AF_INET6, c.text, &address), 1);
        char text[INET6_ADDRSTRLEN] = {};
        EXPECT_EQ(platform::inet_ntop(c.family, &address, text, sizeof text), text) << c.text;
        EXPECT_EQ(std::string(text), c.expected);
    }
}

TEST(PlatformInet, OtherFamiliesAndShortBuffersFail) {
    in6_addr address{};
    char text[INET6_ADDRSTRLEN] = {};
    EXPECT_EQ(platform::inet_ntop(AF_INET6, &address, text, sizeof text), nullptr);  // Linux's 10
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(platform::inet_ntop(WS_AF_INET, &address, text, 4), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
