#include "service/pipe/peer_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/support/testing.h"

namespace brelloc::pipe {
namespace {

constexpr uid_t kNobody = 65534;

TEST(OpenNewFileAsPeer, WritesOnlyWhereTheClientCould) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    testing_support::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 01777);

    // A folder only root may write: the client cannot have its file there.
    EXPECT_EQ(OpenNewFileAsPeer((dir / "key").string(), kNobody, kNobody), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(std::filesystem::exists(dir / "key"));

    // Where it may write, the file is the client's and owner-only.
    int fd = OpenNewFileAsPeer((dir / "open" / "key").string(), kNobody, kNobody);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat((dir / "open" / "key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing name or a link is refused, whoever asks.
    std::filesystem::create_symlink("/etc/shadow-copy", dir / "open" / "link");
    EXPECT_EQ(OpenNewFileAsPeer((dir / "open" / "link").string(), 0, 0), -1);
    EXPECT_EQ(OpenNewFileAsPeer((dir / "open" / "key").string(), 0, 0), -1);
    EXPECT_EQ(errno, EEXIST);

    // The thread acts as root again afterwards.
    fd = OpenNewFileAsPeer((dir / "root-file").string(), 0, 0);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

}  // namespace
}  // namespace brelloc::pipe
