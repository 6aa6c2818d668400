/*
 * Tests the descriptor, its field names and texts, the display name and the file attribute call.
 * Expected values for the running machine are asked from the platform layer, while names are
 * composed from fixed os-release texts, so the results do not depend on the distribution.
 */
#include "service/helpers/osinfo.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/sysinfo.h"
#include "testing/support/testing.h"

TEST(OsInfo, DescriptorIsAskedForItsCountFirst) {
    std::uint32_t count = 0;
    EXPECT_FALSE(GetOsInfo(nullptr, nullptr));
    EXPECT_FALSE(GetOsInfo(nullptr, &count));
    EXPECT_EQ(8u, count);
    // The ninth entry is a guard: it must still be 99 after the call, although the count passed in
    // says there is room for it.
    std::uint32_t values[9] = {99, 99, 99, 99, 99, 99, 99, 99, 99};
    count = 9;
    ASSERT_TRUE(GetOsInfo(values, &count));
    EXPECT_EQ(8u, count);
    EXPECT_EQ(0u, values[0]);  // "win", the only platform the account service knows
    // Asked at run time so that the test also holds on a machine that is not x86-64, where 0 is
    // expected.
    platform::SYSTEM_INFO info{};
    platform::GetNativeSystemInfo(&info);
    EXPECT_EQ(info.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64 ? 1u : 0u,
              values[1]);
    const platform::KernelVersion kernel = platform::kernelVersion();
    EXPECT_EQ(kernel.major, values[2]);
    EXPECT_EQ(kernel.minor, values[3]);
    EXPECT_EQ(kernel.patch, values[4]);
    EXPECT_EQ(0u, values[5]);
    EXPECT_EQ(0u, values[6]);
    EXPECT_EQ(0x40040010u, values[7]);  // no product information: a workstation
    EXPECT_EQ(99u, values[8]);
}

// Covers the last known value and the first unknown one: architecture 3 is "PowerPC", while 4
// falls back to its number. 0x40040010 is 1074003984 in decimal.
TEST(OsInfo, FieldNamesAndTexts) {
    struct Case {
        std::uint32_t index, value;
        const char* name;
        const char* text;
    } cases[] = {
        {0, 0, "platform", "win"}, {0, 2, "platform", "linux"},
        {0, 3, "platform", "3"},   {1, 1, "arch", "x64"},
        {1, 3, "arch", "PowerPC"}, {1, 4, "arch", "4"},
        {2, 6, "os1", "6"},        {7, 0x40040010, "os6", "1074003984"},
        {9, 5, "os8", "5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, OsInfoFieldName(c.index));
        EXPECT_EQ(c.text, OsInfoFieldValue(c.value, c.index)) << c.index << " " << c.value;
    }
}

// The cases follow the order of preference: the pretty name wins over NAME, then NAME with its
// version, NAME alone, and "Linux" for an empty file. The ARM64 case expects no bitness.
TEST(OsInfo, DisplayNameFromOsReleaseFixtures) {
    platform::KernelVersion kernel;
    kernel.release = "6.1.0-18-amd64";
    struct Case {
        const char* osRelease;
        platform::WORD architecture;
        const char* expected;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
         platform::PROCESSOR_ARCHITECTURE_AMD64,
         "Debian GNU/Linux 12 (bookworm), 64-bit (kernel 6.1.0-18-amd64)"},
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n", platform::PROCESSOR_ARCHITECTURE_INTEL,
         "Ubuntu 24.04, 32-bit (kernel 6.1.0-18-amd64)"},
        {"NAME=Alpine\n", platform::PROCESSOR_ARCHITECTURE_ARM64, "Alpine (kernel 6.1.0-18-amd64)"},
        {"", platform::PROCESSOR_ARCHITECTURE_AMD64, "Linux, 64-bit (kernel 6.1.0-18-amd64)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected,
                  OsDisplayName(platform::parseOsRelease(c.osRelease), kernel, c.architecture));
    }
    // The real name varies by machine, so only the kernel release is looked for.
    EXPECT_NE(std::string::npos, GetOsDisplayName().find(platform::kernelVersion().release));
}

TEST(OsInfo, FileAttributesOfAPathOrTheReasonThereAreNone) {
    testing_support::TempDir dir;
    testing_support::writeWhole(dir.path() / "f", "12345");
    platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExCompat((dir.path() / "f").wstring().c_str(), &data));
    // "12345" is five bytes long.
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_NE(data.dwFileAttributes, 0u);
    // The folder exists and only the file is missing; below, the parent itself is missing, which
    // must give a different error. Each error is read before the next call can replace it.
    EXPECT_FALSE(GetFileAttributesExCompat((dir.path() / "none").wstring().c_str(), &data));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileAttributesExCompat((dir.path() / "none" / "x").wstring().c_str(), &data));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PATH_NOT_FOUND);
}
