/*
 * Drives BandwidthOnDemand against a test service in two ways. The first test uses the service's
 * own session handling, opening and closing sessions and reading the recorded queries. The second
 * replaces answers by path with fixed XML to reach forms the service would not give by itself.
 * Expected failures go through failure(), which turns the exception into text that can be
 * compared.
 */
#include "cobrin/account/bod.h"

#include <gtest/gtest.h>

#include "cobrin/account/account_test_fixture.h"
#include "veltan/http/client.h"

namespace {

using namespace Veltan;
using Cobrin::BandwidthOnDemand;

std::shared_ptr<IPAddress> address(const std::string& text) {
    // at(0) throws when the lookup finds nothing, so a bad literal does not go on as a null
    // pointer.
    return std::dynamic_pointer_cast<IPAddress>(Address::lookup(text).at(0));
}

// The error text of `call`, or "<none>".
template <class F>
std::string failure(F call) {
    // Exceptions not derived from std::runtime_error pass through to the caller.
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<none>";
}

class BandwidthOnDemandTest : public account_testing::AccountServiceTest {
protected:
    void startWith(const std::string& answers) {
        // `answers` is spliced in as raw JSON, so it must be a complete object; "{}" overrides
        // nothing.
        start(R"({"bod": {"services": ["backup"], "failure": "no capacity"}, "answers": )" +
              answers + "}");
    }
};

TEST_F(BandwidthOnDemandTest, SessionsOpenAndClose) {
    startWith("{}");
    run([&](IOManager&, const Broker& chain) {
        std::string v4 =
            BandwidthOnDemand::createSession(chain, base(), "backup", *address("192.0.2.7:443"));
        // The id repeats the address and port the service received, so it also shows that DESTIP
        // carries an IPv6 address without its brackets.
        EXPECT_EQ(v4, "S1-192.0.2.7-443");
        std::string v6 = BandwidthOnDemand::createSession(chain, base(), "backup",
                                                          *address("[2001:db8::1]:8443"));
        EXPECT_EQ(v6, "S2-2001:db8::1-8443");
        BandwidthOnDemand::deleteSession(chain, base(), v4);
        // The session is already closed, so closing it again must bring the configured failure
        // text.
        EXPECT_EQ(failure([&] { BandwidthOnDemand::deleteSession(chain, base(), v4); }),
                  "no capacity");
        // "video" is not among the configured services.
        EXPECT_EQ(failure([&] {
                      BandwidthOnDemand::createSession(chain, base(), "video",
                                                       *address("192.0.2.7:80"));
                  }),
                  "no capacity");
    });
    EXPECT_EQ(field(request(0), "path"), "/bod/createSession.do");
    EXPECT_EQ(field(request(0), "query"), "DESTIP=192.0.2.7&DESTPORT=443&SERVICENAME=backup");
    // Index 2 is the first deletion, after the two successful openings.
    EXPECT_EQ(field(request(2), "query"), "SSID=S1-192.0.2.7-443");
}

TEST_F(BandwidthOnDemandTest, AnswerForms) {
    // Wraps a body as a JSON answer; escaping quotes is enough here, as the bodies hold no
    // backslash or control character.
    auto xml = [](const std::string& body) {
        std::string escaped;
        for (char c : body) {
            escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
        }
        return R"({"body": ")" + escaped + "\"}";
    };
    startWith("{\"/bod/createSession.do\": " +
              xml("<R><STATUS>success</STATUS><SSID>abc</SSID> tail </R>") +
              ", \"/bod/deleteSession.do\": " +
              xml("<R><STATUS>Success</STATUS><FAILUREREASON>a</FAILUREREASON>"
                  "<FAILUREREASON>b</FAILUREREASON></R>") +
              ", \"/bod/other\": " + xml("<R><STATUS>success</STATUS>") +
              ", \"/bod/missing\": {\"status\": 503}}");
    run([&](IOManager&, const Broker& chain) {
        // Text after the SSID end tag belongs to R, not to SSID.
        EXPECT_EQ(BandwidthOnDemand::createSession(chain, base(), "s", *address("10.0.0.1:1")),
                  "abc");
        EXPECT_EQ(failure([&] { BandwidthOnDemand::deleteSession(chain, base(), "x"); }), "ab");
        HTTP::Request head;
        head.requestLine.uri = base("/bod/other");
        // STATUS says "success" but R is never closed, so the incomplete document must win.
        EXPECT_EQ(failure([&] { BandwidthOnDemand::checkResponse(chain->request(head)); }),
                  "Invalid XML from BOD Server");
        head.requestLine.uri = base("/bod/missing");
        EXPECT_THROW(BandwidthOnDemand::checkResponse(chain->request(head)),
                     HTTP::InvalidResponseException);
    });
}

}  // namespace
