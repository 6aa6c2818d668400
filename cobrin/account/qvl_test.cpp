/*
 * Runs the account calls against a test service that is started afresh from the JSON in kState for
 * each fixture test. The calls go through a broker chain inside run(), mostly signed in as ann,
 * and their results are checked there. After run() returns, many tests look at the requests the
 * service recorded, by their index in sending order, so adding or moving a call changes what those
 * later checks see. The plain tests at the end cover the JSON accessors, the choice of credentials
 * and the seed status names without any service.
 */
#include "cobrin/account/qvl.h"

#include <gtest/gtest.h>

#include "cobrin/account/account_test_fixture.h"
#include "testing/support/testing.h"
#include "veltan/http/client.h"
#include "veltan/string.h"

namespace {

using namespace Cobrin::QVL;
using namespace Veltan;
using account_testing::value;
using HTTP::InvalidResponseException;

// Three accounts (one under partner 17, one in two partners), two machines, keys, a seed and a
// seeding destination.
const char* const kState = R"({
  "users": [{"user": "ann", "password": "pw"},
            {"user": "bob", "password": "pw2", "partner_id": 17},
            {"user": "cy", "password": "pw3",
             "partners": [{"partner_id": 7, "partner_name": "P7", "name": "Seven"},
                          {"partner_id": 3, "partner_name": "P3", "name": "Three"}]}],
  "machines": [{"id": "m1", "alias": "B", "info": "first", "flag": true, "quota": 100,
                "spaceused": 40, "encryption": "1", "key_hash": "abcd"},
               {"id": "m2", "alias": "A", "info": "second", "quota": 5, "encryption": "17"},
               {"id": "m3", "alias": "B", "info": "third", "quota": 5, "encryption": "5"}],
  "keys": [{"name": "k1", "label": "first", "key": "YWJj"},
           {"name": "k2", "label": "bad", "key": "!!!"}],
  "config": {"headers": {"Root-Admin-ID": "42abc", "Site": "eu", "X-MachineID": "9000000000",
                         "Update-Required": "1", "X-Reseller-Branding": "1",
                         "X-Reseller-Branding-Win-URL": "", "X-Account-Plan-Period": "x",
                         "X-Data-Seed": "true",
                         "Last-Modified": "Sun, 06 Nov 1994 08:49:37 GMT"},
             "body": "<config/>"},
  "login_href": "https://example.invalid/login?t=1",
  "destinations": {"5": [{"path": "/nas", "username": "u", "password": "p", "threshold": 10},
                         {"path": "/skip", "username": "u", "threshold": -1},
                         {"path": "/nopass", "username": "v", "threshold": 0}]},
  "oauth2": {"client_id": "cid", "access_token": "AT", "total_storage": 5000000000,
             "devices": [{"kind": "kesto", "id": 4294967297, "device_hash": "k", "alias": "K"},
                         {"kind": "backup", "id": 2, "device_hash": "b", "alias": "Bk"}]}
})";

class QvlTest : public account_testing::AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        // When the base SetUp skips the test, control still comes back here, so the check keeps
        // the service from being started for a skipped test.
        if (!IsSkipped()) {
            start(kState);
        }
    }
    // The chain with ann's Basic credentials.
    static Broker signedIn(const HTTP::RequestBroker::ptr& chain) {
        // Partner id -1 means the user name is hashed alone, without a partner in front.
        return createBasicAuthBroker("ann", -1, "pw", chain);
    }
};

