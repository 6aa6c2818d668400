// OAuth 2.0 sign-in, device activation and user resources against the test service.
#include <gtest/gtest.h>

#include "cobrin/account/account_test_fixture.h"
#include "cobrin/account/qvl.h"
#include "veltan/http/client.h"
#include "veltan/http/oauth2.h"

namespace {

using namespace Cobrin::QVL;
using namespace Veltan;
using account_testing::value;
using Cobrin::SSO::SSOException;
using HTTP::InvalidResponseException;

// A long bearer token, as a JWT can be.
const std::string kToken = "eyJ" + std::string(6000, 'x') + ".sig";

class QvlOAuthTest : public account_testing::AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so this one has to
        // check for it before starting a service.
        if (!IsSkipped()) {
            start(R"({"users": [{"user": "ann", "password": "pw"},
                {"user": "cy", "password": "pw3",
                 "partners": [{"partner_id": 7, "partner_name": "P7", "name": "Seven"},
                              {"partner_id": 3, "partner_name": "P3", "name": "Three"}]}],
                "oauth2": {"client_id": "cid", "access_token": ")" +
                  kToken + R"(", "total_storage": 5000000000,
                  "devices": [{"kind": "kesto", "id": 4294967297, "device_hash": "k",
                               "alias": "K"}]}})");
        }
    }
    // The chain that carries `token` as a bearer token.
    static Broker bearer(const HTTP::RequestBroker::ptr& chain, const std::string& token) {
        // The token is offered just for the first attempt: once there is a prior request the
        // callback returns false, so a refused token ends in the 401 instead of being sent again.
        // It is captured by value because the broker outlives the argument.
        return std::make_shared<HTTP::OAuth2::RequestBroker>(
            chain, [token](const URI&, std::shared_ptr<HTTP::ClientRequest> prior, std::string& out,
                           unsigned) {
                out = token;
                return !prior;
            });
    }
};

TEST_F(QvlOAuthTest, SignInActivateAndListDevices) {
    run([&](IOManager&, const Broker& chain) {
        PartnerDefinitions partners;
        std::string code = "unchanged";
        // cy belongs to two partners and names none, so the call returns false, fills the set and
        // leaves `code` alone.
        EXPECT_FALSE(getAuthorizationCode(chain, base(), "cy", "pw3", "cid", "", partners, code));
        ASSERT_EQ(partners.size(), 2u);
        // The set orders by partner_id, so 3 comes first although the state lists 7 first.
        EXPECT_EQ(partners.begin()->partner_id, 3);
        EXPECT_EQ(partners.begin()->name, "Three");
        EXPECT_EQ(code, "unchanged");
        ASSERT_TRUE(getAuthorizationCode(chain, base(), "cy", "pw3", "cid", "7", partners, code));
        EXPECT_EQ(code.size(), 32u);

        std::string token = getAccessToken(chain, base(), "cy", "pw3", code);
        EXPECT_EQ(token, kToken) << "a long token arrives whole";
        try {
            // The code was used up by the exchange above. This refused attempt still reaches the
            // service and takes index 3 in the recorded requests, which the checks after the run
            // depend on.
            getAccessToken(chain, base(), "cy", "pw3", code);
            ADD_FAILURE() << "a code was accepted twice";
        } catch (const SSOException& e) {
            EXPECT_STREQ(e.what(), "invalid_grant DESCRIPTION: unknown code");
        }

        // The slash in the device hash tests the path encoding: unescaped, it would split the hash
        // into two path segments.
        activateDevice(bearer(chain, token), base(), "dev/1", "My PC", "brelloc", "", "mh", "",
                       "CH");
        try {
            activateDevice(bearer(chain, token), base(), "dev2", "", "", "", "", "", "");
            ADD_FAILURE();
        } catch (const QVLException& e) {
            EXPECT_STREQ(e.what(), "ERROR: alias is required");
        }
        UserResources resources = getUserResources(bearer(chain, token), base());
        EXPECT_EQ(resources.total_storage, 5000000000);
        // One device comes from the starting state, the other is the one activated above; the
        // refused activation of "dev2" added nothing.
        ASSERT_EQ(resources.devices.size(), 2u);
        EXPECT_EQ(resources.devices.front().kind, 0) << "backup devices come first";
        EXPECT_EQ(resources.devices.front().device_hash, "dev/1");
        EXPECT_EQ(resources.devices.back().kind, 1);
        // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
        EXPECT_EQ(resources.devices.back().id, 1) << "the low 32 bits of the id";
    });
    // Requests are numbered in sending order: 0 and 1 authorize, 2 and 3 exchange the code, 4 and
    // 5 activate, 6 lists the resources. A call added above shifts these numbers.
    auto authorize = request(0);
    // The whole query is compared, which shows that an empty partner id is left out and that
    // neither user nor password gets into the URI.
    EXPECT_EQ(field(authorize, "query"), "client_id=cid");
    EXPECT_EQ(value(query(request(1)), "partner_id"), "7");
    auto exchange = request(2);
    EXPECT_EQ(field(exchange, "method"), "POST");
    // The code differs from run to run, so it is taken from the body itself; the comparison then
    // fixes the order of the fields and rules out further ones.
    EXPECT_EQ(field(exchange, "body"),
              "code=" + value(URI::QueryString(field(exchange, "body")), "code") +
                  "&grant_type=authorization_code");
    EXPECT_EQ(header(exchange, "content-type"), "application/x-www-form-urlencoded");
    auto activation = request(4);
    EXPECT_EQ(field(activation, "method"), "PUT");
    EXPECT_EQ(field(activation, "path"), "/client/devices/dev%2F1/activate");
    // The fields come in name order with the space sent as "+", and the empty sid hash, region and
    // device kind are dropped.
    EXPECT_EQ(field(activation, "body"), "alias=My+PC&codename=brelloc&country=CH&mac_hash=mh");
    EXPECT_EQ(field(request(5), "body"), "");
}

