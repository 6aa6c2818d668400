/*
 * Checks path parsing by itself, then runs the client against a Samba server that the fixture
 * starts for each test. The fixture points the process-wide port at that server, so clients have
 * to be made after it has done so. Several checks look at the server's own directory on disk,
 * which shows what was really stored and not just what the client reports. Where no Samba is
 * available the client tests are skipped, while the parsing test still runs.
 */
#include "platform/smbclient.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/samba_server.h"

namespace {

using platform::SmbClient;
using platform::SmbEntry;
using platform::SmbLogon;
using testing_support::SambaServer;

// Covers both separator styles, doubled and trailing separators, a missing share, a single leading
// separator and dot components.
TEST(SmbPath, SplitsServerShareAndRest) {
    struct Case {
        const char* path;
        bool ok;
        const char* server;
        const char* share;
        const char* rest;
    } cases[] = {
        {"//nas/backup", true, "nas", "backup", ""},
        {"\\\\nas\\backup\\a\\b.txt", true, "nas", "backup", "a/b.txt"},
        {"//nas/backup//dir/", true, "nas", "backup", "dir"},
        {"//nas", false, "", "", ""},
        {"/nas/backup", false, "", "", ""},
        {"//nas/backup/../etc", false, "", "", ""},
        {"//nas/backup/./x", false, "", "", ""},
    };
    for (const Case& c : cases) {
        platform::SmbPath parts;
        ASSERT_EQ(platform::parseSmbPath(c.path, &parts), c.ok) << c.path;
        // The parts are compared for accepted paths alone; the empty strings in the refused rows
        // just fill the table.
        if (c.ok) {
            EXPECT_EQ(parts.server, c.server) << c.path;
            EXPECT_EQ(parts.share, c.share) << c.path;
            EXPECT_EQ(parts.rest, c.rest) << c.path;
        }
    }
}

class SmbClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip ends SetUp here with m_server still null. Google Test runs TearDown all the same,
        // which is why TearDown does not touch the server.
        SKIP_WITHOUT_SAMBA();
        m_server = std::make_unique<SambaServer>();
        ASSERT_TRUE(m_server->running()) << m_server->log();
        platform::setSmbPortForTesting(m_server->port());
    }
    void TearDown() override {
        // The port and the injected faults belong to the process, not to the fixture, and would
        // otherwise carry over into the next test.
        platform::setSmbPortForTesting(0);
        platform::clearInjectedFaults();
    }

    SmbLogon good() const { return {m_server->user(), m_server->password()}; }

    std::unique_ptr<SambaServer> m_server;
};

// Each row checks one outcome of connect(). "no user" and "not a share" are refused before the
// server is contacted; the other refusals come from the server's answer.
TEST_F(SmbClientTest, ConnectsOnlyWithTheRightLogon) {
    struct Case {
        const char* what;
        SmbLogon logon;
        std::string share;
        platform::DWORD expected;
    } cases[] = {
        {"good", good(), m_server->share(), 0},
        {"domain form",
         {"TESTGROUP\\" + m_server->user(), m_server->password()},
         m_server->share(),
         0},
        {"backslashes", good(), "\\\\127.0.0.1\\share", 0},
        {"wrong password",
         {m_server->user(), "wrong"},
         m_server->share(),
         platform::ERROR_LOGON_FAILURE},
        {"unknown user",
         {"bob", m_server->password()},
         m_server->share(),
         platform::ERROR_LOGON_FAILURE},
        // No anonymous or guest logon stands in for a missing user.
        {"no user", {"", ""}, m_server->share(), platform::ERROR_LOGON_FAILURE},
        {"unknown share", good(), "//127.0.0.1/nosuch", platform::ERROR_BAD_NET_NAME},
        {"not a share", good(), "//127.0.0.1", platform::ERROR_BAD_NETPATH},
    };
    for (Case& c : cases) {
        // A new client for each row, so that a connection already signed on with a good logon
        // cannot help a later row to succeed.
        SmbClient client(c.logon);
        EXPECT_EQ(client.connect(c.share), c.expected) << c.what;
    }
}