TEST_F(QvlTest, BasicUserIsTheSha1OfPartnerAndUserAndARefusalIsFinal) {
    // printf adds no newline, which would change the digest. sha1sum prints the file name behind
    // the digest, so the first 40 characters are kept: 20 bytes in hex. Using an outside tool
    // keeps the expected value independent of the code under test.
    std::string digest = testing_support::runCommand("printf '17 bob' | sha1sum").substr(0, 40);
    ASSERT_EQ(hashedUserName("bob", 17), digest);
    EXPECT_EQ(hashedUserName("ann", -1),
              testing_support::runCommand("printf ann | sha1sum").substr(0, 40));
    run([&](IOManager&, const Broker& chain) {
        EXPECT_EQ(
            getMachines(createBasicAuthBroker("bob", 17, "pw2", chain), base(), "m1", "a", "s", "c")
                .size(),
            3u);
        try {
            getMachines(createBasicAuthBroker("bob", 17, "wrong", chain), base(), "m1", "a", "s",
                        "c");
            ADD_FAILURE() << "a refused login succeeded";
        } catch (const InvalidResponseException& e) {
            EXPECT_EQ(e.request()->response().status.status, 401);
        }
    });
    auto requests = service->requests();
    // One request for the good login and one for the bad: the credentials go out with the first
    // attempt, not after a challenge, and a refusal ends the call.
    ASSERT_EQ(requests.size(), 2u) << "a 401 is not answered again";
    // Dropping the 6 characters of "Basic " leaves the base64 of "user:password", where the user
    // is the digest and not "bob".
    EXPECT_EQ(base64decode(header(request(0), "authorization").substr(6)), digest + ":pw2");
}

TEST_F(QvlTest, GetConfigGoesWithoutCredentialsAndReadsItsHeaders) {
    run([&](IOManager&, const Broker& chain) {
        ConfigDetails details;
        // The base URI brings a path and a query of its own, which the call has to replace. The
        // broker holds ann's credentials while the call names bob, so the two cannot be mixed up
        // in the checks below.
        Stream::ptr body =
            getConfig(signedIn(chain), base("/ignored?x=1"), "bob", 17, "brelloc", "", "1.2", "",
                      "de", {{"Extra", "e"}, {"codename", "again"}}, true, details);
        ASSERT_TRUE(body);
        EXPECT_EQ(testing_support::readAll(*body), "<config/>");
        // The header is "42abc": the leading digits count and the rest is ignored.
        EXPECT_EQ(details.rootAdminId, 42);
        EXPECT_EQ(details.site, "eu");
        // 9000000000 does not fit in 32 bits, so this fails if the id is narrowed on the way.
        EXPECT_EQ(details.machineId, 9000000000);
        EXPECT_TRUE(details.updateRequired);
        EXPECT_FALSE(details.resellerBranding) << "an empty branding URL turns branding off";
        // The header is present but holds "x", which reads as 0. The default of 12 is for an
        // absent header, as the absent retention header on the next line keeps its 30.
        EXPECT_EQ(details.accountPlanPeriod, 0);
        EXPECT_EQ(details.dataRetention, 30);
        EXPECT_FALSE(details.dataSeed) << "only \"1\" is true";
        EXPECT_EQ(details.lastModified, "Sun, 06 Nov 1994 08:49:37 GMT");

        // Without `wantBody` the request is a HEAD and the returned stream is null, so callers
        // must not read from it.
        EXPECT_FALSE(
            getConfig(chain, base(), "", -1, "brelloc", "", "", "", "", {}, false, details));
    });
    auto get = request(0);
    EXPECT_EQ(field(get, "method"), "GET");
    EXPECT_EQ(field(get, "path"), "/client/get_config");
    // The broker had credentials to offer, yet this call goes out without them.
    EXPECT_EQ(header(get, "authorization"), "<absent>");
    EXPECT_EQ(header(get, "x-multi-dc"), "1");
    auto query = this->query(get);
    EXPECT_EQ(value(query, "user"), hashedUserName("bob", 17));
    // Extra parameters are added to the call's own and do not replace them, so a repeated name is
    // sent twice.
    EXPECT_EQ(query.count("codename"), 2u);
    EXPECT_EQ(value(query, "machineid"), "<absent>");
    EXPECT_EQ(value(query, "ver"), "1.2");
    EXPECT_EQ(field(request(1), "method"), "HEAD");
    EXPECT_EQ(value(this->query(request(1)), "user"), "<absent>");
}