TEST_F(QvlOAuthTest, RefusalsAndPlainHttp) {
    run([&](IOManager&, const Broker& chain) {
        PartnerDefinitions partners;
        std::string code;
        try {
            getAuthorizationCode(chain, base(), "ann", "wrong", "cid", "", partners, code);
            ADD_FAILURE();
        } catch (const InvalidResponseException& e) {
            EXPECT_EQ(e.request()->response().status.status, 401);
        }
        EXPECT_THROW(getAuthorizationCode(chain, base(), "ann", "pw", "other", "", partners, code),
                     InvalidResponseException);
        try {
            // The same stale token surfaces in two ways: activation reports the 401 status, while
            // the resources call below reports the service's error text as a QVLException.
            activateDevice(bearer(chain, "stale"), base(), "d", "a", "", "", "", "", "");
            ADD_FAILURE();
        } catch (const InvalidResponseException& e) {
            EXPECT_EQ(e.request()->response().status.status, 401);
        }
        try {
            getUserResources(bearer(chain, "stale"), base());
            ADD_FAILURE();
        } catch (const QVLException& e) {
            EXPECT_STREQ(e.what(), "ERROR: invalid_token");
        }

        // Just the scheme changes, so the calls fail because of it and not because of an
        // unreachable host.
        URI plain = base();
        plain.scheme("http");
        EXPECT_THROW(getAuthorizationCode(chain, plain, "ann", "pw", "cid", "", partners, code),
                     std::invalid_argument);
        EXPECT_THROW(getAccessToken(chain, plain, "ann", "pw", "c"), std::invalid_argument);
    });
    // The four are two authorizations, one activation and one resources call. A stale token that
    // was retried would raise the count as well.
    EXPECT_EQ(service->requests().size(), 4u) << "nothing is sent over plain http";
}

TEST(QvlParseUserResources, Shapes) {
    // Absent members are accepted at the top level, but a listed device must have its alias, as
    // the last case shows. "[]" is valid JSON of the wrong kind, hence bad_get and not a parse
    // failure.
    EXPECT_EQ(parseUserResources("{}").devices.size(), 0u);
    EXPECT_THROW(parseUserResources("[]"), boost::bad_get);
    EXPECT_THROW(parseUserResources("{\"backup\":"), QvlParseException);
    try {
        parseUserResources(R"({"backup":{"active_devices":[{"id":1,"device_hash":"h"}]}})");
        ADD_FAILURE();
    } catch (const InvalidJsonException& e) {
        EXPECT_STREQ(e.what(), "missing 'alias' in JSON message");
    }
}

}  // namespace
