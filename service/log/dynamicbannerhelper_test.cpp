/*
 * Runs the banner download against a real TLS server, a small Python program started for each
 * test, and looks at what it leaves in the configuration folder, the state settings and the log.
 * The fixture writes and starts the server, learns its port from the line it prints, and trusts
 * its authority through m_context. A test calls update(), which stores the address as an option
 * and runs the helper on an I/O manager, then compares banners(), the stored time and logged().
 * The failure cases first install a good banner, so that they can show it survives.
 */
#include "service/log/dynamicbannerhelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/log/log_test_support.h"
#include "service/settings/settings_testing.h"
#include "testing/support/announcing_child.h"
#include "testing/support/certificates.h"
#include "testing/support/stream_testing.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

namespace fs = std::filesystem;

// Serves /banner (Last-Modified fixed, 304 when If-Modified-Since names it), /nodate (no
// Last-Modified), /big (over the size bound) and 404 elsewhere, over TLS.
const char* const kServer = R"(
import http.server, ssl, sys, threading
MODIFIED = "Wed, 02 Dec 2026 10:00:00 GMT"
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/banner" and self.headers.get("If-Modified-Since") == MODIFIED:
            self.send_response(304); self.end_headers(); return
        if self.path in ("/banner", "/nodate", "/big"):
            body = b'{"banner": 1}' if self.path != "/big" else b"x" * (2 * 1024 * 1024)
            self.send_response(200)
            if self.path == "/banner":
                self.send_header("Last-Modified", MODIFIED)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers(); self.wfile.write(body); return
        self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
)";

class DynamicBannerTest : public SettingsTestRoot {
protected:
    // The base class goes first because the configuration folder is taken from the root it sets
    // up. The folder must exist even for tests that download nothing, since banners() iterates
    // over it.
    void SetUp() override {
        SettingsTestRoot::SetUp();
        fs::create_directories(platform::serviceConfigDir());
        // The stream is a temporary, closed at the end of this statement, so the script is whole
        // on disk before Python opens it.
        std::ofstream(m_peerDir.path() / "server.py") << kServer;
        m_server = testing_support::spawnAnnouncing(
            {testing_support::pythonProgram(), (m_peerDir.path() / "server.py").string(),
             m_certs.certificate().string(), m_certs.key().string()},
            m_peerDir.path() / "server.log", "banner test server");
        // The server announces itself as "PORT 54321"; the first five characters are the word and
        // its space, leaving "54321" to convert. It binds port 0, so the system picks a free one.
        m_port = std::stoi(m_server.firstLine.substr(5));
        m_context = testing_support::trustingContext(m_certs.authority());
    }
    // Closing the input ends the script's sys.stdin.read(), after which its main thread returns
    // and the daemon serving thread goes with it; the signal does not depend on that. The base
    // class comes last.
    void TearDown() override {
        ::close(m_server.input);
        testing_support::terminateProcess(m_server.pid, SIGTERM);
        SettingsTestRoot::TearDown();
    }
    // The scheme can be changed alone, so that a plain-http address still points at the port of
    // the running server.
    wxString url(const std::string& path, const std::string& scheme = "https") {
        return scheme + "://localhost:" + std::to_string(m_port) + path;
    }
    // Reads m_context at the time of the call, so a test can swap the context before it asks.
    void update(const wxString& address) {
        OptionsSettings::Section()->SetString("banner_url", address);
        testing_support::onIOManager([&](Veltan::IOManager& iom) {
            DynamicBannerHelper::UpdateDynamicBanner(iom, m_context.get());
        });
    }
    std::vector<std::string> banners() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(platform::serviceConfigDir())) {
            // A search from position 0 that finds only position 0 is a "starts with" test; other
            // files in the folder are passed over.
            if (entry.path().filename().string().rfind("banner.", 0) == 0) {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory order is unspecified; sorting lets two listings be compared as a whole.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Searches the records captured since the last clear. The flush brings in records the toolkit
    // holds back from other threads, without which a message could be missed.
    bool logged(const std::string& text) {
        m_log.flush();
        for (const auto& [level, message] : m_log.messages()) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    testing_support::LocalhostCertificates m_certs;
    testing_support::TempDir m_peerDir;
    testing_support::AnnouncingChild m_server;
    int m_port = 0;
    std::shared_ptr<SSL_CTX> m_context;
    testing_support::WxLogCapture m_log;
};

// The Last-Modified fields name the file and are stored as they are, whatever the local zone.
TEST_F(DynamicBannerTest, DownloadsOnceAndKeepsTheTimeOfTheServer) {
    update(url("/banner"));
    const wxDateTime stored = StateSettings::GetDynamicBannerModifiedTime();
    EXPECT_EQ(stored.Format("%Y-%m-%d %H:%M:%S"), "2026-12-02 10:00:00");
    // The inner value is in milliseconds, the file name in seconds. With a local zone of UTC,
    // 10:00:00 on that day gives 1796205600; one hour east of it the same fields give 1796202000.
    // Computing the name from the stored time keeps the test independent of the zone.
    const std::string name =
        "banner." + std::to_string(stored.GetValue().GetValue() / 1000) + ".json";
    ASSERT_EQ(banners(), std::vector<std::string>{name});
    const fs::path file = platform::serviceConfigDir() / name;
    std::ifstream in(file);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, "{\"banner\": 1}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. 0644 shows that the owner-only download was opened to
    // other readers after the rename.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Unchanged on the server: 304, nothing changes.
    update(url("/banner"));
    EXPECT_EQ(banners(), std::vector<std::string>{name});
    EXPECT_FALSE(logged("Failed"));
}

// The answer of /nodate has no Last-Modified, so the time of the download names the second file.
// One remaining file with another name means that the first was removed.
TEST_F(DynamicBannerTest, ANewerFileReplacesThePreviousOne) {
    update(url("/banner"));
    const auto first = banners();
    update(url("/nodate"));
    const auto second = banners();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
}

TEST_F(DynamicBannerTest, FailuresChangeNothing) {
    update(url("/banner"));
    const auto before = banners();
    const wxDateTime time = StateSettings::GetDynamicBannerModifiedTime();
    struct Case {
        wxString address;
        const char* message;
    } cases[] = {
        {url("/missing"), "Failed to download dynamic banner file"},
        {url("/big"), "Failed to download dynamic banner file"},
        {url("/banner", "http"), "Invalid download url"},
        {"not a url at all", "Invalid download url"},
    };
    for (const Case& c : cases) {
        // Cases share message texts, so without clearing, the record of /missing would satisfy the
        // check for /big.
        m_log.clear();
        update(c.address);
        EXPECT_TRUE(logged(c.message)) << c.address;
        EXPECT_EQ(banners(), before) << c.address;
        EXPECT_EQ(StateSettings::GetDynamicBannerModifiedTime(), time);
    }
}

TEST_F(DynamicBannerTest, AnUntrustedServerIsRefused) {
    // The fixture creates no "none.pem", so this context is not given the authority that signed
    // the server's certificate. The handshake must fail before a body is accepted.
    const auto stranger = testing_support::trustingContext(m_peerDir.path() / "none.pem");
    m_context = stranger;
    update(url("/banner"));
    EXPECT_TRUE(logged("Failed to download dynamic banner file"));
    EXPECT_TRUE(banners().empty());
}

TEST_F(DynamicBannerTest, AnEmptyAddressAsksNothing) {
    update("");
    EXPECT_TRUE(banners().empty());
    // Both the failure and the invalid-address messages would show up here, so an empty address
    // has to return before either.
    EXPECT_FALSE(logged("banner"));
}

}  // namespace
