/*
 * Checks CommitSubLogo on real files below a test root, using injected platform errors where a
 * second file system or a full disk would be needed. Each test writes a download, commits it, and
 * then compares the logo files, their content or the recorded time. The fixture keeps the
 * configuration folder's path and clears the faults after each test.
 */
#include "service/helpers/sublogo.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <filesystem>

#include "platform/errors.h"
#include "platform/faults.h"
#include "service/settings/settings_testing.h"

namespace {

namespace fs = std::filesystem;

class SubLogoTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        fs::create_directories(m_root / "download");
        fs::create_directories(platform::serviceConfigDir());
        folder = GetConfigFilePath(CONFIG_FILE_FOLDER).utf8_string();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        // Clearing here covers a test that an ASSERT ended while a fault was still set.
        platform::clearInjectedFaults();
        SettingsTestRoot::TearDown();
    }
    wxString Download(const std::string& name, const std::string& content) {
        const fs::path path = m_root / "download" / name;
        testing_support::writeWhole(path, content);
        return wxString::FromUTF8(path.string());
    }
    // Collects logos of whatever time, so an old logo left behind shows up as a second entry.
    std::vector<std::string> Logos() {
        std::vector<std::string> logos;
        for (const std::string& name : testing_support::folderEntries(folder))
            if (name.rfind("sublogo.", 0) == 0)
                logos.push_back(name);
        return logos;
    }

    wxInitializer toolkit;
    // Refused commits log errors, which this keeps out of the test output.
    wxLogNull quiet;
    std::string folder;
};

TEST_F(SubLogoTest, EachCommitReplacesThePreviousLogo) {
    // The largest 64-bit time, 2^64 - 1, must print as unsigned; a signed conversion would give
    // -1.
    EXPECT_EQ(SubLogoPath(18446744073709551615ull).utf8_string(),
              folder + "/sublogo.18446744073709551615.png");
    const wxString first = Download("a.png", "first");
    ASSERT_TRUE(CommitSubLogo(100, first));
    EXPECT_FALSE(fs::exists(first.utf8_string()));
    EXPECT_EQ(Logos(), std::vector<std::string>{"sublogo.100.png"});
    EXPECT_EQ(testing_support::readWhole(SubLogoPath(100).utf8_string()), "first");
    EXPECT_EQ(OptionsSettings::GetResellerBrandingModifiedTime(), 100);

    ASSERT_TRUE(CommitSubLogo(200, Download("b.png", "second")));
    EXPECT_EQ(Logos(), std::vector<std::string>{"sublogo.200.png"});
    EXPECT_EQ(OptionsSettings::GetResellerBrandingModifiedTime(), 200);

    // The same time again replaces that logo and deletes nothing else.
    ASSERT_TRUE(CommitSubLogo(200, Download("c.png", "third")));
    EXPECT_EQ(Logos(), std::vector<std::string>{"sublogo.200.png"});
    EXPECT_EQ(testing_support::readWhole(SubLogoPath(200).utf8_string()), "third");
}

TEST_F(SubLogoTest, ALogoOnAnotherFileSystemIsCopied) {
    const wxString download = Download("a.png", std::string(200000, 'x'));
    // The injected error makes the rename fail, which sends moveInto to its copy branch without a
    // second file system.
    platform::injectFault("MoveFileW", platform::ERROR_NOT_SAME_DEVICE);
    ASSERT_TRUE(CommitSubLogo(7, download));
    EXPECT_FALSE(fs::exists(download.utf8_string()));
    EXPECT_EQ(testing_support::readWhole(SubLogoPath(7).utf8_string()), std::string(200000, 'x'));
}

TEST_F(SubLogoTest, ALogoThatCannotBePutInPlaceKeepsThePreviousOne) {
    ASSERT_TRUE(CommitSubLogo(100, Download("a.png", "first")));
    struct Case {
        const char* what;
        std::string fault;
        platform::DWORD error;
    } cases[] = {
        {"missing download", "", 0},
        {"refused rename", "MoveFileW", platform::ERROR_ACCESS_DENIED},
        {"failed copy", "CopyFileW", platform::ERROR_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wxString download = wxString::FromUTF8((m_root / "download" / "none.png").string());
        // With no fault named, the download stays a path that was not created, so the move itself
        // fails.
        if (!c.fault.empty()) {
            download = Download("b.png", "second");
            // The copy is tried only after the rename reports another device, so a failed copy
            // takes both faults.
            if (c.fault == "CopyFileW")
                platform::injectFault("MoveFileW", platform::ERROR_NOT_SAME_DEVICE);
            platform::injectFault(c.fault, c.error);
        }
        EXPECT_FALSE(CommitSubLogo(200, download));
        EXPECT_EQ(Logos(), std::vector<std::string>{"sublogo.100.png"});
        EXPECT_EQ(OptionsSettings::GetResellerBrandingModifiedTime(), 100);
        platform::clearInjectedFaults();
    }
}

}  // namespace
