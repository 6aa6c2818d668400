/*
 * Checks the bridges end to end, by writing through them and reading the service log file back.
 * The fixture starts the service log under a test root, installs the sinks and raises the
 * library's trace mask to everything; logText() flushes and returns the file. Request heads are
 * built by hand and passed straight to a BrellocRequestLogger, so no network is involved, while
 * plain events travel through the root logger's sink. Loggers, mask and scan-trace state belong to
 * the process, so TearDown puts them back for the next test.
 */
#include "service/log/logbridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/log/log_test_support.h"
#include "service/log/servicelog.h"
#include "service/settings/settings_testing.h"
#include "veltan/config.h"
#include "veltan/http/client.h"

namespace {

namespace fs = std::filesystem;

// The service log at TRACE for every library logger, with the bridges installed.
class LogBridgeTest : public SettingsTestRoot {
protected:
    // The data folder must exist before the log is opened in it, and the log must be open before
    // the sinks feed it. The mask is raised last, after its old text is saved for TearDown.
    void SetUp() override {
        SettingsTestRoot::SetUp();
        fs::create_directories(platform::serviceDataDir());
        ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
        InstallServiceLogSinks();
        m_traceMask = Veltan::Config::lookupByName("log.tracemask");
        ASSERT_TRUE(m_traceMask);
        m_previousMask = m_traceMask->toString();
        ASSERT_TRUE(m_traceMask->fromString(".*"));
    }
    void TearDown() override {
        m_traceMask->fromString(m_previousMask);
        // InstallServiceLogSinks returns no handle, so the sink is found by its type. Left in
        // place, it would pass the next test's events on twice, once for each installed sink.
        for (const auto& sink : Veltan::rootLogger()->sinks()) {
            if (std::dynamic_pointer_cast<BrellocVeltanLogSink>(sink)) {
                Veltan::rootLogger()->removeSink(sink);
            }
        }
        Veltan::HTTP::ClientRequest::setRequestLogger(nullptr);
        // Comes after the sink and the request logger are detached, so that neither is still
        // feeding the log when it closes.
        ShutdownServiceLoggingForTesting();
        ResetScanTraceForTesting();
        SettingsTestRoot::TearDown();
    }
    // Flushing first writes out the records the toolkit still holds in memory; the file alone
    // could lack the latest lines.
    std::string logText() {
        wxLog::FlushActive();
        return log_testing::readFile(ServiceLogPath());
    }

