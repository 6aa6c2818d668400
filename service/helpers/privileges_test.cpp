/*
 * Checks the text and binary forms of SIDs, the scoped security privilege, random byte generation
 * and the file ACL helpers. The privilege cases change what a thread may do, so their bodies run
 * on short-lived threads. The ACL cases work on a fresh file in a temporary folder and read the
 * outcome back with getfacl. Many expectations pair a failing call with the last error it leaves,
 * which has to be read before another call replaces it.
 */
#include "service/helpers/privileges.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/random.h"
#include "testing/support/capabilities.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

#define SKIP_UNLESS_ROOT() SKIP_WITHOUT_PEER(::geteuid() == 0, "capabilities and ACLs need root")

// The rejected numbers sit one past their limits: 4294967296 no longer fits a 32-bit
// sub-authority, and 281474976710656 is 2^48, too big for the six-byte authority. The longest text
// has 16 sub-authorities, one more than a SID can hold. An authority with no sub-authority after
// it is accepted.
TEST(SharedSidText, RoundTripsAndRejects) {
    struct Case {
        const char* text;
        const char* expected;  // null: not a SID
    } cases[] = {
        {"S-1-5-18", "S-1-5-18"},
        {"S-1-5-32-544", "S-1-5-32-544"},
        {"S-1-22-1-1000", "S-1-22-1-1000"},
        {"S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
        {"S-1-281474976710655", "S-1-281474976710655"},
        {"S-1-5-4294967296", nullptr},
        {"S-1-281474976710656", nullptr},
        {"S-2-5-18", nullptr},
        {"S-1-", nullptr},
        {"S-1-5--18", nullptr},
        {"S-1-5-18x", nullptr},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SharedSid sid = SharedSid::FromString(c.text);
        if (c.expected == nullptr) {
            EXPECT_TRUE(sid.IsNull()) << c.text;
            continue;
        }
        ASSERT_FALSE(sid.IsNull()) << c.text;
        EXPECT_EQ(sid.ToString(), c.expected);
        EXPECT_EQ(sid.Length(), GetSidLength(sid.Get()));
    }
    // The binary layout is Windows's: revision, count, big-endian authority, LE sub-authorities.
    const SharedSid system = SharedSid::FromString("S-1-5-18");
    const auto* bytes = static_cast<const unsigned char*>(system.Get());
    // Eight bytes of header and authority plus four for the single sub-authority: the 5 is in the
    // last authority byte, the 18 in the first byte of its number.
    const unsigned char expected[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
    // The first sub-authority keeps users and groups apart, 1 for a uid and 2 for a gid, so equal
    // ids never give equal SIDs.
    EXPECT_EQ(SharedSid::FromUser(1000).ToString(), "S-1-22-1-1000");
    EXPECT_EQ(SharedSid::FromGroup(27).ToString(), "S-1-22-2-27");
}

TEST(SharedSidText, EqualityAndSharing) {
    SharedSid none, other;
    SharedSid a = SharedSid::FromString("S-1-5-18"), b = SharedSid::FromString("S-1-5-18");
    EXPECT_TRUE(none.Equals(other));
    EXPECT_FALSE(none.Equals(a));
    EXPECT_FALSE(a.Equals(none));
    EXPECT_TRUE(a.Equals(b));
    EXPECT_FALSE(a.Equals(SharedSid::FromString("S-1-5-19")));
    SharedSid copy = a;
    // Releasing one holder must leave the other's SID intact, so the copy is read only after this.
    a.Release();
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(copy.ToString(), "S-1-5-18");
    EXPECT_TRUE(SharedSid::FromSid(nullptr).IsNull());
}

TEST(WellKnownSids, TableAndErrors) {
    EXPECT_EQ(SharedSid::FromWellKnownType(WinBuiltinAdministratorsSid).ToString(), "S-1-5-32-544");
    EXPECT_EQ(SharedSid::FromWellKnownType(WinBuiltinBackupOperatorsSid).ToString(),
              "S-1-5-32-551");
    EXPECT_TRUE(SharedSid::FromWellKnownType(WinWorldSid).IsNull());
    std::uint32_t size = 64;
    unsigned char buffer[64];
    EXPECT_FALSE(CreateWellKnownSidCompat(WinWorldSid, &size, buffer));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_FALSE(CreateWellKnownSidCompat(WinLocalSystemSid, nullptr, buffer));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    // The size is both input and output. Four bytes are too few, so the failed call stores the
    // needed 12 (8 + 4 for one sub-authority), and the next call passes that value straight back.
    size = 4;
    EXPECT_FALSE(CreateSidFromString(&size, "S-1-5-18", buffer));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 12u);
    EXPECT_TRUE(CreateSidFromString(&size, "S-1-5-18", buffer));
    // Success clears the last error, which still held the buffer failure from the call before.
    EXPECT_EQ(platform::GetLastError(), 0u);
}

// Capabilities belong to a thread: each case runs on its own thread so the test's own stay.
template <typename F>
void onOwnThread(F body) {
    // Joining before returning means the body has finished when the test goes on. An ASSERT that
    // fails in the body leaves only the body, not the test.
    std::thread thread(body);
    thread.join();
}

TEST(PrivilegeHelperScope, EnablesForTheScopeOnly) {
    SKIP_UNLESS_ROOT();
    wxInitializer toolkit;
    onOwnThread([] {
        ASSERT_TRUE(IsTokenPrivilegeEnabled("SeSecurityPrivilege"));
        {
            PrivilegeHelper helper;
            EXPECT_TRUE(helper.AcquireSecurityPrivilege());
        }
        // Already enabled before: left enabled.
        EXPECT_TRUE(IsTokenPrivilegeEnabled("SeSecurityPrivilege"));

        // The second half starts from the opposite state, disabled, to show that the helper
        // restores what it found rather than a fixed value.
        ASSERT_TRUE(SetTokenPrivilege("SeSecurityPrivilege", false));
        ASSERT_FALSE(IsTokenPrivilegeEnabled("SeSecurityPrivilege"));
        {
            PrivilegeHelper helper;
            EXPECT_TRUE(helper.AcquireSecurityPrivilege());
            EXPECT_TRUE(IsTokenPrivilegeEnabled("SeSecurityPrivilege"));
        }
        EXPECT_FALSE(IsTokenPrivilegeEnabled("SeSecurityPrivilege"));
    });
    EXPECT_FALSE(SetTokenPrivilege("SeNoSuchPrivilege", true));
}

TEST(PrivilegeHelperScope, ThreadWithoutThePrivilegeFails) {
    SKIP_UNLESS_ROOT();
    wxInitializer toolkit;
    onOwnThread([] {
        // Without this capability the privilege cannot be enabled. Nothing restores it, because
        // the thread ends with the body.
        DropCapabilityForThisThread(CAP_FOWNER);
        PrivilegeHelper helper;
        EXPECT_FALSE(helper.AcquireSecurityPrivilege());
        EXPECT_FALSE(IsTokenPrivilegeEnabled("SeSecurityPrivilege"));
    });
}

TEST(Identity, RootIsAdministrator) {
    SKIP_UNLESS_ROOT();
    EXPECT_TRUE(IsUserAdministrator());
    EXPECT_EQ(GetCurrentUserSid().ToString(), "S-1-22-1-0");
    // Both outputs start with values the call must not return, so one left unwritten fails the
    // test.
    bool isGroup = true;
    unsigned id = 99;
    EXPECT_TRUE(SharedSid::FromWellKnownType(WinLocalSystemSid).ToLinuxIdentity(&isGroup, &id));
    EXPECT_FALSE(isGroup);
    EXPECT_EQ(id, 0u);
}

TEST(RandomBytes, Lengths) {
    wxInitializer toolkit;
    // The maximum is exclusive when it lies above the minimum: 48 and 16 allow lengths from 16 to
    // 47. Otherwise the length is exactly the minimum.
    struct Case {
        std::uint32_t maximum, minimum, low, high;
    } cases[] = {
        {0, 32, 32, 32},
        {48, 16, 16, 47},
        {16, 16, 16, 16},
        // A maximum below the minimum gives the minimum, not a wrapped range of gigabytes.
        {8, 16, 16, 16},
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The length is drawn at random, so repeating gives a value outside the range more chances
        // to show.
        for (int round = 0; round < 20; ++round) {
            wxMemoryBuffer buffer;
            ASSERT_EQ(GenerateRandomBytes(c.maximum, c.minimum, buffer), EC_SUCCESS);
            EXPECT_GE(buffer.GetDataLen(), c.low);
            EXPECT_LE(buffer.GetDataLen(), c.high);
        }
    }
    wxMemoryBuffer a, b;
    GenerateRandomBytes(0, 32, a);
    GenerateRandomBytes(0, 32, b);
    // Two independent 32-byte results match by chance once in 2^256, so equality means the bytes
    // are not random.
    EXPECT_NE(0, std::memcmp(a.GetData(), b.GetData(), 32));
}

TEST(RandomBytes, FailuresAreCryptoFailures) {
    wxInitializer toolkit;
    wxLogNull quiet;
    // The provider can fail when it is opened or when it generates; both must end in the same
    // error and an empty buffer.
    for (const char* call : {"CryptAcquireContextW", "CryptGenRandom"}) {
        platform::injectFault(call, platform::NTE_BAD_UID);
        wxMemoryBuffer buffer;
        EXPECT_EQ(GenerateRandomBytes(0, 32, buffer), EC_CRYPTO_FAILURE) << call;
        EXPECT_EQ(buffer.GetDataLen(), 0u) << call;
        // Cleared in each round, so that the first fault cannot stand in for the second or reach
        // later tests.
        platform::clearInjectedFaults();
    }
}

// Gives each test its own file with mode 0640, whose entries rw-, r-- and --- are the base of the
// expected ACL texts.
class FileAcl : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        file = (temp / "file").string();
        std::ofstream(file) << "data";
        ::chmod(file.c_str(), 0640);
    }
    std::string acl(const std::string& path) {
        // The options drop the header and print numeric ids, so the text does not depend on file
        // names or the system's user names. The path is quoted for the shell and must not contain
        // a single quote.
        return testing_support::runCommand("getfacl -cn '" + path + "' 2>/dev/null");
    }
    testing_support::TempDir temp;
    std::string file;
};

