// How the account calls read answers that are long, cut, slow, CRLF-ended or error statuses.
#include <gtest/gtest.h>

#include "cobrin/account/account_test_fixture.h"
#include "cobrin/account/answer.h"
#include "cobrin/account/qvl.h"
#include "veltan/exception.h"
#include "veltan/http/client.h"

namespace {

using namespace Cobrin::QVL;
using namespace Veltan;
using HTTP::InvalidResponseException;

class QvlAnswersTest : public account_testing::AccountServiceTest {
protected:
    // A service whose answers for some paths are fixed: `answers` is the JSON of that member.
    void startWith(const std::string& answers, const std::string& more = std::string()) {
        // `more` is spliced between the users and the answers, so it must be empty or end with a
        // comma, as the CRLF test's does; otherwise the state is not valid JSON.
        start(R"({"users": [{"user": "ann", "password": "pw"}],)" + more + R"("answers": )" +
              answers + "}");
    }
    Broker signedIn(const HTTP::RequestBroker::ptr& chain) {
        return createBasicAuthBroker("ann", -1, "pw", chain);
    }
};

TEST_F(QvlAnswersTest, LongAnswersAreReadWholeUpToTheCap) {
    // 20000 machines (far beyond one read), and an answer one byte over the cap.
    std::string overCap = std::to_string(Cobrin::kMaxAnswerBytes / 8 + 1);
    // The machine line is 13 bytes, so 20000 of them make 260000 bytes. The login line is 8 bytes,
    // so repeating it cap / 8 + 1 times passes the cap by 1 to 8 bytes, whatever value the cap
    // has.
    startWith(R"({"/client/get_machines": {"body": "id,Alias,i,1\n", "repeat": 20000},
                  "/client/get_login_href": {"body": "a,b,c,1\n", "repeat": )" +
              overCap + "}}");
    run([&](IOManager&, const Broker& chain) {
        // The lines are identical, and the multiset keeps equal aliases, so its size equals the
        // number of lines read. A plain set would shrink them to one entry and hide a lost part.
        EXPECT_EQ(getMachines(signedIn(chain), base(), "m", "a", "s", "c").size(), 20000u);
        try {
            requestLoginToken(signedIn(chain), base(), "c", "");
            ADD_FAILURE() << "an answer beyond the cap was accepted";
        } catch (const InvalidResponseException& e) {
            EXPECT_STREQ(e.what(), ("Answer longer than " +
                                    std::to_string(Cobrin::kMaxAnswerBytes) + " bytes")
                                       .c_str());
        }
    });
}

TEST_F(QvlAnswersTest, CutAnswersFailAndSlowOnesArrive) {
    // The cut after 9 bytes falls exactly behind "m1,A,i,1\n". What arrives looks like a complete
    // list of one machine, so only noticing that the body ended early can tell it from a good
    // answer. The JSON body is cut right after the "[" of its items.
    startWith(R"({"/client/get_machines": {"body": "m1,A,i,1\nm2,B,i,0\n", "cut_after": 9},
                  "/corvane/destination/5": {"body":
                     "{\"link\":\"/corvane/destination\",\"items\":[{\"data\":{}", "cut_after": 40},
                  "/client/get_encryption_keys": {"body": "k,l,YWJj\n", "delay_ms": 300}})");
    run([&](IOManager&, const Broker& chain) {
        EXPECT_THROW(getMachines(signedIn(chain), base(), "m", "a", "s", "c"),
                     UnexpectedEofException);
        // The early end is reported as such and not as QvlParseException: the body has to be read
        // whole before its JSON is judged.
        EXPECT_THROW(getDataSeedConfig(signedIn(chain), base(), 5), UnexpectedEofException);
        EXPECT_EQ(getEncryptionKeys(signedIn(chain), base(), "c", "").size(), 1u);
    });
}

TEST_F(QvlAnswersTest, IncompleteJsonIsNotAPartialSuccess) {
    // Whole bodies that end inside the JSON value.
    startWith(R"({"/corvane/destination/5": {"body":
                     "{\"link\":\"/corvane/destination\",\"items\":[{\"data\":{\"path\":\"p\",\"username\":\"u\",\"threshold\":1},\"meta\":{}}"},
                  "/client/user/resources": {"body": "{\"total_storage\":5,\"backup\":{"}})");
    run([&](IOManager&, const Broker& chain) {
        // The one item is complete and would be accepted by itself; just the closing "]}" is
        // absent. Returning the items gathered so far would pass off a broken listing as a good
        // one.
        EXPECT_THROW(getDataSeedConfig(signedIn(chain), base(), 5), QvlParseException);
        EXPECT_THROW(getUserResources(chain, base()), QvlParseException);
    });
}

