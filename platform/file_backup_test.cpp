#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "testing/support/testing.h"

namespace {

std::wstring Wide(const std::filesystem::path& path) {
    return path.wstring();
}

// A backup reads regular files only, never through a link planted in their place.
TEST(OpenFileForBackup, ReadsRegularFilesAndRefusesLinksAndSpecialFiles) {
    testing_support::TempDir dir;
    testing_support::writeWhole(dir / "file", "data");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    platform::HANDLE h = platform::openFileForBackup(Wide(dir / "file").c_str());
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    char buffer[8];
    platform::DWORD got = 0;
    ASSERT_TRUE(platform::ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "data");
    platform::CloseHandle(h);

    struct Row {
        const char* name;
        platform::DWORD error;
    };
    for (const Row& row :
         {Row{"link", platform::ERROR_CANT_RESOLVE_FILENAME},
          Row{"fifo", platform::ERROR_ACCESS_DENIED}, Row{"folder", platform::ERROR_ACCESS_DENIED},
          Row{"missing", platform::ERROR_FILE_NOT_FOUND}}) {
        EXPECT_EQ(platform::openFileForBackup(Wide(dir / row.name).c_str()),
                  platform::INVALID_HANDLE_VALUE)
            << row.name;
        EXPECT_EQ(platform::GetLastError(), row.error) << row.name;
    }
}

}  // namespace
