/*
 * Covers the pure comparison with fixed id sets, then the whole check against a conf.dat in a
 * temporary data root.
 */
#include "stat/panel/external_drives.h"

#include <gtest/gtest.h>
#include <wx/wxsqlite3.h>

#include "service/db/configuration_schema.h"
#include "service/db/db_test_support.h"

namespace brelloc::stat {
namespace {

// An empty stored list gives false even though drives are attached, and the order of the ids does
// not matter. One absent id, such as disk-c beside disk-a, is enough for true.
TEST(ExternalDrives, AnyStoredDriveNotAttachedIsMissing) {
    const std::set<wxString> attached{"disk-a", "disk-b"};
    struct Case {
        std::vector<wxString> stored;
        bool missing;
    } cases[] = {
        {{}, false},
        {{"disk-a"}, false},
        {{"disk-b", "disk-a"}, false},
        {{"disk-a", "disk-c"}, true},
        {{""}, true},  // stored without an id: never seen attached
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.missing, AnyExternalDriveMissing(c.stored, attached)) << c.stored.size();
    }
}

TEST(ExternalDrives, ReadFromConfDat) {
    TempDataRoot root;
    // No conf.dat: nothing known to be missing, and none made.
    EXPECT_FALSE(HasMissingExternalDrive());
    // The read must not leave a new database behind, which a plain SQLite open would create.
    EXPECT_FALSE(std::filesystem::exists(ConfigurationFilePath()));

    ASSERT_TRUE(
        ConfigurationSchema::CheckDatabase(wxString(ConfigurationFilePath().string()), true));
    EXPECT_FALSE(HasMissingExternalDrive()) << "no drive listed";
    {
        // The inner block closes this writing connection before the check opens the file again.
        wxSQLite3Database db;
        db.Open(wxString(ConfigurationFilePath().string()));
        db.ExecuteUpdate(
            "INSERT INTO external_drives (uniqueId, drive_letter, flag) "
            "VALUES ('no-such-disk-4711', '/media/backup', 1)");
    }
    // The id is made up so that no drive on the test machine should match it.
    EXPECT_TRUE(HasMissingExternalDrive());
}

}  // namespace
}  // namespace brelloc::stat