TEST_F(QvlTest, ParseConfigHeaderFailsOnAnErrorResponseAndLeavesTheRecord) {
    ConfigDetails details;
    details.site = "kept";
    // The error is found before the record is touched, so a caller keeps its earlier details when
    // the call fails.
    EXPECT_THROW(ParseConfigHeader({{"QVL-Response", "Error 12"}}, details), QVLException);
    EXPECT_EQ(details.site, "kept");
    // "err" is too short to be an error text, and the lower-case header names are still
    // recognized.
    ParseConfigHeader({{"qvl-response", "err"}, {"x-reseller-branding", "1"}}, details);
    // Branding stays on because the URL header is absent. Present but empty, as in the config
    // test, it would turn branding off.
    EXPECT_TRUE(details.resellerBranding);
    // A successful parse starts from a fresh record: "kept" is gone although no Site header came,
    // and the plan period is back at its default.
    EXPECT_EQ(details.site, "");
    EXPECT_EQ(details.accountPlanPeriod, 12);
}

TEST_F(QvlTest, MachineInfoReadsEachEncryptionTheServiceSends) {
    struct Case {
        const char* machine;
        std::uint32_t encryption;
        const char* failure;
    };
    // m3 carries the value 5, which the client does not know. The call must fail, and the
    // encryption must stay at its initial "not set" value rather than become 5.
    const Case cases[] = {
        {"m1", ENCRYPTION_BLOWFISH, nullptr},
        {"m2", ENCRYPTION_AES, nullptr},
        {"m3", kEncryptionNotSet, "Unknown encryption: 5"},
    };
    run([&](IOManager&, const Broker& chain) {
        for (const Case& c : cases) {
            MachineInfo info;
            try {
                // The hash is raw bytes, one of them not printable, and goes out as the hex text
                // "01fe" checked below.
                machineGetInfo(signedIn(chain), base(), c.machine, "al", "sid", "mac", "", "ch",
                               std::string("\x01\xfe", 2), info);
                // Reached just when nothing was thrown, so it fails for a case that should have.
                // In the handler, a null `failure` makes the comparison fail for a case that
                // should have succeeded.
                EXPECT_EQ(c.failure, nullptr) << c.machine;
            } catch (const InvalidResponseException& e) {
                EXPECT_STREQ(e.what(), c.failure);
            }
            // Stands after the try block so that it also checks what a failed call left in `info`.
            EXPECT_EQ(info.encryption, c.encryption) << c.machine;
        }
        MachineInfo info;
        machineGetInfo(signedIn(chain), base(), "m1", "", "", "", "", "", "", info);
        EXPECT_EQ(info.quota, 100u);
        EXPECT_EQ(info.spaceUsed, 40u);
        EXPECT_EQ(info.encryptionKeyHash, "abcd");
        // No machine "nope" exists in the state; the service answers that with an error text,
        // hence QVLException and not a status failure.
        EXPECT_THROW(machineGetInfo(signedIn(chain), base(), "nope", "", "", "", "", "", "", info),
                     QVLException);
    });
    auto query = this->query(request(0));
    EXPECT_EQ(value(query, "key_hash"), "01fe");
    EXPECT_EQ(value(query, "country"), "ch");
    EXPECT_EQ(value(query, "region"), "<absent>");
    EXPECT_EQ(value(query, "alias"), "al");
    EXPECT_EQ(header(request(0), "x-multi-dc"), "1");
}

