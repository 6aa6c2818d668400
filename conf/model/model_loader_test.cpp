/*
 * Runs the loader on real files at the live path under a test settings root: a sound database, no
 * file, garbage bytes and a folder in the file's place. Besides the outcome, the tests check that
 * the file's content survives each step.
 */
#include "conf/model/model_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/db/configuration_schema.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

namespace fs = std::filesystem;
using testing_support::readWhole;
using testing_support::writeWhole;

class ModelLoading : public SettingsTestRoot {
protected:
    fs::path Live() const { return ConfigurationFilePath(); }
};

TEST_F(ModelLoading, ARealFileLoadsWithItsSets) {
    fs::create_directories(Live().parent_path());
    // The parent folder is made first, since SQLite creates a missing database file but not its
    // folder.
    ConfigurationSchema::CreateSchema(nullptr, false);
    testing_support::runCommand("sqlite3 '" + Live().string() +
                                "' \"INSERT INTO sets (guid, name, selected) VALUES "
                                "('5a3e1c00-0000-4000-8000-000000000001', 'Documents', 1)\"");
    ModelLoad load = LoadModel();
    ASSERT_EQ(ModelLoad::Outcome::Loaded, load.outcome) << load.error;
    ASSERT_NE(nullptr, load.store);
    EXPECT_NE(nullptr, load.store->FindBackupSet("Documents"));
    // Lets go of the store before the sqlite3 tool opens the file again to show that the row is
    // still there.
    load.store.reset();
    EXPECT_EQ("Documents\n", testing_support::runCommand("sqlite3 '" + Live().string() +
                                                         "' 'SELECT name FROM sets'"));
}

// Opening a missing database for writing would create it, so the test also looks for the file
// afterwards.
TEST_F(ModelLoading, AMissingFileIsAnEmptyModelAndIsNotCreated) {
    const ModelLoad load = LoadModel();
    EXPECT_EQ(ModelLoad::Outcome::Missing, load.outcome);
    EXPECT_EQ(nullptr, load.store);
    EXPECT_FALSE(fs::exists(Live()));
}

TEST_F(ModelLoading, OnlyCorruptionIsOfferedTheMoveAsideAndNothingIsDeleted) {
    fs::create_directories(Live().parent_path());
    // These bytes lack the header every SQLite database begins with, so the load must end as
    // Corrupt and not as Failed.
    const std::string garbage(8192, '\x5a');
    writeWhole(Live(), garbage);
    ModelLoad load = LoadModel();
    EXPECT_EQ(ModelLoad::Outcome::Corrupt, load.outcome) << load.error;
    EXPECT_EQ(garbage, readWhole(Live())) << "a load never changes the file";

    const fs::path first = MoveModelAside(Live());
    EXPECT_EQ(Live().string() + ".corrupt-1", first.string());
    EXPECT_EQ(garbage, readWhole(first));
    EXPECT_FALSE(fs::exists(Live()));
    // A second damaged file at the live path finds .corrupt-1 taken and must move on to the next
    // number.
    writeWhole(Live(), "again");
    const fs::path second = MoveModelAside(Live());
    EXPECT_EQ(Live().string() + ".corrupt-2", second.string());
    EXPECT_EQ(garbage, readWhole(first)) << "an earlier copy is never replaced";

    // A file that cannot be opened is an error, not corruption: nothing to move.
    fs::create_directories(Live());
    // The folder passes the existence check, so it is the SQLite open that fails, with a code that
    // does not mean corruption.
    load = LoadModel();
    EXPECT_EQ(ModelLoad::Outcome::Failed, load.outcome);
}

}  // namespace
}  // namespace brelloc::conf