TEST_F(FileAcl, GrantAddsWriteForTheUserAndKeepsTheRest) {
    ASSERT_EQ(GrantFileWriteAttributes(file.c_str(), SharedSid::FromUser(12345)), 0u);
    // The mask is the union of the named user's -w- and the group's r--, hence rw-; a narrower one
    // would cut off the new right.
    EXPECT_EQ(acl(file), "user::rw-\nuser:12345:-w-\ngroup::r--\nmask::rw-\nother::---\n\n");
    ASSERT_EQ(GrantFileWriteAttributes(file.c_str(), SharedSid::FromGroup(4321)), 0u);
    EXPECT_NE(acl(file).find("group:4321:-w-\n"), std::string::npos);
    EXPECT_NE(acl(file).find("user:12345:-w-\n"), std::string::npos);

    EXPECT_EQ(GrantFileWriteAttributes(nullptr, SharedSid::FromUser(1)), 87u);
    EXPECT_EQ(GrantFileWriteAttributes(file.c_str(), SharedSid::FromString("S-1-5-4")), 1337u);
    EXPECT_EQ(GrantFileWriteAttributes((temp / "missing").c_str(), SharedSid::FromUser(1)),
              platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(FileAcl, LinksAreNotFollowed) {
    const std::string link = (temp / "link").string();
    fs::create_symlink(file, link);
    // Taken from the target, so the last check shows that neither refused call changed the file
    // behind the link.
    const std::string before = acl(file);
    EXPECT_EQ(GrantFileWriteAttributes(link.c_str(), SharedSid::FromUser(12345)),
              platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ResetFileDacl(link));
    EXPECT_EQ(acl(file), before);
}

TEST_F(FileAcl, ResetKeepsWhatTheFolderHandsDown) {
    ASSERT_EQ(GrantFileWriteAttributes(file.c_str(), SharedSid::FromUser(12345)), 0u);
    ASSERT_TRUE(ResetFileDacl(file));
    // With the named entry gone no mask is needed, and only the three entries of the file mode
    // remain.
    EXPECT_EQ(acl(file), "user::rw-\ngroup::r--\nother::---\n\n");

    // A folder's default ACL reaches files only when they are created. This file already exists,
    // so the entry for 777 can appear only if the reset applies the folder's defaults itself.
    testing_support::runCommand("setfacl -d -m u::rwx,g::r-x,o::---,u:777:r-- '" +
                                temp.path().string() + "'");
    ASSERT_TRUE(ResetFileDacl(file));
    EXPECT_NE(acl(file).find("user:777:r--\n"), std::string::npos);
}

}  // namespace
