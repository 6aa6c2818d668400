/*
 * Plants an old brand's keys in the registry, runs the two migration actions through the fixture
 * and checks the return code, the registry and the log. session_ carries both input and output:
 * properties are set before run() where the action needs them, and log lines are read after it.
 * Registry and log outlive a single table row, so a loop over several cases has to reset what an
 * earlier one left.
 */
#include <tuple>

#include "installer_tools/setup_fixture.h"
#include "platform/registry.h"

namespace brelloc::setup {
namespace {

using platform::HKEY;

class MigrationTest : public SetupTest {
protected:
    static void plant(HKEY root, const std::string& key, const std::string& name, DWORD type,
                      const std::string& data) {
        plantValue(root, key, name, type, data);
    }
    // Gives the type number, a colon and the data, so a REG_SZ "1.0" reads "1:1.0"; a missing
    // value reads "absent".
    static std::string read(HKEY root, const std::string& key, const std::string& name) {
        return registryValue(root, key, name);
    }
    // An old brand's settings: values to skip, one that only looks like one, a value far
    // larger than the old copy's buffer, a sub-key tree.
    void plantOldBrand(HKEY root) {
        plant(root, "SOFTWARE\\OldBrand", "AppVersion", platform::REG_SZ, "1.0");
        plant(root, "SOFTWARE\\OldBrand", "adminname", platform::REG_SZ, "admin");
        plant(root, "SOFTWARE\\OldBrand", "Big", platform::REG_BINARY, big_);
        // Differs from the skipped "AppVersion" in case alone, so it must be copied.
        plant(root, "SOFTWARE\\OldBrand\\state\\deeper", "APPVERSION", platform::REG_SZ, "kept");
        // The length of 5 is needed: without it the string would end at the first zero byte and
        // hold just "a".
        plant(root, "SOFTWARE\\OldBrand\\state", "dirs", platform::REG_MULTI_SZ,
              std::string("a\0b\0\0", 5));
    }

    const std::string big_ = testing_support::patterned(5000);
};

TEST_F(MigrationTest, CopiesAnOldBrandsSettingsWhereverTheyAre) {
    struct Case {
        const char* what;
        bool machine, user;
    } cases[] = {
        {"both hives", true, true},
        {"machine only", true, false},
        {"user only", false, true},
        {"neither", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes NewBrand too: without this, "machine only" would still find the HKCU copy made
        // by "both hives" and fail its "absent" checks.
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            platform::RegDeleteTree(root, "SOFTWARE");
        }
        if (c.machine)
            plantOldBrand(HKEY_LOCAL_MACHINE);
        if (c.user)
            plantOldBrand(HKEY_CURRENT_USER);
        session_.log.clear();
        session_.properties = {{"REGPATH", "NewBrand"}, {"OLDBRANDREGPATH", "OldBrand"}};
        EXPECT_EQ(run(CopyOldBrellocRegistry), kActionSucceeded);
        for (const auto& [root, planted, hive] : {std::tuple{HKEY_LOCAL_MACHINE, c.machine, "HKLM"},
                                                  std::tuple{HKEY_CURRENT_USER, c.user, "HKCU"}}) {
            SCOPED_TRACE(hive);
            EXPECT_EQ(read(root, "SOFTWARE\\NewBrand", "Big"), planted ? "3:" + big_ : "absent");
            EXPECT_EQ(read(root, "SOFTWARE\\NewBrand\\state\\deeper", "APPVERSION"),
                      planted ? "1:kept" : "absent");
            EXPECT_EQ(read(root, "SOFTWARE\\NewBrand\\state", "dirs"),
                      planted ? "7:" + std::string("a\0b\0\0", 5) : "absent");
            EXPECT_EQ(read(root, "SOFTWARE\\NewBrand", "AppVersion"), "absent");
            EXPECT_EQ(read(root, "SOFTWARE\\NewBrand", "adminname"), "absent");
            // The old key keeps even the values that were skipped: the action copies and doesn't
            // delete.
            EXPECT_EQ(read(root, "SOFTWARE\\OldBrand", "AppVersion"), planted ? "1:1.0" : "absent");
            EXPECT_EQ(session_.logged(
                          std::string("CopyOldBrellocRegistry: No old registry key in ") + hive),
                      !planted);
        }
        // One log serves both hives, so a line from either is enough.
        EXPECT_EQ(session_.logged("CopyOldBrellocRegistry: Skipping AppVersion"),
                  c.machine || c.user);
        EXPECT_EQ(session_.logged("CopyOldBrellocRegistry: Copying APPVERSION to subkey deeper"),
                  c.machine || c.user);
    }
}

// An overlong name counts as not set: the second case gives OLDBRANDREGPATH 300 characters and
// expects the "is not set" message.
TEST_F(MigrationTest, NeedsBothKeyNames) {
    struct Case {
        std::map<std::string, std::string> properties;
        const char* logged;
    } cases[] = {
        {{{"OLDBRANDREGPATH", "OldBrand"}}, "CopyOldBrellocRegistry: REGPATH is not set"},
        {{{"REGPATH", "NewBrand"}, {"OLDBRANDREGPATH", std::string(300, 'o')}},
         "CopyOldBrellocRegistry: OLDBRANDREGPATH is not set."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        session_.log.clear();
        session_.properties = c.properties;
        EXPECT_EQ(run(CopyOldBrellocRegistry), kActionFailed);
        // Comparing the whole log shows that the action stopped at the first unusable name.
        EXPECT_EQ(session_.log, std::vector<std::string>{c.logged});
    }
}

TEST_F(MigrationTest, LeavesTheSystemsServicesAlone) {
    EXPECT_EQ(run(DemandStartDisabledServices), kActionSucceeded);
    ASSERT_EQ(session_.log.size(), 1u);
    EXPECT_TRUE(session_.logged("DemandStartDisabledServices: nothing to do"));
}

}  // namespace
}  // namespace brelloc::setup