TEST_F(SmbClientTest, AServerThatIsNotThereIsABadPath) {
    testing_support::ClosedLoopbackPort closed;
    // Has to come before the client is made, because the constructor reads the port. The fixture's
    // server keeps running on its own port, so the failure comes from the port alone.
    platform::setSmbPortForTesting(static_cast<std::uint16_t>(closed.port()));
    SmbClient client(good());
    EXPECT_EQ(client.connect(m_server->share()), platform::ERROR_BAD_NETPATH);
}

TEST_F(SmbClientTest, FilesRoundTripWithoutReplacingNames) {
    SmbClient client(good());
    ASSERT_EQ(client.connect(m_server->share()), 0u);
    const std::string root = m_server->share();
    // 3145745 bytes: 48 full buffers of 65536 in the read loop below and a last one of 17, so a
    // short final read is covered.
    const std::string data = testing_support::patterned(3 * 1024 * 1024 + 17);

    ASSERT_TRUE(client.createFolder(root + "/store"));
    // The space and the percent sign have to be encoded in the URL; the check on disk shows that
    // the server got the plain name back.
    auto file = client.createNew(root + "/store/a b%.bin");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(data.data(), data.size()));
    // Closed before the file is read on disk, so that all data has reached the server and a failed
    // close is noticed.
    ASSERT_TRUE(file->close());
    EXPECT_EQ(testing_support::readWhole(m_server->sharePath() / "store" / "a b%.bin"), data);

    EXPECT_FALSE(client.createNew(root + "/store/a b%.bin"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);

    SmbEntry entry;
    ASSERT_TRUE(client.stat(root + "/store/a b%.bin", &entry));
    EXPECT_EQ(entry.size, data.size());
    EXPECT_FALSE(entry.folder);
    std::vector<SmbEntry> entries;
    ASSERT_TRUE(client.list(root + "/store", &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a b%.bin");

    // The same file by backslashes after a root written with slashes: one path may mix both.
    auto reader = client.openForRead(root + "\\store\\a b%.bin");
    ASSERT_TRUE(reader);
    std::string back;
    char buffer[65536];
    long long n;
    while ((n = reader->read(buffer, sizeof buffer)) > 0) {
        back.append(buffer, static_cast<std::size_t>(n));
    }
    // Tells the end of the file (0) from a failed read (-1), both of which end the loop.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(back, data);
    // Closes the handle, so that the file is no longer open when it is renamed below.
    reader.reset();

    // Put straight into the server's directory, so the name is in use without the client having
    // created it.
    testing_support::writeWhole(m_server->sharePath() / "store" / "taken", "keep");
    EXPECT_FALSE(client.rename(root + "/store/a b%.bin", root + "/store/taken"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(testing_support::readWhole(m_server->sharePath() / "store" / "taken"), "keep");
    ASSERT_TRUE(client.rename(root + "/store/a b%.bin", root + "/store/moved"));

    // The folder still holds "moved" and "taken", so removing it has to fail; it succeeds once
    // both are gone.
    EXPECT_FALSE(client.removeFolder(root + "/store"));
    ASSERT_TRUE(client.removeFile(root + "/store/moved"));
    ASSERT_TRUE(client.removeFile(root + "/store/taken"));
    ASSERT_TRUE(client.removeFolder(root + "/store"));
    EXPECT_FALSE(std::filesystem::exists(m_server->sharePath() / "store"));

    EXPECT_FALSE(client.openForRead(root + "/missing"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(SmbClientTest, InjectedFaultsFailTheCall) {
    SmbClient client(good());
    platform::injectFault("WNetAddConnection2W", platform::ERROR_NO_SUCH_LOGON_SESSION);
    EXPECT_EQ(client.connect(m_server->share()), platform::ERROR_NO_SUCH_LOGON_SESSION);
    // The same call now succeeds: an injected fault is used up by the first call that takes it.
    ASSERT_EQ(client.connect(m_server->share()), 0u);
    // connect() returned its injected code as the result; a file operation returns false and
    // leaves the code as the last error.
    platform::injectFault("SmbFileOperation", platform::ERROR_DISK_FULL);
    EXPECT_FALSE(client.createFolder(m_server->share() + "/x"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_DISK_FULL);
}

}  // namespace