TEST_F(QvlTest, SetEncryptionSendsTheKeyOnlyInItsHeader) {
    run([&](IOManager&, const Broker& chain) {
        setEncryption(signedIn(chain), base(), "m1", ENCRYPTION_AES, "\x12", "secret key");
        setEncryption(signedIn(chain), base(), "m1", ENCRYPTION_DEFAULT, "", "");
        // 2 is none of the three known types, so the call throws before sending; that is why three
        // requests, not four, are counted below.
        EXPECT_THROW(setEncryption(signedIn(chain), base(), "m1", EncryptionType(2), "", ""),
                     std::invalid_argument);
        EXPECT_THROW(setEncryption(signedIn(chain), base(), "zz", ENCRYPTION_AES, "", ""),
                     QVLException);
    });
    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 3u) << "an unknown type sends nothing";
    EXPECT_EQ(header(request(0), "x-encryption-key"), base64encode("secret key"));
    EXPECT_EQ(value(query(request(0)), "encryption"), "aes");
    EXPECT_EQ(value(query(request(0)), "key_hash"), "12");
    // An empty key and an empty hash are left out altogether, so the service can tell "none" from
    // an empty value.
    EXPECT_EQ(header(request(1), "x-encryption-key"), "<absent>");
    EXPECT_EQ(value(query(request(1)), "key_hash"), "<absent>");
    EXPECT_EQ(value(query(request(1)), "encryption"), "default");
}

TEST_F(QvlTest, KeysLoginLinkReplaceAndTransferLog) {
    run([&](IOManager&, const Broker& chain) {
        Broker broker = signedIn(chain);
        EncryptionKeys keys = getEncryptionKeys(broker, base(), "brelloc", "");
        ASSERT_EQ(keys.size(), 1u) << "a key that is not base64 is skipped";
        // "YWJj" is base64 for "abc": the map holds decoded bytes. Indexing would insert an empty
        // entry for an absent name, so the size is asserted first.
        EXPECT_EQ(keys["k1"], std::make_pair(std::string("first"), std::string("abc")));

        EXPECT_EQ(requestLoginToken(broker, base(), "brelloc", "3"),
                  "https://example.invalid/login?t=1");
        // m9 is the new machine and need not be known, while the replaced one must be: m2 is
        // accepted and m7, absent from the state, is refused.
        replaceMachine(broker, base(), "m9", "al", "s", "c", "m2", "", {{"x", "1"}});
        EXPECT_THROW(replaceMachine(broker, base(), "m9", "al", "s", "c", "m7", "", {}),
                     QVLException);
        // The two maps share a name apart from its case. Both entries are sent, and the count
        // below finds both.
        logTransfers(broker, base(), "brelloc", "m1", "", {{"bytes", "5"}}, {{"Bytes", "6"}});
    });
    // Index -1 is the last request. Counted from the front, 0 fetched the keys, 1 the login link,
    // 2 and 3 replaced machines.
    auto transfer = query(request(-1));
    EXPECT_EQ(transfer.count("bytes"), 2u);
    EXPECT_EQ(value(transfer, "ver"), "<absent>");
    EXPECT_EQ(value(query(request(1)), "ver"), "3");
    EXPECT_EQ(value(query(request(2)), "replace_machineid"), "m2");
    EXPECT_EQ(value(query(request(2)), "x"), "1");
}

TEST_F(QvlTest, MachinesComeByAliasWithTheirFlags) {
    run([&](IOManager&, const Broker& chain) {
        MachineDefinitions machines = getMachines(signedIn(chain), base(), "m1", "a", "s", "c");
        ASSERT_EQ(machines.size(), 3u);
        auto it = machines.begin();
        EXPECT_EQ(it->alias, "A");
        // m1 and m3 share the alias "B"; a multiset keeps equal elements in insertion order, so
        // they stay in the order the service listed them.
        EXPECT_EQ((++it)->machineId, "m1");
        EXPECT_TRUE(it->flag);
        EXPECT_EQ((++it)->machineId, "m3");
        // m3 has no flag in the state, which reads as false.
        EXPECT_FALSE(it->flag);
    });
}

