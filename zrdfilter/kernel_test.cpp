#include "zrdfilter/kernel.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "testing/support/testing.h"

namespace zrdfilter {
namespace {

// An append the file system stops partway (here the process's file-size limit: a write that
// reaches it stores what fits, the next fails) leaves no torn line: the log is cut back to where
// the append began, and the next append starts a line of its own.
TEST(AppendFile, AnAppendCutShortLeavesNoTornLine) {
    testing_support::TempDir dir;
    const std::string path = (dir.path() / "log").string();
    AppendFile file;
    ASSERT_TRUE(NT_SUCCESS(AppendFile::open(path, &file)));
    ASSERT_TRUE(NT_SUCCESS(file.append("whole line\n")));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 15;  // four bytes of the next line fit
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const NTSTATUS status = file.append("a longer second line\n");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, handler);

    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(testing_support::readWhole(path), "whole line\n");
    ASSERT_TRUE(NT_SUCCESS(file.append("third\n")));
    EXPECT_EQ(testing_support::readWhole(path), "whole line\nthird\n");
}

}  // namespace
}  // namespace zrdfilter