    Veltan::ConfigVarBase::ptr m_traceMask;
    std::string m_previousMask;
};

// Builds a bare request head; the caller adds the headers its case needs.
Veltan::HTTP::Request request(const std::string& uri) {
    Veltan::HTTP::Request head;
    head.requestLine.method = "POST";
    head.requestLine.uri = Veltan::URI(uri);
    head.request.host = "account.example";
    return head;
}

// Every way a secret can reach the log, with "censor_log" turned off: none gets through.
TEST_F(LogBridgeTest, NoPlantedSecretReachesATraceLog) {
    OptionsSettings::Section()->SetBool("censor_log", false);
    std::vector<Veltan::HTTP::Request> heads;
    // Each scheme is tried in both headers, with the credential once as the single parameter and
    // once as a named one, because a head can carry it in either form.
    for (const char* scheme : {"Basic", "Bearer", "OAuth", "Digest", "Negotiate", "NTLM"}) {
        Veltan::HTTP::Request head = request("https://account.example/client/info");
        head.request.authorization.scheme = scheme;
        head.request.authorization.param = "PLANTED-auth-" + std::string(scheme);
        head.request.proxyAuthorization.scheme = scheme;
        head.request.proxyAuthorization.parameters["response"] = "PLANTED-proxy";
        heads.push_back(head);
    }
    Veltan::HTTP::Request encryption = request("https://a.example/client/machine_set_encryption");
    encryption.entity.extension["X-Encryption-Key"] = "PLANTED-header-key";
    encryption.entity.extension["Cookie"] = "session=PLANTED-cookie";
    heads.push_back(encryption);
    heads.push_back(request(
        "https://a.example/client/set_seed_status?status=1&encryption_key=PLANTED-query-key"));
    heads.push_back(request("https://a.example/oauth?code=PLANTED-code&access_token=PLANTED-t"));

    const auto installed = std::make_shared<BrellocRequestLogger>();
    std::uint64_t number = 0;
    for (const auto& head : heads) {
        // Passes false for hiding credentials on purpose: the logger has to ignore it. The numbers
        // run from 1 to 9, one for each head.
        installed->logRequest(7, ++number, head, false);
    }
    Veltan::HTTP::Response response;
    response.entity.extension["Set-Cookie"] = "session=PLANTED-set-cookie";
    // Answers the last request, under its own number, to cover the cookie a server sets.
    installed->logResponse(7, number, heads.back(), response);

    const auto log = Veltan::lookupLogger("libbrelloc:test");
    // These three skip the request logger and reach the file through the sink, at three levels and
    // in two notations: a JSON member and name=value pairs.
    VELTAN_LOG_TRACE(log) << "answer {\"access_token\": \"PLANTED-json-token\", \"n\": 1}";
    VELTAN_LOG_DEBUG(log) << "sign-on assertion=PLANTED-assertion&next=1";
    VELTAN_LOG_ERROR(log) << "refresh_token=PLANTED-refresh";

    const std::string text = logText();
    // All the planted values share one marker, so a single search covers every header, query and
    // text above.
    EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
    // The lines themselves are there, with the secrets replaced.
    for (const char* expected :
         {"/client/machine_set_encryption", "set_seed_status", "Bearer <hidden>",
          "Negotiate <hidden>", "X-Encryption-Key: <hidden>", "encryption_key=<hidden>",
          "\"access_token\": \"<hidden>\"", "assertion=<hidden>"}) {
        // Without this, an empty log would pass the search for planted values. It also shows that
        // hiding replaces the value and keeps the name or scheme beside it.
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

// At the level the service runs the HTTP client (VERBOSE), an exchange reaches the log only
// when its answer is an error, and then with its request line, secrets hidden.
TEST_F(LogBridgeTest, RequestsReachTheLogOnlyWhenRefused) {
    // The fixture's ".*" mask is undone first, since it would enable DEBUG for the HTTP client
    // too, and then every exchange would be written.
    ASSERT_TRUE(m_traceMask->fromString(m_previousMask));
    const Veltan::Logger::ptr http = Veltan::lookupLogger("veltan:http:client");
    const Veltan::Log::Level previous = http->level();
    http->setLevel(Veltan::Log::VERBOSE, true);
    const auto installed = std::make_shared<BrellocRequestLogger>();
    // Success answers must leave no trace, while 404 and 503 must bring both lines. The last row
    // also carries a key in its query, to check hiding on the path where the request is written
    // late.
    struct Case {
        const char* uri;
        std::int32_t status;
        bool logged;
    } cases[] = {
        {"https://a.example/namedObjects/1/accepted-file", 200, false},
        {"https://a.example/namedObjects/1/created-file", 201, false},
        {"https://a.example/namedObjects/1/missing-file", 404, true},
        {"https://a.example/client/set_seed_status?status=1&encryption_key=PLANTED-key", 503, true},
    };
    std::uint64_t number = 0;
    for (const Case& c : cases) {
        const Veltan::HTTP::Request head = request(c.uri);
        // Writes nothing at this level; for the refused rows the request line comes out of the
        // logResponse call below.
        installed->logRequest(7, ++number, head, true);
        Veltan::HTTP::Response response;
        response.status.status = c.status;
        installed->logResponse(7, number, head, response);
    }
    http->setLevel(previous, true);
    const std::string text = logText();
    EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
    // Counts again from 1 so that each row meets the number it was logged under: the third row
    // looks for " 7-3 ", connection 7 and request 3.
    number = 0;
    for (const Case& c : cases) {
        const std::string prefix = " 7-" + std::to_string(++number) + " ";
        const std::string uri = c.uri;
        // Cut at the question mark because the logged query differs from the original once its key
        // is hidden. An address without a query is kept whole.
        const std::string shown = uri.substr(0, uri.find('?'));
        EXPECT_EQ(text.find(prefix) != std::string::npos, c.logged) << c.uri << "\n" << text;
        EXPECT_EQ(text.find(shown) != std::string::npos, c.logged) << c.uri << "\n" << text;
        if (c.logged) {
            // The answer's line follows its request's.
            const std::string status = " " + std::to_string(c.status) + " ";
            // Starts at the last line with this prefix, which is the answer's, so a status number
            // found earlier in the log does not count.
            EXPECT_NE(text.find(status, text.rfind(prefix)), std::string::npos) << text;
        }
    }
}

TEST_F(LogBridgeTest, VeltanEventsBecomeMessagesWithLevelThreadAndSource) {
    const auto log = Veltan::lookupLogger("veltan:bridge:test");
    VELTAN_LOG_ERROR(log) << "it failed";
    const std::string text = logText();
    // Level 2 arrives as a plain message (no "Error: " prefix of the toolkit).
    EXPECT_NE(text.find(": ERROR "), std::string::npos) << text;
    EXPECT_NE(text.find(" veltan:bridge:test "), std::string::npos) << text;
    EXPECT_NE(text.find("logbridge_test.cpp:"), std::string::npos) << text;
    // The line end directly after the text shows that it closes the record, with nothing appended.
    EXPECT_NE(text.find(" it failed\r\n"), std::string::npos) << text;
}

TEST_F(LogBridgeTest, TraceMaskFollowsThePathOfInterest) {
    // The first three rows set a path: the name is added to an empty mask, joined to a filled one,
    // and not added twice. The others clear the path and take the name from the middle, the front
    // and alone, or leave a mask without it as it was.
    struct Case {
        const char* path;
        const char* maskBefore;
        const char* maskAfter;
    } cases[] = {
        {"/data/x.txt", "", "libbrelloc.filetrace"},
        {"/data/x.txt", "veltan:http", "veltan:http|libbrelloc.filetrace"},
        {"/data/x.txt", "a|libbrelloc.filetrace", "a|libbrelloc.filetrace"},
        {"", "a|libbrelloc.filetrace|b", "a|b"},
        {"", "libbrelloc.filetrace|b", "b"},
        {"", "libbrelloc.filetrace", ""},
        {"", "a", "a"},
    };
    for (const Case& c : cases) {
        OptionsSettings::Section()->SetString("scan.pathofinterest", c.path);
        // The mask is reset for each row, since UpdateFileTraceLogger works on what the previous
        // row left there.
        OptionsSettings::SetLogDebugMask(c.maskBefore);
        UpdateFileTraceLogger();
        EXPECT_EQ(OptionsSettings::GetLogDebugMask(), c.maskAfter) << c.path << " " << c.maskBefore;
    }
}

TEST_F(LogBridgeTest, PathOfInterestWritesItsHeaderOnce) {
    const fs::path folder = platform::serviceDataDir() / "watched";
    fs::create_directories(folder);
    const std::string file = (folder / "x.txt").string();
    OptionsSettings::Section()->SetString("scan.pathofinterest", file);
    UpdateFileTraceLogger();
    EXPECT_TRUE(IsScanLogPathOfInterestSet());
    // The second call must answer the same without writing; the header count below depends on it.
    EXPECT_TRUE(IsScanLogPathOfInterestSet());
    EXPECT_EQ(ScanLogFileNameOfInterest(), "x.txt");
    EXPECT_EQ(ScanTraceLogger()->name(), "libbrelloc.filetrace");
    const std::string text = logText();
    const std::string header = "Enable verbose log for file(" + file + ")";
    ASSERT_NE(text.find(header), std::string::npos) << text;
    // The first and the last match are at the same place only if the header occurs once.
    EXPECT_EQ(text.find(header), text.rfind(header));
    // 0x10 is the directory attribute. Only the first two entries are compared, because the number
    // of folders above the file depends on where the test root lies.
    EXPECT_NE(text.find("folders' attributes are(0x10, 0x10, "), std::string::npos) << text;
}

}  // namespace