TEST_F(QvlTest, SeedStatusRoundTripsThroughTheService) {
    run([&](IOManager&, const Broker& chain) {
        Broker broker = signedIn(chain);
        SeedInfo info(SEED_LOADING);
        // The length is given because the key starts with a zero byte, where a plain C string
        // would end. The five bytes are 0, 1, "k", "e" and "y".
        info.encryptionKey = std::string("\x00\x01key", 5);
        info.totalFiles = 12;
        // Any set value other than 0 is sent as "true", so 5 comes back as 1.
        info.seedComplete = 5;
        // 0 is a real count here, unlike -1, so it has to be sent and read back as 0.
        info.totalBytesLoaded = 0;
        info.physicalDeviceId = "disk 1";
        setSeedStatus(broker, base(), 77, "seed-a", info);
        SeedInfo read = getSeedStatus(broker, base(), 77, "seed-a");
        EXPECT_EQ(read.status, SEED_LOADING);
        EXPECT_EQ(read.encryptionKey, info.encryptionKey);
        EXPECT_EQ(read.totalFiles, 12);
        // totalBytes was left unset, so it is not sent and comes back as -1 rather than 0.
        EXPECT_EQ(read.totalBytes, -1);
        EXPECT_EQ(read.seedComplete, 1);
        EXPECT_EQ(read.totalBytesLoaded, 0);
        EXPECT_EQ(read.physicalDeviceId, "disk 1");

        setSeedStatus(broker, base(), 77, "seed-b", SeedInfo(SEED_CANCELLED));
        EXPECT_THROW(getSeedStatus(broker, base(), 77, "unknown"), QVLException);
    });
    auto minimal = query(request(2));
    // With nothing but a status set, the query holds the machine id, the seed id and the status;
    // the unset fields add nothing.
    EXPECT_EQ(minimal.size(), 3u);
    EXPECT_EQ(value(minimal, "status"), "cancelled");
    EXPECT_EQ(value(query(request(0)), "seed_complete"), "true");
    EXPECT_EQ(value(query(request(0)), "machine_id"), "77");
}

TEST_F(QvlTest, SeedDestinationsAreReadFromTheWholeListing) {
    run([&](IOManager&, const Broker& chain) {
        std::list<SeedNASAttr> list = getDataSeedConfig(signedIn(chain), base(), 5);
        // Three destinations are listed and "/skip" is dropped for its threshold of -1. Its absent
        // password is not the reason, since "/nopass" has none either and is kept with threshold 0
        // and an empty password.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list.front().path, "/nas");
        EXPECT_EQ(list.front().password, "p");
        EXPECT_EQ(list.front().threshold, 10);
        EXPECT_EQ(list.back().path, "/nopass");
        EXPECT_EQ(list.back().password, "");
        EXPECT_THROW(getDataSeedConfig(signedIn(chain), base(), 6), QVLException);
    });
    EXPECT_EQ(field(request(0), "path"), "/corvane/destination/5");
}

TEST_F(QvlTest, PagedAnswersOfAnotherShapeFail) {
    // Feeds a literal answer through the same two functions a paged listing needs, without a
    // service, so the shape checks can be tested one at a time.
    auto parse = [](const std::string& text) {
        JSON::Value root;
        JSON::Parser parser(root);
        parser.run(text);
        std::list<SeedNASAttr> list;
        parseJSONResponse(
            &boost::get<JSON::Object>(root),
            [&list](const JSON::Object* d, const JSON::Object* m) { addSeedNASAttr(d, m, list); },
            "/corvane/destination");
        return list;
    };
    struct Case {
        const char* text;
        const char* message;
    };
    // The link has to equal the filter in full: "/corvane/destination/5" is refused although it
    // starts with the expected text.
    const Case cases[] = {
        {R"({"items":[]})", "Invalid format DESCRIPTION: no 'link' element is given"},
        {R"({"link":"/corvane/destination/5","items":[]})",
         "Mismatched Response: parse response '/corvane/destination/5'"},
        {R"({"link":"/corvane/destination"})", "Invalid format DESCRIPTION: no 'items' element"},
    };
    for (const Case& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const QVLException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(parse(R"({"link":"/corvane/destination","items":[{"data":{"path":"p",
        "username":"u","threshold":1}}]})")
                  .size(),
              0u)
        << "an item without meta is skipped";
    // The threshold is a string here. It is not converted to a number but fails the call, while
    // the item without meta above was merely passed over.
    EXPECT_THROW(parse(R"({"link":"/corvane/destination","items":[{"data":{"path":"p",
        "username":"u","threshold":"1"},"meta":{}}]})"),
                 boost::bad_get);
}