TEST_F(QvlAnswersTest, CrlfLinesReadLikeLfLines) {
    // No path has a fixed answer here, so the service builds its lines from the machines and seeds
    // given and ends them with CRLF.
    startWith("{}", R"("line_end": "\r\n",
        "machines": [{"id": "m1", "alias": "A", "info": "i", "flag": true, "quota": 7,
                      "encryption": "0"}],
        "seeds": {"s": {"status": "seed_error", "total_files": "3", "seed_complete": "false"}},)");
    run([&](IOManager&, const Broker& chain) {
        MachineDefinitions machines = getMachines(signedIn(chain), base(), "m1", "", "", "");
        ASSERT_EQ(machines.size(), 1u);
        // The flag is the last field of its line, so a carriage return left in place would turn
        // "1" into "1\r".
        EXPECT_TRUE(machines.begin()->flag);
        EXPECT_EQ(machines.begin()->info, "i");
        MachineInfo info;
        machineGetInfo(signedIn(chain), base(), "m1", "", "", "", "", "", "", info);
        EXPECT_EQ(info.quota, 7u);
        // A leftover carriage return would also break this value, and the status name below, which
        // has to match exactly.
        EXPECT_EQ(info.encryption, ENCRYPTION_DEFAULT);
        SeedInfo seed = getSeedStatus(signedIn(chain), base(), 1, "s");
        EXPECT_EQ(seed.status, SEED_SEED_ERROR);
        EXPECT_EQ(seed.totalFiles, 3);
        // "false" gives 0, which differs from the -1 of a seed that reports nothing.
        EXPECT_EQ(seed.seedComplete, 0);
    });
}

TEST_F(QvlAnswersTest, ErrorAnswersOfEachForm) {
    startWith(R"({"/client/get_machines": {"status": 404, "body": "error: gone"},
                  "/client/get_login_href": {"body": "ERROR 7: closed account"},
                  "/client/get_encryption_keys": {"body": "erro"},
                  "/client/get_seed_status": {"body": "status=seeding\nError x\nerror: bad\n"},
                  "/client/machine_get_info": {"body": "quota:12x\nencryption:1\n"},
                  "/client/replace_machine": {"body": "encryption:1\n"},
                  "/client/log_transfer": {"status": 500, "body": ""},
                  "/client/get_config": {"status": 200, "headers": {"QVL-Response": "error 3"}}})");
    run([&](IOManager&, const Broker& chain) {
        Broker broker = signedIn(chain);
        try {
            getMachines(broker, base(), "m", "a", "s", "c");
            ADD_FAILURE();
        } catch (const InvalidResponseException& e) {
            // The status is judged before the text: the body "error: gone" of a 404 neither
            // becomes a QVLException nor shows up in the message.
            EXPECT_EQ(e.request()->response().status.status, 404);
            EXPECT_STREQ(e.what(), "");
        }
        try {
            requestLoginToken(broker, base(), "c", "");
            ADD_FAILURE();
        } catch (const QVLException& e) {
            // With status 200 the text decides. Upper case counts too, and the message is the
            // answer's whole text.
            EXPECT_STREQ(e.what(), "ERROR 7: closed account");
        }
        // "erro" is one letter short of an error text and is not a key line either, so the result
        // is an empty map and not a failure.
        EXPECT_TRUE(getEncryptionKeys(broker, base(), "c", "").empty());
        try {
            getSeedStatus(broker, base(), 1, "s");
            ADD_FAILURE();
        } catch (const QVLException& e) {
            // A valid status line ahead of the error does not save the answer, and the text
            // reported is that of the third line, not "Error x" from the second.
            EXPECT_STREQ(e.what(), "error: bad");
        }
        MachineInfo info;
        try {
            machineGetInfo(broker, base(), "m", "", "", "", "", "", "", info);
            ADD_FAILURE();
        } catch (const InvalidResponseException& e) {
            EXPECT_STREQ(e.what(), "Invalid quota: 12x");
        }
        // An answer that is no error text counts as success, even when its content has nothing to
        // do with the call.
        EXPECT_NO_THROW(replaceMachine(broker, base(), "m", "", "", "", "n", "", {}));
        EXPECT_THROW(logTransfers(broker, base(), "c", "m", "", {}, {}), InvalidResponseException);
        ConfigDetails details;
        // For this call the error sits in the QVL-Response header, so status 200 alone does not
        // mean success.
        EXPECT_THROW(getConfig(broker, base(), "", -1, "c", "", "", "", "", {}, true, details),
                     QVLException);
    });
}

}  // namespace