TEST(QvlJson, MemberAccessors) {
    JSON::Value root;
    JSON::Parser parser(root);
    parser.run(R"({"n":null,"big":4294967297,"f":1.5,"s":"t"})");
    const JSON::Object& o = boost::get<JSON::Object>(root);
    // The member is required here, yet null gives the empty text instead of an exception; a
    // required member fails just when it is absent.
    EXPECT_EQ(GetJSONString(o, "n", false), "");
    EXPECT_EQ(GetJSONString(o, "s", false), "t");
    try {
        GetJSONString(o, "access_token", false);
        ADD_FAILURE();
    } catch (const InvalidJsonException& e) {
        EXPECT_STREQ(e.what(), "missing 'access_token' in JSON message");
    }
    // 4294967297 is 2^32 + 1: the 32-bit accessor wraps to 1 without an error, and the 64-bit one
    // keeps the value.
    EXPECT_EQ(GetJSONInt(o, "big", false, 0), 1);
    EXPECT_EQ(GetJSONLongLong(o, "big", false, 0), 4294967297);
    EXPECT_EQ(GetJSONInt(o, "absent", true, 9), 9);
    EXPECT_EQ(GetJSONInt(o, "n", false, 8), 8);
    // 1.5 is not rounded to a whole number, and below a number is not turned into text: another
    // kind throws.
    EXPECT_THROW(GetJSONLongLong(o, "f", false, 0), boost::bad_get);
    EXPECT_THROW(GetJSONString(o, "big", false), boost::bad_get);
}

TEST(QvlBasic, CredentialsOnceAndNeverForOpenCallsOrPlainHttp) {
    struct Case {
        const char* uri;
        unsigned attempt;
        bool offered;
    };
    // The second attempt gets nothing, which is what ends a refused login. The calls without
    // credentials are matched by their whole path, so "/client/get_config/x" is not one of them
    // and is offered credentials.
    const Case cases[] = {
        {"https://h/client/get_machines", 0, true}, {"https://h/client/get_machines", 1, false},
        {"https://h/client/get_config", 0, false},  {"https://h/client/load_users", 0, false},
        {"https://h/client/get_key", 0, false},     {"https://h/client/get_config/x", 0, true},
        {"http://h/client/get_machines", 0, false},
    };
    for (const Case& c : cases) {
        std::string scheme, user, password;
        EXPECT_EQ(getBasicCredentials(URI(c.uri), scheme, user, password, c.attempt, "u", "p"),
                  c.offered)
            << c.uri << " " << c.attempt;
        // The output strings are checked just when credentials were offered; after a false result
        // a caller should not use them.
        if (c.offered) {
            EXPECT_EQ(scheme + user + password, "Basicup");
        }
    }
}

TEST(QvlSeed, StatusNames) {
    EXPECT_EQ(seedStatusName(SEED_SEED_COMPLETE), "seed_complete");
    // 0 is none of the seven statuses. It is also what parsing an unknown name gives, and
    // "Loading" is unknown because the case must match.
    EXPECT_EQ(seedStatusName(0), "invalid");
    EXPECT_EQ(parseSeedStatus("load_error"), SEED_LOAD_ERROR);
    EXPECT_EQ(parseSeedStatus("Loading"), 0);
}

}  // namespace
